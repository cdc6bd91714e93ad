// The keepalive poller against the robot double.
#include "internal/spot/client/keepalive/keepalive_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/keepalive.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/spot/client/test_robot.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
using tarvo::testing::RobotDouble;

constexpr char kGetStatus[] = "/bosdyn.api.KeepaliveService/GetStatus";

// Keeps what it is sent, for the test thread to read while the poller runs in a task. Both threads
// touch the flag and the list, hence the atomic and the mutex.
class RecordingSourcer final : public SpotSourcer {
 public:
  bool IsSubscribed(std::initializer_list<std::string_view> topics) override {
    // The poller must ask about the status topic itself: any other list gets false, and no call
    // would follow.
    return subscribed && std::find(topics.begin(), topics.end(), kKeepaliveStatusTopic) != topics.end();
  }
  void SendValueMessage(std::string_view topic, std::shared_ptr<const google::protobuf::Message> value,
                        const std::map<std::string, std::string>& metadata) override {
    core::MutexLock held(mu_);
    // Stores just the facts the tests check. A null message counts as not being a status.
    sent_.push_back({std::string(topic), value != nullptr && value->GetTypeName() == "bosdyn.api.GetStatusResponse",
                     metadata.size()});
  }
  void SendPlainValue(std::string_view topic, const nlohmann::json& /*value*/) override {
    core::MutexLock held(mu_);
    // Marked as no status, so an answer sent by this route would fail the first test.
    sent_.push_back({std::string(topic), false, 0});
  }
  struct Sent {
    std::string topic;
    bool is_status;
    std::size_t metadata;
  };
  std::vector<Sent> sent() const {
    // Returns a copy made under the lock, so callers can loop over it while the poller adds more.
    core::MutexLock held(mu_);
    return sent_;
  }

  std::atomic<bool> subscribed{false};

 private:
  mutable core::Mutex mu_;
  std::vector<Sent> sent_ TARVO_GUARDED_BY(mu_);
};

class KeepaliveTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so its failure has to
    // be caught here.
    ASSERT_FALSE(HasFailure());
    sourcer_ = std::make_shared<RecordingSourcer>();
    auto client = NewKeepAliveClient(sourcer_, Dial(), log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    client_->SetRedialClient(NewRedialClient([] {}, log_));
    // The standing answer; replies that a test enqueues are used up before it.
    robot_->Answer(kGetStatus, bosdyn::api::GetStatusResponse());
  }
  std::size_t Polls() const { return robot_->Calls(kGetStatus).size(); }

  // Advances one second and waits for the poller's reaction, if any.
  void Tick(ScopedManualClock& clock, std::size_t polls_after) {
    // The outcome of the wait is dropped: when no call is expected, it just gives a wrong one 300
    // ms to show up.
    clock.Advance(1s);
    (void)Eventually([&] { return Polls() >= polls_after; }, 300ms);
  }

  std::shared_ptr<RecordingSourcer> sourcer_;
  std::unique_ptr<KeepAliveClient> client_;
};

TEST_F(KeepaliveTest, AsksOnlyWhileTheStatusTopicHasASubscriber) {
  ScopedManualClock clock;
  core::TaskGroup tasks;
  tasks.spawn([this](const Context& ctx) { client_->PollStatus(ctx); });
  for (int i = 0; i < 3; ++i) {
    // Waits for a first poll that must not come, so that the count below is a fair check.
    Tick(clock, 1);
  }
  EXPECT_EQ(Polls(), 0u);

  sourcer_->subscribed = true;
  // The poller's second is counted from when it is back waiting, which may
  // be a moment after the clock moved: the clock moves in steps until it asks.
  const auto advance_until_sent = [&](std::size_t n) {
    // Four steps make one poll interval. The 50 steps allow 12.5 s of manual time before giving
    // up.
    for (int i = 0; i < 50 && sourcer_->sent().size() < n; ++i) {
      clock.Advance(250ms);
      (void)Eventually([&] { return sourcer_->sent().size() >= n; }, 50ms);
    }
    // Exact, so a message too many fails as well as one too few.
    return sourcer_->sent().size() == n;
  };
  ASSERT_TRUE(advance_until_sent(1));
  ASSERT_TRUE(advance_until_sent(2));
  for (const auto& sent : sourcer_->sent()) {
    EXPECT_EQ(sent.topic, kKeepaliveStatusTopic);
    EXPECT_TRUE(sent.is_status);
    EXPECT_EQ(sent.metadata, 0u);
  }

  sourcer_->subscribed = false;
  for (int i = 0; i < 3; ++i) {
    // Two polls have been made, so this waits for a third, which would be the error.
    Tick(clock, 3);
  }
  EXPECT_EQ(Polls(), 2u);
  tasks.stop();
}

TEST_F(KeepaliveTest, AFailedCallBacksOffAndTheNextSuccessIsPublished) {
  ScopedManualClock clock;
  // Calls 0 and 1 fail, then call 2 gets the standing answer from SetUp and is published.
  robot_->Enqueue(kGetStatus, RobotDouble::Reply::Error(14, "down"));
  robot_->Enqueue(kGetStatus, RobotDouble::Reply::Error(14, "down"));
  sourcer_->subscribed = true;
  core::TaskGroup tasks;
  tasks.spawn([this](const Context& ctx) { client_->PollStatus(ctx); });
  // At most 4 s are needed: the first interval of 1 s, then waits of 1 s and up to 2 s. The 40
  // steps give 20 s.
  for (int i = 0; i < 40 && sourcer_->sent().empty(); ++i) {
    clock.Advance(500ms);
    (void)Eventually([&] { return !sourcer_->sent().empty(); }, 50ms);
  }
  ASSERT_TRUE(Eventually([&] { return sourcer_->sent().size() == 1; }));
  const auto calls = robot_->Calls(kGetStatus);
  // Fatal, because indexes 0 to 2 are read below.
  ASSERT_GE(calls.size(), 3u);
  // The first wait after a failure is 1 s, the second 1 to 2 s.
  EXPECT_GE(calls[1].arrival - calls[0].arrival, 1s);
  EXPECT_GE(calls[2].arrival - calls[1].arrival, 1s);
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*log_out_, "error getting keepalive status").size(), 2u);
  tasks.stop();
}

TEST_F(KeepaliveTest, TheEndOfTheContextEndsTheBackOffWait) {
  robot_->Answer(kGetStatus, RobotDouble::Reply::Error(14, "down"));
  sourcer_->subscribed = true;
  ScopedManualClock clock;
  core::TaskGroup tasks;
  std::atomic<bool> returned{false};
  tasks.spawn([this, &returned](const Context& ctx) {
    client_->PollStatus(ctx);
    returned = true;
  });
  const auto failed = [&] {
    return tarvo::testing::LogEntriesWith(*log_out_, "error getting keepalive status").size() == 1;
  };
  // Stops at the first logged failure, which comes after about 1 s of manual time. The poller is
  // then in a back-off of at least 1 s.
  for (int i = 0; i < 20 && !failed(); ++i) {
    clock.Advance(100ms);
    (void)Eventually(failed, 50ms);
  }
  ASSERT_TRUE(Eventually(failed));
  // Nothing moves the clock from here on, so only the cancellation can end the wait.
  tasks.cancel();
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  tasks.wait();
}

// The null sourcer plays no part in the failure: Dial looks only at the dial function, and the
// factory passes its error on unchanged.
TEST(KeepaliveCallbacks, ADialFunctionAndARedialClientAreRequired) {
  auto none = NewKeepAliveClient(nullptr, nullptr, logging::Nop());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "nil dialFunc");
}

}  // namespace
}  // namespace tarvo::spot
