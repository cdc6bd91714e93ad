// The JSON Schema document of a message type's JSON form: one object schema
// per message, built as a tree and written by the canonical writer, so that
// members come out sorted by name.

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "roswire/ros/dynamic_message.h"

namespace tarvo::ros {

namespace {

using Json = nlohmann::json;
using msgdefs::BuiltInType;
using msgdefs::Field;

constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";

Json TypeOnly(std::string_view type) {
  Json j = Json::object();
  j["type"] = type;
  return j;
}

// The schema of one value of a built-in field.
Json BuiltinSchema(const Field& f) {
  switch (f.BuiltInType) {
    case BuiltInType::kString: return TypeOnly("string");
    case BuiltInType::kTime:
    case BuiltInType::kDuration: {
      Json j = TypeOnly("object");
      j["properties"]["sec"] = TypeOnly("integer");
      j["properties"]["nsec"] = TypeOnly("integer");
      return j;
    }
    case BuiltInType::kFloat32:
    case BuiltInType::kFloat64: return TypeOnly("number");
    case BuiltInType::kBool: return TypeOnly("boolean");
    default: return TypeOnly("integer");
  }
}

Result<Json> generateJSONSchemaProperties(const DynamicMessageType& type, std::size_t depth);

// The object schema of a message field's type, resolved afresh.
Result<Json> NestedSchema(const Field& f, std::size_t depth) {
  Result<DynamicMessageType> nested = newDynamicMessageTypeNested(f.Type, f.Package);
  if (!nested) {
    return Fail(std::move(nested.error()), "Schema Field: {}", f.Name);
  }
  Result<Json> schema = generateJSONSchemaProperties(*nested, depth + 1);
  if (!schema) {
    return Fail(std::move(schema.error()), "Schema Field:{}", f.Name);
  }
  return schema;
}

Result<Json> generateJSONSchemaProperties(const DynamicMessageType& type, std::size_t depth) {
  const std::shared_ptr<const msgdefs::MsgSpec> spec = type.spec();
  if (!spec) {
    return Fail("nil pointer to MsgSpec");
  }
  // The type builder bounds nesting already; this keeps the walk bounded
  // whatever the definitions.
  if (depth > msgdefs::kMaxNestingDepth) {
    return Fail("message nesting deeper than {} levels at {}", msgdefs::kMaxNestingDepth, spec->FullName);
  }
  Json properties = Json::object();
  for (const Field& f : spec->Fields) {
    if (f.IsArray && f.IsBuiltin && f.BuiltInType == BuiltInType::kUint8) {
      properties[f.Name] = TypeOnly("string");
      continue;
    }
    Json element;
    if (f.IsBuiltin) {
      element = BuiltinSchema(f);
    } else {
      Result<Json> nested = NestedSchema(f, depth);
      if (!nested) {
        return Fail(std::move(nested.error()));
      }
      element = std::move(*nested);
    }
    if (f.IsArray) {
      Json array = TypeOnly("array");
      array["items"] = std::move(element);
      properties[f.Name] = std::move(array);
    } else {
      properties[f.Name] = std::move(element);
    }
  }
  Json result = TypeOnly("object");
  result["properties"] = std::move(properties);
  return result;
}

}  // namespace

Result<std::string> DynamicMessageType::GenerateJSONSchema(std::string_view prefix, std::string_view name) const {
  Result<Json> schema = generateJSONSchemaProperties(*this, 0);
  if (!schema) {
    return Fail(std::move(schema.error()));
  }
  (*schema)["$schema"] = kDraft07;
  (*schema)["$id"] = std::string(prefix) + std::string(name);
  return canonical_json::Encode(*schema);
}

}  // namespace tarvo::ros
