/*
 * Runs an adapter's frames one at a time on a single worker and keeps the state that admits them.
 * Offer moves idle to processing and queues the work, which sets idle again when done; ShutDown
 * waits for that, marks the adapter stopped and finishes the worker. The common settings are
 * parsed here too, and the raster ones are held as immutable snapshots that are replaced under a
 * lock.
 */
#include "internal/maps/common/adapter_base.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo::maps {
namespace {

// A missing key and settings that are no object both give the shared null, so callers need one
// check. The reference points into settings and is valid only as long as they are.
const nlohmann::json& Entry(const nlohmann::json& settings, const char* key) {
  static const nlohmann::json kNull;
  if (!settings.is_object()) {
    return kNull;
  }
  const auto it = settings.find(key);
  return it == settings.end() ? kNull : *it;
}

}  // namespace

DefaultVoxelAdapter::DefaultVoxelAdapter() : worker_("map-adapter", kWorkerLinger) {}

// Queued jobs capture this, so the worker ends first. The derived part is already destroyed here;
// jobs that use it must have ended before, as ShutDown ensures.
DefaultVoxelAdapter::~DefaultVoxelAdapter() { worker_.Finish(); }

void DefaultVoxelAdapter::Attach(std::weak_ptr<maps::DynamicMap> map) { DynamicMap = std::move(map); }

void DefaultVoxelAdapter::Run(const Context&) {}

Status DefaultVoxelAdapter::RunBackgroundTasks(const Context&) { return Ok(); }

AdapterState DefaultVoxelAdapter::State() const {
  const core::MutexLock lock(stateLock_);
  return state_;
}

void DefaultVoxelAdapter::SetState(AdapterState state) {
  const core::MutexLock lock(stateLock_);
  state_ = state;
  stateChanged_.notify_all();
}

// Test and change happen under one lock, so of two callers only one wins. There is no notify,
// because ShutDown waits for the state to leave processing.
bool DefaultVoxelAdapter::SetStateProcessing() {
  const core::MutexLock lock(stateLock_);
  if (state_ != AdapterState::kIdle) {
    return false;
  }
  state_ = AdapterState::kProcessing;
  return true;
}

void DefaultVoxelAdapter::SetStateIdle() {
  const core::MutexLock lock(stateLock_);
  state_ = AdapterState::kIdle;
  stateChanged_.notify_all();
}

bool DefaultVoxelAdapter::SetStateStopped() {
  const core::MutexLock lock(stateLock_);
  if (state_ != AdapterState::kIdle) {
    return false;
  }
  state_ = AdapterState::kStopped;
  stateChanged_.notify_all();
  return true;
}

// Drops work instead of queueing it: a second Offer while the first is queued or running returns
// false, as does one after the stop.
bool DefaultVoxelAdapter::Offer(std::function<void()> work) {
  if (!SetStateProcessing()) {
    return false;
  }
  const bool queued = worker_.Send([this, work = std::move(work)] {
    work();
    SetStateIdle();
  });
  // The worker refused the job, so nothing else would bring the state back from processing.
  if (!queued) {
    SetStateIdle();
  }
  return queued;
}

// Bypasses the state: such a job runs in the worker's order but neither blocks Offer nor is waited
// for by the state.
bool DefaultVoxelAdapter::Post(std::function<void()> job) { return worker_.Send(std::move(job)); }

void DefaultVoxelAdapter::ShutDown() {
  // Fails while a frame is in progress, and also when already stopped; a repeated call then passes
  // the block below without waiting or warning.
  if (!SetStateStopped()) {
    auto [deadline, cancel] = WithTimeout(Context::Background(), kShutDownWait);
    bool stopped = false;
    {
      // The lock is held from the end of the wait to the change to stopped, so no Offer can start
      // a frame in between.
      core::UniqueLock lock(stateLock_);
      if (state_ == AdapterState::kProcessing) {
        Log.debug("adapter waits for its frame before it stops");
        lock.Wait(stateChanged_, deadline.stop_token(),
                  [&]() TARVO_REQUIRES(stateLock_) { return state_ != AdapterState::kProcessing; });
      }
      if (state_ != AdapterState::kProcessing) {
        state_ = AdapterState::kStopped;
        stopped = true;
      }
    }
    cancel();
    if (!stopped) {
      Log.warn("adapter timed out waiting for idle state during shut down");
    }
  }
  // The frame in progress ends before the adapter's Run returns, whatever
  // the wait above saw; the worker takes nothing after it.
  worker_.Finish();
  // Set again because a frame that outlasted the wait has put the state back to idle.
  SetState(AdapterState::kStopped);
}

// A missing, empty or non-string outputMode means the voxel tiler. Configured is set only after
// the chosen mode's settings have parsed, while OutputMode is set before.
Status DefaultVoxelAdapter::SetCommonConfig(const nlohmann::json& settings) {
  GridMapOutputMode mode(kOutputModeVoxelTiler);
  if (const auto& m = Entry(settings, "outputMode"); m.is_string() && !m.get_ref<const std::string&>().empty()) {
    mode = m.get<std::string>();
  }
  if (mode != kOutputModeDisabled && !IsRaster(mode) && !IsVoxel(mode)) {
    return Fail(Error("unknown outputMode: " + mode), "failed to parse outputMode");
  }
  OutputMode = mode;
  if (IsRaster(mode)) {
    auto raster = ParseRasterTilerConfigOptionalResolution(Entry(settings, "rasterSettings"));
    if (!raster) {
      return Fail(raster.error(), "failed to parse rasterSettings");
    }
    auto mapping = ParseMappingRasterConfig(Entry(settings, "mappingSettings"));
    if (!mapping) {
      return Fail(mapping.error(), "failed to parse mappingSettings");
    }
    // Two explicit colours that differ are kept and only logged; a missing unknownColor takes the
    // unexplored one.
    if (raster->UnknownColor) {
      const RasterColor unexplored = mapping->UnexploredColor.value_or(RasterColor{});
      if (!(*raster->UnknownColor == unexplored)) {
        Log.warn(
            "rasterSettings.unknownColor differs from mappingSettings.unexploredColor; distant unexplored regions "
            "will not report the unexplored colour");
      }
    } else if (mapping->UnexploredColor) {
      raster->UnknownColor = mapping->UnexploredColor;
    }
    const core::MutexLock lock(cfgLock_);
    rasterCfg_ = std::make_shared<const RasterTilerConfig>(std::move(*raster));
    mappingCfg_ = std::make_shared<const MappingRasterConfig>(std::move(*mapping));
  } else if (IsVoxel(mode)) {
    auto voxel = VoxelMapConfigFromAdapterSettings(settings);
    if (!voxel) {
      return Fail(voxel.error(), "failed to parse voxel map config");
    }
    VoxelMapConfig = *voxel;
  }
  Configured = true;
  return Ok();
}

std::shared_ptr<const RasterTilerConfig> DefaultVoxelAdapter::RasterConfig() const {
  const core::MutexLock lock(cfgLock_);
  return rasterCfg_;
}

std::shared_ptr<const MappingRasterConfig> DefaultVoxelAdapter::MappingConfig() const {
  const core::MutexLock lock(cfgLock_);
  return mappingCfg_;
}

// ResolutionX of 0 marks an unresolved config. The first call with 0.05 sets both axes to 0.05; a
// later one with 0.1 returns the config unchanged. Without a raster config the result is a null
// pointer, not an error.
Result<std::shared_ptr<const RasterTilerConfig>> DefaultVoxelAdapter::UpdateRasterCfgIfUnresolved(double resolution) {
  if (!std::isfinite(resolution) || !(resolution > 0)) {
    return Fail("invalid raster resolution: {}", resolution);
  }
  const core::MutexLock lock(cfgLock_);
  if (rasterCfg_ == nullptr || rasterCfg_->ResolutionX != 0) {
    return rasterCfg_;
  }
  // Changes a copy, since readers may still hold the old snapshot.
  auto resolved = std::make_shared<RasterTilerConfig>(rasterCfg_->Copy());
  resolved->ResolutionX = resolution;
  resolved->ResolutionY = resolution;
  rasterCfg_ = std::move(resolved);
  return rasterCfg_;
}

void DefaultVoxelAdapter::InstrumentSync(std::string_view key, const nlohmann::json& value) const {
  if (ComponentDependencies == nullptr || !ComponentDependencies->InstrumentSync) {
    return;
  }
  // One leading slash is dropped, so "/x" and "x" of the adapter "cloud" both become
  // "adapters/cloud/x".
  if (!key.empty() && key.front() == '/') {
    key.remove_prefix(1);
  }
  ComponentDependencies->InstrumentSync("adapters/" + InstanceName + "/" + std::string(key), value);
}

}  // namespace tarvo::maps
