/*
 * Turns a declared list of parameters into three things: the schema object, the JSON text that
 * publishes it, and the decoder that checks a payload against it. The constructor builds schema
 * and text once through two parallel recursions, SchemaOf with ObjectSchema and PropertyText with
 * AddMembersText, so a change to what one publishes usually belongs in the other too. Decoding
 * parses the payload, settles whether it is an object at all, then recurses between DecodeMembers
 * and DecodeValue, which move values out of the parsed JSON into a new result. A JSON null coming
 * back from DecodeValue stands for "absent" throughout. DecodedService joins the decoder to a
 * handler, which runs when decoding succeeds.
 */
#include "internal/shared/integration/request.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::integration {

namespace {

// The type as the default refusal text words it, after "must be". Without a default label the
// compiler can warn when a new ParamType is not handled here; the return after the switch covers
// values outside the enum.
std::string_view Article(ParamType type) {
  switch (type) {
    case ParamType::kString:
      return "a string";
    case ParamType::kInteger:
      return "an integer";
    case ParamType::kNumber:
      return "a number";
    case ParamType::kBool:
      return "a boolean";
    case ParamType::kObject:
      return "an object";
    case ParamType::kArray:
      return "an array";
  }
  return "a value";
}

// An integer also passes as kNumber, but a number written with a fraction does not pass as
// kInteger: 1.0 is parsed as a float and is refused there.
bool HasType(const nlohmann::json& value, ParamType type) {
  switch (type) {
    case ParamType::kString:
      return value.is_string();
    case ParamType::kInteger:
      return value.is_number_integer();
    case ParamType::kNumber:
      return value.is_number();
    case ParamType::kBool:
      return value.is_boolean();
    case ParamType::kObject:
      return value.is_object();
    case ParamType::kArray:
      return value.is_array();
  }
  return false;
}

std::string_view TypeName(ParamType type) {
  switch (type) {
    case ParamType::kString:
      return "string";
    case ParamType::kInteger:
      return "integer";
    case ParamType::kNumber:
      return "number";
    case ParamType::kBool:
      return "boolean";
    case ParamType::kObject:
      return "object";
    case ParamType::kArray:
      return "array";
  }
  return "null";
}

// Used for publishing alone; the decoder checks against p.type, so a member can be published as an
// integer and still accept 1.5.
ParamType PublishedType(const Param& p) { return p.published.value_or(p.type); }

bool IsNumber(ParamType type) { return type == ParamType::kInteger || type == ParamType::kNumber; }

// Whether a JSON number lies below p's minimum or above its maximum; an
// unsigned value beyond the signed range is above any maximum.
bool OutOfBounds(const Param& p, const nlohmann::json& value) {
  // This has to come before the signed read: 9223372036854775808 read as int64 would wrap to a
  // negative number and appear to lie below the minimum. Such a value cannot be below any minimum,
  // so the maximum alone decides.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) {
    return p.maximum.has_value();
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return (p.minimum && n < *p.minimum) || (p.maximum && n > *p.maximum);
  }
  const auto d = value.get<double>();
  return (p.minimum && d < static_cast<double>(*p.minimum)) || (p.maximum && d > static_cast<double>(*p.maximum));
}

// A number with its fraction dropped; beyond the 64-bit range, its ends.
std::int64_t Truncated(const nlohmann::json& value) {
  // 2^63 is exact as a double while INT64_MAX is not, so the range is tested against this power of
  // two. The casts below would be undefined for a double outside the range.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > std::uint64_t{INT64_MAX} ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  // Rounds toward zero: 2.9 gives 2 and -2.9 gives -2.
  const double d = std::trunc(value.get<double>());
  if (d >= kTwo63) {
    return INT64_MAX;
  }
  // Strictly less, because -2^63 itself is INT64_MIN and still fits.
  if (d < -kTwo63) {
    return INT64_MIN;
  }
  return static_cast<std::int64_t>(d);
}

// An absent bound gives empty text, which is what "{minimum}" or "{maximum}" then becomes in a
// refusal form.
std::string BoundText(const std::optional<std::int64_t>& bound) {
  return bound ? std::to_string(*bound) : std::string();
}

bool Admits(const Param& p, const nlohmann::json& value) {
  return HasType(value, p.type) || std::ranges::any_of(p.also, [&](ParamType t) { return HasType(value, t); });
}

// "a string", "an array or a string", "an integer, a number or a string".
std::string Articles(const Param& p) {
  std::string text(Article(p.type));
  for (std::size_t i = 0; i < p.also.size(); ++i) {
    // The last of the other types is joined with " or ", those before it with a comma. With type
    // kArray and also {kString}, i is 0 and i + 1 equals the size, so the text is "an array or a
    // string".
    text += i + 1 == p.also.size() ? " or " : ", ";
    text += Article(p.also[i]);
  }
  return text;
}

// The published type names of a member: one, or its list with the others.
nlohmann::json TypeNames(const Param& p) {
  // A published type takes the place of the whole list, so the result is then a single string even
  // when other types are admitted.
  if (p.also.empty() || p.published) {
    return TypeName(PublishedType(p));
  }
  nlohmann::json names = nlohmann::json::array({TypeName(PublishedType(p))});
  for (const ParamType t : p.also) {
    names.push_back(TypeName(t));
  }
  return names;
}

// The schema of a member of several types: its list of type names and its
// description, nothing else.
class TypeList final : public schema::JsonType {
 public:
  TypeList(nlohmann::json names, std::string text) : names_(std::move(names)), text_(std::move(text)) {}
  std::shared_ptr<schema::JsonType> Copy() const override { return std::make_shared<TypeList>(*this); }
  bool render(nlohmann::json& members) const override {
    members["type"] = names_;
    if (!text_.empty()) {
      members["description"] = text_;
    }
    return true;
  }

 private:
  // An array of at least two names, since SchemaOf builds this class just for members that have
  // other types and no published one.
  nlohmann::json names_;
  std::string text_;
};

nlohmann::json RequiredNames(const std::vector<Param>& params, const Body& body);
// Declared ahead because SchemaOf and ObjectSchema call each other for nested members.
schema::JsonObject ObjectSchema(const std::vector<Param>& params, const Body& body);

// Builds the schema of one member, recursing for object members and array items. The order of the
// cases matters: a list of types is settled first, then objects with members and arrays, and the
// switch handles what is left.
schema::AnyJsonType SchemaOf(const Param& p, const Body& body) {
  if (!p.also.empty() && !p.published) {
    return std::shared_ptr<const schema::JsonType>(std::make_shared<const TypeList>(TypeNames(p), p.text));
  }
  schema::Keywords described = p.text.empty() ? schema::Keywords{} : schema::Keywords{{"description", p.text}};
  // Copied before the bounds are added, so that strings, booleans, objects and arrays carry the
  // description alone even if the declaration gives them a minimum or maximum.
  const schema::Keywords described_only = described;
  if (p.minimum && p.bounds_published) {
    described["minimum"] = *p.minimum;
  }
  if (p.maximum && p.bounds_published) {
    described["maximum"] = *p.maximum;
  }
  if (PublishedType(p) == ParamType::kObject && !p.members.empty()) {
    return ObjectSchema(p.members, body).WithKeywords(described_only);
  }
  if (PublishedType(p) == ParamType::kArray) {
    schema::JsonArray<nlohmann::json> array;
    if (!p.items.empty()) {
      array = array.WithItems(SchemaOf(p.items.front(), body));
    }
    return array.WithKeywords(described_only);
  }
  // Points into p. Each case below checks the default's JSON type before reading it, as get would
  // throw on a mismatch; a default of 1.5 on a member published as an integer is left out of the
  // schema, while PropertyText writes it as it stands.
  const nlohmann::json* fallback = p.default_value ? &*p.default_value : nullptr;
  switch (PublishedType(p)) {
    case ParamType::kString:
      if (fallback != nullptr && fallback->is_string()) {
        return schema::JsonString().WithDefault(fallback->get<std::string>()).WithKeywords(described_only);
      }
      return schema::JsonString().WithKeywords(described_only);
    case ParamType::kInteger:
      if (fallback != nullptr && fallback->is_number_integer()) {
        return schema::JsonInt().WithDefault(fallback->get<std::int64_t>()).WithKeywords(described);
      }
      return schema::JsonInt().WithKeywords(described);
    case ParamType::kNumber:
      if (fallback != nullptr && fallback->is_number()) {
        return schema::JsonNum().WithDefault(fallback->get<double>()).WithKeywords(described);
      }
      return schema::JsonNum().WithKeywords(described);
    case ParamType::kBool:
      if (fallback != nullptr && fallback->is_boolean()) {
        return schema::JsonBool().WithDefault(fallback->get<bool>()).WithKeywords(described_only);
      }
      return schema::JsonBool().WithKeywords(described_only);
    case ParamType::kObject:
      return schema::JsonObject().WithKeywords(described_only);
    // Arrays have returned above; the case is here to keep the switch complete.
    case ParamType::kArray:
      break;
  }
  return schema::JsonNil();
}

// Names the members a caller must send, in declared order. A hidden required member is left out
// here though DecodeMembers still insists on it. The result is an empty array when the body does
// not publish the list, and both callers then omit "required" altogether.
nlohmann::json RequiredNames(const std::vector<Param>& params, const Body& body) {
  nlohmann::json required = nlohmann::json::array();
  if (body.published_required) {
    for (const Param& p : params) {
      if (p.required && !p.hidden) {
        required.push_back(p.name);
      }
    }
  }
  return required;
}

schema::JsonObject ObjectSchema(const std::vector<Param>& params, const Body& body) {
  schema::JsonObject object;
  for (const Param& p : params) {
    if (!p.hidden) {
      object = object.WithProperty(p.name, SchemaOf(p, body));
    }
  }
  if (const nlohmann::json required = RequiredNames(params, body); !required.empty()) {
    object = object.WithKeyword("required", required);
  }
  return object;
}

// Nullability is applied to the outermost object alone; nested objects go through ObjectSchema and
// do not admit null.
std::shared_ptr<const schema::JsonType> BuildSchema(const std::vector<Param>& params, const Body& body) {
  schema::JsonObject object = ObjectSchema(params, body);
  if (body.published_nullable) {
    return std::make_shared<schema::JsonUnion>(schema::Nullable(std::move(object)));
  }
  return std::make_shared<schema::JsonObject>(std::move(object));
}

void AddMembersText(nlohmann::ordered_json& doc, const std::vector<Param>& params, const Body& body);

// Builds the text form of one member. ordered_json keeps insertion order, so the order of the
// statements is the order in the published text: type, description, default, bounds, then members
// or items.
nlohmann::ordered_json PropertyText(const Param& p, const Body& body) {
  nlohmann::ordered_json property = {{"type", TypeNames(p)}};
  if (!p.text.empty()) {
    property["description"] = p.text;
  }
  if (p.default_value) {
    property["default"] = *p.default_value;
  }
  // A member of several types publishes neither bounds nor nested forms, in line with TypeList,
  // but its default has already been written above.
  if (!p.also.empty() && !p.published) {
    return property;
  }
  if (IsNumber(PublishedType(p)) && p.bounds_published) {
    if (p.minimum) {
      property["minimum"] = *p.minimum;
    }
    if (p.maximum) {
      property["maximum"] = *p.maximum;
    }
  }
  if (PublishedType(p) == ParamType::kObject && !p.members.empty()) {
    AddMembersText(property, p.members, body);
  }
  if (PublishedType(p) == ParamType::kArray && !p.items.empty()) {
    property["items"] = PropertyText(p.items.front(), body);
  }
  return property;
}

// An object's "properties" and "required".
void AddMembersText(nlohmann::ordered_json& doc, const std::vector<Param>& params, const Body& body) {
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  for (const Param& p : params) {
    if (!p.hidden) {
      properties[p.name] = PropertyText(p, body);
    }
  }
  doc["properties"] = std::move(properties);
  if (const nlohmann::json required = RequiredNames(params, body); !required.empty()) {
    doc["required"] = required;
  }
}

// The document without its id. A one-value body is published purely as its member form, so
// published_nullable has no effect on it.
nlohmann::ordered_json BodyDocument(const std::optional<Param>& value, const std::vector<Param>& params,
                                    const Body& body) {
  if (value) {
    return PropertyText(*value, body);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (body.published_nullable) {
    // Braces around two plain strings make a JSON array; nlohmann would make an object only if
    // each element were itself a pair starting with a string.
    doc["type"] = {"object", "null"};
  } else {
    doc["type"] = "object";
  }
  AddMembersText(doc, params, body);
  return doc;
}

// The empty value of the type: "", 0, false, {} or [].
nlohmann::json EmptyOf(ParamType type) {
  switch (type) {
    case ParamType::kString:
      return "";
    case ParamType::kInteger:
      return 0;
    case ParamType::kNumber:
      return 0.0;
    case ParamType::kBool:
      return false;
    case ParamType::kObject:
      return nlohmann::json::object();
    case ParamType::kArray:
      return nlohmann::json::array();
  }
  return nullptr;
}

// form with each "{name}" of fields replaced by its value in one pass, so a
// value that itself reads "{type}" stays as it is; other braces stay too.
std::string Filled(std::string_view form, std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  std::size_t at = 0;
  while (at < form.size()) {
    bool replaced = false;
    if (form[at] == '{') {
      for (const auto& [name, value] : fields) {
        // The name test must come first: it proves that the form is long enough for the second
        // substr, which throws when its start lies past the end.
        if (form.substr(at + 1).starts_with(name) && form.substr(at + 1 + name.size()).starts_with('}')) {
          out += value;
          // Skips the name and its two braces: "{path}" advances by 6. The inserted value is not
          // scanned again.
          at += name.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out += form[at++];
    }
  }
  return out;
}

// The service's own refusal when it has one, else fallback's.
Result<nlohmann::json> Refused(const std::string& own, const auto& fallback) {
  if (!own.empty()) {
    // The text is passed as an argument rather than as the format, so braces in a service's own
    // wording are kept literally.
    return tarvo::Fail("{}", own);
  }
  return fallback();
}

Result<nlohmann::json> DecodeMembers(const std::vector<Param>& params, const Param* rest, nlohmann::json& object,
                                     const Body& body, std::string_view path);

// The value of a member (or element) named path, as declared; null for a
// member that reads as absent.
Result<nlohmann::json> DecodeValue(const Param& p, nlohmann::json& value, const Body& body, const std::string& path,
                                   std::string_view key) {
  // The body's form with every field of this member filled.
  const auto form = [&](const std::string& text) {
    // The decoded type is named here, not the published one, because that is what the value was
    // checked against.
    const std::string type = p.type_name.empty() ? std::string(TypeName(p.type)) : p.type_name;
    // The fields are views, some into temporaries such as the dumped value. They live until the
    // end of this full expression, and Filled returns a string of its own, so the call must not be
    // split up.
    return tarvo::Fail("{}", Filled(text, {{"path", path},
                                           {"key", key},
                                           {"found", value.type_name()},
                                           {"type", type},
                                           {"value", canonical_json::LenientDump(value)},
                                           {"minimum", BoundText(p.minimum)},
                                           {"maximum", BoundText(p.maximum)}}));
  };
  const bool integer_form = p.type == ParamType::kInteger && !body.integer_form.empty();
  // Picks the refusal for a wrong type: the member's own text, then the integer form, then the
  // general form, then the built-in wording.
  const auto mistyped = [&] {
    return Refused(p.refusal, [&] {
      if (integer_form) {
        return form(body.integer_form);
      }
      if (!body.mistyped_form.empty()) {
        return form(body.mistyped_form);
      }
      return tarvo::Fail("parameter \"{}\" must be {}", path, Articles(p));
    });
  };
  // Must precede the type check, which null fails for every ParamType.
  if (value.is_null() && p.null_is_empty) {
    return EmptyOf(p.type);
  }
  if (!Admits(p, value)) {
    if (p.mistyped_is_absent) {
      // Null tells the caller to treat the value as absent: DecodeMembers leaves the member out
      // and the array loop below drops the element.
      return nlohmann::json();
    }
    return mistyped();
  }
  // A value of one of the other types skips the remaining checks, so choices, bounds and nested
  // members apply to p.type alone.
  if (!HasType(value, p.type)) {
    return std::move(value);  // of one of its other types: kept as it is
  }
  if (p.non_empty && value.is_string() && value.get_ref<const std::string&>().empty()) {
    return mistyped();
  }
  // Comes before the bounds check, so with a maximum of 10 the value 10.7 becomes 10 and passes.
  // This matters for kNumber; a fraction under kInteger was refused by the type check.
  if (p.truncated && value.is_number()) {
    value = Truncated(value);
  }
  if (IsNumber(p.type) && value.is_number() && OutOfBounds(p, value)) {
    // For bounds the body's forms win over the member's own refusal, the reverse of the order in
    // mistyped.
    if (integer_form) {
      return form(body.integer_form);
    }
    if (!body.bounds_form.empty()) {
      return form(body.bounds_form);
    }
    return Refused(p.refusal, [&] {
      if (p.minimum && p.maximum) {
        return tarvo::Fail("parameter \"{}\" must be from {} to {}", path, *p.minimum, *p.maximum);
      }
      // Exactly one bound is set here: OutOfBounds needs at least one, and the case of both has
      // returned.
      return tarvo::Fail("parameter \"{}\" must be at {} {}", path, p.minimum ? "least" : "most",
                         BoundText(p.minimum ? p.minimum : p.maximum));
    });
  }
  if (p.type == ParamType::kString && !p.choices.empty() &&
      std::ranges::find(p.choices, value.get<std::string>()) == p.choices.end()) {
    return Refused(p.refusal, [&] {
      std::string listed;
      for (const std::string& choice : p.choices) {
        listed += (listed.empty() ? "" : ", ") + choice;
      }
      return tarvo::Fail("parameter \"{}\" must be one of {}", path, listed);
    });
  }
  // Further entries of items are not looked at.
  const Param* item = p.items.empty() ? nullptr : &p.items.front();
  if (p.type == ParamType::kObject && (!p.members.empty() || item != nullptr)) {
    return DecodeMembers(p.members, item, value, body, path);
  }
  if (p.type == ParamType::kArray && item != nullptr) {
    nlohmann::json elements = nlohmann::json::array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      // The index is the position in the payload, so a later refusal still points at the right
      // element after earlier ones were dropped. The key stays that of the array. A null element
      // is refused unless the item's form reads it as empty or drops mistyped values, since
      // null_is_absent is consulted for members of objects only.
      auto element = DecodeValue(*item, value[i], body, fmt::format("{}[{}]", path, i), key);
      if (!element) {
        return element;
      }
      if (!element->is_null()) {
        elements.push_back(std::move(*element));
      }
    }
    return elements;
  }
  return std::move(value);
}

// The declared members of object (and, with rest, its others as rest says),
// each checked; those not declared are dropped.
Result<nlohmann::json> DecodeMembers(const std::vector<Param>& params, const Param* rest, nlohmann::json& object,
                                     const Body& body, std::string_view path) {
  const auto named = [&](const std::string& name) {
    // At the top level path is empty and the name stands alone; below it the two are joined, as in
    // "ptz.name".
    return path.empty() ? name : fmt::format("{}.{}", path, name);
  };
  const auto matches = [&](const Param& p, const std::string& key) {
    return body.names_fold_case ? strings::EqualFold(p.name, key) : p.name == key;
  };
  // The first declared parameter that matches, or null. The pointer goes into params.
  const auto declared = [&](const std::string& key) {
    const auto it = std::ranges::find_if(params, [&](const Param& p) { return matches(p, key); });
    return it == params.end() ? nullptr : &*it;
  };
  nlohmann::json decoded = nlohmann::json::object();
  // Reads the member spelled key into decoded[name] unless it reads as
  // absent; false after setting the refusal.
  std::optional<Error> refusal;
  const auto add = [&](const Param& p, nlohmann::json& value, const std::string& key, const std::string& name) {
    // null_is_empty is tested here too, so that such a null reaches DecodeValue and becomes "" or
    // 0 instead of being skipped.
    if (value.is_null() && (body.null_is_absent || p.null_is_absent) && !p.null_is_empty) {
      return true;
    }
    // The path uses the spelling in the payload, while the result is stored under the declared
    // name, so handlers can rely on the latter.
    auto read = DecodeValue(p, value, body, named(key), key);
    if (!read) {
      refusal = std::move(read.error());
      return false;
    }
    if (!read->is_null()) {
      decoded[name] = std::move(*read);
    }
    return true;
  };
  // A member that is missing or read as absent takes its default; false
  // after setting the refusal of a required one that has none.
  const auto present = [&](const Param& p) {
    // The default is stored as declared, without passing through DecodeValue, so its type, bounds
    // and choices are not checked. It has to be filled in before the required test below.
    if (!decoded.contains(p.name) && p.default_value && !p.default_unread) {
      decoded[p.name] = *p.default_value;
    }
    if (!p.required || decoded.contains(p.name)) {
      return true;
    }
    auto missing = Refused(p.refusal, [&] { return tarvo::Fail("missing required parameter \"{}\"", named(p.name)); });
    refusal = std::move(missing.error());
    return false;
  };
  if (body.payload_order) {
    // nlohmann::json keeps an object's members sorted by key, so this loop runs in that order and
    // not in the order the caller wrote them.
    for (auto& [key, value] : object.items()) {
      const Param* p = declared(key);
      // Undeclared members go to rest under their own key when there is one, and are otherwise
      // dropped without a check.
      if (p != nullptr ? !add(*p, value, key, p->name) : rest != nullptr && !add(*rest, value, key, key)) {
        return tarvo::Fail(std::move(*refusal));
      }
    }
    for (const Param& p : params) {
      if (!present(p)) {
        return tarvo::Fail(std::move(*refusal));
      }
    }
    return decoded;
  }
  // In declared order each member is read and then tested for presence before the next one, so a
  // missing first member is refused ahead of a mistyped second one.
  for (const Param& p : params) {
    if (!body.names_fold_case) {
      if (auto it = object.find(p.name); it != object.end() && !add(p, *it, p.name, p.name)) {
        return tarvo::Fail(std::move(*refusal));
      }
    } else {
      // Every spelling that matches is read, and a later one overwrites an earlier one: for "Name"
      // and "name" the value of "name" stands, as upper case sorts first. A refusal in either
      // spelling refuses the request.
      for (auto& [key, value] : object.items()) {
        if (matches(p, key) && !add(p, value, key, p.name)) {
          return tarvo::Fail(std::move(*refusal));
        }
      }
    }
    if (!present(p)) {
      return tarvo::Fail(std::move(*refusal));
    }
  }
  if (rest != nullptr) {
    for (auto& [key, value] : object.items()) {
      // Members matched by a declaration were handled above, so rest applies to the others.
      if (declared(key) == nullptr && !add(*rest, value, key, key)) {
        return tarvo::Fail(std::move(*refusal));
      }
    }
  }
  return decoded;
}

}  // namespace

// The request is captured by reference, while the handler and the refusal forms are moved into the
// callback and live as long as it does.
ServiceCallback DecodedService(const Request& request, DecodedHandler handler, Refusals refusals) {
  return [&request, handler = std::move(handler), refusals = std::move(refusals)](
             const Context& ctx, std::shared_ptr<tarvo::types::CallableRequest> callable,
             tarvo::types::CallableResponseQueue responses) {
    const ServiceCall call(ctx, callable, std::move(responses));
    auto params = request.Decode(call.Payload(), refusals);
    if (!params) {
      call.Fail(params.error().what());
      return;
    }
    handler(call, *params);
  };
}

Result<nlohmann::json> Request::Decode(std::string_view payload, const Refusals& refusals) const {
  bool malformed = false;
  auto params = Decode(payload, malformed);
  if (!params) {
    if (refusals.noted) {
      // The listener gets the bare refusal, without the prefix added below.
      refusals.noted(params.error());
    }
    // malformed, set by the inner Decode, picks the prefix. With the defaults a missing member
    // gives: failed to parse request; err: missing required parameter "text".
    return tarvo::Fail("{}{}", malformed ? refusals.malformed : refusals.invalid, params.error().what());
  }
  return params;
}

Request::Request(std::vector<Param> params, Body body) : Request(std::nullopt, std::move(params), std::move(body)) {}

// The schema and the text are built from value_, params_ and body_, and members are initialized in
// the order the class declares them, so these three must stay declared ahead of the other two.
Request::Request(std::optional<Param> value, std::vector<Param> params, Body body)
    : value_(std::move(value)),
      params_(std::move(params)),
      body_(std::move(body)),
      schema_(value_ ? SchemaOf(*value_, body_).get() : BuildSchema(params_, body_)),
      body_text_(canonical_json::LenientDump(BodyDocument(value_, params_, body_))) {}

Request Request::OneValue(Param value, Body body) { return Request(std::move(value), {}, std::move(body)); }

std::string Request::Document(std::string_view id, std::optional<bool> hidden) const {
  nlohmann::ordered_json doc = {{"$id", id}, {"$schema", schema::kDraft07}};
  // Left out when not given, whereas an explicit false is written as "hidden":false.
  if (hidden) {
    doc["hidden"] = *hidden;
  }
  // Built afresh, so that its members can be moved in behind the id and schema entries.
  nlohmann::ordered_json body = BodyDocument(value_, params_, body_);
  for (auto& [name, member] : body.items()) {
    doc[name] = std::move(member);
  }
  return canonical_json::LenientDump(doc);
}

Result<nlohmann::json> Request::Decode(std::string_view payload) const {
  bool malformed = false;
  return Decode(payload, malformed);
}

Result<nlohmann::json> Request::Decode(std::string_view payload, bool& malformed) const {
  nlohmann::json body = nlohmann::json::object();
  // Set before any check, so that every early return below counts as a refusal of the whole
  // payload; it is cleared once the members or the one value are about to be read.
  malformed = true;
  // A refusal text for an empty payload takes precedence over empty_is_read.
  if (payload.empty() && !body_.empty_refusal.empty()) {
    return tarvo::Fail("{}", body_.empty_refusal);
  }
  // When this is skipped, body stays an empty object. A one-value request then passes that object
  // to the value's own type check.
  if (!payload.empty() || body_.empty_is_read) {
    auto read = canonical_json::Parse(payload);
    if (!read) {
      return Refused(body_.malformed_refusal, [&] { return tarvo::Fail(std::move(read.error())); });
    }
    body = std::move(*read);
  }
  // Stands before the object rules, so a null body is judged by the value's declaration and not by
  // the body's null_is_empty.
  if (value_) {
    malformed = false;
    return DecodeValue(*value_, body, body_, value_->name, value_->name);
  }
  // Must come before the object check, which would refuse null.
  if (body.is_null() && body_.null_is_empty) {
    body = nlohmann::json::object();
  }
  if (!body.is_object()) {
    return Refused(body_.malformed_refusal, [&] {
      if (!body_.not_object_form.empty()) {
        return tarvo::Fail("{}", Filled(body_.not_object_form, {{"found", body.type_name()}}));
      }
      return tarvo::Fail("request is not a JSON object");
    });
  }
  malformed = false;
  // Without a rest form, undeclared members at the top level are dropped.
  return DecodeMembers(params_, nullptr, body, body_, "");
}

// An empty result means that the call has already been answered with the refusal, so the caller
// should simply return.
std::optional<nlohmann::json> Request::DecodeOrRefuse(const ServiceCall& call) const {
  auto params = Decode(call.Payload());
  if (!params) {
    call.Fail(params.error().what());
    return std::nullopt;
  }
  return std::move(*params);
}

}  // namespace tarvo::integration
