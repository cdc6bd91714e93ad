// The "nut" component built outside the factory with a recording
// advertiser: discovery's pauses on the manual clock, its reset after a new
// unit, configured units, the ticks of a subscription and what they log,
// and what a session leaves behind.
#include "internal/components/int/nut/component.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/nut/upsd_double.h"
#include "testing/support/process_resources.h"
#include "testing/support/recording_advertiser_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::nut {
namespace {

using namespace std::chrono_literals;
using embedded_types::testutil::ComponentContext;
using nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::RecordingAdvertiser;
using tarvo::testing::UpsdDouble;

// One active subscription, run as the subscription manager runs it: the
// topic's callback on a task of its own, with an emit callback that asks
// for the next message one second later.
class Subscription {
 public:
  Subscription(types::OnSubscribeCallback callback, const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel_ = cancel;
    task_ = std::make_unique<Task>(ctx, [this, callback](const Context& c) {
      callback(c, types::TarvoURI(), [this](types::TelemetryMessagePtr m) {
        auto bytes = m->Payload()->Bytes(types::JSONPayloadCodec);
        const core::MutexLock lock(mu_);
        messages_.push_back(bytes ? json::parse(*bytes) : json());
        return types::EmissionResult{.NextReadyIn = 1s};
      });
    });
  }
  ~Subscription() { Stop(); }
  void Stop() {
    if (task_) {
      cancel_();
      task_->stop();
      task_.reset();
    }
  }
  std::vector<json> Messages() {
    const core::MutexLock lock(mu_);
    return messages_;
  }

 private:
  core::Mutex mu_;
  std::vector<json> messages_ TARVO_GUARDED_BY(mu_);
  CancelFunc cancel_;
  std::unique_ptr<Task> task_;
};

class NutComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto upsd = UpsdDouble::Start();
    ASSERT_TRUE(upsd.has_value()) << upsd.error().what();
    upsd_ = std::move(*upsd);
    registry::Register(env.ctx, std::shared_ptr<types::TelemetryAdvertiser>(advertiser));
  }
  ~NutComponent() override { Stop(); }

  void Start(const json& settings) {
    auto config = std::make_shared<types::ComponentConfig>();
    config->ID = "nut";
    config->Settings = std::make_shared<const json>(settings);
    registry::Register(env.ctx, config);
    component = std::make_shared<Nut>();
    embedded_types::InitEmbeddedTypes(*component, env.ctx);
    auto [run_ctx, cancel] = WithCancel(env.ctx);
    end_ = cancel;
    run_ = std::make_unique<Task>(run_ctx, [this](const Context& c) {
      result = component->Run(c);
      const core::MutexLock lock(mu_);
      returned_ = true;
    });
  }
  void Stop() {
    if (run_) {
      end_();
      run_->stop();
      run_.reset();
      embedded_types::StopEmbeddedTypes(*component);
    }
  }
  bool Returned() {
    const core::MutexLock lock(mu_);
    return returned_;
  }
  std::vector<json> Lines(std::string_view msg) const { return env.LinesWith(msg); }
  std::string LocalServer() const { return "127.0.0.1"; }

  ComponentContext env{"nut", "n1"};
  std::shared_ptr<RecordingAdvertiser> advertiser = std::make_shared<RecordingAdvertiser>("nut", "n1");
  std::unique_ptr<UpsdDouble> upsd_;
  std::shared_ptr<Nut> component;
  Status result = Ok();

 private:
  CancelFunc end_;
  std::unique_ptr<Task> run_;
  core::Mutex mu_;
  bool returned_ TARVO_GUARDED_BY(mu_) = false;
};

TEST_F(NutComponent, DiscoveryAgainstAClosedPortBacksOffToFiveMinutes) {
  const int closed = upsd_->port();
  upsd_.reset();
  core::ScopedManualClock clock;
  Start({{"port", closed}});
  const std::vector<std::string> pauses = {"5000ms",  "10000ms",  "20000ms",  "40000ms",
                                           "80000ms", "160000ms", "300000ms", "300000ms"};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    ASSERT_TRUE(Eventually([&] { return Lines("UPS discovery failed").size() > i; })) << "no pass " << i;
    const json line = Lines("UPS discovery failed")[i];
    EXPECT_EQ(line["retryIn"], pauses[i]);
    EXPECT_EQ(line["level"], "debug");
    EXPECT_TRUE(line["error"].get<std::string>().starts_with("failed to connect to upsd: ")) << line;
    const auto pause = std::chrono::milliseconds(std::stoll(pauses[i]));
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + pause));
    // One moment early nothing happens; at the pause the next pass runs.
    clock.Advance(pause - 1ms);
    EXPECT_EQ(Lines("UPS discovery failed").size(), i + 1);
    clock.Advance(1ms);
  }
  EXPECT_TRUE(advertiser->Topics().empty());
  Stop();
  EXPECT_TRUE(result.has_value()) << result.error().what();
}

TEST_F(NutComponent, ANewUnitIsAdvertisedAndTheNextPauseIsOneIntervalAgain) {
  upsd_->Script("LIST UPS", "BEGIN LIST UPS\nUPS ups1 \"one\"\nEND LIST UPS\n");
  core::ScopedManualClock clock;
  Start({{"port", upsd_->port()}});
  ASSERT_TRUE(Eventually([&] { return advertiser->Names() == std::vector<std::string>{"ups1"}; }));
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 5s));
  clock.Advance(5s);
  // The second pass finds nothing new: the pause doubles.
  ASSERT_TRUE(Eventually([&] { return upsd_->Lines().size() == 2; }));
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 10s));
  upsd_->Script("LIST UPS", "BEGIN LIST UPS\nUPS ups1 \"one\"\nUPS ups2 \"two\"\nUPS ups1 \"again\"\nEND LIST UPS\n");
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return advertiser->Names().size() == 2; }));
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 5s));
  EXPECT_EQ(advertiser->Names(), (std::vector<std::string>{"ups1", "ups2"}));
  const auto discovered = Lines("discovered UPS");
  ASSERT_EQ(discovered.size(), 2u);
  EXPECT_EQ(discovered[0]["ups"], "ups1");
  EXPECT_EQ(discovered[1]["ups"], "ups2");
  EXPECT_EQ(discovered[1]["level"], "info");
  // Every pass is one connection of its own, closed once it has listed.
  EXPECT_EQ(upsd_->Connections(), 3u);
  EXPECT_TRUE(Eventually([&] { return upsd_->Open() == 0; }));
  EXPECT_TRUE(Lines("UPS discovery failed").empty());
}

// A server that lists ever new units cannot make the component keep more
// than maxUnits of them: names past the bound are left out (one warning),
// do not count as new for the pause, and a unit the server stops listing is
// withdrawn, making room; a failed pass withdraws nothing.
TEST_F(NutComponent, DiscoveredUnitsAreBoundedAndThoseNoLongerListedWithdrawn) {
  const auto list = [](const std::vector<std::string>& names) {
    std::string reply = "BEGIN LIST UPS\n";
    for (const auto& n : names) {
      reply += "UPS " + n + " \"x\"\n";
    }
    return reply + "END LIST UPS\n";
  };
  upsd_->Script("LIST UPS", list({"u1", "u2", "u3", "u4", "u5"}));
  core::ScopedManualClock clock;
  Start({{"port", upsd_->port()}, {"maxUnits", 3}});
  ASSERT_TRUE(Eventually([&] { return advertiser->Names() == std::vector<std::string>{"u1", "u2", "u3"}; }));
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 5s));
  const auto limit = Lines("UPS unit limit reached; further units are left out");
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit[0]["limit"], 3);
  EXPECT_EQ(limit[0]["level"], "warn");

  // u1 is gone: it is withdrawn and u4 takes its room; u5 is still left out.
  upsd_->Script("LIST UPS", list({"u2", "u3", "u4", "u5"}));
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return advertiser->Live() == std::vector<std::string>{"u2", "u3", "u4"}; }));
  EXPECT_EQ(advertiser->Names(), (std::vector<std::string>{"u1", "u2", "u3", "u4"}));
  ASSERT_EQ(Lines("UPS no longer listed").size(), 1u);
  EXPECT_EQ(Lines("UPS no longer listed")[0]["ups"], "u1");
  // u4 was new: the pause is one interval again.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 5s));

  // Only names left out are new: the pause doubles.
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return upsd_->Lines().size() == 3; }));
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 10s));
  // A pass that fails withdraws nothing.
  upsd_->Script("LIST UPS", "ERR ACCESS-DENIED\n");
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return Lines("UPS discovery failed").size() == 1; }));
  EXPECT_EQ(advertiser->Live(), (std::vector<std::string>{"u2", "u3", "u4"}));
  EXPECT_EQ(Lines("UPS unit limit reached; further units are left out").size(), 1u);
}

TEST_F(NutComponent, ConfiguredUnitsAreAdvertisedInOrderWithoutAnyListing) {
  Start({{"port", upsd_->port()}, {"interval", "2s"}, {"upsNames", {"ups1", "ups1", "a b"}}});
  ASSERT_TRUE(Eventually([&] { return advertiser->Topics().size() == 3; }));
  const auto topics = advertiser->Topics();
  EXPECT_EQ(advertiser->Names(), (std::vector<std::string>{"ups1", "ups1", "a b"}));
  EXPECT_EQ(topics[0].applied, (std::vector<std::string>{"schema", "default 2000000000", "min 1000000000"}));
  EXPECT_EQ(json::parse(topics[0].schema), json::parse(R"({
    "$id": "/n1/ups1", "$schema": "https://json-schema.org/draft-07/schema#", "hidden": false,
    "type": "object", "patternProperties": {".*": {"type": "string", "default": ""}},
    "additionalProperties": false})"));
  EXPECT_EQ(json::parse(topics[2].schema)["$id"], "/n1/a b");
  // The text as published, member for member.
  EXPECT_EQ(topics[2].schema,
            R"({"$id":"/n1/a b","$schema":"https://json-schema.org/draft-07/schema#","additionalProperties":false,)"
            R"("hidden":false,"patternProperties":{".*":{"default":"","type":"string"}},"type":"object"})");
  EXPECT_TRUE(upsd_->Lines().empty()) << "no LIST UPS with configured units";

  // A name no command can carry: each tick warns with it quoted and
  // connects nowhere.
  Subscription bad(topics[2].callback, env.ctx);
  ASSERT_TRUE(Eventually([&] { return Lines("failed to read UPS variables; will reconnect").size() >= 2; }));
  const json warning = Lines("failed to read UPS variables; will reconnect")[0];
  EXPECT_EQ(warning["level"], "warn");
  EXPECT_EQ(warning["ups"], "a b");
  EXPECT_EQ(warning["error"], R"(invalid UPS name: "a b")");
  bad.Stop();
  EXPECT_TRUE(bad.Messages().empty());
  EXPECT_EQ(upsd_->Connections(), 0u);
}

TEST_F(NutComponent, TicksEmitTheVariablesAsTextsAndSkipErrorReplies) {
  upsd_->Script("LIST VAR ups1",
                "BEGIN LIST VAR ups1\nVAR ups1 battery.charge \"100\"\nVAR ups1 ups.status \"OL\"\nEND LIST VAR ups1\n");
  upsd_->Script("LIST VAR ups9", "ERR DRIVER-NOT-CONNECTED\n");
  Start({{"port", upsd_->port()}, {"interval", "1s"}, {"upsNames", {"ups1", "ups9"}}});
  ASSERT_TRUE(Eventually([&] { return advertiser->Topics().size() == 2; }));
  const auto topics = advertiser->Topics();
  {
    Subscription sub(topics[0].callback, env.ctx);
    ASSERT_TRUE(Eventually([&] { return sub.Messages().size() >= 2; }));
    EXPECT_EQ(sub.Messages()[0], (json{{"battery.charge", "100"}, {"ups.status", "OL"}}));
    EXPECT_EQ(upsd_->Connections(), 1u) << "the connection is kept from tick to tick";
  }
  EXPECT_TRUE(Eventually([&] { return upsd_->Open() == 0; })) << "an ended subscription closes its connection";

  Subscription failing(topics[1].callback, env.ctx);
  ASSERT_TRUE(Eventually([&] { return Lines("upsd returned an error status; skipping tick").size() >= 2; }));
  const json skipped = Lines("upsd returned an error status; skipping tick")[0];
  EXPECT_EQ(skipped["level"], "debug");
  EXPECT_EQ(skipped["ups"], "ups9");
  EXPECT_EQ(skipped["error"], "upsd protocol error: DRIVER-NOT-CONNECTED");
  EXPECT_TRUE(failing.Messages().empty());
  EXPECT_EQ(upsd_->Connections(), 2u) << "an error reply keeps the connection";
  EXPECT_TRUE(Lines("failed to read UPS variables; will reconnect").empty());
}

TEST_F(NutComponent, SubscriptionsGiveBackTheirConnectionsAndThreads) {
  upsd_->Script("LIST VAR ups1", "BEGIN LIST VAR ups1\nVAR ups1 ups.status \"OL\"\nEND LIST VAR ups1\n");
  Start({{"port", upsd_->port()}, {"upsNames", {"ups1"}}});
  ASSERT_TRUE(Eventually([&] { return advertiser->Topics().size() == 1; }));
  const auto callback = advertiser->Topics()[0].callback;
  {
    Subscription warm(callback, env.ctx);
    ASSERT_TRUE(Eventually([&] { return !warm.Messages().empty(); }));
  }
  ASSERT_TRUE(Eventually([&] { return upsd_->Open() == 0; }));
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (int round = 0; round < 20; ++round) {
    Subscription sub(callback, env.ctx);
    ASSERT_TRUE(Eventually([&] { return !sub.Messages().empty(); })) << round;
  }
  EXPECT_TRUE(Eventually([&] { return upsd_->Open() == 0; }));
  EXPECT_EQ(upsd_->Connections(), 21u);
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

TEST_F(NutComponent, SettingsItRefusesFailTheRunBeforeAnythingIsAdvertised) {
  Start({{"port", "3493"}});
  ASSERT_TRUE(Eventually([&] { return Returned(); }));
  Stop();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().what().starts_with("failed to unmarshal settings: port: ")) << result.error().what();
  EXPECT_FALSE(result.error().is(types::ErrRecoverable));
  EXPECT_TRUE(advertiser->Topics().empty());
  EXPECT_EQ(upsd_->Connections(), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::nut
