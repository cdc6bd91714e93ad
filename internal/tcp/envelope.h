// The envelopes of the enveloped JSON mode: telemetry envelopes that name
// their own topic, replies to service calls, and the request envelope that
// carries a call (or its cancellation) to the devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"

namespace tarvo::tcp {

enum class ReplyStatus { kDone, kIntermediate, kFailed, kIgnored };

struct ServiceReply {
  std::string txid;
  ReplyStatus status = ReplyStatus::kIgnored;
  std::string payload;  // the reply's "payload" as canonical JSON text
  std::string msg;      // "" without a text "msg"
};

// A value with a text "txid", a numeric "status" and a "payload" (a "status"
// is truncated: 0 done, 1 an intermediate result, 2 failed, anything else,
// a negative one included, ignored). The checks run in order and the first
// that fails gives its text.
Result<ServiceReply> OpenServiceEnvelope(const nlohmann::json& value);

struct TelemetryEnvelope {
  std::string topic;  // "source" as received, less one leading "/"
  nlohmann::json payload;
};

// A value with a text "source" that is neither blank nor "/" once trimmed,
// and a "payload" (null included).
Result<TelemetryEnvelope> OpenEnvelope(const nlohmann::json& value);

// {"txid":"…","payload":"<base64>"|null,"cancel":false|true}, compact, in
// this order; payload is null when there are no bytes and in a cancellation.
std::string EncodeServiceRequest(std::string_view txid, const std::optional<std::string>& payload, bool cancel);

}  // namespace tarvo::tcp
