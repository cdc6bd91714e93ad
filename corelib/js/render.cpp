#include "corelib/js/render.h"

#include <utility>

namespace tarvo::js {

const tarvo::ErrorKind ErrTemplateImport("failed to import template values");

tarvo::Result<std::string> RenderTemplate(JSHelper& helper, std::string_view script, std::string_view name,
                                          const vm::HostValue& values, std::chrono::milliseconds limit) {
  if (auto imported = helper.Import(name, values); !imported) {
    return Fail(tarvo::Error(ErrTemplateImport, "", std::move(imported.error())));
  }
  auto [ctx, end] = WithTimeout(Context(), limit);
  auto result = helper.Eval(ctx, script);
  auto text = result->AsString();
  end();
  return text;
}

}  // namespace tarvo::js
