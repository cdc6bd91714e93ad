#include "nodeshim/vm/host_value.h"

#include <fmt/format.h>

#include "corelib/strings/strings.h"

namespace tarvo::vm {

const std::string& HostValue::string() const {
  if (const auto* b = std::get_if<ByteString>(&v_)) {
    return b->bytes;
  }
  return std::get<std::string>(v_);
}

bool HostValue::operator==(const HostValue& other) const {
  if (kind() != other.kind()) {
    return false;
  }
  switch (kind()) {
    case Kind::kUndefined:
    case Kind::kNull: return true;
    case Kind::kBool: return boolean() == other.boolean();
    case Kind::kInt: return integer() == other.integer();
    case Kind::kFloat: return number() == other.number();
    case Kind::kString:
    case Kind::kBytes: return string() == other.string();
    case Kind::kList: return list() == other.list();
    case Kind::kMap: return map() == other.map();
    case Kind::kRecord: {
      const HostRecord& a = record();
      const HostRecord& b = other.record();
      if (a.fields.size() != b.fields.size() || a.methods.size() != b.methods.size()) {
        return false;
      }
      for (std::size_t i = 0; i < a.fields.size(); ++i) {
        if (a.fields[i].name != b.fields[i].name || a.fields[i].tags != b.fields[i].tags ||
            !(a.fields[i].value == b.fields[i].value)) {
          return false;
        }
      }
      // Methods compare by name: functions have no equality of their own.
      for (std::size_t i = 0; i < a.methods.size(); ++i) {
        if (a.methods[i].name != b.methods[i].name) {
          return false;
        }
      }
      return true;
    }
    case Kind::kFunction:
      return std::get<std::shared_ptr<const HostFunction>>(v_) ==
             std::get<std::shared_ptr<const HostFunction>>(other.v_);
    case Kind::kNative: return native()->object == other.native()->object;
  }
  return false;
}

std::string HostValue::DebugString() const {
  switch (kind()) {
    case Kind::kUndefined: return "undefined";
    case Kind::kNull: return "null";
    case Kind::kBool: return boolean() ? "true" : "false";
    case Kind::kInt: return fmt::format("{}", integer());
    case Kind::kFloat: return fmt::format("{}", number());
    case Kind::kString: return fmt::format("\"{}\"", string());
    case Kind::kBytes: return fmt::format("bytes({})", string().size());
    case Kind::kList: {
      std::string out = "[";
      for (std::size_t i = 0; i < list().size(); ++i) {
        out += (i > 0 ? ", " : "") + list()[i].DebugString();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : map()) {
        out += (first ? "" : ", ") + k + ": " + v.DebugString();
        first = false;
      }
      return out + "}";
    }
    case Kind::kRecord: return fmt::format("record({} fields)", record().fields.size());
    case Kind::kFunction: return "function";
    case Kind::kNative: return fmt::format("native({})", native()->type);
  }
  return "?";
}

bool IsIdentifier(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' || c >= 0x80;
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) {
      return false;
    }
  }
  return true;
}

std::string Uncapitalize(std::string_view name) {
  std::string out(name);
  if (!out.empty()) {
    out[0] = strings::ToLower(out[0]);
  }
  return out;
}

std::string_view TagName(std::string_view tag) { return tag.substr(0, tag.find(',')); }

namespace {

class InterpreterTagMapper final : public FieldNameMapper {
 public:
  InterpreterTagMapper(std::string tag_name, bool uncapitalize)
      : tag_name_(std::move(tag_name)), uncapitalize_(uncapitalize) {}

  std::optional<std::string> FieldName(const HostField& field) const override {
    const auto it = field.tags.find(tag_name_);
    if (it == field.tags.end()) {
      return std::nullopt;
    }
    const std::string_view name = TagName(it->second);
    if (!IsIdentifier(name)) {
      return std::nullopt;
    }
    return std::string(name);
  }

  std::string MethodName(std::string_view name) const override {
    return uncapitalize_ ? Uncapitalize(name) : std::string(name);
  }

 private:
  std::string tag_name_;
  bool uncapitalize_;
};

}  // namespace

std::shared_ptr<const FieldNameMapper> TagFieldNameMapper(std::string tag_name, bool uncapitalize_methods) {
  return std::make_shared<InterpreterTagMapper>(std::move(tag_name), uncapitalize_methods);
}

}  // namespace tarvo::vm
