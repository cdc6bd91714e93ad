// DefaultVoxelAdapter: the base the point and grid adapters share. It holds
// their instance name and kind, the hook record, the attached dynamic map,
// the busy state that makes an adapter drop data while it still writes the
// previous frame, the adapter common settings (the output mode and the
// voxel, raster and mapping settings) and the adapter's one worker.
//
// Admission. A message is handed over with Offer: when the adapter is idle
// it becomes busy and the message's work runs on the worker, after which the
// adapter is idle again; when it is busy (or stopped) the message is dropped
// at once. At most one piece of work is therefore ever queued or running, and
// none has a thread of its own. The worker is a core::Serial: its task starts
// with the first piece of work and ends when none has come for the linger
// (2 s), so an adapter that receives nothing holds no thread.
//
// Stopping. ShutDown, at the end of an adapter's Run, waits up to 2 s for a
// frame in progress, logging "adapter timed out waiting for idle state during
// shut down" when they pass, and then still waits until the worker has
// finished before it returns, so nothing writes through the adapter once its
// Run has returned.
//
// Common settings, in the adapter's settings object:
//   "outputMode"      "voxeltiler" (default), "voxelmap", "rastermap",
//                     "rastertiler" or "disabled";
//   "voxelSettings"   read in the voxel modes (VoxelMapConfigFromAdapterSettings);
//   "rasterSettings"  read in the raster modes, the resolution may stay
//                     unresolved (UpdateRasterCfgIfUnresolved fills it in);
//   "mappingSettings" read in the raster modes.
// "disabled" reads no layer settings.
//
// Every state and settings accessor takes the base's locks: message work on
// the worker and callers on other tasks may use them at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/serial.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/common/settings.h"

namespace tarvo::maps {

class DefaultVoxelAdapter : public Adapter {
 public:
  // How long the worker's task waits for the next piece of work, and how
  // long ShutDown waits for a frame in progress before it warns.
  static constexpr std::chrono::seconds kWorkerLinger{2};
  static constexpr std::chrono::seconds kShutDownWait{2};

  DefaultVoxelAdapter();
  // Finishes the worker: waits for the work in progress.
  ~DefaultVoxelAdapter() override;
  DefaultVoxelAdapter(const DefaultVoxelAdapter&) = delete;
  DefaultVoxelAdapter& operator=(const DefaultVoxelAdapter&) = delete;

  // Adapter. The embedding adapter supplies its own Run and Type; the base's
  // Run does nothing and its Type is empty.
  void Attach(std::weak_ptr<maps::DynamicMap> map) override;
  std::string ID() const override { return InstanceName; }
  void Run(const Context& ctx) override;
  std::string Type() const override { return ""; }
  Status RunBackgroundTasks(const Context& ctx);

  AdapterState State() const;
  void SetState(AdapterState state);
  // idle -> processing: true; from stopped or processing: false, unchanged.
  bool SetStateProcessing();
  // Any state -> idle.
  void SetStateIdle();
  // idle -> stopped: true; from stopped or processing: false, unchanged.
  bool SetStateStopped();

  // Runs work on the worker when the adapter was idle (then idle again after
  // it); false when the message is dropped (busy, stopped, or no worker).
  bool Offer(std::function<void()> work);
  // Runs a job on the worker after what it was given before, whatever the
  // busy state: the form in which an adapter's timers (instrumentation
  // ticks, retries) hand their work over. False once the adapter has shut
  // down.
  bool Post(std::function<void()> job);
  // Waits for the frame in progress (see the header comment) and stops the
  // adapter; its worker takes no more work.
  void ShutDown();

  // Parses the common settings; see the header comment. An unknown mode
  // fails with "failed to parse outputMode: unknown outputMode: <mode>" and
  // changes nothing; a failure of the layer settings leaves OutputMode
  // changed and Configured as it was.
  Status SetCommonConfig(const nlohmann::json& settings);
  // The raster and mapping settings (absent in the voxel and disabled modes).
  std::shared_ptr<const RasterTilerConfig> RasterConfig() const;
  std::shared_ptr<const MappingRasterConfig> MappingConfig() const;
  // The raster settings with the resolution filled in on both axes when it
  // was unresolved (a new record; the one held before is not changed), else
  // the stored record as it is. A resolution that is not a positive finite
  // number is refused.
  Result<std::shared_ptr<const RasterTilerConfig>> UpdateRasterCfgIfUnresolved(double resolution);

  // Publishes an instrumentation value as "adapters/<instance>/<key>" (one
  // leading "/" of the key dropped) through the hook record.
  void InstrumentSync(std::string_view key, const nlohmann::json& value) const;

  // Filled by the embedding adapter's constructor, before Run.
  std::string InstanceName;
  std::string InstanceType;
  bool Configured = false;
  std::shared_ptr<const maps::ComponentDependencies> ComponentDependencies;
  GridMapOutputMode OutputMode;
  std::optional<maps::VoxelMapConfig> VoxelMapConfig;
  std::weak_ptr<maps::DynamicMap> DynamicMap;
  logging::Logger Log;

 private:
  mutable core::Mutex stateLock_;
  std::condition_variable_any stateChanged_;
  AdapterState state_ TARVO_GUARDED_BY(stateLock_) = AdapterState::kStopped;
  mutable core::Mutex cfgLock_;
  std::shared_ptr<const RasterTilerConfig> rasterCfg_ TARVO_GUARDED_BY(cfgLock_);
  std::shared_ptr<const MappingRasterConfig> mappingCfg_ TARVO_GUARDED_BY(cfgLock_);
  core::Serial worker_;  // last: finished before the rest goes
};

}  // namespace tarvo::maps
