/*
 * Reads a receiver's delivery policy and timeout from the query of a message source. It starts
 * from the defaults and overwrites a field only when its value is usable, so one bad value does
 * not affect the other. Other keys are logged and ignored.
 */
#include "marmalade/message/receiver_policy.h"

#include "corelib/duration/duration.h"
#include "corelib/url/url.h"

namespace tarvo::marmalade::message {

ReceiverPolicy ExtractReceiverPolicy(const logging::Logger& log, std::string_view source) {
  log.debug("Passing source for receiver policy", {{"msgSource", source}});
  ReceiverPolicy policy;
  auto parsed = url::Parse(source);
  if (!parsed) {
    log.warn("Failed to parse message source to url object for ", {{"err", parsed.error()}, {"msgSource", source}});
    return policy;
  }
  // A malformed pair does not lose the rest: "rx.timeout=5s&bad=%zz" still gives 5 s.
  const url::Values query = url::ParseQuery(parsed->RawQuery);
  log.debug("Source querys", {{"sourceQuery", url::EncodeQuery(query)}});
  for (const auto& [key, values] : query) {
    // Only the first value of a repeated key counts; "rx.p=unary&rx.p=bulk" gives "unary" without
    // a warning.
    const std::string first = values.empty() ? std::string() : values.front();
    log.debug("Source query pair", {{"key", key}, {"value", first}});
    if (key == "rx.p") {
      if (first == kPolicyFireAndForget || first == kPolicyStream || first == kPolicyUnary) {
        policy.DeliveryPolicy = first;
      } else {
        log.warn("Provided delivery policy type is not supported. Using default ff", {{"value", first}});
      }
    } else if (key == "rx.timeout") {
      if (auto timeout = duration::Parse(first)) {
        log.debug("Parsed timeout", {{"timeout", duration::Format(*timeout)}});
        policy.Timeout = *timeout;
      } else {
        log.warn("Provided timeout value policy type is invalid. Using default timeout", {{"timeoutValue", first}});
      }
    }
  }
  return policy;
}

}  // namespace tarvo::marmalade::message
