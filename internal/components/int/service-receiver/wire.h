// The service receiver's conversions between the call types of the agent and
// the messages of the service-call stream: the request built from a request
// header, the answers filtered by the caller's response level (whole or in
// chunks), the final results, and the description of a sent message for the
// log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/control.h"
#include "protoshelf/placemat/v1/placemat.pb.h"

namespace tarvo::kinds::service_receiver {

namespace pb = ::placemat::v1;

// The message of the acknowledgement a component sends to say it has the
// call; it goes to the caller as RECEIVED, without a message.
inline constexpr const char* kReceivedByAgent = "Service call received by agent";

// The endpoint of a wire URI: the scheme is always "svc"; authority, path and
// every query key with its values in order are taken over.
types::TarvoURI EndpointFromWire(const ::uri::v1::TarvoURI& source);

// The request of a header and its payload, created at `created`.
std::shared_ptr<types::DefaultCallableRequest> RequestFromHeader(const pb::ServiceRequestHeader& header,
                                                                 const std::string& tx_id, std::string payload,
                                                                 types::TimePoint created);

// A response level as the filter reads it: an unknown number reads as NONE.
pb::ServiceResponseLevel KnownLevel(int level);

// The messages one answer becomes for the level: the level rules for a
// payload of at most chunk_size bytes, the chunking rules above that. No
// message: nothing to send.
std::vector<pb::ResponseChannelMessage> AnswerMessages(const types::CallableResponse& answer,
                                                       pb::ServiceResponseLevel level, std::int64_t chunk_size);

// Whether one of the messages carries a result.
bool CarriesResult(const std::vector<pb::ResponseChannelMessage>& messages);

// One message with one ServiceResponse of the call: an acknowledgement or a
// result.
pb::ResponseChannelMessage AckMessage(const std::string& tx_id, pb::AckStatus status, const std::string& message);
pb::ResponseChannelMessage ResultMessage(const std::string& tx_id, pb::ResultStatus status, const std::string& message);

// What the log says of a sent message: "heartbeat", "responses" or "chunks",
// the number of entries, and their parts joined.
struct Content {
  std::string type;
  std::size_t len = 0;
  std::string content;
};
Content DescribeContent(const pb::ResponseChannelMessage& message);

}  // namespace tarvo::kinds::service_receiver
