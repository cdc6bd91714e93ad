/*
 * Builds the wire message for one source and estimates its size. A WireConverter looks its codec
 * up at construction and stores the result even when that fails, so a bad source shows up as an
 * error from Convert. Convert and EncodeAhead share Encode, and neither changes the converter.
 */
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

Result<const types::PayloadCodec*> SourceCodec(const std::string& source) {
  auto codec = codec::GetCodecFromCanonicalURI(source);
  if (!codec) {
    return Fail(Error(fmt::format("failed to get codec for endpoint {}", source), codec.error()));
  }
  return codec;
}

Result<codec::TranscodedPayload> Encode(const types::TelemetryMessage& message,
                                        const Result<const types::PayloadCodec*>& codec) {
  if (!codec) {
    return Fail(codec.error());
  }
  auto payload = message.Payload();
  // TranscodePayload takes a reference, so a missing payload is replaced by an empty value and
  // still encoded.
  if (payload == nullptr) {
    payload = types::NewValuePayload(std::monostate{});
  }
  // Anything thrown while transcoding becomes an error result here, so one bad payload does not
  // unwind into the caller.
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

// codec_ is looked up from source_, not from the moved-from parameter; this needs source_ to stay
// declared before codec_.
WireConverter::WireConverter(std::string source) : source_(std::move(source)), codec_(SourceCodec(source_)) {}

Status WireConverter::Convert(const types::TelemetryMessage* message, marmalade::v1::TelemetryMessage& wire) const {
  if (message == nullptr) {
    return Fail("received nil message");
  }
  auto encoded = Encode(*message, codec_);
  if (!encoded) {
    return Fail(encoded.error(), "failed to encode payload");
  }
  // Clearing only after encoding leaves wire untouched on failure. It also drops any sequence
  // number, so set that after Convert.
  wire.Clear();
  wire.set_source(source_);
  wire.set_payload(std::move(encoded->bytes));
  auto& meta = *wire.mutable_meta();
  for (const auto& [key, value] : message->Meta()) {
    meta[key] = value;
  }
  // Written after the copy loop so that these two entries replace message meta with the same keys.
  meta["encoding"] = encoded->codec;
  meta["t.tx.out"] = types::FromTimestamp(time::Now());
  wire.set_created(std::chrono::duration_cast<std::chrono::nanoseconds>(message->Created().time_since_epoch()).count());
  return Ok();
}

void WireConverter::EncodeAhead(const types::TelemetryMessage& message) const { (void)Encode(message, codec_); }

Status FromBaseMessage(const types::TelemetryMessage* message, const std::string& source,
                       marmalade::v1::TelemetryMessage& wire) {
  return WireConverter(source).Convert(message, wire);
}

std::size_t EstimateSize(const marmalade::v1::TelemetryMessage& wire) {
  // For example, a 10-byte source, a 100-byte payload and the single meta entry encoding=JSON give
  // 10 + 100 + 16 + 12 = 138.
  std::size_t size = wire.source().size() + wire.payload().size() + 16;
  for (const auto& [key, value] : wire.meta()) {
    size += key.size() + value.size();
  }
  return size;
}

}  // namespace tarvo::kinds::telemetry_sender
