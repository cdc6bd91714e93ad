// Wayline missions in the whole agent: the platform starts, pauses,
// continues and inspects missions; the dock double on a private mosquitto
// broker downloads the mission archive from the S3 peer by its presigned
// address and reports the mission's progress; Python's zipfile reads the
// archive back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"
#include "internal/components/component-manager/managed_config.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "testing/dji/dock_double_areas.h"
#include "testing/dji/dock_double_flight.h"
#include "testing/dji/dock_double_wayline.h"
#include "testing/dji/run_curl.h"
#include "testing/dji/s3_peer.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji_e2e::wayline_e2e {
namespace {

using kinds::dji::kKind;
namespace testutil = kinds::dji::testutil;

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
namespace dt = dji::testing;

// Run subscribes the platform to these before a test sends its first mission event. The checks
// that a topic stayed empty rest on that: a topic missing here would look just as silent as one
// nothing was published on.
const std::vector<std::string> kTopics = {"wayline/state", "wayline/flightId", "wayline/progress", "wayline/result"};
// The settings in Run name no bucket, so this literal has to match the one the missions are stored
// in. With another name Puts would drop every request, and the tests that expect an empty list
// would pass without testing anything.
constexpr const char* kBucket = "dock-waylines";

// Wpml(2) gives the points 113.0,22.5 and 113.1,22.5 with the indexes 0 and 1. The text depends on
// n alone, so two calls with the same n give the same bytes; tests that need distinct archives
// vary n or append text.
std::string Wpml(int n) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml><Document><Folder>";
  for (int i = 0; i < n; ++i) {
    out += "<Placemark><Point><coordinates>113." + std::to_string(i) + ",22.5</coordinates></Point>"
           "<wpml:index>" + std::to_string(i) + "</wpml:index></Placemark>";
  }
  return out + "</Folder></Document></kml>\n";
}

class DjiWaylineEndToEnd : public ::testing::Test {
 protected:
  // The order matters: the peer keeps its objects below the agent's directory, so the agent has to
  // exist first. A fatal failure here makes gtest skip the test body, so the tests may use the
  // members without checking them for null.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(
        agent_,
        {.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(std::chrono::milliseconds(200))}}));
    // Two identities share the store: PutAsDock signs with the first pair, so a test can write
    // objects independently of the agent.
    auto peer = dt::S3Peer::Start({.dir = agent_->directory().path() + "/s3",
                                   .keys = {{"dock-key", "dock-secret", ""}, {"agent-key", "agent-secret", ""}}});
    ASSERT_TRUE(peer.has_value()) << peer.error().what();
    peer_ = std::move(*peer);
    // Has to be in place before the first wayline/start, because the recorder does the download
    // for each prepared mission. Tests read the archive bytes, the digest and any download error
    // from it through Prepared().
    missions_ = dt::ScriptMissionDownloads(*dock_);
  }

  // Brings the agent from no settings to ready for a mission. Each test calls it itself, and the
  // restart test calls it twice, so every step must bear repeating. The ASSERTs leave only this
  // function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Run() {
    auto& platform = agent_->platform();
    // The wayline prefix is written with slashes at both ends on purpose: the stored paths are
    // expected as /dock-waylines/pfx/kmz/..., so the surrounding slashes must be trimmed and not
    // doubled.
    json settings = {{"mqtt", testutil::MqttSettings(*broker_)},
                     {"system", {{"aircraftModelHint", "m30t"}}},
                     {"cameras", {{"streamUser", "u"}, {"streamPass", "p"}}},
                     {"simulation", json::object()},
                     {"areas", {{"objectPrefix", "pfx"}}},
                     {"objectstorage", {{"endpoint", "http://" + peer_->endpoint()}}},
                     {"wayline", {{"objectPrefix", "/pfx/"}}}};
    ASSERT_TRUE(testutil::PushHostSettings(*agent_, settings));
    ASSERT_TRUE(testutil::PushStoreCredentials(*agent_));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_TRUE(platform.WaitForOpenStreams(testutil::kTelemetryRegister, 1, kTestWait));
    ASSERT_TRUE(testutil::WaitForHostServices(agent_->context(), {"wayline/start", "wayline/info", "wayline/resume"}));
    ASSERT_TRUE(testutil::SubscribeTo(platform, agent_->context(), kTopics));
    // MQTT does not keep an ordinary message for a subscriber that comes later, so the dock may
    // publish its OSD only after the agent's subscriptions have reached the broker.
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
    ASSERT_TRUE(dock_->PublishOsd().has_value());  // the router learns the serial numbers
    ASSERT_TRUE(dock_->PublishAircraftOsd().has_value());  // the cameras learn the payload
    // The lens names depend on the aircraft that the dock's OSD reports.
    ASSERT_TRUE(Eventually([&] {
      // The host or its system manager may not exist yet on the first polls, hence the null
      // checks. Each failed poll publishes the OSD once more and leaves the look at its effect to
      // the next poll.
      auto host = testutil::FindHost(agent_->context());
      auto system = host ? host->SystemManager() : nullptr;
      if (system != nullptr && system->AircraftModel().Key() == "0-91-1") return true;
      (void)dock_->PublishOsd();
      return false;
    }, kTestWait));
    // The manager answers the dock once its bucket is open.
    ASSERT_TRUE(Eventually([&] { return dt::RequestMissionResource(*dock_, "nothing", 1s).has_value(); }, kTestWait));
  }

  // A null payload goes out as an empty string, not as the text "null". Of several responses the
  // last one counts. A failed call marks the test as failed but lets it go on with a default
  // response. Tests read Prepared() and Calls() right after a start without waiting, so they count
  // on the start answering after the dock has replied.
  types::CallableResponse Call(const std::string& service, const json& payload) {
    auto responses = agent_->Call(kKind, service, payload.is_null() ? std::string() : payload.dump(), 40s);
    EXPECT_TRUE(responses.has_value()) << responses.error().what();
    return responses && !responses->empty() ? responses->back() : types::CallableResponse{};
  }
  // Parsing runs without exceptions, so a malformed payload gives a discarded value instead of
  // ending the test with a throw. For a flight that is not known the payload is "null" and so is
  // the result.
  json Info(const std::string& flight, bool wpml = false) {
    auto r = Call("wayline/info", {{"flightId", flight}, {"includeWpmlData", wpml}});
    EXPECT_EQ(r.Status, types::CallableStatusSuccess) << r.Msg;
    return json::parse(r.Payload, nullptr, false);
  }
  // The info of a flight whose result is being rewritten: the peer writes
  // its files in place, so a read may meet half a record and is retried.
  json SettledInfo(const std::string& flight) {
    // Stays null if no call succeeds within kTestWait.
    json out;
    (void)Eventually([&] {
      // Goes through Call and not Info, because Info would record a test failure for each read
      // that meets a half-written record, while here such a read is expected and repeated.
      auto r = Call("wayline/info", {{"flightId", flight}});
      if (r.Status != types::CallableStatusSuccess) return false;
      out = json::parse(r.Payload, nullptr, false);
      return true;
    }, kTestWait);
    return out;
  }
  // The list grows over the whole test and is never reset, so tests look at its last element or at
  // an exact total.
  std::vector<json> ReceivedOn(const std::string& topic) { return testutil::ReceivedOn(agent_->platform(), topic); }
  // Yields the data part of each call, in order and since the dock started; a call sent without
  // data appears as null.
  std::vector<json> Calls(const std::string& method) { return dt::ServiceCalls(*dock_, method); }
  // The paths of the objects written into the wayline bucket.
  std::vector<std::string> Puts() {
    // Keeps the order of the requests, which the tests compare too. It covers the time since the
    // last peer_->Clear(), and a refused upload does not count because its status is not 200.
    std::vector<std::string> out;
    for (const auto& r : peer_->Requests()) {
      const std::string path = r.value("path", "");
      if (r.value("method", "") == "PUT" && r.value("status", 0) == 200 &&
          path.starts_with(std::string("/") + kBucket + "/")) {
        out.push_back(path);
      }
    }
    return out;
  }
  // Writes an object with the dock's shared keys, as anyone holding them can.
  void PutAsDock(const std::string& key, const std::string& path) {
    // curl drops the response body and prints just the status code, so the output can be compared
    // with "200" as a whole. The UNSIGNED-PAYLOAD header leaves the body out of the signature, and
    // -g stops curl from reading brackets in the address as patterns.
    auto out = dt::RunCurl({"curl", "-s", "-g", "-o", "/dev/null", "-w", "%{http_code}", "--aws-sigv4",
                            "aws:amz:us-east-1:s3", "--user", "dock-key:dock-secret", "-H",
                            "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", path,
                            "http://" + peer_->endpoint() + "/" + kBucket + "/" + key});
    ASSERT_TRUE(out.has_value()) << out.error().what();
    ASSERT_EQ(*out, "200");
  }
  // The stream is a temporary, destroyed at the end of its statement, so the bytes are flushed and
  // the file closed before the path goes to another process. Writing the same name again replaces
  // the file.
  std::string WriteTemp(const std::string& name, const std::string& bytes) {
    const std::string path = agent_->directory().path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // True means that the message was published, not that the agent has handled it. Effects
  // therefore have to be awaited with Eventually or a log line.
  bool Progress(const json& data) { return dt::PublishMissionProgress(*dock_, data).has_value(); }

  // Members are destroyed in reverse order: the peer goes before the agent whose directory holds
  // its files, and the agent before the dock and the broker it is connected to.
  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dt::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
  std::unique_ptr<dt::S3Peer> peer_;
  std::shared_ptr<dt::MissionRecorder> missions_;
};

TEST_F(DjiWaylineEndToEnd, StartPacksTheArchiveTheDockDownloadsAndChecks) {
  ASSERT_NO_FATAL_FAILURE(Run());
  const std::string wpml = Wpml(50);
  // "x" is no lens name and must not make the start fail; the check of photo_storage_set below
  // expects the two known names alone.
  auto started = Call("wayline/start", {{"flightId", "F1"},
                                        {"wpmlFile", {{"data", wpml}}},
                                        {"photoLenses", {"wide", "zoom", "x"}}});
  ASSERT_EQ(started.Status, types::CallableStatusSuccess) << started.Msg;
  ASSERT_EQ(missions_->Prepared().size(), 1u);
  const dt::PreparedMission m = missions_->Prepared()[0];
  ASSERT_TRUE(m.Error.empty()) << m.Error;
  // The same digest is expected again as the object's name, as the fingerprint sent to the dock
  // and in the mismatch message, so this equality carries the checks that follow.
  EXPECT_EQ(m.Md5, m.Fingerprint);
  // Comparing whole vectors checks the order as well: the archive is stored before the request
  // that refers to it, so a stored request never points to an archive still to be uploaded.
  // Nothing else may be written by a start.
  EXPECT_EQ(Puts(), (std::vector<std::string>{"/dock-waylines/pfx/kmz/" + m.Md5 + ".kmz",
                                              "/dock-waylines/pfx/task/F1.json"}));
  // The platform's view of the archive: Python's own ZIP reader.
  const std::string archive = WriteTemp("f1.kmz", m.Archive);
  const std::string check = WriteTemp("wpml.txt", wpml);
  // The fixed timestamps and the absent extra fields keep equal documents packing to equal bytes,
  // and so to one md5 and one key. Month and day 0 are what zeroed date fields decode to.
  // testzip() returns None when every entry's checksum holds, and wpmz/res/ is a directory entry,
  // hence its empty content.
  auto py = dt::RunCurl({"python3", "-c",
                         "import sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "doc = open(sys.argv[2], 'rb').read()\n"
                         "print(','.join(i.filename for i in z.infolist()))\n"
                         "print(all(i.date_time == (1980, 0, 0, 0, 0, 0) for i in z.infolist()))\n"
                         "print(all(i.extra == b'' and i.comment == b'' for i in z.infolist()), z.comment == b'')\n"
                         "print(z.read('wpmz/waylines.wpml') == doc, z.read('wpmz/template.kml') == doc,\n"
                         "      z.read('wpmz/res/') == b'', z.testzip())\n",
                         archive, check});
  ASSERT_TRUE(py.has_value()) << py.error().what();
  EXPECT_EQ(*py, "wpmz/waylines.wpml,wpmz/template.kml,wpmz/res/\nTrue\nTrue True\nTrue True True None\n");

  // The dock is prepared exactly, then told to execute.
  auto prepared = Calls("flighttask_prepare");
  ASSERT_EQ(prepared.size(), 1u);
  json p = prepared[0];
  // The time differs from run to run, so its type is checked and it is taken out before the exact
  // comparison.
  ASSERT_TRUE(p.contains("execute_time") && p["execute_time"].is_number_integer());
  p.erase("execute_time");
  // These are the values for a request without flightParams. Comparing the whole object also
  // proves that no optional member is sent, such as break_point or flight_safety_advance_check.
  EXPECT_EQ(p, json({{"flight_id", "F1"},
                     {"file", {{"url", m.Url}, {"fingerprint", m.Md5}}},
                     {"task_type", 0},
                     {"rth_altitude", 60},
                     {"rth_mode", 1},
                     {"exit_wayline_when_rc_lost", 1},
                     {"out_of_control_action", 0},
                     {"wayline_precision_type", 1},
                     {"simulate_mission", {{"is_enable", 0}, {"latitude", 0.0}, {"longitude", 0.0}, {"altitude", 0.0}}}}));
  EXPECT_EQ(Calls("flighttask_execute"), (std::vector<json>{{{"flight_id", "F1"}}}));
  // The lenses are set before the dock is prepared; an unknown name is
  // dropped.
  const auto all = dock_->AllReceived();
  // Neighbouring repeats are folded, as a method may be sent several times in a row: grab, grab,
  // set, prepare, execute becomes four entries. Only the first four are compared below.
  std::vector<std::string> order;
  for (const auto& r : all) {
    const std::string method = r.Json().value("method", "");
    if (method == "payload_authority_grab" || method == "photo_storage_set" || method == "flighttask_prepare" ||
        method == "flighttask_execute") {
      if (order.empty() || order.back() != method) order.push_back(method);
    }
  }
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"payload_authority_grab", "photo_storage_set", "flighttask_prepare",
                                      "flighttask_execute"}));
  ASSERT_FALSE(Calls("photo_storage_set").empty());
  // The M30T calls its wide lens "vision".
  EXPECT_EQ(Calls("photo_storage_set")[0]["photo_storage_settings"], json({"vision", "zoom"}));
  EXPECT_TRUE(Eventually([&] { auto v = ReceivedOn("wayline/flightId"); return !v.empty() && v.back() == "F1"; },
                         kTestWait));

  // The same document again: one key. A stored md5 without data is used as
  // it is; a wrong md5 with data fails with both digests named.
  ASSERT_EQ(Call("wayline/start", {{"flightId", "F2"}, {"wpmlFile", {{"data", wpml}}}}).Status,
            types::CallableStatusSuccess);
  ASSERT_EQ(Call("wayline/start", {{"flightId", "F3"}, {"wpmlFile", {{"md5", m.Md5}}}}).Status,
            types::CallableStatusSuccess);
  // Runs over all prepares so far, F1 to F3: packing the same text again and naming the stored md5
  // both lead to the first archive.
  for (const auto& prep : Calls("flighttask_prepare")) {
    EXPECT_EQ(prep["file"]["fingerprint"], m.Md5);
  }
  // 32 characters make a well-formed md5, so the request gets as far as the comparison with the
  // data. One character fewer is refused earlier as invalid, as the refusals test shows.
  const std::string wrong = std::string(32, 'a');
  auto mismatch = Call("wayline/start", {{"flightId", "F4"}, {"wpmlFile", {{"md5", wrong}, {"data", wpml}}}});
  EXPECT_EQ(mismatch.Msg, "failed to run wayline; err: failed to get flight plan, provided md5 value \"" + wrong +
                              "\" and provided wpml's hash \"" + m.Md5 + "\" don't match");

  // Info reads the archive back only when asked.
  json info = Info("F1", true);
  EXPECT_EQ(info["wpmlFile"], json({{"md5", m.Md5}, {"data", wpml}}));
  EXPECT_EQ(info["error"], json({{"code", 0}, {"msg", ""}}));
  EXPECT_EQ(info["mediaCount"], 0);
  // F1 was started with photoLenses, yet its info does not list them.
  EXPECT_FALSE(info.contains("photoLenses"));
  EXPECT_EQ(Info("F1")["wpmlFile"], json({{"md5", m.Md5}}));
  EXPECT_EQ(Call("wayline/info", {{"flightId", "unknown"}}).Payload, "null");

  // The dock asks where a flight's file is.
  auto resource = dt::RequestMissionResource(*dock_, "F1");
  ASSERT_TRUE(resource.has_value()) << resource.error().what();
  EXPECT_EQ((*resource)["result"], 0);
  EXPECT_EQ((*resource)["output"]["file"]["fingerprint"], m.Md5);
  // The downloaded bytes are compared and not the addresses, since a presigned address may differ
  // each time it is made.
  auto again = dt::DownloadWithCurl((*resource)["output"]["file"]["url"].get<std::string>());
  ASSERT_TRUE(again.has_value()) << again.error().what();
  EXPECT_EQ(*again, m.Archive);
  auto unknown = dt::RequestMissionResource(*dock_, "never-started");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, json({{"result", 1}, {"output", nullptr}}));
}

TEST_F(DjiWaylineEndToEnd, RefusalsStoreAndSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Run());
  // From here on Puts() covers this test's own requests, so an empty list means that no refusal
  // stored anything.
  peer_->Clear();
  struct Case {
    json request;
    std::string want;
  };
  // The cases are refused before anything is stored, so F9 can serve in several of them. In the
  // last one flightParams is present but empty, which leaves disableAreasRefresh false and makes
  // areas mandatory; the starts elsewhere that leave flightParams out need none.
  const std::vector<Case> cases = {
      {{{"flightId", "../x"}, {"wpmlFile", {{"data", "<kml/>"}}}}, "failed to run wayline; err: invalid flightId"},
      {{{"flightId", "F9"}, {"wpmlFile", {{"md5", std::string(31, 'a')}, {"data", "<kml/>"}}}},
       "failed to run wayline; err: invalid md5"},
      {{{"flightId", "F9"}, {"wpmlFile", {{"md5", ""}}}}, "failed to run wayline; err: empty wpmlFile"},
      {{{"flightId", "F9"}, {"wpmlFile", {{"data", "<kml/>"}}}, {"startBreakpoint", {{"state", "Waypoint"}}}},
       "failed to run wayline; err: breakpoint state parameter is invalid: invalid breakpoint state: \"Waypoint\""},
      {{{"flightId", "F9"}, {"wpmlFile", {{"data", "<kml/>"}}}, {"flightParams", json::object()}},
       "failed to run wayline; err: custom flight areas are required when disableAreasRefresh is false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("wayline/start", c.request).Msg, c.want) << c.request.dump();
  }
  // The lock stays on for the rest of the test. It stops new starts, while progress from the dock
  // is still followed and pause and resume still reach the dock.
  ASSERT_EQ(Call("system/lock/on", nullptr).Status, types::CallableStatusSuccess);
  EXPECT_EQ(Call("wayline/start", {{"flightId", "F9"}, {"wpmlFile", {{"data", "<kml/>"}}}}).Msg,
            "failed to run wayline; err: cannot start flight while lock mode is on");
  EXPECT_TRUE(Puts().empty());
  EXPECT_TRUE(Calls("flighttask_prepare").empty());
  EXPECT_EQ(Call("wayline/info", {{"flightId", "../x"}}).Msg,
            "failed to get wayline info; err: failed to retrieve flight request: invalid flightId");

  // A flight named by the dock names no object either: the pause is
  // followed, nothing is stored for it, and its resource request fails.
  ASSERT_TRUE(Progress(dt::MissionProgressData("../x", "in_progress", 10)));
  ASSERT_TRUE(Progress(dt::MissionProgressData("../x", "paused", 20)));
  ASSERT_TRUE(Eventually([&] { auto v = ReceivedOn("wayline/state"); return !v.empty() && v.back() == "paused"; },
                         kTestWait));
  // The log line shows that storing was tried and refused. Without waiting for it, the check for
  // an empty Puts() below could run before the attempt and prove nothing.
  ASSERT_TRUE(agent_->WaitForLogged({"failed to store flight result"}));
  auto resource = dt::RequestMissionResource(*dock_, "../x");
  ASSERT_TRUE(resource.has_value()) << resource.error().what();
  EXPECT_EQ(*resource, json({{"result", 1}, {"output", nullptr}}));
  EXPECT_TRUE(Puts().empty());
  // A resume after that pause stores its result (F9 is a safe name); a
  // pause whose breakpoint has no known state is followed and logged, and
  // stores nothing.
  ASSERT_TRUE(Progress(dt::MissionProgressData("F9", "in_progress", 10)));
  // State 1 converts to "waypoint" in the other tests; state 2 has no counterpart, so the
  // conversion fails and the pause stores no result.
  ASSERT_TRUE(Progress(dt::MissionProgressData("F9", "paused", 20, json{{"index", 1}, {"state", 2}})));
  ASSERT_TRUE(agent_->WaitForLogged({"failed to convert breakpoint"}));
  EXPECT_TRUE(Eventually([&] { auto v = ReceivedOn("wayline/state"); return !v.empty() && v.back() == "paused"; },
                         kTestWait));
  // The one object comes from the in_progress event of F9. The later pause adds no second entry,
  // and "../x" left none at all.
  EXPECT_EQ(Puts(), std::vector<std::string>{"/dock-waylines/pfx/result/F9.json"});
  peer_->Clear();

  // A dock that refuses pause and resume.
  dock_->Script("flighttask_pause", {.Result = 314000});
  dock_->Script("flighttask_recovery", {.Result = 314000});
  auto paused = Call("wayline/pause", json::object());
  // rfind with position 0 tests for a prefix; the rest of the message, which comes from the dock's
  // refusal, is left open and printed on failure.
  EXPECT_EQ(paused.Msg.rfind("failed to pause wayline; err: failed to pause wayline task: ", 0), 0u) << paused.Msg;
  auto resumed = Call("wayline/resume", nullptr);
  EXPECT_EQ(resumed.Msg.rfind("failed to resume wayline; err: failed to resume wayline task: ", 0), 0u) << resumed.Msg;
  // One entry means that a refused pause is not sent again.
  ASSERT_EQ(Calls("flighttask_pause").size(), 1u);
  EXPECT_TRUE(Calls("flighttask_pause")[0].is_null());
}

// The limit has to apply to the expanded size: the stored object is small, and only unpacking it
// yields 80 << 20 = 83886080 bytes.
TEST_F(DjiWaylineEndToEnd, AnArchiveThatExpandsBeyondTheLimitIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_EQ(Call("wayline/start", {{"flightId", "B1"}, {"wpmlFile", {{"data", "<kml/>"}}}}).Status,
            types::CallableStatusSuccess);
  const std::string md5 = missions_->Prepared().at(0).Md5;
  // 80 MiB of one byte, deflated to about 80 KiB, put over the stored
  // archive with the dock's keys.
  const std::string bomb = WriteTemp("bomb.kmz", "");
  auto zipped = dt::RunCurl({"python3", "-c",
                             "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                             "  z.writestr('wpmz/waylines.wpml', b'A' * (80 << 20))\n",
                             bomb});
  ASSERT_TRUE(zipped.has_value()) << zipped.error().what();
  ASSERT_NO_FATAL_FAILURE(PutAsDock("pfx/kmz/" + md5 + ".kmz", bomb));
  // includeWpmlData is needed here, since info without it does not open the archive and would
  // succeed.
  auto info = Call("wayline/info", {{"flightId", "B1"}, {"includeWpmlData", true}});
  EXPECT_EQ(info.Msg,
            "failed to get wayline info; err: failed to retrieve wpml file: failed to extract WPML file from KMZ: "
            "failed to read WPML file: WPML file too large");
}

TEST_F(DjiWaylineEndToEnd, ProgressMovesTheStatusAndStoresBreakpointsAndResults) {
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_EQ(Call("wayline/start", {{"flightId", "P1"}, {"wpmlFile", {{"data", Wpml(3)}}}}).Status,
            types::CallableStatusSuccess);
  // A breakpoint as the dock sends it. The stored form expected below renames members: height
  // becomes altitude, attitude_head becomes yaw, and break_reason becomes a code with its message.
  const json stop = {{"index", 4}, {"state", 1}, {"progress", 0.5}, {"wayline_id", 0}, {"break_reason", 1282},
                     {"latitude", 22.5}, {"longitude", 113.9}, {"height", 80}, {"attitude_head", 90}};
  // The first event since the host started is a pause: whatever breakpoint
  // it carries may be stale, so none is stored.
  ASSERT_TRUE(Progress(dt::MissionProgressData("P1", "paused", 10, stop)));
  ASSERT_TRUE(Eventually([&] {
    const auto puts = Puts();
    return std::find(puts.begin(), puts.end(), "/dock-waylines/pfx/result/P1.json") != puts.end();
  }, kTestWait));
  ASSERT_TRUE(Eventually([&] { auto v = ReceivedOn("wayline/state"); return !v.empty() && v.back() == "paused"; },
                         kTestWait));
  EXPECT_FALSE(SettledInfo("P1").contains("stopBreakpoint"));

  ASSERT_TRUE(Progress(dt::MissionProgressData("P1", "in_progress", 20)));
  // The upper-case status must count as a pause like the lower-case one. A running event comes
  // before it, so this pause is no longer the first event and its breakpoint is stored. The last
  // argument is the media count, 2.
  ASSERT_TRUE(Progress(dt::MissionProgressData("P1", "PAUSED", 30, stop, std::nullopt, 2)));
  ASSERT_TRUE(Eventually([&] { return SettledInfo("P1").contains("stopBreakpoint"); }, kTestWait));
  json info = SettledInfo("P1");
  EXPECT_EQ(info["stopBreakpoint"], json({{"index", 4}, {"state", "waypoint"}, {"progress", 0.5}, {"waylineId", 0},
                                          {"latitude", 22.5}, {"longitude", 113.9}, {"altitude", 80.0},
                                          {"breakReason", {{"code", 1282}, {"msg", "User interruption"}}},
                                          {"yaw", 90.0}}));
  EXPECT_EQ(info["mediaCount"], 2);
  ASSERT_TRUE(Progress(dt::MissionProgressData("P1", "in_progress", 40)));
  ASSERT_TRUE(Eventually([&] { return !SettledInfo("P1").contains("stopBreakpoint"); }, kTestWait)) << "cleared on resume";
  ASSERT_TRUE(Progress(dt::MissionProgressData("P1", "ok", 100, std::nullopt, 0, 7)));
  // Exactly one: the pauses and resumes before it stored intermediate results but published none
  // on this topic.
  ASSERT_TRUE(Eventually([&] { return ReceivedOn("wayline/result").size() == 1; }, kTestWait));
  EXPECT_EQ(ReceivedOn("wayline/result")[0],
            json({{"flightId", "P1"}, {"error", {{"code", 0}, {"msg", "no error"}}}, {"mediaCount", 7}}));
  // Comparing json values ignores the order of members, so the raw text is compared as well.
  EXPECT_EQ(testutil::ReceivedTextsOn(agent_->platform(), "wayline/result")[0],
            R"({"flightId":"P1","error":{"code":0,"msg":"no error"},"mediaCount":7})");
  ASSERT_TRUE(Eventually([&] { return SettledInfo("P1")["mediaCount"] == 7; }, kTestWait));
  EXPECT_EQ(SettledInfo("P1")["error"], json({{"code", 0}, {"msg", "no error"}}));
  // Each change reaches the topic at once, beside the 1 s publisher's
  // repeats (an empty status until the first event): without repeats, the
  // changes in order.
  std::vector<json> changes;
  // An empty status is skipped just while nothing has been collected: "", "", paused, paused,
  // running gives paused, running. An empty status after the first change would be kept and fail
  // the comparison.
  for (const auto& s : ReceivedOn("wayline/state")) {
    if ((changes.empty() && s == "") || (!changes.empty() && changes.back() == s)) continue;
    changes.push_back(s);
  }
  EXPECT_EQ(changes, (std::vector<json>{"paused", "running", "paused", "running", "done"}));
  // The progress record arrives with its members in their order.
  const auto progress = testutil::ReceivedTextsOn(agent_->platform(), "wayline/progress");
  ASSERT_FALSE(progress.empty());
  // The record keeps the dock's own word "ok", while the state topic shows the same event as
  // "done".
  EXPECT_EQ(progress.back(), R"({"flightId":"P1","status":"ok",)"
                             R"("step":{"code":21,"msg":"Route execution in progress"},"percent":100,"waypoint":10})");

  // Bursts of pauses and resumes, then the end: the final result stays.
  // Each event of a burst stores an intermediate result in the peer, one
  // after another; on a loaded machine a long burst keeps the peer busy for
  // longer than a call may wait, so a few short rounds.
  const std::string md5 = missions_->Prepared().at(0).Md5;
  for (int round = 0; round < 3; ++round) {
    const std::string id = "burst-" + std::to_string(round);
    ASSERT_EQ(Call("wayline/start", {{"flightId", id}, {"wpmlFile", {{"md5", md5}}}}).Status,
              types::CallableStatusSuccess);
    // Even i pauses and odd i resumes, and i / 2 gives each pair one percentage: i = 0 and 1 send
    // 0, i = 58 and 59 send 29. The burst thus ends in a running state with its writes possibly
    // still queued when the final event arrives.
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(Progress(dt::MissionProgressData(id, i % 2 == 0 ? "paused" : "in_progress", i / 2, stop)));
    }
    ASSERT_TRUE(Progress(dt::MissionProgressData(id, "failed", 100, std::nullopt, 1, 3)));
    // P1 left one result and each round adds one, so round 0 waits for 2 and round 2 for 4. More
    // would mean that an intermediate result had been published.
    ASSERT_TRUE(Eventually([&] { return ReceivedOn("wayline/result").size() == static_cast<std::size_t>(round) + 2; },
                           kTestWait));
    const json info = SettledInfo(id);
    EXPECT_EQ(info["error"], json({{"code", 1}, {"msg", "failed"}})) << id;
    EXPECT_EQ(info["mediaCount"], 3) << id;
    // The final event carries no breakpoint. One found here would come from a pause of the burst
    // written after the final result.
    EXPECT_FALSE(info.contains("stopBreakpoint")) << id;
    EXPECT_TRUE(Eventually([&] { auto v = ReceivedOn("wayline/state"); return !v.empty() && v.back() == "done"; },
                           kTestWait))
        << id;
  }
}

TEST_F(DjiWaylineEndToEnd, ContinueStartsFromTheStoredBreakpoint) {
  ASSERT_NO_FATAL_FAILURE(Run());
  // Nothing stored, nothing current.
  EXPECT_EQ(Call("wayline/continue", {{"flightIdNew", "N0"}}).Msg,
            "failed to continue wayline; err: unable to recover ID for last flight; please provide flightIdPrevious");
  // disableAreasRefresh is what lets a request with flightParams go without custom flight areas.
  ASSERT_EQ(Call("wayline/start", {{"flightId", "C1"}, {"wpmlFile", {{"data", Wpml(5)}}},
                                   {"flightParams", {{"rthHeight", 90}, {"rcLostActionType", "Land"},
                                                     {"disableAreasRefresh", true}}}})
                .Status,
            types::CallableStatusSuccess);
  const json stop = {{"index", 4}, {"state", 1}, {"progress", 0.25}, {"wayline_id", 2}, {"break_reason", 513}};
  ASSERT_TRUE(Progress(dt::MissionProgressData("C1", "in_progress", 10)));
  // A failed flight keeps its breakpoint, unlike one that was resumed or ended well; the continue
  // below depends on it.
  ASSERT_TRUE(Progress(dt::MissionProgressData("C1", "failed", 40, stop, 1)));
  ASSERT_TRUE(Eventually([&] { return Info("C1").contains("stopBreakpoint"); }, kTestWait));
  EXPECT_EQ(Info("C1")["stopBreakpoint"]["breakReason"],
            json({{"code", 513}, {"msg", "Aircraft exceeded the maximum altitude limit"}}));

  // The request brings neither a document nor parameters: the archive and the flightParams come
  // from the stored request of C1, the breakpoint from its stored result.
  auto continued = Call("wayline/continue", {{"flightIdNew", "C2"}, {"flightIdPrevious", "C1"}});
  ASSERT_EQ(continued.Status, types::CallableStatusSuccess) << continued.Msg;
  auto prepared = Calls("flighttask_prepare");
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_EQ(prepared[1]["flight_id"], "C2");
  EXPECT_EQ(prepared[1]["break_point"], json({{"index", 4}, {"state", 1}, {"progress", 0.25}, {"wayline_id", 2}}));
  EXPECT_EQ(prepared[1]["rth_altitude"], 90);
  // The action "Land" arrives as -1; a start without parameters sends 0, and "hover" in the areas
  // test sends 1.
  EXPECT_EQ(prepared[1]["out_of_control_action"], -1);
  EXPECT_EQ(prepared[1]["file"]["fingerprint"], prepared[0]["file"]["fingerprint"]);
  // The new flight's breakpoint leaves out the break reason, which belongs to how C1 ended.
  EXPECT_EQ(Info("C2")["startBreakpoint"], json({{"index", 4}, {"state", "waypoint"}, {"progress", 0.25}, {"waylineId", 2}}));

  EXPECT_EQ(Call("wayline/continue", {{"flightIdNew", "C3"}, {"flightIdPrevious", "nope"}}).Msg,
            "failed to continue wayline; err: flight nope info was not found");
}

TEST_F(DjiWaylineEndToEnd, ContinueAfterARestartFindsTheFlightStoredLast) {
  // Start requests stored by an earlier run: b after a.
  ASSERT_NO_FATAL_FAILURE(Run());
  // Stores a real archive, so that the two hand-written requests can name its md5 and still be
  // prepared.
  ASSERT_EQ(Call("wayline/start", {{"flightId", "seed"}, {"wpmlFile", {{"data", Wpml(2)}}}}).Status,
            types::CallableStatusSuccess);
  const std::string md5 = missions_->Prepared().at(0).Md5;
  const json request = {{"flightParams", nullptr}, {"wpmlFile", {{"md5", md5}}}};
  json a = request;
  a["flightId"] = "a";
  ASSERT_NO_FATAL_FAILURE(PutAsDock("pfx/task/a.json", WriteTemp("a.json", a.dump())));
  std::this_thread::sleep_for(1100ms);  // the store's times are whole seconds
  json b = request;
  b["flightId"] = "b";
  ASSERT_NO_FATAL_FAILURE(PutAsDock("pfx/task/b.json", WriteTemp("b.json", b.dump())));
  // A restart of the host: no current flight.
  ASSERT_TRUE(testutil::PushHostSettings(*agent_, {{"mqtt", testutil::MqttSettings(*broker_)}}));
  // Either sign shows that the old host is gone. Without this wait Run could find the old services
  // still up, and the flight "seed" would still be current, so the lookup in the store would not
  // be reached.
  ASSERT_TRUE(Eventually([&] { return testutil::FindHost(agent_->context()) == nullptr ||
                                      !testutil::WaitForHostServices(agent_->context(), {"wayline/start"}); }, kTestWait));
  ASSERT_NO_FATAL_FAILURE(Run());
  auto continued = Call("wayline/continue", {{"flightIdNew", "after"}});
  ASSERT_EQ(continued.Status, types::CallableStatusSuccess) << continued.Msg;
  // Tells the lookup in the store from the use of the current flight, which logs a different line
  // and is covered by the areas test.
  EXPECT_TRUE(agent_->WaitForLogged({"using looked up latest flightId as the one to continue"}));
  EXPECT_EQ(Calls("flighttask_prepare").back()["flight_id"], "after");
  // None of the stored flights reported progress, so there is no result to take a breakpoint from
  // and the mission starts at its beginning.
  EXPECT_FALSE(Calls("flighttask_prepare").back().contains("break_point"));
}

TEST_F(DjiWaylineEndToEnd, AreasPrefixesAndEventsWithoutProgress) {
  ASSERT_NO_FATAL_FAILURE(Run());
  // Custom flight areas go to the areas manager and the dock checks them.
  const std::string areas = R"({"type":"FeatureCollection","features":[{"type":"Feature","id":"zone-1"}]})";
  // No flightId is given, just a prefix, so the agent makes the id itself. disableAreasRefresh is
  // left unset, which makes the customFlightAreas required here.
  auto started = Call("wayline/start", {{"flightIdPrefix", "survey"},
                                        {"wpmlFile", {{"data", Wpml(4)}}},
                                        {"flightParams", {{"rthHeight", -5}, {"rcLostActionType", "hover"},
                                                          {"disableRcLostAction", true}, {"disableRtkPrecision", true}}},
                                        {"customFlightAreas", {{"data", areas}}}});
  ASSERT_EQ(started.Status, types::CallableStatusSuccess) << started.Msg;
  const json p = Calls("flighttask_prepare").at(0);
  const std::string id = p.value("flight_id", "");
  EXPECT_EQ(id.rfind("survey-", 0), 0u) << id;
  // The prefix and its hyphen are 7 characters and the generated part 14, so the id has 21.
  EXPECT_EQ(id.size(), std::string("survey-").size() + 14) << id;
  // The negative height is not passed on; the dock gets 60, as it does when no height is given.
  EXPECT_EQ(p["rth_altitude"], 60);
  EXPECT_EQ(p["out_of_control_action"], 1);
  EXPECT_EQ(p["exit_wayline_when_rc_lost"], 0);
  EXPECT_EQ(p["wayline_precision_type"], 0);
  EXPECT_EQ(p["flight_safety_advance_check"], 1);
  auto info = Call("wayline/info", {{"flightId", id}, {"includeCustomFlightAreas", true}});
  ASSERT_EQ(info.Status, types::CallableStatusSuccess) << info.Msg;
  // The md5 is taken over the text exactly as sent and the same text comes back, so the areas must
  // not be parsed and written out again on the way.
  EXPECT_EQ(json::parse(info.Payload)["customFlightAreas"],
            json({{"md5", strings::Md5Hex(areas)}, {"data", areas}}));
  EXPECT_FALSE(Info(id)["customFlightAreas"].contains("data"));

  // Both ids empty: the current flight is continued.
  ASSERT_EQ(Call("wayline/continue", {{"flightIdNew", "next"}}).Status, types::CallableStatusSuccess);
  EXPECT_TRUE(agent_->WaitForLogged({"using last known flightId as the one to continue"}));
  EXPECT_EQ(Calls("flighttask_prepare").back()["flight_safety_advance_check"], 1) << "the areas are kept";

  // An event with neither progress nor result ends the mission and stores
  // and publishes nothing.
  peer_->Clear();
  // An empty object carries no flight id either, so the end of the mission can only be applied to
  // the current state.
  ASSERT_TRUE(Progress(json::object()));
  ASSERT_TRUE(Eventually([&] { auto v = ReceivedOn("wayline/state"); return !v.empty() && v.back() == "done"; },
                         kTestWait));
  // Awaited before the checks for silence below, so that they run after the event has been
  // handled.
  EXPECT_TRUE(agent_->WaitForLogged({"received empty result in a progress event"}));
  EXPECT_EQ(agent_->Logged({"received empty progress event"}), 1u);
  EXPECT_TRUE(ReceivedOn("wayline/result").empty());
  EXPECT_TRUE(ReceivedOn("wayline/progress").empty());
  EXPECT_TRUE(Puts().empty());
}

TEST_F(DjiWaylineEndToEnd, EachMissionGivesBackItsResources) {
  ASSERT_NO_FATAL_FAILURE(Run());
  // The archives are packed under TMPDIR: a directory of this test's own.
  ::tarvo::testing::TempDir tmp;
  // Declared after tmp, so the old TMPDIR is restored before the directory is removed. The
  // resource figures and this variable belong to the test process, where the agent runs too.
  const ::tarvo::testing::ScopedEnv env("TMPDIR", tmp.path());
  auto mission = [&](const std::string& id) {
    // Appending the id gives every mission its own document, hence its own md5 and a freshly
    // packed archive.
    ASSERT_EQ(Call("wayline/start", {{"flightId", id}, {"wpmlFile", {{"data", Wpml(20) + id}}}}).Status,
              types::CallableStatusSuccess);
    // The pause makes each mission store an intermediate result before the final one, so both ways
    // of storing are part of the measurement.
    ASSERT_TRUE(Progress(dt::MissionProgressData(id, "paused", 10)));
    ASSERT_TRUE(Progress(dt::MissionProgressData(id, "ok", 100, std::nullopt, 0)));
    ASSERT_TRUE(Eventually([&] {
      auto v = ReceivedOn("wayline/result");
      // Results of earlier missions stay in the list, so the wait looks for this mission's id in
      // the last one and not for a non-empty list.
      return !v.empty() && v.back().value("flightId", "") == id;
    }, kTestWait));
  };
  ASSERT_NO_FATAL_FAILURE(mission("warm"));  // lazily made globals
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  // Several missions after the baseline let a loss per mission add up: one handle kept by each
  // would show as four.
  for (int i = 0; i < 4; ++i) {
    ASSERT_NO_FATAL_FAILURE(mission("m" + std::to_string(i)));
  }
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
  EXPECT_TRUE(testutil::Names(tmp.path()).empty()) << "temporary archives left behind";
}

}  // namespace
}  // namespace tarvo::dji_e2e::wayline_e2e
