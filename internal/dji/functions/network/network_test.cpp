/*
 * Drives the connectivity manager on a manual clock and checks which telemetry goes out and when.
 * The fixture runs Start on a task of its own; the tests deliver OSD messages through the fake
 * router, step the clock and read the fake component's record back as one line per send. Because
 * the manager runs on another task, the tests wait for the expected number of sends before they
 * step the clock again; otherwise wakes could merge and the counts would be off.
 */
#include "internal/dji/functions/network/network.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "testing/dji/fake_router.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::Eventually;

// The manager on the manual clock; each send is read as one line of the
// four topics' values, in the order sent.
class NetworkManager : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = New(cmpt_->GetLogger("network"), cmpt_, router_);
    tasks_.spawn([m = manager_](const Context& c) { m->Start(c); });
    ASSERT_TRUE(Eventually([&] { return router_->Subscriptions().size() == 2; }));
    // Start arms its period timer before it defines the topics, so once the four definitions are
    // seen, the first one-second step finds the timer running.
    ASSERT_TRUE(Eventually([&] { return cmpt_->Events().size() == 4; }));
  }
  void TearDown() override { tasks_.stop(); }

  // Every send so far: the topics' short names and values, e.g.
  // "dock=true air=false" with "last=<ns>" when the dock's time was sent.
  std::vector<std::string> Sends() {
    std::vector<std::string> out;
    std::string line;
    for (const auto& [topic, value] : cmpt_->Sent()) {
      if (topic == "network/lastConnected/dock") {
        line += "last=" + value + " ";
      } else if (topic == "network/lastConnected/aircraft") {
        line += "airlast=" + value + " ";
      } else if (topic == "network/isConnected/dock") {
        line += "dock=" + value + " ";
      } else if (topic == "network/isConnected/aircraft") {
        // The manager sends this topic last in each round, so it closes the line. A round still
        // under way stays in the unfinished line and is not counted.
        out.push_back(line + "air=" + value);
        line.clear();
      }
    }
    return out;
  }
  // Waits for at least n sends. The manager re-arms its period before it sends, so after a send
  // has been seen the next second can be stepped at once.
  bool SendsReach(std::size_t n) { return Eventually([&] { return Sends().size() >= n; }); }
  static std::string Nanos(time::TimePoint t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  }

  // Declared first, so the manual clock is in place before the other members are built and
  // outlives them.
  ScopedManualClock clock_;
  std::shared_ptr<testing::FakeComponent> cmpt_ = std::make_shared<testing::FakeComponent>();
  std::shared_ptr<testing::FakeRouter> router_ = std::make_shared<testing::FakeRouter>();
  std::shared_ptr<Manager> manager_;
  TaskGroup tasks_{Context::Background()};
};

TEST_F(NetworkManager, NeverHeardFromIsNotConnectedAndHasNoLastTime) {
  EXPECT_EQ(cmpt_->Events(),
            (std::vector<std::string>{"define network/lastConnected/dock", "define network/lastConnected/aircraft",
                                      "define network/isConnected/dock", "define network/isConnected/aircraft"}));
  for (std::size_t s = 1; s <= 3; ++s) {
    clock_.Advance(1s);
    ASSERT_TRUE(SendsReach(s));
  }
  // No line has a "last=" part, because the manager skips that topic for a device without a first
  // message.
  EXPECT_EQ(Sends(), (std::vector<std::string>(3, "dock=false air=false")));
}

TEST_F(NetworkManager, OneMessageConnectsAtOnceAndFourSecondsLaterTheSilenceIsSent) {
  const time::TimePoint t = time::Now();
  router_->DeliverOsd(true);
  ASSERT_TRUE(SendsReach(1));
  EXPECT_EQ(Sends()[0], "last=" + Nanos(t) + " dock=true air=false");
  // A fresh second after each send; the silence at exactly four seconds.
  for (int s = 1; s <= 3; ++s) {
    clock_.Advance(1s);
    ASSERT_TRUE(SendsReach(1 + s));
  }
  clock_.Advance(1s);
  ASSERT_TRUE(SendsReach(5));
  const auto sends = Sends();
  // At 4 s the period and the silence timer fall due together. Their wakes may merge or not, so
  // there can be five sends or six; hence the lower bound here and back() below.
  ASSERT_GE(sends.size(), 5u);
  // The send at 3 s, the last one still inside the timeout.
  EXPECT_EQ(sends[3], "last=" + Nanos(t) + " dock=true air=false");
  EXPECT_EQ(sends.back(), "last=" + Nanos(t) + " dock=false air=false") << "the time stays";
}

TEST_F(NetworkManager, MessagesEveryTwoSecondsStayConnectedWithOnlyThePeriodsSends) {
  router_->DeliverOsd(true);
  ASSERT_TRUE(SendsReach(1));
  std::size_t expected = 1;
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(1s);
    ASSERT_TRUE(SendsReach(++expected));
    clock_.Advance(1s);
    ASSERT_TRUE(SendsReach(++expected));
    router_->DeliverOsd(true);
  }
  clock_.Advance(1s);
  ASSERT_TRUE(SendsReach(++expected));
  const auto sends = Sends();
  // One send for the first message, eight for the seconds up to 8 s and one at 9 s make 10. The
  // messages at 2, 4, 6 and 8 s find the dock connected and wake nothing.
  EXPECT_EQ(sends.size(), expected) << "no send for a message while connected";
  for (const auto& s : sends) {
    EXPECT_NE(s.find("dock=true"), std::string::npos) << s;
  }
}

TEST_F(NetworkManager, AMessageFourSecondsOrMoreAfterThePreviousConnectsAgain) {
  // Messages at 0 s, 4 s (exactly the timeout: not connected any more) and
  // 9 s: each connects, and each silence is sent.
  for (const auto gap : {4s, 5s}) {
    SCOPED_TRACE(gap.count());
    const std::size_t before = Sends().size();
    router_->DeliverOsd(false);
    ASSERT_TRUE(SendsReach(before + 1));
    EXPECT_NE(Sends().back().find("air=true"), std::string::npos) << Sends().back();
    for (int s = 0; s < gap.count(); ++s) {
      clock_.Advance(1s);
      // The message itself accounts for before + 1, so the first second (s = 0) must bring before
      // + 2.
      ASSERT_TRUE(SendsReach(before + 2 + static_cast<std::size_t>(s)));
    }
    EXPECT_NE(Sends().back().find("air=false"), std::string::npos) << "the silence";
    // Tests the start of the line, since "airlast=" also contains "last=" and a plain find would
    // match it.
    EXPECT_FALSE(Sends().back().starts_with("last=")) << "the dock was never heard from";
    EXPECT_NE(Sends().back().find("airlast="), std::string::npos);
  }
  const std::size_t before = Sends().size();
  router_->DeliverOsd(false);
  ASSERT_TRUE(SendsReach(before + 1));
  EXPECT_NE(Sends().back().find("air=true"), std::string::npos) << Sends().back();
}

TEST_F(NetworkManager, EndingRemovesTheTopicsAndTheSubscriptions) {
  // Returns only after Start has ended, as the checks below need; TearDown then stops the same
  // group a second time.
  tasks_.stop();
  EXPECT_TRUE(router_->Subscriptions().empty());
  EXPECT_EQ(router_->Trace(), (std::vector<std::string>{"+dock osd", "+aircraft osd", "-aircraft osd", "-dock osd"}));
  const auto events = cmpt_->Events();
  // SetUp has already seen four definitions, so stepping back four entries from the end stays
  // within the vector.
  EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
            (std::vector<std::string>{"remove network/lastConnected/dock", "remove network/lastConnected/aircraft",
                                      "remove network/isConnected/dock", "remove network/isConnected/aircraft"}));
}

}  // namespace
}  // namespace tarvo::dji::network
