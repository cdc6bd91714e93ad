#include "testing/support/scripted_double.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/manual_clock.h"

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;

TEST(ScriptedAnswersTest, QueuedAnswersGoOnceInOrderBeforeTheStandingOne) {
  ScriptedAnswers<std::string, int> answers;
  EXPECT_EQ(answers.Take("/a"), std::nullopt);  // nothing scripted
  answers.Always("/a", 7);
  answers.Once("/a", 1);
  answers.Once("/a", std::vector<int>{2, 3});
  answers.Once("/b", 9);
  std::vector<std::optional<int>> taken;
  for (int i = 0; i < 5; ++i) {
    taken.push_back(answers.Take("/a"));
  }
  EXPECT_EQ(taken, (std::vector<std::optional<int>>{1, 2, 3, 7, 7}));
  // The other key kept its own.
  EXPECT_EQ(answers.Take("/b"), 9);
  EXPECT_EQ(answers.Take("/b"), std::nullopt);

  answers.Always("/a", 8);  // replaces the standing answer
  EXPECT_EQ(answers.Take("/a"), 8);
  answers.Once("/a", 4);
  answers.Forget("/a");  // the queued answer stays
  EXPECT_EQ(answers.Take("/a"), 4);
  EXPECT_EQ(answers.Take("/a"), std::nullopt);
}

TEST(ScriptedAnswersTest, AQueuedAnswerThatIsNotAcceptedStaysForTheNextRequest) {
  ScriptedAnswers<std::string, int> answers;
  answers.Always("/a", 0);
  EXPECT_EQ(answers.TakeQueued("/a"), std::nullopt);  // the standing answer is not queued
  answers.Once("/a", std::vector<int>{1, 2});
  const auto even = [](const int& answer) { return answer % 2 == 0; };
  EXPECT_EQ(answers.TakeQueued("/a", even), std::nullopt);
  EXPECT_EQ(answers.Queued("/a"), 2u);
  EXPECT_EQ(answers.TakeQueued("/a"), 1);
  EXPECT_EQ(answers.TakeQueued("/a", even), 2);
  EXPECT_EQ(answers.Queued("/a"), 0u);
  EXPECT_EQ(answers.Standing("/a"), 0);
}

// Requests take answers while the test still scripts them: every queued
// answer answers exactly one request, and a request that finds none queued
// gets the standing one, never a lost or doubled queued answer.
TEST(ScriptedAnswersTest, AnswersScriptedWhileRequestsTakeThemAreEachTakenOnce) {
  constexpr int kAnswers = 2000;
  ScriptedAnswers<std::string, int> answers;
  answers.Always("/a", -1);
  std::atomic<bool> scripted{false};
  std::vector<std::vector<int>> taken(3);
  std::vector<std::thread> requests;
  for (auto& mine : taken) {
    requests.emplace_back([&answers, &scripted, &mine] {
      for (;;) {
        const bool last_round = scripted.load();
        const int answer = answers.Take("/a").value_or(-2);
        if (answer >= 0) {
          mine.push_back(answer);
        } else if (last_round) {
          return;  // everything was scripted before this round and is taken
        }
      }
    });
  }
  for (int i = 0; i < kAnswers; ++i) {
    answers.Once("/a", i);
  }
  scripted.store(true);
  for (auto& t : requests) {
    t.join();
  }
  std::vector<int> all;
  for (const auto& mine : taken) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));  // each request sees the queue's order
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> want(kAnswers);
  for (int i = 0; i < kAnswers; ++i) {
    want[static_cast<std::size_t>(i)] = i;
  }
  EXPECT_EQ(all, want);
  EXPECT_EQ(answers.Take("/a"), -1);
}

struct Request {
  std::string path;
  int n = 0;
};

bool OfB(const Request& r) { return r.path == "/b"; }

TEST(RequestLogTest, KeepsTheArrivalOrderAndCountsWhatMatches) {
  RequestLog<Request> log;
  EXPECT_EQ(log.Record({"/a", 1}), 1u);
  EXPECT_EQ(log.Record({"/b", 2}), 2u);
  EXPECT_EQ(log.Record({"/b", 3}), 3u);
  std::vector<int> order;
  for (const Request& r : log.All()) {
    order.push_back(r.n);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  const auto of_b = log.Matching(OfB);
  ASSERT_EQ(of_b.size(), 2u);
  EXPECT_EQ(of_b[1].n, 3);
  EXPECT_EQ(log.Count(), 3u);
  EXPECT_EQ(log.Count(OfB), 2u);
  EXPECT_TRUE(log.WaitFor(2, OfB, 0ms));  // already there: no wait
  EXPECT_FALSE(log.WaitFor(3, OfB, 0ms));
}

// A test waits for a request the double records meanwhile, from its own
// thread, whichever comes first: the wait sees it, also while a manual clock
// holds the agent's time still.
TEST(RequestLogTest, AWaitSeesARequestRecordedWhileItWaits) {
  core::ScopedManualClock clock;
  for (int round = 0; round < 200; ++round) {
    RequestLog<Request> log;
    log.Record({"/a", 0});
    std::atomic<bool> waiting{false};
    std::thread device([&] {
      while (!waiting.load()) {
        std::this_thread::yield();
      }
      log.Record({"/a", 1});
      log.Record({"/b", 2});
    });
    waiting.store(true);
    const bool seen = log.WaitFor(1, OfB, 30s);
    device.join();
    ASSERT_TRUE(seen) << "round " << round;
    EXPECT_TRUE(log.Wait([](const std::vector<Request>& all) { return all.size() == 3 && all[2].n == 2; }, 0ms));
  }
}

// A wait for what never comes ends when its time is up in real time: the
// manual clock, which never moves here, does not keep it waiting.
TEST(RequestLogTest, AWaitForWhatNeverComesEndsInRealTimeUnderAManualClock) {
  core::ScopedManualClock clock;
  RequestLog<Request> log;
  log.Record({"/a", 0});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(log.WaitFor(1, OfB, 20ms));
  EXPECT_FALSE(log.Wait([](const std::vector<Request>& all) { return all.size() > 1; }, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

}  // namespace
}  // namespace tarvo::testing
