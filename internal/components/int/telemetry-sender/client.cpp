#include "internal/components/int/telemetry-sender/client.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <functional>
#include <nlohmann/json.hpp>
#include <variant>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

#include "clientkit/common/dialer.h"
#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib/core/channel.h"
#include "corelib/core/timer.h"
#include "corelib/duration/duration.h"
#include "corelib/utility/utility.h"
#include "internal/shared/service-stream/redial.h"
#include "internal/shared/service-stream/watchdog.h"
#include "internal/shared/networker/stream_queue.h"

namespace tarvo::kinds::telemetry_sender {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPokeSource = "/tarvo/poke-upstream";
constexpr std::int64_t kMaxMessageBytes = 10 * 1024 * 1024;
constexpr logging::Level kWarnLevel = 3;
constexpr logging::Level kDebugLevel = 5;

// The events the run loop of one registration waits for. The statistics and
// the removal of stale workers share one 1 s tick (statistics first).
struct PeriodicTick {};
struct WatchdogFired {};
struct StreamClosed {};
using RunEvent = std::variant<PeriodicTick, WatchdogFired, StreamClosed, marmalade::v1::ConfigMessage>;

// The host of host:port (brackets of an IPv6 literal removed).
std::string HostOf(const std::string& address) {
  if (address.starts_with("[")) {
    const auto end = address.find(']');
    return end == std::string::npos ? address : address.substr(1, end - 1);
  }
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

}  // namespace

struct SenderClient::Cycle {
  explicit Cycle(core::Timer::Clock::duration watchdog_limit) : watchdog(watchdog_limit) {}
  Context ctx;  // the stream context
  CancelFunc cancel;
  core::Channel<RunEvent> inbox;
  // Fed by "noop" alone, as the run loop handles it (or the reader, for a
  // message of nothing but "noop" on a healthy stream while the loop is
  // idle); it strikes into the inbox.
  service_stream::Watchdog watchdog;
  service_stream::LoopIdle idle;
};

namespace {

// A message of nothing but "noop": on a healthy stream, it only feeds the
// watchdog.
bool OnlyNoop(const marmalade::v1::ConfigMessage& message) {
  if (message.requestedactions().empty()) {
    return false;
  }
  for (const auto& action : message.requestedactions()) {
    if (action.operation() != "noop") {
      return false;
    }
  }
  return true;
}

}  // namespace

// The configuration stream's reads, on the process's stream queue rather
// than a reader task of the cycle's: every message goes into the cycle's
// inbox as it arrives, whatever the run loop is busy with, until the stream
// context ends; a stream that ends by itself is told to `ended`, once, with
// its status.
class SenderClient::ConfigReader {
 public:
  // Each message goes to the cycle's inbox, unless taken says it took it.
  ConfigReader(std::shared_ptr<Cycle> cycle, std::function<void(const grpc::Status&)> ended,
               std::function<bool(const marmalade::v1::ConfigMessage&)> taken)
      : cycle_(std::move(cycle)), ended_(std::move(ended)), taken_(std::move(taken)) {}
  ~ConfigReader() { Wait(); }
  ConfigReader(const ConfigReader&) = delete;
  ConfigReader& operator=(const ConfigReader&) = delete;

  // Starts the call and its reads; fails when no stream was made.
  Status Start(marmalade::v1::TelemetryGateway::StubInterface& stub, grpc::ClientContext& call) {
    auto member = networker::StreamQueue::Join();
    if (!member) {
      return Fail(std::move(member.error()));
    }
    member_ = std::move(*member);
    reader_ = stub.PrepareAsyncRegisterSender(&call, marmalade::v1::RegistrationMessage(), member_->cq());
    if (reader_ == nullptr) {
      return Fail("no stream");
    }
    const core::MutexLock lock(mu_);
    reading_ = true;
    startOp_.Then([this](bool) { Read(); });  // a call that did not start fails its read
    reader_->StartCall(startOp_.tag());
    return Ok();
  }

  // Once the call is cancelled: waits for the reads to end, then finishes
  // the call.
  void Wait() {
    core::UniqueLock lock(mu_);
    lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return !reading_; });
    if (reader_ != nullptr && !finished_) {
      finishOp_.Then([this](bool) { Finished(); });
      reader_->Finish(&status_, finishOp_.tag());
      lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return finished_; });
    }
  }

 private:
  void Read() {
    readOp_.Then([this](bool ok) { OnRead(ok); });
    reader_->Read(&message_, readOp_.tag());
  }

  // On the queue's thread.
  void OnRead(bool ok) {
    if (ok && !cycle_->ctx.done()) {
      if (!taken_(message_)) {
        cycle_->inbox.send(std::move(message_));
      }
      message_.Clear();
      Read();
      return;
    }
    if (cycle_->ctx.done()) {
      EndReads();
      return;
    }
    finishOp_.Then([this](bool) {
      ended_(status_);
      Finished();
      EndReads();
    });
    reader_->Finish(&status_, finishOp_.tag());
  }

  void Finished() {
    const core::MutexLock lock(mu_);
    finished_ = true;
    changed_.notify_all();
  }
  void EndReads() {
    const core::MutexLock lock(mu_);
    reading_ = false;
    changed_.notify_all();
  }

  std::shared_ptr<Cycle> cycle_;
  std::function<void(const grpc::Status&)> ended_;
  std::function<bool(const marmalade::v1::ConfigMessage&)> taken_;
  std::unique_ptr<networker::StreamQueue::Member> member_;  // while the call lives
  std::unique_ptr<grpc::ClientAsyncReaderInterface<marmalade::v1::ConfigMessage>> reader_;
  marmalade::v1::ConfigMessage message_;  // the read under way's
  grpc::Status status_;                   // the finish's
  networker::StreamQueue::Op startOp_;
  networker::StreamQueue::Op readOp_;
  networker::StreamQueue::Op finishOp_;
  core::Mutex mu_;
  std::condition_variable changed_;
  bool reading_ TARVO_GUARDED_BY(mu_) = false;
  bool finished_ TARVO_GUARDED_BY(mu_) = false;
};

SenderClient::SenderClient(const Context& ctx, logging::Logger log, ClientConfig config)
    : root_(ctx), log_(std::move(log)), config_(std::move(config)), backoff_(100ms, 10s) {
  if (!config_.WaitForAuthFunc) {
    config_.WaitForAuthFunc = [](const Context&) { return Ok(); };
  }
  auto instrumentation = config_.Instrumentation;
  stats_ = sender_stats::NewTelemetrySenderStats(
      [instrumentation] { return instrumentation ? instrumentation() : nullptr; }, config_.Name);
  registry_ = std::make_unique<Registry>(root_, this, 15s, log_);
  supervisor_ = config_.CacheDirectory
                    ? telemetry_cache::NewSupervisorInDirectory(*config_.CacheDirectory, log_, stats_, config_.UID,
                                                                config_.PersistMaxSize)
                    : telemetry_cache::NewSupervisor(root_, log_, stats_, config_.UID, config_.PersistMaxSize);
}

SenderClient::~SenderClient() {
  Stop();
  registry_->StopAndRemoveAll();
}

Status SenderClient::Start() {
  const core::MutexLock lock(mu_);
  if (started_) {
    return Ok();
  }
  grpc::ChannelArguments args;
  clientkit::common::SetReconnectBackoff(args);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10'000);
  const auto ping_timeout = std::max<std::chrono::nanoseconds>(config_.ConfigStreamTimeout, 5s);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
              static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ping_timeout).count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // No bandwidth probe: it sizes the window of what this connection
  // receives, which here is only configuration messages and acks, and costs
  // a ping and its answer after every message received, and a timer of
  // gRPC's, at idle too.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (utility::IsPrivateIP(config_.Address)) {
    log_.warn("server address is private IP - using insecure transport", {{"address", config_.Address}});
    creds = grpc::InsecureChannelCredentials();
  } else {
    creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
    args.SetSslTargetNameOverride(HostOf(config_.Address));
  }
  std::shared_ptr<networker::stats::Handler> handler = sender_stats::NewStatsHandler(stats_);
  if (config_.Networker != nullptr) {
    handler = networker::NewGRPCStatsDecorator(networker::NewGRPCStatsHandler(*config_.Networker), handler);
  }
  try {
    channel_ = grpc::experimental::CreateCustomChannelWithInterceptors(config_.Address, creds, args,
                                                                       networker::StatsInterceptors(handler));
  } catch (const std::exception& e) {
    const Error error(e.what());
    log_.error("couldn't connect", {{"err", error}});
    return Fail(error);
  }
  if (channel_ == nullptr) {
    const Error error("no channel");
    log_.error("couldn't connect", {{"err", error}});
    return Fail(error);
  }
  access_.log = log_;
  access_.stub = marmalade::v1::TelemetryGateway::NewStub(channel_);
  access_.auth_call_options = config_.AuthCallOptsFunc;
  access_.handle_grpc_error = config_.HandleGRPCErrorFunc;
  auto [ctx, cancel] = WithCancel(root_);
  cancel_ = cancel;
  tasks_ = std::make_unique<TaskGroup>(ctx);
  if (config_.Networker != nullptr) {
    service_stream::LogConnectionStates(ctx, *config_.Networker, log_, channel_);
  }
  started_ = true;
  tasks_->spawn([this](const Context& c) { ConfigTask(c); });
  // The cache supervision only waits for its period: a timer starts each
  // pass as a short task, so that no thread waits between passes.
  {
    const core::MutexLock passes_lock(passes_mu_);
    passes_ = std::make_unique<TaskGroup>(ctx);
  }
  supervision_ = std::make_unique<core::Ticker>(telemetry_cache::kPersistCacheSupervisionPeriod,
                                                [this] { StartSupervisionPass(); });
  return Ok();
}

// On the timer thread: takes only passes_mu_, which is never held while
// waiting, so that the timer thread never waits for Stop.
void SenderClient::StartSupervisionPass() {
  if (supervising_.exchange(true)) {
    return;  // the last pass is still running: this tick is skipped
  }
  const core::MutexLock lock(passes_mu_);
  if (passes_ == nullptr) {
    supervising_ = false;
    return;
  }
  passes_->spawn([this](const Context&) {
    supervisor_->Supervise();
    supervising_ = false;
  });
}

void SenderClient::Stop() {
  std::unique_ptr<TaskGroup> tasks;
  std::unique_ptr<core::Ticker> supervision;
  {
    const core::MutexLock lock(mu_);
    if (!started_ || stopped_) {
      stopped_ = true;
      return;
    }
    stopped_ = true;
    cancel_();
    tasks = std::move(tasks_);
    supervision = std::move(supervision_);
  }
  // Outside the lock: stopping the ticker waits for a tick in progress.
  supervision.reset();
  std::unique_ptr<TaskGroup> passes;
  {
    const core::MutexLock lock(passes_mu_);
    passes = std::move(passes_);
  }
  passes.reset();  // joins a supervision pass in progress
  tasks.reset();   // joins the configuration task, which stops every worker
}

Status SenderClient::Send(const types::TelemetryMessagePtr& message) {
  if (message == nullptr) {
    return registry_->Send("", nullptr);
  }
  Status result = Ok();
  for (const auto& endpoint : message->Endpoints()) {
    if (auto sent = registry_->Send(endpoint, message); !sent) {
      SendFailed(endpoint, sent.error());
      result = sent;
    } else if (failing_.load() != 0) {
      SendSucceeded(endpoint);
    }
  }
  return result;
}

void SenderClient::SendFailed(const std::string& source, const Error& error) {
  const auto now = core::SteadyClock::now();
  std::uint64_t unlogged = 0;
  {
    const core::MutexLock lock(failures_mu_);
    auto [it, first] = failures_.try_emplace(source);
    failing_.store(failures_.size());
    if (!first && now - it->second.logged < kSendFailureLogPeriod) {
      ++it->second.unlogged;
      return;
    }
    unlogged = it->second.unlogged;
    it->second = {now, 0};
  }
  if (unlogged > 0) {
    log_.error("telemetry sender worker error", {{"err", error}, {"endpoint", source}, {"unlogged", unlogged}});
  } else {
    log_.error("telemetry sender worker error", {{"err", error}, {"endpoint", source}});
  }
}

void SenderClient::SendSucceeded(const std::string& source) {
  const core::MutexLock lock(failures_mu_);
  failures_.erase(source);
  failing_.store(failures_.size());
}

// ---------------------------------------------------------------------------
// The configuration stream.

void SenderClient::ConfigTask(const Context& ctx) {
  service_stream::RunRedial(ctx, config_.WaitForAuthFunc, log_,
                            {.backoff = &backoff_,
                             .authGiveUp = "exiting listen for telemetry stream config while waiting for auth",
                             .health = [this](bool) { MarkUnhealthy(); },
                             .unhealthyAtEnd = false,
                             .attempt = [this, &ctx](core::Backoff&) { RegistrationCycle(ctx); }});
  log_.trace("exiting listen for telemetry stream config");
  PublishHealthy(false);
  stream_ok_ = false;
  registry_->StopAndRemoveAll();
}

void SenderClient::MarkHealthy() {
  if (!stream_ok_) {
    log_.info("subscription stream healthy");
    ++connect_cycles_;
    stream_ok_ = true;
    registry_->DispatchHealthy();
    PublishHealthy(true);
  }
  backoff_.Reset();
}

void SenderClient::MarkUnhealthy() {
  if (stream_ok_) {
    log_.info("subscription stream unhealthy");
    registry_->DispatchUnhealthy();
    stream_ok_ = false;
    PublishHealthy(false);
  }
}

void SenderClient::PublishHealthy(bool healthy) {
  if (!config_.Instrumentation) {
    return;
  }
  if (auto instrumentation = config_.Instrumentation()) {
    if (auto endpoint = instrumentation->Endpoint("telemetry/" + config_.Name + "/healthy")) {
      endpoint->Async(healthy);
    }
  }
}

void SenderClient::RegistrationCycle(const Context& ctx) {
  auto cycle = std::make_shared<Cycle>(
      std::chrono::duration_cast<core::Timer::Clock::duration>(config_.ConfigStreamTimeout));
  auto [stream_ctx, stream_cancel] = WithCancel(ctx);
  cycle->ctx = stream_ctx;
  cycle->cancel = stream_cancel;

  grpc::ClientContext call;
  if (auto applied = ctxmeta::ApplyOutgoing(stream_ctx, call); !applied) {
    suppress_->DoLogAtLevel(log_, "failed-to-start-config-stream", kWarnLevel, kDebugLevel)
        .Msg("couldn't register telemetry sender", {{"err", applied.error()}});
    stream_cancel();
    return;
  }
  for (const auto& option : access_.auth_call_options ? access_.auth_call_options() : CallOptions{}) {
    option(call);
  }
  auto hook = stream_ctx.on_cancel([&call] { call.TryCancel(); });
  ConfigReader reader(cycle, [this, cycle](const grpc::Status& status) {
    if (status.ok()) {
      log_.debug("EOF on subscription stream");
    } else {
      if (access_.handle_grpc_error) {
        access_.handle_grpc_error(status);
      }
      const int code = static_cast<int>(status.error_code());
      const Error error(status.error_message());
      if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
        suppress_->DoLogAtLevel(log_, "rx-config-stream-service-unavailable", kWarnLevel, kDebugLevel)
            .Msg("error on subscription stream; service unavailable", {{"code", code}, {"err", error}});
      } else {
        suppress_->DoLogAtLevel(log_, "rx-config-stream-grpc-error", kWarnLevel, kDebugLevel)
            .Msg("error on subscription stream; unknown gRPC error", {{"code", code}, {"err", error}});
      }
    }
    cycle->inbox.send(StreamClosed{});
  }, [this, raw = cycle.get()](const marmalade::v1::ConfigMessage& message) {
    // On the stream queue's thread: what the run loop would do for it is
    // done, with nothing waiting before it.
    if (!stream_ok_.load() || !OnlyNoop(message) || !raw->idle.Idle(raw->inbox.size())) {
      return false;
    }
    raw->watchdog.Heard();
    log_.trace("reset watchdog timer");
    if (log_.enabled(logging::Severity::kTrace)) {
      log_.trace("completed config message handling", {{"tel-msg", message.ShortDebugString()}});
    }
    return true;
  });
  if (auto started = reader.Start(*access_.stub, call); !started) {
    suppress_->DoLogAtLevel(log_, "failed-to-start-config-stream", kWarnLevel, kDebugLevel)
        .Msg("couldn't register telemetry sender", {{"err", started.error()}});
    stream_cancel();
    return;
  }
  suppress_->Reset("failed-to-start-config-stream");

  {
    TaskGroup tasks(stream_ctx);
    // Poke: one dummy send halfway through the watchdog period of a stream
    // that has delivered nothing yet. The timer starts the call on a task of
    // its own, so that the wait costs no thread and the call never holds up
    // the run loop.
    core::Timer poke(config_.ConfigStreamTimeout / 2, [this, cycle, &tasks] {
      tasks.spawn([this, cycle](const Context&) {
        if (cycle->ctx.done()) {
          return;
        }
        if (stream_ok_) {
          log_.debug("telemetry stream is ok; no need to poke");
          return;
        }
        log_.debug("telemetry stream is not ok yet; poking upstream...");
        Poke(cycle->ctx);
      });
    });
    // Run, on this thread: configuration messages, the watchdog and the
    // periodic work, until the stream context ends.
    RunLoop(ctx, cycle);
    poke.stop();  // no task is started after this: the group can be waited for
    tasks.wait();
  }
  hook.reset();
  call.TryCancel();
  reader.Wait();
  stream_cancel();
}

void SenderClient::RunLoop(const Context& ctx, const std::shared_ptr<Cycle>& cycle) {
  auto post = [cycle](RunEvent event) { cycle->inbox.send(std::move(event)); };
  cycle->watchdog.Start([post] { post(WatchdogFired{}); });
  core::Ticker periodic(1s, [post] { post(PeriodicTick{}); }, core::Ticker::Phase::kShared);
  for (;;) {
    auto event = cycle->inbox.receive(cycle->ctx);
    if (!event) {
      if (ctx.done()) {
        log_.warn("telemetry context cancelled");
      }
      break;
    }
    const service_stream::LoopIdle::Handling handling(cycle->idle);
    if (std::holds_alternative<PeriodicTick>(*event)) {
      registry_->UpdateStateStats();
      stats_->SetConnectCycle(connect_cycles_);
      stats_->Publish();
      registry_->RemoveStale();
    } else if (std::holds_alternative<WatchdogFired>(*event)) {
      if (cycle->watchdog.Confirm()) {
        log_.error("subscription stream watchdog strike");
        break;
      }
    } else if (std::holds_alternative<StreamClosed>(*event)) {
      suppress_->DoLogAtLevel(log_, "stream-closed-unexpectedly", kWarnLevel, kDebugLevel)
          .Msg("subscription stream closed");
      break;
    } else {
      const auto& message = std::get<marmalade::v1::ConfigMessage>(*event);
      MarkHealthy();
      for (const char* key : {"stream-closed-unexpectedly", "rx-config-stream-unknown-error",
                              "rx-config-stream-service-unavailable", "rx-config-stream-grpc-error"}) {
        suppress_->Reset(key);
      }
      HandleActions(message, *cycle);
      if (log_.enabled(logging::Severity::kTrace)) {
        log_.trace("completed config message handling", {{"tel-msg", message.ShortDebugString()}});
      }
    }
  }
  periodic.stop();
  cycle->watchdog.Stop();
  cycle->cancel();
}

void SenderClient::HandleActions(const marmalade::v1::ConfigMessage& message, Cycle& cycle) {
  auto subber = [this]() -> std::shared_ptr<types::Subber> {
    return config_.SubManager ? config_.SubManager() : nullptr;
  };
  for (const auto& action : message.requestedactions()) {
    const std::string& op = action.operation();
    if (op == "noop") {
      cycle.watchdog.Heard();
      log_.trace("reset watchdog timer");
    } else if (op == "subscribe" || op == "record") {
      const bool record = op == "record";
      for (const auto& source : action.sources()) {
        log_.debug(record ? "client recording" : "client subscribed", {{"source", source}});
        if (record) {
          registry_->StartRecord(source);
        } else {
          registry_->StartDispatch(source);
        }
        if (auto s = subber()) {
          s->Subscribe(source, config_.UID);
        }
      }
    } else if (op == "unsubscribe" || op == "stop_record") {
      const bool record = op == "stop_record";
      for (const auto& source : action.sources()) {
        log_.debug(record ? "client stopped recording" : "client unsubscribed", {{"source", source}});
        if (record) {
          registry_->StopRecord(source);
        } else {
          registry_->StopDispatch(source);
        }
        if (!registry_->ExpectsTelemetry(source)) {
          if (auto s = subber()) {
            s->Unsubscribe(source, config_.UID);
          }
        }
      }
    } else {
      log_.error("unknown opcode on telemetry config stream", {{"opcode", op}});
    }
  }
}

void SenderClient::Poke(const Context& stream_ctx) {
  marmalade::v1::TelemetryMessage poke;
  poke.set_source(kPokeSource);
  grpc::ClientContext call;
  (void)ctxmeta::ApplyOutgoing(stream_ctx, call);
  const bool gzip = config_.DefaultSenderConfig.Compression == transportconfig::CompressionType::Gzip;
  for (const auto& option : SendCallOptions(access_, gzip)) {
    option(call);
  }
  auto hook = stream_ctx.on_cancel([&call] { call.TryCancel(); });
  marmalade::v1::TelemetryMessageAck ack;
  const grpc::Status status = access_.stub->SendTelemetryMessage(&call, poke, &ack);
  if (status.ok()) {
    log_.debug("poking upstream passed unexpectedly");
  } else if (status.error_message() == "no receiver registered for this source") {
    log_.debug("poking upstream behaved as expected");
  } else {
    log_.debug("poking upstream failed unexpectedly",
               {{"code", static_cast<int>(status.error_code())}, {"err", Error(status.error_message())}});
  }
}

// ---------------------------------------------------------------------------
// The builder of the registry.

std::shared_ptr<MessageDispatch> SenderClient::BuildDispatch(const transportconfig::SourceConfig& config) {
  const bool gzip = config.Compression == transportconfig::CompressionType::Gzip;
  if (config.Persist.has_value()) {
    if (config.TxPolicy == transportconfig::TxPolicy::Stream && suppress_->Do("persisted-unary:" + config.Source)) {
      log_.info("persisted source is sent by unary calls", {{"source", config.Source}});
    }
    return std::make_shared<UnaryDispatch>(access_, config.Source, gzip, config.TTL);
  }
  if (config.TxPolicy == transportconfig::TxPolicy::Unary) {
    return std::make_shared<UnaryDispatch>(access_, config.Source, gzip, config.TTL);
  }
  return std::make_shared<StreamDispatch>(access_, config.Source, gzip, config.TTL);
}

Result<std::shared_ptr<Worker>> SenderClient::CreateWorker(const Context& ctx, const std::string& source) {
  const auto config = transportconfig::ExtractFromSource(log_, source, config_.DefaultSenderConfig);
  auto stats = stats_->GetWorkerStats(source);
  auto dispatch = BuildDispatch(config);
  auto cache_config = telemetry_cache::FromSourceConfig(config);
  cache_config.Memory = config_.MemoryCache;
  auto cache = supervisor_->Get(cache_config);
  if (!cache) {
    return Fail(cache.error());
  }
  // A reopened cache file keeps its entries under their keys: numbering on
  // from its highest key keeps new messages from replacing unsent ones.
  const std::uint64_t first_seq = telemetry_cache::NextSeq(**cache);
  auto worker = Worker::New(ctx, log_, source, config, dispatch, *cache, stats, first_seq, caching_, sending_);
  if (!worker) {
    return worker;
  }
  log_.debug("sender worker created", {{"source", source},
                                       {"interval", duration::Format(config.Interval)},
                                       {"ttl", duration::Format(config.TTL)},
                                       {"deadline", duration::Format(config.Deadline)},
                                       {"dqp", static_cast<int>(config.DequeuePolicy)},
                                       {"txp", static_cast<int>(config.TxPolicy)},
                                       {"compression", static_cast<int>(config.Compression)}});
  if (!stream_ok_) {
    (*worker)->DispatchUnhealthy();
    log_.debug("waiting for subscription stream", {{"source", source}});
  }
  return worker;
}

void SenderClient::CleanupWorker(const std::string& source) { stats_->RemoveWorkerStats(source); }

}  // namespace tarvo::kinds::telemetry_sender
