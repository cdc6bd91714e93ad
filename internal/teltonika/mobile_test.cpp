// The shared mobile poller on a manual clock with a scripted reader: one poll
// per interval for any number of subscribers, failures spaced out, an
// attempt cut short never published, the last success carried across a
// restart, and no subscriber taken once the stop began.
#include "internal/teltonika/mobile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/manual_clock.h"
#include "testing/support/gate.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::teltonika {
namespace {

using namespace std::chrono_literals;
using teltonika::mobileModem;

const tarvo::testing::ThreadFilter kPollerThread = [](std::string_view name) {
  return name.starts_with("teltonika-mob");
};

// Answers the modem list from a script (then one primary modem), and can
// hold an answer until the read's context ends.
class ScriptedReader final : public teltonika::statusReader {
 public:
  std::atomic<int> reads = 0;
  std::atomic<bool> holdNext = false;
  tarvo::testing::Gate gate;
  core::Mutex mu;
  std::deque<Result<std::vector<mobileModem>>> script TARVO_GUARDED_BY(mu);

  Result<std::map<std::string, teltonika::failoverIface>> fetchFailover(const Context&) override { return Fail("x"); }
  Result<teltonika::gpsData> fetchGPS(const Context&) override { return Fail("x"); }
  Result<std::vector<teltonika::ifaceStatus>> fetchInterfaces(const Context&) override { return Fail("x"); }
  Result<std::vector<mobileModem>> fetchMobileModems(const Context& ctx) override {
    gate.Pass();
    ++reads;
    if (holdNext.exchange(false)) {
      ctx.wait();
      return Fail(ctx.status().error());
    }
    core::MutexLock lock(mu);
    if (script.empty()) {
      return std::vector<mobileModem>{{.id = "1-1", .primary = true}};
    }
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
};

// One subscription's task and what it emitted.
struct Subscriber {
  std::pair<Context, CancelFunc> sub = WithCancel(Context::Background());
  std::atomic<int> emitted = 0;
  core::Mutex mu;
  std::vector<nlohmann::json> records TARVO_GUARDED_BY(mu);
  std::jthread task;

  void Start(mobileHub& hub) {
    task = std::jthread([this, &hub] {
      hub.subscribe(sub.first, [this](types::TelemetryMessagePtr m) {
        auto value = m->Payload()->Value();
        {
          core::MutexLock lock(mu);
          if (value && *value && std::holds_alternative<std::shared_ptr<const types::PayloadObject>>(**value)) {
            records.push_back(*std::get<std::shared_ptr<const types::PayloadObject>>(**value)->ToJSONValue());
          }
        }
        ++emitted;
        return types::EmissionResult{};
      });
    });
  }
  void Stop() {
    sub.second();
    task = {};
  }
  ~Subscriber() { Stop(); }
  nlohmann::json Last() {
    core::MutexLock lock(mu);
    return records.empty() ? nlohmann::json() : records.back();
  }
};

TEST(TeltonikaMobileHub, SubscribersShareOnePollAndFailuresAreSpacedOut) {
  core::ScopedManualClock clock;
  auto reader = std::make_shared<ScriptedReader>();
  {
    core::MutexLock lock(reader->mu);
    for (int i = 0; i < 4; ++i) {
      reader->script.push_back(Fail(Error(teltonika::errUnexpectedStatus)));
    }
  }
  auto [run, stopRun] = WithCancel(Context::Background());
  auto hub = std::make_shared<mobileHub>(reader, "", 1s, run);
  // Both registered before the first read.
  reader->gate.Close();
  Subscriber a, b;
  a.Start(*hub);
  b.Start(*hub);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return hub->subscriberCount() == 2; }));
  reader->gate.Open();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return a.emitted >= 1 && b.emitted >= 1; }));
  EXPECT_EQ(reader->reads.load(), 1) << "one poll for both";
  // Failures 1 to 4 wait 10, 20, 30, 30 s; the success after them 1 s.
  for (auto wait : {10s, 20s, 30s, 30s, 1s}) {
    const int before = reader->reads;
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + wait)) << wait.count();
    clock.Advance(wait);
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return reader->reads == before + 1; }));
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return a.emitted == before + 1 && b.emitted == before + 1; }));
  }
  EXPECT_EQ(a.Last()["errorCode"], nlohmann::json()) << "the fifth attempt succeeded";
  EXPECT_EQ(a.Last()["available"], true);
  EXPECT_EQ(tarvo::testing::ThreadsNamed(kPollerThread), 1u) << "one task for both subscribers";
  a.Stop();
  b.Stop();
  // With the last subscriber gone the poller holds no thread, while the
  // component runs on.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return tarvo::testing::ThreadsNamed(kPollerThread) == 0; }));
  stopRun();
  hub->stop();
}

TEST(TeltonikaMobileHub, ACutShortAttemptIsDroppedAndTheLastSuccessCarriesOver) {
  core::ScopedManualClock clock;
  auto reader = std::make_shared<ScriptedReader>();
  auto [run, stopRun] = WithCancel(Context::Background());
  auto hub = std::make_shared<mobileHub>(reader, "", 1s, run);
  auto first = std::make_unique<Subscriber>();
  first->Start(*hub);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return first->emitted == 1; }));
  const nlohmann::json success = first->Last();
  ASSERT_EQ(success["available"], true);

  // The next attempt hangs; its only subscriber leaves meanwhile.
  reader->holdNext = true;
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(1s);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return reader->reads == 2; }));
  first->Stop();
  EXPECT_EQ(first->emitted.load(), 1) << "the cut-short attempt is not published";

  // A new subscriber's task starts after the old one ended and reports the
  // old success while its own attempt fails.
  {
    core::MutexLock lock(reader->mu);
    reader->script.push_back(Fail(Error(teltonika::errLoginFailed)));
  }
  Subscriber second;
  second.Start(*hub);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return second.emitted == 1; }));
  const nlohmann::json failed = second.Last();
  EXPECT_EQ(failed["errorCode"], "auth_failed");
  EXPECT_EQ(failed["lastSuccessAt"], success["lastSuccessAt"]);

  // Once the stop began, a new subscription ends at once.
  auto done = hub->beginStop();
  if (done != nullptr) {
    (void)done->receive();
  }
  second.Stop();
  Subscriber late;
  late.Start(*hub);
  late.task.join();
  EXPECT_EQ(late.emitted.load(), 0);
  stopRun();
  hub->stop();
}

}  // namespace
}  // namespace tarvo::teltonika
