// The declaration of a service's request: its parameters by name, type and
// whether they are required, with the text that describes each. The one
// declaration gives the decoder, the schema the service publishes and the
// texts a refused request is answered with, so that the three never drift.
//
//   const integration::Request& EchoRequest() {
//     static const integration::Request request({
//         {.name = "text", .type = integration::ParamType::kString, .required = true, .text = "what to send"},
//         {.name = "times", .type = integration::ParamType::kInteger, .text = "how often"},
//     });
//     return request;
//   }
//   auto params = EchoRequest().Decode(call.Payload());  // or "missing required parameter \"text\""
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "internal/shared/integration/face.h"
#include "internal/shared/integration/service_call.h"

namespace tarvo::schema {
class JsonType;
}

namespace tarvo::integration {

enum class ParamType { kString, kInteger, kNumber, kBool, kObject, kArray };

struct Param {
  std::string name{};
  ParamType type = ParamType::kString;
  // The other types the member admits besides type, published after it as
  // one list ("type": ["array", "string"]) with the member's description
  // alone; a value of type is read as declared (its members, items, choices
  // and bounds), one of the others is kept as it is, and one of none is
  // refused "parameter \"<name>\" must be an array or a string".
  std::vector<ParamType> also{};
  bool required = false;
  // What the parameter means, published as its "description".
  std::string text{};
  // The refusal of a request whose member is missing (when required) or not
  // of its type, in place of the default texts.
  std::string refusal{};
  // The type the schema names when it is narrower than the one decoded (a
  // number that its handler truncates, published as an integer); with also,
  // the one type published, with its members or items, in place of the list.
  std::optional<ParamType> published{};
  // An object's own members, read, kept and published as the request's are
  // (the object's other members dropped). An object with neither members
  // nor items is kept whole.
  std::vector<Param> members{};
  // At most one: the form of each element of an array (its name unused), or
  // of each member of an object that members does not name (kept; not
  // published, the document naming only members).
  std::vector<Param> items{};
  // The only texts a string admits, checked as its type is; not published.
  std::vector<std::string> choices{};
  // A member (or an array's element) not of its type reads as absent (is
  // dropped) instead of being refused.
  bool mistyped_is_absent = false;
  // Read as declared but left out of the published document.
  bool hidden = false;
  // This member, when null, reads as absent (Body's null_is_absent does so
  // for every member, nested ones too).
  bool null_is_absent = false;
  // The name the body's refusal forms give the member's type as "{type}",
  // in place of its JSON type's ("candidate" for an object of that kind).
  std::string type_name{};
  // The bounds of a number, published as "minimum" and "maximum"; a value
  // outside them is refused (Body's bounds_form, else the member's refusal,
  // else "parameter \"<name>\" must be from <minimum> to <maximum>", "at
  // least" or "at most" when one bound is given).
  std::optional<std::int64_t> minimum{};
  std::optional<std::int64_t> maximum{};
  // A number is read with its fraction dropped (numbers beyond the 64-bit
  // range stand at its ends), before its bounds are checked: the handler
  // and the refusal's "{value}" see the integer.
  bool truncated = false;
  // An empty string is refused as one not of its type is.
  bool non_empty = false;
  // The member's default, published as "default" (in the Schema of a
  // string, number or boolean as its default, in BodyText after the
  // description); an absent member, or one whose null reads as absent,
  // reads as it before required is checked, so a required member with a
  // default is listed as required and never refused as missing.
  std::optional<nlohmann::json> default_value{};
  // The default is published only: an absent member stays absent (a default
  // that shows the choices rather than one the service applies).
  bool default_unread = false;
  // The bounds are checked but not published (a document that names the
  // type alone).
  bool bounds_published = true;
  // This member (or element), when null, reads as the empty value of its
  // type ("", 0, false, {} or []), before any null_is_absent.
  bool null_is_empty = false;
};

// How the body of a request is read, refused and published where a service
// keeps texts of its own; the defaults are those Decode names.
struct Body {
  // The refusal of an empty payload; when empty, it reads as an empty object.
  std::string empty_refusal{};
  // The refusal of a payload that is not JSON or not a JSON object, in place
  // of the reader's text and "request is not a JSON object".
  std::string malformed_refusal{};
  // JSON null reads as an empty object.
  bool null_is_empty = false;
  // The published document admits null ("type" ["object","null"]).
  bool published_nullable = false;
  // The published document lists the required members ("required").
  bool published_required = true;
  // A member that is null reads as absent, in nested objects too (an array's
  // null element is still refused).
  bool null_is_absent = false;
  // An empty payload goes to the JSON reader, which refuses it, instead of
  // reading as an empty object.
  bool empty_is_read = false;
  // The form of the refusal of a member not of its type, in place of
  // "parameter \"<name>\" must be ...", where a member's own refusal does not
  // stand: "{path}" is the member's path, "{found}" the JSON type of the
  // value it has ("number", "null"), "{type}" the declared type's name
  // ("string"). For example "cannot unmarshal {found} into field '{path}' of
  // type {type}".
  std::string mistyped_form{};
  // The form of the refusal of a JSON payload that is not an object, in
  // place of "request is not a JSON object" where malformed_refusal does not
  // stand: "{found}" is the JSON type it has.
  std::string not_object_form{};
  // The form of the refusal of an integer member not of its type or outside
  // its bounds, in place of mistyped_form and bounds_form: "{value}" is the
  // value it has as JSON text ("\"offer\"", "1.5"). For example "cannot
  // unmarshal {found} {value} into field \"{key}\" of an integer type".
  std::string integer_form{};
  // The form of the refusal of a number outside its bounds: "{minimum}" and
  // "{maximum}" are the bounds (an absent one empty), "{value}" the value.
  std::string bounds_form{};
  // Each of the forms above also fills "{key}": the member's own name,
  // without the path of the objects it is in (an array's element takes the
  // array's name).
  // Members are matched to their declared names without regard to case
  // ("ADDRESS" reads as "address"), in nested objects too; a refusal names
  // the member as the payload spells it ("{path}", "{key}").
  bool names_fold_case = false;
  // Members are read in the payload's order, which is by name with upper
  // case before lower case, instead of the declared order: the first refused
  // in that order is the refusal, a missing required member refused after
  // every present one is read. Of two members that match one name the later
  // stands, and one that reads as absent leaves the earlier.
  bool payload_order = false;
};

// The forms of a declared service's refusals: each is put before the
// declaration's own refusal text, so that a service keeps the wording its
// callers know ("unable to parse request payload; err: ...", "invalid
// request: ...").
struct Refusals {
  // A payload the declaration cannot read as a request at all: not JSON, not
  // a JSON object, or empty where its body refuses that.
  std::string malformed = "failed to parse request; err: ";
  // A JSON object whose members the declaration refuses (one missing, of
  // the wrong type or outside its choices).
  std::string invalid = "failed to parse request; err: ";
  // Called with each refusal, before it is answered, by a service that
  // logs it.
  std::function<void(const Error& refusal)> noted{};
};

// Runs with one call and its decoded parameters; the call's stream ends when
// the handler returns.
using DecodedHandler = std::function<void(const ServiceCall& call, const nlohmann::json& params)>;

class Request {
 public:
  explicit Request(std::vector<Param> params, Body body = {});
  // A request whose body is one value of value's form rather than an object
  // of members: a text, a list, or an object with members of its own. It is
  // read and refused as a member of that form (by value's name in the
  // kit's texts) after the body's own rules for an empty or unreadable
  // payload, published as that member is, and decoded as the value itself
  // (null where it reads as absent).
  static Request OneValue(Param value, Body body = {});

  // The request's parameters: the payload must be one JSON object (nesting
  // bounded before parsing); each declared member that is present must have
  // its type, and each required one must be present. Members not declared
  // are dropped. An empty payload is an empty object. The refusals read
  // "request is not a JSON object", "missing required parameter \"<name>\""
  // and "parameter \"<name>\" must be <a string|an integer|a number|a
  // boolean|an object|an array>", or the JSON reader's own text; a nested
  // member is named by its path ("ptz.name", "servers[2].port"), a string
  // outside its choices "parameter \"<name>\" must be one of <choices>".
  Result<nlohmann::json> Decode(std::string_view payload) const;
  // The same with the refusal worded as DecodedService answers it (its
  // form's prefix before the text, noted first), for a handler that answers
  // it in its own time: after the progress it has begun, or a check of its
  // own that comes first.
  Result<nlohmann::json> Decode(std::string_view payload, const Refusals& refusals) const;
  // Decode's parameters of the call's payload, or nothing after answering
  // the refusal's text as it stands (DecodedService prefixes it).
  std::optional<nlohmann::json> DecodeOrRefuse(const ServiceCall& call) const;
  // The schema of the request body (an object of the declared members).
  std::shared_ptr<const schema::JsonType> Schema() const { return schema_; }
  // The same document as compact JSON text with its members in declared
  // order: {"type":…,"properties":{…},"required":[…]}, each property its
  // "type" and then its "description", an object's then its "properties"
  // and "required", an array's its "items".
  const std::string& BodyText() const { return body_text_; }
  // The whole request document of a service under its id: "$id", "$schema"
  // (draft-07), "hidden" where given, then the members of BodyText, in that
  // order. A declaration of no members gives the empty object's document a
  // response without a body has.
  std::string Document(std::string_view id, std::optional<bool> hidden = std::nullopt) const;
  const std::vector<Param>& Params() const { return params_; }

 private:
  // Decode's work; sets malformed when the payload is refused as a whole
  // rather than for one of its members.
  Result<nlohmann::json> Decode(std::string_view payload, bool& malformed) const;

  Request(std::optional<Param> value, std::vector<Param> params, Body body);

  // The one value of a OneValue body; none: an object of params_.
  std::optional<Param> value_;
  std::vector<Param> params_;
  Body body_;
  std::shared_ptr<const schema::JsonType> schema_;
  std::string body_text_;
};

// The service callback of a declared request: a request the declaration
// refuses is answered with the refusal's form and text ("failed to parse
// request; err: <refusal>" by default), any other goes to the handler with
// its parameters. The declaration outlives the callback (a function-local
// static, as above).
ServiceCallback DecodedService(const Request& request, DecodedHandler handler, Refusals refusals = {});

}  // namespace tarvo::integration
