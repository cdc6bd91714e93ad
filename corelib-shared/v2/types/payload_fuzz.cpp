// Fuzz target: payloads decoded from arbitrary bytes, the CBOR validator and
// decoder, and the hashes and JSON form of messages holding such payloads.
// The first byte picks the codec the rest is said to be encoded in. Any
// crash, sanitizer report or broken invariant (a fatal fault) is a finding.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/cbor/cbor.h"
#include "corelib/core/fatal.h"

namespace {

using tarvo::types::Bytes;

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

void ExerciseCBOR(std::string_view bytes) {
  const bool well_formed = tarvo::cbor::IsWellFormed(bytes);
  auto decoded = tarvo::cbor::Decode(bytes);
  if (!decoded) {
    return;
  }
  // Whatever decodes is well-formed, and its canonical encoding is a fixed
  // point: decoding and encoding it again gives the same bytes.
  Check(well_formed);
  auto canonical = tarvo::cbor::EncodeCanonical(*decoded);
  Check(canonical.has_value());
  Check(tarvo::cbor::IsWellFormed(*canonical));
  auto again = tarvo::cbor::Decode(*canonical);
  Check(again.has_value());
  auto twice = tarvo::cbor::EncodeCanonical(*again);
  Check(twice.has_value() && *twice == *canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const tarvo::types::PayloadCodec* codecs[] = {tarvo::types::JSONPayloadCodec, tarvo::types::CBORPayloadCodec,
                                                tarvo::types::RawPayloadCodec};
  const auto* codec = codecs[data[0] % 3];
  const Bytes bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  ExerciseCBOR(bytes);

  auto a = tarvo::types::NewEncodedTelemetryMessageAtTime(bytes, {{"k", "v"}}, {}, {"/c/t"}, codec);
  auto b = tarvo::types::NewEncodedTelemetryMessageAtTime(bytes, {{"k", "v"}}, {}, {}, codec);
  auto payload = a->Payload();
  (void)payload->Value();
  for (const auto* other : codecs) {
    auto encoded = payload->Bytes(other);
    if (!encoded) {
      continue;
    }
    if (tarvo::types::IsNilPayload(*payload)) {  // empty for every codec
      Check(encoded->empty());
      continue;
    }
    if (other == tarvo::types::CBORPayloadCodec && codec != other) {
      Check(tarvo::cbor::IsWellFormed(*encoded));
    }
    if (other == tarvo::types::JSONPayloadCodec && codec != other) {
      Check(tarvo::types::IsJSON(*encoded));
    }
    if (other == codec) {
      Check(*encoded == bytes);
    }
  }
  // The hash depends on the content, not on which encodings were made.
  Check(a->HashValue() == b->HashValue());
  Check(a->Hash() == b->CloneWithoutEndpoints()->Hash());
  if (auto text = a->MarshalJSON()) {
    Check(tarvo::types::IsJSON(*text));
  }
  (void)a->String();
  return 0;
}
