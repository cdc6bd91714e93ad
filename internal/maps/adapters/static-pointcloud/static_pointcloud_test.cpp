/*
 * Runs the adapter on real files in a temporary directory and checks what reaches the map, the log
 * and the instrumentation. The fixture registers a recording node under the tiler's type name, so
 * a frame travels from the file through the adapter's worker into a shared list that the test
 * reads under a mutex. Loads and frames happen on other threads, so the tests start the run and
 * then poll with Eventually. The fixture must attach the map before the run starts, and its
 * destructor cancels the run. The timer test replaces the clock, which makes its ticks exact.
 */
#include "internal/maps/adapters/static-pointcloud/static_pointcloud.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/graph/map.h"
#include "internal/maps/adapters/ros/frame/ros_adapter_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::maps::staticpointcloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ros::testutil::Eventually;

// Holds copies of the points and the header, so a test can look at them after the message given to
// InsertFrame is gone.
struct Frame {
  std::vector<Point> points;
  IngestionHeader header;
};

// What the tiler of the test's map was given.
struct Frames {
  // Frames arrive on the adapter's worker while the test thread reads, so both sides take this
  // lock.
  core::Mutex mu;
  std::vector<Frame> frames TARVO_GUARDED_BY(mu);
  std::optional<VoxelMapConfig> config TARVO_GUARDED_BY(mu);

  std::size_t Count() {
    const core::MutexLock lock(mu);
    return frames.size();
  }
  // Returns a copy made under the lock. With no frame yet it gives a default Frame, so a size
  // check fails cleanly instead of reading back() of an empty vector.
  Frame Last() {
    const core::MutexLock lock(mu);
    return frames.empty() ? Frame{} : frames.back();
  }
};

// A plain node that records the frames it is given, in place of the voxel
// tiler.
class RecordingTiler final : public graph::Node, public PointIngestor {
 public:
  // The inner node keeps the id, data and edges. The frame list is shared with the fixture, so it
  // stays readable whatever the map does with this node.
  RecordingTiler(std::shared_ptr<graph::Node> inner, std::shared_ptr<Frames> frames)
      : inner_(std::move(inner)), frames_(std::move(frames)) {}

  void InsertFrame(const Context&, const IngestionMessage& frame) override {
    const core::MutexLock lock(frames_->mu);
    frames_->frames.push_back({frame.GetPoints(), frame.GetHeader()});
  }
  // Keeps the latest settings only; the optional stays empty until the first call, which lets a
  // test tell "never configured" from default values.
  void SetVoxelConfig(const VoxelMapConfig& config) override {
    const core::MutexLock lock(frames_->mu);
    frames_->config = config;
  }

  // From here on the calls go to the inner node with the access key passed through, so the graph
  // sees an ordinary node and no state is kept twice.
  void AddEdge(graph::XXX k, std::shared_ptr<graph::Edge> e) override { inner_->AddEdge(k, std::move(e)); }
  void Data(graph::XXX k, const graph::DataVisitor& v) const override { inner_->Data(k, v); }
  void Edges(graph::XXX k, const graph::EdgeVisitor& v) const override { inner_->Edges(k, v); }
  void ExternalData(graph::XXX k, const graph::ExternalDataVisitor& v) const override { inner_->ExternalData(k, v); }
  Result<json> GetData(graph::XXX k, std::string_view n) const override { return inner_->GetData(k, n); }
  Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(graph::XXX k,
                                                                     std::string_view n) const override {
    return inner_->GetExternalData(k, n);
  }
  std::string ID() const override { return inner_->ID(); }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  void OnAdded(graph::XXX k, const Context& c) override { inner_->OnAdded(k, c); }
  void OnRemoved(graph::XXX k, const Context& c) override { inner_->OnRemoved(k, c); }
  void RemoveEdge(graph::XXX k, std::string_view id) override { inner_->RemoveEdge(k, id); }
  Status SetData(graph::XXX k, const Context& c, std::string_view n, const json& v) override {
    return inner_->SetData(k, c, n, v);
  }
  Status SetExternalData(graph::XXX k, const Context& c, std::string_view n,
                         std::shared_ptr<const graph::ExternalData> r) override {
    return inner_->SetExternalData(k, c, n, std::move(r));
  }
  std::string Type() const override { return inner_->Type(); }
  Status UnmarshalJSON(std::string_view text) override { return inner_->UnmarshalJSON(text); }

 private:
  std::shared_ptr<graph::Node> inner_;
  std::shared_ptr<Frames> frames_;
};

// Point i lies at X = i, so the X value alone tells which points were drawn. Points(3) is a 9-byte
// comment line and three 8-byte vertex lines, 33 bytes in all.
std::string Points(int n) {
  std::string text = "# points\n";
  for (int i = 0; i < n; ++i) {
    text += "v " + std::to_string(i) + " 0 0\n";
  }
  return text;
}

// Truncates in place, so an existing file stays the same inode and a lock held on it still
// applies. The stream takes no advisory lock itself, and its destructor flushes and closes before
// the function returns.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// The adapter over a map whose tiler records its frames, and the
// instrumentation it published.
struct Fixture {
  // Members are destroyed in reverse order: the fixture's reference to the adapter goes before the
  // map, the published values and their mutex, and the directory goes last. The file path below is
  // built from dir, so it must follow it.
  tarvo::testing::TempDir dir;
  fs::path file = fs::path(dir.path()) / "cloud.obj";
  ros::testutil::Hooks hooks;
  ros::testutil::Logs logs;
  std::shared_ptr<ros::testutil::GraphOnlyMap> map = std::make_shared<ros::testutil::GraphOnlyMap>();
  std::shared_ptr<Frames> frames = std::make_shared<Frames>();
  core::Mutex mu;
  std::map<std::string, json> published TARVO_GUARDED_BY(mu);
  std::shared_ptr<Adapter> adapter;
  std::pair<Context, CancelFunc> run = WithCancel(Context::Background());

  Fixture() {
    // The constructor captures the shared list rather than the fixture, so nodes made by the graph
    // hold no pointer back to it.
    map->graph->RegisterNodeConstructor(
        "voxels.tiler.v1",
        [frames = frames](std::weak_ptr<graph::Map> m, graph::ContentChangeHook hook, const std::string& id,
                          const std::string& type, const graph::DataMap& data, const graph::ExternalDataMap& ext,
                          std::span<const graph::NodeOption> options) -> Result<std::shared_ptr<graph::Node>> {
          // The inner node is made without options; they are applied to the recorder below
          // instead, so that whatever they call lands on its overrides.
          auto inner = graph::NewDefaultNode(std::move(m), std::move(hook), id, type, data, ext, {});
          if (!inner) {
            return std::unexpected(inner.error());
          }
          auto node = std::make_shared<RecordingTiler>(*inner, frames);
          for (const auto& option : options) {
            (void)option(*node);
          }
          return std::shared_ptr<graph::Node>(node);
        },
        {});
  }
  ~Fixture() { run.second(); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // Fills in the fixture's file only when the key is absent. A "filepath" of the wrong type is
  // left as it is, which the settings test relies on.
  Result<std::shared_ptr<Adapter>> Make(json settings) {
    if (!settings.contains("filepath")) {
      settings["filepath"] = file.string();
    }
    // A copy of the dependencies, so replacing the hook changes nothing in those of hooks. The
    // hook captures this, which is why the fixture cannot be copied.
    auto deps = std::make_shared<ComponentDependencies>(*hooks.Deps());
    deps->InstrumentSync = [this](const std::string& key, const json& value) {
      const core::MutexLock lock(mu);
      published[key] = value;
    };
    return NewAdapter("cloud", deps, settings, logs.log);
  }
  // Run has to return while the adapter goes on working, since the context is cancelled only by
  // the destructor. A failed ASSERT_TRUE leaves this function, not the calling test.
  void Start(const json& settings) {
    auto made = Make(settings);
    ASSERT_TRUE(made) << made.error().what();
    adapter = *made;
    adapter->Attach(map);
    adapter->Run(run.first);
  }
  // Gives JSON null for a key not published yet. Null equals no number, so a poll such as "== 10"
  // simply stays false until the value arrives.
  json Published(const std::string& key) {
    const core::MutexLock lock(mu);
    auto it = published.find(key);
    return it == published.end() ? json() : it->second;
  }
  // Copies type and end ids into plain strings inside the read, so nothing refers to the graph's
  // accessors after it ends.
  std::vector<std::tuple<std::string, std::string, std::string>> Edges() {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    EXPECT_TRUE(map->graph->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
      m.Edges().Run([&](const graph::EdgeReadAccessor& e) {
        out.emplace_back(e.Type(), e.From().ID(), e.To().ID());
        return true;
      });
      return Ok();
    }));
    return out;
  }
};

// The mixed case of "OnLoad" also checks that case is ignored; "all" makes the number of points in
// a frame predictable.
const json kOnLoadAll = {{"frame", "site"}, {"updateMethod", "OnLoad"}, {"sampleMethod", "all"}};

TEST(StaticPointcloud, SettingsRefusedOrLeftUnconfigured) {
  Fixture f;
  // These are refused by NewAdapter before anything runs, so one fixture serves them all. "0s" and
  // "-1s" do parse, to 0 and -1000 ms, and fail the 1 ms minimum. The outputMode error comes from
  // the common settings and has another prefix.
  for (const auto& [settings, want] : std::vector<std::pair<json, std::string>>{
           {{{"frame", "site"}, {"sampleSize", -5}},
            "error setting adapter configuration: sampleSize must not be negative: -5"},
           {{{"frame", "site"}, {"updateInterval", "0s"}},
            "error setting adapter configuration: updateInterval must be at least 1ms: 0s"},
           {{{"frame", "site"}, {"updateInterval", "-1s"}},
            "error setting adapter configuration: updateInterval must be at least 1ms: -1s"},
           {{{"frame", "site"}, {"outputMode", "paint"}}, "failed to parse outputMode: unknown outputMode: paint"},
       }) {
    SCOPED_TRACE(settings.dump());
    auto made = f.Make(settings);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().what(), want);
  }
  // The first case lacks a frame and has a numeric path, the second has an interval that does not
  // parse. Each gets its own fixture because the log line is counted exactly. It is checked
  // without polling, so Run must log it before returning.
  for (const json& settings : {json{{"filepath", 3}}, json{{"frame", "site"}, {"updateInterval", "soon"}}}) {
    SCOPED_TRACE(settings.dump());
    Fixture g;
    g.Start(settings);
    EXPECT_FALSE(static_cast<StaticPointcloudAdapter&>(*g.adapter).OwnConfigured());
    EXPECT_EQ(g.logs.out->count("adapter is incorrectly configured"), 1u);
  }
}

TEST(StaticPointcloud, AFrameAfterEveryLoadWithTheFileContent) {
  Fixture f;
  // A plain vertex, one with a colour and one with two coordinates: all three count as points. The
  // colour 1 0.5 0 becomes 255, 127, 0, because 0.5 * 255 = 127.5 is cut, not rounded.
  WriteFile(f.file, "v 1 2 3\nv 1 2 3 1 0.5 0\nv 4 5\n");
  f.Start(kOnLoadAll);
  ASSERT_TRUE(Eventually([&] { return f.frames->Count() == 1; }));
  const Frame first = f.frames->Last();
  ASSERT_EQ(first.points.size(), 3u);
  EXPECT_EQ(first.header.Length, 3u);
  EXPECT_EQ(first.header.FrameID, "static_ingestion");
  EXPECT_EQ(first.points[1].Location().Z, 3);
  const auto c = first.points[1].Color();
  EXPECT_EQ(std::tuple(c.R, c.G, c.B), std::tuple(255, 127, 0));
  EXPECT_EQ(first.points[2].Location().Y, 5);
  EXPECT_EQ(f.Published("adapters/cloud/lastPointsLoaded"), 3);
  EXPECT_TRUE(f.Published("adapters/cloud/lastFileLoadDuration").is_string());
  {
    const core::MutexLock lock(f.frames->mu);
    ASSERT_TRUE(f.frames->config.has_value()) << "the tiler gets the voxel settings";
    EXPECT_EQ(f.frames->config->OctreeDepth, 8);
  }
  using E = std::tuple<std::string, std::string, std::string>;
  // Already in sorted order, as upper case "T" sorts before lower case "f". The edges read from
  // the map are sorted before comparing, so their order in the graph does not matter.
  const std::vector<E> edges = {E{"TRANSFORM", "site", "cloud"},
                                E{"files.staticpointcloud.observation.v1", "site", "cloud"}};
  auto got = f.Edges();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, edges);

  // A change of the file: loaded again once the writes pause, the nodes and
  // edges reused.
  WriteFile(f.file, Points(2));
  // Truncating and writing are separate changes to the file. The quiet period joins them into one
  // load; a load between them would make the second frame an empty one.
  ASSERT_TRUE(Eventually([&] { return f.frames->Count() == 2; }));
  EXPECT_EQ(f.frames->Last().points.size(), 2u);
  got = f.Edges();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, edges);
}

TEST(StaticPointcloud, RandomSamplesOnTheTimer) {
  // Declared before the fixture, so the manual clock is in place before the adapter makes its
  // timers and outlives them in the fixture.
  ScopedManualClock clock;
  Fixture f;
  WriteFile(f.file, Points(10));
  f.Start({{"frame", "site"}, {"updateInterval", "500ms"}});
  ASSERT_TRUE(Eventually([&] { return f.Published("adapters/cloud/lastPointsLoaded") == 10; }));
  EXPECT_EQ(f.frames->Count(), 0u) << "frames come on the timer only";
  for (std::size_t tick = 1; tick <= 2; ++tick) {
    // Waits until the ticker is armed for the next 500 ms before moving the clock. Advancing
    // earlier could pass the moment before the ticker waits for it, and the frame would not come.
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 500ms));
    clock.Advance(500ms);
    ASSERT_TRUE(Eventually([&] { return f.frames->Count() == tick; }));
  }
  const Frame sample = f.frames->Last();
  // The sample is larger than the file: 1000 independent draws from 10 points, so points repeat.
  // The chance that some point is never drawn is about 10 * 0.9^1000, or 1e-45, so the count of 10
  // below is reliable.
  ASSERT_EQ(sample.points.size(), 1000u);
  EXPECT_EQ(sample.header.Length, 1000u);
  std::set<double> drawn;
  for (const auto& p : sample.points) {
    drawn.insert(p.Location().X);
  }
  EXPECT_EQ(drawn.size(), 10u) << "every point can be drawn, the last one too";
}

TEST(StaticPointcloud, EdgeCasesOfTheFile) {
  {
    SCOPED_TRACE("an empty file gives an empty frame");
    Fixture f;
    WriteFile(f.file, "");
    // A sample size of 5 with nothing to draw from must give no points rather than index an empty
    // list.
    f.Start({{"frame", "site"}, {"updateMethod", "onchange"}, {"sampleSize", 5}});
    ASSERT_TRUE(Eventually([&] { return f.frames->Count() == 1; }));
    EXPECT_TRUE(f.frames->Last().points.empty());
    EXPECT_EQ(f.frames->Last().header.Length, 0u);
  }
  {
    SCOPED_TRACE("disabled: loaded and published, nothing in the map");
    Fixture f;
    WriteFile(f.file, Points(4));
    json settings = kOnLoadAll;
    settings["outputMode"] = "disabled";
    f.Start(settings);
    ASSERT_TRUE(Eventually([&] { return f.Published("adapters/cloud/lastPointsLoaded") == 4; }));
    EXPECT_EQ(f.frames->Count(), 0u);
    EXPECT_TRUE(f.Edges().empty());
  }
  {
    SCOPED_TRACE("the extension must be .obj exactly");
    Fixture f;
    // The file exists and holds four points, so the extension alone can cause the failure. It is
    // found at the first load, not when the adapter is made.
    const fs::path upper = fs::path(f.dir.path()) / "cloud.OBJ";
    WriteFile(upper, Points(4));
    json settings = kOnLoadAll;
    settings["filepath"] = upper.string();
    f.Start(settings);
    ASSERT_TRUE(Eventually([&] { return f.logs.out->count("error loading points") == 1; }));
    EXPECT_EQ(f.logs.out->count("file has incorrect file extension, expected .obj"), 1u);
    EXPECT_EQ(f.frames->Count(), 0u);
  }
  {
    SCOPED_TRACE("a FIFO is not read");
    Fixture f;
    // The pipe has no writer, so an ordinary blocking open for reading would hang the worker.
    ASSERT_EQ(::mkfifo(f.file.c_str(), 0600), 0);
    f.Start(kOnLoadAll);
    ASSERT_TRUE(Eventually([&] { return f.logs.out->count("error loading points") == 1; }));
    EXPECT_EQ(f.logs.out->count("unable to open file"), 1u);
  }
  {
    SCOPED_TRACE("a file over the bound is not read");
    Fixture f;
    // Points(100) is 9 + 10 * 8 + 90 * 9 = 899 bytes, well over the bound of 64.
    WriteFile(f.file, Points(100));
    json settings = kOnLoadAll;
    settings["maxFileBytes"] = 64;
    f.Start(settings);
    ASSERT_TRUE(Eventually([&] { return f.logs.out->count("error loading points") == 1; }));
    EXPECT_EQ(f.frames->Count(), 0u);
  }
}

TEST(StaticPointcloud, RenameOnRead) {
  json settings = kOnLoadAll;
  settings["renameFileOnRead"] = true;
  {
    SCOPED_TRACE("no writer: the file is back at its path");
    Fixture f;
    WriteFile(f.file, Points(3));
    f.Start(settings);
    ASSERT_TRUE(Eventually([&] { return f.frames->Count() == 1; }));
    EXPECT_EQ(f.frames->Last().points.size(), 3u);
    // Checked right after the frame without polling, so the file must be back at its path before
    // the frame is sent.
    EXPECT_EQ(fs::file_size(f.file), Points(3).size());
    EXPECT_FALSE(fs::exists(f.file.string() + ".copy"));
  }
  {
    SCOPED_TRACE("no file: an empty one is made and stays");
    Fixture f;
    f.Start(settings);
    ASSERT_TRUE(Eventually([&] { return f.frames->Count() == 1; }));
    EXPECT_TRUE(f.frames->Last().points.empty());
    ASSERT_TRUE(fs::exists(f.file));
    EXPECT_EQ(fs::file_size(f.file), 0u);
    EXPECT_FALSE(fs::exists(f.file.string() + ".copy"));
  }
  {
    SCOPED_TRACE("a writer's lock: the load waits for it and takes the new file");
    Fixture f;
    WriteFile(f.file, Points(3));
    // A flock lock belongs to the open file description, so this descriptor blocks the adapter's
    // own one even within one process.
    const int fd = ::open(f.file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    f.Start(settings);
    // Rewrites the locked file in place, so the five points are there before the lock is released
    // by closing the descriptor.
    WriteFile(f.file, Points(5));
    EXPECT_EQ(f.frames->Count(), 0u);
    ::close(fd);
    // At least one, not exactly one: the changes to the file may cause a further load.
    ASSERT_TRUE(Eventually([&] { return f.frames->Count() >= 1; }));
    EXPECT_EQ(f.frames->Last().points.size(), 5u);
    EXPECT_FALSE(fs::exists(f.file.string() + ".copy"));
  }
}

}  // namespace
}  // namespace tarvo::maps::staticpointcloud
