// The device topology on a real router over a socket without a broker.
#include "internal/dji/functions/system/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/task.h"
#include "internal/dji/shared/recording_component_test_util.h"
#include "internal/dji/shared/socket_rig_test_util.h"
#include "internal/dji/shared/stub_router_test_util.h"

namespace tarvo::dji::system::status_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;

const std::vector<std::string> kPass = {"system/aircraft/isOn", "system/info/dock/secret", "system/info/dock/nonce",
                                        "system/info/dock/thingVersion"};
const std::vector<std::string> kAircraftTopics = {
    "system/info/aircraft/secret", "system/info/aircraft/nonce", "system/info/aircraft/thingVersion",
    "system/info/aircraft/dockControlChannel"};

json Device(const std::string& name, int version) {
  return {{"type", 3}, {"sub_type", 1}, {"device_secret", name + "-secret"}, {"nonce", name + "-nonce"},
          {"version", version}};
}
json Sub(const std::string& name, const std::string& index) {
  json d = Device(name, 2);
  d["sn"] = name;
  d["index"] = index;
  return d;
}
json Topo(json subs) {
  json d = Device("dock", 1);
  d["sub_devices"] = std::move(subs);
  return d;
}

struct Fixture : testing::ManualClockFirst, testing::SocketRig {
  Fixture() { status = newStatus(cmpt, router); }
  ~Fixture() { tasks.stop(); }
  void Start() {
    tasks.spawn([s = status](const Context& c) { (void)s->startStatus(c); });
    ASSERT_TRUE(Eventually([&] { return cmpt->AllEvents().size() == 8; }));
  }
  // Delivers an announcement and waits for the router's answer to it.
  void Announce(const json& data, const std::string& tid = "t") {
    socket.Deliver("sys/product/D/status", {{"tid", tid}, {"bid", "b"}, {"timestamp", 1}, {"gateway", "D"},
                                            {"method", "update_topo"}, {"data", data}});
    auto reply = socket.NextPublished();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first, "sys/product/D/status_reply");
    EXPECT_EQ(reply->second["tid"], tid);
  }
  // The topics of the sends so far, in order.
  std::vector<std::string> Topics() {
    std::vector<std::string> out;
    for (const auto& [t, v] : cmpt->Sent()) {
      out.push_back(t);
    }
    return out;
  }
  std::string Last(const std::string& topic) {
    std::string last;
    for (const auto& [t, v] : cmpt->Sent()) {
      if (t == topic) {
        last = v;
      }
    }
    return last;
  }

  std::shared_ptr<StatusPart> status;
  TaskGroup tasks{Context::Background()};
};

std::vector<std::string> Passes(int dock_only, int with_aircraft) {
  std::vector<std::string> out;
  for (int i = 0; i < dock_only; ++i) {
    out.insert(out.end(), kPass.begin(), kPass.end());
  }
  for (int i = 0; i < with_aircraft; ++i) {
    out.insert(out.end(), kPass.begin(), kPass.end());
    out.insert(out.end(), kAircraftTopics.begin(), kAircraftTopics.end());
  }
  return out;
}

TEST(SystemStatus, BeforeAnyAnnouncementTheDockIsSentEmptyEverySecond) {
  Fixture f;
  f.Start();
  EXPECT_EQ(f.cmpt->AllEvents(),
            (std::vector<std::string>{"define system/info/dock/secret", "define system/info/dock/nonce",
                                      "define system/info/dock/thingVersion", "define system/info/aircraft/secret",
                                      "define system/info/aircraft/nonce", "define system/info/aircraft/thingVersion",
                                      "define system/info/aircraft/dockControlChannel",
                                      "define system/aircraft/isOn"}));
  EXPECT_TRUE(f.Topics().empty());
  f.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return f.Topics().size() == 4; }));
  EXPECT_EQ(f.Topics(), Passes(1, 0));
  EXPECT_EQ(f.Last("system/aircraft/isOn"), "false");
  EXPECT_EQ(f.Last("system/info/dock/secret"), R"("")");
  EXPECT_EQ(f.Last("system/info/dock/thingVersion"), "0");
  EXPECT_EQ(f.status->DockInfo(), DockInfo{});
  EXPECT_EQ(f.status->AircraftInfo(), AircraftInfo{});
  EXPECT_FALSE(f.status->AircraftIsOn());
}

TEST(SystemStatus, TheFirstSubDeviceIsTheAircraftAndIsKeptWhileItIsOff) {
  Fixture f;
  f.Start();
  f.Announce(Topo(json::array({Sub("air", "A"), Sub("other", "B")})));
  ASSERT_TRUE(Eventually([&] { return f.Topics().size() == 8; }));
  EXPECT_EQ(f.Topics(), Passes(0, 1));
  EXPECT_EQ(f.Last("system/aircraft/isOn"), "true");
  EXPECT_EQ(f.Last("system/info/dock/secret"), R"("dock-secret")");
  EXPECT_EQ(f.Last("system/info/dock/nonce"), R"("dock-nonce")");
  EXPECT_EQ(f.Last("system/info/dock/thingVersion"), "1");
  EXPECT_EQ(f.Last("system/info/aircraft/secret"), R"("air-secret")");
  EXPECT_EQ(f.Last("system/info/aircraft/nonce"), R"("air-nonce")");
  EXPECT_EQ(f.Last("system/info/aircraft/thingVersion"), "2");
  EXPECT_EQ(f.Last("system/info/aircraft/dockControlChannel"), R"("A")");
  AircraftInfo want;
  want.Secret = "air-secret";
  want.Nonce = "air-nonce";
  want.Version = 2;
  want.DockControlChannel = "A";
  EXPECT_EQ(f.status->AircraftInfo(), want);
  EXPECT_TRUE(f.status->AircraftIsOn());

  // Switched off: the aircraft topics keep their last values.
  f.Announce(Topo(json::array()));
  ASSERT_TRUE(Eventually([&] { return f.Topics().size() == 16; }));
  EXPECT_EQ(f.Last("system/aircraft/isOn"), "false");
  EXPECT_EQ(f.Last("system/info/aircraft/secret"), R"("air-secret")");
  EXPECT_EQ(f.status->AircraftInfo(), want);
  f.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return f.Topics().size() == 24; }));
  EXPECT_EQ(f.Topics(), Passes(0, 3));
  // Nothing of the secrets in any line.
  for (const auto& line : f.cmpt->Lines()) {
    EXPECT_EQ(line.find("-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("-nonce"), std::string::npos) << line;
  }
}

TEST(SystemStatus, EveryAnnouncementMakesItsOwnPassBesideTheTicks) {
  Fixture f;
  f.Start();
  for (int i = 0; i < 5; ++i) {
    json topo = Topo(json::array());
    topo["version"] = i;
    f.Announce(topo, "t" + std::to_string(i));
  }
  ASSERT_TRUE(Eventually([&] { return f.Topics().size() == 20; }));
  EXPECT_EQ(f.Last("system/info/dock/thingVersion"), "4") << "stored in arrival order";
  f.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return f.Topics().size() == 24; }));
  EXPECT_EQ(f.Topics(), Passes(6, 0));
}

TEST(SystemStatus, EndingRemovesTheTopicsAndTheSubscription) {
  testing::StubRouter* stub = nullptr;
  auto router = std::make_shared<testing::StubRouter>();
  stub = router.get();
  auto cmpt = std::make_shared<testing::RecordingComponent>();
  auto status = newStatus(cmpt, router);
  {
    TaskGroup tasks{Context::Background()};
    tasks.spawn([&](const Context& c) { EXPECT_TRUE(status->startStatus(c).has_value()); });
    ASSERT_TRUE(Eventually([&] { return stub->Calls().size() == 1; }));
    tasks.stop();
  }
  const auto calls = stub->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("subscribe status "));
  EXPECT_EQ(calls[1], "un" + calls[0]);
  const auto events = cmpt->AllEvents();
  ASSERT_EQ(events.size(), 16u);
  EXPECT_EQ(events[8], "remove system/info/dock/secret");
  EXPECT_EQ(events[15], "remove system/aircraft/isOn");
}

}  // namespace
}  // namespace tarvo::dji::system::status_test
