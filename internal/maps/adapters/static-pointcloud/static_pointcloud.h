// The "static-pointcloud" adapter: the points of a local OBJ file (its vertex
// lines, obj_reader.h) in a voxel tiler node of the dynamic map, named after
// the adapter and hanging off the frame node "frame" by an identity
// "TRANSFORM" edge and a "files.staticpointcloud.observation.v1" edge, all
// made with the first frame and reused after it.
//
// Settings, besides the common ones of DefaultVoxelAdapter ("outputMode"
// "disabled" loads and publishes but writes nothing; the raster modes give
// the tiler no voxel settings, so it refuses every frame):
//   "frame"            string, required: the frame node's id
//   "filepath"         string, required: the file; must end in ".obj"
//   "updateMethod"     "onload" or "onchange" (case ignored): a frame after
//                      every load; any other text (default "periodic"): a
//                      frame on every tick of the timer
//   "sampleMethod"     "all", "entire" or "complete" (case ignored): every
//                      point; any other text (default): a random sample
//   "updateInterval"   duration text, default "1s": the timer's period, in
//                      whole milliseconds; one under 1 ms is refused
//   "sampleSize"       number, default 1000: points of a random sample,
//                      each drawn on its own from all points; a negative
//                      one is refused
//   "renameFileOnRead" boolean, default false: rename on read (below)
//   "maxFileBytes"     number, default 512 MiB: a larger file is not read
// A setting of another form counts as missing. Without "frame" or
// "filepath", or with an "updateInterval" that does not parse, the adapter
// is made but not configured, and its run only logs so.
//
// Loads: the first when the run starts (its failure ends the run), then one
// after every write to the file once the writes have paused. The file is
// read whole with the regular-file reader (a FIFO or device is refused
// before anything waits). A frame carries the loaded points or the sample;
// a file without points gives an empty frame.
//
// Rename on read: the file P is taken under an exclusive advisory lock,
// renamed to P + ".copy" and read there. Then a lock on P is tried: held by
// somebody else, or P holding new content, means a writer made a new file
// (the copy is deleted, the new file loads next); an empty P (made by the
// attempt itself) means nobody did, and the copy is renamed back. A writer
// hands over a new file by writing P while it holds an exclusive advisory
// lock on it. The wait for the first lock ends with the run.
//
// Threads: loads and frames run on the base's one worker; the frame ticker
// (on the scheduler), the file watcher (its handlers, on the process's
// shared listing thread) and the debounce timer only post into it, and the
// uptime ticker only stores its value. Nothing holds a thread while idle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "internal/maps/adapters/static-pointcloud/obj_reader.h"
#include "internal/maps/common/adapter_base.h"
#include "internal/shared/filehelpers/watcher.h"

namespace tarvo::maps::staticpointcloud {

inline constexpr std::string_view kType = "static-pointcloud";
inline constexpr std::string_view kObservationEdge = "files.staticpointcloud.observation.v1";
inline constexpr std::string_view kFrameHeader = "static_ingestion";
inline constexpr std::chrono::milliseconds kDefaultInterval{1000};
inline constexpr std::int64_t kDefaultSampleSize = 1000;
inline constexpr std::uint64_t kDefaultMaxFileBytes = std::uint64_t{512} << 20;
// How long the writes to the file must pause before it is loaded again.
inline constexpr std::chrono::milliseconds kQuietPeriod{100};

enum class SampleMethod : std::uint8_t { kRandom = 0, kAll = 1 };
enum class UpdateMethod : std::uint8_t { kOnLoad = 0, kPeriodic = 1 };

class StaticPointcloudAdapter final : public DefaultVoxelAdapter,
                                      public std::enable_shared_from_this<StaticPointcloudAdapter> {
 public:
  StaticPointcloudAdapter() = default;
  ~StaticPointcloudAdapter() override;

  // Reads the adapter's own settings: a refusal fails, an incomplete
  // setting leaves the adapter unconfigured.
  Status SetConfig(const nlohmann::json& settings);

  void Run(const Context& ctx) override;
  std::string Type() const override { return std::string(kType); }

  // Whether the adapter's own settings were accepted.
  bool OwnConfigured() const { return ownConfigured_; }

 private:
  void start(const Context& ctx);
  Status loadPoints(const Context& ctx);
  Status loadPointsFromOBJ(const std::string& path);
  Status renameOnRead(const Context& ctx, const std::string& path);
  Status sampleAndSendFrame(const Context& ctx);
  Status insertPoints(const Context& ctx, std::vector<Point> points);
  void startFileWatch(const Context& ctx);
  void onFileEvent(const filehelpers::FileEvent& event);
  void reload(const Context& ctx);
  void stop();

  std::string frame_;
  std::string filepath_;
  std::chrono::milliseconds frameInterval_ = kDefaultInterval;
  std::int64_t sampleSize_ = kDefaultSampleSize;
  SampleMethod sampleMethod_ = SampleMethod::kRandom;
  UpdateMethod updateMethod_ = UpdateMethod::kPeriodic;
  bool renameOnRead_ = false;
  std::uint64_t maxFileBytes_ = kDefaultMaxFileBytes;
  bool ownConfigured_ = false;

  // The worker's own.
  bool loadComplete_ = false;
  bool loading_ = false;
  OBJVertices loaded_;
  std::mt19937_64 random_;
  core::SteadyClock::time_point started_{};

  core::Mutex mu_;
  bool stopped_ TARVO_GUARDED_BY(mu_) = false;
  std::optional<Context> runCtx_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<Ticker> frameTicker_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<Ticker> uptimeTicker_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<filehelpers::FileWatcher> watcher_ TARVO_GUARDED_BY(mu_);
  core::Timer debounce_;
  core::DoneWatchers watchers_;
};

Result<std::shared_ptr<Adapter>> NewAdapter(const std::string& name, std::shared_ptr<const ComponentDependencies> deps,
                                            const nlohmann::json& settings, logging::Logger log);

// Files "static-pointcloud" in the adapter registry; safe to call more than
// once.
void RegisterStaticPointcloudAdapter();

}  // namespace tarvo::maps::staticpointcloud
