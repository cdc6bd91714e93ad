#include "internal/shared/agent-status/log_hook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"

namespace tarvo::agent_status {
namespace {

using namespace std::chrono_literals;

logging::Logger Hooked(const std::shared_ptr<LogHook>& hook) {
  return logging::Nop()
      .with_output(std::make_shared<logging::MemoryOutput>())
      .with_level(logging::Severity::kTrace)
      .with_hook([hook](const logging::Event& e, logging::Severity s, std::string_view m) { hook->Run(e, s, m); });
}

TEST(LogHookTest, TheNextEntryWakesTheConsumerAndEachBatchComesOnce) {
  auto [run, end] = WithCancel(Context::Background());
  auto hook = std::make_shared<LogHook>(run);
  const auto log = Hooked(hook);
  Context first = hook->NotifyAvailable();
  EXPECT_FALSE(first.done());
  log.info("one", {{"n", 1}});
  EXPECT_TRUE(first.done());
  log.warn("two");
  EXPECT_TRUE(hook->NotifyAvailable().done());  // entries wait: fired already
  auto batch = hook->PopAvailable();
  ASSERT_EQ(batch.entries.size(), 2u);
  EXPECT_EQ(batch.entries[0]->message, "one");
  EXPECT_EQ(batch.entries[1]->level, "warn");
  auto j = nlohmann::json(batch);
  EXPECT_EQ(j["entries"][0]["fields"]["n"], 1);
  EXPECT_TRUE(hook->PopAvailable().entries.empty());
  EXPECT_FALSE(hook->NotifyAvailable().done());

  // Once the run has ended nothing is buffered and nobody is woken.
  Context last = hook->NotifyAvailable();
  end();
  log.info("after");
  EXPECT_FALSE(last.done());
  EXPECT_TRUE(hook->PopAvailable().entries.empty());
}

TEST(LogHookTest, AtMostTenThousandEntriesTheWarningFirst) {
  for (std::size_t logged : {10000u, 10001u, 25000u}) {
    SCOPED_TRACE(logged);
    auto hook = std::make_shared<LogHook>(Context::Background());
    const auto log = Hooked(hook);
    for (std::size_t i = 1; i <= logged; ++i) {
      log.info(std::to_string(i));
    }
    const auto batch = hook->PopAvailable().entries;
    ASSERT_EQ(batch.size(), 10000u);
    EXPECT_EQ(batch.back()->message, std::to_string(logged));
    if (logged == 10000) {
      EXPECT_EQ(batch.front()->message, "1");
      continue;
    }
    EXPECT_EQ(batch[0]->message, "log buffer grew too large: some log entries will be missing");
    EXPECT_EQ(batch[0]->level, "warn");
    EXPECT_EQ(batch[0]->fields.at("module"), "TarvoLogHook");
    EXPECT_EQ(batch[1]->message, std::to_string(logged - 9998));
  }
}

TEST(LogHookTest, ABackoffHoldsTheWakeUpAndEndsWithOrWithoutEntries) {
  ScopedManualClock clock;
  auto hook = std::make_shared<LogHook>(Context::Background());
  const auto log = Hooked(hook);

  hook->InhibitNotification(2s);
  log.info("during");
  Context held = hook->NotifyAvailable();
  EXPECT_FALSE(held.done());
  clock.Advance(1999ms);
  EXPECT_FALSE(held.done());
  clock.Advance(1ms);
  EXPECT_TRUE(held.done());
  EXPECT_EQ(hook->PopAvailable().entries.size(), 1u);

  // No entry during the back-off: woken all the same, to an empty batch.
  hook->InhibitNotification(2s);
  Context empty = hook->NotifyAvailable();
  clock.Advance(2s);
  EXPECT_TRUE(empty.done());
  EXPECT_TRUE(hook->PopAvailable().entries.empty());

  // A new back-off counts from now; 0 ends it at once.
  hook->InhibitNotification(2s);
  Context restarted = hook->NotifyAvailable();
  clock.Advance(1s);
  hook->InhibitNotification(2s);
  clock.Advance(1500ms);
  EXPECT_FALSE(restarted.done());
  hook->InhibitNotification(0s);
  EXPECT_TRUE(restarted.done());
  log.info("free");
  EXPECT_TRUE(hook->NotifyAvailable().done());
}

TEST(LogHookTest, OneRootHookPerTenantLoggerServesTheCurrentRun) {
  auto tenant = tenant_logger::NewTenantLogger("cs", "proj");
  auto [firstRun, endFirst] = WithCancel(Context::Background());
  auto first = std::make_shared<LogHook>(firstRun);
  AttachRunHook(tenant, first);
  tenant->Root().with_level(logging::Severity::kInfo).info("to the first");
  endFirst();
  auto second = std::make_shared<LogHook>(Context::Background());
  AttachRunHook(tenant, second);
  tenant->Root().with_level(logging::Severity::kInfo).info("to the second");
  EXPECT_EQ(AttachedRootHooks(tenant), 1u);
  auto a = first->PopAvailable().entries;
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]->message, "to the first");
  auto b = second->PopAvailable().entries;
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]->message, "to the second");
}

TEST(LogHookTest, TheSchemaOfTheBatches) {
  auto doc = nlohmann::json::parse(LogEntriesSchema(*types::NewComponentName("diag-host", "diagnostics"), "host/logs"));
  EXPECT_EQ(doc["$id"], "/diagnostics/host/logs");
  EXPECT_EQ(doc["contentMediaType"], "application/x.tarvo.logs+json");
  EXPECT_EQ(doc["properties"]["entries"]["items"]["properties"]["time"]["type"], "number");
  EXPECT_EQ(doc["properties"]["entries"]["items"]["properties"]["fields"]["type"], "object");
}

}  // namespace
}  // namespace tarvo::agent_status
