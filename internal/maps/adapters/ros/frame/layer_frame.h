// LayerMessageAdapter: the frame of the ROS adapters that turn each message
// of one telemetry topic (a ROS message in its JSON form) into a layer of a
// dynamic map: points into a voxel map or tiler node, or an image into a
// raster map or tiler node, named after the adapter and hung off a node of
// the message's frame.
//
// It is built on DefaultVoxelAdapter, which holds the state, the common
// settings and the one worker. A message is handed to the worker when the
// adapter is idle and dropped when it is busy (never queued, never delayed),
// so the delivering task only hands it over: the decoding and the map
// transaction run on the worker. An adapter that receives nothing holds no
// thread.
//
// Run: an unconfigured adapter logs "adapter is incorrectly configured" and
// does nothing; else the adapter becomes idle, subscribes to "source" and
// publishes "uptime" (whole seconds since then) every second. When the run
// context ends it logs "shutting down", waits up to 2 s for the message in
// hand, stops, and logs "notifying of shutdown" once the worker has
// finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "internal/maps/common/adapter_base.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/common/raster_image.h"

namespace tarvo::maps::ros {

class LayerMessageAdapter : public DefaultVoxelAdapter, public std::enable_shared_from_this<LayerMessageAdapter> {
 public:
  static constexpr std::chrono::seconds kUptimePeriod{1};

  ~LayerMessageAdapter() override;

  void Run(const Context& ctx) override;
  std::string Type() const override { return InstanceType; }

  // One telemetry message, as the subscription delivers it (possibly from
  // several tasks at once).
  void OnSourceUpdate(const types::TelemetryMessagePtr& message);

  const types::TarvoURI& Source() const { return source_; }

  // One transaction: the frame node, the layer node (type by the output
  // mode, made with the node logger and the voxel settings), the identity
  // TRANSFORM edge and the observation edge from the frame to the layer,
  // then the frame of the points handed to the layer.
  Status InsertVoxels(const Context& ctx, std::vector<Point> points, const std::string& frame,
                      std::string_view observationEdge);
  // The same for a raster layer (its "cfg" from the raster settings), the
  // image handed to the layer's SetImage.
  Status InsertRaster(const Context& ctx, const Image& image, const std::string& frame,
                      std::string_view observationEdge);

 protected:
  LayerMessageAdapter(std::string name, std::string_view type, std::shared_ptr<const maps::ComponentDependencies> deps,
                      const logging::Logger& log);

  // Reads "source": false when it is missing or not a string (no log line)
  // or when it does not parse (the warning parseWarning with the error).
  bool SetSource(const nlohmann::json& settings, std::string_view parseWarning);
  // In the raster modes: false, after the error log, unless the raster
  // settings have both resolutions.
  bool RasterResolutionSet() const;

  // The member's work on one message's JSON text, on the worker under the
  // run context; never in the "disabled" mode.
  virtual void Handle(const Context& ctx, std::string_view json) = 0;

 private:
  void Stop();

  types::TarvoURI source_;
  core::Mutex mu_;
  std::optional<Context> runCtx_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<core::Ticker> uptime_ TARVO_GUARDED_BY(mu_);
  bool stopped_ TARVO_GUARDED_BY(mu_) = false;
  core::SteadyClock::time_point started_;
  core::DoneWatchers watchers_;
};

// The constructor's frame: the hook record checked, the common settings
// read (their error fails the constructor), then the member's own, whose
// refusal leaves the adapter unconfigured (Run reports it).
template <class A>
Result<std::shared_ptr<Adapter>> ConfigureLayer(std::shared_ptr<const maps::ComponentDependencies> deps,
                                                const nlohmann::json& settings,
                                                const std::function<std::shared_ptr<A>()>& make) {
  if (auto valid = Validate(deps.get()); !valid) {
    return std::unexpected(valid.error());
  }
  std::shared_ptr<A> adapter = make();
  if (auto common = adapter->SetCommonConfig(settings); !common) {
    return std::unexpected(common.error());
  }
  adapter->Configured = adapter->SetConfig(settings);
  return adapter;
}

// The frame id of a message: one leading "/" dropped.
std::string FrameOf(std::string_view frameID);

// v / resolution rounded half away from zero, when it fits an image's
// coordinates (far below 2^62).
std::optional<std::int64_t> PixelOf(double v, double resolution);

// The pixel kind of a "pixelFormat": "gray8", "gray16", else RGBA.
PixelKind PixelKindOf(std::string_view pixelFormat);

}  // namespace tarvo::maps::ros
