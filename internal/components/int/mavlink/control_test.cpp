// Control messages and mission uploads through HandleControl, against a
// vehicle of our own (testing/mavlink/scripted_vehicle.h) on a UDP link,
// with the upload's waits on the manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "internal/components/int/mavlink/component.h"
#include "internal/components/int/mavlink/component_test_util.h"
#include "testing/mavlink/scripted_vehicle.h"
#include "testing/mavlink/udp_loopback.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::mavlink {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::ScriptedVehicle;

const char* const kWaypointLine = "0\t1\t0\t16\t0\t0\t0\t0\t47.1\t8.5\t10\t1";
const char* const kWaypointLine2 = "1\t0\t3\t16\t0.5\t0\t0\t0\t47.2\t8.25\t20\t1";

// An ArduPilot-like vehicle: the count is answered with the request for
// item 0, each item with the request for the next one, the last with
// MISSION_ACK.
ScriptedVehicle::Replies Honest(const mavwire::DynamicMessage& m, int items) {
  const json f = json::parse(m.MarshalJSON().value_or("{}"));
  if (m.GetName() == "MISSION_COUNT") {
    return {{"MISSION_REQUEST", R"({"seq":0})"}};
  }
  if (m.GetName() == "MISSION_ITEM") {
    const int next = f.value("seq", 0) + 1;
    if (next < items) {
      return {{"MISSION_REQUEST", json{{"seq", next}}.dump()}};
    }
    return {{"MISSION_ACK", "{}"}};
  }
  return {};
}

class ControlTest : public ::testing::Test {
 protected:
  // The component over a UDP client link to the vehicle, plus extra links.
  void StartWith(ScriptedVehicle::Script script, const json& more = json::array()) {
    vehicle_ = std::make_unique<ScriptedVehicle>(std::move(script));
    json endpoints = {{{"type", "udpClient"}, {"address", "127.0.0.1:" + std::to_string(vehicle_->port())}}};
    for (const auto& e : more) {
      endpoints.push_back(e);
    }
    ASSERT_TRUE(s_->Configure({{"heartbeatEnable", false}, {"dialectPath", s_->CommonSet()}, {"endpoints", endpoints}}));
    ASSERT_TRUE(s_->StartRunning());
    // The client link carries frames once its socket is up: heartbeats
    // until one arrives, before the test sends what the clock cannot send
    // again.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      (void)Control("HEARTBEAT", "{}", "link-up");
      up = Eventually([&] { return !vehicle_->Fields("HEARTBEAT").empty(); }, 100ms);
    }
    ASSERT_TRUE(up);
  }
  Status Control(const std::string& topic, const std::string& payload, const std::string& tx,
                 const std::string& component = kKind) {
    return s_->c->HandleControl(ControlTo(component, topic, payload, tx), acks_.Callback());
  }
  std::vector<std::string> Texts(const std::string& tx) {
    std::vector<std::string> out;
    for (const auto& a : acks_.Of(tx)) {
      out.push_back(a.Stage + (a.Success ? " ok: " : " failed: ") + a.Message);
    }
    return out;
  }
  // Waits for the condition, moving the clock on by one repeat interval
  // whenever it does not come within a while: an answer that reaches the
  // upload while it writes is dropped (it is offered only to an upload that
  // waits), and only the next tick sends the message again.
  bool Pump(const std::function<bool()>& until) {
    for (int i = 0; i < 300; ++i) {
      if (Eventually(until, 100ms)) {
        return true;
      }
      clock_.Advance(kRepeatInterval);
    }
    return false;
  }
  // Until the upload has told its last item's success and its wait for the
  // vehicle's last word is armed, 3 s from then.
  bool UntilLastWordAwaited(const std::string& tx, const std::string& last_item) {
    const bool told = Pump([&] {
      for (const auto& a : acks_.Of(tx)) {
        if (a.Message == last_item) {
          return true;
        }
      }
      return false;
    });
    return told && clock_.WaitForArmed(clock_.steady_now() + kMissionAckWait);
  }

  ScopedManualClock clock_;  // before the component, which it outlives
  AckLog acks_;              // and what an upload still reports to
  std::unique_ptr<Standalone> s_ = std::make_unique<Standalone>();
  std::unique_ptr<ScriptedVehicle> vehicle_;
};

TEST_F(ControlTest, AMessageOfTheDialectIsSentFromItsJSONFormAndAnsweredOk) {
  StartWith([](const mavwire::DynamicMessage&) { return ScriptedVehicle::Replies{}; });
  const std::string command =
      R"({"target_system":1,"target_component":1,"command":400,"confirmation":0,"param1":1,"param2":21196,)"
      R"("param3":0,"param4":0,"param5":0,"param6":0,"param7":0})";
  ASSERT_TRUE(Control("COMMAND_LONG", command, "arm"));
  EXPECT_EQ(Texts("arm"), std::vector<std::string>{"final ok: ok"});
  ASSERT_TRUE(vehicle_->WaitFor("COMMAND_LONG", 1));
  const json got = vehicle_->Fields("COMMAND_LONG").front();
  EXPECT_EQ(got["command"], 400);
  EXPECT_EQ(got["param2"], 21196);
  EXPECT_EQ(got["target_system"], 1);
  // "{}": every field zero.
  ASSERT_TRUE(Control("SYSTEM_TIME", "{}", "zero"));
  ASSERT_TRUE(vehicle_->WaitFor("SYSTEM_TIME", 1));
  EXPECT_EQ(vehicle_->Fields("SYSTEM_TIME").front(), json::parse(R"({"time_boot_ms":0,"time_unix_usec":0})"));
  EXPECT_EQ(acks_.Final("zero")->Message, "ok");

  // Stopped: refused, and no acknowledgement.
  ASSERT_TRUE(s_->c->Stop());
  auto refused = Control("HEARTBEAT", "{}", "late");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "can't send message when component not started");
  EXPECT_TRUE(acks_.Of("late").empty());
}

TEST_F(ControlTest, RefusalsAreAnsweredWithTheirReasonAndNothingIsSent) {
  StartWith([](const mavwire::DynamicMessage&) { return ScriptedVehicle::Replies{}; });
  struct Case {
    std::string component;
    std::string topic;
    std::string payload;
    std::string answer;
  };
  const std::string upload = "mission/upload";
  const std::vector<Case> cases = {
      {kKind, "command_long", "{}", "message with name command_long does not exist in this dialectRT"},
      {kKind, "HEARTBEAT?x=1", "{}", "message with name HEARTBEAT?x=1 does not exist in this dialectRT"},
      {"", "HEARTBEAT", "{}",
       "error sending MAVLink message: failed to parse endpoint: local address requires component element"},
      {kKind, "COMMAND_LONG", "not json", "couldn't unmarshal payload: "},
      {kKind, upload, std::string("header\n256") + (kWaypointLine + 1),
       "could not convert 256 to sequence: ParseUint: parsing \"256\": value out of range"},
      // Any letter case, and anything after the path.
      {kKind, "Mission/Upload", "0\t1\t0\t16\t0\t0\t0\t0\tabc\t8.5\t10\t1",
       "could not convert abc to x: ParseFloat: parsing \"abc\": invalid syntax"},
      {kKind, "mission/upload/extra", std::string(kWaypointLine) + "\n0\t1\t0", "mission line 2 has 3 fields; 12 are needed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tx = "tx-" + std::to_string(++n);
    (void)Control(c.topic, c.payload, tx, c.component);
    const auto final = acks_.Final(tx);
    ASSERT_TRUE(final) << c.topic;
    EXPECT_FALSE(final->Success) << c.topic;
    EXPECT_EQ(final->Message.substr(0, c.answer.size()), c.answer) << c.topic;
    EXPECT_EQ(acks_.Of(tx).size(), 1u) << c.topic << ": no progress for a mission refused whole";
  }
  // Nothing reached the vehicle, but for the heartbeats of the link's start,
  // before the message that follows them.
  ASSERT_TRUE(Control("PING", R"({"seq":7})", "probe"));
  ASSERT_TRUE(vehicle_->WaitFor("PING", 1));
  for (const auto& [name, fields] : vehicle_->Received()) {
    EXPECT_TRUE(name == "HEARTBEAT" || name == "PING") << name << " " << fields.dump();
  }
}

TEST_F(ControlTest, NoOpenLinkIsAFailureNotOk) {
  // A server with no peer yet, and a link whose stream ends at once.
  vehicle_ = std::make_unique<ScriptedVehicle>([](const mavwire::DynamicMessage&) { return ScriptedVehicle::Replies{}; });
  const int port = ::tarvo::testing::FreeLoopbackPort();
  ASSERT_TRUE(s_->Configure({{"heartbeatEnable", false},
                            {"dialectPath", s_->CommonSet()},
                            {"endpoints",
                             {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(port)}},
                              {{"type", "null"}}}}}));
  ASSERT_TRUE(s_->StartRunning());
  ASSERT_TRUE(Eventually([&] { return s_->Logged("channel closed") == 1; }));
  auto refused = Control("HEARTBEAT", "{}", "none");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "no MAVLink link is open");
  EXPECT_EQ(Texts("none"), std::vector<std::string>{"final failed: no MAVLink link is open"});
}

TEST_F(ControlTest, TheCountTimesOutWhenTheVehicleNeverAsksForAnItem) {
  struct Case {
    std::string name;
    std::string mission;
    std::string answer;  // the vehicle's answer to every MISSION_COUNT
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"empty mission acknowledged", "", "MISSION_ACK", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A component of its own.
    vehicle_.reset();
    s_ = std::make_unique<Standalone>();
    StartWith([answer = c.answer, fields = c.fields](const mavwire::DynamicMessage& m) {
      return m.GetName() == "MISSION_COUNT" ? ScriptedVehicle::Replies{{answer, fields}}
                                            : ScriptedVehicle::Replies{};
    });
    ASSERT_TRUE(Control("mission/upload", c.mission, c.name));
    // The count goes out again every 10 ms (and at once on an answer that
    // does not match) until 10 s have passed.
    ASSERT_TRUE(Pump([&] { return vehicle_->Fields("MISSION_COUNT").size() >= 2; }));
    EXPECT_EQ(vehicle_->Fields("MISSION_COUNT").front()["count"], c.mission.empty() ? 0 : 1);
    EXPECT_EQ(vehicle_->Fields("MISSION_COUNT").front()["target_system"], 1);
    EXPECT_TRUE(acks_.Of(c.name).empty());
    clock_.Advance(kRepeatLimit);  // from the count's first copy, less than that has passed
    ASSERT_TRUE(acks_.Final(c.name));
    EXPECT_EQ(Texts(c.name), (std::vector<std::string>{
                               "component failed: failed to send initial mission count",
                               "final failed: repeatencode timed out after 10s trying to send message with ID: 44"}));
    EXPECT_TRUE(vehicle_->Fields("MISSION_ITEM").empty());
    ASSERT_TRUE(s_->c->Stop());
  }
}

// Each item goes out in the form of the request that asked for it, also
// when a vehicle changes form midway; with no vehicle heard, to system 1,
// component 1.
TEST_F(ControlTest, EachItemTakesTheFormOfTheRequestForIt) {
  StartWith([](const mavwire::DynamicMessage& m) {
    const json f = json::parse(m.MarshalJSON().value_or("{}"));
    if (m.GetName() == "MISSION_COUNT") {
      return ScriptedVehicle::Replies{{"MISSION_REQUEST_INT", R"({"seq":0})"}};
    }
    if (m.GetName() == "MISSION_ITEM_INT" && f.value("seq", 0) == 0) {
      return ScriptedVehicle::Replies{{"MISSION_REQUEST", R"({"seq":1})"}};
    }
    if (m.GetName() == "MISSION_ITEM" && f.value("seq", 0) == 1) {
      return ScriptedVehicle::Replies{{"MISSION_ACK", "{}"}};
    }
    return ScriptedVehicle::Replies{};
  });
  ASSERT_TRUE(Control("mission/upload", std::string(kWaypointLine) + "\n" + kWaypointLine2, "mixed"));
  ASSERT_TRUE(UntilLastWordAwaited("mixed", "successfully sent waypoint 2 of 2")) << s_->AllLines();
  vehicle_->Send("MISSION_ACK", "{}");
  ASSERT_TRUE(acks_.Final("mixed"));
  EXPECT_EQ(Texts("mixed").back(), "final ok: Control sent successfully");
  const auto ints = vehicle_->Fields("MISSION_ITEM_INT");
  ASSERT_FALSE(ints.empty());
  for (const auto& item : ints) {
    EXPECT_EQ(item["seq"], 0);
    // 47.1 and 8.5 degrees in 10^-7 degrees (frame 0, global), to the
    // precision of the item's 32-bit float.
    EXPECT_NEAR(item["x"].get<double>(), 471000000, 20);
    EXPECT_EQ(item["y"], 85000000);
    EXPECT_EQ(item["target_system"], 1);
    EXPECT_EQ(item["target_component"], 1);
  }
  const auto floats = vehicle_->Fields("MISSION_ITEM");
  ASSERT_FALSE(floats.empty());
  for (const auto& item : floats) {
    EXPECT_EQ(item["seq"], 1);
    EXPECT_EQ(item["x"].get<float>(), 47.2f);
  }
}

TEST_F(ControlTest, AnItemAskedOutOfOrderRepeatsUntilTheLimit) {
  StartWith([](const mavwire::DynamicMessage& m) {
    if (m.GetName() == "MISSION_COUNT") {
      return ScriptedVehicle::Replies{{"MISSION_REQUEST", R"({"seq":0})"}};
    }
    return ScriptedVehicle::Replies{{"MISSION_REQUEST", R"({"seq":7})"}};  // never item 1
  });
  ASSERT_TRUE(Control("mission/upload", std::string(kWaypointLine) + "\n" + kWaypointLine2, "up"));
  ASSERT_TRUE(Pump([&] { return vehicle_->Fields("MISSION_ITEM").size() >= 2; }));
  clock_.Advance(kRepeatLimit);
  ASSERT_TRUE(acks_.Final("up"));
  EXPECT_EQ(Texts("up"),
            (std::vector<std::string>{"component ok: sent initial mission count", "component failed: failed to send waypoint 1",
                                      "final failed: repeatencode timed out after 10s trying to send message with ID: 39"}));
  for (const auto& item : vehicle_->Fields("MISSION_ITEM")) {
    EXPECT_EQ(item["seq"], 0);
  }
}

TEST_F(ControlTest, TheVehiclesLastWordEndsTheUpload) {
  StartWith([](const mavwire::DynamicMessage& m) { return Honest(m, 2); });
  struct Case {
    std::string ending;  // what the vehicle sends while the upload waits for it
    std::vector<std::string> last;
  };
  const std::vector<Case> cases = {
      {"MISSION_ACK", {"component ok: successfully sent 2 mission items", "final ok: Control sent successfully"}},
      {"MISSION_REQUEST", {"final ok: Control sent successfully"}},
      {"", {"component failed: timed out waiting for mission ack", "final failed: timed out waiting for mission ack"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    const std::string tx = "up-" + std::to_string(++n);
    // One upload after another: the last one's end lets the next start.
    ASSERT_TRUE(Control("mission/upload", std::string("QGC WPL 110\n") + kWaypointLine + "\r\n" + kWaypointLine2, tx));
    ASSERT_TRUE(UntilLastWordAwaited(tx, "successfully sent waypoint 2 of 2")) << s_->AllLines();
    if (c.ending.empty()) {
      clock_.Advance(kMissionAckWait);
    } else {
      vehicle_->Send(c.ending, c.ending == "MISSION_ACK" ? "{}" : R"({"seq":0})");
    }
    ASSERT_TRUE(acks_.Final(tx));
    std::vector<std::string> want = {"component ok: sent initial mission count",
                                     "component ok: successfully sent waypoint 1 of 2",
                                     "component ok: successfully sent waypoint 2 of 2"};
    want.insert(want.end(), c.last.begin(), c.last.end());
    EXPECT_EQ(Texts(tx), want);
  }
  // The items as the text gives them, as 32-bit floats, to system 1,
  // component 1.
  json second;
  for (const auto& item : vehicle_->Fields("MISSION_ITEM")) {
    if (item["seq"] == 1) {
      second = item;
    }
  }
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(second["seq"], 1);
  EXPECT_EQ(second["frame"], 3);
  EXPECT_EQ(second["command"], 16);
  EXPECT_EQ(second["current"], 0);
  EXPECT_EQ(second["autocontinue"], 1);
  EXPECT_EQ(second["param1"].get<float>(), 0.5f);
  EXPECT_EQ(second["x"].get<float>(), 47.2f);
  EXPECT_EQ(second["y"].get<float>(), 8.25f);
  EXPECT_EQ(second["z"].get<float>(), 20.0f);
  EXPECT_EQ(second["target_system"], 1);
  EXPECT_EQ(second["target_component"], 1);
  EXPECT_EQ(second["mission_type"], 0);
}

TEST_F(ControlTest, OneUploadAtATimeAndAStopEndsTheOneUnderWay) {
  const auto baseline = ::tarvo::testing::ProcessResources::Now(
      [](std::string_view name) { return name.starts_with("mav"); });
  StartWith([](const mavwire::DynamicMessage&) { return ScriptedVehicle::Replies{}; });  // silent
  ASSERT_TRUE(Control("mission/upload", kWaypointLine, "first"));
  ASSERT_TRUE(vehicle_->WaitFor("MISSION_COUNT", 1));
  auto second = Control("mission/upload", kWaypointLine, "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(Texts("second"), std::vector<std::string>{"final failed: a mission upload is already in progress"});
  // The stop ends the waiting upload at once, without the clock.
  ASSERT_TRUE(s_->c->Stop());
  EXPECT_EQ(Texts("first"), (std::vector<std::string>{"component failed: failed to send initial mission count",
                                                      "final failed: mission upload ended: component stopped"}));
  // Back to what ran before, but for the vehicle's socket.
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, 10s, {.threads = 0, .fds = 1},
                                               [](std::string_view name) { return name.starts_with("mav"); }));
}

}  // namespace
}  // namespace tarvo::kinds::mavlink
