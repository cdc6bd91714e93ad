// How the gateway delivers one message to a receiver, as the source's query
// asks: the delivery policy ("rx.p") and the time a receiver has to answer
// ("rx.timeout").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"

namespace tarvo::marmalade::message {

// The delivery policies, in this order.
inline constexpr const char* kPolicyFireAndForget = "ff";
inline constexpr const char* kPolicyStream = "stream";
inline constexpr const char* kPolicyUnary = "unary";

inline constexpr std::chrono::seconds kDefaultReceiverTimeout{30};

struct ReceiverPolicy {
  std::string DeliveryPolicy = kPolicyFireAndForget;
  std::chrono::nanoseconds Timeout = kDefaultReceiverTimeout;
  bool operator==(const ReceiverPolicy&) const = default;
};

// The policy a source's query asks for; each missing or unusable value is
// the default, with a warning for an unusable one. Holds no state.
ReceiverPolicy ExtractReceiverPolicy(const logging::Logger& log, std::string_view source);

}  // namespace tarvo::marmalade::message
