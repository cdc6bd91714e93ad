// What the caller stream and the web caller service share: the gateway's
// own answers, the bounded hand-over of an item to a receiver's channel, and
// the text of routed requests for the log.
#pragma once

#include <fmt/core.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "placemat/service-gateway/tables.h"

namespace tarvo::placemat::service_gateway {

// The requests as text with each payload shown by its size: callers'
// payloads (parameters, credentials handed to a service) stay out of the log.
inline std::string RequestsText(const pb::ServiceRequests& requests) {
  pb::ServiceRequests shown = requests;
  for (pb::ServiceRequest& request : *shown.mutable_requests()) {
    request.set_payload(fmt::format("<{} bytes>", request.payload().size()));
  }
  return shown.ShortDebugString();
}

// Hands one item to a receiver's stream: true once the stream has taken it,
// within kFeedReceiverLimit of the stream's own wait (Handoff). The channel
// only posts the offer, so its wait is for another giver's post.
template <class T>
bool Feed(OfferChannel<T>& channel, T item) {
  auto offer = std::make_shared<Handoff<T>>(std::move(item));
  auto [bounded, cancel] = WithTimeout(Context::Background(), kStepWaitLimit);
  const bool posted = channel.send(bounded, offer);
  cancel();
  return posted && offer->Await(kFeedReceiverLimit);
}

// The gateway's own answer for one uid: its ack (stage, RECEIVED) when no
// result is given, otherwise that result.
inline std::shared_ptr<pb::ResponseChannelMessage> OwnAnswer(
    const pb::ServiceCallUID& uid, pb::Stage stage,
    std::optional<std::pair<pb::ResultStatus, std::string_view>> result = std::nullopt) {
  auto message = std::make_shared<pb::ResponseChannelMessage>();
  pb::ServiceResponse* response = message->mutable_responses()->add_responses();
  *response->mutable_uid() = uid;
  if (result) {
    response->mutable_result()->set_status(result->first);
    response->mutable_result()->set_message(std::string(result->second));
  } else {
    response->mutable_ack()->set_stage(stage);
    response->mutable_ack()->set_status(pb::RECEIVED);
  }
  return message;
}

inline constexpr std::pair<pb::ResultStatus, std::string_view> kInvalidTransactionID{pb::FATAL,
                                                                                     "invalid transaction id"};
inline constexpr std::pair<pb::ResultStatus, std::string_view> kNoReceiver{pb::REJECTED_NO_RECEIVER,
                                                                           "no connection to receiver"};

}  // namespace tarvo::placemat::service_gateway
