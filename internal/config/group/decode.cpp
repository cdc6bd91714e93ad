/*
 * Turns loosely typed JSON members into typed fields. A field call looks its member up with
 * Member, passes it through one of the As converters, and assigns the field once the conversion
 * has succeeded. The converters know nothing of the field's name; Record adds it and keeps the
 * first failure as the decoder's status. Calls can be chained and go on after a failure, so the
 * caller reads status() after the last one.
 */
#include "internal/config/group/decode.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/duration/duration.h"
#include "corelib/strings/float_text.h"
#include "corelib/strings/strings.h"
#include "internal/config/internal/backend/tree.h"

namespace tarvo::config {

namespace {

using json = nlohmann::json;
namespace tree = backend::tree;

// Keeps a value short enough for an error message: a dump over 64 bytes is cut to 61 bytes plus
// three dots, 64 in all.
std::string Shown(const json& v) {
  std::string text = canonical_json::LenientDump(v);
  if (text.size() > 64) {
    text = text.substr(0, 61) + "...";
  }
  return text;
}

Error Expected(std::string_view kind, const json& v) { return Errorf("expected {}, got {}", kind, Shown(v)); }

bool IsEmptyText(const json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

Result<bool> AsBool(const json& v) {
  if (v.is_boolean()) {
    return v.get<bool>();
  }
  // Floats are tested apart from the other numbers because reading 0.5 as an integer would drop
  // the fraction and give false instead of true.
  if (v.is_number_float()) {
    return v.get<double>() != 0;
  }
  if (v.is_number()) {
    return v.get<std::int64_t>() != 0;
  }
  if (IsEmptyText(v)) {
    return false;
  }
  if (v.is_string()) {
    if (auto b = strings::ParseBool(v.get_ref<const std::string&>())) {
      return *b;
    }
  }
  return Fail(Expected("a boolean", v));
}

Result<std::int64_t> AsInt(const json& v) {
  // The library reports an unsigned number as an integer too, so this branch has to come first:
  // 9223372036854775808 read straight as a signed value would turn negative instead of being
  // refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(Expected("an integer of 64 bits", v));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    if (auto t = tree::Truncate(v.get<double>())) {
      return *t;
    }
    return Fail(Expected("an integer of 64 bits", v));
  }
  if (v.is_boolean()) {
    return v.get<bool>() ? 1 : 0;
  }
  if (IsEmptyText(v)) {
    return 0;
  }
  // A text must itself be an integer: "2.5" fails here although the number 2.5 gives 2.
  if (v.is_string()) {
    if (auto i = tree::ParseInteger(v.get_ref<const std::string&>())) {
      return *i;
    }
  }
  return Fail(Expected("an integer", v));
}

Result<double> AsFloat(const json& v) {
  // Covers signed, unsigned and floating numbers; an integer beyond 2^53 may be rounded, as
  // 9007199254740993 becomes 9007199254740992.
  if (v.is_number()) {
    return v.get<double>();
  }
  if (v.is_boolean()) {
    return v.get<bool>() ? 1.0 : 0.0;
  }
  if (IsEmptyText(v)) {
    return 0.0;
  }
  if (v.is_string()) {
    if (auto d = tree::ParseDecimal(v.get_ref<const std::string&>())) {
      return *d;
    }
  }
  return Fail(Expected("a number", v));
}

Result<std::string> AsText(const json& v) {
  if (v.is_string()) {
    return v.get<std::string>();
  }
  if (v.is_boolean()) {
    return std::string(v.get<bool>() ? "1" : "0");
  }
  if (v.is_number_float()) {
    // Plain decimal, never an exponent: 2.5, 1000000.
    return strings::FixedNumberText(v.get<double>());
  }
  if (v.is_number()) {
    return tree::DefaultText(v);
  }
  return Fail(Expected("a text", v));
}

Result<std::chrono::nanoseconds> AsDuration(const json& v) {
  // The empty text skips the duration parser, falls through to AsInt and gives zero. A boolean
  // takes the same path, so true is one nanosecond.
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
    auto d = duration::Parse(v.get_ref<const std::string&>());
    if (!d) {
      return Fail(d.error());
    }
    return *d;
  }
  auto n = AsInt(v);
  if (!n) {
    return Fail(Expected("a duration", v));
  }
  return std::chrono::nanoseconds(*n);
}

// A list, or a single value as a list of one.
template <class T, class Convert>
Result<std::vector<T>> AsList(const json& v, Convert convert) {
  // The list is built apart and returned whole, so one bad item fails the conversion and the
  // caller's field keeps its old list.
  std::vector<T> out;
  if (!v.is_array()) {
    auto one = convert(v);
    if (!one) {
      return Fail(one.error());
    }
    out.push_back(std::move(*one));
    return out;
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A null item keeps its place, so [1, null, 3] read as integers gives 1, 0, 3.
    if (v[i].is_null()) {
      out.emplace_back();  // the zero value
      continue;
    }
    auto item = convert(v[i]);
    if (!item) {
      return Fail(item.error(), "item {}", i);
    }
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

// Keeps a reference to the value, so the value must outlive the decoder. After the error for a
// non-object, field calls still work but find no member.
RecordDecoder::RecordDecoder(const json& value) : value_(value) {
  if (!value_.is_object() && !value_.is_null()) {
    status_ = Fail(Expected("an object", value_));
  }
}

const json* RecordDecoder::Member(std::string_view name) const {
  if (!value_.is_object()) {
    return nullptr;
  }
  auto exact = value_.find(name);
  const json* found = exact != value_.end() ? &*exact : nullptr;
  if (found == nullptr) {
    for (auto it = value_.begin(); it != value_.end(); ++it) {
      if (strings::EqualFold(it.key(), name)) {
        found = &it.value();
        break;
      }
    }
  }
  // An exact match holding null ends the search too: with {"name": null, "Name": "x"} the field
  // "name" stays as it was.
  return found != nullptr && !found->is_null() ? found : nullptr;
}

void RecordDecoder::Record(std::string_view name, const Error& error) {
  // Later failures are dropped, since status_ tests true only while it holds no error.
  if (status_) {
    status_ = Fail(error, "cannot decode '{}'", name);
  }
}

template <class T, class Convert>
RecordDecoder& RecordDecoder::Take(std::string_view name, T& out, Convert convert) {
  const json* member = Member(name);
  if (member == nullptr) {
    return *this;
  }
  // Converting into a separate value first is what leaves out untouched on failure.
  auto value = convert(*member);
  if (!value) {
    Record(name, value.error());
  } else {
    out = std::move(*value);
  }
  return *this;
}

RecordDecoder& RecordDecoder::Field(std::string_view name, bool& out) { return Take(name, out, AsBool); }

RecordDecoder& RecordDecoder::Field(std::string_view name, int& out) {
  return Take(name, out, [](const json& v) -> Result<int> {
    auto wide = AsInt(v);
    if (!wide) {
      return Fail(wide.error());
    }
    // Checked before the cast, which would change a value such as 5000000000 without any error.
    if (*wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max()) {
      return Fail(Expected("an integer of 32 bits", v));
    }
    return static_cast<int>(*wide);
  });
}

RecordDecoder& RecordDecoder::Field(std::string_view name, std::int64_t& out) { return Take(name, out, AsInt); }

RecordDecoder& RecordDecoder::Field(std::string_view name, double& out) { return Take(name, out, AsFloat); }

RecordDecoder& RecordDecoder::Field(std::string_view name, std::string& out) { return Take(name, out, AsText); }

RecordDecoder& RecordDecoder::Field(std::string_view name, std::chrono::nanoseconds& out) {
  return Take(name, out, AsDuration);
}

RecordDecoder& RecordDecoder::Field(std::string_view name, std::vector<std::string>& out) {
  return Take(name, out, [](const json& v) { return AsList<std::string>(v, AsText); });
}

RecordDecoder& RecordDecoder::Field(std::string_view name, std::vector<std::int64_t>& out) {
  return Take(name, out, [](const json& v) { return AsList<std::int64_t>(v, AsInt); });
}

RecordDecoder& RecordDecoder::Field(std::string_view name, std::vector<double>& out) {
  return Take(name, out, [](const json& v) { return AsList<double>(v, AsFloat); });
}

RecordDecoder& RecordDecoder::Field(std::string_view name, json& out) {
  if (const json* member = Member(name)) {
    out = *member;
  }
  return *this;
}

RecordDecoder& RecordDecoder::Text(std::string_view name,
                                   const std::function<Status(std::string_view text)>& from_text) {
  const json* member = Member(name);
  if (member == nullptr) {
    return *this;
  }
  // A number or boolean member reaches from_text as text, such as "8080" for 8080. Whether this
  // conversion or from_text fails, the error gets the field's name.
  auto text = AsText(*member);
  if (!text) {
    Record(name, text.error());
  } else if (auto read = from_text(*text); !read) {
    Record(name, read.error());
  }
  return *this;
}

RecordDecoder& RecordDecoder::Nested(std::string_view name,
                                     const std::function<Status(const json& value)>& decode) {
  // A missing or null member means decode is not called. Its error is recorded under this member's
  // name, so errors of nested decoders read as a path from the outside in.
  if (const json* member = Member(name)) {
    if (auto decoded = decode(*member); !decoded) {
      Record(name, decoded.error());
    }
  }
  return *this;
}

}  // namespace tarvo::config
