#include "internal/webrtc/kestrel/payload.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::kestrel {

namespace {

namespace pb = google::protobuf;

// Fills the message's singular string and bool fields from a JSON object.
// An exact name wins over a name that differs in case only.
Status FillFromJSON(std::string_view json, pb::Message& message) {
  const auto doc = canonical_json::ParseOrDiscarded(json);
  if (doc.is_discarded()) {
    return Fail("invalid JSON document");
  }
  if (!doc.is_object()) {
    return Fail("the JSON document is not an object");
  }
  const pb::Descriptor* descriptor = message.GetDescriptor();
  const pb::Reflection* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const pb::FieldDescriptor* field = descriptor->field(i);
    const nlohmann::json* value = nullptr;
    if (auto exact = doc.find(field->json_name()); exact != doc.end()) {
      value = &*exact;
    } else {
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (strings::EqualFold(it.key(), field->json_name())) {
          value = &it.value();
          break;
        }
      }
    }
    if (value == nullptr || value->is_null()) {
      continue;
    }
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING:
        if (!value->is_string()) {
          return Fail("\"{}\" is not a JSON string", field->json_name());
        }
        reflection->SetString(&message, field, value->get<std::string>());
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        if (!value->is_boolean()) {
          return Fail("\"{}\" is not a JSON boolean", field->json_name());
        }
        reflection->SetBool(&message, field, value->get<bool>());
        break;
      default:
        return Fail("\"{}\" has a type the signalling documents do not use", field->json_name());
    }
  }
  return Ok();
}

template <class M>
Result<M> Parse(std::string_view json) {
  M message;
  if (auto status = FillFromJSON(json, message); !status) {
    return Fail(status.error(), "failed to read {}", M::descriptor()->name());
  }
  return message;
}

}  // namespace

Result<::kestrel::v1::OfferRequest> ParseOfferRequest(std::string_view json) {
  return Parse<::kestrel::v1::OfferRequest>(json);
}

Result<::kestrel::v1::AddIceCandidateRequest> ParseAddIceCandidateRequest(std::string_view json) {
  return Parse<::kestrel::v1::AddIceCandidateRequest>(json);
}

}  // namespace tarvo::kestrel
