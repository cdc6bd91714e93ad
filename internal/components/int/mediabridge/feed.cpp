/*
 * Turns a topic into a telemetry address, opens a subscription on it, and unpacks message payloads
 * into RTP packets for a track. The caller joins the steps: the address from CreateURI goes into
 * ReadFromTelemetry, and the callback given there hands good messages to onTelemetryMsgCallback.
 * Decoding returns packets and an error side by side, so one bad element does not cost the rest of
 * its message.
 */
#include "internal/components/int/mediabridge/feed.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "clientkit/common/client.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/utility/utility.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/webrtc/signaling/codec.h"

namespace tarvo::kinds::mediabridge {

using logging::kErrorFieldName;

Result<types::v1::TarvoURI> CreateURI(std::string_view project, std::string_view callsign, std::string_view component,
                                      std::string_view topic) {
  const types::v1::tarvoURIBuilder builder(types::TarvoURIBuilderDefaults{
      .Project = std::string(project), .Callsign = std::string(callsign), .Component = std::string(component)});
  auto uri = builder.FromTopic(topic);
  if (!uri) {
    return std::unexpected(uri.error());
  }
  // The query is optional and must exist before the lookup below dereferences it.
  if (!uri->Query) {
    uri->Query.emplace();
  }
  // Only a missing "enc" is filled in: "front" gets enc=json, while "front?enc=cbor" keeps its own
  // choice.
  if (!uri->Query->contains("enc")) {
    (*uri->Query)["enc"] = {"json"};
  }
  return uri;
}

GrpcService::GrpcService(logging::Logger log, std::string apiBase)
    : logger_(std::move(log)), apiBase_(std::move(apiBase)) {}

Result<FeedSubscription> GrpcService::ReadFromTelemetry(const Context& ctx, const types::v1::TarvoURI& uri,
                                                        const std::string& token,
                                                        clientkit::telemetry::TelemetrySubscriptionCallback cb) const {
  const logging::Logger log =
      logger_.with({{"projectID", uri.Path.Project}, {"callsign", uri.Path.Callsign}, {"topic", uri.Path.Topic}});
  // A gateway on the robot's own network is spoken to in plain text, and a
  // browser's token never travels in the clear.
  auto auth = clientkit::common::NewAuthFunc(utility::IsPrivateIP(apiBase_) ? std::string_view() : token);
  if (!auth) {
    log.error("unable to authenticate", {{kErrorFieldName, auth.error()}});
    return std::unexpected(auth.error());
  }
  auto client = clientkit::telemetry::NewTelemetryClient(*auth, apiBase_, log);
  if (!client) {
    return std::unexpected(client.error());
  }
  // On failure the local client handle is dropped on return, so the caller gets the error and
  // nothing to release.
  if (auto subscribed = (*client)->Subscribe(ctx, uri, std::move(cb)); !subscribed) {
    log.error("unable to subscribe", {{kErrorFieldName, subscribed.error()}});
    return std::unexpected(subscribed.error());
  }
  return FeedSubscription{.client = std::move(*client)};
}

namespace {

// Whether a decoded element can be sent: a packet object with its header.
bool HasHeader(const nlohmann::json& element) {
  // The order of the tests matters: operator[] on a const object must not be used with a key that
  // is absent.
  return element.is_object() && element.contains("header") && element["header"].is_object();
}

// CBOR carries the byte fields as byte strings; the packet reader takes
// them in their JSON form, base64 text.
void BytesAsBase64(nlohmann::json& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    // The text is complete before the assignment replaces the binary value that the bytes
    // reference points into.
    value = signaling::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else if (value.is_structured()) {
    // Arrays and objects are both walked by value, so byte strings at any depth are reached; a
    // tree without binary values comes out unchanged.
    for (auto& member : value) {
      BytesAsBase64(member);
    }
  }
}

}  // namespace

DecodedPackets DecodeRTPPayload(const clientkit::telemetry::TelemetryMessage& msg) {
  DecodedPackets out;
  const auto encoding = msg.Meta.find("encoding");
  // An absent entry becomes an empty name, which leaves the fallback to GetCodecByName, as for a
  // name it does not know.
  const types::PayloadCodec* codec =
      types::GetCodecByName(encoding == msg.Meta.end() ? std::string_view() : std::string_view(encoding->second));
  types::PayloadValue value;
  if (auto decoded = codec->Unmarshal(msg.Payload, &value); !decoded) {
    out.error = decoded.error();
    return out;
  }
  auto* tree = std::get_if<nlohmann::json>(&value);
  // A lone packet object that is not wrapped in a list is refused here too.
  if (tree == nullptr || !tree->is_array()) {
    out.error = Error("payload is not a list of RTP packets");
    return out;
  }
  for (std::size_t i = 0; i < tree->size(); ++i) {
    auto& element = (*tree)[i];
    if (!HasHeader(element)) {
      // The first error wins. For a good element, one without a header and another good one, the
      // error names element 1 and two packets are returned.
      if (!out.error) {
        out.error = Errorf("payload element {} is not an RTP packet with a header", i);
      }
      continue;
    }
    BytesAsBase64(element);
    // The bytes must be in text form by now. The element is moved out of the tree, which is local
    // and not read at this index again.
    auto packets = rtp::PayloadFromInterface(types::PayloadValue(std::move(element)));
    if (!packets) {
      if (!out.error) {
        out.error = packets.error();
      }
      continue;
    }
    for (auto& packet : *packets) {
      out.packets.push_back(std::move(packet));
    }
  }
  return out;
}

void onTelemetryMsgCallback(const logging::Logger& log, const clientkit::telemetry::TelemetryMessage& msg,
                            RTPWriter& track) {
  auto decoded = DecodeRTPPayload(msg);
  if (decoded.error) {
    log.error("failed to unmarshal msg.Payload into []rtp.TarvoRtpPacket in onTelemetryMsgCallback",
              {{kErrorFieldName, *decoded.error}});
  }
  for (const auto& packet : decoded.packets) {
    // Works on a copy, so the padding size can be cleared without touching the decoded packet.
    rtp::WirePacket wire = *packet;
    wire.padding_size = 0;
    auto bytes = rtp::MarshalRTP(wire);
    // A packet that cannot be marshalled is skipped under the same log text as a failed write.
    if (!bytes) {
      log.error("error writing to track", {{kErrorFieldName, bytes.error()}});
      continue;
    }
    if (auto written = track.WriteRTP(*bytes); !written) {
      log.error("error writing to track", {{kErrorFieldName, written.error()}});
    }
  }
}

}  // namespace tarvo::kinds::mediabridge
