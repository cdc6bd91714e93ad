/*
 * Runs the component without its factory, on a task of its own, and checks the service's answer,
 * the withdrawal at the end of the run and the delivery of ticks. A helper owns the context, the
 * recording router, the component and the task, and stops them in the order they need.
 */
#include "testing/kinds/echo/component.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corelib/core/task.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/kinds/echo/services.h"
#include "testing/kinds/echo/topics.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::echo {
namespace {

using namespace std::chrono_literals;
using embedded_types::testutil::CallOnce;
using embedded_types::testutil::ComponentContext;
using embedded_types::testutil::RecordingRouter;
using embedded_types::testutil::Request;
using nlohmann::json;

// One "echo" instance running on a task, with a recording outward router.
struct RunningEcho {
  explicit RunningEcho(Settings settings) : echo(std::make_shared<Echo>(std::move(settings))) {
    // The router is registered before the parts are initialized with a context derived from
    // env.ctx, and the task starts last, when everything Run uses is in place.
    registry::Register(env.ctx, std::shared_ptr<types::OutwardTelemetryRouter>(router));
    embedded_types::InitEmbeddedTypes(*echo, run_ctx);
    run = std::make_unique<Task>(run_ctx, [this](const Context& ctx) { result = echo->Run(ctx); });
  }
  // Built outside the factory, the component has its parts stopped here,
  // before it goes: a service call still in flight reads its settings.
  ~RunningEcho() {
    Stop();
    embedded_types::StopEmbeddedTypes(*echo);
  }

  void Stop() {
    if (run) {
      // The context is cancelled first, since Run returns only when it ends. Resetting run makes a
      // second Stop, such as the destructor's after a test's own, do nothing.
      end_run();
      run->stop();
      run.reset();
    }
  }

  // The payloads of the messages the router got, as JSON.
  std::vector<json> Ticks() const {
    std::vector<json> ticks;
    for (const auto& message : router->Messages()) {
      auto bytes = message->Payload()->Bytes(types::JSONPayloadCodec);
      // A payload that gives no bytes becomes a null value, so the list keeps one entry per
      // message.
      ticks.push_back(bytes ? json::parse(*bytes) : json());
    }
    return ticks;
  }

  // The order matters: run_pair is derived from env, and run_ctx and end_run are copied from
  // run_pair. run comes last and so is destroyed before the result its function writes to.
  ComponentContext env{"echo", "e1"};
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
  std::pair<Context, CancelFunc> run_pair = WithCancel(env.ctx);
  Context run_ctx = run_pair.first;
  CancelFunc end_run = run_pair.second;
  std::shared_ptr<Echo> echo;
  Status result = Ok();
  std::unique_ptr<Task> run;
};

TEST(EchoComponentTest, ServiceAnswersWithThePrefixUntilTheRunEnds) {
  // With an interval of an hour, no tick falls into this test.
  RunningEcho running({.prefix = "e1 says ", .interval = 1h});
  // Run adds the service on the task's thread, so the test has to wait for it to appear.
  ASSERT_TRUE(testing::Eventually([&] { return running.echo->GetCallableDefinition(kEchoService).has_value(); }));

  const auto response = CallOnce(*running.echo, running.env.ctx, Request("e1", kEchoService, "hello", "tx-9"));
  EXPECT_EQ(response.Status, types::CallableStatusSuccess) << response.Msg;
  EXPECT_EQ(response.Payload, "e1 says hello");
  EXPECT_EQ(response.TxID, "tx-9");

  running.Stop();
  // Run returns the status of its context, so a cancelled run ends with an error, not with Ok.
  ASSERT_FALSE(running.result.has_value());
  EXPECT_TRUE(running.result.error().is(core::ErrCanceled)) << running.result.error().what();
  EXPECT_TRUE(testing::Eventually([&] { return !running.echo->GetCallableDefinition(kEchoService).has_value(); }));
  EXPECT_TRUE(testing::Eventually([&] { return running.echo->GetSourceDefinition(kTicksTopic) == nullptr; }));
}

TEST(EchoComponentTest, TicksReachTheRouterOnlyForASubscriber) {
  RunningEcho running({.prefix = "p", .interval = 10ms});
  ASSERT_TRUE(testing::Eventually([&] { return running.echo->GetSourceDefinition(kTicksTopic) != nullptr; }));
  EXPECT_EQ(running.echo->GetSourceDefinition(kTicksTopic)->Schema(), kTicksSchema);

  // Unsubscribed, the ticks of a few intervals go nowhere.
  (void)Context().wait_for(60ms);
  EXPECT_TRUE(running.router->Messages().empty());

  ASSERT_TRUE(running.echo->Subscribe(kTicksTopic).has_value());
  // Three messages are enough to compare neighbours below.
  ASSERT_TRUE(testing::Eventually([&] { return running.router->Messages().size() >= 3; }));
  const auto messages = running.router->Messages();
  EXPECT_EQ(embedded_types::testutil::SortedEndpoints(*messages.front()), std::vector<std::string>{"/e1/ticks"});
  const auto ticks = running.Ticks();
  // The wait of 60ms at 10ms a tick lets several ticks pass, so the first one delivered has a
  // number above 0.
  EXPECT_GT(ticks.front().at("n").get<int>(), 0) << "the ticks before the subscription were counted";
  // Steps of exactly one show that no tick was lost or repeated once subscribed.
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].at("n").get<int>(), ticks[i - 1].at("n").get<int>() + 1);
    EXPECT_EQ(ticks[i].at("prefix"), "p");
  }
}

}  // namespace
}  // namespace tarvo::kinds::echo
