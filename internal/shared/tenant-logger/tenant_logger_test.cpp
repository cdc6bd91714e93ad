/*
 * Checks tenant loggers by the lines they write and the hooks those lines trigger. Captured
 * redirects a copy of a tenant's root into memory, and loggers derived from that copy still run
 * the hooks added to the tenant. The cases cover the fields and level taken from the process root,
 * hook order, separation between tenants, and adding a hook while another one runs.
 */
#include "internal/shared/tenant-logger/tenant_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"

namespace tarvo::tenant_logger {
namespace {

using logging::Severity;

struct Seen {
  Severity severity;
  std::string message;
  // Copied out of the event as text, so it can be examined after the hook has returned.
  std::string fields;
};

// The tenant's root writing into memory, so that lines can be read back.
struct Captured {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger Of(const std::shared_ptr<TenantLogger>& tenant) const { return tenant->Root().with_output(out); }
  nlohmann::json Last() const { return nlohmann::json::parse(out->last()); }
};

TEST(TenantLoggerTest, RootCarriesTheTenantAndFollowsTheProcessRootLevel) {
  // The root level is process-wide state: 2 makes the derived logger report kError and 5 makes it
  // report kDebug. The last line of the test puts the default back for the tests that follow.
  logging::SetRootLogLevel(2);
  auto tenant = NewTenantLogger("rover7", "p-alpha");
  Captured captured;
  auto log = captured.Of(tenant).with({{"component", "gnss"}});
  EXPECT_EQ(log.level(), Severity::kError);
  // A later change of the process root's level (the diagnostics level
  // switch) reaches the tenant's loggers, those made before it included.
  logging::SetRootLogLevel(5);
  EXPECT_EQ(log.level(), Severity::kDebug);
  log.debug("fix acquired");
  const auto line = captured.Last();
  EXPECT_EQ(line["tenant"], "rover7.p-alpha");
  EXPECT_EQ(line["component"], "gnss");
  EXPECT_EQ(line["msg"], "fix acquired");
  EXPECT_TRUE(line.contains("time"));
  logging::SetRootLogLevel(logging::kDefaultLevel);
}

TEST(TenantLoggerTest, HooksAddedLaterSeeLoggersDerivedEarlierInOrder) {
  auto tenant = NewTenantLogger("cs", "proj");
  Captured captured;
  auto derived = captured.Of(tenant).with({{"component", "docker"}});
  derived.info("before any hook");

  std::vector<std::string> order;
  std::vector<Seen> seen;
  tenant->AddRootHook([&](const logging::Event& event, Severity severity, std::string_view message) {
    order.push_back("first");
    seen.push_back({severity, std::string(message), std::string(event.field_text())});
  });
  tenant->AddRootHook([&](const logging::Event&, Severity, std::string_view) { order.push_back("second"); });
  tenant->AddRootHook(nullptr);  // adds nothing

  derived.warn("container restarted", {{"id", "c1"}});
  derived.debug("below the level: no hook runs");

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].severity, Severity::kWarn);
  EXPECT_EQ(seen[0].message, "container restarted");
  EXPECT_NE(seen[0].fields.find("\"component\":\"docker\""), std::string::npos);
  EXPECT_NE(seen[0].fields.find("\"tenant\":\"cs.proj\""), std::string::npos);
  EXPECT_NE(seen[0].fields.find("\"id\":\"c1\""), std::string::npos);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  // The line written before any hook and the warning make two; the debug line is not written.
  EXPECT_EQ(captured.out->lines().size(), 2u);
}

TEST(TenantLoggerTest, TenantsKeepTheirOwnHooks) {
  auto a = NewTenantLogger("a", "p");
  auto b = NewTenantLogger("b", "p");
  int a_calls = 0;
  a->AddRootHook([&](const logging::Event&, Severity, std::string_view) { ++a_calls; });
  Captured captured;
  captured.Of(b).info("b only");
  EXPECT_EQ(a_calls, 0);
  captured.Of(a).info("a only");
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(captured.Last()["tenant"], "a.p");
}

TEST(TenantLoggerTest, AddRootHookWaitsForRunningHooks) {
  auto tenant = NewTenantLogger("cs", "proj");
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> first_calls{0};
  tenant->AddRootHook([&, released](const logging::Event&, Severity, std::string_view) {
    // Only the first line blocks. Later lines pass through this hook too, and a second set_value
    // on the promise would throw.
    if (first_calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  Captured captured;
  auto log = captured.Of(tenant);
  std::thread writer([&] { log.info("held in the hook"); });
  // From here on the writer is inside the hook and holds the reader lock, so the AddRootHook below
  // has to wait.
  entered.get_future().wait();

  std::atomic<bool> second_seen{false};
  auto adding = std::async(std::launch::async, [&] {
    tenant->AddRootHook([&](const logging::Event&, Severity, std::string_view) { second_seen = true; });
  });
  EXPECT_EQ(adding.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  adding.get();
  writer.join();
  EXPECT_FALSE(second_seen);  // the held line ran before the new hook existed

  // Many writers at once, with a hook being added among them.
  std::atomic<int> counted{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        log.info("line");
      }
    });
  }
  // How many of the 4 * 200 = 800 lines this hook sees depends on when it gets in among the
  // writers, so the test asserts no fixed count for them.
  tenant->AddRootHook([&](const logging::Event&, Severity, std::string_view) { ++counted; });
  for (auto& w : writers) {
    w.join();
  }
  // The writers have been joined, so the count no longer moves and one more line must raise it by
  // exactly one.
  const int before_last = counted.load();
  log.info("after");
  EXPECT_EQ(counted.load(), before_last + 1);
  EXPECT_TRUE(second_seen);
}

}  // namespace
}  // namespace tarvo::tenant_logger
