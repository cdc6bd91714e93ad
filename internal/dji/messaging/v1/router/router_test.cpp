/*
 * Drives a router through a fake socket: the tests deliver messages as the broker would, then look
 * at the callbacks that ran, the messages published in return and the lines logged. Routing,
 * parsing and replies come first, then the calls that block until the dock replies, then the
 * dispatcher by itself and the owner's list of subscriptions. Callbacks run on other threads, so
 * their results reach the test thread through locked recorders, channels or atomics; a test polls
 * for what must happen and waits a short, fixed time for what must not. For a blocking call the
 * test starts a second thread and plays the dock itself, copying the published task id into its
 * reply.
 */
#include "internal/dji/messaging/v1/router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/dji/messaging/named/helpers/helpers.h"
#include "internal/dji/messaging/v1/router/dispatcher.h"
#include "internal/dji/messaging/v1/router/subscriptions.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "internal/dji/shared/stub_router_test_util.h"
#include "internal/dji/shared/fake_socket_test_util.h"
#include "testing/support/gate.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::router {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

using testing::FakeSocket;

// The order of the members matters: they are destroyed from the last to the first, so the router
// is let go before the socket and the component it was built on.
struct Fixture {
  // With the defaults neither serial number is configured, and the router has to learn both from
  // the traffic.
  explicit Fixture(std::string dock = "", std::string aircraft = "", Options options = {})
      : socket(std::move(dock), std::move(aircraft)) {
    auto made = New(cmpt, socket, nullptr, options);
    EXPECT_TRUE(made.has_value());
    // The handle is copied out, and the local result goes away at the end of the constructor,
    // which leaves this member as the handle that keeps the router open.
    router = *made;
  }
  std::shared_ptr<testing::FakeComponent> cmpt = std::make_shared<testing::FakeComponent>();
  FakeSocket socket;
  std::shared_ptr<Router> router;
};

// The gateway in the payload is given apart from the serial number in the topic, so a test can
// make them differ: gateway D on A's topic is how an aircraft reports through its dock. An
// argument such as {{"n", 1}} becomes the JSON object {"n":1}.
json Osd(const std::string& gateway, json data = json::object()) {
  return {{"tid", "t"}, {"bid", "b"}, {"timestamp", 1}, {"gateway", gateway}, {"data", std::move(data)}};
}

// Records what each callback received, in order.
struct Recorder {
  // Callbacks add from dispatcher threads while the test thread reads, so each access takes this
  // lock.
  core::Mutex mu;
  std::vector<int> seen TARVO_GUARDED_BY(mu);
  void Add(int v) {
    const core::MutexLock lock(mu);
    seen.push_back(v);
  }
  std::size_t Size() {
    const core::MutexLock lock(mu);
    return seen.size();
  }
  // Returns a copy made under the lock, so that the caller can compare it while callbacks go on
  // adding.
  std::vector<int> Seen() {
    const core::MutexLock lock(mu);
    return seen;
  }
};

// One message is enough to learn both numbers: topic serial A differs from gateway D, so A is the
// aircraft and D the dock. After that D is fixed, and other gateways are turned away.
TEST(DjiRouter, LearnsSerialNumbersAndRoutesByGateway) {
  Fixture f;
  EXPECT_EQ(f.router->GetDockSn().error().what(), "dock is not discovered yet");
  EXPECT_EQ(f.router->GetAircraftSn().error().what(), "aircraft is not discovered yet");
  Recorder dock, aircraft;
  ASSERT_TRUE(f.router->SubscribeDockOsd("m", [&](const messages::Data& d) { dock.Add(d->value("n", 0)); }));
  ASSERT_TRUE(f.router->SubscribeAircraftOsd("m", [&](const messages::Data& d) { aircraft.Add(d->value("n", 0)); }));

  // The aircraft's OSD names the dock as its gateway.
  f.socket.Deliver("thing/product/A/osd", Osd("D", {{"n", 1}}));
  // The callback runs after the router has looked at the serial numbers, so once it has been seen
  // both getters can be read without polling.
  ASSERT_TRUE(Eventually([&] { return aircraft.Size() == 1; }));
  EXPECT_EQ(f.router->GetDockSn().value(), "D");
  EXPECT_EQ(f.router->GetAircraftSn().value(), "A");
  f.socket.Deliver("thing/product/D/osd", Osd("D", {{"n", 2}}));
  // An empty gateway is the dock's, whatever the topic.
  f.socket.Deliver("thing/product/A/osd", Osd("", {{"n", 3}}));
  // Message 3 came on A's topic but must be counted here, which gives two dock messages and leaves
  // the aircraft's recorder at one.
  ASSERT_TRUE(Eventually([&] { return dock.Size() == 2; }));
  EXPECT_EQ(dock.Seen(), (std::vector<int>{2, 3}));

  // Another gateway's traffic (a second dock seen through "+") is dropped
  // with a warning that names both, and changes nothing.
  f.socket.Deliver("thing/product/E/osd", Osd("E", {{"n", 4}}));
  // A2 is an aircraft behind the foreign gateway E. Were it accepted, 5 would turn up in the
  // aircraft's recorder.
  f.socket.Deliver("thing/product/A2/osd", Osd("E", {{"n", 5}}));
  // The test asks for at least one warning, not for one per message, although two messages were
  // dropped.
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("dropping message of another gateway") >= 1; }));
  // A message from the known dock follows the foreign ones through the same subscriber's queue. If
  // 4 had been let through it would stand before 6 and the count would pass 3.
  f.socket.Deliver("thing/product/D/osd", Osd("D", {{"n", 6}}));
  ASSERT_TRUE(Eventually([&] { return dock.Size() == 3; }));
  EXPECT_EQ(dock.Seen().back(), 6);
  EXPECT_EQ(aircraft.Seen(), (std::vector<int>{1}));
  EXPECT_EQ(f.router->GetDockSn().value(), "D");
  // Both serial numbers must stand in one and the same line, in quotes as the log writes strings;
  // two lines that name one each would not do.
  bool named = false;
  for (const auto& line : f.cmpt->Lines()) {
    named = named || (line.find("another gateway") != std::string::npos && line.find("\"E\"") != std::string::npos &&
                      line.find("\"D\"") != std::string::npos);
  }
  EXPECT_TRUE(named);
}

// No message is delivered here: the getters answer from the configuration alone.
TEST(DjiRouter, ConfiguredSerialNumbersAreKnownAtOnce) {
  Fixture f("D", "A");
  EXPECT_EQ(f.router->GetDockSn().value(), "D");
  EXPECT_EQ(f.router->GetAircraftSn().value(), "A");
}

TEST(DjiRouter, DropsWhatCannotBeRoutedAndGoesOn) {
  Fixture f;
  Recorder dock;
  ASSERT_TRUE(f.router->SubscribeDockOsd("m", [&](const messages::Data& d) { dock.Add(d->value("n", 0)); }));
  // With an answerer in place, a bad request wrongly taken for this method would publish a reply
  // and fail the check for silence below.
  ASSERT_TRUE(f.router->RegisterRequestAnswerer(types::RequestType::kConfig, [](const messages::RawJson&) {
    return messages::RequestAnswer{.Data = std::string(R"({"result":0})"), .Err = Ok()};
  }));
  // 100000 open arrays, properly closed, are valid JSON, but a reader that recurses once per level
  // could run out of stack on them.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Each entry breaks one thing: the JSON itself, the method, the nesting, the size together with
  // a stray x after the object, a topic byte that is not UTF-8, a topic with a level too few, and
  // a kind that is not read. In the last four, 1e19 is above the signed 64-bit limit of about
  // 9.2e18 and 1e10 above the signed 32-bit limit of 2147483647.
  const std::pair<std::string, std::string> bad[] = {
      {"thing/product/D/osd", "{not json"},
      {"thing/product/D/requests", R"({"tid":"t","gateway":"D","method":"no_such_method","data":{}})"},
      {"thing/product/D/osd", R"({"gateway":"D","data":)" + deep + "}"},
      {"thing/product/D/osd", std::string(5 * 1024 * 1024, ' ') + "{}x"},
      {"thing/product/D\xff/osd", Osd("D").dump()},
      {"thing/D/osd", Osd("D").dump()},
      {"thing/product/D/services", Osd("D").dump()},
      // Whole numbers beyond their fields' range.
      {"thing/product/D/osd", R"({"gateway":"D","timestamp":1e19,"data":{"n":1}})"},
      {"thing/product/D/events", R"({"tid":"t","gateway":"D","need_reply":1e10,"method":"cover_open","data":{}})"},
      {"thing/product/D/services_reply", R"({"tid":"t","gateway":"D","method":"cover_open","data":{"result":1e10}})"},
      {"thing/product/D/property/set_reply", R"({"tid":"t","gateway":"D","data":{"a":{"result":1e10}}})"},
  };
  for (const auto& [topic, payload] : bad) {
    f.socket.DeliverText(topic, payload);
  }
  // A good message after all the bad ones shows that the receiver still works. Its 7 must be the
  // sole value recorded: an accepted bad OSD message would have added a 0 or a 1 before it.
  f.socket.Deliver("thing/product/D/osd", Osd("D", {{"n", 7}}));
  ASSERT_TRUE(Eventually([&] { return dock.Size() == 1; }));
  EXPECT_EQ(dock.Seen(), std::vector<int>{7});
  // Nothing was answered.
  EXPECT_FALSE(f.socket.NextPublished(200ms).has_value());
  // Eleven bad messages went in, so a bound of 8 lets up to three of them be dropped under another
  // text.
  EXPECT_GE(f.cmpt->Logged("failed to parse message"), 8u);
  // The unknown method and the kind the agent does not read stay at debug.
  std::size_t debug_unknown = 0;
  // A line counts when it has the common failure text, one of the two unknown reasons and the
  // debug level. One comes from no_such_method and one from the services topic, hence 2; the same
  // line at a higher level would leave the count short.
  for (const auto& line : f.cmpt->Lines()) {
    if (line.find("failed to parse message") != std::string::npos &&
        (line.find("unknown method") != std::string::npos || line.find("unknown message type") != std::string::npos)) {
      debug_unknown += line.find("\"level\":\"debug\"") != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_EQ(debug_unknown, 2u);
}

TEST(DjiRouter, EventRepliesGoToTheSideThatAsked) {
  Fixture f;
  // Makes A known as the aircraft of dock D, so that events on either topic are accepted.
  f.socket.Deliver("thing/product/A/osd", Osd("D"));
  struct Case {
    const char* topic;
    int need_reply;
    const char* reply_topic;  // nullptr: no reply
  };
  // The reply topic follows the topic of the event, not its gateway, which is D in all four cases.
  // Just the value 1 asks for a reply: 2 is treated like 0.
  const Case cases[] = {
      {"thing/product/D/events", 1, "thing/product/D/events_reply"},
      {"thing/product/A/events", 1, "thing/product/A/events_reply"},
      {"thing/product/D/events", 0, nullptr},
      {"thing/product/D/events", 2, nullptr},
  };
  for (const Case& c : cases) {
    f.socket.Deliver(c.topic, json{{"tid", "tid-1"},
                                   {"bid", "bid-1"},
                                   {"timestamp", 5},
                                   {"gateway", "D"},
                                   {"need_reply", c.need_reply},
                                   {"method", "cover_open"},
                                   {"data", {{"result", 0}}}});
    // Silence can be shown only by waiting it out, so the cases without a reply wait a short 200
    // ms, while an expected reply gets 5 s to allow for a slow machine.
    auto reply = f.socket.NextPublished(c.reply_topic ? 5000ms : 200ms);
    if (c.reply_topic == nullptr) {
      EXPECT_FALSE(reply.has_value()) << c.topic << " " << c.need_reply;
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << c.topic;
    EXPECT_EQ(reply->first, c.reply_topic);
    EXPECT_EQ(reply->second["tid"], "tid-1");
    EXPECT_EQ(reply->second["bid"], "bid-1");
    EXPECT_EQ(reply->second["gateway"], "D");
    EXPECT_EQ(reply->second["method"], "cover_open");
    EXPECT_EQ(reply->second["data"], json({{"result", 0}}));
    // The task and batch ids are echoed but the time is not: the event carried 5, and the reply
    // must carry the agent's own, later time.
    EXPECT_GT(reply->second["timestamp"].get<std::int64_t>(), 5);
  }
}

// A burst the reply worker cannot keep up with: the replies beyond the
// queue are dropped and counted, with one log line a second at most.
TEST(DjiRouter, AFullReplyQueueCountsItsDropsAndLogsThemOnceASecond) {
  // Four places keep the arithmetic small: at most one reply in its publish and four in the queue
  // can outlast the burst.
  Fixture f("D", "", Options{.ReplyQueue = 4, .Dispatcher = {}});
  // From here each publish blocks in the socket, so the reply worker stops at its first reply and
  // the queue fills up.
  f.socket.Hold().Close();
  auto event = [](int i) {
    return json{{"tid", "t" + std::to_string(i)}, {"gateway", "D"}, {"need_reply", 1}, {"method", "cover_open"},
                {"data", json::object()}};
  };
  constexpr int kBurst = 3000;
  const auto start = std::chrono::steady_clock::now();
  // Delivery must not wait for the blocked worker; if it did, this loop would never end, because
  // the gate is opened further down on this same thread.
  for (int i = 0; i < kBurst; ++i) {
    f.socket.Deliver("thing/product/D/events", event(i));
  }
  // The cast rounds down: a burst of 2.4 s gives 2, and the test then allows 1 + 2 = 3 log lines.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // One reply is being published, four wait; every other one is dropped.
  const std::uint64_t dropped = Stats(*f.router).DroppedReplies;
  // Of 3000 replies five are kept if the worker took one before the queue filled, which leaves
  // 2995 dropped. If the worker had taken none yet, only the four queued ones are kept and 2996
  // are dropped.
  EXPECT_GE(dropped, kBurst - 5u);
  EXPECT_LE(dropped, kBurst - 4u);
  const std::size_t lines = f.cmpt->Logged("reply queue full");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 1u + static_cast<std::size_t>(seconds.count()));
  bool counted = false;
  for (const auto& line : f.cmpt->Lines()) {
    counted = counted || (line.find("reply queue full") != std::string::npos && line.find("\"dropped\":") != std::string::npos);
  }
  EXPECT_TRUE(counted);

  // Once the broker takes them the waiting replies go out, and the next
  // event is answered.
  f.socket.Hold().Open();
  // Takes exactly the replies that were kept, four or five. One too many would time out here, and
  // one left over would be read as the answer to the next event.
  for (std::uint64_t i = 0; i < kBurst - dropped; ++i) {
    ASSERT_TRUE(f.socket.NextPublished().has_value()) << i;
  }
  f.socket.Deliver("thing/product/D/events", event(kBurst));
  // The burst used the numbers 0 to 2999, so t3000 can belong only to the event sent after it.
  auto reply = f.socket.NextPublished();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->second["tid"], "t" + std::to_string(kBurst));
}

TEST(DjiRouter, RequestAnswers) {
  Fixture f("D");
  // This answerer fails, to show what the dock is told in that case.
  ASSERT_TRUE(f.router->RegisterRequestAnswerer(types::RequestType::kConfig, [](const messages::RawJson&) {
    return messages::RequestAnswer{.Data = std::nullopt, .Err = Fail("no config")};
  }));
  ASSERT_TRUE(f.router->RegisterRequestAnswerer(
      types::RequestType::kStorageConfigGet, [](const messages::RawJson& data) {
        // The module from the request is put into the answer, so the answerer depends on getting
        // the request's data as JSON text.
        json in = json::parse(data);
        return messages::RequestAnswer{
            .Data = json{{"result", 0},
                         {"output", {{"module", in["module"]}, {"credentials", {{"access_key_secret", "k3y"}}}}}}
                        .dump(),
            .Err = Ok()};
      }));
  // The second registration is refused and the first stays in force: the config request below
  // still gets the first answerer's failure.
  EXPECT_EQ(f.router->RegisterRequestAnswerer(types::RequestType::kConfig, nullptr).error().what(),
            "a request callback already exists for this method");

  auto request = [](const char* method) {
    return json{{"tid", "r1"}, {"bid", "b1"}, {"timestamp", 1}, {"gateway", "D"}, {"method", method},
                {"data", {{"module", 0}}}};
  };
  f.socket.Deliver("thing/product/D/requests", request("config"));
  auto failed = f.socket.NextPublished();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->first, "thing/product/D/requests_reply");
  // The comparison covers the whole data object: the dock gets result 1 and a null output, and the
  // answerer's text "no config" is not sent along.
  EXPECT_EQ(failed->second["data"], json::parse(R"({"result":1,"output":null})"));
  EXPECT_EQ(failed->second["tid"], "r1");

  f.socket.Deliver("thing/product/D/requests", request("storage_config_get"));
  auto ok = f.socket.NextPublished();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->second["method"], "storage_config_get");
  EXPECT_EQ(ok->second["data"]["output"]["credentials"]["access_key_secret"], "k3y");
  // The secret the dock is handed never reaches the trace records.
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("answered request") == 1; }));
  // The secret is looked for only after the line about the answer has been written; before that
  // its absence would prove nothing.
  EXPECT_EQ(f.cmpt->Logged("k3y"), 0u);

  // Without an answerer nothing is sent.
  f.socket.Deliver("thing/product/D/requests", request("flight_areas_get"));
  // The method is a known one here, unlike in the test of bad messages; it merely has no answerer.
  EXPECT_FALSE(f.socket.NextPublished(200ms).has_value());
  // The first removal succeeds and the second finds nothing, so a removal reports whether there
  // was an answerer.
  EXPECT_TRUE(f.router->RemoveRequestAnswerer(types::RequestType::kConfig));
  EXPECT_EQ(f.router->RemoveRequestAnswerer(types::RequestType::kConfig).error().what(),
            "no request callback found for this method");
}

// A component whose log holds, at the first line with the text, the thread
// that writes it until the test opens the gate.
class HeldLogComponent final : public testing::FakeComponent {
 public:
  explicit HeldLogComponent(std::string text) : out_(std::make_shared<Out>(std::move(text))) {}
  logging::Logger GetLogger(std::string_view) override {
    // Each logger writes to the same output, so one flag and one gate serve the whole component.
    // The trace level lets every line through to be compared with the text.
    return logging::Nop().with_output(out_).with_level(logging::Severity::kTrace);
  }
  tarvo::testing::Gate& Gate() { return out_->gate; }
  // True from the moment a thread has met the text, and it stays true after the gate opens.
  bool Held() const { return out_->held.load(); }

 private:
  struct Out final : logging::Output {
    explicit Out(std::string t) : text(std::move(t)) {}
    void write(std::string_view line) override {
      // The exchange is reached only when the text matches, and it lets one thread in: later lines
      // with the same text find the flag set and pass. The flag is set before the wait, so the
      // test can see it while the thread is held.
      if (line.find(text) != std::string_view::npos && !held.exchange(true)) {
        gate.Pass();
      }
    }
    const std::string text;
    std::atomic<bool> held{false};
    tarvo::testing::Gate gate;
  };
  std::shared_ptr<Out> out_;
};

// The owner lets go of the router while a request's answer still holds it
// on a dispatcher thread, and may destroy its socket right then: from that
// moment the router publishes nothing, not the answer under way nor the
// reply to an event the socket delivers meanwhile.
TEST(DjiRouter, NothingIsPublishedOnceTheOwnerLetsGo) {
  // The text is the line written when an answerer fails. The thread is thus stopped after the
  // answerer has returned and before its failure is published.
  auto cmpt = std::make_shared<HeldLogComponent>("failed to process request");
  FakeSocket socket("D");
  auto made = New(cmpt, socket, nullptr);
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Router> router = std::move(*made);  // the owner's only handle
  ASSERT_TRUE(router->RegisterRequestAnswerer(types::RequestType::kConfig, [](const messages::RawJson&) {
    return messages::RequestAnswer{.Data = std::nullopt, .Err = Fail("no config")};
  }));
  // The gate is closed before the request is delivered; otherwise the thread could run past the
  // line before the test had a hold on it.
  cmpt->Gate().Close();
  socket.Deliver("thing/product/D/requests",
                 json{{"tid", "r1"}, {"bid", "b"}, {"gateway", "D"}, {"method", "config"}, {"data", json::object()}});
  // Once this is true a dispatcher thread is inside the log call and still keeps the router alive,
  // which is the state the test needs before it lets go.
  ASSERT_TRUE(Eventually([&] { return cmpt->Held(); }));

  // The owner's last handle goes here. The call must return although the answering thread is still
  // held, for the gate is opened later by this thread.
  router.reset();
  socket.Deliver("thing/product/D/events", json{{"tid", "e1"}, {"gateway", "D"}, {"need_reply", 1},
                                                {"method", "cover_open"}, {"data", json::object()}});
  cmpt->Gate().Open();
  // The answer's thread drops the last reference: the router is gone.
  ASSERT_TRUE(Eventually([&] { return cmpt.use_count() == 1; }));
  // Read after the router has been destroyed, so no publish can follow that this count would not
  // show.
  EXPECT_EQ(socket.Pending(), 0u);
}

TEST(DjiRouter, StatusIsAnsweredAfterItsCallbacksAndSecretsStayOutOfLogs) {
  Fixture f;
  // Holds one of the two subscribers, so that the test can look at the moment when one callback
  // has finished and the other has not.
  tarvo::testing::Gate slow;
  slow.Close();
  std::atomic<int> done{0};
  ASSERT_TRUE(f.router->SubscribeStatus("fast", [&](const std::shared_ptr<const messages::StatusData>&) { ++done; }));
  ASSERT_TRUE(f.router->SubscribeStatus("slow", [&](const std::shared_ptr<const messages::StatusData>& d) {
    EXPECT_EQ(d->SubDevices.at(0).SerialNumber, "A");
    slow.Pass();
    ++done;
  }));
  f.socket.Deliver("sys/product/D/status",
                   json{{"tid", "s1"},
                        {"bid", "b"},
                        {"timestamp", 1},
                        {"gateway", "D"},
                        {"method", "update_topo"},
                        {"data",
                         {{"type", 1},
                          {"device_secret", "topsecret"},
                          {"nonce", "n0nce"},
                          {"sub_devices", {{{"sn", "A"}, {"device_secret", "s2"}, {"nonce", "n2"}}}}}}});
  ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));
  // One callback of two is done, and the status must stay unanswered for as long as the other is
  // held.
  EXPECT_FALSE(f.socket.NextPublished(300ms).has_value());
  slow.Open();
  auto reply = f.socket.NextPublished();
  ASSERT_TRUE(reply.has_value());
  // Had the reply gone out before the slow callback finished, this would still read 1.
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(reply->first, "sys/product/D/status_reply");
  EXPECT_EQ(reply->second["method"], "update_topo");
  EXPECT_EQ(reply->second["data"], json({{"result", 0}}));
  EXPECT_GE(f.cmpt->Logged("routing message"), 1u);
  // The mask must appear in the log, which shows that the fields were written and covered. Without
  // this check, a trace that left the payload out would pass too.
  EXPECT_GE(f.cmpt->Logged("***"), 1u);
  // The values are looked for as plain text in the log, so short ones such as s2 must not turn up
  // there for another reason, for instance inside an id added to this test.
  for (const char* secret : {"topsecret", "n0nce", "s2", "n2"}) {
    EXPECT_EQ(f.cmpt->Logged(secret), 0u) << secret;
  }
}

TEST(DjiRouter, StreamCredentialsStayOutOfTheTrace) {
  Fixture f("D");
  // Three parameters are secret and ch is not, so the test can tell masking of single values from
  // removal of the whole query.
  const std::string url = "rtmp://live.example:1935/app/cam?auth=t0k3n&user=me&pass=hunter2&ch=1";
  // No call waits for this task id. The trace is written for the message as it arrives, whether or
  // not somebody is waiting for it.
  f.socket.Deliver("thing/product/D/services_reply",
                   json{{"tid", "unknown"},
                        {"bid", "b"},
                        {"timestamp", 1},
                        {"gateway", "D"},
                        {"method", "live_start_push"},
                        {"data", {{"result", 0}, {"output", {{"url", url}}}}}});
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("routing message") >= 1; }));
  EXPECT_GE(f.cmpt->Logged("rtmp://live.example:1935/app/cam?auth=xxxxx&user=xxxxx&pass=xxxxx&ch=1"), 1u);
  // The user is looked for as "user=me", because "me" alone also occurs in ordinary log words such
  // as "message".
  for (const char* secret : {"t0k3n", "hunter2", "user=me"}) {
    EXPECT_EQ(f.cmpt->Logged(secret), 0u) << secret;
  }
}

TEST(DjiRouter, Registrations) {
  Fixture f;
  auto nop = [](const messages::Data&) {};
  auto event_nop = [](const messages::RawJson&) {};
  auto drc_nop = [](std::int32_t, const messages::RawJson&) {};
  // One case for each kind of subscription, with the exact texts for a duplicate and for an
  // unknown id, which name the kind and so tell the tables apart.
  struct Case {
    std::function<Status()> subscribe;
    std::function<Status()> unsubscribe;
    const char* duplicate;
    const char* missing;
  };
  const Case cases[] = {
      {[&] { return f.router->SubscribeDockOsd("x", nop); }, [&] { return f.router->UnsubscribeDockOsd("x"); },
       "a dock osd callback already exists with this ID", "no dock osd callback found with this ID"},
      {[&] { return f.router->SubscribeAircraftOsd("x", nop); },
       [&] { return f.router->UnsubscribeAircraftOsd("x"); },
       "an aircraft osd callback already exists with this ID", "no aircraft osd callback found with this ID"},
      {[&] { return f.router->SubscribeDockState("x", nop); }, [&] { return f.router->UnsubscribeDockState("x"); },
       "a dock state callback already exists with this ID", "no dock state callback found with this ID"},
      {[&] { return f.router->SubscribeAircraftState("x", nop); },
       [&] { return f.router->UnsubscribeAircraftState("x"); },
       "an aircraft state callback already exists with this ID", "no aircraft state callback found with this ID"},
      {[&] { return f.router->SubscribeStatus("x", [](const std::shared_ptr<const messages::StatusData>&) {}); },
       [&] { return f.router->UnsubscribeStatus("x"); }, "a status callback already exists with this ID",
       "no status callback found with this ID"},
      {[&] { return f.router->SubscribeDockEvent(types::EventType::kCoverOpen, "x", event_nop); },
       [&] { return f.router->UnsubscribeDockEvent(types::EventType::kCoverOpen, "x"); },
       "a dock event callback already exists with this ID", "no dock event callback found with this ID"},
      {[&] { return f.router->SubscribeAircraftEvent(types::EventType::kHms, "x", event_nop); },
       [&] { return f.router->UnsubscribeAircraftEvent(types::EventType::kHms, "x"); },
       "an aircraft event callback already exists with this ID", "no aircraft event callback found with this ID"},
      {[&] { return f.router->SubscribeDrc(types::DrcType::kHeartBeat, "x", drc_nop); },
       [&] { return f.router->UnsubscribeDrc(types::DrcType::kHeartBeat, "x"); },
       "a drc callback already exists with this ID", "no drc callback found with this ID"},
  };
  // Each case goes through the full cycle: unknown, taken, duplicate, removed, unknown again. The
  // last step shows that the refused duplicate left nothing behind that a single removal would not
  // clear.
  for (const Case& c : cases) {
    EXPECT_EQ(c.unsubscribe().error().what(), c.missing);
    EXPECT_TRUE(c.subscribe());
    EXPECT_EQ(c.subscribe().error().what(), c.duplicate);
    EXPECT_TRUE(c.unsubscribe());
    EXPECT_EQ(c.unsubscribe().error().what(), c.missing);
  }
  // One id under two methods.
  EXPECT_TRUE(f.router->SubscribeDockEvent(types::EventType::kCoverOpen, "x", event_nop));
  // Event callbacks are keyed by the method first and the id second, so x under kCoverClose is no
  // duplicate of x under kCoverOpen.
  EXPECT_TRUE(f.router->SubscribeDockEvent(types::EventType::kCoverClose, "x", event_nop));
}

TEST(DjiRouter, BurstReachesEveryCallbackInOrderOnBoundedThreads) {
  Options options;
  // The limit holds for each queue, and a subscriber here gets 1000 messages, so 2000 leaves room
  // even if none of them had run before the last was delivered.
  options.Dispatcher.MaxQueue = 2000;  // nothing may be dropped in this burst
  Fixture f("D", "", options);
  constexpr int kCallbacks = 50;
  constexpr int kMessages = 1000;
  std::vector<std::unique_ptr<Recorder>> recorders;
  for (int i = 0; i < kCallbacks; ++i) {
    recorders.push_back(std::make_unique<Recorder>());
    // The lambda keeps a plain pointer, which stays valid while the vector grows: growth moves the
    // unique pointers, not the recorders they own.
    auto* r = recorders.back().get();
    // The default of -1 lies outside the numbers sent, 0 to 999, so a message that lost its n
    // would break the comparison below.
    ASSERT_TRUE(f.router->SubscribeDockOsd("cb" + std::to_string(i),
                                           [r](const messages::Data& d) { r->Add(d->value("n", -1)); }));
  }
  for (int n = 0; n < kMessages; ++n) {
    f.socket.Deliver("thing/product/D/osd", Osd("D", {{"n", n}}));
  }
  // The burst makes 50 x 1000 = 50000 callback runs, hence the long limit of 60 s instead of the
  // usual one.
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& r : recorders) {
          if (r->Size() != kMessages) {
            return false;
          }
        }
        return true;
      },
      60s));
  for (auto& r : recorders) {
    auto seen = r->Seen();
    // The position must equal the number, so one check covers both order and loss within a
    // subscriber's queue.
    for (int n = 0; n < kMessages; ++n) {
      ASSERT_EQ(seen[static_cast<std::size_t>(n)], n);
    }
  }
  const DispatchStats stats = Stats(*f.router);
  // Fifty keys can be ready at once, but the number of threads must stay within 64 and not grow
  // with the messages.
  EXPECT_LE(stats.PeakThreads, 64u);
  EXPECT_GE(stats.PeakThreads, 1u);
  EXPECT_EQ(stats.Dropped, 0u);
}

TEST(DjiRouter, HeldCallbackHoldsOnlyItsOwnQueue) {
  Options options;
  // Small enough for the held subscriber to overflow it: the first of ten OSD items blocks in the
  // callback, and the nine behind it do not fit into four places.
  options.Dispatcher.MaxQueue = 4;
  Fixture f("D", "", options);
  tarvo::testing::Gate gate;
  gate.Close();
  std::atomic<int> held_calls{0};
  Recorder other;
  // The held subscriber shares its id across two tables: one queue.
  ASSERT_TRUE(f.router->SubscribeDockOsd("held", [&](const messages::Data&) {
    ++held_calls;
    gate.Pass();
  }));
  // This callback does not wait at the gate. It can be kept from running only by the OSD callback
  // with the same id in front of it.
  ASSERT_TRUE(f.router->SubscribeDockEvent(types::EventType::kCoverOpen, "held",
                                           [&](const messages::RawJson&) { ++held_calls; }));
  ASSERT_TRUE(f.router->SubscribeDockOsd("other", [&](const messages::Data& d) { other.Add(d->value("n", 0)); }));
  ASSERT_TRUE(f.router->RegisterRequestAnswerer(types::RequestType::kConfig, [](const messages::RawJson&) {
    return messages::RequestAnswer{.Data = std::string(R"({"result":0})"), .Err = Ok()};
  }));
  // Paced, so that the free subscriber's own small queue never fills.
  for (int n = 0; n < 10; ++n) {
    f.socket.Deliver("thing/product/D/osd", Osd("D", {{"n", n}}));
    // Each message is waited for at the free subscriber before the next is sent. This also proves
    // that the held one does not slow it down.
    ASSERT_TRUE(Eventually([&] { return other.Size() == static_cast<std::size_t>(n + 1); }));
  }
  f.socket.Deliver("thing/product/D/events", json{{"tid", "e"}, {"gateway", "D"}, {"need_reply", 1},
                                                  {"method", "cover_open"}, {"data", json::object()}});
  f.socket.Deliver("thing/product/D/requests",
                   json{{"tid", "r"}, {"gateway", "D"}, {"method", "config"}, {"data", json::object()}});
  // The event's reply and the request's answer are sent by different workers, so they may come in
  // either order and are compared as a set.
  std::set<std::string> topics;
  for (int i = 0; i < 2; ++i) {
    auto p = f.socket.NextPublished();
    ASSERT_TRUE(p.has_value());
    topics.insert(p->first);
  }
  EXPECT_EQ(topics, (std::set<std::string>{"thing/product/D/events_reply", "thing/product/D/requests_reply"}));
  // The callback counts itself before it waits, so 1 means that the first OSD item is inside and
  // that nothing queued after it has run, the event included.
  EXPECT_EQ(held_calls.load(), 1);
  // Its queue kept at most 4 items: the oldest OSD items made room.
  EXPECT_GE(Stats(*f.router).Dropped, 1u);
  gate.Open();
  // The event came after the OSD messages and is never dropped.
  ASSERT_TRUE(Eventually([&] { return held_calls.load() >= 2; }));
}

// Reads the task id of the service or property set the router published.
std::string PublishedTid(FakeSocket& socket, const std::string& topic) {
  auto p = socket.NextPublished();
  // The fatal assertions of the test library work only in functions that return void, so a failure
  // is recorded here and the function returns by hand.
  EXPECT_TRUE(p.has_value());
  if (!p) {
    return "";
  }
  EXPECT_EQ(p->first, topic);
  return p->second.value("tid", "");
}

// A null output is left out of the reply instead of being sent as null. The gateway and the method
// are fixed, so the reply fits a call of cover_open made to dock D.
json ServiceReply(const std::string& tid, int result, json output = nullptr) {
  json data = {{"result", result}};
  if (!output.is_null()) {
    data["output"] = std::move(output);
  }
  return {{"tid", tid}, {"bid", "b"}, {"gateway", "D"}, {"method", "cover_open"}, {"data", std::move(data)}};
}

TEST(DjiRouterCalls, CallServiceOutcomes) {
  {
    Fixture f;
    // Fails before anything is published, so the call can be made on the test's own thread without
    // anyone to reply.
    auto r = f.router->CallService(Context::Background(), types::ServiceType::kCoverOpen, "");
    EXPECT_EQ(r.error().what(), "dock not discovered yet");
  }
  Fixture f("D");
  // The method is checked even though the dock is known: kUnknown has no name that could be sent.
  EXPECT_EQ(f.router->CallService(Context::Background(), types::ServiceType::kUnknown, "").error().what(),
            "invalid service method");

  struct Case {
    int result;
    json output;
    const char* error;  // empty: success with the output
  };
  const Case cases[] = {
      {0, json{{"status", "ok"}}, ""},
      {314000, nullptr,
       "service call failed: DJI returned an error: operation not supported; check device status"},
  };
  for (const Case& c : cases) {
    // Starts out as a failure with its own text, so a call that set nothing cannot pass for a
    // success.
    Result<messages::RawJson> got = Fail("not called");
    // The call blocks until its reply comes, so it gets a thread of its own and the test thread is
    // free to act as the dock.
    std::thread caller([&] { got = f.router->CallService(Context::Background(), types::ServiceType::kCoverOpen, ""); });
    // The reply is matched to the waiting call by this id, which is made for each call and can be
    // learned only from the published message.
    const std::string tid = PublishedTid(f.socket, "thing/product/D/services");
    f.socket.Deliver("thing/product/D/services_reply", ServiceReply(tid, c.result, c.output));
    // The join comes before the result is read: until then the other thread may still be writing
    // it.
    caller.join();
    if (*c.error == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(json::parse(*got), c.output);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
}

TEST(DjiRouterCalls, CallServiceTimesOutAfterThirtySecondsAndOnContext) {
  // Declared before the fixture, so the manual clock is in place when the router is made and is
  // taken away after the router has gone.
  core::ScopedManualClock clock;
  Fixture f("D");
  Result<messages::RawJson> got = Fail("not called");
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    got = f.router->CallService(Context::Background(), types::ServiceType::kCoverOpen, "");
    returned = true;
  });
  const std::string tid = PublishedTid(f.socket, "thing/product/D/services");
  ASSERT_FALSE(tid.empty());
  // The 30 s run from the end of the publish: not over after 29 s; then
  // step until the call gives up.
  clock.Advance(29s);
  // This waits 100 ms of real time, in which the manual clock stands still at 29 s.
  EXPECT_FALSE(Eventually([&] { return returned.load(); }, 100ms));
  ASSERT_TRUE(Eventually([&] {
    // The message can be read before its publish has returned, so the call may set its limit only
    // after the 29 s have passed. A single step to 30 s could then fall short; repeated steps
    // reach the limit in either case.
    clock.Advance(1s);
    return returned.load();
  }));
  caller.join();
  EXPECT_EQ(got.error().what(), "service timed out while awaiting reply from dock");
  // A late reply finds no waiter and is ignored.
  f.socket.Deliver("thing/product/D/services_reply", ServiceReply(tid, 0));

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context gets a capture of its own, because before C++20 a lambda cannot capture a
  // structured binding directly.
  std::thread caller2([&, ctx = ctx] { got = f.router->CallService(ctx, types::ServiceType::kCoverOpen, ""); });
  // Waiting for the message puts the cancellation after the start of the call. The clock is not
  // moved again, so the call can end only through its context.
  PublishedTid(f.socket, "thing/product/D/services");
  cancel();
  caller2.join();
  EXPECT_EQ(got.error().what(), "context canceled");
}

TEST(DjiRouterCalls, DuplicateReplyIsDropped) {
  Fixture f("D");
  // Both replies arrive while the call is still in its publish: the first
  // fills the waiter, the second is dropped with a warning.
  f.socket.Hold().Close();
  Result<messages::RawJson> got = Fail("not called");
  std::thread caller([&] { got = f.router->CallService(Context::Background(), types::ServiceType::kCoverOpen, ""); });
  // The socket shows a message as published while the publish itself is still held, which is how
  // the replies can come before the call has begun to wait.
  const std::string tid = PublishedTid(f.socket, "thing/product/D/services");
  f.socket.Deliver("thing/product/D/services_reply", ServiceReply(tid, 0, json{{"n", 1}}));
  f.socket.Deliver("thing/product/D/services_reply", ServiceReply(tid, 0, json{{"n", 2}}));
  // Read without polling: replies are matched on the thread that delivers them, so the warning is
  // written by the time the second delivery returns.
  EXPECT_EQ(f.cmpt->Logged("dropping duplicate service reply"), 1u);
  f.socket.Hold().Open();
  caller.join();
  ASSERT_TRUE(got.has_value());
  // The waiter has room for one reply. The first took it and keeps it, so the call returns n = 1
  // and not the later 2.
  EXPECT_EQ(json::parse(*got), json({{"n", 1}}));
}

TEST(DjiRouterCalls, SetProperty) {
  Fixture f("D");
  // The value is JSON text, not a string to be sent: "120" goes out as the number 120, as the
  // published data below shows.
  const messages::PropertySetData height{.Name = {"height_limit"}, .Value = "120"};
  EXPECT_EQ(f.router->SetProperty(Context::Background(), height).error().what(), "aircraft not discovered yet");
  // The aircraft is still unknown here, yet the complaint is about the name: the arguments are
  // checked before the serial number.
  EXPECT_EQ(f.router->SetProperty(Context::Background(), {.Name = {}, .Value = "1"}).error().what(),
            "property name is nil");
  EXPECT_EQ(f.router->SetProperty(Context::Background(), {.Name = {"a"}, .Value = std::nullopt}).error().what(),
            "property value is nil");
  // One message from the aircraft makes both numbers known. The dock was configured already; the
  // aircraft was what kept the property from being set.
  f.socket.Deliver("thing/product/A/osd", Osd("D"));
  ASSERT_TRUE(Eventually([&] { return f.router->GetAircraftSn().has_value(); }));

  // The aircraft is known by now, so the refusal comes from the second part of the name, and
  // nothing may be published for it.
  auto bad = f.router->SetProperty(Context::Background(), {.Name = {"distance_limit_status", ""}, .Value = "1"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().what().find("empty property name"), std::string::npos);
  EXPECT_FALSE(f.socket.NextPublished(200ms).has_value());

  struct Case {
    json reply_data;
    const char* error;
  };
  // The third reply reports result 0 but for another property, so the call must fail: success
  // takes both the right name and a zero result.
  const Case cases[] = {
      {json{{"height_limit", {{"result", 0}}}}, ""},
      {json{{"height_limit", {{"result", 314000}}}},
       "failed to set property: DJI returned an error: operation not supported; check device status"},
      {json{{"distance_limit_status", {{"result", 0}}}},
       "unexpected name in property-set reply; expected: [height_limit], got: [distance_limit_status]"},
  };
  for (const Case& c : cases) {
    Status got = Fail("not called");
    std::thread caller([&] { got = f.router->SetProperty(Context::Background(), height); });
    auto p = f.socket.NextPublished();
    ASSERT_TRUE(p.has_value());
    // The property belongs to the aircraft, but the message goes to the dock's topic.
    EXPECT_EQ(p->first, "thing/product/D/property/set");
    EXPECT_EQ(p->second["data"], json({{"height_limit", 120}}));
    // The reply carries no method; the task id is enough to find the waiting call.
    f.socket.Deliver("thing/product/D/property/set_reply",
                     json{{"tid", p->second["tid"]}, {"gateway", "D"}, {"data", c.reply_data}});
    caller.join();
    if (*c.error == '\0') {
      EXPECT_TRUE(got.has_value()) << got.error().what();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
}

TEST(DjiRouterCalls, PublishDrc) {
  Fixture f;
  EXPECT_EQ(f.router->PublishDrc(Context::Background(), types::DrcType::kHeartBeat, 1, "{}").error().what(),
            "dock not discovered yet");
  f.socket.Deliver("thing/product/D/osd", Osd("D"));
  ASSERT_TRUE(Eventually([&] { return f.router->GetDockSn().has_value(); }));
  EXPECT_EQ(f.router->PublishDrc(Context::Background(), types::DrcType::kUnknown, 1, "{}").error().what(),
            "invalid drc method");
  // Runs on the test's own thread, as it returns once the message is published and waits for no
  // reply.
  ASSERT_TRUE(f.router->PublishDrc(Context::Background(), types::DrcType::kStickControl, 9, R"({"x":1})"));
  auto p = f.socket.NextPublished();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->first, "thing/product/D/drc/down");
  // The whole message is compared: it holds the method, the data and the caller's sequence number,
  // and no ids or time as the service calls do.
  EXPECT_EQ(p->second, json::parse(R"({"method":"stick_control","data":{"x":1},"seq":9})"));

  Recorder seqs;
  ASSERT_TRUE(f.router->SubscribeDrc(types::DrcType::kHeartBeat, "d",
                                     [&](std::int32_t seq, const messages::RawJson&) { seqs.Add(seq); }));
  // The message has no gateway field, so it is routed by the serial number in its topic. The 4
  // must reach the callback as its first argument.
  f.socket.Deliver("thing/product/D/drc/up", json{{"method", "heart_beat"}, {"seq", 4}, {"data", json::object()}});
  ASSERT_TRUE(Eventually([&] { return seqs.Size() == 1; }));
  EXPECT_EQ(seqs.Seen(), std::vector<int>{4});
}

class TestProgress final : public shared::Progress {
 public:
  // The percentage serves only for the printed text. Whether the work has ended and how it went
  // are given separately, so a test can combine them freely.
  TestProgress(int percent, bool last, Status err) : percent_(percent), last_(last), err_(std::move(err)) {}
  Status Error() const override { return err_; }
  bool IsLast() const override { return last_; }
  std::string Print() const override { return std::to_string(percent_) + "%"; }

 private:
  int percent_;
  bool last_;
  Status err_;
};

Result<shared::ProgressPtr> ParseProgress(const messages::RawJson& data) {
  // With exceptions turned off, bad JSON gives a discarded value. That is no object, so it takes
  // the same way out as valid JSON of another shape, such as a plain string.
  json j = json::parse(data, nullptr, false);
  if (!j.is_object() || !j.contains("percent")) {
    return Fail("no percent");
  }
  // An absent result counts as 0 and thus as success; another number becomes an error that names
  // it.
  const int result = j.value("result", 0);
  return shared::ProgressPtr(std::make_shared<TestProgress>(
      j["percent"].get<int>(), j.value("last", false), result == 0 ? Status(Ok()) : Status(Fail("result {}", result))));
}

// No reply is asked for, so these events add nothing to the published messages that a test reads.
json ProgressEvent(int percent, bool last, int result = 0) {
  return {{"tid", "p"}, {"gateway", "D"}, {"method", "cover_open"}, {"need_reply", 0},
          {"data", {{"percent", percent}, {"last", last}, {"result", result}}}};
}

TEST(DjiRouterCalls, ProgressMonitorDeliversProgressAndLastResult) {
  Fixture f("D");
  // With 16 places the monitor can hand over its progress before the test reads it, so the test
  // can send all its events first.
  auto prg = std::make_shared<Channel<shared::ProgressPtr>>(16);
  auto res = std::make_shared<Channel<Status>>(1);
  auto stop = f.router->MonitorDockProgressUpdate(
      Context::Background(),
      {.Timeout = 0s, .Method = types::EventType::kCoverOpen, .Parse = ParseProgress, .PrgCh = prg, .ResCh = res});
  ASSERT_TRUE(stop.has_value());
  f.socket.Deliver("thing/product/D/events", ProgressEvent(40, false));
  // The data is valid JSON but a plain string, so the parser refuses it. The monitor must log that
  // and go on to the next event.
  f.socket.Deliver("thing/product/D/events", json{{"gateway", "D"}, {"method", "cover_open"}, {"data", "garbage"}});
  f.socket.Deliver("thing/product/D/events", ProgressEvent(100, true));
  auto first = prg->receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Print(), "40%");
  // The second value is already 100%: the garbage between the two events produced no progress of
  // its own.
  auto second = prg->receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->Print(), "100%");
  // The outcome comes from the event marked as last, whose result was 0. The bad event before it
  // must not turn this into a failure.
  auto outcome = res->receive();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  EXPECT_GE(f.cmpt->Logged("failed to parse event msg"), 1u);
  (*stop)();
  // Stopped: the callback is gone, so its id can no longer be found.
  f.socket.Deliver("thing/product/D/events", ProgressEvent(50, false));
  // A monitor still in place would deliver the 50%, so 200 ms without a value shows that stopping
  // took effect.
  EXPECT_FALSE(prg->receive(WithTimeout(Context::Background(), 200ms).first).has_value());
}

TEST(DjiRouterCalls, ProgressMonitorTimesOutAndEachEventPostponesIt) {
  core::ScopedManualClock clock;
  Fixture f("D");
  auto res = std::make_shared<Channel<Status>>(1);
  auto prg = std::make_shared<Channel<shared::ProgressPtr>>(16);
  // A timeout of 0 does not mean an immediate end: it selects the 300 s on which the times below
  // are built.
  auto stop = f.router->MonitorDockProgressUpdate(
      Context::Background(),
      {.Timeout = 0s, .Method = types::EventType::kCoverOpen, .Parse = ParseProgress, .PrgCh = prg, .ResCh = res});
  ASSERT_TRUE(stop.has_value());
  clock.Advance(200s);
  f.socket.Deliver("thing/product/D/events", ProgressEvent(10, false));
  // Receiving the progress makes sure that the event was handled at 200 s, before the clock moves
  // on.
  ASSERT_TRUE(prg->receive().has_value());
  // The event restarted the 300 s: at 450 s (250 s after it) still nothing.
  clock.Advance(250s);
  EXPECT_FALSE(res->try_receive().has_value());
  std::optional<Status> outcome;
  // The new limit lies at 200 + 300 = 500 s, so from 450 s it takes about five steps of 10 s.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(10s);
    return (outcome = res->try_receive()).has_value();
  }));
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().what(), "progress update timeout");
  EXPECT_GE(f.cmpt->Logged("progress update timeout"), 1u);
  (*stop)();
}

TEST(DjiRouterCalls, NarrowedRouterNamesMethodsByText) {
  Fixture f("D");
  // The wrapper takes methods as text and passes the calls on to the same router, so the fixture's
  // socket sees its traffic.
  auto narrow = named::helpers::WrapRouter(f.router);
  EXPECT_EQ(narrow->CallService(Context::Background(), "no_such", "").error().what(), "invalid service method");
  Result<std::string> got = Fail("not called");
  // The upper-case letters are on purpose: the text is matched without regard to case, and the
  // message carries the protocol's own spelling.
  std::thread caller([&] { got = narrow->CallService(Context::Background(), "Cover_Open", R"({"a":1})"); });
  auto p = f.socket.NextPublished();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->second["method"], "cover_open");
  EXPECT_EQ(p->second["data"], json({{"a", 1}}));
  f.socket.Deliver("thing/product/D/services_reply", ServiceReply(p->second["tid"], 0));
  caller.join();
  EXPECT_TRUE(got.has_value());

  Channel<std::string> events;
  ASSERT_TRUE(narrow->SubscribeDockEvent("COVER_OPEN", "n", [&](const std::string& d) { events.send(d); }));
  f.socket.Deliver("thing/product/D/events", ProgressEvent(5, false));
  auto e = events.receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(json::parse(*e)["percent"], 5);
  // Subscribed as COVER_OPEN and removed as cover_open: both spellings lead to the same entry, and
  // a second removal finds it gone.
  EXPECT_TRUE(narrow->UnsubscribeDockEvent("cover_open", "n"));
  EXPECT_FALSE(narrow->UnsubscribeDockEvent("cover_open", "n").has_value());
}

// An idle thread takes one queue off the ready line. Two queues made ready
// while one thread idles (a status message's callbacks, then its reply,
// which waits for them) need two threads: the one that takes the waiting
// item must not leave the other queue without a thread until it gives up.
TEST(DjiDispatcher, EachReadyQueueBeyondTheIdleThreadsGetsAThread) {
  for (int round = 0; round < 5; ++round) {
    // Declared before the dispatcher, so that they outlive its threads.
    Channel<int> warmed(1);
    Channel<int> ran(1);
    Channel<bool> answered(1);
    Dispatcher d(logging::Nop(), DispatcherOptions{});
    // Leaves the dispatcher with one thread that has finished its work, which the next posts can
    // then find idle.
    d.Post("warm", false, [&] { (void)warmed.try_send(1); });
    ASSERT_TRUE(warmed.receive(WithTimeout(Context::Background(), kTestWait).first).has_value());
    // The warm-up's thread goes idle a moment after its item. A round that
    // posts before then has a thread made for each queue anyway and shows
    // nothing, hence several rounds.
    std::this_thread::sleep_for(20ms);
    // This item blocks until the other queue's item has run. If both depended on one thread, it
    // would wait until its limit and report false.
    d.Post("reply", false, [&] {
      const bool seen = ran.receive(WithTimeout(Context::Background(), kTestWait).first).has_value();
      (void)answered.try_send(seen);
    });
    d.Post("callback", false, [&] { (void)ran.try_send(1); });
    // Twice the inner limit, so that a stuck item can still report its own failure. No answer at
    // all then points to a different fault from an answer of false.
    auto seen = answered.receive(WithTimeout(Context::Background(), 2 * kTestWait).first);
    ASSERT_TRUE(seen.has_value()) << "round " << round;
    ASSERT_TRUE(*seen) << "round " << round << ": the callback waited for the reply's thread";
  }
}

// The fan-out of one message, posted at once: each key still gets a thread
// of its own while another key's item blocks, and a key's items run in the
// order they were posted, after what the key already held.
TEST(DjiDispatcher, PostEachGivesEveryReadyKeyAThreadAndKeepsEachKeysOrder) {
  for (int round = 0; round < 5; ++round) {
    Channel<int> others(2);
    Channel<std::string> order(4);
    Channel<bool> blocked_saw_others(1);
    Dispatcher d(logging::Nop(), DispatcherOptions{});
    // Posted on its own before the batch, so that key b already has an item when the batch adds
    // another.
    d.Post("b", false, [&] { (void)order.try_send("b0"); });
    std::vector<std::pair<std::string, Dispatcher::Work>> works;
    // Needs one signal from b and one from c. It stands first in the batch, so keys served in turn
    // by a single thread would leave it waiting for items behind it.
    works.emplace_back("a", [&] {
      const auto ctx = WithTimeout(Context::Background(), kTestWait).first;
      // Both receives share one deadline, so the item is done after one test wait at the latest
      // and not after two.
      const bool seen = others.receive(ctx).has_value() && others.receive(ctx).has_value();
      (void)blocked_saw_others.try_send(seen);
    });
    // The order is recorded before the signal is given. When the blocked item has seen both
    // signals, b0 and b1 are therefore already there to be read.
    works.emplace_back("b", [&] {
      (void)order.try_send("b1");
      (void)others.try_send(1);
    });
    works.emplace_back("c", [&] { (void)others.try_send(2); });
    d.PostEach(false, std::move(works));
    auto seen = blocked_saw_others.receive(WithTimeout(Context::Background(), 2 * kTestWait).first);
    ASSERT_TRUE(seen.has_value()) << "round " << round;
    EXPECT_TRUE(*seen) << "round " << round << ": a key waited behind another key's blocked item";
    EXPECT_EQ(order.receive(), "b0");
    EXPECT_EQ(order.receive(), "b1");
  }
}

// An item may hold the last reference to the dispatcher's owner (a router
// dropped while it answers a request): the dispatcher then ends under that
// item, and its thread returns without touching it again.
TEST(DjiDispatcher, DestroyedByItsOwnItem) {
  std::atomic<bool> started{false};
  // Shared with the deleter, which runs on a dispatcher thread and not on the thread of this test.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  // The flag is set after the delete, so it reads true only once the destructor has run to its
  // end.
  std::shared_ptr<Dispatcher> d(new Dispatcher(logging::Nop(), DispatcherOptions{}), [gone](Dispatcher* p) {
    delete p;
    *gone = true;
  });
  tarvo::testing::Gate hold;
  hold.Close();
  // The item holds a reference to the dispatcher that holds the item. This circle ends when the
  // item has run and is released.
  d->Post("k", false, [keep = d, &started, &hold] {
    started = true;
    hold.Pass();
  });
  // The item must be running before the test drops its handle, so that the last reference is let
  // go on the dispatcher's own thread.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  d.reset();
  hold.Open();
  ASSERT_TRUE(Eventually([&] { return gone->load(); }));
  // The dispatcher ended on one of its own threads, and a thread cannot join itself. The test
  // waits until nothing of it is left pending.
  EXPECT_TRUE(Eventually([] { return core::ReaperPending() == 0; }));
}

TEST(DjiRouter, SubscriptionsTakeBackOnlyWhatTheyTookTheLatestFirst) {
  Fixture f;
  Recorder first_dock, second_dock;
  // Two owners share one router and use the same id, so each must keep its own account of what it
  // was granted.
  Subscriptions first(f.router);
  Subscriptions second(f.router);
  ASSERT_TRUE(first.DockOsd("m", [&](const messages::Data& d) { first_dock.Add(d->value("n", 0)); }));
  ASSERT_TRUE(first.AircraftOsd("m", [](const messages::Data&) {}));
  // The router refuses a second "m": the second owner holds nothing, and
  // taking its subscriptions back leaves the first one's.
  EXPECT_EQ(second.DockOsd("m", [&](const messages::Data& d) { second_dock.Add(d->value("n", 0)); }).error().what(),
            "a dock osd callback already exists with this ID");
  second.UnsubscribeAll();
  f.socket.Deliver("thing/product/D/osd", Osd("D", {{"n", 1}}));
  // The first owner's callback still runs after the second has taken everything back, so the
  // refused subscription was not on the second one's list.
  ASSERT_TRUE(Eventually([&] { return first_dock.Size() == 1; }));
  EXPECT_EQ(second_dock.Size(), 0u);

  first.UnsubscribeAll();
  first.UnsubscribeAll();  // nothing left to take back
  const messages::OsdCallback nop = [](const messages::Data&) {};
  // Taking the same id again succeeds only if the first owner's entry was removed; otherwise the
  // router would refuse it as a duplicate.
  EXPECT_TRUE(f.router->SubscribeDockOsd("m", nop));
  EXPECT_TRUE(f.router->SubscribeAircraftOsd("m", nop));

  testing::StubRouter stub;
  // This form of shared pointer owns nothing and merely points at the stub on the stack. The stub
  // must outlive it, and does, being declared first.
  const std::shared_ptr<Router> stubbed(std::shared_ptr<Router>(), &stub);
  Subscriptions ordered(stubbed);
  (void)ordered.DockOsd("a", nop);
  (void)ordered.DockState("a", [](const messages::Data&) {});
  (void)ordered.AircraftEvent(types::EventType::kHms, "b", [](const messages::RawJson&) {});
  // The stub records each call as text, which makes the order visible: three subscriptions, then
  // their removal from the last back to the first.
  ordered.UnsubscribeAll();
  EXPECT_EQ(stub.Calls(), (std::vector<std::string>{"subscribe dock osd a", "subscribe dock state a",
                                                    "subscribe aircraft event b", "unsubscribe aircraft event b",
                                                    "unsubscribe dock state a", "unsubscribe dock osd a"}));
}

}  // namespace
}  // namespace tarvo::dji::router
