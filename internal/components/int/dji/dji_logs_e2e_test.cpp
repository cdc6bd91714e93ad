// Device logs in the whole agent: the platform lists the dock's and the
// aircraft's logs and has them uploaded through the dock double on a private
// mosquitto broker; the double uploads a real tar.gz into the S3 peer with
// curl and the keys it was handed, and reports its progress; the agent
// publishes the upload state on "logs/upload" and collects the finished
// archive into its target directory.
#include <gtest/gtest.h>

#include <ctime>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/process/process.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "testing/dji/dock_double_logs.h"
#include "testing/dji/dock_double_media.h"
#include "testing/dji/s3_peer.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"

namespace tarvo::dji_e2e::logs_e2e {
namespace {

using kinds::dji::kKind;
namespace testutil = kinds::dji::testutil;

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using dji::testing::ArchiveReport;
using dji::testing::DeviceLog;
using dji::testing::LogListEntry;
using dji::testing::Received;

using testutil::kTelemetryRegister;
// The topic that Run subscribes the platform to and that Upload() reads; Run first waits until the
// host publishes it.
constexpr const char* kTopic = "logs/upload";
// Written without a leading slash. Run configures the prefix with one, and the keys expected in
// the dock's start request have none, so the agent has to drop it.
constexpr const char* kPrefix = "proj/robot/logs";
// A ready-made name for tests that report an archive without starting an upload, so its digits
// need not match the clock.
constexpr const char* kArchive = "20240305140709_dock.tar.gz";

using testutil::Names;
using testutil::ReadFile;

// The wall clock's UTC time as the 14 digits of an archive name.
std::string Stamp() {
  // Read through core::WallClock, so a manual clock held by the test decides the result; with the
  // real clock the second could turn between the agent's stamp and this one.
  const std::time_t now = std::chrono::system_clock::to_time_t(core::WallClock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // Room for the 14 digits and the terminating zero.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// SetUp starts the parts but pushes no settings: a test first prepares files or the environment,
// then calls Run, and after that scripts the dock double and reports through it. Everything is
// checked from outside, by what the platform, the dock double, the S3 peer, the target directory
// and the agent's log show.
class DjiLogsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper returns from that helper alone; the wrapper is what ends
    // SetUp too, before null pointers are used.
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(
        agent_,
        {.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(std::chrono::milliseconds(200))}}));
    // The peer keeps its files under the agent's directory, so the agent has to be started first.
    // The two key pairs keep the dock's access apart from the agent's.
    auto peer = dji::testing::S3Peer::Start({.dir = agent_->directory().path() + "/s3",
                                             .keys = {{"dock-key", "dock-secret", ""}, {"agent-key", "agent-secret", ""}}});
    ASSERT_TRUE(peer.has_value()) << peer.error().what();
    peer_ = std::move(*peer);
    // Just the path is set here; a test that wants older files in it creates the directory itself
    // before Run.
    target_ = agent_->directory().path() + "/collected";
    // What the dock is handed for the bucket, for the double's own uploads.
    storage_ = {{"endpoint", "http://" + peer_->endpoint()},
                {"bucket", "dock-media"},
                {"region", "us-east-1"},
                {"credentials", {{"access_key_id", "dock-key"}, {"access_key_secret", "dock-secret"}}}};
  }

  // Runs the host with the log manager, its store credentials in the
  // group, the platform subscribed to "logs/upload".
  void Run(const std::string& target, bool wait_running = true) {
    // Pass wait_running as false when the log manager is expected to fail: its service and topic
    // then do not appear, and the waits below would run out. Call through ASSERT_NO_FATAL_FAILURE,
    // since a failure in here does not stop the test.
    auto& platform = agent_->platform();
    const json mqtt = testutil::MqttSettings(*broker_);
    const json settings = {
        {"mqtt", mqtt},
        {"objectstorage", {{"endpoint", "http://" + peer_->endpoint()}}},
        {"logs", {{"bucketName", "dock-media"}, {"objectPrefix", std::string("/") + kPrefix}, {"targetDirectory", target}}}};
    ASSERT_TRUE(testutil::PushHostSettings(*agent_, settings));
    ASSERT_TRUE(testutil::PushStoreCredentials(*agent_));
    if (!wait_running) {
      return;
    }
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_TRUE(platform.WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    // The component can be running before the log manager has registered, so the service and the
    // topic are waited for before the platform subscribes to the topic.
    ASSERT_TRUE(Eventually([&] { return Offered("logs/upload/start") && Publishes(kTopic); }, kTestWait));
    ASSERT_TRUE(testutil::SubscribeTo(platform, agent_->context(), {kTopic}));
    // A report the dock publishes before the agent has subscribed would be lost unless the broker
    // retained it, so tests may report only after this.
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
  }

  static tarvo::types::TreelikeQuery All() {
    tarvo::types::TreelikeQuery all;
    all.Type = tarvo::types::kTreelikeQueryAll;
    return all;
  }
  // A host that does not exist yet counts as not offering the service, which lets Run poll this
  // from the start.
  bool Offered(const std::string& service) {
    auto host = testutil::FindHost(agent_->context());
    return host != nullptr && host->GetCallableDefinitions(All()).contains(service);
  }
  bool Publishes(const std::string& topic) {
    auto host = testutil::FindHost(agent_->context());
    return host != nullptr && host->GetSourceDefinitions(All()).contains(topic);
  }

  // A call may give several responses; the last one holds the outcome. A failed or empty call
  // gives a default response, so callers check Status or Msg and not just that the function
  // returned. EXPECT is used because ASSERT cannot leave a function that returns a value.
  tarvo::types::CallableResponse CallFinal(const std::string& service, std::string payload) {
    auto responses = agent_->Call(kKind, service, std::move(payload), 30s);
    EXPECT_TRUE(responses.has_value()) << responses.error().what();
    return responses && !responses->empty() ? responses->back() : tarvo::types::CallableResponse{};
  }

  // The data of every dock service of the method the double received, as
  // sent (members in their order).
  std::vector<nlohmann::ordered_json> Services(const std::string& method) {
    std::vector<nlohmann::ordered_json> out;
    for (const Received& r : dock_->AllReceived()) {
      if (r.Topic == "thing/product/DOCK1/services" && r.Json().value("method", "") == method) {
        // Parsed afresh as ordered_json: a plain json sorts its members by name, and the dump()
        // comparisons in the tests would no longer show the order sent.
        out.push_back(nlohmann::ordered_json::parse(r.Payload)["data"]);
      }
    }
    return out;
  }

  std::vector<json> Upload() { return testutil::ReceivedOn(agent_->platform(), kTopic); }
  // Looks at the newest state at each poll, so a state that is quickly replaced can be missed.
  // accept gets a const json, whose operator[] requires the key to exist; tests therefore call
  // this after Report has seen the keys published.
  bool WaitForUpload(const std::function<bool(const json&)>& accept) {
    return Eventually(
        [&] {
          const auto values = Upload();
          return !values.empty() && accept(values.back());
        },
        kTestWait);
  }
  // Reports the archives and waits until the state of this report has been
  // published after it (ticks publish the state too, so the count alone
  // does not tell).
  bool Report(const std::vector<ArchiveReport>& files) {
    // The dock's status words on the left, the published ones on the right. A word not listed is
    // expected as "unknown".
    static const std::map<std::string, std::string> kStatus = {
        {"file_pull", "pulling"}, {"file_zip", "zipping"}, {"file_uploading", "uploading"}, {"ok", "success"},
        {"failed", "failure"},    {"timeout", "timeout"},  {"canceled", "canceled"}};
    std::map<std::string, std::string> want;
    for (const auto& f : files) {
      const auto it = kStatus.find(f.Status);
      want[f.Key] = it == kStatus.end() ? "unknown" : it->second;
    }
    // Counted before the report is sent; counting afterwards could include the answer to it and
    // wait for one more.
    const std::size_t before = Upload().size();
    if (!dji::testing::ReportLogUpload(*dock_, files).has_value()) {
      return false;
    }
    return Eventually(
        [&] {
          const auto values = Upload();
          // The number of keys must match as well, so a state that still holds archives of an
          // earlier report is passed over. With an empty report this waits for an empty object.
          if (values.size() <= before || !values.back().is_object() || values.back().size() != want.size()) {
            return false;
          }
          for (const auto& [key, status] : want) {
            if (!values.back().contains(key) || values.back()[key].value("status", "") != status) {
              return false;
            }
          }
          return true;
        },
        kTestWait);
  }

  // A real archive of a small log file, made with tar.
  std::string MakeArchive(const std::string& text) {
    const std::string dir = agent_->directory().path() + "/dock-side";
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // tar reads it.
    std::ofstream(dir + "/syslog.txt") << text;
    const std::string archive = dir + "/archive.tar.gz";
    // With -C the archive holds the bare name syslog.txt and no directories. A second call in the
    // same test would overwrite both files.
    auto child = process::Process::Start({.Argv = {"tar", "-czf", archive, "-C", dir, "syslog.txt"}});
    EXPECT_TRUE(child.has_value());
    if (child) {
      EXPECT_EQ((*child)->Wait().ExitCode(), 0);
    }
    return archive;
  }
  // storage may be storage_ or the data of a start request, as both carry the endpoint, bucket,
  // region and credentials.
  void DockUploads(const json& storage, const std::string& key, const std::string& local) {
    auto status = dji::testing::UploadWithCurl(storage, key, local);
    ASSERT_TRUE(status.has_value()) << status.error().what();
    ASSERT_EQ(*status, 200) << key;
  }
  // Gives the HTTP status, 200 while the object exists and 404 once it is gone, or -1 when the
  // fetch itself failed. The fetch is a GET that the peer records too, so look at the peer's
  // requests before calling this.
  int DockFetches(const std::string& key) {
    auto status = dji::testing::FetchWithCurl(storage_, key, agent_->directory().path() + "/fetched");
    return status.value_or(-1);
  }
  // Uploads do not count, so the dock double's own PUTs cannot be mistaken for the agent
  // collecting or removing an object.
  bool PeerTouched(const std::string& text) {
    for (const auto& r : peer_->Requests()) {
      const std::string method = r.value("method", "");
      if ((method == "GET" || method == "DELETE") && r.value("path", "").find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Sets the dock's answer to the list request. Starting an upload asks for the list too, so this
  // must come before either call.
  void ScriptList(const std::vector<json>& entries) {
    dock_->Script("fileupload_list", {.Output = {{"files", entries}}});
  }

  // Members are destroyed in reverse order: the peer goes while the agent's directory that holds
  // its files is still there, and the agent and the dock double go before the broker they talk
  // through.
  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dji::testing::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
  std::unique_ptr<dji::testing::S3Peer> peer_;
  std::string target_;
  json storage_;
};

TEST_F(DjiLogsEndToEnd, ListsBothDevicesAndFailsOnAnyBadEntry) {
  ASSERT_NO_FATAL_FAILURE(Run(target_));
  // The numbers of a log are boot index, size, start and end, the times in seconds. Module "3" is
  // the dock and "0" the aircraft.
  ScriptList({LogListEntry("3", {{7, 100, 1700000000, 1700000500}}), LogListEntry("0", {})});
  const auto listed = CallFinal("logs/list", "{}");
  ASSERT_EQ(listed.Status, tarvo::types::CallableStatusSuccess) << listed.Msg;
  // 1700000000 is 22:13:20 UTC, and 500 seconds later is 22:21:40. A device without logs still
  // appears, with an empty array.
  EXPECT_EQ(json::parse(listed.Payload),
            (json{{"dock",
                   {{{"bootIndex", 7}, {"size", 100}, {"startTime", "2023-11-14T22:13:20Z"},
                     {"endTime", "2023-11-14T22:21:40Z"}}}},
                  {"aircraft", json::array()}}));
  // One request covers both modules.
  ASSERT_EQ(Services("fileupload_list").size(), 1u);
  EXPECT_EQ(Services("fileupload_list")[0].dump(), R"({"module_list":["3","0"]})");

  struct Case {
    std::vector<json> entries;
    std::string payload;
    std::string message;
  };
  // In the first case the dock's entry is good and the aircraft's carries result 1: the whole call
  // fails and no partial list is given. The last case has a good list, so the empty payload alone
  // makes it fail, while "{}" is accepted.
  const std::vector<Case> cases = {
      {{LogListEntry("3", {{7, 1, 1, 2}}), LogListEntry("0", {{1, 1, 1, 2}}, 1)}, "{}",
       "failed to list logs; err: DJI returned an error: failed"},
      {{LogListEntry("7", {{7, 1, 1, 2}})}, "{}", "failed to list logs; err: unexpected module enum :7"},
      {{LogListEntry("3", {})}, "{}", "failed to list logs; err: no existing logs found for the specified devices"},
      {{LogListEntry("3", {{7, 1, 1, 2}})}, "", "failed to parse request; err: empty payload"},
  };
  for (const auto& c : cases) {
    ScriptList(c.entries);
    const auto failed = CallFinal("logs/list", c.payload);
    EXPECT_EQ(failed.Status, tarvo::types::CallableStatusFailed) << c.message;
    EXPECT_EQ(failed.Msg, c.message);
  }
  // A date without a time of day is refused. Only the start of the message is compared, as the
  // rest is the parser's own text.
  const auto date = CallFinal("logs/list", R"({"filter":{"afterTime":"2024-03-05"}})");
  EXPECT_EQ(date.Msg.rfind("failed to list logs; err: failed to parse afterTime: ", 0), 0u) << date.Msg;
}

TEST_F(DjiLogsEndToEnd, AnUploadIsFollowedAndItsArchiveCollected) {
  ASSERT_NO_FATAL_FAILURE(Run(target_));
  // From here time moves only by Advance, so Stamp() below gives the same second that the agent
  // wrote into the keys.
  ScopedManualClock clock;
  // Boot 2 is the one index both devices have, so the filter must leave one log for each and drop
  // 1, 3 and 5.
  ScriptList({LogListEntry("3", {{1, 10, 100, 200}, {2, 20, 300, 400}, {3, 30, 500, 600}}),
              LogListEntry("0", {{2, 40, 300, 400}, {5, 50, 700, 800}})});
  const auto started = CallFinal("logs/upload/start", R"({"filter":{"bootIndexes":[2]}})");
  ASSERT_EQ(started.Status, tarvo::types::CallableStatusSuccess) << started.Msg;
  const auto starts = Services("fileupload_start");
  ASSERT_EQ(starts.size(), 1u);
  const std::string stamp = Stamp();
  const std::string dock_key = std::string(kPrefix) + "/" + stamp + "_dock.tar.gz";
  const std::string aircraft_key = std::string(kPrefix) + "/" + stamp + "_aircraft.tar.gz";
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(starts[0].dump(),
            fmt::format(R"({{"endpoint":"http://{}","provider":"minio","region":"us-east-1","credentials":{{)"
                        R"("access_key_id":"dock-key","access_key_secret":"dock-secret","expire":3600,)"
                        R"("security_token":""}},"bucket":"dock-media","params":{{"files":[)"
                        R"({{"module":"3","object_key":"{}","list":[{{"boot_index":2}}]}},)"
                        R"({{"module":"0","object_key":"{}","list":[{{"boot_index":2}}]}}]}}}})",
                        peer_->endpoint(), dock_key, aircraft_key));

  // The dock packs and uploads with what it was handed.
  const std::string archive = MakeArchive("boot 2 of the dock\n");
  // Uses the endpoint and credentials out of the start request, not storage_, which shows that
  // what the agent hands over really works. The object must be in the bucket before "ok" is
  // reported.
  DockUploads(json(starts[0]), dock_key, archive);

  ASSERT_TRUE(Report({{.Key = dock_key, .Status = "file_zip", .Size = 77},
                      {.Key = aircraft_key, .Module = "0", .Status = "file_pull"}}));
  EXPECT_TRUE(WaitForUpload([&](const json& v) { return v[dock_key]["status"] == "zipping"; }));
  ASSERT_TRUE(Report({{.Key = dock_key, .Status = "file_uploading", .CurrentStep = 2, .Percent = 50, .Size = 77,
                       .Rate = 900},
                      {.Key = aircraft_key, .Module = "0", .Status = "file_pull"}}));
  // Progress spans the steps: the values fit three equal ones, with one done and the second at 50
  // percent giving (100 + 50) / 3 = 50. A finish time not yet reported is published as the epoch.
  EXPECT_TRUE(WaitForUpload([&](const json& v) {
    return v[dock_key] == json{{"device", "dock"}, {"size", 77}, {"status", "uploading"}, {"progress", 50},
                               {"transferRate", 900}, {"finishTime", "1970-01-01T00:00:00Z"}};
  }));
  // 1709647629500 ms is 14:07:09 and 500 ms, published as "09.5Z" without trailing zeros. Step 3
  // at 100 percent gives (200 + 100) / 3 = 100.
  ASSERT_TRUE(Report({{.Key = dock_key, .Status = "ok", .CurrentStep = 3, .Percent = 100, .Size = 77,
                       .FinishTimeMs = 1709647629500},
                      {.Key = aircraft_key, .Module = "0", .Status = "file_pull"}}));
  EXPECT_TRUE(WaitForUpload([&](const json& v) {
    return v[dock_key]["status"] == "success" && v[dock_key]["progress"] == 100 &&
           v[dock_key]["finishTime"] == "2024-03-05T14:07:09.5Z";
  }));
  const std::string name = stamp + "_dock.tar.gz";
  // Collecting runs on after the state is published, so the log line is what tells that the file
  // is in place. The checks below do not poll, so the object must also be gone from the bucket by
  // the time of this line.
  ASSERT_TRUE(agent_->WaitForLogged({"log synced to dir successfully", dock_key}));
  EXPECT_EQ(Names(target_), std::vector<std::string>{name});
  EXPECT_EQ(ReadFile(target_ + "/" + name), ReadFile(archive));
  EXPECT_EQ(DockFetches(dock_key), 404) << "removed from the bucket";

  // The state repeats every second; a repeated "ok" collects nothing.
  const std::size_t before = Upload().size();
  // The manual clock makes the tick happen now; without it no further state would be due.
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return Upload().size() > before; }, kTestWait));
  EXPECT_EQ(Upload().back(), Upload()[before - 1]);
  // Forgets the collection and the fetch just made, so that any request seen after the repeated
  // report would be a second collection.
  peer_->Clear();
  ASSERT_TRUE(Report({{.Key = dock_key, .Status = "ok", .CurrentStep = 3, .Percent = 100},
                      {.Key = aircraft_key, .Module = "0", .Status = "file_pull"}}));
  EXPECT_TRUE(peer_->Requests().empty());
  EXPECT_EQ(agent_->Logged({"log upload completed successfully; syncing to dir..."}), 1u);
  // The shared secret went to the dock only.
  EXPECT_EQ(agent_->Logged({"dock-secret"}), 0u);
  EXPECT_EQ(agent_->Logged({"agent-secret"}), 0u);
}

TEST_F(DjiLogsEndToEnd, AFilterThatMatchesNothingStartsNoUpload) {
  ASSERT_NO_FATAL_FAILURE(Run(target_));
  ScriptList({LogListEntry("3", {{1, 10, 100, 200}}), LogListEntry("0", {{2, 40, 300, 400}})});
  // 00:10:00 is second 600, later than the end of both logs at 200 and 400. The list is still
  // asked for once, but no start request may follow.
  const auto failed = CallFinal("logs/upload/start", R"({"filter":{"afterTime":"1970-01-01T00:10:00Z"}})");
  EXPECT_EQ(failed.Msg, "failed to start upload logs file; err: no existing logs match the specified filter");
  EXPECT_EQ(Services("fileupload_list").size(), 1u);
  EXPECT_TRUE(Services("fileupload_start").empty());
}

TEST_F(DjiLogsEndToEnd, CancelAsksForBothDevicesAndTheStateFollowsTheDock) {
  ASSERT_NO_FATAL_FAILURE(Run(target_));
  const std::string key = std::string(kPrefix) + "/" + kArchive;
  // No upload was started here: the manager follows whatever archives the dock reports.
  ASSERT_TRUE(Report({{.Key = key, .Status = "file_uploading", .CurrentStep = 2, .Percent = 10}}));
  const auto cancelled = CallFinal("logs/upload/cancel", "{}");
  ASSERT_EQ(cancelled.Status, tarvo::types::CallableStatusSuccess) << cancelled.Msg;
  ASSERT_TRUE(agent_->WaitForLogged({"cancel logs upload successfully"}));
  ASSERT_EQ(Services("fileupload_update").size(), 1u);
  // Both modules are named although only an archive of the dock has been reported.
  EXPECT_EQ(Services("fileupload_update")[0].dump(), R"({"status":"cancel","module_list":["3","0"]})");
  // A successful cancel means the dock took the request. The published state changes when the dock
  // itself reports "canceled".
  EXPECT_EQ(Upload().back()[key]["status"], "uploading");

  ASSERT_TRUE(Report({{.Key = key, .Status = "canceled", .CurrentStep = 2, .Percent = 10}}));
  EXPECT_TRUE(WaitForUpload([&](const json& v) { return v[key]["status"] == "canceled"; }));
  // A cancelled archive is handled as a failed upload, so nothing is collected.
  EXPECT_TRUE(agent_->WaitForLogged({"dock failed to upload log file", "canceled"}));
  EXPECT_TRUE(Names(target_).empty());
}

TEST_F(DjiLogsEndToEnd, OddReportsAreLoggedAndTheManagerRunsOn) {
  ASSERT_NO_FATAL_FAILURE(Run(target_));
  const std::string a = std::string(kPrefix) + "/20240305140709_dock.tar.gz";
  const std::string b = std::string(kPrefix) + "/20240305140709_aircraft.tar.gz";
  // Zero steps must give progress 0 and not a division by zero.
  ASSERT_TRUE(Report({{.Key = a, .Status = "file_zip"}, {.Key = b, .Module = "0", .Status = "file_zip", .TotalStep = 0}}));
  EXPECT_TRUE(WaitForUpload([&](const json& v) { return v[b]["progress"] == 0 && v[b]["status"] == "zipping"; }));
  // This report leaves out the first archive, which is logged as no longer reported, and gives the
  // second a status word the manager does not know, which counts as a failure.
  ASSERT_TRUE(Report({{.Key = b, .Module = "0", .Status = "unknown"}}));
  EXPECT_TRUE(agent_->WaitForLogged({"dock stopped reporting log upload status", a}));
  EXPECT_TRUE(agent_->WaitForLogged({"dock failed to upload log file", b, "unknown"}));
  // The second archive has already failed, so moving from "unknown" to "failed" must not log it
  // again; the count below checks that.
  ASSERT_TRUE(Report({{.Key = b, .Module = "0", .Status = "failed"}}));
  ASSERT_TRUE(Report({}));
  EXPECT_EQ(Upload().back(), json::object());
  EXPECT_EQ(agent_->Logged({"dock failed to upload log file"}), 1u) << "acted on once";
  // An archive that was dropped can come back and is followed again: (100 + 20) / 3 = 40.
  ASSERT_TRUE(Report({{.Key = a, .Status = "file_uploading", .CurrentStep = 2, .Percent = 20}}));
  EXPECT_EQ(Upload().back()[a]["progress"], 40);
}

TEST_F(DjiLogsEndToEnd, OnlyArchivesUnderThePrefixAreDownloadedOrDeleted) {
  ASSERT_NO_FATAL_FAILURE(Run(target_));
  const std::string local = MakeArchive("not a log");
  // In turn: a media file outside the prefix, an archive one level above it, and an archive under
  // another prefix.
  const std::vector<std::string> foreign = {"proj/robot/DJI_0001.JPG", "proj/robot/20240305140709_dock.tar.gz",
                                            "other/logs/20240305140709_dock.tar.gz"};
  for (const auto& key : foreign) {
    DockUploads(storage_, key, local);
  }
  peer_->Clear();
  std::vector<ArchiveReport> finals;
  for (const auto& key : foreign) {
    finals.push_back({.Key = key, .Status = "ok"});
  }
  // Begins with the prefix but climbs out of it: resolved, it is
  // proj/robot/20240305140709_dock.tar.gz, the second foreign key. Comparing the start of the key
  // is not enough to refuse it.
  finals.push_back({.Key = std::string(kPrefix) + "/../../robot/20240305140709_dock.tar.gz", .Status = "ok"});
  ASSERT_TRUE(Report(finals));
  EXPECT_TRUE(agent_->WaitForLogged({"unexpected log archive key"}, finals.size()));
  // Must come before the fetches below, whose own GETs would match.
  EXPECT_FALSE(PeerTouched("/dock-media/"));
  for (const auto& key : foreign) {
    EXPECT_EQ(DockFetches(key), 200) << key;
  }
  EXPECT_TRUE(Names(target_).empty());
}

TEST_F(DjiLogsEndToEnd, ACollectedNameReplacesTheOlderFileWhateverTMPDIR) {
  std::filesystem::create_directories(target_);
  std::ofstream(target_ + "/" + kArchive) << "an older archive";
  // TMPDIR names a path no file can be made under.
  std::ofstream(agent_->directory().path() + "/not-a-dir") << "x";
  // Set before Run, so it already holds when the log manager starts. A collection that made its
  // temporary file there would fail.
  const ::tarvo::testing::ScopedEnv tmpdir("TMPDIR", agent_->directory().path() + "/not-a-dir");
  ASSERT_NO_FATAL_FAILURE(Run(target_));
  const std::string key = std::string(kPrefix) + "/" + kArchive;
  const std::string archive = MakeArchive("the newer archive");
  DockUploads(storage_, key, archive);
  ASSERT_TRUE(Report({{.Key = key, .Status = "ok"}}));
  ASSERT_TRUE(agent_->WaitForLogged({"log synced to dir successfully", key}));
  EXPECT_EQ(ReadFile(target_ + "/" + kArchive), ReadFile(archive));
  EXPECT_EQ(Names(target_), std::vector<std::string>{kArchive}) << "no temporary is left";

  // Once removed, a second round of the archive fails to download and says so.
  ASSERT_TRUE(Report({{.Key = key, .Status = "file_uploading"}}));
  ASSERT_TRUE(Report({{.Key = key, .Status = "ok"}}));
  EXPECT_TRUE(agent_->WaitForLogged({"agent failed to sync log file to dir", "failed to copy file from object storage"}));
  // The failed download leaves the file of the first round in place and no partial one beside it.
  EXPECT_EQ(Names(target_), std::vector<std::string>{kArchive});
}

TEST_F(DjiLogsEndToEnd, AnUnusableTargetDirectoryStopsTheManager) {
  std::ofstream(agent_->directory().path() + "/plain-file") << "x";
  // A directory cannot be made below a plain file. Run must not wait here, because the log
  // manager's service and topic do not appear.
  ASSERT_NO_FATAL_FAILURE(Run(agent_->directory().path() + "/plain-file/logs", false));
  ASSERT_TRUE(agent_->WaitForLogged({"error running logs manager", "Not a directory"}));
  // Just the log manager gives up; the component itself still reaches "running". Waiting for the
  // error and this state first keeps the checks below from passing merely because startup was not
  // finished.
  ASSERT_TRUE(agent_->WaitForState("dji:dji", "running"));
  EXPECT_FALSE(Offered("logs/list"));
  EXPECT_FALSE(Offered("logs/upload/start"));
  EXPECT_FALSE(Publishes(kTopic));
}

}  // namespace
}  // namespace tarvo::dji_e2e::logs_e2e
