// Host values: what the agent hands to scripts and gets back from them.
//
// A HostValue is undefined, null, a boolean, a signed 64-bit integer, a
// float, a text, a byte sequence, a list, a map (members sorted by name), a
// record, a host function or a native object. Values are immutable and cheap
// to copy (lists, maps, records, functions and native objects are shared).
//
// A native object is a host object that scripts hold by reference: it
// becomes a script object that shows the object's members, and that script
// object exports as the very same native value again, so a host object that
// travels through a script comes back as itself.
//
// Records stand for the agent's own structured types: named fields with their
// tags (as in `json:"speed,omitempty"`) and named methods. A field-name mapper
// decides under which names scripts see them.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::vm {

class Runtime;
class HostValue;
class Object;
struct HostNative;

using HostList = std::vector<HostValue>;
using HostMap = std::map<std::string, HostValue, std::less<>>;

// A host operation that scripts can call. It receives the script's arguments
// as host values; an error is thrown to the script as an Error object whose
// message is the error's text. It runs on the interpreter's thread.
using HostFunction = std::function<Result<HostValue>(Runtime& runtime, const HostList& args)>;

struct HostRecord;

class HostValue {
 public:
  enum class Kind { kUndefined, kNull, kBool, kInt, kFloat, kString, kBytes, kList, kMap, kRecord, kFunction, kNative };

  HostValue() = default;  // undefined
  HostValue(std::nullptr_t) : v_(NullTag{}) {}  // NOLINT: implicit by design
  HostValue(bool b) : v_(b) {}               // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  HostValue(T i) : v_(FromIntegral(i)) {}                         // NOLINT
  HostValue(double f) : v_(f) {}                                   // NOLINT
  HostValue(const char* s) : v_(std::string(s)) {}                 // NOLINT
  HostValue(std::string s) : v_(std::move(s)) {}                   // NOLINT
  HostValue(std::string_view s) : v_(std::string(s)) {}            // NOLINT
  HostValue(HostList list) : v_(std::make_shared<const HostList>(std::move(list))) {}  // NOLINT
  HostValue(HostMap map) : v_(std::make_shared<const HostMap>(std::move(map))) {}      // NOLINT
  HostValue(HostRecord record);                                                          // NOLINT
  HostValue(HostFunction fn) : v_(std::make_shared<const HostFunction>(std::move(fn))) {}  // NOLINT
  HostValue(std::shared_ptr<const HostNative> native) : v_(std::move(native)) {}            // NOLINT

  static HostValue Undefined() { return {}; }
  static HostValue Null() { return nullptr; }
  static HostValue Bytes(std::string bytes) {
    HostValue v;
    v.v_ = ByteString{std::move(bytes)};
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_undefined() const { return kind() == Kind::kUndefined; }
  bool is_null() const { return kind() == Kind::kNull; }

  // The held value; each requires the matching kind. string() serves texts
  // and byte sequences.
  bool boolean() const { return std::get<bool>(v_); }
  std::int64_t integer() const { return std::get<std::int64_t>(v_); }
  double number() const { return std::get<double>(v_); }
  const std::string& string() const;
  const HostList& list() const { return *std::get<std::shared_ptr<const HostList>>(v_); }
  const HostMap& map() const { return *std::get<std::shared_ptr<const HostMap>>(v_); }
  const HostRecord& record() const { return *std::get<std::shared_ptr<const HostRecord>>(v_); }
  const HostFunction& function() const { return *std::get<std::shared_ptr<const HostFunction>>(v_); }
  const std::shared_ptr<const HostNative>& native() const { return std::get<std::shared_ptr<const HostNative>>(v_); }

  // Deep equality; functions are equal when they are the same function,
  // native objects when they hold the same host object.
  bool operator==(const HostValue& other) const;

  // A short text for test failures and logs ("[1, \"a\"]", "{a: 1}").
  std::string DebugString() const;

 private:
  struct NullTag {};
  struct ByteString {
    std::string bytes;
  };
  using Storage = std::variant<std::monostate, NullTag, bool, std::int64_t, double, std::string, ByteString,
                               std::shared_ptr<const HostList>, std::shared_ptr<const HostMap>,
                               std::shared_ptr<const HostRecord>, std::shared_ptr<const HostFunction>,
                               std::shared_ptr<const HostNative>>;

  template <class T>
  static Storage FromIntegral(T i) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (i > static_cast<T>(INT64_MAX)) {
        return static_cast<double>(i);
      }
    }
    return static_cast<std::int64_t>(i);
  }

  Storage v_;
};

struct HostField {
  std::string name;                          // the field's own name, as in "Speed"
  std::map<std::string, std::string> tags;   // tag name to tag text, as {"json": "speed,omitempty"}
  HostValue value;
};

struct HostMethod {
  std::string name;  // the method's own name, as in "GetName"
  HostFunction fn;
};

struct HostRecord {
  std::vector<HostField> fields;
  std::vector<HostMethod> methods;
};

// A host object held by reference (HostValue kind kNative).
struct HostNative {
  // The host's object: its identity, and what the host reads back.
  std::shared_ptr<const void> object;
  // The owner's name for the kind of object, to tell its kinds apart.
  std::string type;
  // What scripts see on the object, as for a record.
  HostRecord members;
  // Run on the runtime's thread once the script object is made, to give it
  // what a record cannot describe (members that take script values,
  // accessors). A failure is thrown to the script that received the object.
  std::function<Status(Runtime&, const Object&)> decorate;
};

inline HostValue::HostValue(HostRecord record) : v_(std::make_shared<const HostRecord>(std::move(record))) {}

// Decides the names under which scripts see the fields and methods of records.
class FieldNameMapper {
 public:
  virtual ~FieldNameMapper() = default;
  // The field's name for scripts, or nothing when scripts do not see it.
  virtual std::optional<std::string> FieldName(const HostField& field) const = 0;
  // The method's name for scripts.
  virtual std::string MethodName(std::string_view name) const = 0;
};

// The interpreter's own tag mapper: a field is visible only when the name part
// of its tag (the tag text up to the first ",") is a valid identifier, under
// exactly that name. Methods keep their name, with the first character in
// lower case when uncapitalize_methods is set.
std::shared_ptr<const FieldNameMapper> TagFieldNameMapper(std::string tag_name, bool uncapitalize_methods);

// True when the text is a valid JavaScript identifier: a letter, "$" or "_",
// then letters, digits, "$" or "_" (ASCII; any non-ASCII character counts as a
// letter).
bool IsIdentifier(std::string_view name);

// The text with its first character in lower case (ASCII).
std::string Uncapitalize(std::string_view name);

// The name part of a tag text: up to the first ",".
std::string_view TagName(std::string_view tag);

}  // namespace tarvo::vm
