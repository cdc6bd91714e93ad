// The tunnel client's runs and waits on the manual clock, against a
// service caller of the test's own that refuses every tunnel.
#include "internal/components/int/tunnel/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/tunnel/host.h"
#include "internal/components/int/tunnel/messages.h"
#include "corelib/devio/net.h"
#include "testing/support/network_namespace.h"
#include "testing/tunnel/tunnel_peers.h"
#include "internal/webrtc/peer_connection.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::tunnel {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;

// Records every call and answers it with a failure.
class RefusingCaller final : public types::Caller {
 public:
  Result<types::CallableResponseQueue> Call(const Context&, std::shared_ptr<types::CallableRequest> request) override {
    {
      const core::MutexLock lock(mu_);
      requests_.push_back(request);
    }
    auto queue = std::make_shared<Channel<types::CallableResponse>>(4);
    types::CallableResponse progress;
    progress.Status = types::CallableStatusProgress;
    progress.Msg = "Setting up WebRTC connection";
    types::CallableResponse failed;
    failed.Status = types::CallableStatusFailed;
    failed.Msg = "start webrtc failed: no";
    (void)queue->try_send(progress);
    (void)queue->try_send(failed);
    queue->close();
    return queue;
  }
  Result<types::CallableResponse> CallAndHandleResponses(const Context&,
                                                         std::shared_ptr<types::CallableRequest>) override {
    return Fail("not used");
  }
  std::vector<std::shared_ptr<types::CallableRequest>> Requests() {
    const core::MutexLock lock(mu_);
    return requests_;
  }

 private:
  core::Mutex mu_;
  std::vector<std::shared_ptr<types::CallableRequest>> requests_;
};

class TunnelClient : public ::testing::Test {
 protected:
  void SetUp() override {
    webrtc::UseLoopbackOnlyForTests(true);
    auto [c, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    ctx_ = registry::ContextWithRegistry(c, std::make_shared<logging::Logger>(logging::Nop()));
    registry::Register(ctx_, std::shared_ptr<types::TarvoURIBuilder>(
                                 types::NewTarvoURIBuilder({.Project = "proj", .Callsign = "robot"})));
    auto client = Client::New(log_, {.Address = "127.0.0.1:22", .Callsign = "far", .Project = "elsewhere", .Port = "0"});
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
  }
  void TearDown() override {
    if (client_ != nullptr) {
      client_->Stop();
    }
    cancel_();
  }
  void Start() {
    client_->Start(ctx_, caller_, 5s, [] { return webrtc::Configuration{}; });
  }
  std::size_t Reconnects() const { return lines_->count("attempting to reconnect to tunnel host"); }
  std::size_t Failures() const { return lines_->count("failed to establish tunnel"); }

  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  logging::Logger log_ = logging::Root().with_output(lines_).with_level(logging::Severity::kInfo);
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<RefusingCaller> caller_ = std::make_shared<RefusingCaller>();
  std::shared_ptr<Client> client_;
};

TEST_F(TunnelClient, RefusedRunsWaitFiveSecondsThenAtMostTenThenTwenty) {
  core::ScopedManualClock clock;
  Start();
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 5s));
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return caller_->Requests().size() == 1 && Failures() == 1; }, 20s));
  const auto request = caller_->Requests()[0];
  EXPECT_EQ(request->Endpoint()->Path.Project, "elsewhere");
  EXPECT_EQ(request->Endpoint()->Path.Callsign, "far");
  EXPECT_EQ(request->Endpoint()->Path.Component, "tunnel");
  EXPECT_EQ(request->Endpoint()->Path.Topic, "start");
  EXPECT_EQ(request->TxID().size(), 20U);
  auto sent = DecodeRequest(request->Payload());
  ASSERT_TRUE(sent.has_value()) << sent.error().what();
  EXPECT_EQ(sent->Address, "127.0.0.1:22");
  EXPECT_EQ(sent->SDP.Kind, 1);
  EXPECT_FALSE(sent->Candidates.empty());
  EXPECT_EQ(client_->Address(), "not connected");

  // The first wait is exactly 5 s.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 5s));
  clock.Advance(5s);
  EXPECT_EQ(Reconnects(), 1U);
  ASSERT_TRUE(Eventually([&] { return Failures() == 2; }, 20s));

  // Then one of 5 to 10 s, then one of 5 to 20 s.
  for (const auto bound : {10s, 20s}) {
    const std::size_t before = Reconnects();
    ASSERT_TRUE(Eventually([&] { return lines_->count("error when running tunnel client") == before + 1; }, 20s));
    clock.Advance(5s - 1ms);
    EXPECT_EQ(Reconnects(), before) << "a wait shorter than 5 s";
    clock.Advance(bound - 5s + 1ms);
    EXPECT_EQ(Reconnects(), before + 1) << "a wait longer than " << bound.count() << " s";
    ASSERT_TRUE(Eventually([&] { return Failures() == before + 2; }, 20s));
  }
}

TEST_F(TunnelClient, StopWithinTheFirstFiveSecondsSendsNothing) {
  core::ScopedManualClock clock;
  Start();
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 5s));
  clock.Advance(4s);
  client_->Stop();
  clock.Advance(10s);
  EXPECT_TRUE(caller_->Requests().empty());
  EXPECT_EQ(lines_->count("error when running tunnel client"), 0U);
}

TEST_F(TunnelClient, AFailedPeerConnectionEndsTheRunAndANewRunAsksAgain) {
  if (!tarvo::testing::InOwnNetworkNamespace()) {
    return;
  }
  // A target that takes connections into its backlog is enough here.
  auto target = devio::ListenTCP(ctx_, "127.0.0.1:0", devio::Family::kIPv4);
  ASSERT_TRUE(target.has_value());
  auto client = Client::New(log_, {.Address = (*target)->Address(), .Callsign = "far", .Project = "p", .Port = "0"});
  ASSERT_TRUE(client.has_value());
  client_->Stop();
  client_ = std::move(*client);
  auto hosting = std::make_shared<tarvo::testing::tunnel::HostingCaller>();
  client_->Start(ctx_, hosting, 0s, [] { return webrtc::Configuration{}; });
  ASSERT_TRUE(Eventually([&] { return client_->Status().Connections == 1; }, 30s));
  const std::string local = "127.0.0.1:" + client_->Address().substr(client_->Address().find(':') + 1);
  auto conn = devio::DialTCP(ctx_, local, devio::Family::kAny, 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().what();
  ASSERT_TRUE(Eventually([&] { return client_->Status().Connections == 2; }, 10s));

  // The far side goes without a word; the client, which sends on, hears
  // nothing back: its run ends, and after the back-off a new run asks again
  // and its tunnel comes up.
  hosting->Hosts()[0]->Close();
  EXPECT_TRUE(Eventually(
      [&] {
        (void)(*conn)->Write(std::string_view("ping"));
        return lines_->count("error when running tunnel client") == 1;
      },
      40s));
  EXPECT_EQ(lines_->count("peer connection failed"), 1U);
  ASSERT_TRUE(Eventually([&] { return hosting->Hosts().size() == 2; }, 20s));
  EXPECT_TRUE(Eventually([&] { return client_->Status().Connections >= 1; }, 30s));
}

}  // namespace
}  // namespace tarvo::kinds::tunnel
