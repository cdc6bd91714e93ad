// The log manager's settings, its conversions and filter, and the manager
// over a recording router and an in-memory store: the DJI requests, the
// services, the upload state and the collection of finished archives.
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
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/dji/functions/logs/logs.h"
#include "internal/dji/object-storage/stub_client_test_util.h"
#include "internal/dji/shared/recording_component_test_util.h"
#include "testing/dji/fake_router.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::logs {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a comparison with the expected
// contents fails instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because a directory is listed in no fixed order. Hidden files are listed too, so a
// temporary left behind by a download would show up in the comparisons.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Makes the expected times of the tests below from whole seconds; At(0) is the epoch, which a
// filter takes as no bound.
TimePoint At(std::int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }

// Builds a context whose registry holds the paths, which is where Configure looks up the cache
// directory. Only that directory varies; the other two are fixed.
Context WithPaths(const std::string& cache) {
  auto registry = std::make_shared<dependency::Registry>(nullptr);
  dependency::Register<::tarvo::types::Paths>(*registry, ::tarvo::types::NewPaths("/config", cache, "/tmp"),
                                              dependency::ComponentScope);
  return dependency::WithRegistry(Context::Background(), registry);
}

TEST(LogsConfig, KeepsEachDefaultForAMissingOrUnusableKey) {
  // logged holds texts that must each appear once in the component's log; a case with an empty
  // list checks the resulting values alone.
  struct Case {
    json settings;
    Config want;
    std::vector<std::string> logged;
  };
  const std::string dflt_dir = "/cache/data/logs";
  // The fourth case shows the two meanings of an empty text: for bucketName it is unusable and the
  // default stays, for objectPrefix it is a real choice and is kept. A number where a text is
  // wanted is unusable for either kind of key.
  const std::vector<Case> cases = {
      {json::object(),
       {"dock-media", "proj/robot-1/logs", dflt_dir},
       {"no 'logs' settings specified in agent settings; using defaults"}},
      {{{"logs", "x"}}, {"dock-media", "proj/robot-1/logs", dflt_dir}, {"no 'logs' settings"}},
      {{{"logs", {{"bucketName", "b"}, {"objectPrefix", "/a/b/"}, {"targetDirectory", "/t"}}}}, {"b", "a/b", "/t"}, {}},
      {{{"logs", {{"bucketName", ""}, {"objectPrefix", ""}, {"targetDirectory", 5}}}},
       {"dock-media", "", dflt_dir},
       {"invalid/missing 'bucketName' specified in agent settings; using defaults",
        "invalid/missing 'targetDirectory' specified in agent settings; using defaults"}},
      {{{"logs", {{"objectPrefix", 3}}}},
       {"dock-media", "proj/robot-1/logs", dflt_dir},
       {"invalid/missing 'objectPrefix' specified in agent settings; using defaults"}},
  };
  for (const auto& c : cases) {
    // A fresh component for each case, so the counts of logged texts do not add up across cases.
    testing::FakeComponent cmpt;
    const Config got = Configure(WithPaths("/cache"), cmpt, c.settings);
    EXPECT_EQ(got.BucketName, c.want.BucketName) << c.settings.dump();
    EXPECT_EQ(got.ObjectPrefix, c.want.ObjectPrefix) << c.settings.dump();
    EXPECT_EQ(got.TargetDir, c.want.TargetDir) << c.settings.dump();
    for (const auto& text : c.logged) {
      EXPECT_EQ(cmpt.Logged(text), 1u) << text;
    }
  }
}

TEST(LogsListReply, KeepsBothDevicesAndFailsTheWholeListingOnABadEntry) {
  // This entry is reused below, both alone and in front of a second entry, to show what the second
  // one does to it.
  const std::string dock = R"({"device_sn":"D","module":"3","result":0,"list":[
      {"boot_index":7,"size":10,"start_time":100,"end_time":200},{"boot_index":8,"size":11,"start_time":300,"end_time":400}]})";
  auto list = parseListReply(R"({"files":[)" + dock + "]}");
  ASSERT_TRUE(list.has_value()) << list.error().what();
  // Log declares EndTime before StartTime, so the later time comes first in these braces.
  EXPECT_EQ(list->Dock, (std::vector<Log>{{7, 10, At(200), At(100)}, {8, 11, At(400), At(300)}}));
  EXPECT_TRUE(list->Aircraft.empty());
  // The conversion to a plain json sorts the members, hence "aircraft" before "dock" here, unlike
  // in the answer of the service. The 200 seconds after the epoch show as 00:03:20.
  EXPECT_EQ(json(*list).dump(),
            R"({"aircraft":[],"dock":[{"bootIndex":7,"endTime":"1970-01-01T00:03:20Z","size":10,)"
            R"("startTime":"1970-01-01T00:01:40Z"},{"bootIndex":8,"endTime":"1970-01-01T00:06:40Z","size":11,)"
            R"("startTime":"1970-01-01T00:05:00Z"}]})");

  // A later entry of the same module replaces the earlier one.
  auto later = parseListReply(R"({"files":[)" + dock + R"(,{"module":"3","result":0,"list":[]}]})");
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->Dock.empty());

  // Each reply is paired with the start of its error. The first has a good dock entry ahead of the
  // failing aircraft entry, which shows that logs already read are not returned. Errors about the
  // shape of the reply share one prefix, while result codes and unknown modules have texts of
  // their own.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"files":[)" + dock + R"(,{"module":"0","result":1,"list":[]}]})", "DJI returned an error: failed"},
      {R"({"files":[{"module":"7","result":0}]})", "unexpected module enum :7"},
      {R"({"files":[{"module":"","result":0}]})", "unexpected module enum :"},
      {R"({"files":{}})", "failed to unmarshal list log DJI service reply"},
      {R"([1])", "failed to unmarshal list log DJI service reply"},
      {R"({"files":[{"module":"3","result":0,"list":[{"boot_index":"x"}]}]})",
       "failed to unmarshal list log DJI service reply"},
      // Numbers beyond their range: a time past what a time holds, a code
      // past the codes (2^32 would read as 0, a success).
      {R"({"files":[{"module":"3","result":0,"list":[{"start_time":9223372036854775807}]}]})",
       "failed to unmarshal list log DJI service reply"},
      {R"({"files":[{"module":"3","result":0,"list":[{"end_time":-9223372036854775807}]}]})",
       "failed to unmarshal list log DJI service reply"},
      {R"({"files":[{"module":"3","result":4294967296,"list":[]}]})", "\"result\" 4294967296 is beyond"},
  };
  for (const auto& [reply, text] : failures) {
    auto got = parseListReply(reply);
    ASSERT_FALSE(got.has_value()) << reply;
    // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
    // the rest of the message open.
    EXPECT_EQ(std::string(got.error().what()).rfind(text, 0), 0u) << got.error().what();
  }
}

TEST(LogsFilter, MatchesSpansTouchingTheWindowWithBothEndsIncluded) {
  const Log log{.BootIndex = 4, .Size = 1, .EndTime = At(2000), .StartTime = At(1000)};
  struct Case {
    Filter filter;
    bool match;
  };
  // The log spans 1000 to 2000. The pairs 2000 and 2001, and 1000 and 999, sit on either side of
  // its two ends, so a change between strict and inclusive comparison breaks one of them.
  const std::vector<Case> cases = {
      {{}, true},
      {{.AfterTime = At(2000)}, true},        // ends exactly at the lower bound
      {{.AfterTime = At(2001)}, false},
      {{.BeforeTime = At(1000)}, true},       // starts exactly at the upper bound
      {{.BeforeTime = At(999)}, false},
      {{.AfterTime = At(0), .BeforeTime = At(0)}, true},  // the epoch is no bound
      {{.AfterTime = At(-5), .BeforeTime = At(-5)}, true},
      {{.BootIndexes = {3, 4}}, true},
      {{.BootIndexes = {3}}, false},
      {{.AfterTime = At(1500), .BeforeTime = At(1600), .BootIndexes = {4}}, true},
  };
  for (const auto& c : cases) {
    // Only the two times are printed on a failure, so cases that differ in their boot indexes
    // alone look the same in the output.
    EXPECT_EQ(matchFilter(log, &c.filter), c.match)
        << FormatUTC(c.filter.AfterTime, true) << " " << FormatUTC(c.filter.BeforeTime, true);
  }
  EXPECT_TRUE(matchFilter(log, nullptr));
  // The dock's second log has boot index 5 and is dropped, while the aircraft's log with index 4
  // stays: one filter applies to both devices. The size of 9 identifies the log that was kept.
  const Filter only_4{.BootIndexes = {4}};
  const List both{.Dock = {log, {5, 1, At(1), At(0)}}, .Aircraft = {{4, 9, At(1), At(0)}}};
  const List kept = filterList(both, &only_4);
  ASSERT_EQ(kept.Dock.size(), 1u);
  ASSERT_EQ(kept.Aircraft.size(), 1u);
  EXPECT_EQ(kept.Aircraft[0].Size, 9);
}

TEST(LogsRequests, ReadRFC3339TimesAndMembersInAnyCase) {
  // The same instant is written with "Z", with an offset and with a fraction. The last text uses a
  // lower-case "t" and a negative offset: 23:59:59 at -00:30 is 00:29:59 UTC on the next day, 1
  // March, as 2024 is a leap year.
  const std::vector<std::pair<std::string, std::int64_t>> times = {
      {"1970-01-01T00:00:00+00:00", 0},
      {"2024-03-05T14:07:09Z", 1709647629},
      {"2024-03-05T16:07:09+02:00", 1709647629},
      {"2024-03-05T14:07:09.250Z", 1709647629},
      {"2024-02-29t23:59:59-00:30", 1709252999},
  };
  for (const auto& [text, secs] : times) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().what();
    // The cast to seconds drops the quarter of a second, which is why the text with .250 has the
    // same number as the one without; the next check looks at the fraction.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), secs) << text;
  }
  EXPECT_EQ(FormatUTC(*ParseRFC3339("2024-03-05T14:07:09.250Z"), true), "2024-03-05T14:07:09.25Z");
  // In order: no time of day, no zone, 29 February in a common year, a zone without its colon, a
  // point without digits, and text after the zone.
  for (const char* bad : {"2024-03-05", "2024-03-05T14:07:09", "2023-02-29T00:00:00Z", "2024-03-05T14:07:09+0200",
                          "2024-03-05T14:07:09.Z", "2024-03-05T14:07:09Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }

  // Mixes letter cases, a null time and an unknown member in one payload. The null beforeTime ends
  // as the epoch, which matchFilter treats as no bound.
  auto req = decodeFullRequest(R"({"DEVICES":["aircraft"],"Filter":{"aftertime":"2024-03-05T14:07:09Z",
      "bootIndexes":[1,2],"beforeTime":null},"other":1})");
  ASSERT_TRUE(req.has_value()) << req.error().what();
  auto parsed = parseFullRequest(*req);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
  EXPECT_EQ(parsed->first, (std::vector<Device>{"aircraft"}));
  EXPECT_EQ(parsed->second.AfterTime, At(1709647629));
  EXPECT_EQ(parsed->second.BeforeTime, At(0));
  EXPECT_EQ(parsed->second.BootIndexes, (std::vector<std::int64_t>{1, 2}));

  // The error must name the member at fault, since both times go through the same parser and its
  // message alone would not tell them apart.
  auto date_only = parseFullRequest({.Filter = {.AfterTime = "2024-03-05"}});
  ASSERT_FALSE(date_only.has_value());
  EXPECT_EQ(std::string(date_only.error().what()).rfind("failed to parse afterTime: ", 0), 0u);
  auto bad_before = parseFullRequest({.Filter = {.BeforeTime = "soon"}});
  ASSERT_FALSE(bad_before.has_value());
  EXPECT_EQ(std::string(bad_before.error().what()).rfind("failed to parse beforeTime: ", 0), 0u);
  // A text where an array is wanted, a payload that is not an object, a filter that is not an
  // object, and JSON cut short must all fail with the same prefix.
  for (const char* bad : {R"({"devices":"dock"})", R"([])", R"({"filter":[1]})", "{"}) {
    auto got = decodeFullRequest(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(std::string(got.error().what()).rfind("failed to unmarshal request", 0), 0u) << got.error().what();
  }
}

TEST(LogsProgress, TurnsEachReportedArchiveIntoItsState) {
  // Makes one entry of a report. The size, finish time and rate are the same throughout, so the
  // expected records differ only in what each entry is meant to show.
  auto entry = [](const std::string& key, const std::string& module, const std::string& status, int current,
                  int total, int percent) {
    return json{{"key", key},
                {"module", module},
                {"size", 99},
                {"progress",
                 {{"current_step", current},
                  {"total_step", total},
                  {"progress", percent},
                  {"status", status},
                  {"finish_time", 1500},
                  {"upload_rate", 12}}}};
  };
  // Six entries with five keys. "c" has a module that is neither device and a current step of 0;
  // "d" has no status code and no steps; "e" appears twice with different devices.
  const json data = {{"output",
                      {{"status", "in_progress"},
                       {"ext",
                        {{"files",
                          {entry("a", "3", "file_uploading", 2, 3, 50), entry("b", "0", "ok", 1, 1, 0),
                           entry("c", "9", "file_pull", 0, 3, 0), entry("d", "3", "", 1, 0, 10),
                           entry("e", "3", "file_zip", 1, 3, 0), entry("e", "0", "failed", 3, 3, 100)}}}}}}};
  auto upload = parseEventProgress(data.dump());
  ASSERT_TRUE(upload.has_value()) << upload.error().what();
  ASSERT_EQ(upload->size(), 5u);
  const TimePoint finish = TimePoint(1500ms);
  // By the formula "a" is (200 + 50 - 100) / 3 = 50, "b" is (100 + 0 - 100) / 1 = 0 and "c" is (0
  // + 0 - 100) / 3 = -33, truncated toward zero. A negative progress is passed on as it is.
  EXPECT_EQ(upload->at("a"), (File{"dock", 99, "uploading", 50, 12, finish}));
  EXPECT_EQ(upload->at("b"), (File{"aircraft", 99, "success", 0, 12, finish}));
  EXPECT_EQ(upload->at("c"), (File{"unknown", 99, "pulling", -33, 12, finish}));
  EXPECT_EQ(upload->at("d"), (File{"dock", 99, "unknown", 0, 12, finish}));  // no steps: no progress
  // The second entry for "e" replaced the first as a whole, device included; its progress is (300
  // + 100 - 100) / 3 = 100.
  EXPECT_EQ(upload->at("e"), (File{"aircraft", 99, "failure", 100, 12, finish}));
  EXPECT_EQ(UploadJSON({{"a", upload->at("a")}}).dump(),
            R"({"a":{"device":"dock","size":99,"status":"uploading","progress":50,"transferRate":12,)"
            R"("finishTime":"1970-01-01T00:00:01.5Z"}})");
  EXPECT_EQ(FormatUTC(TimePoint{}, true), "1970-01-01T00:00:00Z");

  // A report without files is a valid, empty state, whichever level is absent or null. It must not
  // be mistaken for an error, which would keep the previous state.
  for (const char* empty : {R"({})", R"({"output":{"ext":{}}})", R"({"output":{"ext":{"files":null}}})"}) {
    auto none = parseEventProgress(empty);
    ASSERT_TRUE(none.has_value()) << empty;
    EXPECT_TRUE(none->empty());
  }
  // Text that is not JSON, an "output" of the wrong type, a key that is a number, and a finish
  // time too large for a time point.
  for (const char* bad : {"x", R"({"output":[]})", R"({"output":{"ext":{"files":[{"key":1}]}}})",
                          R"({"output":{"ext":{"files":[{"key":"k","progress":{"finish_time":9223372036854775807}}]}}})"}) {
    EXPECT_FALSE(parseEventProgress(bad).has_value()) << bad;
  }
}

TEST(LogsStatus, MapsEveryCodeAndClassifiesIt) {
  // Each row holds the dock's code, the status, then whether it is a success and whether a
  // failure. Codes are matched exactly, so "OK" is unknown, and an unknown status counts as a
  // failure.
  const std::vector<std::tuple<std::string, UploadStatus, bool, bool>> rows = {
      {"file_pull", "pulling", false, false}, {"file_zip", "zipping", false, false},
      {"file_uploading", "uploading", false, false}, {"ok", "success", true, false},
      {"failed", "failure", false, true},     {"timeout", "timeout", false, true},
      {"canceled", "canceled", false, true},  {"", "unknown", false, true},
      {"OK", "unknown", false, true},         {"unknown", "unknown", false, true},
  };
  for (const auto& [code, status, success, failure] : rows) {
    EXPECT_EQ(parseUploadStatus(code), status) << code;
    EXPECT_EQ(IsSuccess(status), success) << code;
    EXPECT_EQ(IsFailure(status), failure) << code;
    // The three classes must not overlap and must leave no gap: a status is in progress exactly
    // when it is neither of the other two.
    EXPECT_EQ(IsInProgress(status), !success && !failure) << code;
  }
  EXPECT_EQ(Code("zipping"), "file_zip");
  EXPECT_EQ(Code("whatever"), "unknown");
}

TEST(LogsArchives, AreNamedByTheUTCStampAndOnlyThoseAreCollected) {
  const TimePoint t = At(1709647629);  // 2024-03-05 14:07:09 UTC
  EXPECT_EQ(ArchiveName(t, "dock"), "20240305140709_dock.tar.gz");
  EXPECT_EQ(ArchiveKey("p1/robot7/logs", ArchiveName(t, "dock")), "p1/robot7/logs/20240305140709_dock.tar.gz");
  EXPECT_EQ(ArchiveKey("", "n.tar.gz"), "n.tar.gz");
  // The doubled slash and "." vanish and ".." takes "c" with it, which leaves "a/b" as the prefix.
  EXPECT_EQ(ArchiveKey("a//b/./c/..", "n.tar.gz"), "a/b/n.tar.gz");
  // Each refused key breaks one rule: a deeper directory, a ".." that would lead back to the same
  // place, a prefix that only starts alike, another directory, 13 digits instead of 14, an unknown
  // device, extra text at the end, a foreign name, and no name at all.
  const std::vector<std::pair<std::string, bool>> keys = {
      {"p/logs/20240305140709_dock.tar.gz", true},
      {"p/logs/20240305140709_aircraft.tar.gz", true},
      {"p/logs/x/20240305140709_dock.tar.gz", false},
      {"p/logs/../logs/20240305140709_dock.tar.gz", false},
      {"p/logsx/20240305140709_dock.tar.gz", false},
      {"p/media/20240305140709_dock.tar.gz", false},
      {"p/logs/2024030514070_dock.tar.gz", false},
      {"p/logs/20240305140709_camera.tar.gz", false},
      {"p/logs/20240305140709_dock.tar.gz.jpg", false},
      {"p/logs/DJI_0001.JPG", false},
      {"p/logs/", false},
  };
  for (const auto& [key, ok] : keys) {
    const auto name = CollectableName("p/logs", key);
    EXPECT_EQ(name.has_value(), ok) << key;
    if (ok) {
      EXPECT_EQ(*name, key.substr(key.rfind('/') + 1));
    }
  }
  EXPECT_EQ(CollectableName("", "20240305140709_dock.tar.gz").value_or(""), "20240305140709_dock.tar.gz");
  // With an empty prefix only bare names count, so a key with a directory in it is refused.
  EXPECT_FALSE(CollectableName("", "a/20240305140709_dock.tar.gz").has_value());
}

// A store with objects in memory; records what is fetched and removed.
class MemoryStore final : public testing::StubStoreClient {
 public:
  // Scripted outcomes of the two calls. These fields are not under the mutex, so a test must set
  // them while no manager is using the store.
  Status open_result = Ok();
  Status remove_result = Ok();
  // Empty: no store is configured.
  std::string endpoint = "https://store.example:9000";

  // The lock is needed because the manager's worker fetches and removes objects while the test
  // thread adds and inspects them.
  void Put(const std::string& key, std::string bytes) {
    const core::MutexLock lock(mu_);
    objects_[key] = std::move(bytes);
  }
  bool Has(const std::string& key) {
    const core::MutexLock lock(mu_);
    return objects_.contains(key);
  }
  // Returns a copy, so a test can search it without holding the lock while the manager goes on
  // recording.
  std::vector<std::string> Record() {
    const core::MutexLock lock(mu_);
    return record_;
  }

  std::string Endpoint() const override { return endpoint; }
  Status FGetObject(const Context&, const std::string& bucket, const std::string& key, const std::string& path,
                    const objectstorage::GetOptions&) override {
    const core::MutexLock lock(mu_);
    // Recorded before the lookup, so an attempt on a missing object counts too; the test of
    // repeated collection relies on that.
    record_.push_back("get " + bucket + "/" + key);
    auto it = objects_.find(key);
    if (it == objects_.end()) {
      return Fail(Error(objectstorage::ErrObjectNotFound));
    }
    std::ofstream(path, std::ios::binary) << it->second;
    return Ok();
  }
  Status OpenBucket(const Context&, const std::string& bucket, int days) override {
    const core::MutexLock lock(mu_);
    // The number of days is part of the record, which lets a test check the value the manager
    // passes as well as the bucket.
    record_.push_back("open " + bucket + " " + std::to_string(days));
    return open_result;
  }
  Status RemoveObject(const Context&, const std::string& bucket, const std::string& key,
                      const objectstorage::RemoveOptions&) override {
    const core::MutexLock lock(mu_);
    record_.push_back("remove " + bucket + "/" + key);
    // A refused removal is still recorded but leaves the object in place, as a store that denies
    // the request would.
    if (!remove_result) {
      return remove_result;
    }
    objects_.erase(key);
    return Ok();
  }

 private:
  core::Mutex mu_;
  std::map<std::string, std::string> objects_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> record_ TARVO_GUARDED_BY(mu_);
};

// A router that records the dock services called and answers each method
// with its scripted output.
class CallRouter final : public testing::FakeRouter {
 public:
  // Answers by method name. The map has no lock, so tests change it only between calls.
  std::map<std::string, Result<std::string>> answers;

  Result<messages::RawJson> CallService(const Context&, types::ServiceType method,
                                        const messages::RawJson& data) override {
    const std::string name(types::String(method));
    {
      const core::MutexLock lock(mu_);
      calls_.push_back(name + " " + data);
    }
    // A method without a script answers "{}", which parseListReply reads as a listing without logs
    // and which serves the other requests as a plain reply.
    auto it = answers.find(name);
    if (it == answers.end()) {
      return std::string("{}");
    }
    return it->second;
  }
  std::vector<std::string> Calls() {
    const core::MutexLock lock(mu_);
    return calls_;
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> calls_ TARVO_GUARDED_BY(mu_);
};

// Builds a dock report from pairs of key and status. One step of one at 100 percent gives (100 +
// 100 - 100) / 1 = 100. The finish time and rate are left out, so they read as the epoch and 0.
json ProgressEvent(const std::vector<std::pair<std::string, std::string>>& files) {
  json list = json::array();
  for (const auto& [key, status] : files) {
    list.push_back({{"key", key},
                    {"module", "3"},
                    {"size", 5},
                    {"progress", {{"current_step", 1}, {"total_step", 1}, {"progress", 100}, {"status", status}}}});
  }
  return {{"output", {{"status", "in_progress"}, {"ext", {{"files", list}}}}}};
}

class LogsManager : public ::testing::Test {
 protected:
  // Only the path of the target directory is set here. Creating it is left to the manager's start,
  // or to a test that wants files in it beforehand.
  void SetUp() override {
    cmpt_ = std::make_shared<testing::RecordingComponent>();
    router_ = std::make_shared<CallRouter>();
    store_ = std::make_shared<MemoryStore>();
    target_ = dir_.path() + "/logs";
  }
  // Ends the run before the members are destroyed, as the task uses this fixture and the manager.
  // Calling it after a test's own Stop() does nothing.
  void TearDown() override { Stop(); }

  void Run(Config cfg) {
    manager_ = New(cmpt_, router_, store_, std::move(cfg));
    // Counted before the task starts, because one component may see several runs in a test; the
    // wait below is for one more such line and not for the first.
    const std::size_t started = cmpt_->Logged("manager started");
    tasks_ = std::make_unique<TaskGroup>();
    tasks_->spawn([this](const Context& c) { result_ = manager_->Start(c); });
    // Start runs until its context ends, so it has its own task, and its progress is seen from
    // outside: first the three services, then the log line. Only after both may a test call
    // services or deliver events.
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return cmpt_->ServiceNames().size() == 3; }));
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return cmpt_->Logged("manager started") == started + 1; }));
  }
  void Run() { Run({.BucketName = "logs-bucket", .ObjectPrefix = "p/logs", .TargetDir = target_}); }
  void Stop() {
    // The reset makes a second call harmless and allows another Run(). result_ is written by the
    // task, so tests read it only after this.
    if (tasks_) {
      tasks_->stop();
      tasks_.reset();
    }
  }
  void Event(const json& data) {
    router_->DeliverEvent(true, types::EventTypeFromString("fileupload_progress"), data.dump());
  }
  std::vector<json> Published() {
    std::vector<json> out;
    for (const std::string& text : PublishedTexts()) {
      out.push_back(json::parse(text));
    }
    return out;
  }
  // The upload states as the telemetry layer encodes them.
  std::vector<std::string> PublishedTexts() {
    std::vector<std::string> out;
    // The component records what it sent in two lists, and both are read. They are joined one
    // after the other, so the order of publication holds within each list but not across them.
    for (const auto& sent : {cmpt_->Sent(), cmpt_->Objects()}) {
      for (const auto& [topic, text] : sent) {
        if (topic == "logs/upload") {
          out.push_back(text);
        }
      }
    }
    return out;
  }

  // Declared first and therefore destroyed last, so the directory outlives the manager and the
  // task that write into it.
  tarvo::testing::TempDir dir_;
  std::string target_;
  std::shared_ptr<testing::RecordingComponent> cmpt_;
  std::shared_ptr<CallRouter> router_;
  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<Manager> manager_;
  std::unique_ptr<TaskGroup> tasks_;
  Status result_ = Ok();
};

TEST_F(LogsManager, SendsTheDjiRequestsInTheirOrder) {
  // With the clock standing still, the stamp worked out after the calls equals the one in the
  // archive names the manager made during them.
  ScopedManualClock clock;
  Run();
  // The aircraft comes first in this reply, while the upload request expected below has the dock
  // first: its order comes from the manager and not from the reply.
  router_->answers["fileupload_list"] = std::string(
      R"({"files":[{"module":"0","result":0,"list":[{"boot_index":2,"size":1,"start_time":10,"end_time":20}]},)"
      R"({"module":"3","result":0,"list":[{"boot_index":1,"size":1,"start_time":10,"end_time":20}]}]})");
  auto list = manager_->ListLogs(Context::Background(), {}, nullptr);
  ASSERT_TRUE(list.has_value()) << list.error().what();
  // "camera" is no known device, so Module gives it an empty code. It still goes into the request,
  // and the listing succeeds.
  ASSERT_TRUE(manager_->ListLogs(Context::Background(), {"dock", "camera"}, nullptr).has_value());
  ASSERT_TRUE(manager_->StartUpload(Context::Background(), &*list).has_value());
  // A list with logs of one device must give a request with one file entry, not an empty second
  // one.
  const List aircraft_only{.Aircraft = list->Aircraft};
  ASSERT_TRUE(manager_->StartUpload(Context::Background(), &aircraft_only).has_value());
  ASSERT_TRUE(manager_->CancelUpload(Context::Background(), {}).has_value());

  // The device is left empty because only the first 14 characters, the time stamp, are used.
  const std::string stamp = ArchiveName(time::Now(), "");
  const std::string creds =
      R"("credentials":{"access_key_id":"dock-id","access_key_secret":"dock-secret-value","expire":600,)"
      R"("security_token":"dock-token-value"})";
  const std::string head =
      R"(fileupload_start {"endpoint":"https://store.example:9000","provider":"minio","region":"eu-west-1",)" + creds +
      R"(,"bucket":"logs-bucket","params":{"files":[)";
  const std::string base = stamp.substr(0, 14);
  // Compared as whole texts, so the order of the members within each request is checked along with
  // the values. An empty device list stands for both devices, in listing and in cancelling.
  EXPECT_EQ(router_->Calls(),
            (std::vector<std::string>{
                R"(fileupload_list {"module_list":["3","0"]})",
                R"(fileupload_list {"module_list":["3",""]})",
                head + R"({"module":"3","object_key":"p/logs/)" + base + R"(_dock.tar.gz","list":[{"boot_index":1}]},)" +
                    R"({"module":"0","object_key":"p/logs/)" + base +
                    R"(_aircraft.tar.gz","list":[{"boot_index":2}]}]}})",
                head + R"({"module":"0","object_key":"p/logs/)" + base +
                    R"(_aircraft.tar.gz","list":[{"boot_index":2}]}]}})",
                R"(fileupload_update {"status":"cancel","module_list":["3","0"]})"}));
  // The credentials are sent to the dock in the request, but neither secret value may appear in
  // the log.
  EXPECT_EQ(cmpt_->Logged("dock-secret-value"), 0u);
  EXPECT_EQ(cmpt_->Logged("dock-token-value"), 0u);

  // Errors of the calls, and of what is asked.
  router_->answers["fileupload_list"] = Fail("no reply");
  auto failed = manager_->ListLogs(Context::Background(), {}, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "failed to call list log DJI service: no reply");
  // A reply that is valid but holds no logs is an error of the listing, with a text that differs
  // from that of a failed call.
  router_->answers["fileupload_list"] = std::string(R"({"files":[{"module":"3","result":0,"list":[]}]})");
  EXPECT_EQ(manager_->ListLogs(Context::Background(), {}, nullptr).error().what(),
               "no existing logs found for the specified devices");
  // A null list and an empty one are refused alike.
  EXPECT_EQ(manager_->StartUpload(Context::Background(), nullptr).error().what(), "no logs specified for upload");
  const List empty;
  EXPECT_EQ(manager_->StartUpload(Context::Background(), &empty).error().what(), "no logs specified for upload");

  // Without a store the dock is asked nothing and given no credentials.
  store_->endpoint = "";
  // The number of calls is taken before the attempt, so the last check shows that the refusal came
  // before any request to the dock.
  const std::size_t calls = router_->Calls().size();
  auto no_store = manager_->StartUpload(Context::Background(), &*list);
  ASSERT_FALSE(no_store.has_value());
  EXPECT_TRUE(no_store.error().is(objectstorage::ErrNoEndpoint)) << no_store.error().what();
  EXPECT_EQ(no_store.error().what(), "no object storage endpoint configured");
  EXPECT_EQ(router_->Calls().size(), calls);
}

TEST_F(LogsManager, OffersItsServicesAndRemovesThemInReverse) {
  ScopedManualClock clock;
  Run();
  router_->answers["fileupload_list"] = std::string(
      R"({"files":[{"module":"3","result":0,"list":[{"boot_index":1,"size":1,"start_time":10,"end_time":20}]}]})");
  auto listed = cmpt_->Call("logs/list", "{}");
  EXPECT_EQ(listed.Status, ::tarvo::types::CallableStatusSuccess) << listed.Msg;
  // The answer's members in their order, not sorted.
  EXPECT_EQ(listed.Payload, R"({"dock":[{"bootIndex":1,"size":1,"endTime":"1970-01-01T00:00:20Z",)"
                            R"("startTime":"1970-01-01T00:00:10Z"}],"aircraft":[]})");
  EXPECT_EQ(cmpt_->Logged("list logs successfully"), 1u);

  // An empty payload is an error, whereas "{}" is a valid request for both devices without a
  // filter.
  auto empty = cmpt_->Call("logs/list", "");
  EXPECT_EQ(empty.Msg, "failed to parse request; err: empty payload");
  // The dock's only log has boot index 1, so a filter for 9 leaves nothing, and the start fails
  // before an upload is requested.
  auto none = cmpt_->Call("logs/upload/start", R"({"filter":{"bootIndexes":[9]}})");
  EXPECT_EQ(none.Status, ::tarvo::types::CallableStatusFailed);
  EXPECT_EQ(none.Msg, "failed to start upload logs file; err: no existing logs match the specified filter");
  auto date = cmpt_->Call("logs/list", R"({"filter":{"afterTime":"2024-01-01"}})");
  EXPECT_EQ(date.Msg.rfind("failed to list logs; err: failed to parse afterTime: ", 0), 0u) << date.Msg;
  auto cancelled = cmpt_->Call("logs/upload/cancel", "{}");
  EXPECT_EQ(cancelled.Status, ::tarvo::types::CallableStatusSuccess) << cancelled.Msg;
  EXPECT_EQ(cmpt_->Logged("cancel logs upload successfully"), 1u);
  auto started = cmpt_->Call("logs/upload/start", "{}");
  EXPECT_EQ(started.Status, ::tarvo::types::CallableStatusSuccess) << started.Msg;
  EXPECT_EQ(cmpt_->Logged("start upload logs file successfully"), 1u);
  const auto calls = router_->Calls();
  // Two starts were asked for, but only the one without a filter may have reached the dock.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("fileupload_start"); }), 1);

  // A tick a second after the start: the empty state.
  clock.Advance(1s);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return !Published().empty(); }));
  EXPECT_EQ(Published().front(), json::object());

  Stop();
  EXPECT_TRUE(result_.has_value());
  auto events = cmpt_->AllEvents();
  // Starts at the first definition, so whatever the component recorded earlier does not matter.
  // From there the list must match to the end, with the removals mirroring the definitions.
  auto from = std::find(events.begin(), events.end(), "define logs/upload");
  ASSERT_NE(from, events.end());
  EXPECT_EQ(std::vector<std::string>(from, events.end()),
            (std::vector<std::string>{"define logs/upload", "define service logs/list",
                                      "define service logs/upload/cancel", "define service logs/upload/start",
                                      "remove service logs/upload/start", "remove service logs/upload/cancel",
                                      "remove service logs/list", "remove logs/upload"}));
  // Stop() has ended the ticker, so three more seconds on the clock must not add a publication.
  const std::size_t published = Published().size();
  clock.Advance(3s);
  EXPECT_EQ(Published().size(), published);
}

TEST_F(LogsManager, CollectsEachFinishedArchiveOnce) {
  const std::string a = "p/logs/20240305140709_dock.tar.gz";
  const std::string b = "p/logs/20240305140709_aircraft.tar.gz";
  store_->Put(a, "archive a");
  store_->Put(b, "archive b");
  // The target directory already exists and holds a file with the name of one archive, which shows
  // that starting accepts the directory and that collecting replaces the older file.
  std::filesystem::create_directories(target_);
  std::ofstream(target_ + "/20240305140709_aircraft.tar.gz") << "an older b";
  Run();

  Event(ProgressEvent({{a, "file_uploading"}, {b, "ok"}}));  // b is final at its first report
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return cmpt_->Logged("log synced to dir successfully") == 1; }));
  EXPECT_EQ(ReadFile(target_ + "/20240305140709_aircraft.tar.gz"), "archive b");
  EXPECT_FALSE(store_->Has(b));

  // Here the first archive turns final and the second is repeated; the next event repeats both.
  // Two collections in all show that only the change to a final status counts, not each report of
  // it.
  Event(ProgressEvent({{a, "ok"}, {b, "ok"}}));
  Event(ProgressEvent({{a, "ok"}, {b, "ok"}}));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return cmpt_->Logged("log synced to dir successfully") == 2; }));
  EXPECT_EQ(ReadFile(target_ + "/20240305140709_dock.tar.gz"), "archive a");
  // Exactly the two archives: the temporary used for the download must be gone after the rename.
  EXPECT_EQ(Names(target_), (std::vector<std::string>{"20240305140709_aircraft.tar.gz", "20240305140709_dock.tar.gz"}));
  EXPECT_EQ(cmpt_->Logged("log upload completed successfully; syncing to dir..."), 2u);

  // In progress once more, then final: it counts again; the object is gone
  // by now, so the download fails, is logged and leaves nothing.
  Event(ProgressEvent({{a, "file_zip"}}));
  Event(ProgressEvent({{a, "ok"}}));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return cmpt_->Logged("agent failed to sync log file to dir") == 1; }));
  EXPECT_EQ(cmpt_->Logged("failed to copy file from object storage: The specified key does not exist."), 1u);
  EXPECT_EQ(Names(target_).size(), 2u);
  const auto record = store_->Record();
  // Two fetches but one removal: the second fetch found no object, so the removal was not tried
  // again.
  EXPECT_EQ(std::count(record.begin(), record.end(), "get logs-bucket/" + a), 2);
  EXPECT_EQ(std::count(record.begin(), record.end(), "remove logs-bucket/" + a), 1);
  EXPECT_EQ(record.front(), "open logs-bucket 0");

  const auto published = Published();
  // Five events were delivered and each publishes the state; the ticker may add more, so this is a
  // lower bound.
  ASSERT_GE(published.size(), 5u);
  EXPECT_EQ(published[0][a]["status"], "uploading");
  EXPECT_EQ(published[0][b]["status"], "success");
  // The last reports named only the first archive, so the second is gone from the state: each
  // report replaces the state and is not merged into it.
  EXPECT_EQ(published.back(), (json{{a,
                                     {{"device", "dock"}, {"size", 5}, {"status", "success"}, {"progress", 100},
                                      {"transferRate", 0}, {"finishTime", "1970-01-01T00:00:00Z"}}}}));
  // Each record goes out with its members in their order.
  EXPECT_EQ(PublishedTexts().back(), R"({")" + a +
                                         R"(":{"device":"dock","size":5,"status":"success","progress":100,)"
                                         R"("transferRate":0,"finishTime":"1970-01-01T00:00:00Z"}})");
  EXPECT_EQ(manager_->GetUpload().size(), 1u);
}

TEST_F(LogsManager, LogsLostAndFailedArchivesAndLeavesForeignKeysAlone) {
  // Each key is close to a real archive key but must not be collected: another directory, another
  // kind of name, a ".." that leaves the prefix, and another first directory.
  const std::vector<std::string> foreign = {"p/media/20240305140709_dock.tar.gz", "p/logs/DJI_0001.JPG",
                                            "p/logs/../x/20240305140709_dock.tar.gz", "q/logs/20240305140709_dock.tar.gz"};
  for (const auto& k : foreign) {
    store_->Put(k, "not ours");
  }
  Run();
  // One archive in progress, one failed, and one with a code outside the table, which counts as
  // failed too. That makes the two failures expected below.
  Event(ProgressEvent({{"p/logs/20240305140709_dock.tar.gz", "file_zip"}, {"f1", "failed"}, {"f2", "no such"}}));
  Event(ProgressEvent({{"f1", "failed"}}));  // reported final before: nothing more
  // The next event names only "f1". The archive in progress has vanished and is logged as lost,
  // while "f2" was already final and may vanish without a word.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return cmpt_->Logged("dock stopped reporting log upload status") == 1; }));
  EXPECT_EQ(cmpt_->Logged("dock failed to upload log file"), 2u);
  EXPECT_EQ(cmpt_->Logged("\"status\":\"unknown\""), 1u);

  // The foreign keys are reported as finished uploads, the one status that leads to a collection.
  std::vector<std::pair<std::string, std::string>> finals;
  for (const auto& k : foreign) {
    finals.emplace_back(k, "ok");
  }
  Event(ProgressEvent(finals));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return cmpt_->Logged("unexpected log archive key") == foreign.size(); }));
  for (const auto& k : foreign) {
    EXPECT_TRUE(store_->Has(k)) << k;
  }
  // The refusal must come before the store is touched: neither a fetch nor a removal may have been
  // tried on any of these keys.
  for (const auto& r : store_->Record()) {
    EXPECT_FALSE(r.starts_with("get") || r.starts_with("remove")) << r;
  }
  EXPECT_TRUE(Names(target_).empty());

  // A key that is a number makes the whole event unreadable. It is logged, and the state of the
  // event before it stays, as the size below shows.
  Event(json::parse(R"({"output":{"ext":{"files":[{"key":5}]}}})"));
  EXPECT_EQ(cmpt_->Logged("failed to unmarshal log upload progress event"), 1u);
  EXPECT_EQ(manager_->GetUpload().size(), foreign.size());
}

TEST_F(LogsManager, AFailedRemovalLeavesTheArchiveInBothPlaces) {
  const std::string a = "p/logs/20240305140709_dock.tar.gz";
  store_->Put(a, "archive");
  // The download succeeds and only the removal is refused, which is the one point where a copy
  // exists on both sides.
  store_->remove_result = Fail("denied");
  Run();
  Event(ProgressEvent({{a, "ok"}}));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return cmpt_->Logged("agent failed to sync log file to dir") == 1; }));
  EXPECT_EQ(cmpt_->Logged("failed to remove file from object storage: denied"), 1u);
  // The file keeps its final name, because the removal comes after the rename; the failure does
  // not undo the download.
  EXPECT_EQ(Names(target_), (std::vector<std::string>{"20240305140709_dock.tar.gz"}));
  EXPECT_TRUE(store_->Has(a));
}

TEST_F(LogsManager, StartFailsBeforeOfferingAnything) {
  // A regular file stands where a directory is needed, so creating "logs" below it must fail with
  // the system's own text.
  std::ofstream(dir_.path() + "/file") << "x";
  manager_ = New(cmpt_, router_, store_, {.BucketName = "b", .ObjectPrefix = "p", .TargetDir = dir_.path() + "/file/logs"});
  auto started = manager_->Start(Context::Background());
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(std::string(started.error().what()).find("Not a directory"), std::string::npos) << started.error().what();

  // Now the directory can be made and opening the bucket fails instead; the error is passed on
  // unchanged.
  store_->open_result = Fail("failed to create bucket: AccessDenied");
  manager_ = New(cmpt_, router_, store_, {.BucketName = "b", .ObjectPrefix = "p", .TargetDir = target_});
  started = manager_->Start(Context::Background());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().what(), "failed to create bucket: AccessDenied");
  // Checked after both attempts, so neither failure may have defined a topic or a service on the
  // component. The stop is logged for each of them all the same.
  EXPECT_TRUE(cmpt_->AllEvents().empty());
  EXPECT_EQ(cmpt_->Logged("manager stopped"), 2u);
}

// Each run's worker, ticker and subscription end with it; what an event
// queued for collection when the run ended is dropped, not left running.
TEST_F(LogsManager, ARunLeavesNoThreadOrFileBehind) {
  // One full run with a finished archive reported just before the stop. The store holds no such
  // object, so whether the collection is dropped or tried, no file may remain.
  auto once = [&] {
    Run();
    Event(ProgressEvent({{"p/logs/20240305140709_dock.tar.gz", "ok"}}));
    Stop();
    EXPECT_TRUE(result_.has_value());
    // After the run, a late event is dropped and nothing is published.
    const std::size_t published = Published().size();
    Event(ProgressEvent({{"p/logs/20240305140709_aircraft.tar.gz", "ok"}}));
    EXPECT_EQ(Published().size(), published);
  };
  // A first run before the baseline is taken, so that what the process sets up once and keeps is
  // not counted as left behind by the later runs.
  once();
  const auto baseline = tarvo::testing::ProcessResources::Now();
  // Several runs, so that a thread or file kept by each one would add up and stand out against the
  // baseline.
  for (int i = 0; i < 5; ++i) {
    once();
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
  EXPECT_TRUE(Names(target_).empty());
}

}  // namespace
}  // namespace tarvo::dji::logs
