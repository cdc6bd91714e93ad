// Telemetry payloads: the value hash of a typical small message, and the CBOR
// encoding of a JSON payload.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"

namespace tarvo {
namespace {

// A position fix as a GNSS component publishes it.
nlohmann::json TypicalFix() {
  return {
      {"latitude", 59.329323},  {"longitude", 18.068581}, {"altitude", 28.4},
      {"fixType", 3},           {"satellites", 14},       {"hdop", 0.8},
      {"speed", 1.25},          {"heading", 271.5},       {"valid", true},
      {"time", "2024-05-01T10:20:30.123456789Z"},
  };
}

const types::Metadata kMeta = {{"mimetype", "application/json"}, {"source", "gnss/fix"}};

// A message built from a value, hashed once (as a sender does per message).
void BM_HashValueOfValuePayload(benchmark::State& state) {
  const auto fix = TypicalFix();
  for (auto _ : state) {
    auto message = types::NewTelemetryMessage(types::NewValuePayload(fix), kMeta);
    benchmark::DoNotOptimize(message->HashValue());
  }
}
BENCHMARK(BM_HashValueOfValuePayload);

// A message received as JSON text: decoding is part of the first hash.
void BM_HashValueOfReceivedJSON(benchmark::State& state) {
  const std::string text = TypicalFix().dump(2);
  const types::Bytes bytes = text;
  for (auto _ : state) {
    auto message = types::NewEncodedTelemetryMessageAtTime(bytes, kMeta, time::Now(), {}, types::JSONPayloadCodec);
    benchmark::DoNotOptimize(message->HashValue());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_HashValueOfReceivedJSON);

// Bytes(CBOR) of a payload received as JSON: one decode and one encode.
void BM_CBORBytesOfJSONPayload(benchmark::State& state) {
  const std::string text = TypicalFix().dump();
  const types::Bytes bytes = text;
  for (auto _ : state) {
    auto payload = types::NewEncodedPayload(bytes, types::JSONPayloadCodec);
    benchmark::DoNotOptimize(payload->Bytes(types::CBORPayloadCodec));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CBORBytesOfJSONPayload);

// Bytes(CBOR) once the encoding is cached: a copy of the bytes.
void BM_CBORBytesCached(benchmark::State& state) {
  auto payload = types::NewValuePayload(TypicalFix());
  for (auto _ : state) {
    benchmark::DoNotOptimize(payload->Bytes(types::CBORPayloadCodec));
  }
}
BENCHMARK(BM_CBORBytesCached);

}  // namespace
}  // namespace tarvo
