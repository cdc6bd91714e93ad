/*
 * Checks the notifier against a tenant whose router records what is sent to it: the fields and
 * order of the messages, that a report goes out once, and that ending the loop leaves queued
 * reports unsent. The first test runs the loop in a task, the second calls it directly.
 */
#include "internal/components/component-manager/notifications/notifications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/components/component-manager/manager_test_util.h"

namespace tarvo::notifications {
namespace {

using component_manager::testutil::Tenant;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

class NotifierTest : public ::testing::Test {
 protected:
  // Runs the reporting loop until the test ends.
  void StartLoop(const std::shared_ptr<Notifier>& notifier) {
    // The lambda holds its own shared pointer, so the notifier lives as long as the task that runs
    // it.
    loop_ = std::make_unique<Task>(tenant.ctx, [notifier](const Context& ctx) { notifier->NotifyComponentErrors(ctx); });
  }

  Tenant tenant;
  // Declared after tenant and so destroyed before it, while the context and router the loop uses
  // still exist.
  std::unique_ptr<Task> loop_;
};

TEST_F(NotifierTest, ReportsBecomeNotificationsOnTheNextTickInOrder) {
  auto notifier = NewNotifier(tenant.ctx, tenant.log);
  notifier->ReportComponentError("files:files", Error("disk gone"));
  // A nested error, to show that the content carries the outer text and its cause, joined as
  // "outer: port taken".
  notifier->ReportComponentError("tcp:left", Error("outer", Error("port taken")));
  StartLoop(notifier);

  ASSERT_TRUE(tarvo::testing::Eventually([&] { return tenant.router->Messages().size() == 2; }));
  auto messages = tenant.router->Messages();
  const auto& first = *messages[0];
  EXPECT_EQ(first.Payload(), "{}");
  EXPECT_EQ(first.Endpoint()->String(), types::NewTarvoURIBuilder({.Project = "proj", .Callsign = "robot-1"})
                                             ->MustFromLocal("/events/notify")
                                             .String());
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_THAT(first.TxID(), MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(first.Meta(), (std::map<std::string, std::string>{
                              {"event.action.notify.level", "error"},
                              {"event.action.notify.target", "app"},
                              {"event.action.notify.title", "Error Starting Component: files:files"},
                              {"event.action.notify.content", "disk gone\n${$robot.project}.${$robot.callsign}"},
                          }));
  EXPECT_EQ(messages[1]->Meta().at("event.action.notify.title"), "Error Starting Component: tcp:left");
  EXPECT_EQ(messages[1]->Meta().at("event.action.notify.content"),
            "outer: port taken\n${$robot.project}.${$robot.callsign}");
  EXPECT_NE(messages[0]->TxID(), messages[1]->TxID());

  // Each report is sent once.
  notifier->ReportComponentError("http:http", Error("later"));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return tenant.router->Messages().size() == 3; }));
  // Index 2 holds the new report; had the first two stayed queued, files:files would have been
  // sent again ahead of it.
  EXPECT_EQ(tenant.router->Messages()[2]->Meta().at("event.action.notify.title"),
            "Error Starting Component: http:http");
}

TEST_F(NotifierTest, ReportsQueuedWhenTheLoopEndsAreNotSent) {
  auto notifier = NewNotifier(tenant.ctx, tenant.log);
  auto [ctx, cancel] = WithCancel(tenant.ctx);
  // Cancelled before the call because the loop runs on the test's own thread and would not return
  // while its context is live.
  cancel();
  notifier->ReportComponentError("files:files", Error("disk gone"));
  notifier->NotifyComponentErrors(ctx);  // returns at once: its context has ended
  EXPECT_TRUE(tenant.router->Messages().empty());
}

}  // namespace
}  // namespace tarvo::notifications
