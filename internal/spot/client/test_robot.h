// The robot double with a logged-in AuthClient, for the Spot client tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bosdyn/api/auth.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/channel.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/shared/integration/face.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/services/services.h"
#include "testing/spot/robot_double.h"
#include "testing/tcp_relay.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot::testing {

// The services a sub-client offers on its face, by name, for the instance
// "spot": each with the documents the face makes for "/spot/<name>".
struct AddedServices {
  AddedServices() = default;
  // A copy holds the services; its face is its own.
  AddedServices(const AddedServices& other) : order(other.order), by_name(other.by_name), closed(other.closed) {}
  AddedServices& operator=(const AddedServices& other) {
    order = other.order;
    by_name = other.by_name;
    closed = other.closed;
    return *this;
  }

  std::vector<std::string> order;
  std::map<std::string, types::CallableImp> by_name;

  // The face the services are offered on; it lives as long as this.
  integration::Face& face() {
    if (face_ == nullptr) {
      face_ = std::make_unique<ServicesOnlyFace>("spot", add());
    }
    return *face_;
  }

  AddServiceFunc add() {
    return [this](const std::string& name, types::CallableImp imp) {
      order.push_back(name);
      by_name[name] = std::move(imp);
    };
  }
  // Runs the service's handler with the payload as the request of
  // transaction "tx-1" and gives every response it sends before it closes
  // the queue (nothing more if it never closes it).
  std::vector<types::CallableResponse> Call(const std::string& name, std::string payload,
                                            const Context& ctx = Context::Background()) {
    auto request = std::make_shared<types::DefaultCallableRequest>(nullptr, std::move(payload), "tx-1",
                                                                   std::map<std::string, std::string>{},
                                                                   time::Now());
    auto queue = std::make_shared<core::Channel<types::CallableResponse>>();
    by_name.at(name).Imp(ctx, request, queue);
    std::vector<types::CallableResponse> out;
    while (auto response = queue->try_receive()) {
      out.push_back(std::move(*response));
    }
    closed = queue->closed();
    return out;
  }
  // Whether the last Call's handler closed its queue.
  bool closed = false;

 private:
  std::unique_ptr<ServicesOnlyFace> face_;
};

class LoggedInRobot : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvo::testing::RobotDouble::Options options;
    options.clock_skew = skew_;
    auto started = tarvo::testing::RobotDouble::Start(options);
    ASSERT_TRUE(started.has_value()) << started.error().what();
    robot_ = std::move(*started);
    log_out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Root().with_output(log_out_).with_level(logging::Severity::kTrace);
    (void)robot_->AnswerLogin();
    auto client = NewAuthClient(robot_->address(), log_, robot_->root_pem());
    ASSERT_TRUE(client.has_value()) << client.error().what();
    auth_ = std::move(*client);
    ASSERT_TRUE(auth_->Authenticate(Context::Background(), "user", "password").has_value());
  }

  // Moves the clock on in steps of 100 ms until cond holds (at most limit).
  // Time stands still while the double answers a call: a call takes real
  // time, and moving the clock meanwhile would stamp its arrival, and run the
  // client's next wait, later than the client made it. A call the double
  // holds back on purpose (Delay) does not stop the clock; one a test's
  // handler holds lets it go on after a while.
  bool AdvanceUntil(ScopedManualClock& clock, const std::function<bool()>& cond,
                    std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
    using std::chrono_literals::operator""ms;
    for (std::chrono::nanoseconds moved{0}; moved < limit; moved += 100ms) {
      if (tarvo::testing::Eventually(cond, 10ms)) {
        return true;
      }
      (void)tarvo::testing::Eventually([&] { return robot_->Answering() == 0; }, 200ms);
      clock.Advance(100ms);
    }
    return tarvo::testing::Eventually(cond, 200ms);
  }

  // The responses of one call of the service name among services, the clock
  // moved while it runs (at most limit); the handler must close its queue.
  std::vector<types::CallableResponse> CallOnClock(ScopedManualClock& clock, AddedServices& services,
                                                   const std::string& name, std::string body,
                                                   const Context& ctx = Context::Background(),
                                                   std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
    std::vector<types::CallableResponse> answers;
    std::atomic<bool> done{false};
    core::TaskGroup tasks;
    tasks.spawn([&](const Context&) {
      answers = services.Call(name, body, ctx);
      done = true;
    });
    EXPECT_TRUE(AdvanceUntil(clock, [&] { return done.load(); }, limit)) << name;
    tasks.stop();
    EXPECT_TRUE(services.closed) << name;
    return answers;
  }

  // Dials through the fixture's login, which outlives everything a test or
  // a derived fixture gives the function to.
  DialFunc Dial() {
    return [auth = auth_.get()](std::string_view authority) { return auth->Dial(authority); };
  }

  // Starts relay in front of the robot (for the test to stall or cut) and
  // logs in through it; dial dials through that login, which is kept as long
  // as the fixture's.
  void DialThroughRelay(std::unique_ptr<tarvo::testing::TcpRelay>& relay, DialFunc& dial) {
    auto started = tarvo::testing::TcpRelay::Start(robot_->port());
    ASSERT_TRUE(started.has_value()) << started.error().what();
    relay = std::move(*started);
    auto auth = NewAuthClient(relay->address(), log_, robot_->root_pem());
    ASSERT_TRUE(auth.has_value());
    ASSERT_TRUE((*auth)->Authenticate(Context::Background(), "user", "password").has_value());
    dial = [a = Keep(std::move(*auth))](std::string_view authority) { return a->Dial(authority); };
  }

  // Keeps a login of the test's own (through a relay, say) for as long as
  // the fixture's, so that the clients its dial function reaches may outlive
  // the test body; the login it keeps.
  AuthClient* Keep(std::unique_ptr<AuthClient> auth) {
    kept_.push_back(std::move(auth));
    return kept_.back().get();
  }

  std::chrono::nanoseconds skew_{0};
  std::unique_ptr<tarvo::testing::RobotDouble> robot_;
  std::shared_ptr<logging::MemoryOutput> log_out_;
  logging::Logger log_;
  std::unique_ptr<AuthClient> auth_;
  std::vector<std::unique_ptr<AuthClient>> kept_;
};

}  // namespace tarvo::spot::testing
