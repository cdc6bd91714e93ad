#include "internal/config/helpers/template.h"

#include <algorithm>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"

namespace tarvo::config::helpers {

namespace {

// True when the text, as the body of a template literal, evaluates to itself:
// printable ASCII without substitutions, escapes or backquotes. (Line ends
// are left to the evaluator: a literal turns CR and CR LF into LF.)
bool IsPlainText(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != '$' && c != '`' && c != '\\'; });
}

// Refuses a text that would close the template literal it is put in: a
// backquote is only part of the literal when an odd run of backslashes
// escapes it. (Inside a substitution a backquote would start a nested
// literal, which is refused by the same rule.) Without this, a text such as
// "a`+`b" would be evaluated as a script of several literals.
Status CheckStaysOneLiteral(std::string_view text) {
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '`' && backslashes % 2 == 0) {
      return Fail("the text holds a backquote that is not escaped");
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return Ok();
}

// The identity record of the template: {callsign, project} under their JSON
// member names.
vm::HostValue IdentityRecord(const types::Tenant& tenant) {
  vm::HostRecord record;
  record.fields.push_back(vm::HostField{"Callsign", {{"json", "callsign"}}, tenant.Callsign()});
  record.fields.push_back(vm::HostField{"Project", {{"json", "project"}}, tenant.Project()});
  return record;
}

Result<std::string> Evaluate(const Context& ctx, std::string_view text, const TemplateOptions& options,
                             const vm::HostValue& identity) {
  if (auto checked = CheckStaysOneLiteral(text); !checked) {
    return Fail(checked.error());
  }
  // One evaluator per template: nothing a template leaves behind reaches
  // the next one.
  auto helper = js::NewPureJSHelper(options.cache);
  for (const char* name : {"robot", "tenant"}) {
    if (auto imported = helper->Import(name, identity); !imported) {
      return Fail(imported.error());
    }
  }
  for (const auto& [name, value] : options.injected) {
    if (auto imported = helper->Import(name, value); !imported) {
      return Fail(imported.error());
    }
  }
  std::string source;
  source.reserve(text.size() + 2);
  source.append("`").append(text).append("`");
  auto [limited, cancel] = WithTimeout(ctx, options.timeLimit);
  auto result = helper->Eval(limited, source);
  cancel();
  return result->AsString();
}

}  // namespace

TemplateOption WithCache(std::shared_ptr<js::JSTransformCache> cache) {
  return [cache = std::move(cache)](TemplateOptions& o) { o.cache = cache; };
}

TemplateOption WithInjectedValue(std::string name, vm::HostValue value) {
  return
      [name = std::move(name), value = std::move(value)](TemplateOptions& o) { o.injected.emplace_back(name, value); };
}

Result<std::string> TemplateString(const Context& ctx, std::string_view text, std::vector<TemplateOption> options) {
  TemplateOptions collected;
  for (const auto& option : options) {
    option(collected);
  }
  const auto tenant = dependency::Get<types::Tenant>(ctx);
  if (IsPlainText(text)) {
    return std::string(text);
  }
  if (!collected.cache) {
    collected.cache = std::make_shared<js::SimpleJSTransformCache>();
  }
  auto evaluated = Evaluate(ctx, text, collected, IdentityRecord(*tenant));
  if (!evaluated) {
    return Fail(evaluated.error(), "failed to evaluate template");
  }
  return evaluated;
}

}  // namespace tarvo::config::helpers
