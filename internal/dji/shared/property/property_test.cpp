#include "internal/dji/shared/property/property.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "internal/dji/shared/recording_component_test_util.h"
#include "internal/dji/shared/stub_router_test_util.h"
#include "internal/dji/shared/fake_socket_test_util.h"

namespace tarvo::dji::property {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;
namespace tt = tarvo::types;

enum class Lid { kClosed = 0, kOpen = 1 };
const IntEnumTable<Lid> kLidInts = {{0, Lid::kClosed}, {1, Lid::kOpen}};
const StringEnumTable<Lid> kLidTexts = {{"closed", Lid::kClosed}, {"open", Lid::kOpen}};

using Component = testing::RecordingComponent;

json Message(const std::string& gateway, json data) {
  return {{"tid", "t"}, {"bid", "b"}, {"timestamp", 1}, {"gateway", gateway}, {"data", std::move(data)}};
}

// A router over the fake socket; dock "D" and aircraft "A".
struct Fixture {
  Fixture() : socket("D", "A") {
    auto made = router::New(cmpt, socket, nullptr);
    EXPECT_TRUE(made.has_value());
    router = *made;
  }
  Builder New(const std::string& topic) { return property::New(cmpt->GetLogger("test"), cmpt, router, topic); }
  void DockOsd(json data) { socket.Deliver("thing/product/D/osd", Message("D", std::move(data))); }
  void AircraftOsd(json data) { socket.Deliver("thing/product/A/osd", Message("D", std::move(data))); }
  // The trees and the ordered objects sent under the prefix, as text (a
  // topic carries one kind or the other).
  std::vector<std::string> SentOn(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& sent : {cmpt->Sent(), cmpt->Objects()}) {
      for (const auto& [topic, value] : sent) {
        if (topic.rfind(prefix, 0) == 0) {
          out.push_back(topic + "=" + value);
        }
      }
    }
    return out;
  }

  std::shared_ptr<Component> cmpt = std::make_shared<Component>();
  testing::FakeSocket socket;
  std::shared_ptr<router::Router> router;
};

// Records the values a listener was handed, in order.
struct Seen {
  core::Mutex mu;
  std::vector<std::string> values TARVO_GUARDED_BY(mu);
  Callback Listener(std::chrono::milliseconds delay = 0ms) {
    return [this, delay](const Value& v) {
      if (delay > 0ms) {
        std::this_thread::sleep_for(delay);
      }
      const core::MutexLock lock(mu);
      values.push_back(v.ToJson().dump());
    };
  }
  std::vector<std::string> Values() {
    const core::MutexLock lock(mu);
    return values;
  }
};

TEST(DjiProperty, StartAndEndOrder) {
  Fixture f;
  auto p = f.New("sys/mode")
               .Telemetry("", nullptr)
               .Telemetry("desc", StringFromEnum<Lid>(nullptr, kLidTexts))
               .ReadSimple(Source::kDock, {"mode"})
               .AsEnum(Lid::kClosed)
               .FromInt(kLidInts)
               .Toggle(Value::Of(Lid::kClosed), Value::Of(Lid::kOpen), "close", "open")
               .Build();
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup run(ctx);
  run.spawn([&](const Context& c) { p->Start(c); });
  ASSERT_TRUE(Eventually([&] { return f.cmpt->AllEvents().size() == 4; }));
  f.DockOsd({{"mode", 1}});
  ASSERT_TRUE(Eventually([&] { return f.SentOn("sys/mode").size() == 2; }));
  cancel();
  run.stop();
  EXPECT_EQ(f.cmpt->AllEvents(),
            (std::vector<std::string>{"define service sys/mode/open", "define service sys/mode/close",
                                      "define sys/mode", "define sys/mode/desc", "remove sys/mode",
                                      "remove sys/mode/desc", "remove service sys/mode/open",
                                      "remove service sys/mode/close"}));
  // Unsubscribed: later messages change nothing.
  f.DockOsd({{"mode", 0}});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p->Get(), Value::Of(Lid::kOpen));
}

// Notes, as each topic and service is defined, the router's calls so far.
class DefinitionsComponent final : public testing::FakeComponent {
 public:
  explicit DefinitionsComponent(std::shared_ptr<testing::StubRouter> router) : router_(std::move(router)) {}

  void DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> req,
                     std::shared_ptr<const schema::JsonType> resp, shared::ServiceCallback cb) override {
    Note("service " + name);
    FakeComponent::DefineService(name, hidden, std::move(req), std::move(resp), std::move(cb));
  }
  void DefineTelemetry(const std::string& topic, bool hidden) override {
    Note(topic);
    FakeComponent::DefineTelemetry(topic, hidden);
  }
  // The router's calls when each was defined, by name.
  std::map<std::string, std::vector<std::string>> CallsAtDefinition() {
    const core::MutexLock lock(notes_mu_);
    return calls_at_;
  }

 private:
  void Note(const std::string& name) {
    auto calls = router_->Calls();
    const core::MutexLock lock(notes_mu_);
    calls_at_[name] = std::move(calls);
  }

  const std::shared_ptr<testing::StubRouter> router_;
  core::Mutex notes_mu_;
  std::map<std::string, std::vector<std::string>> calls_at_ TARVO_GUARDED_BY(notes_mu_);
};

TEST(DjiProperty, SubscribesWithOneIdBeforeItsOutputsAndUnsubscribesInReverse) {
  auto router = std::make_shared<testing::StubRouter>();
  auto cmpt = std::make_shared<DefinitionsComponent>(router);
  auto p = property::New(cmpt->GetLogger("test"), cmpt, router, "x")
               .Telemetry("", nullptr)
               .Telemetry("desc", StringFromEnum<Lid>(nullptr, kLidTexts))
               .ReadSimple(Source::kDock, {"x"})
               .AsEnum(Lid::kClosed)
               .FromInt(kLidInts)
               .Toggle(Value::Of(Lid::kClosed), Value::Of(Lid::kOpen), "close", "open")
               .Build();
  p->Begin();
  const auto begun = router->Calls();
  ASSERT_EQ(begun.size(), 4u);
  const std::string id = begun[0].substr(std::string("subscribe dock osd ").size());
  EXPECT_EQ(id.size(), 36u) << id;  // a UUID
  EXPECT_EQ(begun, (std::vector<std::string>{"subscribe dock osd " + id, "subscribe aircraft osd " + id,
                                             "subscribe dock state " + id, "subscribe aircraft state " + id}));
  // Every output is defined once the property reads: a subscriber who finds
  // a topic, and then has the dock report, is sent the reading.
  const auto at = cmpt->CallsAtDefinition();
  EXPECT_EQ(at.size(), 4u);
  for (const char* name : {"x", "x/desc", "service x/open", "service x/close"}) {
    ASSERT_TRUE(at.contains(name)) << name;
    EXPECT_EQ(at.at(name), begun) << name;
  }
  p->End();
  const auto all = router->Calls();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()),
            (std::vector<std::string>{"unsubscribe aircraft state " + id, "unsubscribe dock state " + id,
                                      "unsubscribe aircraft osd " + id, "unsubscribe dock osd " + id}));
}

TEST(DjiProperty, ReadingsStoreSendAndLog) {
  Fixture f;
  auto level = f.New("level")
                   .Telemetry("", nullptr)
                   .Telemetry("desc", StringFromEnum<Lid>(nullptr, kLidTexts))  // fails for an integer
                   .Telemetry("twice", [](const Value& v) -> Result<Value> {
                     return Value::Of(*v.As<std::int64_t>() * 2);
                   })
                   .ReadSimple(Source::kDock, {"battery", "0", "level"})
                   .AsInt()
                   .FromInt()
                   .Build();
  auto air = f.New("air").Telemetry("", nullptr).ReadSimple(Source::kAircraft, {"level"}).AsFloat().FromFloat().Build();
  level->Begin();
  air->Begin();
  EXPECT_EQ(level->Get(), Value::Of(std::int64_t{0}));

  f.DockOsd({{"battery", json::array({{{"level", 40.7}}})}});
  ASSERT_TRUE(Eventually([&] { return level->Get() == Value::Of(std::int64_t{40}); }));
  // Every accepted reading is sent again, changed or not.
  f.DockOsd({{"battery", json::array({{{"level", 40}}})}});
  ASSERT_TRUE(Eventually([&] { return f.SentOn("level").size() == 4; }));
  EXPECT_EQ(f.SentOn("level"), (std::vector<std::string>{"level=40", "level/twice=80", "level=40", "level/twice=80"}));
  EXPECT_EQ(f.cmpt->Logged("failed to send telemetry"), 2u);

  // Silently dropped: unknown 65535, another device's message, a missing key.
  f.DockOsd({{"battery", json::array({{{"level", 65535}}})}});
  f.AircraftOsd({{"battery", json::array({{{"level", 3}}})}, {"level", 65535}});
  f.DockOsd({{"other", 1}});
  // Logged: a mistyped value and an index problem.
  f.DockOsd({{"battery", json::array({{{"level", "high"}}})}});
  f.DockOsd({{"battery", json::array()}});
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("failed to ingest data") == 2; }));
  ASSERT_TRUE(Eventually([&] { return air->Get() == Value::Of(65535.0); }));
  EXPECT_EQ(level->Get(), Value::Of(std::int64_t{40}));
  EXPECT_EQ(f.SentOn("level").size(), 4u);
  bool raw_logged = false;
  for (const std::string& line : f.cmpt->Lines()) {
    if (line.find("failed to ingest data") != std::string::npos) {
      EXPECT_NE(line.find(R"("raw":{"battery")"), std::string::npos) << line;
      raw_logged = true;
    }
  }
  EXPECT_TRUE(raw_logged);
  level->End();
  air->End();
}

TEST(DjiProperty, Listeners) {
  Fixture f;
  auto p = f.New("n").ReadSimple(Source::kDock, {"n"}).AsInt().FromInt().BuildReadOnly();
  Seen early, late, slow;
  ASSERT_TRUE(p->Subscribe("early", early.Listener(), false));
  EXPECT_EQ(p->Subscribe("early", early.Listener(), false).error().what(), "a callback already exists with this ID");
  EXPECT_EQ(p->Unsubscribe("nobody").error().what(), "no callback found with this ID");
  ASSERT_TRUE(p->Subscribe("slow", slow.Listener(2ms), true));
  p->Begin();
  f.DockOsd({{"n", 1}});
  ASSERT_TRUE(Eventually([&] { return early.Values().size() == 1; }));
  // A listener added after the first reading gets the current value at once.
  ASSERT_TRUE(p->Subscribe("late", late.Listener(), false));
  ASSERT_TRUE(Eventually([&] { return late.Values().size() == 1; }));
  // A slow listener still receives every value once and in order.
  std::vector<std::string> want = {"1"};
  for (int i = 2; i <= 100; ++i) {
    f.DockOsd({{"n", i}});
    want.push_back(std::to_string(i));
  }
  f.DockOsd({{"n", 100}});
  want.push_back("100");
  ASSERT_TRUE(Eventually([&] { return slow.Values().size() == want.size(); }, 10s));
  EXPECT_EQ(slow.Values(), want);
  EXPECT_EQ(early.Values(), want);
  ASSERT_TRUE(p->Unsubscribe("early"));
  f.DockOsd({{"n", 5}});
  ASSERT_TRUE(Eventually([&] { return slow.Values().size() == want.size() + 1; }));
  // End returns only after the deliveries have run.
  p->End();
  EXPECT_EQ(early.Values().size(), want.size());
  EXPECT_EQ(late.Values().size(), want.size() + 1);
}

// A listener that joins while readings keep coming hears, in order, only
// values taken after it joined (skipping the current one) or the current
// value and then the later ones; never a value it could already read.
TEST(DjiProperty, ListenersJoiningDuringReadingsHearOnlyWhatFollows) {
  Fixture f;
  // Several telemetry topics make each update take a while.
  auto p = f.New("n")
               .Telemetry("", nullptr)
               .Telemetry("a", nullptr)
               .Telemetry("b", nullptr)
               .Telemetry("c", nullptr)
               .ReadSimple(Source::kDock, {"n"})
               .AsInt()
               .FromInt()
               .BuildReadOnly();
  p->Begin();
  constexpr int kRounds = 100;
  struct Joined {
    std::int64_t seen_at = 0;  // the value read just before joining
    bool skip = true;
    std::unique_ptr<Seen> heard = std::make_unique<Seen>();
  };
  std::vector<Joined> joined;
  // The listeners outlive every delivery, on every way out of the test.
  bool ended = false;
  auto end = [&] {
    if (!std::exchange(ended, true)) {
      p->End();
    }
  };
  struct EndGuard {
    std::function<void()> end;
    ~EndGuard() { end(); }
  } guard{end};
  {
    // The dock keeps sending while the test thread reads and joins.
    core::Task feeder(Context::Background(), [&](const Context& ctx) {
      for (int i = 1; i <= kRounds && !ctx.done(); ++i) {
        f.DockOsd({{"n", i}});
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      Joined j;
      j.skip = i % 2 == 0;
      j.seen_at = p->Get().Get<std::int64_t>().value_or(0);
      ASSERT_TRUE(p->Subscribe("l" + std::to_string(i), j.heard->Listener(), j.skip));
      joined.push_back(std::move(j));
    }
    feeder.wait();
  }
  ASSERT_TRUE(Eventually([&] { return p->Get().Get<std::int64_t>().value_or(0) == kRounds; }, ::tarvo::testing::kTestWait));
  // Every listener that took the current value ends on the last one; End
  // then waits for whatever is still being delivered.
  ASSERT_TRUE(Eventually([&] {
    for (const Joined& j : joined) {
      auto v = j.heard->Values();
      if (!j.skip && (v.empty() || v.back() != std::to_string(kRounds))) {
        return false;
      }
    }
    return true;
  }));
  end();
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const Joined& j = joined[i];
    std::vector<std::string> values = j.heard->Values();
    std::int64_t last = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
      const std::int64_t n = std::stoll(values[k]);
      EXPECT_GT(n, last) << "listener " << i << " heard " << values[k] << " out of order";
      if (j.skip || k > 0) {
        EXPECT_GT(n, j.seen_at) << "listener " << i << " heard a value it could already read";
      } else {
        EXPECT_GE(n, j.seen_at) << "listener " << i;
      }
      last = n;
    }
  }
}

TEST(DjiProperty, EchoRestartsWithEachSend) {
  ScopedManualClock clock;
  Fixture f;
  auto p = f.New("e").Telemetry("", nullptr).Echo(1s).ReadSimple(Source::kDock, {"e"}).AsInt().FromInt().Build();
  p->Begin();
  // Silent until the first value.
  clock.Advance(3s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(f.SentOn("e").empty());
  std::size_t sent = 0;
  // Fresh values every 0.5 s: nothing but the fresh values goes out.
  for (int i = 1; i <= 4; ++i) {
    f.DockOsd({{"e", i}});
    ASSERT_TRUE(Eventually([&] { return f.SentOn("e").size() == sent + 1; }));
    ++sent;
    clock.Advance(500ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.SentOn("e").size(), sent);
  }
  // Quiet: the last value again once per second.
  clock.Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return f.SentOn("e").size() == sent + 1; }));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return f.SentOn("e").size() == sent + 2; }));
  EXPECT_EQ(f.SentOn("e").back(), "e=4");
  p->End();
  clock.Advance(3s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.SentOn("e").size(), sent + 2);
}

// Plays the dock's answer to the next property set: the reply data for it.
json AnswerSet(testing::FakeSocket& socket, const json& reply) {
  auto p = socket.NextPublished();
  if (!p) {
    return nullptr;
  }
  socket.Deliver("thing/product/D/property/set_reply",
                 json{{"tid", p->second["tid"]}, {"bid", p->second["bid"]}, {"gateway", "D"}, {"data", reply}});
  return p->second["data"];
}

TEST(DjiProperty, SetResetAndToggleServices) {
  Fixture f;
  f.DockOsd({{"x", 1}});  // the dock is known
  auto quiet = f.New("quiet")
                   .Telemetry("", nullptr)
                   .ReadSimple(Source::kDock, {"silent_mode"})
                   .AsBoolFromOnOff()
                   .Toggle(std::nullopt, std::nullopt, "", "")
                   .Build();
  auto mode = f.New("mode")
                  .Telemetry("", nullptr)
                  .ReadSimple(Source::kDock, {"mode"})
                  .AsEnum(Lid::kClosed)
                  .FromString(kLidTexts)
                  .Set(nullptr)
                  .Reset(Value::Of(Lid::kOpen))
                  .Build();
  auto only_on = f.New("lamp").ReadSimple(Source::kDock, {"lamp"}).AsBool().FromBool().Toggle(
      std::nullopt, std::nullopt, "", "shine").Build();
  quiet->Begin();
  mode->Begin();
  only_on->Begin();
  EXPECT_EQ(f.cmpt->ServiceNames(), (std::vector<std::string>{"lamp/", "lamp/shine", "mode/reset", "mode/set",
                                                               "quiet/off", "quiet/on"}));

  // Toggle on: the dock receives 1 and true is published at once.
  std::jthread dock([&] { EXPECT_EQ(AnswerSet(f.socket, {{"silent_mode", {{"result", 0}}}}), json({{"silent_mode", 1}})); });
  auto on = f.cmpt->Call("quiet/on", "");
  dock.join();
  EXPECT_EQ(on.Status, tt::CallableStatusSuccess) << on.Msg;
  EXPECT_TRUE(on.Payload.empty());
  EXPECT_EQ(quiet->Get(), Value::Of(true));
  EXPECT_EQ(f.SentOn("quiet"), std::vector<std::string>{"quiet=true"});

  // A reply for another path fails the call; the value stays.
  dock = std::jthread([&] { AnswerSet(f.socket, {{"x", {{"result", 0}}}}); });
  auto off = f.cmpt->Call("quiet/off", "");
  dock.join();
  EXPECT_EQ(off.Status, tt::CallableStatusFailed);
  EXPECT_EQ(off.Msg, "failed to toggle off; err: unexpected name in property-set reply; expected: [silent_mode], got: [x]");
  EXPECT_EQ(quiet->Get(), Value::Of(true));

  // Set decodes a value of the property's type; the writer makes it a text.
  dock = std::jthread([&] { EXPECT_EQ(AnswerSet(f.socket, {{"mode", {{"result", 0}}}}), json({{"mode", "open"}})); });
  auto set = f.cmpt->Call("mode/set", "1");
  dock.join();
  EXPECT_EQ(set.Status, tt::CallableStatusSuccess) << set.Msg;
  EXPECT_EQ(mode->Get(), Value::Of(Lid::kOpen));
  // Reset writes its value every time, also when the device holds it.
  dock = std::jthread([&] { EXPECT_EQ(AnswerSet(f.socket, {{"mode", {{"result", 0}}}}), json({{"mode", "open"}})); });
  EXPECT_EQ(f.cmpt->Call("mode/reset", "").Status, tt::CallableStatusSuccess);
  dock.join();

  // Failures before anything reaches the dock.
  auto bad = f.cmpt->Call("mode/set", R"("open")");
  EXPECT_EQ(bad.Status, tt::CallableStatusFailed);
  EXPECT_EQ(bad.Msg.rfind("failed to parse request", 0), 0u) << bad.Msg;
  EXPECT_EQ(f.cmpt->Call("mode/set", "").Msg, "failed to parse request; err: empty payload");
  auto unmapped = f.cmpt->Call("mode/set", "7");
  EXPECT_EQ(unmapped.Msg, "failed to set; err: enum value out of bound");
  EXPECT_EQ(f.socket.Pending(), 0u);

  only_on->End();
  mode->End();
  quiet->End();
  EXPECT_TRUE(f.cmpt->ServiceNames().empty());
}

TEST(DjiProperty, CustomReader) {
  Fixture f;
  auto pos = f.New("pos")
                 .Telemetry("", nullptr)
                 .BuildReadOnlyCustom(
                     [](const Value&, const nlohmann::json* data, Source source) -> Result<Value> {
                       if (source != Source::kAircraft || data == nullptr) {
                         return Fail(ErrUnexpectedSource);
                       }
                       auto p = ParsePosition(*data);
                       if (!p) {
                         return Fail(std::move(p.error()));
                       }
                       return Value::Of(*p);
                     },
                     Value::Of(Position{}));
  pos->Begin();
  f.DockOsd({{"latitude", 1}, {"longitude", 2}, {"height", 3}});
  f.AircraftOsd({{"latitude", 1}});
  f.AircraftOsd({{"latitude", 4}, {"longitude", 5}, {"height", 6}});
  ASSERT_TRUE(Eventually([&] { return pos->Get() == Value::Of(Position{4, 5, 6}); }));
  // The value is stored before it is sent: the send follows on its own.
  // A position goes out with its members in their order.
  const std::vector<std::string> sent = {R"(pos={"latitude":4.0,"longitude":5.0,"altitude":6.0})"};
  EXPECT_TRUE(Eventually([&] { return f.SentOn("pos") == sent; }));
  EXPECT_EQ(f.SentOn("pos"), sent);
  EXPECT_EQ(f.cmpt->Logged("failed to ingest data"), 0u);
  pos->End();
}

}  // namespace
}  // namespace tarvo::dji::property
