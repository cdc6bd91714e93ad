// The media settings, the two uploaders over a store stand-in, and the
// manager over a fake router: the storage reply, the handling of reported
// files in order, and the progress topic.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/dji/functions/media/filesync/filesync.h"
#include "internal/dji/functions/media/media.h"
#include "internal/dji/functions/media/thirdparty/thirdparty.h"
#include "internal/dji/object-storage/stub_client_test_util.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "testing/dji/fake_router.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::media {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Reads in binary so that no line ending is translated. A file that cannot be opened gives an
// empty text, which then fails the caller's comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names are sorted because directory iteration has no defined order. A directory that does not
// exist throws, so an empty result also shows that the directory was made.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A store with objects in memory; records every object asked for.
class MemoryStore final : public testing::StubStoreClient {
 public:
  // Looked up by key alone, without the bucket. This map and the settings below are not guarded by
  // the lock, so a test fills them in before the manager's thread starts.
  std::map<std::string, std::string> objects;
  Status open_result = Ok();
  // Downloads wait for the end of their context (a slow store).
  bool block = false;
  // Empty: no store is configured.
  std::string endpoint = "https://store.example:9000";

  // Returns a copy taken under the lock, as the worker may be adding to the list while a test
  // polls it.
  std::vector<std::string> Fetched() {
    const core::MutexLock lock(mu_);
    return fetched_;
  }
  std::vector<std::string> Opened() {
    const core::MutexLock lock(mu_);
    return opened_;
  }

  std::string Endpoint() const override { return endpoint; }
  Status FGetObject(const Context& ctx, const std::string& bucket, const std::string& key, const std::string& path,
                    const objectstorage::GetOptions&) override {
    {
      const core::MutexLock lock(mu_);
      // Recorded as "bucket/key" before the outcome is known, so failed and blocked downloads are
      // listed too.
      fetched_.push_back(bucket + "/" + key);
    }
    // Stands for a download that ends only by cancellation: it holds the calling worker until the
    // context ends and then returns the context's error.
    if (block) {
      ctx.wait();
      return Fail(ctx.status().error());
    }
    auto it = objects.find(key);
    if (it == objects.end()) {
      // Carries the store's own error value, so that callers can recognize it with is() after more
      // text has been put in front.
      return Fail(Error(objectstorage::ErrObjectNotFound));
    }
    std::ofstream(path, std::ios::binary) << it->second;
    return Ok();
  }
  Status OpenBucket(const Context&, const std::string& bucket, int days) override {
    const core::MutexLock lock(mu_);
    // Bucket and expiry days are joined into one text, for example "dock-media 30".
    opened_.push_back(bucket + " " + std::to_string(days));
    return open_result;
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> fetched_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> opened_ TARVO_GUARDED_BY(mu_);
};

// The position attributes of a file, "lat lon alt".
std::string LatLonAlt(const std::string& path) {
  // A missing attribute reads as empty text here, so a file without a position gives just the two
  // separating spaces.
  auto values = files::ExtendedAttributeList(path).values;
  return values["lat"] + " " + values["lon"] + " " + values["alt"];
}

// A context whose registry holds the agent's directories.
Context WithPaths(const std::string& cache) {
  // filesync::Configure takes the cache directory from this registry: with cache "/cache" the data
  // directory becomes "/cache/data".
  auto registry = std::make_shared<dependency::Registry>(nullptr);
  dependency::Register<::tarvo::types::Paths>(*registry, ::tarvo::types::NewPaths("/config", cache, "/tmp"), dependency::ComponentScope);
  return dependency::WithRegistry(Context::Background(), registry);
}

TEST(MediaNumbers, AreTheShortestDecimalTextWithoutExponent) {
  // The pairs cover the awkward cases: negative zero loses its sign, 1e21 and 1e-7 are written out
  // in full, and 0.1 + 0.2 needs all its 17 digits to read back as the same value. The literal
  // 22.543210987654321 has more digits than it needs and comes out one shorter.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},         {-0.0, "0"},          {47.5, "47.5"},         {-122.25, "-122.25"},
      {12.5, "12.5"},     {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {22.543210987654321, "22.54321098765432"},
      {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(filesync::NumberText(v), text) << v;
  }
}

TEST(MediaEvents, AWholeNumberBeyondItsRangeRejectsTheReport) {
  // Empty and missing objects are accepted, so a report with little more than a result still
  // parses.
  auto ok = ParseEventFileUpload(R"({"result":3,"file":{"ext":{},"metadata":{"created_time":"x"}}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  EXPECT_EQ(ok->Result, 3);
  // 2^64 - 1 would read as -1, 2^63 as INT64_MIN.
  for (const char* beyond : {R"({"result":18446744073709551615})", R"({"progress":9223372036854775808})",
                             R"({"flight_task":{"expected_file_count":18446744073709551615}})"}) {
    // Missing keys are no error, so the number out of range is the one thing in these bodies that
    // can cause the rejection.
    EXPECT_FALSE(ParseEventFileUpload(beyond).has_value()) << beyond;
  }
}

TEST(MediaFiles, TakeTheLastElementAndTheTypeByExtension) {
  EXPECT_EQ(filesync::FileName("a/b/DJI_1.JPG"), "DJI_1.JPG");
  EXPECT_EQ(filesync::FileName("DJI_1.JPG"), "DJI_1.JPG");
  // A trailing slash leaves an empty last element, and the dot names would point at a directory;
  // all of them must give an empty name.
  for (const char* none : {"", ".", "..", "a/..", "a/", "a/."}) {
    EXPECT_EQ(filesync::FileName(none), "") << none;
  }
  struct Case {
    std::string name, type;
    const char* level;  // of the log line, or none
  };
  // The fallbacks of a default configuration are "photoReport" and "video", which are the types
  // expected below.
  const filesync::Config cfg;
  // The extension is compared without regard to case and belongs to the last path element, so
  // "dir.mp4/file" has none and is taken for a photo. Known photo and video extensions log
  // nothing, "MRK" logs at debug, and an unknown or absent extension logs a warning.
  for (const Case& c : std::vector<Case>{{"x.JPG", "photoReport", nullptr},
                                         {"x.jpeg", "photoReport", nullptr},
                                         {"x.png", "photoReport", nullptr},
                                         {"x.MP4", "video", nullptr},
                                         {"x.MRK", "photoReport", "debug"},
                                         {"x.txt", "photoReport", "warn"},
                                         {"noext", "photoReport", "warn"},
                                         {"dir.mp4/file", "photoReport", "warn"}}) {
    // A new component for each name keeps the log of one case out of the next.
    testing::FakeComponent cmpt;
    EXPECT_EQ(filesync::MediaType(cfg, cmpt.GetLogger("media"), c.name), c.type) << c.name;
    const bool logged = cmpt.Logged("cannot guess plan type; assuming photo media type") > 0;
    EXPECT_EQ(logged, c.level != nullptr) << c.name;
    if (c.level != nullptr) {
      const auto lines = cmpt.Lines();
      ASSERT_FALSE(lines.empty());
      // Looks for the level in the JSON text of the newest line, which is the one MediaType has
      // just written.
      EXPECT_NE(lines.back().find(std::string("\"level\":\"") + c.level + "\""), std::string::npos) << lines.back();
    }
  }
}

TEST(MediaConfigure, DefaultsComeFromTheAgentAndEachMissingKeyIsLogged) {
  testing::FakeComponent cmpt;
  // The settings hold no "media" section at all, so the mode, the switch and the filesync keys all
  // come from defaults.
  auto cfg = Configure(WithPaths("/cache"), cmpt, json::object());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->DownloadEnabled);
  // The concrete type of the configuration shows which mode was chosen; the cast gives null for
  // another mode.
  auto* fs = dynamic_cast<filesync::Config*>(cfg->Uploader.get());
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->BucketName, "dock-media");
  EXPECT_EQ(fs->ObjectPrefix, "proj/robot-1");
  EXPECT_EQ(fs->ObjectExpiryDays, 30);
  EXPECT_EQ(fs->EdgeDataDir, "/cache/data");
  // The missing section is reported in one line, which also stands for the missing "uploadMode";
  // that key is therefore not in the list below.
  EXPECT_EQ(cmpt.Logged("invalid/missing 'media' specified in agent settings; using default upload mode"), 1U);
  for (const char* key : {"downloadEnabled", "bucketName", "objectPrefix", "objectExpiryDays", "dataDirectory",
                          "photoTypeFallback", "videoTypeFallback"}) {
    EXPECT_EQ(cmpt.Logged(std::string("invalid/missing '") + key + "' specified in agent settings; using default"), 1U)
        << key;
  }
}

TEST(MediaConfigure, AnUnusableModeOrSwitchKeepsTheDefaultAndSaysWhichInItsLine) {
  // Each key is unusable in two ways: the mode is once too short and once a number, the switch
  // once a text and once null. None of them may fail the configuration.
  for (const json& section : {json{{"uploadMode", ""}, {"downloadEnabled", "no"}},
                              json{{"uploadMode", 3}, {"downloadEnabled", nullptr}}}) {
    SCOPED_TRACE(section.dump());
    testing::FakeComponent cmpt;
    auto cfg = Configure(WithPaths("/cache"), cmpt, {{"media", section}});
    ASSERT_TRUE(cfg.has_value());
    EXPECT_TRUE(cfg->DownloadEnabled);
    EXPECT_NE(dynamic_cast<filesync::Config*>(cfg->Uploader.get()), nullptr);
    int seen = 0;
    // The lines are parsed instead of searched as text, so that the default is checked in the very
    // line that reports its key.
    for (const std::string& line : cmpt.Lines()) {
      const json j = json::parse(line);
      if (j["msg"] == "invalid/missing 'uploadMode' specified in agent settings; using default upload mode") {
        EXPECT_EQ(j["uploadMode"], "filesync");
        ++seen;
      } else if (j["msg"] == "invalid/missing 'downloadEnabled' specified in agent settings; using default") {
        EXPECT_EQ(j["downloadEnabled"], true);
        ++seen;
      }
    }
    // Two in total, one line for the mode and one for the switch, so neither was left out or
    // logged twice.
    EXPECT_EQ(seen, 2);
  }
}

TEST(MediaConfigure, ReadsTheFilesyncKeys) {
  struct Case {
    json section;
    std::string prefix;
    int days;
  };
  // Slashes around the prefix are stripped, so "//" becomes empty. An empty prefix is a valid
  // choice and does not bring back the default "proj/robot-1". The days are cut to a whole number,
  // 7.9 giving 7, while zero, a negative number and a text keep 30.
  for (const Case& c : std::vector<Case>{{{{"objectPrefix", "/site/a/"}}, "site/a", 30},
                                         {{{"objectPrefix", ""}}, "", 30},
                                         {{{"objectPrefix", "//"}, {"objectExpiryDays", 7.9}}, "", 7},
                                         {{{"objectExpiryDays", 0}}, "proj/robot-1", 30},
                                         {{{"objectExpiryDays", -3}}, "proj/robot-1", 30},
                                         {{{"objectExpiryDays", "7"}}, "proj/robot-1", 30}}) {
    testing::FakeComponent cmpt;
    auto cfg = Configure(WithPaths("/cache"), cmpt, json{{"media", c.section}});
    ASSERT_TRUE(cfg.has_value()) << c.section.dump();
    auto* fs = dynamic_cast<filesync::Config*>(cfg->Uploader.get());
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->ObjectPrefix, c.prefix) << c.section.dump();
    EXPECT_EQ(fs->ObjectExpiryDays, c.days) << c.section.dump();
  }
}

TEST(MediaConfigure, ModesAndDownloads) {
  struct Case {
    json media;
    std::string error;  // empty: configured
    bool download;
  };
  // An empty mode falls back to the default, but a mode in the wrong case is an error. The text
  // "false" does not switch downloads off, while the boolean does. The last case gets as far as
  // the thirdparty configuration, which insists on an endpoint.
  for (const Case& c : std::vector<Case>{{{{"uploadMode", ""}}, "", true},
                                         {{{"uploadMode", "FileSync"}}, "invalid upload mode", true},
                                         {{{"downloadEnabled", "false"}}, "", true},
                                         {{{"downloadEnabled", false}}, "", false},
                                         {{{"uploadMode", "thirdparty"}},
                                          "invalid/missing 'endpoint' specified in agent settings for thirdparty uploader",
                                          true}}) {
    testing::FakeComponent cmpt;
    auto cfg = Configure(WithPaths("/cache"), cmpt, json{{"media", c.media}});
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.has_value()) << c.media.dump();
      EXPECT_EQ(cfg.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << c.media.dump();
    EXPECT_EQ(cfg->DownloadEnabled, c.download) << c.media.dump();
    // The notice about files left in the bucket must appear exactly when downloads are off.
    EXPECT_EQ(cmpt.Logged("media download disabled; files will be left in the staging bucket"), c.download ? 0U : 1U);
  }
}

// Gives the secret and the token recognizable values and then looks for them in the whole log.
TEST(MediaConfigure, ThirdpartyKeepsItsSecretsOutOfTheLog) {
  testing::FakeComponent cmpt;
  auto cfg = Configure(WithPaths("/cache"), cmpt,
                       json{{"media",
                             {{"uploadMode", "thirdparty"},
                              {"endpoint", "https://other.example"},
                              {"keyId", "other-id"},
                              {"keySecret", "other-secret-value"},
                              {"sessionToken", "other-token-value"},
                              {"keyExpireTime", "60"},
                              {"objectPrefix", "/p/"}}}});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().what();
  auto* tp = dynamic_cast<thirdparty::Config*>(cfg->Uploader.get());
  ASSERT_NE(tp, nullptr);
  // The setting was the text "60", not a number, so the default of 3600 is kept and reported. The
  // prefix "/p/" loses its slashes as in the filesync mode.
  EXPECT_EQ(tp->KeyExpireTime, 3600);
  EXPECT_EQ(tp->ObjectPrefix, "p");
  EXPECT_EQ(tp->BucketName, "dji-dock-media");
  EXPECT_EQ(cmpt.Logged("invalid/missing 'keyExpireTime' specified in agent settings; using defaults"), 1U);
  EXPECT_EQ(cmpt.Logged("parsed thirdparty uploader configuration"), 1U);
  // Checks all lines, including the one that reports the parsed configuration, where a leak would
  // be most likely.
  for (const auto& line : cmpt.Lines()) {
    EXPECT_EQ(line.find("other-secret-value"), std::string::npos) << line;
    EXPECT_EQ(line.find("other-token-value"), std::string::npos) << line;
  }
  // Its uploader touches nothing and always succeeds.
  auto up = tp->NewUploader(Context::Background(), cmpt.GetLogger("media"), nullptr, nullptr);
  // The uploader was made with a null store client and no position function, so its success shows
  // that it needs neither.
  ASSERT_TRUE(up.has_value());
  EXPECT_TRUE((*up)->Upload({.Name = "x.jpg", .ObjectKey = "elsewhere/x.jpg"}).has_value());
  EXPECT_EQ((*up)->Endpoint(), "https://other.example");
  EXPECT_EQ((*up)->KeySecret(), "other-secret-value");
}

// Runs the filesync uploader directly, without a manager, over a store in memory and a temporary
// data directory.
class Filesync : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.EdgeDataDir = dir_.path() + "/data";
    cfg_.ObjectPrefix = "proj/robot";
    // Two objects share the last element DJI_0001.JPG but differ in content, so a test can tell
    // which of them ended up under which name. The last key lies outside the prefix and exists in
    // the store, so refusing it cannot be mistaken for not finding it.
    store_->objects = {{"proj/robot/f1/DJI_0001.JPG", "photo one"},
                       {"proj/robot/f2/DJI_0001.JPG", "photo two"},
                       {"proj/robot/f1/DJI_0002.MP4", "video"},
                       {"other/robot/DJI_0009.JPG", "not ours"}};
  }
  // The dock position given here differs from the positions in the reports, so the attributes show
  // which of the two was used. A failure returns null, and the caller's assertion then ends the
  // test.
  std::shared_ptr<base::Uploader> Make() {
    auto up = cfg_.NewUploader(Context::Background(), cmpt_.GetLogger("media"), store_,
                               [] { return property::Position{.Latitude = 1.5, .Longitude = 2.25, .Altitude = 100}; });
    EXPECT_TRUE(up.has_value()) << up.error().what();
    return up ? *up : nullptr;
  }
  std::string Upload(const std::string& name) { return cfg_.EdgeDataDir + "/upload/" + name; }
  std::map<std::string, std::string> Attrs(const std::string& path) { return files::ExtendedAttributeList(path).values; }

  tarvo::testing::TempDir dir_;
  testing::FakeComponent cmpt_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  filesync::Config cfg_;
};

TEST_F(Filesync, LabelsEachFileAndMovesItIntoUpload) {
  auto up = Make();
  ASSERT_NE(up, nullptr);
  // The bucket is opened while the uploader is made, before any upload, with the default name and
  // expiry.
  EXPECT_EQ(store_->Opened(), std::vector<std::string>{"dock-media 30"});
  ASSERT_TRUE(up->Upload({.Name = "f1/DJI_0001.JPG", .ObjectKey = "proj/robot/f1/DJI_0001.JPG", .FlightId = "F",
                          .ExpectedFileCount = 22, .Position = {.Latitude = 0, .Longitude = 0, .Altitude = 12.5}})
                  .has_value());
  EXPECT_EQ(ReadFile(Upload("DJI_0001.JPG")), "photo one");
  // The whole map is compared, so a surplus attribute fails the test as well as a missing one.
  EXPECT_EQ(Attrs(Upload("DJI_0001.JPG")),
            (std::map<std::string, std::string>{{"bm-plan-id", "F"},
                                                {"bm-plan-name", "F-photoReport"},
                                                {"bm-media-type", "photoReport"},
                                                {"lat", "0"},
                                                {"lon", "0"},
                                                {"alt", "12.5"},
                                                {"batch-size", "22"}}));
  // The file was moved and not copied, so nothing stays behind in the first directory.
  EXPECT_TRUE(Names(cfg_.EdgeDataDir + "/raw").empty());
  // Latitude and longitude are zero, but the altitude of 12.5 is set. That counts as a position of
  // the file's own, so the dock's is not used.
  EXPECT_EQ(cmpt_.Logged("using Dock position"), 0U);
}

TEST_F(Filesync, FallsBackToTheDockPositionAndLeavesEmptyValuesOut) {
  auto up = Make();
  ASSERT_NE(up, nullptr);
  // The report has no flight id, no file count and no position, which are the values whose
  // handling is checked next.
  ASSERT_TRUE(up->Upload({.Name = "DJI_0002.MP4", .ObjectKey = "proj/robot/f1/DJI_0002.MP4"}).has_value());
  // The empty flight id leaves "bm-plan-id" out, and the plan name becomes "" + "-" + "video". A
  // count of zero is written as "0", which is not empty, so "batch-size" stays.
  EXPECT_EQ(Attrs(Upload("DJI_0002.MP4")),
            (std::map<std::string, std::string>{{"bm-plan-name", "-video"},
                                                {"bm-media-type", "video"},
                                                {"lat", "1.5"},
                                                {"lon", "2.25"},
                                                {"alt", "100"},
                                                {"batch-size", "0"}}));
  EXPECT_EQ(cmpt_.Logged("no position in video file metadata; using Dock position"), 1U);
  ASSERT_TRUE(up->Upload({.Name = "DJI_0001.JPG", .ObjectKey = "proj/robot/f1/DJI_0001.JPG", .FlightId = "F"})
                  .has_value());
  // The log line names the media type, so the photo has a message of its own and is counted apart
  // from the video.
  EXPECT_EQ(cmpt_.Logged("no position in photo file metadata; using Dock position"), 1U);
  EXPECT_EQ(Attrs(Upload("DJI_0001.JPG"))["lat"], "1.5");
}

TEST_F(Filesync, ASecondFileOfATakenNameGetsANumberAndBothStay) {
  auto up = Make();
  ASSERT_NE(up, nullptr);
  // The third report repeats the first key. It is stored again under a further number, because the
  // name is what collides and equal keys are not merged.
  for (const char* key : {"proj/robot/f1/DJI_0001.JPG", "proj/robot/f2/DJI_0001.JPG", "proj/robot/f1/DJI_0001.JPG"}) {
    ASSERT_TRUE(up->Upload({.Name = "DJI_0001.JPG", .ObjectKey = key, .FlightId = "F"}).has_value()) << key;
  }
  // In sorted order the numbered names come first, because '-' sorts before '.'.
  EXPECT_EQ(Names(cfg_.EdgeDataDir + "/upload"),
            (std::vector<std::string>{"DJI_0001-1.JPG", "DJI_0001-2.JPG", "DJI_0001.JPG"}));
  // The first file keeps its content: a later one is moved beside it and never over it.
  EXPECT_EQ(ReadFile(Upload("DJI_0001.JPG")), "photo one");
  EXPECT_EQ(ReadFile(Upload("DJI_0001-1.JPG")), "photo two");
}

TEST_F(Filesync, RefusesReportsItCannotServeAndLeavesNothingBehind) {
  auto up = Make();
  ASSERT_NE(up, nullptr);
  // This key lies within the prefix, so it passes the checks and fails at the store.
  auto missing = up->Upload({.Name = "gone.jpg", .ObjectKey = "proj/robot/gone.jpg"});
  ASSERT_FALSE(missing.has_value());
  // The cause can still be recognized although the message has gained a prefix.
  EXPECT_TRUE(missing.error().is(objectstorage::ErrObjectNotFound));
  EXPECT_EQ(missing.error().what(), "failed to copy file from object storage: The specified key does not exist.");

  auto outside = up->Upload({.Name = "DJI_0009.JPG", .ObjectKey = "other/robot/DJI_0009.JPG"});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().what(), "object key outside the media prefix");
  // A key that only begins like the prefix is outside it too.
  EXPECT_FALSE(up->Upload({.Name = "x.jpg", .ObjectKey = "proj/robotics/x.jpg"}).has_value());
  // The key is good in these cases and only the name is unusable: empty, the parent directory, or
  // a last element of a single dot.
  for (const char* name : {"", "..", "f1/."}) {
    EXPECT_FALSE(up->Upload({.Name = name, .ObjectKey = "proj/robot/f1/DJI_0001.JPG"}).has_value()) << name;
  }
  // One download in all: the other reports were refused before the store was asked.
  EXPECT_EQ(store_->Fetched(), std::vector<std::string>{"dock-media/proj/robot/gone.jpg"});
  // A failed download must not leave a partial file, neither where it was fetched to nor where
  // finished files are picked up.
  EXPECT_TRUE(Names(cfg_.EdgeDataDir + "/raw").empty());
  EXPECT_TRUE(Names(cfg_.EdgeDataDir + "/upload").empty());
}

TEST_F(Filesync, CreationFailsOnTheDirectoryOrTheBucket) {
  std::ofstream(dir_.path() + "/file") << "x";
  // A regular file stands where a parent directory is needed, so the data directories cannot be
  // made.
  cfg_.EdgeDataDir = dir_.path() + "/file/data";
  auto bad_dir = cfg_.NewUploader(Context::Background(), cmpt_.GetLogger("media"), store_, nullptr);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_TRUE(store_->Opened().empty()) << "no bucket after a directory error";

  cfg_.EdgeDataDir = dir_.path() + "/data";
  store_->open_result = Fail("failed to create bucket: denied");
  // The directories can be made now, so the bucket is what fails, and its error arrives without
  // added text.
  auto bad_bucket = cfg_.NewUploader(Context::Background(), cmpt_.GetLogger("media"), store_, nullptr);
  ASSERT_FALSE(bad_bucket.has_value());
  EXPECT_EQ(bad_bucket.error().what(), "failed to create bucket: denied");
}

// A fake router that also keeps the request answerers and the last event
// callback, which a late delivery may still call.
class Router final : public dji::testing::FakeRouter {
 public:
  Status SubscribeDockEvent(types::EventType method, const std::string& id, messages::EventCallback cb) override {
    {
      const core::MutexLock lock(mu_);
      // Keeps a copy, because cb itself is moved into the base class below. The inner scope ends
      // the lock before that call, so the lock is not held while the base class runs.
      last_event_callback_ = cb;
    }
    return FakeRouter::SubscribeDockEvent(method, id, std::move(cb));
  }
  messages::EventCallback LastEventCallback() {
    const core::MutexLock lock(mu_);
    return last_event_callback_;
  }
  Status RegisterRequestAnswerer(types::RequestType method, messages::RequestCallback cb) override {
    const core::MutexLock lock(mu_);
    // A later registration for the same method replaces the earlier one.
    answerers_[method] = std::move(cb);
    return Ok();
  }
  Status RemoveRequestAnswerer(types::RequestType method) override {
    const core::MutexLock lock(mu_);
    answerers_.erase(method);
    return Ok();
  }
  // Null means that none is registered; the tests use this to see that the manager has started or
  // has withdrawn its answerer.
  messages::RequestCallback Answerer(types::RequestType method) {
    const core::MutexLock lock(mu_);
    auto it = answerers_.find(method);
    return it == answerers_.end() ? nullptr : it->second;
  }

 private:
  core::Mutex mu_;
  std::map<types::RequestType, messages::RequestCallback> answerers_ TARVO_GUARDED_BY(mu_);
  messages::EventCallback last_event_callback_ TARVO_GUARDED_BY(mu_);
};

// Builds a report as the dock sends it, with the last element of the key as the file name. The
// fixed position, 47.5, 8.5 and 420.25, is what must turn up in the attributes of the stored file.
json Event(const std::string& key, const std::string& flight, int total, int uploaded) {
  return {{"file", {{"object_key", key}, {"name", std::filesystem::path(key).filename().string()},
                    {"ext", {{"flight_id", flight}}},
                    {"metadata", {{"shoot_position", {{"lat", 47.5}, {"lng", 8.5}}}, {"absolute_altitude", 420.25}}}}},
          {"flight_task", {{"expected_file_count", total}, {"uploaded_file_count", uploaded}}},
          {"result", 0}};
}

// Runs a manager on its own thread over fakes for the component, the router and the store. Timer
// ticks come from the manual clock, so a test decides when progress is repeated.
class MediaManager : public ::testing::Test {
 protected:
  void SetUp() override {
    store_->objects = {{"proj/robot/a.jpg", "a"}, {"proj/robot/b.jpg", "b"}};
  }
  void Run(bool download = true) {
    auto fs = std::make_shared<filesync::Config>();
    fs->EdgeDataDir = dir_.path() + "/data";
    fs->ObjectPrefix = "proj/robot";
    manager_ = NewWithPosition(cmpt_, router_, store_, nullptr, Config{.Uploader = fs, .DownloadEnabled = download});
    // Start blocks for the whole run and so needs a thread of its own. Its result is written there
    // and may be read only after Stop has joined that thread.
    runner_ = std::jthread([this] { result_ = manager_->Start(ctx_); });
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return router_->Answerer(types::RequestType::kStorageConfigGet) != nullptr; }));
  }
  // Ends the run through its context and waits for Start to return. The joinable check allows a
  // second call, since TearDown calls it again after tests that have stopped the manager
  // themselves.
  void Stop() {
    cancel_();
    if (runner_.joinable()) {
      runner_.join();
    }
  }
  void TearDown() override { Stop(); }
  // Returns how many subscribers got the report: 1 while the manager runs, 0 after it has
  // unsubscribed.
  std::size_t Deliver(const std::string& data) {
    return router_->DeliverEvent(true, types::EventTypeFromString("file_upload_callback"), data);
  }
  // The published values in the order they were sent, without those of other topics.
  std::vector<std::string> Progress() {
    std::vector<std::string> out;
    for (const auto& [topic, value] : cmpt_->Sent()) {
      if (topic == "media/progress") {
        out.push_back(value);
      }
    }
    return out;
  }

  // Must be in place before the manager creates its ticker, hence the first member.
  ScopedManualClock clock_;
  tarvo::testing::TempDir dir_;
  std::shared_ptr<testing::FakeComponent> cmpt_ = std::make_shared<testing::FakeComponent>();
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<Manager> manager_;
  Context ctx_;
  CancelFunc cancel_;
  Status result_ = Ok();
  // The last member is destroyed first, so the thread is joined before the objects it uses go
  // away.
  std::jthread runner_;

 public:
  MediaManager() { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }
};

TEST_F(MediaManager, AnswersTheStorageRequestWithEveryKeyInOrder) {
  Run();
  auto answer = router_->Answerer(types::RequestType::kStorageConfigGet);
  // An empty object has no "module" and is served like module 0.
  auto ok = answer("{}");
  ASSERT_TRUE(ok.Err.has_value());
  ASSERT_TRUE(ok.Data.has_value());
  // Compares the exact text, so a change in the order of the keys fails here, not just a wrong
  // value.
  EXPECT_EQ(*ok.Data,
            R"({"result":0,"output":{"bucket":"dock-media","credentials":{"access_key_id":"dock-id",)"
            R"("access_key_secret":"dock-secret-value","security_token":"dock-token-value","expire":600},)"
            R"("endpoint":"https://store.example:9000","provider":"minio","region":"eu-west-1",)"
            R"("object_key_prefix":"proj/robot"}})");
  auto refused = answer(R"({"module":1})");
  ASSERT_FALSE(refused.Err.has_value());
  EXPECT_EQ(refused.Err.error().what(), "module not supported");
  EXPECT_FALSE(answer("not json").Err.has_value());
  // Three requests were made, but the two refused ones must not get as far as sending a reply.
  EXPECT_EQ(cmpt_->Logged("sending storage config reply"), 1U);
  // The reply itself holds both values, as checked above, while the log lines about it must not.
  for (const auto& line : cmpt_->Lines()) {
    EXPECT_EQ(line.find("dock-secret-value"), std::string::npos) << line;
    EXPECT_EQ(line.find("dock-token-value"), std::string::npos) << line;
  }
}

TEST_F(MediaManager, WithoutAStoreTheStorageRequestIsRefused) {
  // Set before Run, so the manager sees a store without an endpoint from the beginning.
  store_->endpoint = "";
  Run();
  auto refused = router_->Answerer(types::RequestType::kStorageConfigGet)("{}");
  ASSERT_FALSE(refused.Err.has_value());
  // The refusal keeps the store's own error value, so a caller can tell it from a malformed
  // request.
  EXPECT_TRUE(refused.Err.error().is(objectstorage::ErrNoEndpoint)) << refused.Err.error().what();
  EXPECT_EQ(refused.Err.error().what(), "no object storage endpoint configured");
  EXPECT_FALSE(refused.Data.has_value() && refused.Data->find("dock-secret-value") != std::string::npos);
}

TEST_F(MediaManager, HandlesReportsInOrderAndPublishesTheLastProgress) {
  Run();
  // The manager's progress ticker is armed on its own thread.
  ASSERT_TRUE(clock_.WaitForArmed(clock_.steady_now() + 1s));
  // The first tick comes before any report, so it publishes the initial value with an empty flight
  // and zero counts.
  clock_.Advance(1s);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Progress().size() == 1; }));
  EXPECT_EQ(Progress()[0], R"({"flightId":"","total":0,"uploaded":0})");

  // Four reports are queued: a good one, one that is not JSON, one whose object is missing and
  // another good one. Only the first and the last reach the progress, which with the tick above
  // makes three values.
  ASSERT_EQ(Deliver(Event("proj/robot/a.jpg", "F", 3, 1).dump()), 1U);
  ASSERT_EQ(Deliver("not json"), 1U);
  ASSERT_EQ(Deliver(Event("proj/robot/missing.jpg", "F", 3, 2).dump()), 1U);
  ASSERT_EQ(Deliver(Event("proj/robot/b.jpg", "F", 3, 3).dump()), 1U);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Progress().size() == 3; }));
  EXPECT_EQ(Progress()[1], R"({"flightId":"F","total":3,"uploaded":1})");
  // The count goes from 1 to 3 because it is the dock's own; the failed second upload published
  // nothing.
  EXPECT_EQ(Progress()[2], R"({"flightId":"F","total":3,"uploaded":3})");
  // The missing object was asked for in its turn, which shows that the worker keeps the order and
  // carries on after a failure.
  EXPECT_EQ(store_->Fetched(), (std::vector<std::string>{"dock-media/proj/robot/a.jpg",
                                                         "dock-media/proj/robot/missing.jpg",
                                                         "dock-media/proj/robot/b.jpg"}));
  EXPECT_EQ(cmpt_->Logged("failed to unmarshal file upload event"), 1U);
  EXPECT_EQ(cmpt_->Logged("failed to start file upload"), 1U);
  EXPECT_EQ(Names(dir_.path() + "/data/upload"), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(LatLonAlt(dir_.path() + "/data/upload/a.jpg"), "47.5 8.5 420.25");

  // No report came in between, so this tick repeats the last value unchanged.
  clock_.Advance(1s);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Progress().size() == 4; }));
  EXPECT_EQ(Progress()[3], R"({"flightId":"F","total":3,"uploaded":3})");

  Stop();
  ASSERT_TRUE(result_.has_value());
  // The removal is the last thing the component hears, so neither the ticker nor the worker
  // published after it.
  EXPECT_EQ(cmpt_->Events().back(), "remove media/progress");
  EXPECT_EQ(router_->Answerer(types::RequestType::kStorageConfigGet), nullptr);
  EXPECT_EQ(Deliver(Event("proj/robot/a.jpg", "G", 1, 1).dump()), 0U) << "unsubscribed";
}

TEST_F(MediaManager, StoppingCancelsTheDownloadInFlightAndRefusesLateReports) {
  store_->block = true;
  Run();
  // The first report occupies the worker inside the blocked download, and the second has to wait
  // in the queue.
  ASSERT_EQ(Deliver(Event("proj/robot/a.jpg", "F", 2, 1).dump()), 1U);
  ASSERT_EQ(Deliver(Event("proj/robot/b.jpg", "F", 2, 2).dump()), 1U);
  // Stopping earlier could drop both reports; the test needs one download that has really begun.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return store_->Fetched().size() == 1; }));
  // Taken before the stop, to play a router that is still delivering when the manager
  // unsubscribes.
  auto late = router_->LastEventCallback();
  ASSERT_NE(late, nullptr);
  Stop();
  ASSERT_TRUE(result_.has_value());
  // The download in flight ended with the manager; the queued report was
  // dropped, and one arriving now is refused.
  EXPECT_EQ(store_->Fetched().size(), 1U);
  // The callback still works after Start has returned because it holds the shared state itself;
  // the closed queue turns the report away with a log line.
  late(Event("proj/robot/b.jpg", "F", 2, 2).dump());
  EXPECT_EQ(cmpt_->Logged("file upload event after the manager stopped; dropped"), 1U);
  // The cancelled upload counts as failed and the clock was never advanced, so neither a report
  // nor a tick has published anything.
  EXPECT_TRUE(Progress().empty());
  EXPECT_TRUE(Names(dir_.path() + "/data/raw").empty());
  EXPECT_TRUE(Names(dir_.path() + "/data/upload").empty());
}

TEST_F(MediaManager, WithDownloadsOffOnlyTheProgressMoves) {
  Run(false);
  ASSERT_EQ(Deliver(Event("proj/robot/a.jpg", "F", 2, 1).dump()), 1U);
  // This value comes from the report and not from a tick, as the clock stands still. The download
  // is passed over, the progress is not.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Progress().size() == 1; }));
  EXPECT_TRUE(store_->Fetched().empty());
  EXPECT_EQ(cmpt_->Logged("media download disabled; leaving file in the bucket"), 1U);
}

TEST_F(MediaManager, AnUploaderThatCannotBeMadeStopsTheStart) {
  store_->open_result = Fail("failed to check if bucket exists: refused");
  auto fs = std::make_shared<filesync::Config>();
  fs->EdgeDataDir = dir_.path() + "/data";
  auto manager = NewWithPosition(cmpt_, router_, store_, nullptr, Config{.Uploader = fs, .DownloadEnabled = true});
  // Called on the test's own thread, since Start returns at once when the uploader cannot be made.
  auto started = manager->Start(ctx_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().what(), "cannot create media uploader: failed to check if bucket exists: refused");
  // The failure comes before the registrations and before the topic is defined, so the router and
  // the component are untouched.
  EXPECT_EQ(router_->Answerer(types::RequestType::kStorageConfigGet), nullptr);
  EXPECT_TRUE(cmpt_->Events().empty());
}

// Each run's worker and ticker end with it: runs one after another hold no
// more threads or descriptors than the first left.
TEST(MediaManagerRuns, GiveBackTheirThreads) {
  tarvo::testing::TempDir dir;
  auto store = std::make_shared<MemoryStore>();
  store->objects = {{"proj/robot/a.jpg", "a"}};
  // One complete run: start, one report, one stored file, stop. The number gives each run its own
  // data directory, so the wait for exactly one file is not met by a file of an earlier run.
  auto once = [&](int n) {
    auto cmpt = std::make_shared<testing::FakeComponent>();
    auto router = std::make_shared<Router>();
    auto fs = std::make_shared<filesync::Config>();
    fs->EdgeDataDir = dir.path() + "/data" + std::to_string(n);
    fs->ObjectPrefix = "proj/robot";
    auto manager = NewWithPosition(cmpt, router, store, nullptr, Config{.Uploader = fs, .DownloadEnabled = true});
    auto [ctx, cancel] = WithCancel(Context::Background());
    Status result = Ok();
    std::thread runner([&, c = ctx] { result = manager->Start(c); });
    const auto method = types::EventTypeFromString("file_upload_callback");
    // The manager starts on another thread, so the delivery is repeated until a subscriber takes
    // it. The loop ends with the first success, so one report gets through.
    EXPECT_TRUE(tarvo::testing::Eventually(
        [&] { return router->DeliverEvent(true, method, Event("proj/robot/a.jpg", "F", 1, 1).dump()) == 1; }));
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return Names(fs->EdgeDataDir + "/upload").size() == 1; }));
    cancel();
    runner.join();
    // Read after the join, when the other thread has finished writing it.
    EXPECT_TRUE(result.has_value());
  };
  // The first run is left out of the measurement, because things set up once per process may
  // remain after it. The baseline is taken when it has ended, and five more runs must come back to
  // it.
  once(0);
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (int i = 1; i <= 5; ++i) {
    once(i);
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

}  // namespace
}  // namespace tarvo::dji::media
