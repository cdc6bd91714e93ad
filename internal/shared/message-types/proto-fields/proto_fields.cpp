/*
 * Turns a protobuf message into a JSON tree through reflection, so no generated message type is
 * needed here. Form walks the fields in schema order and asks FieldValue for each value, and
 * FieldValue calls Form again for nested messages, so the tree is built depth first. The payload's
 * three encoders each start from a fresh Form result and differ only in how they write it out. No
 * state is shared beyond the message, which is only read.
 */
#include "internal/shared/message-types/proto-fields/proto_fields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/float_text.h"
#include "corelib/strings/strings.h"

namespace tarvo::protofields {

namespace {

namespace gp = google::protobuf;
using Json = nlohmann::ordered_json;

// "measurement_oneof" -> "MeasurementOneof".
std::string UpperCamel(std::string_view name) {
  // Underscores are dropped and only mark the next character for upper case, so runs of them
  // collapse: "a__b_" gives "AB". Letters inside a word keep their case.
  std::string out;
  out.reserve(name.size());
  bool word_start = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_') {
      word_start = true;
      continue;
    }
    out += word_start ? strings::ToUpper(name.substr(i, 1)) : std::string(1, name[i]);
    word_start = false;
  }
  return out;
}

// The double whose shortest text is the float's shortest text, so that the
// JSON writer prints 0.1f as 0.1.
Json FloatValue(float value) {
  if (!std::isfinite(value)) {
    return nullptr;
  }
  return strings::ShortestFloatAsDouble(value);
}

Json DoubleValue(double value) {
  if (!std::isfinite(value)) {
    return nullptr;
  }
  return value;
}

// Declared ahead because FieldValue and Form call each other.
Json Form(const gp::Message& message);

// One value of field: the singular value when index is negative, else the
// list element at index.
Json FieldValue(const gp::Message& message, const gp::FieldDescriptor* field, int index) {
  const gp::Reflection* r = message.GetReflection();
  // Map entries also use a negative index, since an entry's key and value are singular fields of
  // the entry message.
  const bool single = index < 0;
  switch (field->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32:
      return single ? r->GetInt32(message, field) : r->GetRepeatedInt32(message, field, index);
    case gp::FieldDescriptor::CPPTYPE_INT64:
      return single ? r->GetInt64(message, field) : r->GetRepeatedInt64(message, field, index);
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      return single ? r->GetUInt32(message, field) : r->GetRepeatedUInt32(message, field, index);
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      return single ? r->GetUInt64(message, field) : r->GetRepeatedUInt64(message, field, index);
    case gp::FieldDescriptor::CPPTYPE_DOUBLE:
      return DoubleValue(single ? r->GetDouble(message, field) : r->GetRepeatedDouble(message, field, index));
    case gp::FieldDescriptor::CPPTYPE_FLOAT:
      return FloatValue(single ? r->GetFloat(message, field) : r->GetRepeatedFloat(message, field, index));
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      return single ? r->GetBool(message, field) : r->GetRepeatedBool(message, field, index);
    case gp::FieldDescriptor::CPPTYPE_ENUM:
      // Reads the plain number, not a value descriptor, so numbers the schema does not name pass
      // through unchanged.
      return single ? r->GetEnumValue(message, field) : r->GetRepeatedEnumValue(message, field, index);
    case gp::FieldDescriptor::CPPTYPE_STRING: {
      std::string text = single ? r->GetString(message, field) : r->GetRepeatedString(message, field, index);
      // Strings and bytes share one C++ type, so only the declared type tells them apart. Raw
      // bytes need not be valid UTF-8, which JSON text requires.
      if (field->type() == gp::FieldDescriptor::TYPE_BYTES) {
        return strings::Base64Encode(text);
      }
      return text;
    }
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      return Form(single ? r->GetMessage(message, field) : r->GetRepeatedMessage(message, field, index));
  }
  return nullptr;
}

// The text of a map entry's key.
std::string KeyText(const gp::Message& entry) {
  const gp::FieldDescriptor* key = entry.GetDescriptor()->map_key();
  const Json value = FieldValue(entry, key, -1);
  // A string key is taken as it is, because dumping it would add quotes. An integer key 7 becomes
  // "7" and a bool key becomes "true" or "false".
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return canonical_json::LenientDump(value);
}

Json Form(const gp::Message& message) {
  const gp::Descriptor* descriptor = message.GetDescriptor();
  const gp::Reflection* r = message.GetReflection();
  Json out = Json::object();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const gp::FieldDescriptor* field = descriptor->field(i);
    // This is null for the synthetic oneof behind a proto3 optional field, so such a field goes on
    // to the presence check below and keeps its schema name.
    const gp::OneofDescriptor* oneof = field->real_containing_oneof();
    if (oneof != nullptr) {
      // The oneof is written where its first member is declared.
      if (oneof->field(0) != field) {
        continue;
      }
      // The chosen member may be declared later. With members thermal and pressure and pressure
      // set, the pass at thermal writes {"Pressure": ...} and the pass at pressure is skipped.
      const gp::FieldDescriptor* chosen = r->GetOneofFieldDescriptor(message, oneof);
      if (chosen != nullptr) {
        out[UpperCamel(oneof->name())] = Json{{UpperCamel(chosen->name()), FieldValue(message, chosen, -1)}};
      }
      continue;
    }
    // Must come before the repeated check: a map field is also repeated, and would otherwise
    // become a list of entry objects.
    if (field->is_map()) {
      const int size = r->FieldSize(message, field);
      if (size == 0) {
        continue;
      }
      Json map = Json::object();
      const gp::FieldDescriptor* value = field->message_type()->map_value();
      for (int k = 0; k < size; ++k) {
        // Protobuf does not define the order of map entries, so declaration order holds for fields
        // but not for the keys inside a map.
        const gp::Message& entry = r->GetRepeatedMessage(message, field, k);
        map[KeyText(entry)] = FieldValue(entry, value, -1);
      }
      out[field->name()] = std::move(map);
      continue;
    }
    if (field->is_repeated()) {
      const int size = r->FieldSize(message, field);
      if (size == 0) {
        continue;
      }
      Json list = Json::array();
      for (int k = 0; k < size; ++k) {
        list.push_back(FieldValue(message, field, k));
      }
      out[field->name()] = std::move(list);
      continue;
    }
    // Without explicit presence, HasField is false exactly for the zero value.
    if (!r->HasField(message, field)) {
      // A field with explicit presence is skipped only when unset; an optional int32 set to 0 is
      // still written as 0.
      continue;
    }
    out[field->name()] = FieldValue(message, field, -1);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ValueForm(const google::protobuf::Message& message) { return Form(message); }

ProtoPayload::ProtoPayload(std::shared_ptr<const google::protobuf::Message> message) : message_(std::move(message)) {}

// nlohmann::json sorts object keys, so declaration order is lost here; the ordered encoders write
// the Form tree directly to keep it.
Result<nlohmann::json> ProtoPayload::ToJSONValue() const { return nlohmann::json(Form(*message_)); }

Result<types::Bytes> ProtoPayload::EncodeOrderedJSON() const { return canonical_json::LenientDump(Form(*message_)); }

Result<types::Bytes> ProtoPayload::EncodeOrderedCBOR() const {
  // Bytes fields are already base64 strings in the tree, so they are written as CBOR text, not as
  // byte strings.
  const std::vector<std::uint8_t> cbor = Json::to_cbor(Form(*message_));
  return types::Bytes(cbor.begin(), cbor.end());
}

std::shared_ptr<const types::PayloadObject> NewProtoPayload(std::shared_ptr<const google::protobuf::Message> message) {
  return std::make_shared<const ProtoPayload>(std::move(message));
}

}  // namespace tarvo::protofields
