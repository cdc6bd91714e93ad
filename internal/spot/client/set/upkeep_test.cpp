#include "internal/spot/client/set/upkeep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/task.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;

// The posters go to the set's redial hook, the agent clock and a ticker,
// which may all outlive the upkeep of the run that made them.
TEST(ConnectionUpkeep, PostersThatOutliveTheUpkeepDoNothing) {
  std::vector<std::function<void()>> posters;
  {
    ConnectionUpkeep upkeep({"user", "secret"}, 60s, logging::Nop(), nullptr);
    for (const auto job : {ConnectionUpkeep::Job::kRedial, ConnectionUpkeep::Job::kRelogin, ConnectionUpkeep::Job::kTimeSync}) {
      posters.push_back(upkeep.Poster(job));
    }
    posters[0]();
  }
  for (const auto& post : posters) {
    post();
  }
}

// Without a client set every job is passed over, and the worker ends with
// its context.
TEST(ConnectionUpkeep, JobsWithoutAClientSetArePassedOverUntilTheEnd) {
  std::atomic<int> announced{0};
  std::atomic<int> asked{0};
  ConnectionUpkeep upkeep({"user", "secret"}, 0s, logging::Nop(), [&] { ++announced; });
  core::TaskGroup worker(Context::Background(), "upkeep-test");
  worker.spawn([&](const Context& c) {
    upkeep.Run(c, c, [&]() -> std::shared_ptr<Client> {
      ++asked;
      return nullptr;
    });
  });
  for (const auto job : {ConnectionUpkeep::Job::kRedial, ConnectionUpkeep::Job::kRelogin, ConnectionUpkeep::Job::kTimeSync}) {
    upkeep.Poster(job)();
  }
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return asked.load() == 3; }, ::tarvo::testing::kTestWait));
  EXPECT_EQ(announced.load(), 0);
  worker.stop();
}

}  // namespace
}  // namespace tarvo::spot
