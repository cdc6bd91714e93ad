#include "corelib/js/render.h"

#include <memory>
#include <string>
#include <utility>

namespace tarvo::js {

const tarvo::ErrorKind ErrTemplateImport("failed to import template values");

namespace {

// Sets the values as a global just before the evaluation, in the same turn
// on the interpreter's thread, and keeps how that went.
class RecordedImport final : public EvalOption {
 public:
  RecordedImport(std::string_view name, const vm::HostValue& values, tarvo::Status& outcome, bool& applied)
      : name_(name), values_(values), outcome_(outcome), applied_(applied) {}
  void apply(vm::Runtime& runtime) const override {
    outcome_ = runtime.SetGlobal(name_, values_);
    applied_ = true;
  }

 private:
  std::string name_;
  const vm::HostValue& values_;
  tarvo::Status& outcome_;
  bool& applied_;
};

}  // namespace

tarvo::Result<std::string> RenderTemplate(JSHelper& helper, std::string_view script, std::string_view name,
                                          const vm::HostValue& values, std::chrono::milliseconds limit) {
  // The values and the evaluation go together: no other use of the helper
  // comes between them.
  tarvo::Status imported = Ok();
  bool applied = false;
  auto [ctx, end] = WithTimeout(Context(), limit);
  auto text = helper.EvalString(ctx, script, {std::make_shared<RecordedImport>(name, values, imported, applied)});
  end();
  if (!applied) {
    // The helper refused before it got to the values: say so as an import
    // would have.
    if (auto again = helper.Import(name, values); !again) {
      return Fail(tarvo::Error(ErrTemplateImport, "", std::move(again.error())));
    }
    return text;
  }
  if (!imported) {
    return Fail(tarvo::Error(ErrTemplateImport, "", std::move(imported.error())));
  }
  return text;
}

}  // namespace tarvo::js
