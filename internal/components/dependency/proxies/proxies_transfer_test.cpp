#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/components/dependency/proxies/proxies_test_util.h"
#include "internal/components/dependency/proxies/telemetry_proxies.h"
#include "internal/components/dependency/proxies/transfer_manager_proxy.h"

namespace tarvo::proxies {
namespace {

namespace tmgr = transfer_manager;
using testutil::ComponentScope;

// Waits for the item's Done signal, bounded.
bool WaitDone(const std::shared_ptr<tmgr::TransferItem>& item) {
  return !item->Done().wait_for(std::chrono::seconds(5));
}

tmgr::TransferCharacteristics Upload() {
  return tmgr::NewTransferCharacteristics(std::string(tmgr::TransferDirectionUpload)).WithExactPriority(250);
}

TEST(ProxiesTransferTest, WithoutAManagerTheProxyRunsTheTransferOnceAndLogs) {
  auto proxy = NewTransferManager();
  ComponentScope files("files", "files-main");
  std::latch go(1);
  std::atomic<int> runs{0};
  std::string state_in_run;
  std::shared_ptr<tmgr::TransferItem> item;
  bool limits = true;
  bool resume = true;
  auto run = [&](const Context&, const tmgr::TransferConstraints& c, const std::any& resume_state,
                 tmgr::TransferProgressFn progress) {
    go.wait();
    ++runs;
    state_in_run = item->State();
    limits = c.MaxBytes() || c.MaxBytesPerSecond() || c.Duration();
    resume = resume_state.has_value();
    progress(tmgr::TransferProgress().WithPercentComplete(50));  // changes nothing
    return tmgr::TransferRunOutcome{tmgr::TransferRunResult::Complete(), Ok()};
  };

  auto result =
      proxy->Enqueue(files.ctx, "upload-1", Upload(), run,
                     {tmgr::WithRetries(5), tmgr::WithBackoff(std::chrono::seconds(1), std::chrono::seconds(2))});
  ASSERT_TRUE(result);
  item = *result;
  EXPECT_THAT(item->State(), ::testing::AnyOf("queued", "active"));
  EXPECT_EQ(item->Id(), "upload-1");
  EXPECT_EQ(item->Index(), -1);
  EXPECT_EQ(item->Priority(), 250);
  EXPECT_EQ(item->Type(), "upload");
  EXPECT_EQ(item->Creator(), nullptr);
  EXPECT_FALSE(item->OptionHandlers().WithRetries);
  EXPECT_FALSE(item->OptionHandlers().WithBackoff);
  EXPECT_FALSE(item->Done().done());

  auto lines = files.lines->lines();
  ASSERT_EQ(lines.size(), 1u);
  auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["msg"], "Transfer enqueued without manager available: running transfer in fallback mode.");
  EXPECT_EQ(line["component"], "files-main");
  EXPECT_EQ(line["id"], "upload-1");

  go.count_down();
  ASSERT_TRUE(WaitDone(item));
  EXPECT_EQ(state_in_run, "active");
  EXPECT_EQ(item->State(), "completed");
  EXPECT_EQ(runs.load(), 1);  // the retry option is ignored
  EXPECT_FALSE(limits);
  EXPECT_FALSE(resume);
  EXPECT_EQ(files.lines->lines().size(), 1u);  // the run logs nothing
}

TEST(ProxiesTransferTest, FinalStateOfAFallbackTransfer) {
  struct Case {
    std::string name;
    bool completed;
    bool fails;
    bool cancel_during_run;
    bool ended_before;
    std::string final_state;
  };
  const std::vector<Case> cases = {
      {"completed", true, false, false, false, "completed"},
      {"completed with an error", true, true, false, false, "completed"},
      {"not completed", false, false, false, false, "failed (no more retries)"},
      {"not completed with an error", false, true, false, false, "failed (no more retries)"},
      {"cancelled during a completed run", true, false, true, false, "cancelled"},
      {"cancelled during a failed run", false, true, true, false, "cancelled"},
      {"context ended before Enqueue", true, false, false, true, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = NewTransferManager();
    ComponentScope component("files", "files");
    auto [ctx, cancel] = WithCancel(component.ctx);
    if (c.ended_before) {
      cancel();
    }
    std::atomic<int> runs{0};
    auto result = proxy->Enqueue(
        ctx, "t", Upload(),
        [&](const Context&, const tmgr::TransferConstraints&, const std::any&, tmgr::TransferProgressFn) {
          ++runs;
          if (c.cancel_during_run) {
            cancel();
          }
          return tmgr::TransferRunOutcome{
              c.completed ? tmgr::TransferRunResult::Complete() : tmgr::TransferRunResult::Incomplete(),
              c.fails ? Status(Fail("disk full")) : Ok()};
        },
        {});
    ASSERT_TRUE(result);
    ASSERT_TRUE(WaitDone(*result));
    EXPECT_EQ((*result)->State(), c.final_state);
    EXPECT_EQ(runs.load(), 1);
  }
}

class FakeManager final : public tmgr::TransferManager {
 public:
  explicit FakeManager(bool fail) : fail_(fail) {}
  Result<std::shared_ptr<tmgr::TransferItem>> Enqueue(const Context&, const std::string& id,
                                                      const tmgr::TransferCharacteristics&, tmgr::TransferCB,
                                                      std::vector<tmgr::TransferOption> options) override {
    ids.push_back(id);
    options_seen = options.size();
    if (fail_) {
      return Fail("queue full");
    }
    return item;
  }

  std::vector<std::string> ids;
  std::size_t options_seen = 0;
  std::shared_ptr<tmgr::TransferItem> item = nullptr;

 private:
  bool fail_;
};

TEST(ProxiesTransferTest, ALiveManagerGetsEveryEnqueueAndNothingIsLogged) {
  auto proxy = NewTransferManager();
  ComponentScope component("files", "files");
  std::atomic<int> runs{0};
  auto run = [&](const Context&, const tmgr::TransferConstraints&, const std::any&, tmgr::TransferProgressFn) {
    ++runs;
    return tmgr::TransferRunOutcome{tmgr::TransferRunResult::Complete(), Ok()};
  };

  auto failing = std::make_shared<FakeManager>(true);
  proxy->Add(Context(), failing);
  auto refused = proxy->Enqueue(component.ctx, "a", Upload(), run, {tmgr::WithRetries(1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "queue full");
  EXPECT_EQ(failing->options_seen, 1u);

  auto manager = std::make_shared<FakeManager>(false);
  proxy->Add(Context(), manager);
  auto accepted = proxy->Enqueue(component.ctx, "b", Upload(), run, {});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, manager->item);  // the manager's own answer, null included
  EXPECT_THAT(manager->ids, ::testing::ElementsAre("b"));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_THAT(component.lines->lines(), ::testing::IsEmpty());
}

TEST(ProxiesTransferTest, AFallbackTransferStaysWithTheProxyWhenAManagerRegisters) {
  auto proxy = NewTransferManager();
  ComponentScope component("files", "files");
  std::latch go(1);
  std::atomic<int> runs{0};
  auto result =
      proxy->Enqueue(component.ctx, "early", Upload(),
                     [&](const Context&, const tmgr::TransferConstraints&, const std::any&, tmgr::TransferProgressFn) {
                       go.wait();
                       ++runs;
                       return tmgr::TransferRunOutcome{tmgr::TransferRunResult::Complete(), Ok()};
                     },
                     {});
  ASSERT_TRUE(result);
  auto manager = std::make_shared<FakeManager>(false);
  proxy->Add(Context(), manager);
  go.count_down();
  ASSERT_TRUE(WaitDone(*result));
  EXPECT_EQ((*result)->State(), "completed");
  EXPECT_EQ(runs.load(), 1);
  EXPECT_THAT(manager->ids, ::testing::IsEmpty());
}

TEST(ProxiesTransferTest, ManyFallbackTransfersRunAtOnce) {
  constexpr int kTransfers = 16;
  std::vector<std::shared_ptr<tmgr::TransferItem>> items;
  ComponentScope component("files", "files");
  std::latch all_running(kTransfers);
  {
    auto proxy = NewTransferManager();
    for (int i = 0; i < kTransfers; ++i) {
      auto r = proxy->Enqueue(
          component.ctx, std::to_string(i), Upload(),
          [&](const Context&, const tmgr::TransferConstraints&, const std::any&, tmgr::TransferProgressFn) {
            all_running.arrive_and_wait();  // no limit on how many run together
            return tmgr::TransferRunOutcome{tmgr::TransferRunResult::Complete(), Ok()};
          },
          {});
      ASSERT_TRUE(r);
      items.push_back(*r);
    }
  }  // destroying the proxy joins its transfers
  for (const auto& item : items) {
    EXPECT_EQ(item->State(), "completed");
    EXPECT_TRUE(item->Done().done());
  }
  EXPECT_EQ(component.lines->lines().size(), static_cast<std::size_t>(kTransfers));
}

// Both look the calling component up in the context's registry; a context
// without one is a wiring fault.
TEST(ProxiesDeathTest, LookupsOfTheCallingComponentNeedAStore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto proxy = NewTransferManager();
        (void)proxy->Enqueue(Context(), "t", Upload(), nullptr, {});
      },
      "unable to access item in dependency registry");
  EXPECT_DEATH(
      {
        auto proxy = NewTelemetryAdvertiserProxy();
        (void)proxy->AdvertiseTopic(Context(), "t", nullptr, {});
      },
      "unable to access item in dependency registry");
}

}  // namespace
}  // namespace tarvo::proxies
