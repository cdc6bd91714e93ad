#include "internal/shared/integration/request.h"

#include <optional>
#include <string>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::integration {

namespace {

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
  }
  return "a value";
}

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
  }
  return "null";
}

ParamType PublishedType(const Param& p) { return p.published.value_or(p.type); }

schema::AnyJsonType SchemaOf(const Param& p) {
  const schema::Keywords described = p.text.empty() ? schema::Keywords{} : schema::Keywords{{"description", p.text}};
  switch (PublishedType(p)) {
    case ParamType::kString:
      return schema::JsonString().WithKeywords(described);
    case ParamType::kInteger:
      return schema::JsonInt().WithKeywords(described);
    case ParamType::kNumber:
      return schema::JsonNum().WithKeywords(described);
    case ParamType::kBool:
      return schema::JsonBool().WithKeywords(described);
    case ParamType::kObject:
      return schema::JsonObject().WithKeywords(described);
  }
  return schema::JsonNil();
}

nlohmann::json RequiredNames(const std::vector<Param>& params, const Body& body) {
  nlohmann::json required = nlohmann::json::array();
  if (body.published_required) {
    for (const Param& p : params) {
      if (p.required) {
        required.push_back(p.name);
      }
    }
  }
  return required;
}

std::shared_ptr<const schema::JsonType> BuildSchema(const std::vector<Param>& params, const Body& body) {
  schema::JsonObject object;
  for (const Param& p : params) {
    object = object.WithProperty(p.name, SchemaOf(p));
  }
  if (const nlohmann::json required = RequiredNames(params, body); !required.empty()) {
    object = object.WithKeyword("required", required);
  }
  if (body.published_nullable) {
    return std::make_shared<schema::JsonUnion>(schema::Nullable(std::move(object)));
  }
  return std::make_shared<schema::JsonObject>(std::move(object));
}

std::string BuildBodyText(const std::vector<Param>& params, const Body& body) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (body.published_nullable) {
    doc["type"] = {"object", "null"};
  } else {
    doc["type"] = "object";
  }
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  for (const Param& p : params) {
    nlohmann::ordered_json property = {{"type", TypeName(PublishedType(p))}};
    if (!p.text.empty()) {
      property["description"] = p.text;
    }
    properties[p.name] = std::move(property);
  }
  doc["properties"] = std::move(properties);
  if (const nlohmann::json required = RequiredNames(params, body); !required.empty()) {
    doc["required"] = required;
  }
  return canonical_json::LenientDump(doc);
}

}  // namespace

ServiceCallback DecodedService(const Request& request, DecodedHandler handler) {
  return [&request, handler = std::move(handler)](const Context& ctx,
                                                  std::shared_ptr<tarvo::types::CallableRequest> callable,
                                                  tarvo::types::CallableResponseQueue responses) {
    const ServiceCall call(ctx, callable, std::move(responses));
    auto params = request.Decode(call.Payload());
    if (!params) {
      call.Fail("failed to parse request; err: " + params.error().what());
      return;
    }
    handler(call, *params);
  };
}

Request::Request(std::vector<Param> params, Body body)
    : params_(std::move(params)),
      body_(std::move(body)),
      schema_(BuildSchema(params_, body_)),
      body_text_(BuildBodyText(params_, body_)) {}

Result<nlohmann::json> Request::Decode(std::string_view payload) const {
  const auto refused = [](const std::string& own, auto fallback) -> Result<nlohmann::json> {
    if (!own.empty()) {
      return tarvo::Fail("{}", own);
    }
    return fallback();
  };
  nlohmann::json body = nlohmann::json::object();
  if (payload.empty() && !body_.empty_refusal.empty()) {
    return tarvo::Fail("{}", body_.empty_refusal);
  }
  if (!payload.empty()) {
    auto read = canonical_json::Parse(payload);
    if (!read) {
      return refused(body_.malformed_refusal, [&] { return tarvo::Fail(std::move(read.error())); });
    }
    body = std::move(*read);
  }
  if (body.is_null() && body_.null_is_empty) {
    body = nlohmann::json::object();
  }
  if (!body.is_object()) {
    return refused(body_.malformed_refusal, [] { return tarvo::Fail("request is not a JSON object"); });
  }
  nlohmann::json params = nlohmann::json::object();
  for (const Param& p : params_) {
    auto it = body.find(p.name);
    if (it == body.end()) {
      if (p.required) {
        return refused(p.refusal, [&] { return tarvo::Fail("missing required parameter \"{}\"", p.name); });
      }
      continue;
    }
    if (!HasType(*it, p.type)) {
      return refused(p.refusal,
                     [&] { return tarvo::Fail("parameter \"{}\" must be {}", p.name, Article(p.type)); });
    }
    params[p.name] = std::move(*it);
  }
  return params;
}

std::optional<nlohmann::json> Request::DecodeOrRefuse(const ServiceCall& call) const {
  auto params = Decode(call.Payload());
  if (!params) {
    call.Fail(params.error().what());
    return std::nullopt;
  }
  return std::move(*params);
}

}  // namespace tarvo::integration
