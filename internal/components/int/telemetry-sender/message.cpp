#include "internal/components/int/telemetry-sender/message.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "internal/shared/codec/codec.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"

namespace tarvo::kinds::telemetry_sender {

const ErrorKind ErrMessageUnsendable("message cannot be sent");
const ErrorKind ErrMessageOversize("message oversize");
const ErrorKind ErrDeadlineExceeded("deadline exceeded");

Error MessageOversizeError() { return Error(ErrMessageOversize, "message oversize", Error(ErrMessageUnsendable)); }

namespace {

Result<codec::TranscodedPayload> Encode(const types::TelemetryMessage& message, const std::string& source) {
  auto codec = codec::GetCodecFromCanonicalURI(source);
  if (!codec) {
    return Fail(Error(fmt::format("failed to get codec for endpoint {}", source), codec.error()));
  }
  auto payload = message.Payload();
  if (payload == nullptr) {
    payload = types::NewValuePayload(std::monostate{});
  }
  try {
    return codec::TranscodePayload(*payload, *codec);
  } catch (const std::exception& e) {
    return Fail("panicked while encoding telemetry message for endpoints ({}) {}", fmt::join(message.Endpoints(), " "),
                e.what());
  } catch (...) {
    return Fail("panicked while encoding telemetry message for endpoints ({}) unknown fault",
                fmt::join(message.Endpoints(), " "));
  }
}

}  // namespace

Status FromBaseMessage(const types::TelemetryMessage* message, const std::string& source,
                       marmalade::v1::TelemetryMessage& wire) {
  if (message == nullptr) {
    return Fail("received nil message");
  }
  auto encoded = Encode(*message, source);
  if (!encoded) {
    return Fail(encoded.error(), "failed to encode payload");
  }
  wire.Clear();
  wire.set_source(source);
  wire.set_payload(std::move(encoded->bytes));
  auto& meta = *wire.mutable_meta();
  for (const auto& [key, value] : message->Meta()) {
    meta[key] = value;
  }
  meta["encoding"] = encoded->codec;
  meta["t.tx.out"] = types::FromTimestamp(time::Now());
  wire.set_created(std::chrono::duration_cast<std::chrono::nanoseconds>(message->Created().time_since_epoch()).count());
  return Ok();
}

std::size_t EstimateSize(const marmalade::v1::TelemetryMessage& wire) {
  std::size_t size = wire.source().size() + wire.payload().size() + 16;
  for (const auto& [key, value] : wire.meta()) {
    size += key.size() + value.size();
  }
  return size;
}

}  // namespace tarvo::kinds::telemetry_sender
