/*
 * Loads points from an OBJ file and inserts them, whole or as a random sample, as frames into the
 * voxel tiler node of a dynamic map. Run posts start to the adapter's worker, which watches the
 * file, loads it and creates the tickers. Frames then come from a periodic ticker, or straight
 * from each load in the on-load mode. File writes reach the worker as a reload after a quiet
 * period. mu_ guards the tickers, the watcher, the run context and the stopped flag, which stop()
 * and the callbacks share with start.
 */
#include "internal/maps/adapters/static-pointcloud/static_pointcloud.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/duration/duration.h"
#include "corelib/graph/map.h"
#include "corelib/graph/transform_edge.h"
#include "corelib/core/random.h"
#include "corelib/strings/strings.h"
#include "internal/maps/adapters/registry.h"
#include "internal/maps/nodes/voxelmap/voxelmap.h"
#include "internal/shared/filehelpers/filehelpers.h"

namespace tarvo::maps::staticpointcloud {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kUptimePeriod{1};
// The pause between two attempts at the first lock of rename on read.
constexpr std::chrono::milliseconds kLockRetry{5};

// The pointer leads into settings and is valid just as long as that object is. Null stands for a
// missing key and for settings that are no object.
const json* Setting(const json& settings, const char* key) {
  if (!settings.is_object()) {
    return nullptr;
  }
  const auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

// A value of another type counts as absent, so a numeric "frame" leaves the adapter incomplete
// instead of throwing.
std::optional<std::string> TextSetting(const json& settings, const char* key) {
  const json* v = Setting(settings, key);
  return v != nullptr && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

std::string SystemError(int err) { return std::strerror(err); }

// A colour fraction as a byte: times 255, truncated toward zero, held to
// the byte's range.
std::uint8_t ColorByte(double fraction) {
  const double v = std::trunc(fraction * 255);
  // Negated so that NaN, for which comparisons are false, gives 0 as well. As an example, 0.5
  // gives 127.5 and so 127.
  if (!(v > 0)) {
    return 0;
  }
  return v >= 255 ? 255 : static_cast<std::uint8_t>(v);
}

// The file the advisory lock is taken through: made when missing, read-only,
// mode 0600.
int OpenLockFile(const std::string& path) { return ::open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600); }

}  // namespace

// Harmless after an earlier stop(), which returns at once when stopped_ is set.
StaticPointcloudAdapter::~StaticPointcloudAdapter() { stop(); }

// Problems are reported in two ways. A missing frame or filepath, or an interval that does not
// parse, merely clears ownConfigured_, and Run then refuses to start. Numbers out of range fail
// here, which makes NewAdapter fail. Optional settings that are absent keep the members' present
// values.
Status StaticPointcloudAdapter::SetConfig(const json& settings) {
  auto frame = TextSetting(settings, "frame");
  auto filepath = TextSetting(settings, "filepath");
  bool complete = frame.has_value() && filepath.has_value();
  frame_ = frame.value_or("");
  filepath_ = filepath.value_or("");
  if (auto method = TextSetting(settings, "updateMethod")) {
    const std::string m = strings::ToLower(*method);
    // An unknown word selects the periodic mode without an error; below, an unknown sample method
    // likewise selects random.
    updateMethod_ = m == "onload" || m == "onchange" ? UpdateMethod::kOnLoad : UpdateMethod::kPeriodic;
  }
  if (auto method = TextSetting(settings, "sampleMethod")) {
    const std::string m = strings::ToLower(*method);
    sampleMethod_ = m == "all" || m == "entire" || m == "complete" ? SampleMethod::kAll : SampleMethod::kRandom;
  }
  if (auto interval = TextSetting(settings, "updateInterval")) {
    auto parsed = duration::Parse(*interval);
    if (!parsed) {
      Log.warn("failed to parse updateInterval", {{"error", parsed.error()}, {"updateInterval", *interval}});
      complete = false;
    } else {
      // The cast drops fractions of a millisecond, so half a millisecond becomes 0 and is refused
      // below.
      frameInterval_ = std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
      // The timer needs a period; zero would make it spin.
      if (frameInterval_ <= std::chrono::milliseconds::zero()) {
        return Fail("updateInterval must be at least 1ms: {}", *interval);
      }
    }
  }
  if (const json* size = Setting(settings, "sampleSize"); size != nullptr && size->is_number()) {
    const double n = std::trunc(size->get<double>());
    // Written as a negation to refuse NaN too. Truncation comes first, so -0.5 passes as 0.
    if (!(n >= 0)) {
      return Fail("sampleSize must not be negative: {}", size->get<double>());
    }
    // Held within the integer's range (a larger number would not convert).
    sampleSize_ = n > 1e15 ? static_cast<std::int64_t>(1e15) : static_cast<std::int64_t>(n);
  }
  if (const json* rename = Setting(settings, "renameFileOnRead"); rename != nullptr && rename->is_boolean()) {
    renameOnRead_ = rename->get<bool>();
  }
  if (const json* max = Setting(settings, "maxFileBytes"); max != nullptr && max->is_number()) {
    const double n = max->get<double>();
    if (!(n >= 0)) {
      return Fail("maxFileBytes must not be negative");
    }
    // Converting a double beyond the integer's range is undefined. 2^64 is about 1.845e19, so
    // values from 1.8e19 up are set to the largest integer instead.
    maxFileBytes_ = n >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(n);
  }
  ownConfigured_ = complete;
  Log.debug("configured static point cloud adapter", {{"updateInterval", duration::Format(frameInterval_)},
                                                      {"sampleSize", sampleSize_},
                                                      {"filepath", filepath_}});
  return Ok();
}

// Returns without waiting for the load, which happens in the posted start. If the post is refused,
// no watch on the context is set up either.
void StaticPointcloudAdapter::Run(const Context& ctx) {
  if (!Configured || !ownConfigured_) {
    Log.error("adapter is incorrectly configured");
    return;
  }
  random_.seed(core::Random64());
  {
    // Stored before start is posted, because onFileEvent drops events while there is no run
    // context and the file watch begins inside start.
    const core::MutexLock lock(mu_);
    runCtx_ = ctx;
  }
  if (!Post([this, ctx] { start(ctx); })) {
    return;
  }
  watchers_.Watch(ctx, [this] { stop(); });
}

void StaticPointcloudAdapter::start(const Context& ctx) {
  if (ctx.done()) {
    return;
  }
  // The watch starts before the first load, so that a write to the file
  // between the two is not missed: a write during the load loads the file
  // again once the writes pause.
  startFileWatch(ctx);
  if (auto loaded = loadPoints(ctx); !loaded) {
    Log.error("error loading points", {{"error", loaded.error()}});
    // A file that does not load is not watched.
    std::unique_ptr<filehelpers::FileWatcher> watcher;
    {
      // Taken out under the lock and closed after it is released, since onFileEvent locks mu_ too.
      const core::MutexLock lock(mu_);
      watcher = std::move(watcher_);
    }
    if (watcher != nullptr) {
      watcher->Close();
    }
    // A write during the failed load may already have armed the timer.
    debounce_.stop();
    return;
  }
  SetStateIdle();
  started_ = core::SteadyClock::now();
  // Held from the check to the last ticker made. stop() sets stopped_ under the same lock, so
  // either it finds these tickers and takes them, or this code sees the flag and makes none.
  const core::MutexLock lock(mu_);
  if (stopped_) {
    return;
  }
  // Storing the value is all the tick does: it needs no worker, so an
  // adapter waiting for its file holds no thread.
  uptimeTicker_ = std::make_unique<Ticker>(
      kUptimePeriod,
      [this, started = started_] {
        InstrumentSync("uptime", std::chrono::duration_cast<std::chrono::seconds>(core::SteadyClock::now() - started).count());
      },
      Ticker::Phase::kShared);
  // The on-load mode needs no frame ticker, since loadPoints sends its frame itself.
  if (updateMethod_ == UpdateMethod::kPeriodic) {
    frameTicker_ = std::make_unique<Ticker>(frameInterval_, [this, ctx] {
      // A tick that finds a frame or a load under way is skipped.
      (void)Offer([this, ctx] { (void)sampleAndSendFrame(ctx); });
    });
  }
}

// Reached from the context watch and from the destructor; the first call does the work. The
// members are moved out under the lock and torn down outside it, because the event callback takes
// mu_ as well.
void StaticPointcloudAdapter::stop() {
  std::unique_ptr<Ticker> frames;
  std::unique_ptr<Ticker> uptime;
  std::unique_ptr<filehelpers::FileWatcher> watcher;
  {
    const core::MutexLock lock(mu_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
    frames = std::move(frameTicker_);
    uptime = std::move(uptimeTicker_);
    watcher = std::move(watcher_);
  }
  // The run context carries the component's values, which own this adapter.
  const auto release = [this] {
    const core::MutexLock lock(mu_);
    runCtx_.reset();
  };
  Log.debug("shutting down");
  if (watcher != nullptr) {
    // The source of events is closed before the timer that they arm.
    watcher->Close();
  }
  frames.reset();
  uptime.reset();
  debounce_.stop();
  ShutDown();
  debounce_.stop();  // armed by an event that was being handed over
  release();
  Log.debug("notifying of shutdown");
}

// Clears loadComplete_ first and sets it again after a successful read, so after a failed load
// sampleAndSendFrame refuses to send until a later load succeeds. A call made while a load is
// under way returns Ok without loading.
Status StaticPointcloudAdapter::loadPoints(const Context& ctx) {
  if (loading_) {
    return Ok();
  }
  loadComplete_ = false;
  loading_ = true;
  Status read = Ok();
  // The comparison is case-sensitive: "cloud.OBJ" is refused.
  if (!filepath_.ends_with(".obj")) {
    read = Fail("file has incorrect file extension, expected .obj");
  } else {
    const auto begin = core::SteadyClock::now();
    read = renameOnRead_ ? renameOnRead(ctx, filepath_) : loadPointsFromOBJ(filepath_);
    if (read) {
      loadComplete_ = true;
      InstrumentSync("lastFileLoadDuration", duration::Format(core::SteadyClock::now() - begin));
      InstrumentSync("lastPointsLoaded", loaded_.points.size());
    }
  }
  loading_ = false;
  if (!read) {
    return read;
  }
  // Serves the first load and each reload alike. The frame's status becomes the load's status.
  if (updateMethod_ == UpdateMethod::kOnLoad) {
    return sampleAndSendFrame(ctx);
  }
  return Ok();
}

Status StaticPointcloudAdapter::loadPointsFromOBJ(const std::string& path) {
  auto text = ReadPointFile(path, maxFileBytes_);
  if (!text) {
    Log.error("unable to open file", {{"error", text.error()}, {"filepath", path}});
    return std::unexpected(text.error());
  }
  // Cleared after the file has been read, so an unreadable file leaves the former points in place.
  // ReadOBJVertices appends, so without this a reload would add to the old points.
  loaded_.points.clear();
  loaded_.colors.clear();
  // A scan cut short by an overlong line is logged and still counts as a load, with the vertices
  // before that line.
  if (auto scanned = ReadOBJVertices(*text, loaded_); !scanned) {
    Log.error("error in bufio file scanner when loading .obj", {{"error", scanned.error()}, {"filepath", path}});
  }
  return Ok();
}

// Takes the file away from its writer while reading: it locks the path, renames the file to
// "<path>.copy", releases the lock and loads the copy. What it then finds at the path decides
// whether the copy is deleted or moved back. This works with writers that take the same advisory
// lock; flock does not hold back others.
Status StaticPointcloudAdapter::renameOnRead(const Context& ctx, const std::string& path) {
  const std::string copy = path + ".copy";
  int fd = OpenLockFile(path);
  if (fd < 0) {
    Error err(fmt::format("open {}: {}", path, SystemError(errno)));
    Log.error("unable to acquire lock for file", {{"error", err}, {"filepath", path}});
    return Fail(err);
  }
  // Waits for a writer's lock, but not past the run.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if ((err != EWOULDBLOCK && err != EINTR) || ctx.done()) {
      ::close(fd);
      Error failed(err == EWOULDBLOCK ? std::string("the adapter stops") : SystemError(err));
      Log.error("unable to acquire lock for file", {{"error", failed}, {"filepath", path}});
      return Fail(failed);
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  // Done while the lock is held, so a writer that honours the lock is not halfway through the
  // file. The lock belongs to the open file, not its name, and so survives the rename until the
  // close below.
  if (::rename(path.c_str(), copy.c_str()) != 0) {
    Error err(fmt::format("rename {} {}: {}", path, copy, SystemError(errno)));
    Log.error("error when trying to rename file", {{"error", err}, {"filepath", path}, {"newFilepath", copy}});
    ::close(fd);
    return Fail(err);
  }
  if (::close(fd) != 0) {
    Log.error("unable to release lock for file", {{"error", SystemError(errno)}, {"filepath", path}});
  }
  if (auto read = loadPointsFromOBJ(copy); !read) {
    Log.error("error while operating on renamed file", {{"error", read.error()}, {"filepath", copy}});
    return read;
  }
  // A new file at the path (or its writer's lock) means a writer handed one
  // over: the copy goes. An empty file is the one this attempt made: the
  // copy goes back.
  const int next = OpenLockFile(path);
  if (next < 0) {
    Log.error("error while trying to acquire lock for file", {{"error", SystemError(errno)}, {"filepath", path}});
    // The points are already in memory, so this failure is logged and the load still succeeds.
    return Ok();
  }
  Status result = Ok();
  if (::flock(next, LOCK_EX | LOCK_NB) != 0) {
    // Someone else holds the lock on the file now at the path, which is taken as a writer at work
    // on the next one.
    if (errno == EWOULDBLOCK) {
      if (::unlink(copy.c_str()) != 0) {
        Log.error("error when trying to remove file", {{"error", SystemError(errno)}, {"filepath", copy}});
      }
    } else {
      Log.error("error while trying to acquire lock for file", {{"error", SystemError(errno)}, {"filepath", path}});
    }
  } else {
    struct stat st {};
    if (::fstat(next, &st) != 0) {
      Error err(fmt::format("stat {}: {}", path, SystemError(errno)));
      Log.error("unable to fetch file information", {{"error", err}, {"filepath", path}});
      ::close(next);
      return Fail(err);
    }
    // Any content means a new file has arrived. At size 0 the rename below puts the copy back,
    // replacing the empty file in one step.
    if (st.st_size > 0) {
      if (::unlink(copy.c_str()) != 0) {
        Log.error("error when trying to remove file", {{"error", SystemError(errno)}, {"filepath", copy}});
      }
    } else if (::rename(copy.c_str(), path.c_str()) != 0) {
      Log.error("error when trying to rename file",
                {{"error", SystemError(errno)}, {"filepath", copy}, {"newFilepath", path}});
    }
  }
  if (::close(next) != 0) {
    Error err(fmt::format("close {}: {}", path, SystemError(errno)));
    Log.error("unable to release lock for temporary file", {{"error", err}, {"tempFilepath", path}});
    result = Fail(err);
  }
  return result;
}

// Builds one frame from loaded_ and inserts it. A failed insertion is logged and still returns Ok,
// so it does not make a load fail. When the file held no vertices, an empty frame is inserted.
Status StaticPointcloudAdapter::sampleAndSendFrame(const Context& ctx) {
  if (!loadComplete_) {
    return Fail("can't sample and send frame; load not complete");
  }
  if (OutputMode == kOutputModeDisabled) {
    return Ok();
  }
  const std::size_t n = loaded_.points.size();
  std::vector<Point> points;
  // Uses one index for both lists, which holds because the reader appends a colour with each
  // point.
  const auto add = [&](std::size_t i) {
    Point p;
    const auto& at = loaded_.points[i];
    const auto& c = loaded_.colors[i];
    p.SetLocation(at[0], at[1], at[2]);
    p.SetColor(ColorByte(c[0]), ColorByte(c[1]), ColorByte(c[2]));
    points.push_back(p);
  };
  if (sampleMethod_ == SampleMethod::kAll) {
    points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      add(i);
    }
  } else if (n > 0) {
    // Each draw is uniform over every point, the last one included.
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    // The reservation stops at 2^20 = 1048576 points, so a huge sampleSize does not claim its
    // memory up front; beyond that the vector grows as points are added.
    points.reserve(static_cast<std::size_t>(std::min<std::int64_t>(sampleSize_, std::int64_t{1} << 20)));
    // Points are drawn with replacement: one may appear twice, and 3 loaded points with a
    // sampleSize of 10 still give a frame of 10.
    for (std::int64_t k = 0; k < sampleSize_; ++k) {
      add(pick(random_));
    }
  }
  if (auto inserted = insertPoints(ctx, std::move(points)); !inserted) {
    Log.error("error inserting points into map", {{"error", inserted.error()}});
  }
  return Ok();
}

Status StaticPointcloudAdapter::insertPoints(const Context& ctx, std::vector<Point> points) {
  // The map is held weakly, so it may be gone. The locked pointer keeps it alive until the
  // insertion is done.
  auto map = DynamicMap.lock();
  if (map == nullptr) {
    return Fail("no dynamic map attached");
  }
  // Nodes, edges and points go in within one ReadWrite call. The nodes and edges are requested
  // again for each frame, so no separate set-up step has to come first.
  return map->Map()->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    (void)m.AddNewNode(frame_, "FRAME", {}, {}, {});
    std::vector<graph::NodeOption> options{graph::WithNodeLogger(Log.with({{"node", InstanceName}}))};
    if (VoxelMapConfig) {
      options.push_back(voxelmap::WithVoxelConfig(VoxelMapConfig->Copy()));
    }
    auto [tiler, made] = m.AddNewNode(InstanceName, "voxels.tiler.v1", {}, {}, options);
    // Judged by the node and not by made, whose error matters just when no node came back.
    if (!tiler) {
      return Fail(made ? Error("no node") : made.error(), "failed to create voxel tiler node");
    }
    // The graph hands out a general node, so the cast confirms that it can take points before a
    // frame is given to it.
    auto* ingestor = dynamic_cast<PointIngestor*>(tiler->Raw().get());
    if (ingestor == nullptr) {
      return Fail("voxel tiler was created as wrong type");
    }
    // The identity matrix puts the tiler's origin at the frame's, so the file's coordinates are
    // read as coordinates in frame_.
    const graph::DataMap identity{
        {std::string(graph::kTransformMatrixKey), json({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})}};
    (void)m.AddNewEdge(frame_, InstanceName, std::string(graph::kTransformEdgeType), identity, {}, {});
    (void)m.AddNewEdge(frame_, InstanceName, std::string(kObservationEdge), {}, {}, {});
    // Its length is the number of points it carries.
    auto message = CompileIngestionMessage(std::move(points), std::string(kFrameHeader));
    ingestor->InsertFrame(c, *message);
    return Ok();
  });
}

// Failures are logged and not returned: the adapter then still loads and sends its points, but may
// not notice changes to the file.
void StaticPointcloudAdapter::startFileWatch(const Context& ctx) {
  auto watcher = filehelpers::FileWatcher::NewFileWatcher(
      ctx, Log, filehelpers::FileWatcher::kMinPollingInterval, filehelpers::FileWatcher::kDefaultNonExistentPollingInterval,
      [this](const core::Error& err) { Log.error("error in fsnotify watcher", {{"error", err}}); },
      [this](filehelpers::FileEvent event) { onFileEvent(event); });
  if (watcher == nullptr) {
    Log.error("unable to create a new fsnotify watcher");
    return;
  }
  if (auto added = watcher->Add(filepath_, false); !added) {
    Log.error("unable to add registered filepath to file watcher", {{"error", added.error()}});
  }
  // stop() may have run while the watcher was being made. It is then not stored, and the local
  // pointer destroys it on return.
  const core::MutexLock lock(mu_);
  if (!stopped_) {
    watcher_ = std::move(watcher);
  }
}

void StaticPointcloudAdapter::onFileEvent(const filehelpers::FileEvent& event) {
  // Other operations, such as the renames made by renameOnRead, do not by themselves cause a
  // reload.
  if (!event.Operations.Contains(filehelpers::FileOperation::WRITE) || filehelpers::IsHiddenFile(event.Path)) {
    return;
  }
  std::optional<Context> ctx;
  {
    const core::MutexLock lock(mu_);
    if (stopped_ || !runCtx_) {
      return;
    }
    // Copied under the lock, so the timer's callback keeps a context of its own after stop() has
    // reset the member.
    ctx = runCtx_;
  }
  // Once the writes have paused.
  debounce_.reset(kQuietPeriod, [this, ctx = *ctx] {
    (void)Post([this, ctx] { reload(ctx); });
  });
}

// Runs on the worker through Post, like start. The result of the load is dropped and the state
// returns to idle either way, so a bad file leaves the adapter running and a later write can load
// again.
void StaticPointcloudAdapter::reload(const Context& ctx) {
  Log.debug("file change detected");
  if (!SetStateProcessing()) {
    return;  // stopping
  }
  (void)loadPoints(ctx);
  SetStateIdle();
  Log.debug("points loaded", {{"count", loaded_.points.size()}});
}

// The dependencies are checked before anything is built. The name, type and logger are set before
// the settings are read, because SetConfig already logs. An error in the adapter's own settings
// gets a prefix, one in the common settings is passed on as it is.
Result<std::shared_ptr<Adapter>> NewAdapter(const std::string& name, std::shared_ptr<const ComponentDependencies> deps,
                                            const json& settings, logging::Logger log) {
  if (auto valid = Validate(deps.get()); !valid) {
    return std::unexpected(valid.error());
  }
  auto adapter = std::make_shared<StaticPointcloudAdapter>();
  adapter->InstanceName = name;
  adapter->InstanceType = std::string(kType);
  adapter->ComponentDependencies = std::move(deps);
  adapter->Log = log.with({{"adapter-type", kType}, {"adapter-name", name}});
  if (auto common = adapter->SetCommonConfig(settings); !common) {
    return std::unexpected(common.error());
  }
  if (auto own = adapter->SetConfig(settings); !own) {
    return Fail(own.error(), "error setting adapter configuration");
  }
  return adapter;
}

// May be called repeatedly and from several threads; std::call_once lets one registration through.
void RegisterStaticPointcloudAdapter() {
  static std::once_flag once;
  std::call_once(once, [] { adapters::RegisterAdapter(std::string(kType), NewAdapter); });
}

}  // namespace tarvo::maps::staticpointcloud
