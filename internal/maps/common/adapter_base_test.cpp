/*
 * Drives a DefaultVoxelAdapter directly, with no dynamic map attached, through settings parsing,
 * state changes, instrumentation names and the worker's life. Every test builds its own Fixture,
 * whose logger writes to memory, so log entries serve both as results to check and as signals that
 * another thread has reached a certain point. The worker tests hold a frame open with a promise,
 * look at the adapter while it is busy, then release the frame and shut down. An adapter starts
 * stopped, so a test that offers work has to call SetStateIdle first.
 */
#include "internal/maps/common/adapter_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::maps {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Spelled out in full because the tests search the log for it. If the adapter's wording changes,
// only the case that expects one entry fails; the two cases that expect none would pass without
// proving anything.
constexpr std::string_view kMismatch =
    "rasterSettings.unknownColor differs from mappingSettings.unexploredColor; distant unexplored regions will not "
    "report the unexplored colour";

// The log output is declared before the adapter and therefore destroyed after it, once the
// adapter's destructor has waited for its worker.
struct Fixture {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  DefaultVoxelAdapter adapter;
  Fixture() {
    adapter.InstanceName = "lidar";
    // Trace level lets the tests find entries whatever their severity.
    adapter.Log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  }
};

// Waits (bounded) until the condition holds.
bool Eventually(const std::function<bool()>& condition) {
  return ::tarvo::testing::Eventually(condition, ::tarvo::testing::kTestWait);
}

TEST(AdapterCommonSettings, Modes) {
  {
    Fixture f;
    // An empty settings object is a complete configuration: defaults are filled in and Configured
    // becomes true.
    ASSERT_TRUE(f.adapter.SetCommonConfig(json::object()).has_value());
    EXPECT_EQ(f.adapter.OutputMode, "voxeltiler");
    EXPECT_EQ(f.adapter.VoxelMapConfig, (VoxelMapConfig{8, 0.02, true}));
    EXPECT_EQ(f.adapter.RasterConfig(), nullptr);
    EXPECT_TRUE(f.adapter.Configured);
  }
  // A number, an empty text and null all count as no mode given and select the default; they are
  // not errors.
  for (const json& mode : {json(5), json(""), json(nullptr)}) {
    Fixture f;
    ASSERT_TRUE(f.adapter.SetCommonConfig(json{{"outputMode", mode}}).has_value());
    EXPECT_EQ(f.adapter.OutputMode, "voxeltiler");
  }
  {
    Fixture f;
    // The mode is set beforehand to show that a refused text leaves it alone. Names are compared
    // with their case, so "VoxelMap" is not "voxelmap".
    f.adapter.OutputMode = "voxelmap";
    const Status got = f.adapter.SetCommonConfig(json{{"outputMode", "VoxelMap"}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), "failed to parse outputMode: unknown outputMode: VoxelMap");
    EXPECT_EQ(f.adapter.OutputMode, "voxelmap");
    EXPECT_FALSE(f.adapter.Configured);
  }
  {
    Fixture f;
    // Broken layer settings are not read in the disabled mode.
    ASSERT_TRUE(f.adapter
                    .SetCommonConfig(json{{"outputMode", "disabled"},
                                          {"voxelSettings", {{"octreeDepth", 0}}},
                                          {"rasterSettings", {{"pixelFormat", "cmyk"}}}})
                    .has_value());
    EXPECT_EQ(f.adapter.OutputMode, "disabled");
    EXPECT_TRUE(f.adapter.Configured);
    EXPECT_FALSE(f.adapter.VoxelMapConfig.has_value());
    EXPECT_EQ(f.adapter.RasterConfig(), nullptr);
    EXPECT_EQ(f.adapter.MappingConfig(), nullptr);
  }
  {
    Fixture f;
    // The same depth of 0 that the disabled mode ignored is read here. The mode has already been
    // stored when the layer settings fail, so it changes while Configured stays false.
    const Status got = f.adapter.SetCommonConfig(json{{"outputMode", "voxelmap"}, {"voxelSettings", {{"octreeDepth", 0}}}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), "failed to parse voxel map config: octree depth must be greater than 0");
    EXPECT_EQ(f.adapter.OutputMode, "voxelmap");
    EXPECT_FALSE(f.adapter.Configured);
  }
}

TEST(AdapterCommonSettings, RasterModes) {
  {
    Fixture f;
    ASSERT_TRUE(f.adapter.SetCommonConfig(json{{"outputMode", "rastermap"},
                                               {"mappingSettings", {{"unexploredColor", "gray"}}}})
                    .has_value());
    auto raster = f.adapter.RasterConfig();
    ASSERT_NE(raster, nullptr);
    // No unknownColor was given, so it takes the mapping's unexplored colour: "gray" becomes 128,
    // 128, 128 with alpha 255. The two then agree and no mismatch is logged. The zeros are the
    // unresolved resolution.
    EXPECT_EQ(*raster, (RasterTilerConfig{512, 512, 0, 0, "rgba", "png", RasterColor{128, 128, 128, 255}}));
    auto mapping = f.adapter.MappingConfig();
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->OccupiedColor, (RasterColor{0, 200, 0, 255}));
    EXPECT_FALSE(f.adapter.VoxelMapConfig.has_value());
    EXPECT_TRUE(testing::LogEntriesWith(*f.out, kMismatch).empty());
  }
  {
    // Black differs from the absent unexplored colour (0, 0, 0, 0) in alpha.
    Fixture f;
    ASSERT_TRUE(f.adapter
                    .SetCommonConfig(json{{"outputMode", "rastertiler"}, {"rasterSettings", {{"unknownColor", "black"}}}})
                    .has_value());
    // A mismatch is only logged, once, and the settings are still accepted.
    EXPECT_EQ(testing::LogEntriesWith(*f.out, kMismatch).size(), 1u);
    EXPECT_EQ(f.adapter.RasterConfig()->UnknownColor, (RasterColor{0, 0, 0, 255}));
    EXPECT_FALSE(f.adapter.MappingConfig()->UnexploredColor.has_value());
  }
  {
    Fixture f;
    // One colour in two spellings: 0x0a, 0x0b, 0x0c are 10, 11, 12, and the hex form without alpha
    // gets 255. The comparison is of parsed values, not of the settings' text.
    ASSERT_TRUE(f.adapter
                    .SetCommonConfig(json{{"outputMode", "rastertiler"},
                                          {"rasterSettings", {{"unknownColor", "#0a0b0c"}}},
                                          {"mappingSettings", {{"unexploredColor", {{"r", 10}, {"g", 11}, {"b", 12}, {"a", 255}}}}}})
                    .has_value());
    EXPECT_TRUE(testing::LogEntriesWith(*f.out, kMismatch).empty());
  }
  // Each error carries the name of the settings object it came from. In the second row the raster
  // settings are fine and only the mapping fails, yet RasterConfig stays null, so neither record
  // is published unless both parse.
  struct Failure {
    json settings;
    std::string error;
  } failures[] = {
      {{{"outputMode", "rastermap"}, {"rasterSettings", {{"pixelFormat", "RGBA"}}}},
       "failed to parse rasterSettings: failed to parse raster tiler config: raster tiler config unknown pixel format: "
       "RGBA"},
      {{{"outputMode", "rastertiler"}, {"mappingSettings", {{"occupiedColor", "nope"}}}},
       "failed to parse mappingSettings: failed to parse mapping raster config: occupiedColor: failed to parse color "
       "string: invalid color: nope"},
  };
  for (const auto& c : failures) {
    Fixture f;
    const Status got = f.adapter.SetCommonConfig(c.settings);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), c.error);
    EXPECT_FALSE(f.adapter.Configured);
    EXPECT_EQ(f.adapter.RasterConfig(), nullptr);
  }
}

TEST(AdapterCommonSettings, UpdateRasterCfgIfUnresolved) {
  Fixture resolved;
  // Giving one axis is enough: Y takes X's 0.1, the resolution counts as resolved, and the 0.05
  // offered below is ignored.
  ASSERT_TRUE(resolved.adapter
                  .SetCommonConfig(json{{"outputMode", "rastermap"}, {"rasterSettings", {{"resolutionX", 0.1}}}})
                  .has_value());
  auto stored = resolved.adapter.RasterConfig();
  auto same = resolved.adapter.UpdateRasterCfgIfUnresolved(0.05);
  ASSERT_TRUE(same.has_value());
  // Pointers are compared, not contents, to show that no new record was made.
  EXPECT_EQ(same->get(), stored.get());
  EXPECT_EQ((*same)->ResolutionY, 0.1);

  Fixture open;
  ASSERT_TRUE(open.adapter.SetCommonConfig(json{{"outputMode", "rastertiler"}, {"mappingSettings", {{"unexploredColor", "red"}}}})
                  .has_value());
  auto before = open.adapter.RasterConfig();
  auto first = open.adapter.UpdateRasterCfgIfUnresolved(0.05);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->get(), before.get());
  EXPECT_EQ((*first)->ResolutionX, 0.05);
  EXPECT_EQ((*first)->ResolutionY, 0.05);
  EXPECT_EQ((*first)->UnknownColor, (RasterColor{255, 0, 0, 255}));
  EXPECT_EQ(before->ResolutionX, 0);  // the record held before is unchanged
  // The first resolution wins. After 0.05 has been filled in, 0.2 changes nothing and the same
  // record comes back.
  auto second = open.adapter.UpdateRasterCfgIfUnresolved(0.2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(open.adapter.RasterConfig().get(), first->get());

  // NaN compares false with every number, so a check for "less than or equal to 0" alone would let
  // it through, and infinity passes any check for a positive value.
  for (double bad : {0.0, -0.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
    Fixture f;
    ASSERT_TRUE(f.adapter.SetCommonConfig(json{{"outputMode", "rastermap"}}).has_value());
    EXPECT_FALSE(f.adapter.UpdateRasterCfgIfUnresolved(bad).has_value()) << bad;
    EXPECT_EQ(f.adapter.RasterConfig()->ResolutionX, 0);
  }
  Fixture voxel;
  ASSERT_TRUE(voxel.adapter.SetCommonConfig(json::object()).has_value());
  // Without raster settings the call succeeds with a null record, so a caller has to check the
  // pointer as well as the result.
  EXPECT_EQ(voxel.adapter.UpdateRasterCfgIfUnresolved(0.1).value(), nullptr);
}

TEST(AdapterState, Transitions) {
  Fixture f;
  DefaultVoxelAdapter& a = f.adapter;
  EXPECT_EQ(a.State(), AdapterState::kStopped);
  EXPECT_FALSE(a.SetStateProcessing());  // stopped
  EXPECT_FALSE(a.SetStateStopped());     // stopped already: refused, as from processing
  a.SetStateIdle();
  EXPECT_TRUE(a.SetStateProcessing());
  EXPECT_FALSE(a.SetStateProcessing());  // busy: a second frame is refused
  EXPECT_FALSE(a.SetStateStopped());
  EXPECT_EQ(a.State(), AdapterState::kProcessing);
  a.SetStateIdle();
  EXPECT_TRUE(a.SetStateStopped());
  EXPECT_EQ(a.State(), AdapterState::kStopped);
  a.SetState(AdapterState::kIdle);
  EXPECT_TRUE(a.SetStateProcessing());
}

// Six threads compete for the processing state 3000 times each, while also reading and updating
// the raster settings, which need no admission.
TEST(AdapterState, ConcurrentTransitionsAdmitOneFrameAtATime) {
  Fixture f;
  ASSERT_TRUE(f.adapter.SetCommonConfig(json{{"outputMode", "rastertiler"}}).has_value());
  f.adapter.SetStateIdle();
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> admitted = 0;
  std::vector<std::thread> tasks;
  for (int t = 0; t < 6; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        if (f.adapter.SetStateProcessing()) {
          // fetch_add returns the count before the addition, so anything but 0 means another
          // thread was admitted at the same time.
          if (inside.fetch_add(1) != 0) {
            ++overlaps;
          }
          ++admitted;
          // The count must drop before the adapter turns idle. In the other order the next thread
          // could be admitted while the count was still 1 and be reported as an overlap.
          inside.fetch_sub(1);
          f.adapter.SetStateIdle();
        }
        auto cfg = f.adapter.RasterConfig();
        EXPECT_NE(cfg, nullptr);
        if (cfg != nullptr && cfg->ResolutionX != 0) {
          EXPECT_EQ(cfg->ResolutionX, cfg->ResolutionY);  // never half written
        }
        // Each thread proposes its own resolution, from about 0.1 to 0.6, starting in round 0.
        // Whichever comes first stays, and a reader must see it on both axes.
        if (i % 100 == 0) {
          (void)f.adapter.UpdateRasterCfgIfUnresolved(0.1 * (t + 1));
          (void)f.adapter.MappingConfig();
          (void)f.adapter.State();
        }
      }
    });
  }
  for (auto& t : tasks) {
    t.join();
  }
  EXPECT_EQ(overlaps.load(), 0);
  // Guards against an empty pass: with no admissions there could be no overlaps either.
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(f.adapter.State(), AdapterState::kIdle);
}

TEST(AdapterInstrumentation, KeysUnderTheAdapter) {
  Fixture f;
  auto deps = std::make_shared<ComponentDependencies>();
  std::vector<std::pair<std::string, json>> published;
  deps->InstrumentSync = [&](const std::string& name, const json& value) { published.emplace_back(name, value); };
  f.adapter.ComponentDependencies = deps;
  f.adapter.InstrumentSync("/uptime", 5);
  f.adapter.InstrumentSync("uptime", 6);
  // Only one slash is dropped, so the second remains in the published name.
  f.adapter.InstrumentSync("//odd", "x");
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[0].first, "adapters/lidar/uptime");
  EXPECT_EQ(published[1].first, "adapters/lidar/uptime");
  EXPECT_EQ(published[1].second, 6);
  EXPECT_EQ(published[2].first, "adapters/lidar//odd");
}

// Counts the live threads of the whole process that bear the worker's name, hence the baseline
// taken before the adapter exists.
std::size_t WorkerThreads() {
  const auto names = testing::ThreadsByName();
  const auto it = names.find("map-adapter");
  return it == names.end() ? 0 : it->second;
}

TEST(AdapterWorker, DropsWhileBusyAndHoldsNoThreadAfterShutDown) {
  const std::size_t baseline = WorkerThreads();
  Fixture f;
  f.adapter.SetStateIdle();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran = 0;
  // The counter rises only after the release, so a job that runs before the frame has finished
  // still reads 0.
  ASSERT_TRUE(f.adapter.Offer([&] {
    released.wait();
    ++ran;
  }));
  // Messages from several delivery tasks while the frame is written: all dropped.
  std::vector<std::thread> senders;
  std::atomic<int> accepted = 0;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        accepted += f.adapter.Offer([&] { ++ran; }) ? 1 : 0;
      }
    });
  }
  for (auto& s : senders) {
    s.join();
  }
  EXPECT_EQ(accepted.load(), 0);
  // A timer's job is not a frame: it waits its turn behind the frame.
  std::vector<std::string> order;
  ASSERT_TRUE(f.adapter.Post([&] { order.push_back(ran.load() == 1 ? "tick after frame" : "tick too early"); }));
  release.set_value();
  // An offer made before the adapter is idle again would be dropped, so the test waits for that
  // state first.
  ASSERT_TRUE(Eventually([&] { return f.adapter.State() == AdapterState::kIdle; }));
  EXPECT_TRUE(f.adapter.Offer([&] { ++ran; }));
  f.adapter.ShutDown();
  // The held frame and the one offered after it; none of the 200 dropped messages ran.
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(order, (std::vector<std::string>{"tick after frame"}));
  EXPECT_FALSE(f.adapter.Post([] {}));
  EXPECT_EQ(f.adapter.State(), AdapterState::kStopped);
  EXPECT_FALSE(f.adapter.Offer([&] { ++ran; }));
  EXPECT_TRUE(Eventually([&] { return WorkerThreads() == baseline; }));
}

TEST(AdapterWorker, ShutDownWarnsAfterTwoSecondsAndStillWaitsForTheFrame) {
  // The two seconds pass only when the test advances this clock, so the timeout needs no real
  // waiting.
  core::ScopedManualClock clock;
  Fixture f;
  f.adapter.SetStateIdle();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> frameDone = false;
  ASSERT_TRUE(f.adapter.Offer([&] {
    released.wait();
    frameDone = true;
  }));
  std::atomic<bool> shutDownReturned = false;
  std::thread stopper([&] {
    f.adapter.ShutDown();
    EXPECT_TRUE(frameDone.load());
    shutDownReturned = true;
  });
  // The clock may move only once ShutDown is known to be waiting. Advanced earlier, the wait would
  // begin at the later time and its two seconds would never pass.
  ASSERT_TRUE(Eventually(
      [&] { return !testing::LogEntriesWith(*f.out, "adapter waits for its frame before it stops").empty(); }));
  clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] {
    return !testing::LogEntriesWith(*f.out, "adapter timed out waiting for idle state during shut down").empty();
  }));
  // The warning is out but the frame is still held, so ShutDown must not have returned.
  EXPECT_FALSE(shutDownReturned.load());
  release.set_value();
  stopper.join();
  EXPECT_TRUE(shutDownReturned.load());
  EXPECT_EQ(f.adapter.State(), AdapterState::kStopped);
}

// Nothing was offered, so there is no frame to wait for.
TEST(AdapterWorker, ShutDownOfAnIdleAdapterStopsAtOnce) {
  Fixture f;
  f.adapter.SetStateIdle();
  f.adapter.ShutDown();
  EXPECT_EQ(f.adapter.State(), AdapterState::kStopped);
  EXPECT_TRUE(testing::LogEntriesWith(*f.out, "adapter timed out waiting for idle state during shut down").empty());
}

}  // namespace
}  // namespace tarvo::maps
