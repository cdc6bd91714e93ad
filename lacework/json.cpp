#include "lacework/json.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::lacework {

namespace {

namespace v1 = ::lacework::v1;

// An enumeration field: a JSON number that fits 32 bits.
Result<int> EnumNumber(const nlohmann::json& value, std::string_view key) {
  if (value.is_null()) {
    return 0;
  }
  if (!value.is_number_integer() && !value.is_number_unsigned()) {
    return Fail("json: cannot unmarshal {} into field {} of a numeric enumeration", value.type_name(), key);
  }
  const auto n = value.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
    return Fail("json: number {} does not fit field {}", n, key);
  }
  return static_cast<int>(n);
}

}  // namespace

Result<v1::OpRequest> OpRequestFromJSON(std::string_view text) {
  auto doc = canonical_json::ParseOrDiscarded(text);
  if (doc.is_discarded()) {
    return Fail("invalid character in JSON input");
  }
  if (!doc.is_object()) {
    return Fail("json: cannot unmarshal {} into an OpRequest", doc.type_name());
  }
  v1::OpRequest request;
  for (const auto& [key, value] : doc.items()) {
    const std::string k = strings::ToLower(key);
    if (k == "opcode") {
      auto n = EnumNumber(value, "opcode");
      if (!n) {
        return Fail(std::move(n.error()));
      }
      request.set_opcode(static_cast<v1::Opcode>(*n));
    } else if (k == "target") {
      auto n = EnumNumber(value, "target");
      if (!n) {
        return Fail(std::move(n.error()));
      }
      request.set_target(static_cast<v1::OpRequest::Target>(*n));
    } else if (k == "path") {
      if (!value.is_null() && !value.is_string()) {
        return Fail("json: cannot unmarshal {} into field path of type string", value.type_name());
      }
      request.set_path(value.is_string() ? value.get<std::string>() : "");
    } else if (k == "args") {
      if (value.is_null()) {
        continue;
      }
      if (!value.is_object()) {
        return Fail("json: cannot unmarshal {} into field args of type map", value.type_name());
      }
      for (const auto& [name, arg] : value.items()) {
        if (!arg.is_string()) {
          return Fail("json: cannot unmarshal {} into an args value of type string", arg.type_name());
        }
        (*request.mutable_args())[name] = arg.get<std::string>();
      }
    }
  }
  return request;
}

std::string ToJSON(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_enums_as_ints = true;
  options.preserve_proto_field_names = true;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(message, &out, options).ok()) {
    return "{}";
  }
  return out;
}

std::string ErrnoText(int value) {
  const auto* d = v1::Errno_descriptor()->FindValueByNumber(value);
  return d == nullptr ? std::to_string(value) : d->name();
}

std::string OpcodeText(int value) {
  const auto* d = v1::Opcode_descriptor()->FindValueByNumber(value);
  return d == nullptr ? std::to_string(value) : d->name();
}

}  // namespace tarvo::lacework
