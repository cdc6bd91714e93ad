// The component against the scanner double, each case in its own network
// namespace: the set-up on the served certificate and its failures, the
// watchdog on the manual clock, the pollers one tick at a time, and what Stop
// takes back.
#include "internal/components/int/leica/component.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/blk/about.pb.h"
#include "api/blk/capture.pb.h"
#include "api/blk/fault.pb.h"
#include "corelib/core/manual_clock.h"
#include "internal/components/int/leica/leica_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::leica {
namespace {

using nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::ScannerDouble;
using namespace std::chrono_literals;

class LeicaComponent : public ::testing::Test, protected testutil::Fixture {};

// Moves the manual clock one poll period on once the pollers' next tick is
// armed.
void Tick(ScopedManualClock& clock) {
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(1s);
}

// Ticks until the condition holds. A tick that comes while a poller's last
// pass is still finishing is skipped for that poller (passes never
// overlap), so a test counts what the passes did, not the ticks.
bool TickUntil(ScopedManualClock& clock, const std::function<bool()>& condition) {
  for (int i = 0; i < 5; ++i) {
    Tick(clock);
    if (Eventually(condition, std::chrono::seconds(5))) {
      return true;
    }
  }
  return false;
}

TEST_F(LeicaComponent, StartsOnTheServedCertificateAndPollsOnlySubscribedTopics) {
  LEICA_IN_OWN_NAMESPACE();
  auto scanner = Scanner({.host = testutil::kScannerAddress});
  ASSERT_NE(scanner, nullptr);
  api::blk::CaptureStatusResponse idle;
  idle.set_scan_id("s1");
  scanner->server().Answer(ScannerDouble::kGetCaptureStatus, idle);
  scanner->server().Answer(ScannerDouble::kGetFaultReport, api::blk::FaultReportList());

  ScopedManualClock clock;
  // No address: the scanner's default; an empty name keeps the kind's.
  ASSERT_TRUE(c_->SetConfig(testutil::Config({{"name", ""}, {"address", nullptr}})));
  EXPECT_EQ(c_->CurrentSettings().address, "192.168.42.1");
  ASSERT_TRUE(c_->Start(env_.ctx));
  EXPECT_EQ(c_->State(), types::v1::ComponentStarted);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "cache/data/raw/leica"));
  EXPECT_EQ(json::parse(c_->GetSourceDefinition("capture/state")->Schema()),
            (json{{"$id", "/leica/capture/state"},
                  {"$schema", "http://json-schema.org/draft-04/schema#"},
                  {"type", "string"}}));
  EXPECT_EQ(json::parse(c_->GetSourceDefinition("storage/status")->Schema())["type"], "object");
  // The seven services' documents: no request but the acknowledgement's,
  // whose document lists its members and has no flag.
  {
    types::TreelikeQuery all;
    all.Type = types::kTreelikeQueryAll;
    const auto services = c_->GetCallableDefinitions(all);
    const std::string draft = R"("$schema":"https://json-schema.org/draft-07/schema#")";
    for (const char* name : {"startScan", "stopScan", "staticPose/begin", "staticPose/end", "downloadLatestScan",
                             "power/reboot", "faults/acknowledge"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(services.contains(name));
      const std::string id = std::string(R"({"$id":"/leica/)") + name + R"(",)" + draft;
      EXPECT_EQ(services.at(name)->Schema.ResponseSchema, id + R"(,"type":"null"})");
      if (std::string_view(name) != "faults/acknowledge") {
        EXPECT_EQ(services.at(name)->Schema.RequestSchema, id + R"(,"hidden":false,"type":"null"})");
      }
    }
    EXPECT_EQ(services.at("faults/acknowledge")->Schema.RequestSchema,
              R"({"$id":"/leica/faults/acknowledge",)" + draft +
                  R"(,"type":"object","properties":{"location":{"type":"string"},"code":{"type":"integer"}}})");
  }
  for (const char* line : {"dialing blk arc...", "successfully dialed blk arc",
                           "successfully dialed leica blk ark before timeout"}) {
    EXPECT_EQ(LinesWith(line), 1u) << line;
  }

  // Nobody subscribed: no call at all.
  Tick(clock);
  Tick(clock);
  EXPECT_TRUE(scanner->server().Calls().empty());

  // The text topic alone: one call a tick, the state's name delivered, the
  // object (subscribed by nobody) not.
  ASSERT_TRUE(c_->Subscribe("capture/state?dqp=FIFO"));
  EXPECT_TRUE(c_->CheckSubscriber("capture/state?dqp=FIFO"));
  ASSERT_TRUE(TickUntil(clock, [&] { return !Published("capture/state").empty(); }));
  EXPECT_EQ(Published("capture/state")[0], "\"IDLE\"");
  EXPECT_TRUE(Published("capture/status").empty());
  const auto calls = scanner->server().Calls(ScannerDouble::kGetCaptureStatus);
  ASSERT_EQ(calls.size(), Published("capture/state").size());
  // The common name is the channel's authority, the integrator's certificate
  // the client's.
  EXPECT_EQ(calls[0].authority, "blkarc-scanner");
  EXPECT_EQ(calls[0].peer_cert_pem, scanner->integrator_chain_pem().substr(0, calls[0].peer_cert_pem.size()));
  EXPECT_FALSE(calls[0].peer_cert_pem.empty());

  // The idle object leaves its zero state out.
  ASSERT_TRUE(c_->Subscribe("capture/status"));
  ASSERT_TRUE(TickUntil(clock, [&] { return !Published("capture/status").empty(); }));
  EXPECT_EQ(Published("capture/status")[0], R"({"scan_id":"s1"})");

  // A state the table lacks is its digits; the object leaves out zero values.
  api::blk::CaptureStatusResponse odd;
  odd.set_state(static_cast<api::blk::CaptureStatusResponse::CaptureState>(9));
  odd.mutable_duration()->set_seconds(3);
  scanner->server().Answer(ScannerDouble::kGetCaptureStatus, odd);
  ASSERT_TRUE(c_->Subscribe("faults/report"));
  ASSERT_TRUE(TickUntil(clock, [&] {
    return Published("capture/state").back() == "\"9\"" && !Published("faults/report").empty();
  }));
  EXPECT_EQ(Published("capture/status").back(), R"({"state":9,"duration":{"seconds":3}})");
  EXPECT_EQ(Published("faults/report")[0], "{}");
  // One call a pass, both topics published by it: the state, then the object.
  EXPECT_EQ(scanner->server().Calls(ScannerDouble::kGetCaptureStatus).size(), Published("capture/state").size());
  EXPECT_TRUE(scanner->server().Calls(ScannerDouble::kGetAPIVersion).empty());

  const Status unknown = c_->Subscribe("capture/nothing?x=1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(std::string(unknown.error().what()), "can't subscribe; no such topic: capture/nothing?x=1");

  // Stop ends the pollers and takes topics and subscribers back.
  ASSERT_TRUE(c_->Stop());
  EXPECT_EQ(c_->State(), types::v1::ComponentStopped);
  EXPECT_EQ(c_->GetSourceDefinition("capture/state"), nullptr);
  EXPECT_TRUE(c_->GetSubscribers().empty());
  const std::size_t before = scanner->server().Calls().size();
  clock.Advance(3s);
  EXPECT_EQ(scanner->server().Calls().size(), before);
  EXPECT_EQ(std::string(c_->Subscribe("capture/state").error().what()),
            "can't subscribe; component not started: leica");
  EXPECT_EQ(LinesWith("stopped leica component"), 1u);
  // The services stay; a call after Stop meets a closed channel, never the
  // scanner.
  const auto reboot = embedded_types::testutil::CallOnce(*c_, env_.ctx,
                                                         embedded_types::testutil::Request("leica", "power/reboot"));
  EXPECT_EQ(reboot.Msg, "error rebooting leica blk arc; err: rpc error: code = Canceled desc = grpc: the client "
                        "connection is closing");
  EXPECT_EQ(scanner->server().Calls().size(), before);
  EXPECT_EQ(std::string(c_->Stop().error().what()), "attempted to stop component which is not started");
}

// The documents of the twelve topics as they are published, text for text:
// "$id" under the instance's name, the draft-04 identifier and the type, no
// other member.
TEST_F(LeicaComponent, DefinesTheTwelveTopicsWithTheirDocumentsAsWritten) {
  LEICA_IN_OWN_NAMESPACE();
  auto scanner = Scanner({.host = "127.0.0.1"});
  ASSERT_NE(scanner, nullptr);
  ASSERT_TRUE(c_->SetConfig(testutil::Config({{"name", "arc-7"}, {"address", "127.0.0.1"}})));
  ASSERT_TRUE(c_->Start(env_.ctx));
  const std::pair<const char*, const char*> topics[] = {
      {"capture/state", "string"},          {"capture/status", "object"},
      {"about/apiVersion", "object"},       {"about/softwareVersion", "object"},
      {"about/hardwareVersion", "object"},  {"about/calibrationInfo", "object"},
      {"about/manufactureInfo", "object"},  {"device/state", "string"},
      {"device/status", "object"},          {"faults/report", "object"},
      {"power/status", "object"},           {"storage/status", "object"},
  };
  types::TreelikeQuery all;
  all.Type = types::kTreelikeQueryAll;
  const auto defined = c_->GetSourceDefinitions(all);
  EXPECT_EQ(defined.size(), std::size(topics));
  for (const auto& [topic, type] : topics) {
    SCOPED_TRACE(topic);
    ASSERT_TRUE(defined.contains(topic));
    EXPECT_EQ(defined.at(topic)->Schema(), std::string(R"({"$id":"/arc-7/)") + topic +
                                               R"(","$schema":"http://json-schema.org/draft-04/schema#","type":")" +
                                               type + R"("})");
  }
  ASSERT_TRUE(c_->Stop());
}

// Each configuration is read onto the one before it: a setting that is
// absent, null, of another type or (for the name) empty keeps what the last
// one gave, except the address, which falls back to the scanner's default.
// No setting is refused and none is logged.
TEST_F(LeicaComponent, ReadsEachConfigurationOntoTheLastWithoutAWord) {
  struct Case {
    const char* name;
    std::shared_ptr<const json> settings;  // null: no settings at all
    Settings want;
    std::string instance;
  };
  const auto given = [](json settings) { return std::make_shared<const json>(std::move(settings)); };
  const Case cases[] = {
      {"no settings at all", nullptr, {"", "192.168.42.1", "", ""}, "leica"},
      {"every setting given",
       given({{"name", "arc-1"}, {"address", "10.0.0.7"}, {"downloadDirectory", "/scans"},
              {"certificateFingerprint", "ab12"}, {"unknown", 1}}),
       {"arc-1", "10.0.0.7", "/scans", "ab12"},
       "arc-1"},
      {"none given: all kept but the address", given(json::object()), {"arc-1", "192.168.42.1", "/scans", "ab12"},
       "arc-1"},
      {"another name and address", given({{"name", "arc-2"}, {"address", "scanner.local"}}),
       {"arc-2", "scanner.local", "/scans", "ab12"}, "arc-2"},
      {"values of other types count as absent",
       given({{"name", 7}, {"address", 7}, {"downloadDirectory", true}, {"certificateFingerprint", json::array({1})}}),
       {"arc-2", "192.168.42.1", "/scans", "ab12"},
       "arc-2"},
      {"nulls count as absent",
       given({{"name", nullptr}, {"address", "10.0.0.8"}, {"downloadDirectory", nullptr},
              {"certificateFingerprint", nullptr}}),
       {"arc-2", "10.0.0.8", "/scans", "ab12"},
       "arc-2"},
      {"settings that are no object read as none", given(json::array({{{"name", "arc-3"}}})),
       {"arc-2", "192.168.42.1", "/scans", "ab12"}, "arc-2"},
      {"a text is no object either", given("arc-4"), {"arc-2", "192.168.42.1", "/scans", "ab12"}, "arc-2"},
      {"empty texts are taken, but for the name",
       given({{"name", ""}, {"address", ""}, {"downloadDirectory", ""}, {"certificateFingerprint", ""}}),
       {"arc-2", "", "", ""},
       "arc-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::v1::ComponentConfig config = testutil::Config(json::object());
    config.Settings = c.settings;
    const std::size_t before = env_.Lines().size();
    ASSERT_TRUE(c_->SetConfig(config));
    const Settings read = c_->CurrentSettings();
    EXPECT_EQ(read.name, c.want.name);
    EXPECT_EQ(read.address, c.want.address);
    EXPECT_EQ(read.download_directory, c.want.download_directory);
    EXPECT_EQ(read.certificate_fingerprint, c.want.certificate_fingerprint);
    EXPECT_EQ(c_->InstanceName(), c.instance);
    const auto lines = env_.Lines();
    for (std::size_t i = before; i < lines.size(); ++i) {
      ADD_FAILURE() << "configuring logged " << lines[i].dump();
    }
  }
}

TEST_F(LeicaComponent, SetUpFailuresLeaveTheComponentFailed) {
  LEICA_IN_OWN_NAMESPACE();
  EXPECT_EQ(std::string(c_->Start(env_.ctx).error().what()),
            "attempted to start component without configuration loaded");
  EXPECT_EQ(c_->State(), types::v1::ComponentFailed);
  auto scanner = Scanner({.host = "127.0.0.1"});
  ASSERT_NE(scanner, nullptr);
  const std::string digest = scanner->Fingerprint();
  std::string upper = digest;
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }

  struct Case {
    const char* name;
    json settings;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"an empty address is taken and fails", {{"address", ""}}, "error getting certificate from device: "},
      {"another fingerprint", {{"address", "127.0.0.1"}, {"certificateFingerprint", std::string(64, 'a')}},
       "scanner certificate does not match the configured fingerprint"},
      {"the fingerprint in upper case", {{"address", "127.0.0.1"}, {"certificateFingerprint", upper}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c_->SetConfig(testutil::Config(c.settings)));
    const Status started = c_->Start(env_.ctx);
    if (c.error.empty()) {
      ASSERT_TRUE(started) << started.error().what();
      ASSERT_TRUE(c_->Stop());
    } else {
      ASSERT_FALSE(started);
      EXPECT_TRUE(std::string(started.error().what()).starts_with(c.error)) << started.error().what();
      EXPECT_EQ(c_->State(), types::v1::ComponentFailed);
    }
  }
  // No call reached the scanner: a refused certificate makes no channel.
  EXPECT_TRUE(scanner->server().Calls().empty());

  // A page that is no PEM text.
  scanner->web().Handle("GET", "/ssl_cert.pem", [](const tarvo::testing::HttpRequest&) {
    return tarvo::testing::HttpResponse{.status = 404, .body = "<html>not here</html>", .content_type = "text/html",
                                        .headers = {}};
  });
  ASSERT_TRUE(c_->SetConfig(testutil::Config({{"address", "127.0.0.1"}})));
  EXPECT_EQ(std::string(c_->Start(env_.ctx).error().what()),
            "error getting common name from certificate contents: nil block returned from decoding certificate "
            "contents");
  // A page larger than any certificate is refused unread.
  scanner->web().Handle("GET", "/ssl_cert.pem", [](const tarvo::testing::HttpRequest&) {
    return tarvo::testing::HttpResponse{.status = 200, .body = std::string(2 * 1024 * 1024, 'x'),
                                        .content_type = "text/plain", .headers = {}};
  });
  EXPECT_EQ(std::string(c_->Start(env_.ctx).error().what()),
            "error getting certificate from device: error reading response body: the body is larger than 1048576 "
            "bytes");

  // Missing integrator files.
  std::filesystem::remove_all(dir_ / "res");
  scanner->web().Handle("GET", "/ssl_cert.pem", [pem = scanner->scanner_cert().cert_pem](const tarvo::testing::HttpRequest&) {
    return tarvo::testing::HttpResponse{.status = 200, .body = pem, .content_type = "text/plain", .headers = {}};
  });
  EXPECT_TRUE(std::string(c_->Start(env_.ctx).error().what())
                  .starts_with("error getting integrator transport credentials: failed to read embedded certificate "
                               "chain file: "));

  // A download directory that cannot be made fails before anything is
  // asked of the scanner, and leaves the state as it was.
  const std::size_t requests = scanner->web().Requests().size();
  ASSERT_TRUE(c_->SetConfig(testutil::Config({{"address", "127.0.0.1"}, {"downloadDirectory", dir_ / "res"}})));
  tarvo::testing::WriteFile(dir_ / "res", "a file");
  ASSERT_TRUE(c_->SetConfig(testutil::Config({{"address", "127.0.0.1"}, {"downloadDirectory", dir_ / "res/down"}})));
  const Status blocked = c_->Start(env_.ctx);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(c_->State(), types::v1::ComponentFailed);
  EXPECT_EQ(scanner->web().Requests().size(), requests);
  EXPECT_EQ(LinesWith("error creating download directory"), 1u);
}

TEST_F(LeicaComponent, TheWatchdogCancelsASilentCertificatePage) {
  LEICA_IN_OWN_NAMESPACE();
  auto scanner = Scanner({.host = "127.0.0.1"});
  ASSERT_NE(scanner, nullptr);
  tarvo::testing::Gate page;
  page.Close();
  scanner->web().Handle("GET", "/ssl_cert.pem", [&page](const tarvo::testing::HttpRequest&) {
    page.Pass();
    return tarvo::testing::HttpResponse{.status = 200, .body = "late", .content_type = "text/plain", .headers = {}};
  });
  ASSERT_TRUE(c_->SetConfig(testutil::Config({{"address", "127.0.0.1"}})));
  ScopedManualClock clock;
  const auto started_at = clock.steady_now();
  Status started = Ok();
  std::thread start([&] { started = c_->Start(env_.ctx); });
  ASSERT_TRUE(scanner->web().WaitForRequests(1, 10s));
  ASSERT_TRUE(clock.WaitForArmed(started_at + 2500ms));
  clock.Advance(2400ms);
  EXPECT_EQ(LinesWith("timed out before successfully dialing leica arc; cancelling dial ctx"), 0u);
  clock.Advance(100ms);
  start.join();
  page.Open();
  ASSERT_FALSE(started);
  EXPECT_TRUE(std::string(started.error().what())
                  .starts_with("error getting certificate from device: error sending http get request: "))
      << started.error().what();
  EXPECT_NE(std::string(started.error().what()).find("context canceled"), std::string::npos) << started.error().what();
  EXPECT_EQ(LinesWith("timed out before successfully dialing leica arc; cancelling dial ctx"), 1u);

  // After a quick failure the watchdog still runs out, and says so.
  scanner->web().Handle("GET", "/ssl_cert.pem", [](const tarvo::testing::HttpRequest&) {
    return tarvo::testing::HttpResponse{.status = 200, .body = "no pem", .content_type = "text/plain", .headers = {}};
  });
  const auto again = clock.steady_now();
  ASSERT_FALSE(c_->Start(env_.ctx));
  ASSERT_TRUE(clock.WaitForArmed(again + 2500ms));
  clock.Advance(2500ms);
  EXPECT_EQ(LinesWith("timed out before successfully dialing leica arc; cancelling dial ctx"), 2u);
}

TEST_F(LeicaComponent, AnUnreachableScannerIsLoggedEveryTickByGetterAndSender) {
  LEICA_IN_OWN_NAMESPACE();
  auto scanner = Scanner({.host = "127.0.0.1", .without_grpc = true});
  ASSERT_NE(scanner, nullptr);
  ScopedManualClock clock;
  ASSERT_TRUE(c_->SetConfig(testutil::Config({{"address", "127.0.0.1"}})));
  ASSERT_TRUE(c_->Start(env_.ctx));
  ASSERT_TRUE(c_->Subscribe("capture/state"));
  ASSERT_TRUE(c_->Subscribe("about/apiVersion"));
  ASSERT_TRUE(c_->Subscribe("about/manufactureInfo"));
  ASSERT_TRUE(TickUntil(clock, [&] {
    return LinesWith("error getting about/manufactureInfo") >= 1 && LinesWith("error getting capture status") >= 1;
  }));
  const auto capture = env_.LinesWith("error getting capture status");
  EXPECT_NE(capture[0].dump().find("Unavailable"), std::string::npos) << capture[0].dump();
  // Each about pass: the getter's and the sender's line of both subscribed
  // topics, the manufacture sender's last, and nothing of the others.
  for (std::size_t passes = 1; passes <= 2; ++passes) {
    if (passes == 2) {
      ASSERT_TRUE(TickUntil(clock, [&] { return LinesWith("error getting about/manufactureInfo") >= 2; }));
    }
    const std::size_t done = LinesWith("error getting about/manufactureInfo");
    EXPECT_GE(done, passes);
    EXPECT_EQ(LinesWith("error getting api version"), done);
    EXPECT_EQ(LinesWith("error getting about/apiVersion"), done);
    EXPECT_EQ(LinesWith("error getting manufacture info"), done);
    EXPECT_EQ(LinesWith("error getting software info"), 0u);
    EXPECT_EQ(LinesWith("error getting about/softwareVersion"), 0u);
  }
  EXPECT_TRUE(Published("capture/state").empty());
  EXPECT_TRUE(Published("about/apiVersion").empty());
}

// Runs after runs leave no thread or descriptor behind, and a started
// component with nobody subscribed holds no thread of its own.
TEST_F(LeicaComponent, RunsGiveBackTheirThreadsAndDescriptors) {
  LEICA_IN_OWN_NAMESPACE();
  auto scanner = Scanner({.host = "127.0.0.1"});
  ASSERT_NE(scanner, nullptr);
  scanner->server().Answer(ScannerDouble::kGetCaptureStatus, api::blk::CaptureStatusResponse());
  scanner->SetScans({{.path = "/scan-data/scans/a", .content = std::string(300000, 'a')}});
  ScopedManualClock clock;
  ASSERT_TRUE(c_->SetConfig(testutil::Config({{"address", "127.0.0.1"}, {"downloadDirectory", dir_ / "scans"}})));
  const auto own = [](std::string_view name) { return !tarvo::testing::IsGrpcPoolThread(name); };
  auto run = [&] {
    const std::size_t published = Published("capture/state").size();
    ASSERT_TRUE(c_->Start(env_.ctx));
    ASSERT_TRUE(c_->Subscribe("capture/state"));
    ASSERT_TRUE(TickUntil(clock, [&] { return Published("capture/state").size() > published; }));
    const auto download = embedded_types::testutil::CallOnce(*c_, env_.ctx,
                                                             embedded_types::testutil::Request("leica", "downloadLatestScan"));
    EXPECT_EQ(download.Status, types::CallableStatusSuccess) << download.Msg;
    ASSERT_TRUE(c_->Stop());
  };
  ASSERT_NO_FATAL_FAILURE(run());
  const auto baseline = tarvo::testing::ProcessResources::Now(own);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(run());
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, std::chrono::seconds(20), {}, own));

  const std::size_t calls = scanner->server().Calls(ScannerDouble::kGetCaptureStatus).size();
  ASSERT_TRUE(c_->Start(env_.ctx));
  Tick(clock);
  Tick(clock);
  EXPECT_LE(tarvo::testing::ProcessResources::Now(own).threads, baseline.threads);
  EXPECT_EQ(scanner->server().Calls(ScannerDouble::kGetCaptureStatus).size(), calls);
}

}  // namespace
}  // namespace tarvo::kinds::leica
