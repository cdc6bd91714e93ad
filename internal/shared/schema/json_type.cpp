/*
 * Turns trees of schema values into canonical JSON text. GenerateSchema asks the root's render for
 * its members; containers render their children through RenderObject, and values and names are
 * brought to doubles and valid UTF-8 on the way. A value without a JSON form makes render return
 * false up to the root, except in the defaults of enumerations, unions and arrays, which are
 * dropped or emptied on the spot. Builders change a copy of the receiver, but that copy still
 * points to the same keyword and property maps, which is why Copy has to clone them.
 */
#include "internal/shared/schema/json_type.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/schema/internal.h"

namespace tarvo::schema {

using Json = nlohmann::json;

namespace internal {

bool Normalize(const Json& value, Json& out) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
      out = value;
      return true;
    case Json::value_t::number_integer:
      // A double holds integers exactly only up to 2^53, so larger ones may be rounded:
      // 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(value.get<Json::number_integer_t>());
      return true;
    case Json::value_t::number_unsigned:
      out = static_cast<double>(value.get<Json::number_unsigned_t>());
      return true;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      out = d;
      // NaN and the infinities have no JSON form. The output has already been assigned here, so
      // callers must ignore it when the result is false.
      return std::isfinite(d);
    }
    case Json::value_t::string:
      out = canonical_json::ToValidUtf8(value.get_ref<const Json::string_t&>());
      return true;
    case Json::value_t::array: {
      out = Json::array();
      for (const Json& element : value) {
        Json e;
        // One bad element fails the whole array, at any depth; elements are not skipped, as that
        // would shift the ones after it.
        if (!Normalize(element, e)) {
          return false;
        }
        out.push_back(std::move(e));
      }
      return true;
    }
    case Json::value_t::object: {
      out = Json::object();
      for (const auto& [name, member] : value.items()) {
        Json m;
        if (!Normalize(member, m)) {
          return false;
        }
        // If two names become the same text once made valid UTF-8, they share one member and the
        // later one wins.
        out[canonical_json::ToValidUtf8(name)] = std::move(m);
      }
      return true;
    }
    // Binary data and the marker of a failed parse exist only inside the library, so they end in
    // the false below.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return false;
}

Json Document(std::string_view id, const std::optional<bool>& hidden) {
  Json doc = Json::object();
  doc["$id"] = std::string(id);
  doc["$schema"] = std::string(kDraft07);
  if (hidden) {
    doc["hidden"] = *hidden;
  }
  return doc;
}

std::string Canonical(const Json& doc, const canonical_json::Options& options) {
  // Every value of the tree went through Normalize or is a plain string or
  // flag, so it always has a JSON form.
  auto text = canonical_json::Encode(doc, options);
  // A failed encoding gives the empty string, so callers see no error of its own.
  return text ? std::move(*text) : std::string();
}

}  // namespace internal

namespace {

using internal::Normalize;

// Sets members[name] to the normalised value; false when it has no JSON form.
bool Put(Json& members, const std::string& name, const Json& value) {
  // The value is built aside, so a failure leaves members untouched. JsonEnum and JsonUnion rely
  // on this when they ignore the result for their default.
  Json v;
  if (!Normalize(value, v)) {
    return false;
  }
  members[canonical_json::ToValidUtf8(name)] = std::move(v);
  return true;
}

// Decides which keyword names are refused. The names depend on the kind of schema: "items" is
// refused for an array but accepted for an object, where it is an ordinary extra. An enumeration
// refuses just the two names tested first, so it can be given a "type".
bool IsReserved(detail::Reserved reserved, std::string_view name) {
  if (name == "enum" || name == "default") {
    return true;
  }
  if (reserved == detail::Reserved::kEnum) {
    return false;
  }
  if (name == "$id" || name == "$schema" || name == "type") {
    return true;
  }
  switch (reserved) {
    case detail::Reserved::kObject:
      return name == "properties";
    case detail::Reserved::kUnion:
      return name == "anyOf";
    case detail::Reserved::kArray:
      return name == "items";
    case detail::Reserved::kScalar:
    case detail::Reserved::kEnum:
      break;
  }
  return false;
}

// The member object of one schema; false when some value has no JSON form.
bool RenderObject(const JsonType& schema, Json& out) {
  out = Json::object();
  return schema.render(out);
}

// Whether the value is one of the set: the same type and equal, or both with
// a JSON form and the same text (so the integer 1 matches the double 1.0).
bool ValueInSetJSONEq(const Json& value, const std::vector<Json>& set) {
  // Encoded once before the loop. A value without a JSON form leaves this empty, and then only the
  // direct comparison can match.
  const auto text = canonical_json::Encode(value);
  for (const Json& member : set) {
    // The library's == converts between number types before comparing; the type test leaves mixed
    // numbers to the text comparison. A signed 1 and an unsigned 1 differ in type, so they match
    // by their text.
    if (member.type() == value.type() && member == value) {
      return true;
    }
    if (text) {
      if (const auto member_text = canonical_json::Encode(member); member_text && *member_text == *text) {
        return true;
      }
    }
  }
  return false;
}

// A JsonString, JsonObject or JsonArray of any values reached through a
// pointer: it renders the pointee as it is when rendered and copies to a
// plain value of the pointee's type.
template <class T>
class PointerForm final : public JsonType {
 public:
  explicit PointerForm(std::shared_ptr<T> pointee) : pointee_(std::move(pointee)) {}

  std::shared_ptr<JsonType> Copy() const override { return pointee_->Copy(); }
  // Forwarding the whole call, not just render, keeps the pointee's own override in force: a
  // JsonObject with the null-if-empty setting still gives its "null" document.
  std::string GenerateSchema(std::string_view id, bool hidden) const override {
    return pointee_->GenerateSchema(id, hidden);
  }
  bool render(Json& members) const override { return pointee_->render(members); }

 private:
  // Not null, since MakePointerForm creates no wrapper for a null pointer; the methods above
  // dereference it unchecked. Changes made to the pointee show up at the next render.
  std::shared_ptr<T> pointee_;
};

template <class T>
std::shared_ptr<const JsonType> MakePointerForm(std::shared_ptr<T> pointee) {
  if (!pointee) {
    return nullptr;
  }
  return std::make_shared<const PointerForm<T>>(std::move(pointee));
}

// The name of a primitive union member's type, or empty when the member is
// not primitive.
std::string_view PrimitiveName(const JsonType& t) {
  // The five classes are final, so each cast matches exactly that type. Enumerations, objects,
  // arrays, nested unions and the pointer wrapper all fall through to the empty name.
  if (dynamic_cast<const JsonString*>(&t) != nullptr) {
    return "string";
  }
  if (dynamic_cast<const JsonNum*>(&t) != nullptr) {
    return "number";
  }
  if (dynamic_cast<const JsonNil*>(&t) != nullptr) {
    return "null";
  }
  if (dynamic_cast<const JsonBool*>(&t) != nullptr) {
    return "boolean";
  }
  if (dynamic_cast<const JsonInt*>(&t) != nullptr) {
    return "integer";
  }
  return {};
}

JsonEnum MakeEnum(std::vector<Json> values);

}  // namespace

// ---------------------------------------------------------------------------
// JsonType and AnyJsonType

std::string JsonType::GenerateSchema(std::string_view id, bool hidden) const {
  Json doc = internal::Document(id, hidden);
  // Rendered into a separate object because render may fail after adding some members; on failure
  // the partial body is dropped and the header members stand alone.
  Json body = Json::object();
  if (render(body)) {
    for (auto& [name, value] : body.items()) {
      // The body is assigned over the header members, so an extra keyword named "hidden" replaces
      // the flag passed in.
      doc[name] = std::move(value);
    }
  }
  return internal::Canonical(doc, canonical_json::Options::Compact());
}

// These pointer types are wrapped, while a shared_ptr to JsonType is stored directly. A string
// schema therefore counts as primitive in a union when passed as shared_ptr<JsonType>, but not as
// shared_ptr<JsonString>.
AnyJsonType::AnyJsonType(std::shared_ptr<JsonString> pointee) : value_(MakePointerForm(std::move(pointee))) {}
AnyJsonType::AnyJsonType(std::shared_ptr<JsonObject> pointee) : value_(MakePointerForm(std::move(pointee))) {}
AnyJsonType::AnyJsonType(std::shared_ptr<JsonArray<Json>> pointee) : value_(MakePointerForm(std::move(pointee))) {}

// ---------------------------------------------------------------------------
// Keywords

namespace detail {

// A reserved name is dropped silently, and a name already present gets the new value. The value is
// stored as given; whether it has a JSON form is found out only when it is rendered.
void KeywordHolder::insertKeyword(Reserved reserved, std::string name, const Json& value) {
  if (IsReserved(reserved, name)) {
    return;
  }
  // Only the first insertion makes a map. If a has no keywords, b = a.WithKeyword("minimum", 0)
  // leaves a without any; c = b.WithKeyword("maximum", 9) then writes into the map b holds, so b
  // shows both.
  if (!extras_) {
    extras_ = std::make_shared<Keywords>();
  }
  (*extras_)[std::move(name)] = value;
}

void KeywordHolder::insertKeywords(Reserved reserved, const Keywords& keywords) {
  for (const auto& [name, value] : keywords) {
    insertKeyword(reserved, name, value);
  }
}

std::shared_ptr<Keywords> KeywordHolder::cloneKeywords() const {
  return extras_ ? std::make_shared<Keywords>(*extras_) : nullptr;
}

// Each render that uses keywords calls this last, which is what lets an extra replace a member
// written before it. It stops at the first failure with members partly filled, so a false result
// means the caller must discard them.
bool KeywordHolder::renderKeywords(Json& members) const {
  if (!extras_) {
    return true;
  }
  for (const auto& [name, value] : *extras_) {
    if (!Put(members, name, value)) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Scalars

JsonBool JsonBool::WithDefault(bool value) const {
  JsonBool r = *this;
  // The default is held by value, so setting it touches only the copy, unlike a keyword insertion,
  // which may reach the receiver's map.
  r.default_ = value;
  return r;
}
JsonBool JsonBool::WithKeyword(std::string name, const Json& value) const {
  JsonBool r = *this;
  r.insertKeyword(detail::Reserved::kScalar, std::move(name), value);
  return r;
}
JsonBool JsonBool::WithKeywords(const Keywords& keywords) const {
  JsonBool r = *this;
  r.insertKeywords(detail::Reserved::kScalar, keywords);
  return r;
}
JsonEnum JsonBool::WithEnum(const std::vector<bool>& values) const {
  return MakeEnum(std::vector<Json>(values.begin(), values.end()));
}
std::shared_ptr<JsonType> JsonBool::Copy() const {
  auto c = std::make_shared<JsonBool>(*this);
  // The copy constructor has just shared the keyword map; this line separates the two values. The
  // other Copy methods with keywords do the same.
  c->extras_ = cloneKeywords();
  return c;
}
bool JsonBool::render(Json& members) const {
  members["type"] = "boolean";
  // Written even when no default was set, so a new JsonBool renders as type "boolean" with default
  // false. The integer, number and string schemas do likewise with 0 and the empty string.
  members["default"] = default_;
  return renderKeywords(members);
}

JsonInt JsonInt::WithDefault(std::int64_t value) const {
  JsonInt r = *this;
  r.default_ = value;
  return r;
}
JsonInt JsonInt::WithKeyword(std::string name, const Json& value) const {
  JsonInt r = *this;
  r.insertKeyword(detail::Reserved::kScalar, std::move(name), value);
  return r;
}
JsonInt JsonInt::WithKeywords(const Keywords& keywords) const {
  JsonInt r = *this;
  r.insertKeywords(detail::Reserved::kScalar, keywords);
  return r;
}
JsonEnum JsonInt::WithEnum(const std::vector<std::int64_t>& values) const {
  return MakeEnum(std::vector<Json>(values.begin(), values.end()));
}
std::shared_ptr<JsonType> JsonInt::Copy() const {
  auto c = std::make_shared<JsonInt>(*this);
  c->extras_ = cloneKeywords();
  return c;
}
bool JsonInt::render(Json& members) const {
  members["type"] = "integer";
  // Stored directly rather than through Put, so the conversion to double that Normalize would do
  // is done here, with the same rounding beyond 2^53.
  members["default"] = static_cast<double>(default_);
  return renderKeywords(members);
}

JsonNum JsonNum::WithDefault(double value) const {
  JsonNum r = *this;
  r.default_ = value;
  return r;
}
JsonNum JsonNum::WithKeyword(std::string name, const Json& value) const {
  JsonNum r = *this;
  r.insertKeyword(detail::Reserved::kScalar, std::move(name), value);
  return r;
}
JsonNum JsonNum::WithKeywords(const Keywords& keywords) const {
  JsonNum r = *this;
  r.insertKeywords(detail::Reserved::kScalar, keywords);
  return r;
}
JsonEnum JsonNum::WithEnum(const std::vector<double>& values) const {
  return MakeEnum(std::vector<Json>(values.begin(), values.end()));
}
std::shared_ptr<JsonType> JsonNum::Copy() const {
  auto c = std::make_shared<JsonNum>(*this);
  c->extras_ = cloneKeywords();
  return c;
}
bool JsonNum::render(Json& members) const {
  // Checked before anything is written. Here a bad default fails the whole tree, whereas an
  // enumeration or union merely leaves its default out.
  if (!std::isfinite(default_)) {
    return false;
  }
  members["type"] = "number";
  // Six decimal places, read back as a double: 2.5 is 2.5, 1e-7 is 0.
  const std::string fixed = fmt::format("{:.6f}", default_);
  // Parsing the rounded text back keeps the member a number: 0.1234567 is formatted as "0.123457"
  // and stored as the double 0.123457.
  members["default"] = std::strtod(fixed.c_str(), nullptr);
  return renderKeywords(members);
}

JsonString JsonString::WithDefault(std::string value) const {
  JsonString r = *this;
  r.default_ = std::move(value);
  return r;
}
JsonString JsonString::WithKeyword(std::string name, const Json& value) const {
  JsonString r = *this;
  r.insertKeyword(detail::Reserved::kScalar, std::move(name), value);
  return r;
}
JsonString JsonString::WithKeywords(const Keywords& keywords) const {
  JsonString r = *this;
  r.insertKeywords(detail::Reserved::kScalar, keywords);
  return r;
}
JsonEnum JsonString::WithEnum(const std::vector<std::string>& values) const {
  return MakeEnum(std::vector<Json>(values.begin(), values.end()));
}
JsonString JsonString::WithContentMediaType(std::string media_type) const {
  // An ordinary keyword insertion, so the map sharing described at insertKeyword applies, and a
  // second call replaces the first media type.
  return WithKeyword("contentMediaType", media_type);
}
JsonString JsonString::WithContentEncoding(std::string encoding) const {
  return WithKeyword("contentEncoding", encoding);
}
std::shared_ptr<JsonType> JsonString::Copy() const {
  auto c = std::make_shared<JsonString>(*this);
  c->extras_ = cloneKeywords();
  return c;
}
bool JsonString::render(Json& members) const {
  members["type"] = "string";
  members["default"] = canonical_json::ToValidUtf8(default_);
  return renderKeywords(members);
}

std::shared_ptr<JsonType> JsonNil::Copy() const { return std::make_shared<JsonNil>(); }
bool JsonNil::render(Json& members) const {
  members["type"] = "null";
  return true;
}

// ---------------------------------------------------------------------------
// Enumerations

namespace {

JsonEnum MakeEnum(std::vector<Json> values) { return Enum(std::move(values)); }

}  // namespace

JsonEnum Enum(std::vector<Json> values) {
  JsonEnum e;
  // The list is const and so can be shared by all values made from this one. Order and duplicates
  // are kept as given.
  e.values_ = std::make_shared<const std::vector<Json>>(std::move(values));
  return e;
}

JsonEnum EnumStrings(const std::vector<std::string>& values) {
  return Enum(std::vector<Json>(values.begin(), values.end()));
}

JsonEnum JsonEnum::WithDefault(const Json& value) const {
  // A refused value leaves an earlier default in place. An enumeration without a value list
  // refuses every default.
  if (!values_ || !ValueInSetJSONEq(value, *values_)) {
    return *this;
  }
  JsonEnum r = *this;
  r.default_set_ = true;
  // Keeps the caller's value, not the matching one of the set. With the set {1} and the argument
  // 1.0, the double is stored; both render as the same number.
  r.default_ = std::make_shared<const Json>(value);
  return r;
}
JsonEnum JsonEnum::WithKeyword(std::string name, const Json& value) const {
  JsonEnum r = *this;
  r.insertKeyword(detail::Reserved::kEnum, std::move(name), value);
  return r;
}
JsonEnum JsonEnum::WithKeywords(const Keywords& keywords) const {
  JsonEnum r = *this;
  r.insertKeywords(detail::Reserved::kEnum, keywords);
  return r;
}
std::shared_ptr<JsonType> JsonEnum::Copy() const {
  auto c = std::make_shared<JsonEnum>(*this);
  if (values_) {
    c->values_ = std::make_shared<const std::vector<Json>>(*values_);
  }
  if (default_) {
    c->default_ = std::make_shared<const Json>(*default_);
  }
  c->extras_ = cloneKeywords();
  return c;
}
bool JsonEnum::render(Json& members) const {
  // A default-constructed enumeration has no list and renders as an empty "enum" array.
  Json values = Json::array();
  if (values_) {
    for (const Json& v : *values_) {
      Json n;
      if (!Normalize(v, n)) {
        return false;
      }
      values.push_back(std::move(n));
    }
  }
  members["enum"] = std::move(values);
  // The pointer tells whether a default exists, not the value behind it, so a JSON null default is
  // written as "default": null.
  if (default_set_ && default_) {
    Put(members, "default", *default_);  // left out when it has no JSON form
  }
  return renderKeywords(members);
}

// ---------------------------------------------------------------------------
// Objects

JsonObject JsonObject::WithProperty(std::string name, AnyJsonType schema) const {
  JsonObject r = *this;
  // Skipping empty schemas keeps null pointers out of the map; Copy and render dereference its
  // entries without a check.
  if (schema.get()) {
    if (!r.properties_) {
      r.properties_ = std::make_shared<Members>();
    }
    (*r.properties_)[std::move(name)] = schema.get();
  }
  return r;
}
JsonObject JsonObject::WithPatternProperty(std::string pattern, AnyJsonType schema) const {
  JsonObject r = *this;
  if (schema.get()) {
    if (!r.pattern_properties_) {
      r.pattern_properties_ = std::make_shared<Members>();
    }
    (*r.pattern_properties_)[std::move(pattern)] = schema.get();
  }
  return r;
}
JsonObject JsonObject::WithAdditionalPropertiesAllowed(bool allowed) const {
  JsonObject r = *this;
  r.additional_bool_ = allowed;
  // Flag and schema exclude each other, so each setter clears the other. Both belong to the value
  // itself, and the receiver keeps its own setting.
  r.additional_schema_ = nullptr;
  return r;
}
JsonObject JsonObject::WithAdditionalPropertiesSchema(AnyJsonType schema) const {
  JsonObject r = *this;
  // An empty schema clears both forms, and "additionalProperties" is then not written at all.
  r.additional_schema_ = schema.get();
  r.additional_bool_.reset();
  return r;
}
JsonObject JsonObject::AsNamedListOf(AnyJsonType schema) const {
  // Pattern properties set before stay as well. An empty schema adds no pattern, yet additional
  // properties are still forbidden below.
  JsonObject r = WithPatternProperty(".*", std::move(schema));
  r.additional_schema_ = nullptr;
  r.additional_bool_ = false;
  return r;
}
JsonObject JsonObject::WithNullIfEmpty() const {
  JsonObject r = *this;
  r.null_if_empty_ = true;
  return r;
}
JsonObject JsonObject::WithKeyword(std::string name, const Json& value) const {
  JsonObject r = *this;
  r.insertKeyword(detail::Reserved::kObject, std::move(name), value);
  return r;
}
JsonObject JsonObject::WithKeywords(const Keywords& keywords) const {
  JsonObject r = *this;
  r.insertKeywords(detail::Reserved::kObject, keywords);
  return r;
}

std::shared_ptr<JsonType> JsonObject::Copy() const {
  auto c = std::make_shared<JsonObject>(*this);
  const auto copy_members = [](const std::shared_ptr<Members>& from) {
    // A missing map becomes an empty one, which rendering treats alike. The copy thus owns its
    // maps from the start, and a property added through a builder on the copy is visible in the
    // copy too.
    auto to = std::make_shared<Members>();
    if (from) {
      for (const auto& [name, schema] : *from) {
        (*to)[name] = schema->Copy();
      }
    }
    return to;
  };
  c->properties_ = copy_members(properties_);
  c->pattern_properties_ = copy_members(pattern_properties_);
  if (additional_schema_) {
    c->additional_schema_ = additional_schema_->Copy();
  }
  c->extras_ = cloneKeywords();
  return c;
}

std::string JsonObject::GenerateSchema(std::string_view id, bool hidden) const {
  // Only named properties count: an object with just pattern properties or keywords still gives
  // the "null" document, and those are not written.
  if (null_if_empty_ && (!properties_ || properties_->empty())) {
    return JsonNil().GenerateSchema(id, hidden);
  }
  return JsonType::GenerateSchema(id, hidden);
}

bool JsonObject::render(Json& members) const {
  members["type"] = "object";
  // A missing or empty map counts as success and writes no key. Otherwise the members are
  // collected aside and stored under the key only once each child has rendered.
  const auto render_members = [&](const char* key, const std::shared_ptr<Members>& from) {
    if (!from || from->empty()) {
      return true;
    }
    Json out = Json::object();
    for (const auto& [name, schema] : *from) {
      Json sub;
      if (!RenderObject(*schema, sub)) {
        return false;
      }
      out[canonical_json::ToValidUtf8(name)] = std::move(sub);
    }
    members[key] = std::move(out);
    return true;
  };
  if (!render_members("properties", properties_) || !render_members("patternProperties", pattern_properties_)) {
    return false;
  }
  // With neither a schema nor a flag set, the key is left out, which differs from writing false.
  if (additional_schema_) {
    Json sub;
    if (!RenderObject(*additional_schema_, sub)) {
      return false;
    }
    members["additionalProperties"] = std::move(sub);
  } else if (additional_bool_) {
    members["additionalProperties"] = *additional_bool_;
  }
  return renderKeywords(members);
}

// ---------------------------------------------------------------------------
// Unions

JsonUnion AnyOf(std::vector<AnyJsonType> schemas) {
  JsonUnion u;
  for (auto& s : schemas) {
    // Leaves no null pointer in the union, as Copy and render dereference each member. Order and
    // duplicates are kept.
    if (s.get()) {
      u.types_.push_back(s.get());
    }
  }
  return u;
}

// Nullable(JsonString()) renders as "type": ["string", "null"], while Nullable(JsonObject()) needs
// "anyOf". A union passed in is nested, not flattened, and an empty schema leaves "null" as the
// only member.
JsonUnion Nullable(AnyJsonType schema) { return AnyOf(std::move(schema), JsonNil()); }

JsonUnion AllTypes() {
  return AnyOf(JsonNil(), JsonBool(), JsonNum(), JsonInt(), JsonString(), JsonObject(), JsonArray<Json>());
}

JsonUnion JsonUnion::WithDefault(const Json& value) const {
  JsonUnion r = *this;
  // The value is not compared with the member schemas, unlike the default of an enumeration, which
  // must be in its set.
  r.default_set_ = true;
  r.default_ = std::make_shared<const Json>(value);
  return r;
}
JsonUnion JsonUnion::WithKeyword(std::string name, const Json& value) const {
  JsonUnion r = *this;
  r.insertKeyword(detail::Reserved::kUnion, std::move(name), value);
  return r;
}
JsonUnion JsonUnion::WithKeywords(const Keywords& keywords) const {
  JsonUnion r = *this;
  r.insertKeywords(detail::Reserved::kUnion, keywords);
  return r;
}
std::shared_ptr<JsonType> JsonUnion::Copy() const {
  auto c = std::make_shared<JsonUnion>(*this);
  // The vector was copied with the union, so replacing its pointers does not touch the source;
  // without this the member schemas would still be shared.
  for (auto& t : c->types_) {
    t = t->Copy();
  }
  if (default_) {
    c->default_ = std::make_shared<const Json>(*default_);
  }
  c->extras_ = cloneKeywords();
  return c;
}

bool JsonUnion::render(Json& members) const {
  // Returns early, so a default or keywords set on a union without members are not written.
  if (types_.empty()) {
    members["type"] = "null";
    return true;
  }
  Json names = Json::array();
  for (const auto& t : types_) {
    const std::string_view name = PrimitiveName(*t);
    if (name.empty()) {
      // Null marks that one member is not primitive; names gathered so far are discarded and all
      // members go to "anyOf". A string with an integer gives ["string", "integer"], but a string
      // with an enumeration gives "anyOf".
      names = nullptr;
      break;
    }
    names.push_back(std::string(name));
  }
  if (!names.is_null()) {
    members["type"] = std::move(names);
  } else {
    Json any_of = Json::array();
    // Starts again from the first member, so primitive ones are rendered here in full, with their
    // defaults and keywords.
    for (const auto& t : types_) {
      Json sub;
      if (!RenderObject(*t, sub)) {
        return false;
      }
      any_of.push_back(std::move(sub));
    }
    members["anyOf"] = std::move(any_of);
  }
  if (default_set_ && default_) {
    Put(members, "default", *default_);  // left out when it has no JSON form
  }
  return renderKeywords(members);
}

// ---------------------------------------------------------------------------
// Arrays

namespace detail {

bool ArrayBase::render(Json& members) const {
  members["type"] = "array";
  Json elements = Json::array();
  Json normalized;
  // renderDefault is supplied by JsonArray<T> and may stop halfway, so its output is used only if
  // both steps succeed. A default holding 1 and NaN becomes [], not [1].
  if (renderDefault(elements) && Normalize(elements, normalized)) {
    members["default"] = std::move(normalized);
  } else {
    members["default"] = Json::array();
  }
  if (items_) {
    Json sub;
    // Unlike a bad default, an items schema that cannot be rendered fails the whole array.
    if (!RenderObject(*items_, sub)) {
      return false;
    }
    members["items"] = std::move(sub);
  }
  return renderKeywords(members);
}

// Must be called on the new value, after its copy construction, since it overwrites the members in
// place. The source keeps its own pointers.
void ArrayBase::detach() {
  if (items_) {
    items_ = items_->Copy();
  }
  extras_ = cloneKeywords();
}

}  // namespace detail

bool ArrayElement<Json>::Append(const Json& element, Json& array) {
  array.push_back(element);
  return true;  // checked when the whole default is normalised
}
bool ArrayElement<std::string>::Append(const std::string& element, Json& array) {
  // The text goes in unchanged; the normalisation of the whole default in ArrayBase::render makes
  // it valid UTF-8.
  array.push_back(element);
  return true;
}
bool ArrayElement<std::int64_t>::Append(std::int64_t element, Json& array) {
  array.push_back(element);
  return true;
}
bool ArrayElement<JsonObject>::Append(const JsonObject&, Json& array) {
  // Only the number of elements matters: a default of three objects renders as [{}, {}, {}],
  // whatever their properties.
  array.push_back(Json::object());
  return true;
}

}  // namespace tarvo::schema
