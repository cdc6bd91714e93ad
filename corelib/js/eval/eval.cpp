/*
 * Turns a setting's text into a script once, then runs that script with fresh values at each
 * evaluation. Compile applies the options to a local Config, picks the arrow, literal or template
 * form, and has the helper's runtime check the syntax. EvalString wraps the globals and the
 * providers' current values as imports and hands them to the helper with the stored script.
 * Neither step changes a Compiled after Compile has returned it, so the state that evaluations
 * share lies in the helper.
 */
#include "corelib/js/eval/eval.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

namespace tarvo::js::eval {
namespace {

// A parenthesised list and "=>", after optional white space; "." stops at a
// line break.
const re2::RE2& ArrowFunctionPattern() {
  static const re2::RE2* const pattern = new re2::RE2(R"(^\s*\(.*\)\s*=>)");
  return *pattern;
}

// The value's own text where it has no JSON form.
std::string PlainText(const vm::HostValue& value) {
  // Called once the JSON text came out empty or could not be had. Kinds not handled here, such as
  // a function, end as an empty text.
  if (value.kind() == vm::HostValue::Kind::kFloat) {
    const double d = value.number();
    if (std::isnan(d)) {
      return "NaN";
    }
    if (std::isinf(d)) {
      return d > 0 ? "+Inf" : "-Inf";
    }
    return fmt::format("{}", d);
  }
  if (value.kind() == vm::HostValue::Kind::kBool) {
    return value.boolean() ? "true" : "false";
  }
  return "";
}

// The result of an arrow function as text.
tarvo::Result<std::string> CoerceString(const js::Result& result) {
  // An evaluation that failed also ends here: the result carries its error, and the first read
  // hands it on.
  auto value = result.AsInterface();
  if (!value) {
    return std::unexpected(value.error());
  }
  switch (value->kind()) {
    case vm::HostValue::Kind::kUndefined:
    case vm::HostValue::Kind::kNull:
      return std::string();
    case vm::HostValue::Kind::kString:
    case vm::HostValue::Kind::kBytes:
      return value->string();
    default:
      break;
  }
  auto json = result.AsJSON();
  if (json) {
    // The function has no error channel: an empty text is its sign that the value could not be
    // written as JSON.
    if (std::string text = (*json)(); !text.empty()) {
      return text;
    }
  }
  return PlainText(*value);
}

}  // namespace

Option WithVM(std::shared_ptr<JSHelper> vm) {
  return [vm = std::move(vm)](Config& c) { c.vm = vm; };
}

Option WithArg(std::string name, Provider provider) {
  return [name = std::move(name), provider = std::move(provider)](Config& c) {
    c.args.push_back(Arg{name, provider});
  };
}

Option WithGlobal(std::string name, vm::HostValue value) {
  return [name = std::move(name), value = std::move(value)](Config& c) { c.globals.emplace_back(name, value); };
}

bool IsArrowFunction(std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), ArrowFunctionPattern());
}

std::string WrapTemplateLiteral(std::string_view text) {
  // The length check keeps a single backtick from counting as both the opening and the closing
  // one; it is escaped below instead.
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`') {
    return std::string(text);
  }
  std::string out = "`";
  for (const char c : text) {
    if (c == '`') {
      out += '\\';
    }
    out += c;
  }
  out += '`';
  return out;
}

tarvo::Result<std::shared_ptr<const Compiled>> Compile(std::string_view text, const std::vector<Option>& options) {
  Config config;
  for (const auto& option : options) {
    option(config);
  }
  auto compiled = std::make_shared<Compiled>();
  compiled->args_ = config.args;
  compiled->globals_ = config.globals;
  // Tested before literalInterpolation, so an arrow function is called even when interpolation is
  // off.
  if (IsArrowFunction(text)) {
    compiled->isArrow_ = true;
    std::string script = "(";
    script.append(text).append(")(");
    for (std::size_t i = 0; i < config.args.size(); ++i) {
      if (i > 0) {
        script += ',';
      }
      script.append(config.args[i].name);
    }
    script += ')';
    compiled->script_ = std::move(script);
  } else if (!config.literalInterpolation) {
    // Returns before a helper is chosen, so vm_ stays null; EvalString must test isLiteral_ before
    // it touches vm_.
    compiled->isLiteral_ = true;
    compiled->literal_ = std::string(text);
    return compiled;
  } else {
    compiled->script_ = WrapTemplateLiteral(text);
  }
  compiled->vm_ = config.vm != nullptr
                      ? config.vm
                      : std::shared_ptr<JSHelper>(NewPureJSHelper(std::make_shared<SimpleJSTransformCache>()));
  // A syntax check only: the evaluation compiles (and caches) it again.
  vm::Runtime* runtime = compiled->vm_->GetRuntime();
  Status checked = Ok();
  runtime->Do([&] {
    auto program = runtime->Compile("value-expression", compiled->script_, /*strict=*/true);
    if (!program) {
      checked = std::unexpected(program.error());
    }
  });
  if (!checked) {
    return Fail(checked.error(), "invalid value expression");
  }
  return compiled;
}

tarvo::Result<std::string> Compiled::EvalString(const Context& ctx) const {
  if (isLiteral_) {
    return literal_;
  }
  std::vector<EvalOptionPtr> imports;
  imports.reserve(globals_.size() + args_.size());
  for (const auto& [name, value] : globals_) {
    imports.push_back(WithImport(name, value));
  }
  // Arguments come after the globals and imports are applied in order, so an argument replaces a
  // global of the same name. A missing provider gives a default host value.
  for (const auto& arg : args_) {
    imports.push_back(WithImport(arg.name, arg.provider ? arg.provider() : vm::HostValue()));
  }
  if (!isArrow_) {
    // A template literal evaluates to a string, so the helper can read it in the same turn without
    // CoerceString.
    return vm_->EvalString(ctx, script_, imports);
  }
  auto result = vm_->Eval(ctx, script_, imports);
  return CoerceString(*result);
}

}  // namespace tarvo::js::eval
