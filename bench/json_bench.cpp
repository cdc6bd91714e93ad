// Writing canonical JSON text: a typical 2 KiB schema document.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo {
namespace {

// A settings document of about 2 KiB: nested objects, arrays, strings that
// need escapes, integers and doubles.
nlohmann::json TypicalDocument() {
  nlohmann::json properties = nlohmann::json::object();
  for (int i = 0; i < 16; ++i) {
    // Even fields get a double and odd ones a string to escape: field-6 defaults to 0.25 * 6 =
    // 1.5, field-7 to "value <7>".
    properties["field-" + std::to_string(i)] = {
        {"type", i % 2 == 0 ? "number" : "string"},
        {"default", i % 2 == 0 ? nlohmann::json(0.25 * i) : nlohmann::json("value <" + std::to_string(i) + ">")},
        {"description", "A setting & its help text"},
        {"minimum", i},
    };
  }
  // nlohmann::json turns a braced list of pairs that each start with a string into an object;
  // json::array makes the required names an array explicitly.
  return {
      {"$id", "/camera/settings"},
      {"$schema", "https://json-schema.org/draft-07/schema#"},
      {"hidden", false},
      {"type", "object"},
      {"properties", properties},
      {"required", nlohmann::json::array({"field-0", "field-1", "field-2"})},
  };
}

void BM_EncodeCompact(benchmark::State& state) {
  const nlohmann::json doc = TypicalDocument();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = canonical_json::Encode(doc);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // The size from the last pass stands for all of them, because the same document is encoded each
  // time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeCompact);

void BM_EncodeIndented(benchmark::State& state) {
  const nlohmann::json doc = TypicalDocument();
  // Built once before the loop, so the timing covers encoding and not the setup of the options.
  const auto options = canonical_json::Options::Indented("  ");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = canonical_json::Encode(doc, options);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // Bytes here include the indentation, so compare this rate with the compact one only alongside
  // text_bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeIndented);

}  // namespace
}  // namespace tarvo
