#include "internal/shared/jstemplate/template.h"

#include <memory>

#include "corelib/js/js.h"

namespace tarvo::jstemplate {

Result<std::string> EvalWithTemplate(const Context& ctx, std::string_view tmpl, const Variables& variables,
                                     std::chrono::nanoseconds limit) {
  auto helper = js::NewPureJSHelper(std::make_shared<js::SimpleJSTransformCache>());
  for (const auto& [name, value] : variables) {
    if (auto imported = helper->Import(name, value); !imported) {
      return Fail(imported.error());
    }
  }
  std::string source;
  if (!tmpl.empty() && tmpl.front() == '`' && tmpl.back() == '`') {
    source = tmpl;
  } else {
    source.reserve(tmpl.size() + 2);
    source.push_back('`');
    for (const char c : tmpl) {
      if (c == '`') {
        source.push_back('\\');
      }
      source.push_back(c);
    }
    source.push_back('`');
  }
  if (limit <= std::chrono::nanoseconds::zero()) {
    return helper->Eval(ctx, source)->AsString();
  }
  auto [bounded, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(limit));
  auto result = helper->Eval(bounded, source)->AsString();
  cancel();
  return result;
}

}  // namespace tarvo::jstemplate
