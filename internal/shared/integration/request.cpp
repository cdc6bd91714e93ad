#include "internal/shared/integration/request.h"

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

schema::AnyJsonType SchemaOf(const Param& p) {
  const schema::Keywords described = p.text.empty() ? schema::Keywords{} : schema::Keywords{{"description", p.text}};
  switch (p.type) {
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

std::shared_ptr<const schema::JsonType> BuildSchema(const std::vector<Param>& params) {
  schema::JsonObject object;
  nlohmann::json required = nlohmann::json::array();
  for (const Param& p : params) {
    object = object.WithProperty(p.name, SchemaOf(p));
    if (p.required) {
      required.push_back(p.name);
    }
  }
  if (!required.empty()) {
    object = object.WithKeyword("required", required);
  }
  return std::make_shared<schema::JsonObject>(std::move(object));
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

Request::Request(std::vector<Param> params) : params_(std::move(params)), schema_(BuildSchema(params_)) {}

Result<nlohmann::json> Request::Decode(std::string_view payload) const {
  nlohmann::json body = nlohmann::json::object();
  if (!payload.empty()) {
    auto read = canonical_json::Parse(payload);
    if (!read) {
      return tarvo::Fail(std::move(read.error()));
    }
    body = std::move(*read);
  }
  if (!body.is_object()) {
    return tarvo::Fail("request is not a JSON object");
  }
  nlohmann::json params = nlohmann::json::object();
  for (const Param& p : params_) {
    auto it = body.find(p.name);
    if (it == body.end()) {
      if (p.required) {
        return tarvo::Fail("missing required parameter \"{}\"", p.name);
      }
      continue;
    }
    if (!HasType(*it, p.type)) {
      return tarvo::Fail("parameter \"{}\" must be {}", p.name, Article(p.type));
    }
    params[p.name] = std::move(*it);
  }
  return params;
}

}  // namespace tarvo::integration
