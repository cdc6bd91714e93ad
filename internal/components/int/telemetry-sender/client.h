// The telemetry gateway client: the sender's one gRPC connection to the
// platform's telemetry gateway.
//
// It keeps the configuration stream (RegisterSender) open, re-registering
// after a jittered back-off whenever it ends, and turns the operations the
// platform sends on it ("subscribe", "record", "unsubscribe", "stop_record",
// "noop") into calls on the worker registry and the subscription manager. A
// watchdog that only "noop" feeds ends a silent stream; halfway through the
// period of a stream that has delivered nothing yet, one dummy unary send
// pokes the gateway. While the stream is unhealthy every worker pauses.
//
// It is the registry's builder: each source's worker gets the source's
// transport settings, its cache from the cache supervisor and its dispatch.
// A persisted source is always sent by unary calls, whatever its "txp": a
// stream write succeeds before the gateway has the message, and an entry
// deleted from the disk then is lost at the next link drop; a unary call's
// OK is the gateway's receipt (delivery is at least once).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/backoff.h"
#include "corelib/core/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/components/int/telemetry-sender/dispatch.h"
#include "internal/components/int/telemetry-sender/worker.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/networker/grpc_networker.h"
#include "internal/shared/sender-stats/stats.h"
#include "internal/shared/telemetry-cache/supervisor.h"
#include "internal/shared/transportconfig/transportconfig.h"

namespace tarvo::kinds::telemetry_sender {

struct ClientConfig {
  std::string Name;     // the instance name: instrumentation topics "telemetry/<name>/..."
  std::string UID;      // the sender id in the subscription manager
  std::string Address;  // host:port of the gateway
  std::function<std::shared_ptr<types::Subber>()> SubManager;
  std::function<CallOptions()> AuthCallOptsFunc;
  std::function<void(const grpc::Status&)> HandleGRPCErrorFunc;
  std::function<Status(const Context&)> WaitForAuthFunc;  // none: ready at once
  transportconfig::SenderConfig DefaultSenderConfig;
  std::int64_t PersistMaxSize = 1LL << 30;
  // The bounds of each memory send cache.
  telemetry_cache::MemoryBounds MemoryCache;
  std::chrono::nanoseconds ConfigStreamTimeout = std::chrono::seconds(10);
  // The component's network statistics and connection-state watcher; must
  // outlive the client. None: not reported.
  networker::GRPCProvider* Networker = nullptr;
  std::function<std::shared_ptr<instrumentation::Instrumentation>()> Instrumentation;
  // The directory of the on-disk caches; none: the registry's cache path.
  std::optional<std::string> CacheDirectory;
};

class SenderClient final : public Builder {
 public:
  // ctx: the component's context (registry and caller metadata).
  SenderClient(const Context& ctx, logging::Logger log, ClientConfig config);
  // Stops the client and waits for its tasks.
  ~SenderClient() override;
  SenderClient(const SenderClient&) = delete;
  SenderClient& operator=(const SenderClient&) = delete;

  // Dials (without connecting) and starts the configuration task and the
  // cache supervisor. Fails only when the channel cannot be made.
  Status Start();
  // Ends the tasks and stops every worker; later calls do nothing.
  void Stop();
  // Hands the message to the worker of each of its endpoints; the last
  // failure is returned. A source that fails message after message (its
  // worker cannot be made, say) is logged once per kSendFailureLogPeriod,
  // with the number of failures since its last line; its next success ends
  // the episode.
  Status Send(const types::TelemetryMessagePtr& message);

  Result<std::shared_ptr<Worker>> CreateWorker(const Context& ctx, const std::string& source) override;
  void CleanupWorker(const std::string& source) override;

  bool StreamOk() const { return stream_ok_.load(); }
  Registry& registry() { return *registry_; }
  const sender_stats::TelemetrySenderStatsPtr& stats() const { return stats_; }

 private:
  struct Cycle;
  class ConfigReader;

  void ConfigTask(const Context& ctx);
  void RegistrationCycle(const Context& ctx);
  // The registration's messages, watchdog and periodic work, on the
  // configuration task's thread; ends the cycle's stream context.
  void RunLoop(const Context& ctx, const std::shared_ptr<Cycle>& cycle);
  void StartSupervisionPass();
  void HandleActions(const marmalade::v1::ConfigMessage& message, Cycle& cycle);
  void Poke(const Context& stream_ctx);
  void MarkHealthy();
  void MarkUnhealthy();
  void PublishHealthy(bool healthy);
  std::shared_ptr<MessageDispatch> BuildDispatch(const transportconfig::SourceConfig& config);
  void SendFailed(const std::string& source, const Error& error);
  void SendSucceeded(const std::string& source);

  Context root_;
  logging::Logger log_;
  ClientConfig config_;
  std::shared_ptr<types::Suppression> suppress_ = types::NewSuppression();
  sender_stats::TelemetrySenderStatsPtr stats_;
  telemetry_cache::SupervisorPtr supervisor_;
  core::Backoff backoff_;               // the configuration task's only
  std::uint64_t connect_cycles_ = 0;    // the configuration tasks' only
  std::atomic<bool> stream_ok_{false};

  std::shared_ptr<grpc::Channel> channel_;
  GatewayAccess access_;
  // Every worker's caching, on one task.
  std::shared_ptr<CachingQueue> caching_ = std::make_shared<CachingQueue>();
  // Every worker's send loop, on a few shared threads.
  std::shared_ptr<SendPool> sending_ = std::make_shared<SendPool>();
  std::unique_ptr<Registry> registry_;

  core::Mutex mu_;
  bool started_ TARVO_GUARDED_BY(mu_) = false;
  bool stopped_ TARVO_GUARDED_BY(mu_) = false;
  CancelFunc cancel_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<TaskGroup> tasks_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<core::Ticker> supervision_ TARVO_GUARDED_BY(mu_);  // starts the cache supervision passes
  core::Mutex passes_mu_;  // after mu_
  std::unique_ptr<TaskGroup> passes_ TARVO_GUARDED_BY(passes_mu_);  // the supervision passes
  std::atomic<bool> supervising_{false};                            // a supervision pass runs

  // The sources whose last message failed: when that was last logged, and
  // the failures since.
  struct SendFailures {
    core::SteadyClock::time_point logged;
    std::uint64_t unlogged = 0;
  };
  core::Mutex failures_mu_;
  std::map<std::string, SendFailures> failures_ TARVO_GUARDED_BY(failures_mu_);
  std::atomic<std::size_t> failing_{0};  // failures_.size(), read without the lock
};

inline constexpr std::chrono::seconds kSendFailureLogPeriod{10};

}  // namespace tarvo::kinds::telemetry_sender
