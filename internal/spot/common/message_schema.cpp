/*
 * Walks a protobuf descriptor and builds a JSON Schema from it by mutual recursion. MessageBody
 * goes through the fields, FieldSchema adds the map, array and null layers, and ScalarOf turns the
 * field's type into a schema, going back to MessageBody for a nested message. The depth passed
 * along is what ends the recursion for a message that contains itself.
 */
#include "internal/spot/common/message_schema.h"

#include <string>

#include <google/protobuf/descriptor.h>

namespace tarvo::spot {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using nlohmann::json;

// Nested messages beyond this depth are described as any object.
constexpr int kMaxDepth = 6;

json OrNull(json schema) { return {{"oneOf", json::array({{{"type", "null"}}, std::move(schema)})}}; }

json AnyObject() { return {{"type", "object"}, {"additionalProperties", true}}; }

json MessageBody(const Descriptor& message, int depth);

json ScalarOf(const FieldDescriptor& field, int depth) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
      return {{"type", "integer"}};
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
      // Protobuf's JSON form writes 64-bit integers as text, since a double cannot hold all of
      // them exactly, so both forms are admitted.
      return {{"type", json::array({"integer", "string"})}};
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT:
      return {{"type", "number"}};
    case FieldDescriptor::CPPTYPE_BOOL:
      return {{"type", "boolean"}};
    case FieldDescriptor::CPPTYPE_STRING:
      return {{"type", "string"}};
    case FieldDescriptor::CPPTYPE_ENUM: {
      json values = json::array();
      const auto* type = field.enum_type();
      for (int i = 0; i < type->value_count(); ++i) {
        values.push_back(type->value(i)->name());
        values.push_back(type->value(i)->number());
      }
      return {{"type", json::array({"string", "integer"})}, {"enum", std::move(values)}};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // The one place where depth grows; maps and arrays pass it on unchanged, so they use up no
      // level themselves.
      return MessageBody(*field.message_type(), depth + 1);
  }
  return json::object();
}

json FieldSchema(const FieldDescriptor& field, int depth) {
  // Has to come before the repeated test: protobuf also reports a map field as repeated, and it
  // would then be described as an array of key and value entries.
  if (field.is_map()) {
    const FieldDescriptor* value = field.message_type()->map_value();
    return OrNull({{"type", "object"}, {"additionalProperties", OrNull(ScalarOf(*value, depth))}});
  }
  if (field.is_repeated()) {
    return OrNull({{"type", "array"}, {"items", OrNull(ScalarOf(field, depth))}});
  }
  return OrNull(ScalarOf(field, depth));
}

json MessageBody(const Descriptor& message, int depth) {
  const std::string& name = message.full_name();
  if (name == "google.protobuf.Timestamp" || name == "google.protobuf.Duration") {
    return {{"type", "object"},
            {"properties",
             {{"seconds", {{"type", json::array({"integer", "string", "null"})}}},
              {"nanos", {{"type", json::array({"integer", "null"})}}}}}};
  }
  // The name alone is not enough: google.protobuf.Value and ListValue also end in "Value", but the
  // first has several fields and the second calls its one field "values". Both fall through to any
  // object below.
  if (name.starts_with("google.protobuf.") && name.ends_with("Value") && message.field_count() == 1 &&
      message.field(0)->name() == "value") {
    return {{"type", "object"}, {"properties", {{"value", OrNull(ScalarOf(*message.field(0), depth))}}}};
  }
  // Comes after the cases above so that timestamps, durations and wrappers keep their exact form
  // at any depth. The outermost message has depth 0, so depth 6 is still spelled out and depth 7
  // is not.
  if (name.starts_with("google.protobuf.") || depth > kMaxDepth) {
    return AnyObject();
  }
  json properties = json::object();
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldDescriptor& field = *message.field(i);
    properties[field.name()] = FieldSchema(field, depth);
  }
  return {{"type", "object"}, {"additionalProperties", true}, {"properties", std::move(properties)}};
}

}  // namespace

json MessageSchema(const Descriptor& message) { return OrNull(MessageBody(message, 0)); }

}  // namespace tarvo::spot
