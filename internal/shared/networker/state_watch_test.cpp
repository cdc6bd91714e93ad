#include "internal/shared/networker/state_watch.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/networker/grpc_networker.h"
#include "internal/shared/networker/stream_queue.h"
#include "protoshelf/edmund/v2/edmund.grpc.pb.h"
#include "testing/platform_double.h"
#include "testing/support/gate.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::networker {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;

// A channel to a loopback port nobody listens on: once asked to connect it
// goes round CONNECTING and TRANSIENT_FAILURE, every 100-200 ms.
std::shared_ptr<grpc::Channel> RefusedChannel() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  return grpc::CreateCustomChannel("127.0.0.1:1", grpc::InsecureChannelCredentials(), args);
}

// A gRPC server on a loopback port whose one service answers nothing: a channel to it gets
// READY, and goes IDLE when the server stops.
class BareServer {
 public:
  BareServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~BareServer() { Stop(); }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  void Stop() {
    if (server_ != nullptr) {
      server_->Shutdown();
      server_.reset();
    }
  }
  bool Started() const { return server_ != nullptr && port_ != 0; }

 private:
  int port_ = 0;
  edmund::v2::ConfigReceiver::Service service_;  // every method unimplemented
  std::unique_ptr<grpc::Server> server_;
};

struct Changes {
  core::Mutex mu;
  std::vector<std::pair<std::string, std::string>> seen TARVO_GUARDED_BY(mu);

  StateChangeCallback Record() {
    return [this](grpc_connectivity_state from, grpc_connectivity_state to) {
      const core::MutexLock lock(mu);
      seen.emplace_back(StateName(from), StateName(to));
    };
  }
  std::size_t Count() {
    const core::MutexLock lock(mu);
    return seen.size();
  }
  bool Reached(const std::string& state) {
    const core::MutexLock lock(mu);
    return !seen.empty() && seen.back().second == state;
  }
};

TEST(StateWatch, ReportsTheChangesOfARealConnection) {
  auto platform = tarvo::testing::PlatformDouble::Start();
  ASSERT_TRUE(platform.has_value()) << platform.error().what();
  auto channel = grpc::CreateChannel((*platform)->grpc_address(), grpc::InsecureChannelCredentials());
  Changes changes;
  auto watch = WatchState(Context::Background(), channel, channel->GetState(false), changes.Record());
  ASSERT_NE(watch, nullptr);
  (void)channel->GetState(true);
  ASSERT_TRUE(Eventually([&] {
    const core::MutexLock lock(changes.mu);
    return !changes.seen.empty() && changes.seen.back().second == "READY";
  }));
  const core::MutexLock lock(changes.mu);
  EXPECT_EQ(changes.seen.front().first, "IDLE");
  for (std::size_t i = 1; i < changes.seen.size(); ++i) {
    EXPECT_EQ(changes.seen[i].first, changes.seen[i - 1].second) << "each change starts where the last ended";
  }
  EXPECT_EQ(WatchState(Context::Background(), nullptr, GRPC_CHANNEL_IDLE, nullptr), nullptr);
}

// An ended watch calls nothing more, lets go of its channel, and the
// notification it left armed comes back as soon as the channel goes, not at
// its deadline; no thread is left behind.
TEST(StateWatch, EndsWithItsContextAndGivesEverythingBack) {
  {
    auto warm = RefusedChannel();
    (void)WatchState(Context::Background(), warm, warm->GetState(false), nullptr);
  }
  BareServer server;
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(Eventually([] { return ArmedStateWatches() == 0; }, 10s));
  const auto baseline = tarvo::testing::ProcessResources::Now();

  auto channel = server.Channel();
  std::weak_ptr<grpc::Channel> gone = channel;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Changes ended;
  Changes alive;
  auto watch = WatchState(ctx, channel, channel->GetState(false), ended.Record());
  (void)channel->GetState(true);
  ASSERT_TRUE(Eventually([&] { return ended.Reached("READY"); }));
  cancel();
  EXPECT_TRUE(watch->Ended());
  const std::size_t at_end = ended.Count();

  // A second watch, begun after the first ended, sees the connection go.
  auto other = WatchState(Context::Background(), channel, channel->GetState(false), alive.Record());
  server.Stop();
  ASSERT_TRUE(Eventually([&] { return alive.Count() >= 1; }));
  {
    // The second watch is live: later changes may arrive while this reads.
    const core::MutexLock lock(alive.mu);
    EXPECT_EQ(alive.seen.front().first, "READY");
  }
  EXPECT_EQ(ended.Count(), at_end) << "no call after the context ended";

  other.reset();
  channel.reset();
  EXPECT_TRUE(gone.expired()) << "ended watches hold no channel";
  EXPECT_TRUE(Eventually([] { return ArmedStateWatches() == 0; }, 5s)) << "a destroyed channel hands back its watches";
  watch.reset();
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

TEST(StateWatch, EndWaitsForARunningCallbackExceptOnTheQueueThread) {
  auto channel = RefusedChannel();
  tarvo::testing::Gate gate;
  gate.Close();
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  auto watch = WatchState(Context::Background(), channel, channel->GetState(false),
                          [&](grpc_connectivity_state, grpc_connectivity_state) {
                            entered = true;
                            gate.Pass();
                            returned = true;
                          });
  (void)channel->GetState(true);
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  std::atomic<bool> returned_at_end{false};
  std::jthread ender([&] {
    watch->End();
    returned_at_end = returned.load();
  });
  std::this_thread::sleep_for(100ms);  // gives a faulty End the time to return early
  gate.Open();
  ender.join();
  EXPECT_TRUE(returned_at_end) << "End returned while the callback was still running";

  // A callback that ends its own watch (on the queue's thread) is not waited
  // for, and is called no more.
  BareServer server;
  ASSERT_TRUE(server.Started());
  auto served = server.Channel();
  std::shared_ptr<StateWatch> self;
  core::Mutex mu;
  std::atomic<int> calls{0};
  {
    const core::MutexLock lock(mu);
    self = WatchState(Context::Background(), served, served->GetState(false),
                      [&](grpc_connectivity_state, grpc_connectivity_state) {
                        ++calls;
                        const core::MutexLock inner(mu);
                        self->End();
                      });
  }
  (void)served->GetState(true);
  ASSERT_TRUE(Eventually([&] { return self->Ended(); }));
  ASSERT_TRUE(Eventually([&] { return served->GetState(false) == GRPC_CHANNEL_READY; }));
  Changes later;
  auto witness = WatchState(Context::Background(), served, GRPC_CHANNEL_READY, later.Record());
  server.Stop();
  ASSERT_TRUE(Eventually([&] { return later.Count() >= 1; }));
  EXPECT_EQ(calls.load(), 1);
}

TEST(StateWatch, WatchesShareOneThread) {
  auto warm = RefusedChannel();
  auto first = WatchState(Context::Background(), warm, warm->GetState(false), nullptr);
  const auto before = tarvo::testing::ProcessResources::Now();
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<StateWatch>> watches;
  for (int i = 0; i < 20; ++i) {
    channels.push_back(RefusedChannel());
    watches.push_back(WatchState(Context::Background(), channels.back(), GRPC_CHANNEL_IDLE, nullptr));
  }
  EXPECT_LE(tarvo::testing::ProcessResources::Now().threads, before.threads + 1) << "20 idle watches";

  // So do the statistics parts' watches, which each had a thread of their own.
  std::vector<std::unique_ptr<DefaultGRPCNetworker>> parts;
  for (const auto& channel : channels) {
    parts.push_back(std::make_unique<DefaultGRPCNetworker>());
    parts.back()->HandleConnStateChanges(Context::Background(), channel, nullptr);
  }
  EXPECT_LE(tarvo::testing::ProcessResources::Now().threads, before.threads + 1) << "20 parts watching";
}

// The watches are served by the stream queue's one thread, the thread of
// every stream: a watch keeps it running while its notification is armed,
// and lets go of it once the notification has come back.
TEST(StateWatch, WatchesRunOnTheStreamQueueWhileArmed) {
  const auto named = [](std::string_view name) {
    return tarvo::testing::ThreadsNamed([name](std::string_view n) { return n == name; });
  };
  // What earlier tests armed has come back with their channels.
  ASSERT_TRUE(Eventually([] { return !StreamQueue::Running(); }, 10s));
  {
    auto channel = RefusedChannel();
    std::atomic<int> off_queue{0};
    Changes changes;
    auto record = changes.Record();
    auto watch = WatchState(Context::Background(), channel, channel->GetState(false),
                            [&](grpc_connectivity_state from, grpc_connectivity_state to) {
                              off_queue += StreamQueue::OnQueueThread() ? 0 : 1;
                              record(from, to);
                            });
    EXPECT_TRUE(StreamQueue::Running());
    (void)channel->GetState(true);
    ASSERT_TRUE(Eventually([&] { return changes.Count() >= 2; }));
    EXPECT_EQ(off_queue.load(), 0) << "a callback ran off the queue's thread";
    EXPECT_EQ(named("stream-queue"), 1u);
    EXPECT_EQ(named("grpc-state"), 0u) << "a thread of the watches' own";
  }
  EXPECT_TRUE(Eventually([] { return !StreamQueue::Running() && ArmedStateWatches() == 0; }, 10s))
      << "an ended watch whose channel is gone still holds the queue";
}

TEST(AwaitStateChange, WakesAtAChangeOrAtTheContextsEnd) {
  auto idle = RefusedChannel();
  auto [short_ctx, end] = WithTimeout(Context::Background(), 100ms);
  EXPECT_FALSE(AwaitStateChange(short_ctx, *idle, idle->GetState(false))) << "an idle channel does not change";
  end();

  BareServer server;
  ASSERT_TRUE(server.Started());
  auto channel = server.Channel();
  (void)channel->GetState(true);
  EXPECT_TRUE(AwaitStateChange(Context::Background(), *channel, GRPC_CHANNEL_IDLE)) << "already left IDLE";
  ASSERT_TRUE(Eventually([&] { return channel->GetState(false) == GRPC_CHANNEL_READY; }));
  std::jthread stop([&] { server.Stop(); });
  EXPECT_TRUE(AwaitStateChange(Context::Background(), *channel, GRPC_CHANNEL_READY)) << "the server went";
}

}  // namespace
}  // namespace tarvo::networker
