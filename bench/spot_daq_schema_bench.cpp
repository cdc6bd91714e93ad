// The custom parameter schema of a capability with 200 parameters
// (dictionaries three deep): made from its specification and rendered as a
// document, beside rendering a hand-built schema object of the same shape
// with the schema library alone, in one run. The counters give each one's
// mean time and the ratio (generated / hand-built).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "bosdyn/api/service_customization.pb.h"
#include "internal/shared/schema/json_type.h"
#include "internal/spot/client/data-acquisition/schema-generator/schema_generator.h"

namespace {

namespace api = bosdyn::api;
using tarvo::schema::JsonObject;

// MakeSpec and HandBuilt both loop over these three constants, so changing one resizes both sides
// alike and the documents can still match.
constexpr int kTop = 10;
constexpr int kFanOut = 2;
constexpr int kLeaves = 5;  // 10 x 2 x 2 x 5 = 200 parameters

// The map's operator[] inserts an empty entry on first use, so asking for a name creates the
// parameter. The mutable_..._spec() call made on the result then picks its kind.
api::CustomParam::Spec& Param(api::DictParam::Spec& spec, const std::string& name) {
  return *(*spec.mutable_specs())[name].mutable_spec();
}

void FillLeaves(api::DictParam::Spec& spec) {
  for (int i = 0; i < kLeaves; ++i) {
    const std::string name = fmt::format("p{}", i);
    // With five leaves, i % 4 runs 0, 1, 2, 3, 0: p0 and p4 are integers with defaults 0 and 4, p1
    // is a double with default 0.5, p2 a string and p3 a boolean. HandBuilt has the same switch; a
    // change to a kind or default must be made in both.
    switch (i % 4) {
      case 0: Param(spec, name).mutable_int_spec()->mutable_default_value()->set_value(i); break;
      case 1: Param(spec, name).mutable_double_spec()->mutable_default_value()->set_value(0.5 * i); break;
      case 2: Param(spec, name).mutable_string_spec()->set_default_value("mode"); break;
      default: Param(spec, name).mutable_bool_spec()->mutable_default_value()->set_value(true); break;
    }
  }
}

// Nests the names as a, b, c, p: 10 dictionaries at the top, 20 below them, 40 below those, and 5
// leaves in each of the 40.
api::DictParam::Spec MakeSpec() {
  api::DictParam::Spec root;
  for (int a = 0; a < kTop; ++a) {
    auto* level1 = Param(root, fmt::format("a{}", a)).mutable_dict_spec();
    for (int b = 0; b < kFanOut; ++b) {
      auto* level2 = Param(*level1, fmt::format("b{}", b)).mutable_dict_spec();
      for (int c = 0; c < kFanOut; ++c) {
        FillLeaves(*Param(*level2, fmt::format("c{}", c)).mutable_dict_spec());
      }
    }
  }
  return root;
}

// Puts a leaf two objects deep. Wrapped("intValue", x) gives an object whose intValue property is
// an object whose value property is x.
JsonObject Wrapped(const char* member, tarvo::schema::AnyJsonType value) {
  return JsonObject().WithProperty(member, JsonObject().WithProperty("value", std::move(value)));
}

// The counterpart of Wrapped for a dictionary: its members sit under dictValue, then values.
JsonObject Dict(JsonObject values) {
  return JsonObject().WithProperty("dictValue", JsonObject().WithProperty("values", std::move(values)));
}

// The same schema, written out by hand.
JsonObject HandBuilt() {
  // Only the root gets this setting. The benchmark compares the two documents exactly, so options
  // here have to agree with what CreateSchemas produces.
  JsonObject root = JsonObject().WithNullIfEmpty();
  for (int a = 0; a < kTop; ++a) {
    JsonObject level1;
    for (int b = 0; b < kFanOut; ++b) {
      JsonObject level2;
      for (int c = 0; c < kFanOut; ++c) {
        // WithProperty's result is assigned back at every level, so each object is complete before
        // Dict wraps it for the level above.
        JsonObject leaves;
        for (int i = 0; i < kLeaves; ++i) {
          const std::string name = fmt::format("p{}", i);
          switch (i % 4) {
            case 0: leaves = leaves.WithProperty(name, Wrapped("intValue", tarvo::schema::JsonInt().WithDefault(i))); break;
            case 1: leaves = leaves.WithProperty(name, Wrapped("doubleValue", tarvo::schema::JsonNum().WithDefault(0.5 * i))); break;
            case 2: leaves = leaves.WithProperty(name, Wrapped("stringValue", tarvo::schema::JsonString().WithDefault("mode"))); break;
            default: leaves = leaves.WithProperty(name, Wrapped("boolValue", tarvo::schema::JsonBool().WithDefault(true))); break;
          }
        }
        level2 = level2.WithProperty(fmt::format("c{}", c), Dict(leaves));
      }
      level1 = level1.WithProperty(fmt::format("b{}", b), Dict(level2));
    }
    root = root.WithProperty(fmt::format("a{}", a), Dict(level1));
  }
  return root;
}

void BM_SpotDaqSchema200ParamsBesideHandBuilt(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // Both inputs are built once, before the loop. The generated side is therefore timed for turning
  // the specification into a schema and rendering it, the hand-built side for rendering only.
  const api::DictParam::Spec spec = MakeSpec();
  const JsonObject hand = HandBuilt();
  const std::string id = "/spot/data/dataServices/GasReading";
  double generated_us = 0;
  double hand_us = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string generated = tarvo::spot::schema_generator::CreateSchemas(&spec).GenerateSchema(id, false);
    const auto t1 = Clock::now();
    const std::string written = hand.GenerateSchema(id, false);
    const auto t2 = Clock::now();
    // Checked in every iteration, after the last clock reading, so it costs neither side any time.
    // A mismatch leaves the function before any counter is set, since a ratio between different
    // documents would mean nothing.
    if (generated != written) {
      state.SkipWithError("the generated and the hand-built documents differ");
      return;
    }
    // Keeps the compiler from dropping work whose result is otherwise little used.
    benchmark::DoNotOptimize(generated.data());
    benchmark::DoNotOptimize(written.data());
    bytes = generated.size();
    generated_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    hand_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["generated_us"] = generated_us / n;
  state.counters["hand_built_us"] = hand_us / n;
  state.counters["ratio"] = hand_us > 0 ? generated_us / hand_us : 0;
  // Either document would give this size, as they have just been found equal.
  state.counters["document_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_SpotDaqSchema200ParamsBesideHandBuilt)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
