// JSON Schema values and their builders.
//
// A schema is a tree of small values (JsonBool, JsonInt, JsonNum, JsonString,
// JsonNil, JsonEnum, JsonObject, JsonUnion, JsonArray<T>) made with chained
// builders, and written as draft-07 JSON Schema text:
//
//   auto status = JsonObject()
//                     .WithProperty("ok", JsonBool())
//                     .WithProperty("count", JsonInt().WithDefault(3).WithKeyword("minimum", 0));
//   std::string text = status.GenerateSchema("/camera/status", false);
//
// Values are cheap to copy. Builders return an updated value and leave the
// receiver as it was, except that the keyword, property and pattern maps are
// shared between the receiver and the result once they exist: an insertion
// through a builder is then visible in every value sharing the map. Copy()
// gives a value that shares nothing with its source. Every default-constructed
// value is a complete schema.
//
// Keyword values, enumeration values and defaults are any JSON value
// (nlohmann::json); callers that pass them include <nlohmann/json.hpp>. A
// value without a JSON form (NaN or an infinity) is absorbed as the text
// operations describe, never reported as an error.
//
// Values are built by one thread and afterwards only read; reading from
// several threads at once is safe, building while another thread reads a value
// that shares a map is not.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo::schema {

// Extra JSON Schema keywords of a value: name to value.
using Keywords = std::map<std::string, nlohmann::json>;

// The draft-07 meta-schema identifier written as "$schema".
inline constexpr std::string_view kDraft07 = "https://json-schema.org/draft-07/schema#";

class JsonType {
 public:
  virtual ~JsonType() = default;

  // An independent copy of the value: it shares no map with this one.
  virtual std::shared_ptr<JsonType> Copy() const = 0;

  // The stand-alone document of the value: its members with "$id" = id,
  // "$schema" = kDraft07 and "hidden" = hidden, in canonical compact text.
  // When some value of the tree has no JSON form, the text holds only those
  // three members.
  virtual std::string GenerateSchema(std::string_view id, bool hidden) const;

  // Adds the members of the value's JSON Schema object to `members` (a JSON
  // object), numbers as doubles and strings as valid UTF-8. Returns false
  // when some value of the tree has no JSON form. Used by the containers of
  // this library and by schema documents.
  virtual bool render(nlohmann::json& members) const = 0;

 protected:
  JsonType() = default;
  JsonType(const JsonType&) = default;
  JsonType& operator=(const JsonType&) = default;
};

class JsonString;
class JsonObject;
template <class T>
class JsonArray;

// A schema in a container (a property, a pattern, the items of an array, a
// union member). It is made implicitly from:
//  - a schema value, which is copied (sharing its maps, as builders do);
//  - a shared_ptr to a JsonType, which is shared;
//  - a shared_ptr to a JsonString, a JsonObject or a JsonArray of any values
//    (the pointer form): the container renders the pointed-to value as it is
//    each time it is rendered, a copy of the container holds a plain copy of
//    it, and a union never counts it as primitive.
// A null pointer gives an empty AnyJsonType, which containers do not store.
class AnyJsonType {
 public:
  template <class T>
    requires(std::derived_from<T, JsonType> && !std::is_abstract_v<T>)
  AnyJsonType(const T& value) : value_(std::make_shared<const T>(value)) {}  // NOLINT: implicit by design
  AnyJsonType(std::shared_ptr<const JsonType> value) : value_(std::move(value)) {}  // NOLINT
  AnyJsonType(std::shared_ptr<JsonType> value) : value_(std::move(value)) {}        // NOLINT
  AnyJsonType(std::shared_ptr<JsonString> pointee);                                 // NOLINT
  AnyJsonType(std::shared_ptr<JsonObject> pointee);                                 // NOLINT
  AnyJsonType(std::shared_ptr<JsonArray<nlohmann::json>> pointee);                  // NOLINT

  const std::shared_ptr<const JsonType>& get() const { return value_; }

 private:
  std::shared_ptr<const JsonType> value_;
};

namespace detail {

// Which keyword names a type writes itself and so refuses as extras.
enum class Reserved { kScalar, kObject, kUnion, kArray, kEnum };

// The optional keyword map of a value, created on first insertion and shared
// by the values made from it.
class KeywordHolder {
 protected:
  void insertKeyword(Reserved reserved, std::string name, const nlohmann::json& value);
  void insertKeywords(Reserved reserved, const Keywords& keywords);
  // A new map with the same entries, or null when there is none.
  std::shared_ptr<Keywords> cloneKeywords() const;
  // Adds the keywords (in byte order of their names, replacing members of
  // the same name); false when a value has no JSON form.
  bool renderKeywords(nlohmann::json& members) const;

  std::shared_ptr<Keywords> extras_;
};

}  // namespace detail

class JsonEnum;

class JsonBool final : public JsonType, private detail::KeywordHolder {
 public:
  JsonBool WithDefault(bool value) const;
  JsonBool WithKeyword(std::string name, const nlohmann::json& value) const;
  JsonBool WithKeywords(const Keywords& keywords) const;
  // An enumeration of the values, without this value's default or keywords.
  JsonEnum WithEnum(const std::vector<bool>& values) const;

  std::shared_ptr<JsonType> Copy() const override;
  bool render(nlohmann::json& members) const override;

 private:
  bool default_ = false;
};

class JsonInt final : public JsonType, private detail::KeywordHolder {
 public:
  JsonInt WithDefault(std::int64_t value) const;
  JsonInt WithKeyword(std::string name, const nlohmann::json& value) const;
  JsonInt WithKeywords(const Keywords& keywords) const;
  JsonEnum WithEnum(const std::vector<std::int64_t>& values) const;

  std::shared_ptr<JsonType> Copy() const override;
  bool render(nlohmann::json& members) const override;

 private:
  std::int64_t default_ = 0;
};

// The default is written with six decimal places: 2.5 as 2.500000, 1e-7 as 0.
class JsonNum final : public JsonType, private detail::KeywordHolder {
 public:
  JsonNum WithDefault(double value) const;
  JsonNum WithKeyword(std::string name, const nlohmann::json& value) const;
  JsonNum WithKeywords(const Keywords& keywords) const;
  JsonEnum WithEnum(const std::vector<double>& values) const;

  std::shared_ptr<JsonType> Copy() const override;
  bool render(nlohmann::json& members) const override;

 private:
  double default_ = 0;
};

class JsonString final : public JsonType, private detail::KeywordHolder {
 public:
  JsonString WithDefault(std::string value) const;
  JsonString WithKeyword(std::string name, const nlohmann::json& value) const;
  JsonString WithKeywords(const Keywords& keywords) const;
  JsonEnum WithEnum(const std::vector<std::string>& values) const;
  // The keywords "contentMediaType" and "contentEncoding".
  JsonString WithContentMediaType(std::string media_type) const;
  JsonString WithContentEncoding(std::string encoding) const;

  std::shared_ptr<JsonType> Copy() const override;
  bool render(nlohmann::json& members) const override;

 private:
  std::string default_;
};

class JsonNil final : public JsonType {
 public:
  std::shared_ptr<JsonType> Copy() const override;
  bool render(nlohmann::json& members) const override;
};

// One of a fixed set of values. It writes no "type" unless given one as a
// keyword; only "enum" and "default" are reserved.
class JsonEnum final : public JsonType, private detail::KeywordHolder {
 public:
  // Sets the default only when the value is one of the enumeration's values
  // (same type and equal, or equal JSON text: 1 matches 1.0); otherwise the
  // enumeration is returned unchanged.
  JsonEnum WithDefault(const nlohmann::json& value) const;
  JsonEnum WithKeyword(std::string name, const nlohmann::json& value) const;
  JsonEnum WithKeywords(const Keywords& keywords) const;

  std::shared_ptr<JsonType> Copy() const override;
  bool render(nlohmann::json& members) const override;

 private:
  friend class JsonBool;
  friend class JsonInt;
  friend class JsonNum;
  friend class JsonString;
  friend JsonEnum Enum(std::vector<nlohmann::json> values);

  std::shared_ptr<const std::vector<nlohmann::json>> values_;
  bool default_set_ = false;
  std::shared_ptr<const nlohmann::json> default_;
};

class JsonObject final : public JsonType, private detail::KeywordHolder {
 public:
  JsonObject WithProperty(std::string name, AnyJsonType schema) const;
  JsonObject WithPatternProperty(std::string pattern, AnyJsonType schema) const;
  // "additionalProperties" as a flag (clearing a schema set before) ...
  JsonObject WithAdditionalPropertiesAllowed(bool allowed) const;
  // ... or as a schema (clearing the flag).
  JsonObject WithAdditionalPropertiesSchema(AnyJsonType schema) const;
  // A map of arbitrary names to the schema: the pattern ".*" and no
  // additional properties. Properties set before stay.
  JsonObject AsNamedListOf(AnyJsonType schema) const;
  // A stand-alone document of the object is "type" = "null" when it has no
  // properties; embedded in another schema the object is unaffected.
  JsonObject WithNullIfEmpty() const;
  // "patternProperties" and "additionalProperties" given as keywords replace
  // the members the object writes itself.
  JsonObject WithKeyword(std::string name, const nlohmann::json& value) const;
  JsonObject WithKeywords(const Keywords& keywords) const;

  std::shared_ptr<JsonType> Copy() const override;
  std::string GenerateSchema(std::string_view id, bool hidden) const override;
  bool render(nlohmann::json& members) const override;

 private:
  using Members = std::map<std::string, std::shared_ptr<const JsonType>>;

  std::shared_ptr<Members> properties_;
  std::shared_ptr<Members> pattern_properties_;
  std::shared_ptr<const JsonType> additional_schema_;
  std::optional<bool> additional_bool_;
  bool null_if_empty_ = false;
};

// Any one of several schemas. When every member is a plain JsonString,
// JsonNum, JsonNil, JsonBool or JsonInt the union is written as a "type"
// array (the members' own defaults and keywords are not written), otherwise
// as "anyOf". A union without members is "type" = "null" alone.
class JsonUnion final : public JsonType, private detail::KeywordHolder {
 public:
  JsonUnion WithDefault(const nlohmann::json& value) const;
  JsonUnion WithKeyword(std::string name, const nlohmann::json& value) const;
  JsonUnion WithKeywords(const Keywords& keywords) const;

  std::shared_ptr<JsonType> Copy() const override;
  bool render(nlohmann::json& members) const override;

 private:
  friend JsonUnion AnyOf(std::vector<AnyJsonType> schemas);

  std::vector<std::shared_ptr<const JsonType>> types_;
  bool default_set_ = false;
  std::shared_ptr<const nlohmann::json> default_;
};

// How a JsonArray<T> writes its default: Append adds the element to a JSON
// array and returns false when it has no JSON form. Specialise it (declared
// here, defined in a source file) to use a new element type.
template <class T>
struct ArrayElement;

template <>
struct ArrayElement<nlohmann::json> {
  static bool Append(const nlohmann::json& element, nlohmann::json& array);
};
template <>
struct ArrayElement<std::string> {
  static bool Append(const std::string& element, nlohmann::json& array);
};
template <>
struct ArrayElement<std::int64_t> {
  static bool Append(std::int64_t element, nlohmann::json& array);
};
// JsonObject has no fields of its own that encode: one {} per element.
template <>
struct ArrayElement<JsonObject> {
  static bool Append(const JsonObject& element, nlohmann::json& array);
};

namespace detail {

// The parts of JsonArray that do not depend on the element type.
class ArrayBase : public JsonType, protected KeywordHolder {
 public:
  bool render(nlohmann::json& members) const override;

 protected:
  // Adds the default's elements to the array; false when one has no JSON form.
  virtual bool renderDefault(nlohmann::json& array) const = 0;
  // Replaces what a copy shares with its source by copies.
  void detach();

  std::shared_ptr<const JsonType> items_;
};

}  // namespace detail

// An array. "default" is always written: the empty array when no default was
// set or when the default has no JSON form.
template <class T>
class JsonArray final : public detail::ArrayBase {
 public:
  using Element = T;

  JsonArray WithItems(AnyJsonType schema) const {
    JsonArray r = *this;
    r.items_ = std::move(schema).get();
    return r;
  }
  JsonArray WithDefault(std::vector<T> values) const {
    JsonArray r = *this;
    r.default_ = std::make_shared<const std::vector<T>>(std::move(values));
    return r;
  }
  JsonArray WithKeyword(std::string name, const nlohmann::json& value) const {
    JsonArray r = *this;
    r.insertKeyword(detail::Reserved::kArray, std::move(name), value);
    return r;
  }
  JsonArray WithKeywords(const Keywords& keywords) const {
    JsonArray r = *this;
    r.insertKeywords(detail::Reserved::kArray, keywords);
    return r;
  }

  // The default list is shared with the copy: it is never changed in place.
  std::shared_ptr<JsonType> Copy() const override {
    auto copy = std::make_shared<JsonArray>(*this);
    copy->detach();
    return copy;
  }

 private:
  bool renderDefault(nlohmann::json& array) const override {
    if (default_) {
      for (const T& element : *default_) {
        if (!ArrayElement<T>::Append(element, array)) {
          return false;
        }
      }
    }
    return true;
  }

  std::shared_ptr<const std::vector<T>> default_;
};

// A union of the schemas in the given order, without default. Empty
// AnyJsonType values are left out.
JsonUnion AnyOf(std::vector<AnyJsonType> schemas);
template <class... Ts>
JsonUnion AnyOf(const Ts&... schemas) {
  return AnyOf(std::vector<AnyJsonType>{AnyJsonType(schemas)...});
}

// AnyOf(schema, JsonNil()).
JsonUnion Nullable(AnyJsonType schema);

// Any JSON value: the union of JsonNil, JsonBool, JsonNum, JsonInt,
// JsonString, JsonObject and JsonArray<nlohmann::json>, in this order.
JsonUnion AllTypes();

// An enumeration of the values, in order.
JsonEnum Enum(std::vector<nlohmann::json> values);
JsonEnum EnumStrings(const std::vector<std::string>& values);

}  // namespace tarvo::schema
