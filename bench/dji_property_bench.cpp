// One dock OSD message of about 3 KB, parsed once, ingested by 60 properties
// (key-path walk, conversion, store, send to a topic nobody subscribes to)
// and forwarded raw, beside a bare walk of the same 60 key paths over the
// same parsed value, in one run. The ingest callbacks are called directly, as
// the router's dispatcher calls them, so the figures leave out the broker
// and the dispatcher's hand-over.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench/dji_osd_bench.h"
#include "internal/dji/functions/raw/raw.h"
#include "internal/dji/messaging/v1/messages/messages.h"
#include "internal/dji/shared/property/property.h"
#include "internal/dji/shared/stub_router_test_util.h"

namespace {

using nlohmann::json;
namespace dji = tarvo::dji;
namespace property = tarvo::dji::property;

// Five kinds chosen by i % 5 make twelve properties of each.
constexpr int kProperties = 60;
constexpr std::size_t kOsdBytes = 3 * 1024;

using Unsubscribed = tarvo::bench::UnsubscribedComponent;

enum class Mode : std::int64_t { kIdle = 0, kWorking = 1, kDebug = 2 };
// Maps the integers in the message to Mode; MakeOsd writes only i % 3, so each value has an entry.
// kModeTexts gives the texts for the telemetry side.
const property::IntEnumTable<Mode> kModes = {{0, Mode::kIdle}, {1, Mode::kWorking}, {2, Mode::kDebug}};
const property::StringEnumTable<Mode> kModeTexts = {{"idle", Mode::kIdle}, {"working", Mode::kWorking},
                                                    {"debug", Mode::kDebug}};

// The OSD data: 60 values of five kinds (every fifth one nested in a list
// element), padded to about 3 KB, and the key path of each.
struct Osd {
  json data = json::object();
  std::vector<std::vector<std::string>> paths;
};

// paths[i] belongs to value i, and Make picks its conversion by the same i % 5, so the two
// switches must stay in step. For example, i = 5 is the integer 35 at {"value_05"}, and i = 9 is
// "text-9" at {"batteries", "1", "text"}.
Osd MakeOsd() {
  Osd o;
  json batteries = json::array();
  for (int i = 0; i < kProperties; ++i) {
    const std::string key = fmt::format("value_{:02}", i);
    json v;
    switch (i % 5) {
      case 0: v = i * 7; break;
      case 1: v = i * 0.25; break;
      case 2: v = i % 2; break;           // on/off
      case 3: v = i % 3; break;           // an enumeration
      default: v = fmt::format("text-{}", i); break;
    }
    if (i % 5 == 4) {
      batteries.push_back(json{{"sn", key}, {"text", v}});
      // The element is already pushed, so size() - 1 is its own index, kept as text because path
      // keys are strings.
      o.paths.push_back({"batteries", std::to_string(batteries.size() - 1), "text"});
    } else {
      o.data[key] = v;
      o.paths.push_back({key});
    }
  }
  // Attached before the size is taken, so that the padding accounts for the list.
  o.data["batteries"] = batteries;
  const std::size_t size = o.data.dump().size();
  // A dump of 2000 bytes gets 3072 - 2000 - 10 = 1062 characters of padding. The comparison comes
  // first because the unsigned subtraction would wrap for larger data.
  o.data["pad"] = std::string(kOsdBytes > size + 10 ? kOsdBytes - size - 10 : 0, 'x');
  return o;
}

std::shared_ptr<property::PropertyR> Make(const std::shared_ptr<dji::shared::Component>& cmpt,
                                          const std::shared_ptr<dji::router::Router>& router, int i,
                                          const std::vector<std::string>& path) {
  auto b = property::New(cmpt->GetLogger("bench"), cmpt, router, fmt::format("bench/p{}", i)).Telemetry("", nullptr);
  switch (i % 5) {
    case 0: return b.ReadSimple(property::Source::kDock, path).AsInt().FromInt().BuildReadOnly();
    case 1: return b.ReadSimple(property::Source::kDock, path).AsFloat().FromFloat().BuildReadOnly();
    case 2: return b.ReadSimple(property::Source::kDock, path).AsBoolFromOnOff().BuildReadOnly();
    // For i = 8 the message holds 8 % 3 = 2, which kModes turns into kDebug; kIdle is the value
    // handed to AsEnum.
    case 3:
      return b.Telemetry("desc", property::StringFromEnum<Mode>(nullptr, kModeTexts))
          .ReadSimple(property::Source::kDock, path)
          .AsEnum(Mode::kIdle)
          .FromInt(kModes)
          .BuildReadOnly();
    default: return b.ReadSimple(property::Source::kDock, path).AsString().FromString().BuildReadOnly();
  }
}

void BM_DjiPropertiesIngestVsBareWalk(benchmark::State& state) {
  auto cmpt = std::make_shared<Unsubscribed>();
  auto router = std::make_shared<dji::testing::StubRouter>();
  const Osd osd = MakeOsd();
  std::vector<std::shared_ptr<property::PropertyR>> props;
  for (int i = 0; i < kProperties; ++i) {
    props.push_back(Make(cmpt, router, i, osd.paths[static_cast<std::size_t>(i)]));
    props.back()->Begin();
  }
  auto raw = dji::raw::New(cmpt->GetLogger("raw"), cmpt);
  dji::messages::Osd msg;
  msg.header = {.TaskID = "t", .BusinessID = "b", .Timestamp = 1, .GatewaySN = "DOCK1"};
  // Both sides read this one const value, so neither pays for parsing or copying it within the
  // timed steps.
  msg.Data = std::make_shared<const json>(osd.data);

  constexpr int kMessagesPerIteration = 100;
  // Taken after every property has begun, since this is a snapshot of the callbacks; a property
  // begun later would not be timed.
  const std::vector<dji::messages::OsdCallback> callbacks = router->DockOsd();
  tarvo::bench::BesideBareWalk timing;
  timing.Run(
      state, kMessagesPerIteration,
      [&] {
        for (const auto& cb : callbacks) {
          cb(msg.Data);
        }
        // Counted in the properties' time, though the bare walk has no counterpart to it.
        raw->ForwardDockOsd(msg);
      },
      [&] {
        for (const auto& path : osd.paths) {
          const json* cur = msg.Data.get();
          for (const auto& key : path) {
            // A list needs a numeric index and an object a key. The paths were made together with
            // the data, so neither lookup checks for a miss.
            if (cur->is_array()) {
              cur = &(*cur)[static_cast<std::size_t>(std::stoul(key))];
            } else {
              cur = &*cur->find(key);
            }
          }
          // Keeps the compiler from dropping a walk whose result is otherwise unused.
          benchmark::DoNotOptimize(cur);
        }
      });
  // Ended before the check below, so that the early return also leaves no property running.
  for (const auto& p : props) {
    p->End();
  }
  // Guards against timing callbacks that stored nothing: property 5 must hold 5 * 7 = 35 and
  // property 1 must hold 1 * 0.25 = 0.25.
  if (props[5]->Get() != property::Value::Of(std::int64_t{35}) || props[1]->Get().Get<double>() != 0.25) {
    state.SkipWithError("the properties did not take the message's values");
    return;
  }
  timing.Report(state, "properties", msg.Data->dump().size());
}
BENCHMARK(BM_DjiPropertiesIngestVsBareWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
