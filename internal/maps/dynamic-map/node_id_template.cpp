#include "internal/maps/dynamic-map/node_id_template.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "corelib/graph/errors.h"
#include "corelib/js/render.h"
#include "nodeshim/vm/host_value.h"

namespace tarvo::maps::dynamicmap {

namespace {

// The one global through which the counter reaches a template.
constexpr std::string_view kGlobal = "$nodeIdTemplate";

// The template with each placeholder "${i}" or "${$i}" written as the member
// of the global, for the rendering without interpreter; any other
// placeholder is left as it is (and then needs the interpreter).
std::string plainScript(std::string_view idTemplate) {
  std::string out = "`";
  std::size_t at = 0;
  while (at < idTemplate.size()) {
    const std::size_t open = idTemplate.find("${", at);
    if (open == std::string_view::npos) {
      out.append(idTemplate.substr(at));
      break;
    }
    out.append(idTemplate.substr(at, open - at));
    const std::size_t close = idTemplate.find('}', open);
    const std::string_view inner =
        close == std::string_view::npos ? std::string_view() : idTemplate.substr(open + 2, close - open - 2);
    if (inner == "i" || inner == "$i") {
      out.append("${").append(kGlobal).append(".i}");
      at = close + 1;
    } else {
      out.append("${");
      at = open + 2;
    }
  }
  out.push_back('`');
  return out;
}

bool isEvaluationFailure(const Error& err) {
  return err.is(js::ErrCompilationFailed) || err.is(js::ErrExecutionFailed) || err.is(js::ErrExecutionCancelled) ||
         err.is(js::ErrExecutionTimedOut) || err.is(js::ErrTemplateImport);
}

}  // namespace

bool NodeIDTemplates::HasInterpreter() {
  const core::MutexLock lock(mu_);
  return helper_ != nullptr;
}

std::shared_ptr<js::JSHelper> NodeIDTemplates::Interpreter() {
  // The lock only guards the making.
  const core::MutexLock lock(mu_);
  if (helper_ == nullptr) {
    helper_ = js::NewPureJSHelper(std::make_shared<js::SimpleJSTransformCache>());
  }
  return helper_;
}

Result<std::string> NodeIDTemplates::Render(std::string_view idTemplate, std::uint64_t i) {
  const vm::HostValue values(vm::HostMap{{"i", vm::HostValue(static_cast<std::int64_t>(i))}});
  if (auto plain = js::RenderPlainTemplate(plainScript(idTemplate), kGlobal, values)) {
    return std::move(*plain);
  }
  // "i" and "$i" are globals of the script, read from the imported value.
  const std::string script =
      fmt::format("var i = {0}.i, $i = {0}.i;\n`{1}`", kGlobal, idTemplate);
  // The helper takes one evaluation at a time itself.
  Result<std::string> text = js::RenderTemplate(*Interpreter(), script, kGlobal, values, kTemplateEvalLimit);
  if (!text) {
    if (isEvaluationFailure(text.error())) {
      return Fail(text.error(), "failed to execute template");
    }
    return Fail(text.error(), "bad template result");
  }
  return text;
}

Result<std::string> GenerateNodeIDFromTemplate(const Context& ctx, const graph::MapReadAccessor& m,
                                               NodeIDTemplates& templates, std::string_view idTemplate) {
  std::string previous;
  for (std::uint64_t i = 0; i < kMaxTemplateAttempts; ++i) {
    if (ctx.done()) {
      return Fail(ctx.status().error(), "failed to execute template");
    }
    auto value = templates.Render(idTemplate, i);
    if (!value) {
      return std::unexpected(value.error());
    }
    if (value->empty()) {
      return Fail("bad template result: empty id");
    }
    if (value->size() > kMaxTemplateIDBytes) {
      return Fail("bad template result: id longer than {} bytes", kMaxTemplateIDBytes);
    }
    if (auto taken = m.GetNode(*value); !taken) {
      return std::move(*value);
    }
    if (*value == previous) {
      return Fail("template doesn't create new values");
    }
    previous = std::move(*value);
  }
  return Fail("template gives no free id after {} attempts", kMaxTemplateAttempts);
}

}  // namespace tarvo::maps::dynamicmap
