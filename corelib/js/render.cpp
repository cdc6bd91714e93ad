#include "corelib/js/render.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/utf8/utf8.h"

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

// The largest integer a script's number holds exactly.
constexpr std::int64_t kLargestExactInteger = (std::int64_t{1} << 53) - 1;

// Whether text is well-formed UTF-8 without a NUL: the interpreter takes it
// and gives it back unchanged.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) {
      return false;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8::SequenceLength(text, i);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool IsIdentifierPart(char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

// Whether every value imports as it is: texts (well-formed), integers,
// floats, booleans, null and undefined, under well-formed names.
bool ImportsPlainly(const vm::HostMap& values) {
  using K = vm::HostValue::Kind;
  for (const auto& [key, value] : values) {
    if (!IsUtf8(key)) {
      return false;
    }
    switch (value.kind()) {
      case K::kString:
        if (!IsUtf8(value.string())) {
          return false;
        }
        break;
      case K::kUndefined:
      case K::kNull:
      case K::kBool:
      case K::kInt:
      case K::kFloat:
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> RenderPlainTemplate(std::string_view script, std::string_view name,
                                               const vm::HostValue& values) {
  if (script.size() < 2 || script.front() != '`' || script.back() != '`' ||
      values.kind() != vm::HostValue::Kind::kMap || !ImportsPlainly(values.map())) {
    return std::nullopt;
  }
  const std::string_view body = script.substr(1, script.size() - 2);
  // No escapes, no end of the literal inside it, no line ends the
  // interpreter would change.
  if (body.find_first_of("\\`\r") != std::string_view::npos || !IsUtf8(body)) {
    return std::nullopt;
  }
  const vm::HostMap& members = values.map();
  std::string out;
  out.reserve(body.size());
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t open = body.find("${", at);
    if (open == std::string_view::npos) {
      out.append(body.substr(at));
      break;
    }
    out.append(body.substr(at, open - at));
    // Exactly "${<name>.<identifier>}".
    std::size_t p = open + 2;
    if (body.substr(p, name.size()) != name || p + name.size() >= body.size() || body[p + name.size()] != '.') {
      return std::nullopt;
    }
    p += name.size() + 1;
    const std::size_t first = p;
    if (p >= body.size() || !IsIdentifierStart(body[p])) {
      return std::nullopt;
    }
    while (p < body.size() && IsIdentifierPart(body[p])) {
      ++p;
    }
    if (p >= body.size() || body[p] != '}') {
      return std::nullopt;
    }
    const std::string_view member = body.substr(first, p - first);
    auto found = members.find(member);
    // A name the values lack is looked up on the object's prototype.
    if (found == members.end() || member == "__proto__") {
      return std::nullopt;
    }
    const vm::HostValue& value = found->second;
    if (value.kind() == vm::HostValue::Kind::kString) {
      out.append(value.string());
    } else if (value.kind() == vm::HostValue::Kind::kInt && value.integer() <= kLargestExactInteger &&
               value.integer() >= -kLargestExactInteger) {
      out.append(std::to_string(value.integer()));
    } else {
      return std::nullopt;
    }
    at = p + 1;
  }
  return out;
}

tarvo::Result<std::string> RenderTemplate(JSHelper& helper, std::string_view script, std::string_view name,
                                          const vm::HostValue& values, std::chrono::milliseconds limit) {
  if (auto plain = RenderPlainTemplate(script, name, values)) {
    return std::move(*plain);
  }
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
