/*
 * Tests the settings parser on JSON literals and running rules against a real StatusManager. The
 * Polling fixture wires StatusPolling to a Router that stores callbacks, so a test plays the
 * telemetry source by calling Send and then reads the contribution from the manager and the
 * warnings from Logs. Send runs the whole delivery on the calling thread, so results can be
 * checked right after it. Tests with timeouts move a manual clock instead of sleeping.
 */
#include "internal/diag/status-polling/status_polling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::diag {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Covers both duration forms: the text "2s" and the number 2000000000 give the same two seconds, a
// bare 2 gives two nanoseconds, and an empty text gives zero.
TEST(StatusConfigTest, ReadsDefaultsRulesAndDurations) {
  auto cfg = ParseStatusConfig(json::parse(R"({
    "defaultHealth": "bad", "defaultReadiness": "busy",
    "polling": {"battery": {"healthSource": "/feed/level", "healthValue": "1",
                            "healthTimeout": "2s", "readinessTimeout": 2000000000},
                "tiny": {"readinessTimeout": 2, "healthTimeout": ""}}})"));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->rawDefaultHealth, json("bad"));
  EXPECT_FALSE(cfg->defaultHealth);  // kept verbatim, ignored by the manager
  EXPECT_EQ(cfg->defaultReadiness, types::RobotReadinessBusy);
  // Asserted before the lookups below, because operator[] on the map would quietly insert an empty
  // rule for a missing name.
  ASSERT_EQ(cfg->polling.size(), 2u);
  EXPECT_EQ(cfg->polling["battery"].healthSource, "/feed/level");
  EXPECT_EQ(cfg->polling["battery"].healthTimeout, 2s);
  EXPECT_EQ(cfg->polling["battery"].readinessTimeout, 2s);
  EXPECT_EQ(cfg->polling["tiny"].readinessTimeout, 2ns);
  EXPECT_EQ(cfg->polling["tiny"].healthTimeout, 0ns);

  for (const char* bad : {R"({"polling": {"r": {"healthTimeout": true}}})",
                          R"({"polling": {"r": {"readinessTimeout": {}}}})"}) {
    auto refused = ParseStatusConfig(json::parse(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().what(), std::string("invalid duration")) << bad;
  }
  EXPECT_FALSE(ParseStatusConfig(json::parse(R"({"polling": {"r": {"healthSource": 5}}})")));
  // A default-constructed json is null, which reads as an empty section.
  EXPECT_TRUE(ParseStatusConfig(json()));
}

// The lines logged, read back.
struct Logs {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // Trace level lets the debug line of the stale callback through, which the stale test counts.
  logging::Logger Logger() const { return logging::Nop().with_output(out).with_level(logging::Severity::kTrace); }
  // Matches the message and the rule together, so a warning from another rule does not satisfy the
  // check; entries without a rule compare as an empty text.
  bool Has(std::string_view msg, std::string_view rule) const {
    for (const auto& e : testing::LogEntriesWith(*out, msg)) {
      if (e.value("rule", "") == rule) {
        return true;
      }
    }
    return false;
  }
  std::size_t Count(std::string_view msg) const { return testing::LogEntriesWith(*out, msg).size(); }
};

// A stand-in for the inward router: keeps each subscriber's callback.
struct Router {
  core::Mutex mu;
  std::map<std::string, types::TelemetryCallback> subs TARVO_GUARDED_BY(mu);
  // Records the names but leaves subs untouched, so a test can still deliver to a subscriber after
  // Stop.
  std::vector<std::string> unsubscribed TARVO_GUARDED_BY(mu);

  // Copies the callback under the lock and calls it outside, so mu is not held while an expression
  // runs. An unknown name makes at() throw, which fails the test.
  void Send(const std::string& name, const std::string& payload) {
    types::TelemetryCallback cb;
    {
      core::MutexLock l(mu);
      cb = subs.at(name);
    }
    cb(types::NewTelemetryMessage(types::NewEncodedPayload(payload, types::JSONPayloadCodec)));
  }
  bool Has(const std::string& name) {
    core::MutexLock l(mu);
    return subs.contains(name);
  }
};

struct Polling : ::testing::Test {
  Polling() {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    end = cancel;
    manager = std::make_unique<StatusManager>(ctx);
  }
  // Polling goes first, while the manager, the router and the context it uses are still there; the
  // context is cancelled afterwards.
  ~Polling() override {
    polling.reset();
    end();
  }

  // Call it after creating a manual clock when the rules have timeouts, since the constructor arms
  // the watchdogs at once.
  void Start(const std::map<std::string, StatusPollConfig>& rules) {
    StatusPollingDeps deps;
    deps.instanceName = "diagnostics";
    deps.builder = types::NewTarvoURIBuilder({.Project = "p", .Callsign = "r"});
    // Ignores the URI and files the callback under the subscriber name, which is why the tests
    // address sources by that name and not by topic.
    deps.subscribe = [this](const Context&, const std::string& id, const types::TarvoURI&, types::TelemetryCallback cb) {
      core::MutexLock l(router.mu);
      router.subs[id] = std::move(cb);
      return Status();
    };
    deps.unsubscribe = [this](const std::string& id) {
      core::MutexLock l(router.mu);
      router.unsubscribed.push_back(id);
    };
    deps.log = logs.Logger();
    polling = std::make_unique<StatusPolling>(ctx, *manager, std::move(deps), rules);
  }

  // A missing contributor is recorded as a failure and an empty one returned, so the calling test
  // goes on to its next check.
  ContributorInfo Health(const std::string& rule) {
    for (const auto& c : manager->SnapshotStatusContributors().health) {
      if (c.id == rule) {
        return c;
      }
    }
    ADD_FAILURE() << "no health contributor " << rule;
    return {};
  }

  Context ctx;
  CancelFunc end;
  std::unique_ptr<StatusManager> manager;
  Logs logs;
  Router router;
  std::unique_ptr<StatusPolling> polling;
};

// The expression has three paths: "loop" never ends, a message without battery returns msg.v as it
// is, and a battery level gives 3 below 10 and 1 otherwise.
TEST_F(Polling, ExpressionResultsSetTheContributionAndBadOnesLeaveIt) {
  Start({{"battery", {.healthSource = "/feed/level",
                      .healthValue = "if (msg.battery == 'loop') { for (;;) {} } "
                                     "msg.battery === undefined ? msg.v : (msg.battery < 10 ? 3 : 1)"}},
         {"job", {.readinessSource = "/feed/job", .readinessValue = "msg.state"}}});
  const std::string h = "diagnostics::status-polling::battery:health";
  ASSERT_TRUE(router.Has(h));
  ASSERT_TRUE(router.Has("diagnostics::status-polling::job:readiness"));
  EXPECT_FALSE(router.Has("diagnostics::status-polling::battery:readiness"));
  EXPECT_TRUE(manager->SnapshotStatusContributors().health.size() == 1);

  router.Send(h, R"({"battery": 5})");
  EXPECT_EQ(Health("battery").value, 3u);
  EXPECT_EQ(Health("battery").reason, "battery");
  EXPECT_EQ(manager->GetRobotStatus()->Health(), types::RobotHealthCritical);

  // The expression may return a name instead of a number; "Abnormal" reads as 2, the value that
  // the bad messages below must leave alone.
  router.Send(h, R"({"v": "Abnormal"})");
  EXPECT_EQ(Health("battery").value, 2u);

  struct Bad {
    const char* payload;
    const char* line;
  };
  // Each payload stops at a chosen step: 7 and true pass evaluation but are refused by the health
  // parser, "{" fails to decode, and "loop" runs into the evaluation limit.
  for (const Bad& b : {Bad{R"({"v": 7})", "status polling: invalid health value from JS expression"},
                       Bad{R"({"v": true})", "status polling: invalid health value from JS expression"},
                       Bad{"{", "status polling: failed to unmarshal payload"},
                       Bad{R"({"battery": "loop"})", "status polling: failed to evaluate JS expression"}}) {
    router.Send(h, b.payload);
    EXPECT_EQ(Health("battery").value, 2u) << b.payload;
    EXPECT_TRUE(logs.Has(b.line, "battery")) << b.payload;
  }
  // After a runaway expression the next message is evaluated normally.
  router.Send(h, R"({"battery": 50})");
  EXPECT_EQ(Health("battery").value, 1u);

  router.Send("diagnostics::status-polling::job:readiness", R"({"state": "busy"})");
  EXPECT_EQ(manager->GetRobotStatus()->Readiness(), types::RobotReadinessBusy);

  polling->Stop();
  {
    core::MutexLock l(router.mu);
    EXPECT_EQ(router.unsubscribed.size(), 2u);
  }
  // A delivery after the stop changes nothing.
  router.Send(h, R"({"battery": 5})");
  // A battery level of 5 would have given 3, so the 1 left from the level of 50 shows that the
  // message was dropped.
  EXPECT_EQ(Health("battery").value, 1u);
}

// On the clock's timeline the first silence ends at 2 s. Messages at 2 s and 3 s each restart the
// countdown, so the value still holds at 4.5 s and reverts at 5 s.
TEST_F(Polling, ASilentSourceGoesStaleOncePerSilence) {
  ScopedManualClock clock;
  Start({{"battery", {.healthSource = "/feed/level", .healthValue = "msg.h", .healthTimeout = 2s}}});
  const std::string h = "diagnostics::status-polling::battery:health";
  clock.Advance(2s);
  EXPECT_EQ(Health("battery").reason, "battery (stale)");
  EXPECT_EQ(Health("battery").value, 0u);

  router.Send(h, R"({"h": 2})");
  EXPECT_EQ(Health("battery").value, 2u);
  clock.Advance(1s);
  router.Send(h, R"({"h": "oops"})");  // a failing message re-arms the timer too
  clock.Advance(1500ms);
  EXPECT_EQ(Health("battery").value, 2u);
  clock.Advance(500ms);
  EXPECT_EQ(Health("battery").value, 0u);
  EXPECT_EQ(Health("battery").reason, "battery (stale)");
  EXPECT_EQ(logs.Count("status polling: source went stale, reverting to Unknown"), 2u);
  // Nothing re-arms the timer after it fires, so ten more silent seconds add no third line.
  clock.Advance(10s);
  EXPECT_EQ(logs.Count("status polling: source went stale, reverting to Unknown"), 2u);
  // The clock is a local and ends before the fixture does, so the timers are torn down here while
  // it still exists.
  polling.reset();
}

TEST_F(Polling, ASourceThatIsNotLocalGetsNoSubscriptionNorWatchdog) {
  ScopedManualClock clock;
  Start({{"remote", {.healthSource = "msg://other/feed/level", .healthValue = "1", .healthTimeout = 1s}}});
  EXPECT_TRUE(logs.Has("status polling: failed to build URI", "remote"));
  clock.Advance(5s);
  // The contributor is there because it is registered before the URI is built. Five seconds exceed
  // the one-second timeout, so an armed watchdog would have left the reason "remote (stale)".
  EXPECT_EQ(Health("remote").value, 0u);
  EXPECT_EQ(Health("remote").reason, "");
  EXPECT_TRUE(polling->Subscribers().empty());
  polling.reset();
}

}  // namespace
}  // namespace tarvo::diag
