// Media upload in the whole agent: the dock double asks for the storage
// configuration over a private mosquitto broker, uploads into the S3 peer
// with curl and the keys it was handed, and reports each file; the agent
// fetches every file into its upload directory with the media attributes and
// reports the flight's progress to the platform double.
#include <gtest/gtest.h>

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

#include "agentkit/dependency/group/group.h"
#include "corelib-shared/files/files.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "testing/dji/dock_double_media.h"
#include "testing/dji/s3_peer.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"

namespace tarvo::dji_e2e::media_e2e {
namespace {

using kinds::dji::kKind;
namespace testutil = kinds::dji::testutil;

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using dji::testing::ReportedFile;

using testutil::kTelemetryRegister;
constexpr const char* kTelemetryStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
// Written without outer slashes because object keys are built as prefix, slash, name.
// FilesyncSettings adds a slash at both ends, and the storage reply is still expected to carry the
// bare "proj/robot".
constexpr const char* kPrefix = "proj/robot";

using testutil::Names;
using testutil::ReadFile;

// Each test starts from SetUp's broker, dock, agent and S3 peer, then calls Run with its media
// settings. Run fills storage_, which DockUploads needs, so a test uploads only after a Run that
// waited for the host.
class DjiMediaEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT inside a helper returns from that helper alone. This wrapper ends SetUp as well,
    // so nothing below uses a broker or agent that failed to start.
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    // A host that fails for want of its store credentials starts again soon.
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(
        agent_,
        {.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(std::chrono::milliseconds(200))}}));
    // The peer keeps its files under the agent's directory, so the agent has to be started first.
    // It accepts two key pairs, which lets a test tell from the storage reply which of them the
    // dock was handed.
    auto peer = dji::testing::S3Peer::Start({.dir = agent_->directory().path() + "/s3",
                                             .keys = {{"dock-key", "dock-secret", ""}, {"agent-key", "agent-secret", ""}}});
    ASSERT_TRUE(peer.has_value()) << peer.error().what();
    peer_ = std::move(*peer);
    data_ = agent_->directory().path() + "/media";
  }

  // Builds the host's whole settings document. Entries of store_extra are merged over the
  // "objectstorage" section by key, so they can add to the endpoint or replace it.
  json Settings(json media, const json& store_extra = json::object()) {
    const json mqtt = testutil::MqttSettings(*broker_);
    return {{"mqtt", mqtt},
            {"objectstorage", [&] {
               // The json update call returns nothing, so the merged object is built in a lambda
               // that runs in place inside the initializer.
               json store = {{"endpoint", "http://" + peer_->endpoint()}};
               store.update(store_extra);
               return store;
             }()},
            // The log manager's own bucket: by default it shares the
            // media's, and whichever manager makes it first sets its rule.
            {"logs", {{"bucketName", "dock-logs"}}},
            {"media", std::move(media)}};
  }

  // Runs the host with the settings, its store credentials in the group,
  // the platform subscribed to "media/progress".
  void Run(json media, bool wait_running = true, bool push_credentials = true,
           const json& store_extra = json::object()) {
    auto& platform = agent_->platform();
    ASSERT_TRUE(testutil::PushHostSettings(*agent_, Settings(std::move(media), store_extra)));
    // With push_credentials false the short circuit skips the push and the group keeps no entries.
    // Otherwise the credentials follow the settings, so the host may start once without them,
    // which is why SetUp shortens the retry period.
    ASSERT_TRUE(!push_credentials || testutil::PushStoreCredentials(*agent_));
    // Tests that expect the host or its media manager to fail leave here. For them storage_ stays
    // null and nothing is subscribed, so they can check logs and instance state but not upload or
    // read progress.
    if (!wait_running) {
      return;
    }
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_TRUE(platform.WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    // The manager defines its topic once its answerer and subscription are
    // in place; the platform subscribes to it then.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& [name, definition] : agent_->SourceDefinitions(kKind)) {
        if (name.ends_with("media/progress")) {
          return true;
        }
      }
      return false;
    }, kTestWait));
    ASSERT_TRUE(platform.PushTelemetryConfig("subscribe", {"/" + std::string(kKind) + "/media/progress?dqp=FIFO&ttl=1m"})
                    .has_value());
    // Pushing the subscription does not show that the host has taken it up, so this waits until
    // the host itself counts a subscriber. The host is looked up anew on each pass because it may
    // be null at first.
    ASSERT_TRUE(Eventually([&] {
      auto host = Host();
      return host != nullptr && host->CheckForTopicSubscribers("media/progress");
    }, kTestWait));
    // The agent's subscriptions on the broker are in place (the last topic
    // of the set), so the dock's request is heard.
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
    auto reply = dji::testing::RequestStorageConfig(*dock_, json::object());
    ASSERT_TRUE(reply.has_value()) << reply.error().what();
    // The default of 1 makes a reply without a "result" count as refused, since 0 is the success
    // value here.
    ASSERT_EQ(reply->value("result", 1), 0) << reply->dump();
    storage_ = (*reply)["output"];
    // Progress is expected before any file has been reported, so a test starts with the path to
    // the platform already proven.
    ASSERT_TRUE(Eventually([&] { return !Progress().empty(); }, kTestWait)) << "the progress reaches the platform";
  }

  std::shared_ptr<embedded_types::DefaultSourcer> Host() { return testutil::FindHost(agent_->context()); }

  // Reads the platform's full record again on each call and keeps the order of arrival, so back()
  // is the newest report and a growing size means new messages.
  std::vector<json> Progress() {
    const std::string source = "/" + std::string(kKind) + "/media/progress";
    std::vector<json> out;
    for (const auto& m : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kTelemetryStream)) {
      // The source may carry the subscription's query, as in "/media/progress?dqp=FIFO", so the
      // text is compared up to the question mark. Without one, find gives npos and substr keeps
      // the whole source.
      if (m.source().substr(0, m.source().find('?')) == source) {
        // With exceptions turned off, a payload that is not JSON becomes a discarded value instead
        // of throwing out of a polling loop.
        out.push_back(json::parse(m.payload(), nullptr, false));
      }
    }
    return out;
  }

  // Writes a local file and uploads it as the dock does.
  void DockUploads(const std::string& key, const std::string& bytes) {
    const std::string local = agent_->directory().path() + "/dock-file";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before curl reads them. The same local file is overwritten for each upload.
    std::ofstream(local, std::ios::binary) << bytes;
    // Uses the endpoint, bucket and keys from the reply to the dock, so a successful upload also
    // shows that what the agent handed out works against the peer.
    auto status = dji::testing::UploadWithCurl(storage_, key, local);
    ASSERT_TRUE(status.has_value()) << status.error().what();
    ASSERT_EQ(*status, 200) << key;
  }

  // Matches against the path as the peer recorded it, which is percent-encoded: a search for an
  // object named "x?y" has to use "x%3Fy". The dock double's own uploads are requests to this peer
  // too.
  bool PeerSawPathContaining(const std::string& text) {
    for (const auto& r : peer_->Requests()) {
      if (r.value("path", "").find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Members are destroyed in reverse order: the peer goes first, then the agent, then the dock,
  // and the broker last, after its clients.
  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dji::testing::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
  std::unique_ptr<dji::testing::S3Peer> peer_;
  std::string data_;
  json storage_;
};

json FilesyncSettings(const std::string& data) {
  return {{"bucketName", "dock-media"}, {"objectPrefix", std::string("/") + kPrefix + "/"}, {"dataDirectory", data}};
}

TEST_F(DjiMediaEndToEnd, TheStorageRequestIsAnsweredWithTheSharedSet) {
  ASSERT_NO_FATAL_FAILURE(Run(FilesyncSettings(data_)));
  // Both sides are dumped from parsed json, whose object keys are sorted, so field order does not
  // matter. Comparing text is stricter than comparing values: 3600.0 would equal 3600 as a value
  // but not as text.
  EXPECT_EQ(storage_.dump(),
            json::parse(fmt::format(R"({{"bucket":"dock-media","credentials":{{"access_key_id":"dock-key",)"
                                    R"("access_key_secret":"dock-secret","security_token":"","expire":3600}},)"
                                    R"("endpoint":"http://{}","provider":"minio","region":"us-east-1",)"
                                    R"("object_key_prefix":"proj/robot"}})",
                                    peer_->endpoint()))
                .dump());
  // The same request with an empty body succeeded in Run, so the module number is what gets this
  // one refused, with a null output and no credentials in it.
  auto refused = dji::testing::RequestStorageConfig(*dock_, {{"module", 1}});
  ASSERT_TRUE(refused.has_value()) << refused.error().what();
  EXPECT_EQ(*refused, (json{{"result", 1}, {"output", nullptr}}));
  // The agent signed with its own set; the bucket was made with the 30-day rule.
  EXPECT_EQ(agent_->Logged({"dock-secret"}), 0u);
  EXPECT_EQ(agent_->Logged({"agent-secret"}), 0u);
  // FilesyncSettings names no number of days, so the 30 found in the rule is the agent's default.
  const auto rule = peer_->Lifecycle("dock-media");
  ASSERT_TRUE(rule.has_value()) << rule.error().what();
  EXPECT_NE(rule->find("<Days>30</Days>"), std::string::npos) << *rule;
}

TEST_F(DjiMediaEndToEnd, AFlightsFilesLandInUploadLabelledAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(Run(FilesyncSettings(data_)));
  std::vector<ReportedFile> files;
  for (int i = 1; i <= 22; ++i) {
    // Files 1 to 20 are photos and 21 and 22 are videos, so a single flight covers both media
    // types.
    const bool video = i > 20;
    const std::string name = fmt::format("DJI_{:04}.{}", i, video ? "MP4" : "JPG");
    // File 5 reports a name with directories in it while its key has none. It is still expected
    // directly in the upload directory as DJI_0005.JPG. The coordinates are exact in binary, so
    // they print without rounding digits: file 1 has latitude 48.25.
    files.push_back({.ObjectKey = fmt::format("{}/F1/{}", kPrefix, name),
                     .Name = i == 5 ? "sub/dir/" + name : name,
                     .FlightId = "F1",
                     .Expected = 22,
                     .Uploaded = i,
                     .Latitude = 47.25 + i,
                     .Longitude = 8.5,
                     .Altitude = 400.125});
  }
  for (const auto& f : files) {
    // The object has to be in the store before it is reported, because the report is what makes
    // the agent fetch it.
    DockUploads(f.ObjectKey, "bytes of " + f.ObjectKey);
    ASSERT_TRUE(dji::testing::ReportFile(*dock_, f).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return Names(data_ + "/upload").size() == 22; }, kTestWait))
      << ::testing::PrintToString(Names(data_ + "/upload"));
  for (int i = 1; i <= 22; ++i) {
    const auto& f = files[static_cast<std::size_t>(i - 1)];
    const std::string name = std::filesystem::path(f.ObjectKey).filename().string();
    const std::string path = data_ + "/upload/" + name;
    EXPECT_EQ(ReadFile(path), "bytes of " + f.ObjectKey) << name;
    const std::string type = i > 20 ? "video" : "photoReport";
    // The whole map is compared, so an extra attribute fails as surely as a missing one. For file
    // 21 the type is "video" and the plan name "F1-video"; the batch size is the reported Expected
    // count, not the number of files present.
    EXPECT_EQ(files::ExtendedAttributeList(path).values,
              (std::map<std::string, std::string>{{"bm-plan-id", "F1"},
                                                  {"bm-plan-name", "F1-" + type},
                                                  {"bm-media-type", type},
                                                  {"lat", fmt::format("{}", 47.25 + i)},
                                                  {"lon", "8.5"},
                                                  {"alt", "400.125"},
                                                  {"batch-size", "22"}}))
        << name;
  }
  EXPECT_TRUE(Names(data_ + "/raw").empty());

  // Progress follows each event in order, then repeats every second.
  ASSERT_TRUE(Eventually([&] {
    const auto p = Progress();
    return !p.empty() && p.back() == json{{"flightId", "F1"}, {"total", 22}, {"uploaded", 22}};
  }, kTestWait));
  int last = 0;
  for (const auto& p : Progress()) {
    const int uploaded = p.value("uploaded", 0);
    // Equal neighbours are allowed because progress repeats: 3, 3, 4 passes and 4, 3 fails. The
    // count starts at 0 to admit the reports sent before the first file.
    EXPECT_GE(uploaded, last) << p.dump();
    last = uploaded;
  }
  const std::size_t seen = Progress().size();
  // No file is reported in between, so two more messages can come only from the repetition, and
  // the newest must still show the finished flight.
  ASSERT_TRUE(Eventually([&] { return Progress().size() >= seen + 2; }, kTestWait));
  EXPECT_EQ(Progress().back(), (json{{"flightId", "F1"}, {"total", 22}, {"uploaded", 22}}));

  // A second flight's DJI_0001.JPG does not replace the first one's.
  DockUploads(std::string(kPrefix) + "/F2/DJI_0001.JPG", "second flight");
  ASSERT_TRUE(dji::testing::ReportFile(*dock_, {.ObjectKey = std::string(kPrefix) + "/F2/DJI_0001.JPG",
                                                .Name = "DJI_0001.JPG",
                                                .FlightId = "F2",
                                                .Expected = 1,
                                                .Uploaded = 1})
                  .has_value());
  // Waiting for the 23rd name means the second flight's file has arrived before the contents are
  // compared. The clash is resolved by a "-1" ahead of the extension.
  ASSERT_TRUE(Eventually([&] { return Names(data_ + "/upload").size() == 23; }, kTestWait));
  EXPECT_EQ(ReadFile(data_ + "/upload/DJI_0001.JPG"), "bytes of proj/robot/F1/DJI_0001.JPG");
  EXPECT_EQ(ReadFile(data_ + "/upload/DJI_0001-1.JPG"), "second flight");
  EXPECT_EQ(files::ExtendedAttributeList(data_ + "/upload/DJI_0001-1.JPG").values["bm-plan-id"], "F2");
}

TEST_F(DjiMediaEndToEnd, MissingCutAndForeignObjectsLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(Run(FilesyncSettings(data_)));
  // Nothing was uploaded under this key, so the fetch fails at the store with its own message for
  // a missing key.
  ASSERT_TRUE(dji::testing::ReportFile(*dock_, {.ObjectKey = std::string(kPrefix) + "/none.jpg", .Name = "none.jpg",
                                                .FlightId = "F", .Expected = 3, .Uploaded = 1})
                  .has_value());
  EXPECT_TRUE(agent_->WaitForLogged({"failed to start file upload",
                                     "failed to copy file from object storage: The specified key does not exist."}));

  DockUploads(std::string(kPrefix) + "/big.jpg", std::string(1 << 20, 'x'));
  // Set after the upload and limited to one GET, so the 1 MiB object is stored whole and the
  // agent's download is what breaks off partway.
  peer_->Fault({{"method", "GET"}, {"contains", "/big.jpg"}, {"action", "cut"}, {"times", 1}});
  ASSERT_TRUE(dji::testing::ReportFile(*dock_, {.ObjectKey = std::string(kPrefix) + "/big.jpg", .Name = "big.jpg",
                                                .FlightId = "F", .Expected = 3, .Uploaded = 2})
                  .has_value());
  EXPECT_TRUE(agent_->WaitForLogged({"failed to start file upload", "failed to copy file from object storage",
                                     "bytes remaining to read"}));

  peer_->Clear();
  // The first key lies outside the prefix. The second starts with the prefix but climbs with "..",
  // so a plain prefix comparison would let it through; it is refused for its form, with a
  // different message.
  for (const std::string& key : {std::string("other/robot/x.jpg"), std::string(kPrefix) + "/a/../b.jpg"}) {
    ASSERT_TRUE(dji::testing::ReportFile(*dock_, {.ObjectKey = key, .Name = "x.jpg", .FlightId = "F", .Expected = 3,
                                                  .Uploaded = 3})
                    .has_value());
  }
  EXPECT_TRUE(agent_->WaitForLogged({"failed to start file upload", "object key outside the media prefix"}));
  EXPECT_TRUE(agent_->WaitForLogged({"failed to start file upload", "invalid object key"}));

  // Awkward keys under the prefix are stored and fetched as they are.
  for (const std::string name : {"x?y", "a b#c"}) {
    const std::string key = std::string(kPrefix) + "/" + name;
    DockUploads(key, "awkward " + name);
    ASSERT_TRUE(dji::testing::ReportFile(*dock_, {.ObjectKey = key, .Name = name, .FlightId = "F"}).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return Names(data_ + "/upload").size() == 2; }, kTestWait));
  // The exact list also proves that none of the missing, cut or refused files left anything in the
  // upload directory.
  EXPECT_EQ(Names(data_ + "/upload"), (std::vector<std::string>{"a b#c", "x?y"}));
  EXPECT_EQ(ReadFile(data_ + "/upload/x?y"), "awkward x?y");
  EXPECT_TRUE(Names(data_ + "/raw").empty());
  // The refused keys must be stopped before any request is made, so the peer has seen neither of
  // them.
  EXPECT_FALSE(PeerSawPathContaining("other"));
  EXPECT_FALSE(PeerSawPathContaining(".."));
  EXPECT_TRUE(PeerSawPathContaining("/dock-media/proj/robot/x%3Fy"));
  EXPECT_TRUE(PeerSawPathContaining("/dock-media/proj/robot/a%20b%23c"));
  // The failed reports left the progress of the last good one.
  EXPECT_TRUE(Eventually([&] {
    const auto p = Progress();
    // The awkward files were reported without counts, hence 0 and 0. A total of 3 here would mean
    // that one of the failed reports had come through as progress.
    return !p.empty() && p.back() == json{{"flightId", "F"}, {"total", 0}, {"uploaded", 0}};
  }, kTestWait));
}

// Without entries in the credentials group the old keys of the section serve
// both sets, each read with its warning.
TEST_F(DjiMediaEndToEnd, TheDeprecatedKeysServeWhileTheGroupHasNoEntries) {
  ASSERT_NO_FATAL_FAILURE(Run(FilesyncSettings(data_), true, false, {{"keyId", "agent-key"}, {"keySecret", "agent-secret"}}));
  // With the group filled the dock would get "dock-key". Here the one old pair is handed to the
  // dock and also used by the agent for its own fetch.
  EXPECT_EQ(storage_["credentials"]["access_key_id"], "agent-key");
  // Each configuration reads both sets and warns for each; the instance
  // before the credentials group arrived may have been configured too.
  const std::size_t warned = agent_->Logged({"'keyId' and 'keySecret' fields in 'objectstorage' settings are deprecated"});
  EXPECT_TRUE(warned == 2u || warned == 4u) << warned;
  EXPECT_EQ(agent_->Logged({"agent-secret"}), 0u);
  DockUploads(std::string(kPrefix) + "/old.jpg", "old keys");
  ASSERT_TRUE(dji::testing::ReportFile(*dock_, {.ObjectKey = std::string(kPrefix) + "/old.jpg", .Name = "old.jpg",
                                                .FlightId = "F"})
                  .has_value());
  ASSERT_TRUE(Eventually([&] { return Names(data_ + "/upload").size() == 1; }, kTestWait));
  EXPECT_EQ(ReadFile(data_ + "/upload/old.jpg"), "old keys");
}

TEST_F(DjiMediaEndToEnd, ARefusedBucketStopsTheManager) {
  // Set before Run because the bucket is made while the manager starts. The log manager's bucket
  // is "dock-logs", which this path does not match, so the refusal hits the media bucket alone.
  peer_->Fault({{"method", "PUT"}, {"contains", "/dock-media"}, {"action", "refuse"}, {"status", 403},
                {"code", "AccessDenied"}, {"message", "no buckets for you"}});
  ASSERT_NO_FATAL_FAILURE(Run(FilesyncSettings(data_), false));
  EXPECT_TRUE(agent_->WaitForLogged({"error running media manager",
                                     "cannot create media uploader: failed to create bucket: AccessDenied: no buckets "
                                     "for you"}));
}

TEST_F(DjiMediaEndToEnd, ThirdpartyHandsOutItsOwnStoreAndOnlyReportsProgress) {
  Run({{"uploadMode", "thirdparty"},
       {"endpoint", "https://elsewhere.example"},
       {"keyId", "tp-id"},
       {"keySecret", "tp-secret"},
       {"region", "eu-north-1"},
       {"objectPrefix", "tp/"}});
  // No bucket name was given, so the default "dji-dock-media" is expected, and the prefix "tp/"
  // comes back without its slash. The endpoint and keys are those of the media section, not of the
  // shared store.
  EXPECT_EQ(storage_, (json{{"bucket", "dji-dock-media"},
                            {"credentials",
                             {{"access_key_id", "tp-id"},
                              {"access_key_secret", "tp-secret"},
                              {"security_token", ""},
                              {"expire", 3600}}},
                            {"endpoint", "https://elsewhere.example"},
                            {"provider", "minio"},
                            {"region", "eu-north-1"},
                            {"object_key_prefix", "tp"}}));
  peer_->Clear();
  ASSERT_TRUE(dji::testing::ReportFile(*dock_, {.ObjectKey = "tp/DJI_0001.JPG", .Name = "DJI_0001.JPG",
                                                .FlightId = "T", .Expected = 5, .Uploaded = 4})
                  .has_value());
  // Waiting for this progress shows that the report has been handled, which gives the checks for
  // absent requests below their meaning.
  ASSERT_TRUE(Eventually([&] {
    const auto p = Progress();
    return !p.empty() && p.back() == json{{"flightId", "T"}, {"total", 5}, {"uploaded", 4}};
  }, kTestWait));
  // The store is the other managers' too (their buckets are made as they
  // start, which on a loaded machine is still under way here): the media
  // manager neither makes its bucket there nor fetches the file.
  EXPECT_FALSE(PeerSawPathContaining("dji-dock-media"));
  EXPECT_FALSE(PeerSawPathContaining("DJI_0001"));
  EXPECT_EQ(agent_->Logged({"tp-secret"}), 0u);
}

TEST_F(DjiMediaEndToEnd, ThirdpartyWithoutAnEndpointFailsTheConfiguration) {
  ASSERT_NO_FATAL_FAILURE(Run({{"uploadMode", "thirdparty"}}, false));
  // Not for want of credentials: the configuration itself is refused, for good.
  ASSERT_TRUE(Eventually([&] {
    auto info = agent_->Instance("dji:dji");
    // The instance may not exist yet, so the result is tested before its error is read.
    return info && info->LastError.find("for thirdparty uploader") != std::string::npos;
  }, kTestWait));
  EXPECT_EQ(agent_->Instance("dji:dji")->LastError,
            "applying config failed: invalid/missing 'endpoint' specified in agent settings for thirdparty uploader");
  EXPECT_NE(agent_->Instance("dji:dji")->State, "running");
}

}  // namespace
}  // namespace tarvo::dji_e2e::media_e2e
