/*
 * Carries telemetry messages from a subscription into a layer node of the dynamic map. Run stores
 * the run context, subscribes and starts the uptime ticker; OnSourceUpdate then offers each
 * message to the worker, which takes the JSON text from the payload and passes it to the derived
 * class's Handle. InsertVoxels and InsertRaster write the frame node, the layer node and their two
 * edges in one ReadWrite transaction before handing over the data. The mutex guards the run
 * context, the ticker and the stopped flag, which Run, the worker and Stop share. Stop does its
 * work once, whether the context watcher or the destructor calls it first.
 */
#include "internal/maps/adapters/ros/frame/layer_frame.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/graph/transform_edge.h"
#include "internal/maps/nodes/voxelmap/voxelmap.h"

namespace tarvo::maps::ros {

namespace {

constexpr std::string_view kFrameNodeType = "FRAME";
constexpr std::string_view kVoxelMapType = "voxels.v1";
constexpr std::string_view kVoxelTilerType = "voxels.tiler.v1";
constexpr std::string_view kRasterMapType = "raster.v1";
constexpr std::string_view kRasterTilerType = "raster.tiler.v1";

graph::DataMap Identity() {
  return {{std::string(graph::kTransformMatrixKey), nlohmann::json({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})}};
}

}  // namespace

std::string FrameOf(std::string_view frameID) {
  // Only one slash goes: "/map" gives "map", "//map" gives "/map", and an empty id stays empty.
  if (frameID.starts_with('/')) {
    frameID.remove_prefix(1);
  }
  return std::string(frameID);
}

std::optional<std::int64_t> PixelOf(double v, double resolution) {
  const double q = v / resolution;
  // The negated comparison also refuses NaN, and so a zero resolution, which makes q infinite or
  // NaN. The bound keeps llround within 64 bits. For example, -1.25 at resolution 0.5 is -2.5 and
  // gives pixel -3.
  if (!(std::fabs(q) < 0x1p61)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(std::llround(q));
}

PixelKind PixelKindOf(std::string_view pixelFormat) {
  if (pixelFormat == kPixelFormatGray8) {
    return PixelKind::kGray8;
  }
  if (pixelFormat == kPixelFormatGray16) {
    return PixelKind::kGray16;
  }
  // An empty or unknown format is not an error; it is treated as RGBA.
  return PixelKind::kRGBA;
}

LayerMessageAdapter::LayerMessageAdapter(std::string name, std::string_view type,
                                         std::shared_ptr<const maps::ComponentDependencies> deps,
                                         const logging::Logger& log) {
  InstanceName = std::move(name);
  InstanceType = std::string(type);
  ComponentDependencies = std::move(deps);
  // Reads the two members set above, so it has to come after them.
  Log = log.with({{"adapter-type", InstanceType}, {"adapter-name", InstanceName}});
}

LayerMessageAdapter::~LayerMessageAdapter() { Stop(); }

bool LayerMessageAdapter::SetSource(const nlohmann::json& settings, std::string_view parseWarning) {
  const auto it = settings.is_object() ? settings.find("source") : settings.end();
  if (!settings.is_object() || it == settings.end() || !it->is_string()) {
    return false;
  }
  // The builder is shared through the dependencies, so the parse works on a Copy() of it.
  auto uri = ComponentDependencies->GetURIBuilder()->Copy()->FromCanonical(it->get<std::string>());
  if (!uri) {
    Log.warn(parseWarning, {{"error", uri.error()}});
    return false;
  }
  source_ = std::move(*uri);
  return true;
}

bool LayerMessageAdapter::RasterResolutionSet() const {
  if (!IsRaster(OutputMode)) {
    return true;
  }
  const auto raster = RasterConfig();
  // Written as a negated "greater than zero", so that zero, negative and NaN resolutions are all
  // refused.
  if (raster == nullptr || !(raster->ResolutionX > 0) || !(raster->ResolutionY > 0)) {
    Log.error("raster output mode requires resolutionX and resolutionY to be set in rasterSettings");
    return false;
  }
  return true;
}

void LayerMessageAdapter::Run(const Context& ctx) {
  if (!Configured) {
    Log.error("adapter is incorrectly configured");
    return;
  }
  {
    const core::MutexLock lock(mu_);
    // Stored before the subscription is made, because a message handled while there is no run
    // context is dropped.
    runCtx_ = ctx;
  }
  SetStateIdle();
  // The subscription may deliver after the adapter is gone: it holds the
  // adapter weakly.
  std::weak_ptr<LayerMessageAdapter> self = weak_from_this();
  auto subscribed = ComponentDependencies->SubscribeTo(ctx, source_, [self](types::TelemetryMessagePtr message) {
    if (auto adapter = self.lock()) {
      adapter->OnSourceUpdate(message);
    }
  });
  if (!subscribed) {
    // Used for the log line only; a source with no local form is logged as an empty string.
    auto local = source_.ToLocal();
    Log.error("unable to subscribe to source",
              {{"error", subscribed.error()}, {"source", local ? *local : std::string()}});
  } else {
    // Set before the ticker exists, since the uptime task reads it without the lock.
    started_ = core::SteadyClock::now();
    const core::MutexLock lock(mu_);
    // Stop may already have run on another task. It does nothing the second time, so a ticker made
    // after it would not be taken down by it.
    if (!stopped_) {
      uptime_ = std::make_unique<core::Ticker>(kUptimePeriod, [this] {
        (void)Post([this] {
          // The cast truncates to whole seconds: 1.9 s after the start is published as 1.
          InstrumentSync("uptime",
                         std::chrono::duration_cast<std::chrono::seconds>(core::SteadyClock::now() - started_).count());
        });
      });
    }
  }
  // Registered after a failed subscription too, so the end of the context shuts the adapter down
  // either way.
  watchers_.Watch(ctx, [this] { Stop(); });
}

void LayerMessageAdapter::OnSourceUpdate(const types::TelemetryMessagePtr& message) {
  if (message == nullptr) {
    Log.error("received nil message");
    return;
  }
  // Dropped when a message is in hand: the next one is the newest then.
  (void)Offer([this, message] {
    Context ctx = Context::Background();
    {
      // The context is copied out under the lock, so the rest of the work runs without holding it
      // and Stop can clear the member meanwhile. It is empty before Run and after Stop, and the
      // message is then ignored.
      const core::MutexLock lock(mu_);
      if (!runCtx_) {
        return;
      }
      ctx = *runCtx_;
    }
    // Tested before the payload is touched, so a disabled adapter spends nothing on decoding.
    if (OutputMode == kOutputModeDisabled) {
      return;
    }
    auto payload = message->Payload();
    if (payload == nullptr) {
      Log.error("failed to extract bytes from payload", {{"error", "no payload"}});
      return;
    }
    auto bytes = payload->Bytes(types::JSONPayloadCodec);
    if (!bytes) {
      Log.error("failed to extract bytes from payload", {{"error", bytes.error()}});
      return;
    }
    // The text belongs to this task and Handle gets a view of it, which must not be kept past the
    // call.
    Handle(ctx, *bytes);
  });
}

void LayerMessageAdapter::Stop() {
  std::unique_ptr<core::Ticker> uptime;
  {
    const core::MutexLock lock(mu_);
    // The flag is tested and set under one lock, so of two callers only one goes on to shut down.
    if (stopped_) {
      return;
    }
    stopped_ = true;
    // Moved out under the lock but destroyed further down, after the lock is released.
    uptime = std::move(uptime_);
  }
  // Noted before the run context is cleared below; an adapter that was never run stops without the
  // two log lines.
  const bool ran = [&] {
    const core::MutexLock lock(mu_);
    return runCtx_.has_value();
  }();
  if (ran) {
    Log.debug("shutting down");
  }
  // The ticker goes before the worker is shut down, so that it stops posting uptime tasks to it.
  uptime.reset();
  ShutDown();
  {
    // The run context carries the component's values, which own this
    // adapter.
    const core::MutexLock lock(mu_);
    runCtx_.reset();
  }
  if (ran) {
    Log.debug("notifying of shutdown");
  }
}

Status LayerMessageAdapter::InsertVoxels(const Context& ctx, std::vector<Point> points, const std::string& frame,
                                         std::string_view observationEdge) {
  // The adapter holds its map weakly, so this is null when none was attached or the map is gone.
  auto map = DynamicMap.lock();
  if (map == nullptr) {
    return Fail("no dynamic map attached");
  }
  // Every mode other than the single voxel map gets the tiler type here.
  const std::string type(OutputMode == kOutputModeVoxelMap ? kVoxelMapType : kVoxelTilerType);
  return map->Map()->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    (void)m.AddNewNode(frame, std::string(kFrameNodeType), {}, {}, {});
    std::vector<graph::NodeOption> options{graph::WithNodeLogger(Log.with({{"node", InstanceName}}))};
    if (VoxelMapConfig) {
      // The node gets its own copy of the settings rather than the adapter's object.
      options.push_back(voxelmap::WithVoxelConfig(VoxelMapConfig->Copy()));
    }
    auto [node, made] = m.AddNewNode(InstanceName, type, {}, {}, options);
    // The test is on the node, not on the status: a node in hand is used whatever the status says.
    // The "no node" text covers a good status that came without a node.
    if (!node) {
      return Fail(made ? Error("no node") : made.error(), "failed to create voxel node");
    }
    // The name may belong to a node of another kind. The cast finds that out before the edges are
    // added and the points are handed over.
    auto* ingestor = dynamic_cast<PointIngestor*>(node->Raw().get());
    if (ingestor == nullptr) {
      return Fail("voxel node was created as wrong type");
    }
    (void)m.AddNewEdge(frame, InstanceName, std::string(graph::kTransformEdgeType), Identity(), {}, {});
    (void)m.AddNewEdge(frame, InstanceName, std::string(observationEdge), {}, {}, {});
    // Moves the points out of the captured vector, so they are there for one run of this function.
    auto message = CompileIngestionMessage(std::move(points), frame);
    ingestor->InsertFrame(c, *message);
    return Ok();
  });
}

Status LayerMessageAdapter::InsertRaster(const Context& ctx, const Image& image, const std::string& frame,
                                         std::string_view observationEdge) {
  auto map = DynamicMap.lock();
  if (map == nullptr) {
    return Fail("no dynamic map attached");
  }
  const auto raster = RasterConfig();
  if (raster == nullptr) {
    return Fail("no rasterSettings configured");
  }
  // The single raster map takes just four of the raster settings, copied below; the tiler takes
  // the whole record.
  const bool single = OutputMode == kOutputModeRasterMap;
  nlohmann::json cfg;
  if (single) {
    RasterMapConfig config;
    config.ResolutionX = raster->ResolutionX;
    config.ResolutionY = raster->ResolutionY;
    config.PixelFormat = raster->PixelFormat;
    config.ImageFormat = raster->ImageFormat;
    cfg = RasterMapConfigToJSON(config);
  } else {
    cfg = RasterTilerConfigToJSON(*raster);
  }
  const std::string type(single ? kRasterMapType : kRasterTilerType);
  return map->Map()->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    (void)m.AddNewNode(frame, std::string(kFrameNodeType), {}, {}, {});
    auto [node, made] = m.AddNewNode(InstanceName, type, {{"cfg", cfg}}, {},
                                     {graph::WithNodeLogger(Log.with({{"node", InstanceName}}))});
    if (!node) {
      return Fail(made ? Error("no node") : made.error(), "failed to create raster node");
    }
    auto* ingestor = dynamic_cast<RasterIngestor*>(node->Raw().get());
    if (ingestor == nullptr) {
      return Fail("raster node was created as wrong type");
    }
    (void)m.AddNewEdge(frame, InstanceName, std::string(graph::kTransformEdgeType), Identity(), {}, {});
    (void)m.AddNewEdge(frame, InstanceName, std::string(observationEdge), {}, {}, {});
    // SetImage can fail, and its status becomes the result of the transaction; InsertFrame in the
    // voxel path reports nothing.
    return ingestor->SetImage(c, image);
  });
}

}  // namespace tarvo::maps::ros
