/*
 * Drives the raw manager between a fake dock socket and a recording component. Messages delivered
 * on the socket pass through the router to the manager and are read back as the ordered JSON texts
 * the component recorded. Service calls go the other way, from the component to whatever the
 * socket published, with the test playing the dock where an answer is due. The manager and the
 * router need each other: the router takes the manager as its forwarder when it is made, and the
 * manager gets the router only when it is started.
 */
#include "internal/dji/functions/raw/raw.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/task.h"
#include "internal/dji/shared/fake_socket_test_util.h"
#include "internal/dji/shared/recording_component_test_util.h"

namespace tarvo::dji::raw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;
namespace tt = tarvo::types;

// The raw manager as the router's forwarder, running until the test ends.
struct Fixture {
  // The serials decide the topic suffix: what arrives under "D" goes to the ".../dock" topics and
  // what arrives under "A" to the ".../aircraft" ones. The manager is made before the router,
  // which wants it as its forwarder.
  Fixture() : socket("D", "A"), run(Context::Background()) {
    manager = New(cmpt->GetLogger("raw"), cmpt);
    auto made = router::New(cmpt, socket, manager);
    EXPECT_TRUE(made.has_value());
    router = *made;
  }
  void Start() {
    // The manager's Start returns only when its context ends, so it needs a task of its own.
    run.spawn([this](const Context& c) { manager->Start(c, router); });
    // The services are defined after the topics, so once all three are there a forward finds its
    // topic too. Without this wait a message delivered right away could be dropped.
    EXPECT_TRUE(Eventually([&] { return cmpt->ServiceNames().size() == 3; }));
  }
  // The ordered JSON texts sent on the topic.
  std::vector<std::string> On(const std::string& topic) {
    std::vector<std::string> out;
    // Keeps the order of Objects(), so a topic with several records can be compared as one list.
    for (const auto& [t, text] : cmpt->Objects()) {
      if (t == topic) {
        out.push_back(text);
      }
    }
    return out;
  }

  std::shared_ptr<testing::RecordingComponent> cmpt = std::make_shared<testing::RecordingComponent>();
  testing::FakeSocket socket;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<router::Router> router;
  // Declared last and so destroyed first, while the manager, router, socket and component that its
  // task uses still exist.
  TaskGroup run;
};

// Pins the whole life of the definitions: 9 topics, 3 services, then the services and the topics
// removed in reverse, 24 events in all.
TEST(DjiRaw, TopicsAndServicesInOrder) {
  Fixture f;
  f.Start();
  // Ending the run is what triggers the removals; the list is compared right after, with no
  // further wait.
  f.run.stop();
  const std::vector<std::string> topics = {"raw/drc/up",       "raw/events/dock", "raw/events/aircraft",
                                           "raw/osd/dock",     "raw/osd/aircraft", "raw/requests",
                                           "raw/state/dock",   "raw/state/aircraft", "raw/status"};
  std::vector<std::string> want;
  for (const auto& t : topics) {
    want.push_back("define " + t);
  }
  for (const char* s : {"raw/drc/down", "raw/property/set", "raw/services"}) {
    want.push_back(std::string("define service ") + s);
  }
  for (const char* s : {"raw/services", "raw/property/set", "raw/drc/down"}) {
    want.push_back(std::string("remove service ") + s);
  }
  // Walks the topics backwards, so "raw/status" must go first and "raw/drc/up" last.
  for (auto it = topics.rbegin(); it != topics.rend(); ++it) {
    want.push_back("remove " + *it);
  }
  EXPECT_EQ(f.cmpt->AllEvents(), want);
}

TEST(DjiRaw, ForwardsRecordsInTheirKeyOrder) {
  Fixture f;
  // Without a subscriber nothing is built or sent.
  f.socket.Deliver("thing/product/D/osd", {{"tid", "t0"}, {"gateway", "D"}, {"data", {{"x", 1}}}});
  // That something does not happen cannot be polled for, so the test gives a wrong send a fixed
  // time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(f.cmpt->Objects().empty());

  f.Start();
  // The keys are given out of order on purpose, and a json object sorts them by name anyway. The
  // order tid, bid, timestamp, gateway, data expected below can therefore come only from the
  // encoding of the record.
  f.socket.Deliver("thing/product/D/osd",
                   {{"timestamp", 5}, {"gateway", "D"}, {"bid", "b1"}, {"tid", "t1"}, {"data", {{"x", 1}}}});
  f.socket.Deliver("thing/product/A/state", {{"tid", "t2"}, {"bid", "b2"}, {"gateway", "D"}, {"data", {{"y", 2}}}});
  // The one event here with "need_reply". It has to come out as 0, whereas the request t5, which
  // has none, must come out without the key.
  f.socket.DeliverText("thing/product/D/events", R"({"tid":"t3","bid":"b3","timestamp":6,"gateway":"D",
      "need_reply":0,"method":"cover_open","data":{"a":true,"z":[1,2]}})");
  f.socket.Deliver("thing/product/D/events",
                   json::parse(R"({"tid":"t4","gateway":"D","method":"no_such_event","data":{}})"));
  f.socket.Deliver("thing/product/D/requests",
                   json::parse(R"({"tid":"t5","bid":"b5","gateway":"D","method":"config","data":{"k":"v"}})"));
  // A DRC message has no tid, bid or gateway, and its record must not gain them.
  f.socket.Deliver("thing/product/D/drc/up", json::parse(R"({"method":"heart_beat","seq":3,"data":{"t":1}})"));
  f.socket.Deliver("sys/product/D/status", json::parse(R"({"tid":"t6","bid":"b6","timestamp":7,"gateway":"D",
      "method":"update_topo","data":{"type":1,"sub_type":2,"device_secret":"gw-secret","nonce":"gw-nonce",
      "version":1,"sub_devices":[{"sn":"A","type":3,"sub_type":4,"index":"A","device_secret":"air-secret",
      "nonce":"air-nonce","version":1}]}})"));
  // The status was delivered last, so its arrival stands for that of the messages before it, and
  // the checks below read their topics without waiting.
  ASSERT_TRUE(Eventually([&] { return f.On("raw/status").size() == 1; }));
  EXPECT_EQ(f.On("raw/osd/dock"),
            std::vector<std::string>{R"({"tid":"t1","bid":"b1","timestamp":5,"gateway":"D","data":{"x":1}})"});
  // The message had no timestamp: the key is still written, as 0, and not left out.
  EXPECT_EQ(f.On("raw/state/aircraft"),
            std::vector<std::string>{R"({"tid":"t2","bid":"b2","timestamp":0,"gateway":"D","data":{"y":2}})"});
  EXPECT_EQ(f.On("raw/events/dock"),
            std::vector<std::string>{R"({"tid":"t3","bid":"b3","timestamp":6,"gateway":"D","need_reply":0,)"
                                     R"("method":"cover_open","data":{"a":true,"z":[1,2]}})"});
  EXPECT_EQ(f.On("raw/requests"),
            std::vector<std::string>{
                R"({"tid":"t5","bid":"b5","timestamp":0,"gateway":"D","method":"config","data":{"k":"v"}})"});
  EXPECT_EQ(f.On("raw/drc/up"), std::vector<std::string>{R"({"method":"heart_beat","data":{"t":1},"seq":3})"});
  // The sub-device's "sn" was sent first and is expected after "version": nested objects have a
  // fixed key order as well. The secrets and nonces must reach the platform unchanged.
  EXPECT_EQ(f.On("raw/status"),
            std::vector<std::string>{
                R"({"tid":"t6","bid":"b6","timestamp":7,"gateway":"D","method":"update_topo","data":{"type":1,)"
                R"("sub_type":2,"device_secret":"gw-secret","nonce":"gw-nonce","version":1,"sub_devices":[)"
                R"({"type":3,"sub_type":4,"device_secret":"air-secret","nonce":"air-nonce","version":1,"sn":"A",)"
                R"("index":"A"}]}})"});
  // One each for osd, state, event, request, DRC and status. The record t0, delivered before there
  // was a subscriber, must not turn up late either.
  EXPECT_EQ(f.cmpt->Objects().size(), 6u);  // the unknown event is not among them
  // Samples one secret of the dock and one nonce of the aircraft against each log line recorded.
  for (const std::string& line : f.cmpt->Lines()) {
    EXPECT_EQ(line.find("gw-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("air-nonce"), std::string::npos) << line;
  }
}

TEST(DjiRaw, ServicesReachTheDockOnlyThroughTheRouter) {
  Fixture f;
  f.Start();
  struct Case {
    const char* service;
    std::string payload;
    std::string msg;  // the final response's message; empty for success
  };
  // The first four payloads parse and are refused for their content; the last five already fail in
  // decoding, which the "failed to parse request" prefix shows.
  const std::vector<Case> failures = {
      {"raw/drc/down", R"({"method":"fly_away","seq":1,"data":{}})", "failed to publish DRC; err: invalid drc method"},
      {"raw/property/set", R"({"name":["a"],"value":null})", "failed to set property; err: property value is nil"},
      {"raw/property/set", R"({"value":1})", "failed to set property; err: property name is nil"},
      {"raw/services", R"({"method":"open_everything","data":{}})",
       "failed to call service; err: invalid service method"},
      {"raw/services", "", "failed to parse request; err: empty payload"},
      {"raw/services", "{nope", "failed to parse request; err: failed to unmarshal request: invalid JSON"},
      {"raw/drc/down", R"({"method":"stick_control","seq":"x"})",
       R"(failed to parse request; err: failed to unmarshal request: "seq" is not a 32-bit integer)"},
      // 2^64 - 1 is no -1, 2^31 no INT32_MIN.
      {"raw/drc/down", R"({"method":"stick_control","seq":18446744073709551615})",
       R"(failed to parse request; err: failed to unmarshal request: "seq" is not a 32-bit integer)"},
      {"raw/drc/down", R"({"method":"stick_control","seq":2147483648})",
       R"(failed to parse request; err: failed to unmarshal request: "seq" is not a 32-bit integer)"},
  };
  for (const Case& c : failures) {
    auto r = f.cmpt->Call(c.service, c.payload);
    EXPECT_EQ(r.Status, tt::CallableStatusFailed) << c.service << " " << c.payload;
    EXPECT_EQ(r.Msg, c.msg) << c.service << " " << c.payload;
  }
  // A refused call must leave nothing on the socket, whichever step refused it.
  EXPECT_EQ(f.socket.Pending(), 0u);

  // DRC: method, seq and the data as given.
  auto drc = f.cmpt->Call("raw/drc/down", R"({"method":"stick_control","seq":9,"data":{"roll":1024}})");
  // The call succeeds although the test delivers no answer: a DRC message is published and not
  // waited for.
  EXPECT_EQ(drc.Status, tt::CallableStatusSuccess) << drc.Msg;
  auto published = f.socket.NextPublishedText();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->first, "thing/product/D/drc/down");
  // "seq" came before "data" in the request and follows it here, as the message has its own key
  // order.
  EXPECT_EQ(published->second, R"({"method":"stick_control","data":{"roll":1024},"seq":9})");

  // A service call: the data bytes as received, the dock's output unchanged.
  tt::CallableResponse call;
  // The call waits for the dock's reply, which this thread has yet to deliver, so calling it here
  // would block the test.
  std::jthread caller([&] {
    call = f.cmpt->Call("raw/services", R"({"data": {"b":1, "a":[ 2 ]}, "method":"cover_open"})");
  });
  auto sent = f.socket.NextPublishedText();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->first, "thing/product/D/services");
  // The tid is made on the sending side, so it is read from the message to be repeated in the
  // reply.
  const json msg = json::parse(sent->second);
  EXPECT_EQ(msg["method"], "cover_open");
  // Searched in the text because parsing would sort the keys: "b" must stay before "a", while the
  // spaces of the request are gone.
  EXPECT_NE(sent->second.find(R"("data":{"b":1,"a":[2]})"), std::string::npos) << sent->second;
  f.socket.Deliver("thing/product/D/services_reply",
                   json::parse(R"({"tid":")" + msg["tid"].get<std::string>() +
                               R"(","gateway":"D","method":"cover_open","data":{"result":0,"output":{"z":1,"a":2}}})"));
  // Only after the join may `call` be read, as the other thread writes it.
  caller.join();
  EXPECT_EQ(call.Status, tt::CallableStatusSuccess) << call.Msg;
  // Only the dock's "output" comes back, without the "result" beside it. Both sides are parsed, so
  // key order does not count here.
  EXPECT_EQ(json::parse(call.Payload), json::parse(R"({"z":1,"a":2})"));

  // A property set: the value nested under the path.
  tt::CallableResponse set;
  std::jthread setter([&] { set = f.cmpt->Call("raw/property/set", R"({"name":["a","b"],"value":{"c":1}})"); });
  auto prop = f.socket.NextPublished();
  ASSERT_TRUE(prop);
  EXPECT_EQ(prop->first, "thing/product/D/property/set");
  EXPECT_EQ(prop->second["data"], json::parse(R"({"a":{"b":{"c":1}}})"));
  // The dock answers in the shape of the request, with the result at the end of the same path: a,
  // b, result.
  f.socket.Deliver("thing/product/D/property/set_reply",
                   {{"tid", prop->second["tid"]}, {"gateway", "D"}, {"data", {{"a", {{"b", {{"result", 0}}}}}}}});
  setter.join();
  EXPECT_EQ(set.Status, tt::CallableStatusSuccess) << set.Msg;
}

}  // namespace
}  // namespace tarvo::dji::raw
