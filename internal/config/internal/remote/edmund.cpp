#include "internal/config/internal/remote/edmund.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/channel_arguments.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "clientkit/common/dialer.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/cbor/cbor.h"
#include "corelib/core/backoff.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/utility/utility.h"
#include "edmund/v2/edmund.grpc.pb.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/networker/grpc_networker.h"
#include "internal/shared/networker/state_watch.h"
#include "internal/shared/service-stream/bidi.h"
#include "internal/shared/service-stream/redial.h"
#include "internal/shared/service-stream/watchdog.h"

namespace tarvo::config::remote {

namespace pb = ::edmund::v2;

namespace {

constexpr std::string_view kStreamClosedKey = "stream-closed-unexpectedly";
constexpr std::string_view kRxStreamErrorKey = "rx-stream-error";
// Levels of the suppressed lines (0 panic ... 6 trace).
constexpr logging::Level kLevelError = 2;
constexpr logging::Level kLevelWarn = 3;
constexpr logging::Level kLevelDebug = 5;
const ErrorKind ErrEndOfStream("EOF");

std::string StatusName(pb::Status status) {
  const std::string& name = pb::Status_Name(status);
  return name.empty() ? std::to_string(static_cast<int>(status)) : name;
}

std::string BuildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string Trim(std::string text) {
  const auto* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// What the stream loop and the tasks of one attempt share.
struct configStreamUpdate {
  std::string name;
  bool unsubscribe = false;
};

struct instrumentationData {
  std::string Version;
  std::string Profile;
  std::string User;
  std::int64_t Changed = 0;
  std::int64_t Received = 0;
  std::string Status;
};

struct monitoredConfig {
  std::string name;
  std::shared_ptr<RemoteUpdateHandler> handler;
  instrumentationData lastUpdateData;
};

// The events the main loop of an attempt waits on: a message to handle, the
// watchdog's strike, and UpdatesPending, which says that group changes wait
// to be forwarded. The heartbeats are written from their ticker's step, and
// the platform's heartbeats on a healthy stream only put the watchdog off,
// as they are read: neither wakes the main loop.
struct WatchdogTick {};
struct UpdatesPending {};
using AttemptEvent = std::variant<pb::ConfigStreamResponse, WatchdogTick, UpdatesPending>;

// A settings message for the log: item values (secrets, for the credentials
// group) are replaced by their sizes.
std::string Redacted(const pb::ConfigStreamResponse& message) {
  pb::ConfigStreamResponse copy = message;
  for (auto& [key, value] : *copy.mutable_settings()->mutable_items()) {
    value = fmt::format("<{} bytes>", value.size());
  }
  return copy.ShortDebugString();
}

}  // namespace

clientkit::common::Transport ConfigTransport(std::string_view host_port) {
  return utility::IsPrivateIP(host_port) ? clientkit::common::Transport::kPlainText
                                         : clientkit::common::Transport::kTLS;
}

std::string MachineFingerprint(const std::vector<std::string>& paths) {
  std::string id;
  for (const auto& path : paths) {
    // A file that cannot be opened or read (a directory, no permission) is
    // skipped.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::string content;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (n < 0) {
      continue;
    }
    id = Trim(std::move(content));
    break;
  }
  return types::Hash(id);
}

namespace {

class EdmundManager final : public RemoteConfigManager,
                            public embedded_types::DefaultPlatformer,
                            public networker::DefaultGRPCNetworker {
 public:
  EdmundManager(const Context& ctx, logging::Logger log, bool local, EdmundOptions options)
      : log_(std::move(log)), local_(local), options_(std::move(options)), tasks_(ctx) {
    run_ctx_ = tasks_.context();
    updates_.bind(run_ctx_);
    suppress_ = types::NewSuppression();
  }

  ~EdmundManager() override {
    tasks_.stop();
    // The removal hooks may be running on other threads; release them
    // without holding the lock they take.
    std::vector<CancelCallback> hooks;
    {
      core::MutexLock lock(mu_);
      hooks.swap(removal_hooks_);
    }
    hooks.clear();
  }

  void Init(const Context& ctx) { embedded_types::InitEmbeddedTypes(*this, ctx); }

  void Start(const Context& ctx) {
    if (!local_) {
      log_.debug("starting config receiving...");
      SetAddress(dependency::Get<types::PlatformURI>(ctx)->GRPC());
      if (auto dialed = Dial(); dialed) {
        StartRemote();
        return;
      } else {
        log_.error("couldn't connect to config server", {{"err", dialed.error()}, {"address", Address().Host}});
      }
    }
    tasks_.spawn([this](const Context& run) {
      while (updates_.receive(run)) {
      }
    });
    log_.info("remote config manager in local mode");
  }

  nlohmann::json InstrumentationData() override {
    nlohmann::json out = nlohmann::json::object();
    core::MutexLock lock(mu_);
    for (const auto& [name, config] : monitored_) {
      const auto& d = config.lastUpdateData;
      out[name] = {{"version", d.Version},       {"profile", d.Profile},      {"user", d.User},
                   {"lastChanged", d.Changed},   {"lastReceived", d.Received}, {"lastStatus", d.Status}};
    }
    return out;
  }

  Status ManageGroup(const Context& ctx, std::string_view name,
                     std::shared_ptr<RemoteUpdateHandler> handler) override {
    std::string group(name);
    Add(group, std::move(handler));
    // The group leaves when the caller's context ends; a hook that runs at
    // once (an ended context) removes it right away.
    auto hook = ctx.on_cancel([this, group] {
      if (!run_ctx_.done()) {
        Remove(group);
      }
    });
    core::MutexLock lock(mu_);
    removal_hooks_.push_back(std::move(hook));
    return Ok();
  }

 private:
  using Session = service_stream::BidiSession<pb::ConfigRequest, pb::ConfigStreamResponse>;

  // One stream: its session, read on the process's stream queue, and the
  // inbox of its main loop, which is the stream's one writer.
  struct Attempt {
    Context ctx;
    CancelFunc cancel;
    std::unique_ptr<Session> session;
    core::Channel<AttemptEvent> inbox;
    std::atomic<bool> healthy{false};
    // Every message handled puts it off; made before the stream opens.
    std::unique_ptr<service_stream::Watchdog> watchdog;
    service_stream::LoopIdle idle;

    // Ends the call and waits until its reads and writes are over and its
    // status is taken.
    void Stop() {
      cancel();
      if (session) {
        session->Close();
      }
    }
  };

  void Add(const std::string& name, std::shared_ptr<RemoteUpdateHandler> handler) {
    log_.debug("add config stream", {{"name", name}});
    {
      core::MutexLock lock(mu_);
      if (monitored_.contains(name)) {
        log_.debug("ignoring add of existing monitored config", {{"name", name}});
        return;
      }
      monitored_.emplace(name, monitoredConfig{name, std::move(handler), {}});
    }
    updates_.send(run_ctx_, configStreamUpdate{name, false});
    WakeForUpdates();
  }

  void Remove(const std::string& name) {
    log_.debug("remove config stream", {{"name", name}});
    {
      core::MutexLock lock(mu_);
      if (monitored_.erase(name) == 0) {
        log_.debug("ignoring remove of non-existent monitored config", {{"name", name}});
        return;
      }
    }
    updates_.send(run_ctx_, configStreamUpdate{name, true});
    WakeForUpdates();
  }

  // Tells the running attempt's main loop that changes wait in updates_.
  void WakeForUpdates() {
    core::MutexLock lock(mu_);
    if (current_ != nullptr) {
      current_->inbox.try_send(AttemptEvent(UpdatesPending{}));
    }
  }

  Status Dial() {
    const std::string target = Address().Host;
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // No bandwidth probe: it sizes the receive window for bulk transfers,
    // and the stream brings only configuration and heartbeats; at idle it
    // costs a ping, its answer and a timer of gRPC's after every heartbeat.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    for (const auto& option : options_.dial_options) {
      option(args);
    }
    clientkit::common::SetReconnectBackoff(args);
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (ConfigTransport(target) == clientkit::common::Transport::kPlainText) {
      log_.info("config receiver is using insecure transport for private ip");
      creds = grpc::InsecureChannelCredentials();
    } else {
      creds = grpc::SslCredentials(grpc::SslCredentialsOptions{});
    }
    if (target.empty()) {
      return Fail("failed to dial config server: empty address");
    }
    channel_ = grpc::experimental::CreateCustomChannelWithInterceptors(
        target, creds, args, networker::StatsInterceptors(networker::NewGRPCStatsHandler(*this)));
    if (!channel_) {
      return Fail("failed to dial config server {}", target);
    }
    stub_ = pb::ConfigReceiver::NewStub(channel_);
    // The watch lasts until the networker part ends, after this object's
    // members are gone: it keeps a logger of its own.
    service_stream::LogConnectionStates(run_ctx_, *this, log_, channel_);
    return Ok();
  }

  void StartRemote() {
    tasks_.spawn("cfg-attributes", [this](const Context& run) { ReportAttributes(run); });
    tasks_.spawn("cfg-stream", [this](const Context& run) { StreamLoop(run); });
    log_.info("started config receiving");
  }

  // ---- attributes ---------------------------------------------------------

  std::map<std::string, std::string> Attributes() {
    std::string build;
    std::string release;
    std::string version;
    if (auto registry = dependency::FromContext(run_ctx_)) {
      if (auto host = dependency::GetFromRegistry<types::Host>(*registry); host && host->Version()) {
        build = host->Version()->Build();
        release = host->Version()->Release();
        version = host->Version()->Version();
      }
    }
    return {{"host.architecture", BuildArchitecture()},
            {"host.os", "linux"},
            {"agent.build", build},
            {"agent.release", release},
            {"agent.version", version},
            {"host.pid", std::to_string(::getpid())},
            {"host.fingerprint", MachineFingerprint(options_.machine_id_paths)}};
  }

  Status SendAttributes() {
    pb::SetAttributesRequest request;
    for (const auto& [key, value] : Attributes()) {
      auto* attribute = request.add_attributes();
      attribute->set_key(key);
      attribute->set_value(value);
    }
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + options_.attributes_timeout);
    for (const auto& creds : GetAuthCallOpts()) {
      call.set_credentials(creds);
    }
    auto cancel = run_ctx_.on_cancel([&call] { call.TryCancel(); });
    pb::SetAttributesResponse response;
    const grpc::Status status = stub_->SetAttributes(&call, request, &response);
    cancel.reset();
    if (!status.ok()) {
      HandleGRPCErrorCommon(&status);
      return Fail("rpc error: code = {} desc = {}", networker::CodeName(status.error_code()), status.error_message());
    }
    if (response.status() != pb::SUCCESS) {
      return Fail("failed to set attributes; received status '{}'", StatusName(response.status()));
    }
    return Ok();
  }

  void ReportAttributes(const Context& run) {
    core::Backoff backoff(options_.backoff_min, options_.backoff_max);
    while (core::WaitUntilBackoffComplete(run, backoff)) {
      auto sent = SendAttributes();
      if (sent) {
        return;
      }
      log_.error("failed to send robot attributes", {{"err", sent.error()}});
    }
  }

  // ---- the stream loop ----------------------------------------------------

  void StreamLoop(const Context& run) {
    service_stream::RunRedial(run, *this, log_,
                              {.backoffMin = options_.backoff_min,
                               .backoffMax = options_.backoff_max,
                               .backoffGiveUp = "exiting listen for config stream",
                               .authGiveUp = "exiting listen for config stream while waiting for auth",
                               .attempt = [&](core::Backoff& backoff) { OneAttempt(run, backoff); }});
  }

  void OneAttempt(const Context& run, core::Backoff& backoff) {
    auto attempt = std::make_unique<Attempt>();
    std::tie(attempt->ctx, attempt->cancel) = WithCancel(run);
    attempt->watchdog = std::make_unique<service_stream::Watchdog>(options_.watchdog_period);
    if (auto opened = Open(*attempt); !opened) {
      if (!attempt->ctx.done() && suppress_->Do(opened.error().what())) {
        log_.warn("couldn't register receiver", {{"err", opened.error()}});
      }
      attempt->Stop();
      return;
    }
    suppress_->ResetAll();
    RunAttempt(*attempt, run, backoff);
    attempt->Stop();
  }

  // Waits for a usable connection and opens the stream. A connection in
  // transient failure is waited for too: gRPC tries again by itself at least
  // every reconnect ceiling, and the stream opens as soon as the link is
  // back instead of a further back-off later. The failure is logged once per
  // distinct text, as a failed open is. A channel shut down is an error here,
  // as is an attempt that ended meanwhile.
  Status Open(Attempt& attempt) {
    auto state = channel_->GetState(true);
    bool reported = false;
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_SHUTDOWN) {
        return Fail("failed to register receiver: connection {}", networker::StateName(state));
      }
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE && !reported) {
        reported = true;
        const Error failed(fmt::format("failed to register receiver: connection {}", networker::StateName(state)));
        if (suppress_->Do(failed.what())) {
          log_.warn("couldn't register receiver", {{"err", failed}});
        }
      }
      if (attempt.ctx.done()) {
        return Fail(Error(attempt.ctx.status().error()), "failed to register receiver");
      }
      (void)networker::AwaitStateChange(attempt.ctx, *channel_, state);
      state = channel_->GetState(true);
    }
    // A failed write is told to the main loop, which ends the attempt; only
    // one that timed out is cancelled by the session itself.
    attempt.session = std::make_unique<Session>(
        attempt.ctx, attempt.cancel,
        service_stream::SessionFailures{.cancelOnTimeOutOnly = true, .notOpened = "failed to register receiver"});
    return attempt.session->Open(*channel_, GetAuthCallOpts(), [this](grpc::ClientContext* call, grpc::CompletionQueue* cq) {
      return stub_->PrepareAsyncRegisterReceiver(call, cq);
    });
  }

  void RunAttempt(Attempt& a, const Context& run, core::Backoff& backoff) {
    a.session->Run([this, &a](pb::ConfigStreamResponse message) { return Received(a, std::move(message)); },
                   [this, &a](std::optional<grpc::Status> end) { Ended(a, end); });
    {
      core::MutexLock lock(mu_);
      current_ = &a;
    }

    // The watchdog posts into the inbox; it and the heartbeats are stopped
    // before the attempt (and its inbox) goes. The heartbeats keep the
    // process's shared phase of their period, so that they fall due with the
    // other streams' and the timer thread wakes once for all of them.
    a.watchdog->Start([&a] { a.inbox.try_send(AttemptEvent(WatchdogTick{})); });
    core::Ticker heartbeat(
        std::chrono::duration_cast<core::Ticker::Clock::duration>(options_.heartbeat_period),
        [this, &a] { SendHeartbeat(a); }, core::Ticker::Phase::kShared);
    MainLoop(a, run, backoff);
    {
      core::MutexLock lock(mu_);
      current_ = nullptr;
    }
    heartbeat.stop();
    a.watchdog->Stop();
  }

  // On the timer thread: a heartbeat's write is started, its outcome told
  // on the stream queue's; a failed one cancels the attempt.
  void SendHeartbeat(Attempt& a) {
    if (a.ctx.done()) {
      return;
    }
    pb::ConfigRequest request;
    request.mutable_heartbeat();
    log_.trace("send heartbeat");
    (void)a.session->Beat(std::move(request), options_.write_timeout, [this, &a](const Status& written) {
      if (!written) {
        (void)SendFailed(a, written.error());
        a.cancel();
      }
    });
  }

  void MainLoop(Attempt& a, const Context& run, core::Backoff& backoff) {
    while (true) {
      auto event = a.inbox.receive(a.ctx);
      if (!event) {
        if (!run.done()) {
          log_.warn("config stream context cancelled");
        }
        return;
      }
      const service_stream::LoopIdle::Handling handling(a.idle);
      if (std::holds_alternative<WatchdogTick>(*event)) {
        if (!a.watchdog->Confirm()) {
          continue;  // messages handled since put it off
        }
        log_.error("config stream watchdog strike");
        a.cancel();
        return;
      }
      if (std::holds_alternative<UpdatesPending>(*event)) {
        if (a.healthy && !ForwardUpdates(a)) {
          a.cancel();
        }
        continue;
      }
      const auto& message = std::get<pb::ConfigStreamResponse>(*event);
      a.watchdog->Heard();
      backoff.Reset();
      if (!a.healthy) {
        updates_.clear();
        if (auto registered = SendRegistrations(a); !registered) {
          log_.warn("couldn't send existing config registrations", {{"err", registered.error()}});
          a.cancel();
          continue;
        }
        log_.info("config stream healthy");
        a.healthy = true;
        // Changes made since the list above was taken follow it.
        if (!ForwardUpdates(a)) {
          a.cancel();
          continue;
        }
      }
      if (message.has_settings()) {
        const pb::ConfigRequest ack = ApplySettings(message.settings());
        if (auto sent = Send(a, ack); !sent) {
          log_.warn("failed to send config stream acknowledgement", {{"err", sent.error()}});
          a.cancel();
        }
      }
    }
  }

  // ---- the attempt's tasks ------------------------------------------------

  // On the stream queue's thread: one message read, handed to the main
  // loop in arrival order. True reads on.
  bool Received(Attempt& a, pb::ConfigStreamResponse message) {
    suppress_->Reset(std::string(kStreamClosedKey));
    if (message.has_heartbeat()) {
      log_.trace("received heartbeat stream message", {{"message", message.ShortDebugString()}});
      if (a.healthy.load() && a.idle.Idle(a.inbox.size())) {
        a.watchdog->Heard();
        return true;  // the loop has nothing to do for it
      }
    } else if (message.has_settings()) {
      log_.debug("received settings stream message", {{"message", Redacted(message)}});
    } else {
      log_.warn("received unexpected stream message", {{"message", message.ShortDebugString()}});
      return true;
    }
    // The inbox is unbounded: this fails only once the attempt has ended.
    return a.inbox.try_send(AttemptEvent(std::move(message)));
  }

  // On the stream queue's thread: the stream ended by itself (end holds its
  // status) or with the attempt (no status). A clean end leaves the main
  // loop to find it on its next write; a failure ends the attempt.
  void Ended(Attempt& a, const std::optional<grpc::Status>& end) {
    if (!end || a.ctx.done()) {
      return;
    }
    if (end->ok()) {
      log_.debug("EOF on config stream");
      return;
    }
    suppress_->DoLogAtLevel(log_, std::string(kStreamClosedKey), kLevelWarn, kLevelDebug).Msg("config stream closed");
    ClassifyAndLog(&*end, Error("failed to receive config stream message"));
    a.cancel();
  }

  // Sends every group change waiting in updates_, in order; false once a
  // send failed (the rest stay for the next stream's list).
  bool ForwardUpdates(Attempt& a) {
    while (auto update = updates_.try_receive()) {
      if (!SendRegistration(a, update->name, update->unsubscribe)) {
        return false;
      }
    }
    return true;
  }

  // ---- sending --------------------------------------------------------------

  // Writes one request; only the main loop writes, so writes go out one at
  // a time, in the order they were asked for. A write that the link cannot
  // take within the write limit ends the call.
  Status Send(Attempt& a, const pb::ConfigRequest& request) {
    if (a.ctx.done()) {
      return Fail(Error(a.ctx.status().error()), "failed to send config request");
    }
    auto written = a.session->Send(request, options_.write_timeout);
    if (written) {
      return Ok();
    }
    return SendFailed(a, written.error());
  }

  // The failure of a write, said on the log.
  Status SendFailed(Attempt& a, const Error& error) {
    if (error.is(service_stream::ErrStreamSendTimedOut)) {
      log_.warn("timeout attempting to send request");
      return Fail("timeout waiting on tcp send buffer");
    }
    if (a.ctx.done()) {
      return Fail(Error(a.ctx.status().error()), "failed to send config request");
    }
    log_.error("config request failed with EOF");
    return Fail(ErrEndOfStream);
  }

  Status SendRegistration(Attempt& a, const std::string& name, bool unsubscribe) {
    pb::ConfigRequest request;
    auto* parameters = request.mutable_parameters();
    parameters->set_configgroup(name);
    parameters->set_unsubscribe(unsubscribe);
    log_.debug("send stream parameters", {{"config-group", name}, {"unsubscribe", unsubscribe}});
    return Send(a, request);
  }

  Status SendRegistrations(Attempt& a) {
    std::vector<std::string> names;
    {
      core::MutexLock lock(mu_);
      for (const auto& [name, config] : monitored_) {
        names.push_back(name);
      }
    }
    for (const auto& name : names) {
      if (auto sent = SendRegistration(a, name, false); !sent) {
        return sent;
      }
    }
    return Ok();
  }

  void ClassifyAndLog(const grpc::Status* status, const Error& err) {
    const std::string key(kRxStreamErrorKey);
    if (status == nullptr) {
      suppress_->DoLogAtLevel(log_, key, kLevelError, kLevelDebug).Msg("unknown error", {{"err", err}});
      return;
    }
    HandleGRPCErrorCommon(status);
    std::string_view message = "unknown grpc error";
    if (status->error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      message = "deadline exceeded";
    } else if (status->error_code() == grpc::StatusCode::UNAVAILABLE) {
      message = "service unavailable";
    }
    const Error wrapped(err.what() + ": " + status->error_message());
    suppress_->DoLogAtLevel(log_, key, kLevelError, kLevelDebug)
        .Msg(message, {{"code", static_cast<int>(status->error_code())}, {"err", wrapped}});
  }

  // ---- settings -------------------------------------------------------------

  pb::ConfigRequest ApplySettings(const pb::ConfigGroupSettings& settings) {
    pb::ConfigRequest request;
    auto* ack = request.mutable_ack();
    ack->set_configgroup(settings.configgroup());
    ack->set_profile(settings.profile());
    ack->set_version(settings.version());
    ack->set_dateapplied(settings.dateupdated());

    std::shared_ptr<RemoteUpdateHandler> handler;
    {
      core::MutexLock lock(mu_);
      if (auto it = monitored_.find(settings.configgroup()); it != monitored_.end()) {
        handler = it->second.handler;
        auto& d = it->second.lastUpdateData;
        d.Version = settings.version();
        d.Profile = settings.profile();
        d.User = settings.username();
        d.Changed = settings.dateupdated() * 1'000'000;
        d.Received =
            std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now().time_since_epoch()).count();
      }
    }
    if (!handler) {
      log_.warn("received an unknown configuration group", {{"config", settings.configgroup()}});
      ack->set_status(pb::ERROR_UNKNOWN);
      ack->set_msg("unknown configuration group");
      LogAck(*ack);
      return request;
    }

    static_assert(kMaxItemNestingDepth + 2 == cbor::kMaxNestingDepth);
    // An item nested deeper than the group's file can hold is refused before
    // any tree is built (every walk of a tree recurses once per level, and a
    // push of a hundred thousand levels would overflow the stack); the whole
    // push is then answered as failed. An item the answer calls applied must
    // also be stored: see kMaxItemNestingDepth.
    for (const auto& [key, raw] : settings.items()) {
      if (canonical_json::NestingDepth(raw, kMaxItemNestingDepth) > kMaxItemNestingDepth) {
        const Error error(fmt::format("config item \"{}\" is nested deeper than {} levels", key,
                                      kMaxItemNestingDepth));
        log_.error("failed to unmarshal received config item",
                   {{"payloadBytes", raw.size()}, {"item", key}, {"err", error}});
        ack->set_status(pb::ERROR_UNKNOWN);
        ack->set_msg("failed to apply config: " + error.what());
        {
          core::MutexLock lock(mu_);
          if (auto it = monitored_.find(settings.configgroup()); it != monitored_.end()) {
            it->second.lastUpdateData.Status = "failed";
          }
        }
        LogAck(*ack);
        return request;
      }
    }
    auto items = std::make_shared<nlohmann::json>(nlohmann::json::object());
    for (const auto& [key, raw] : settings.items()) {
      if (auto parsed = canonical_json::Parse(raw)) {
        (*items)[key] = std::move(*parsed);
      } else {
        // Items of the credentials group hold secrets: the log names the
        // item and the size of its text, never the text.
        log_.error("failed to unmarshal received config item",
                   {{"payloadBytes", raw.size()}, {"item", key}, {"err", parsed.error()}});
      }
    }
    RemoteUpdate update{
        .Profile = settings.profile(),
        .Version = settings.version(),
        .Username = settings.username(),
        .Modified = std::chrono::system_clock::time_point(std::chrono::milliseconds(settings.dateupdated())),
        .Items = items,
    };
    const auto applied = handler->ApplyRemoteUpdate(run_ctx_, update);

    std::string outcome;
    if (!applied) {
      outcome = "failed";
      ack->set_status(pb::ERROR_UNKNOWN);
      ack->set_msg("failed to apply config: " + applied.error().what());
    } else if (*applied) {
      outcome = "applied";
      ack->set_status(pb::SUCCESS);
    } else {
      outcome = "no-change";
      ack->set_status(pb::SUCCESS);
      ack->set_msg("no changes to existing local config");
    }
    {
      core::MutexLock lock(mu_);
      if (auto it = monitored_.find(settings.configgroup()); it != monitored_.end()) {
        it->second.lastUpdateData.Status = outcome;
      }
    }
    LogAck(*ack);
    return request;
  }

  void LogAck(const pb::ConfigGroupAck& ack) {
    log_.debug("send stream acknowledgement", {{"config-group", ack.configgroup()},
                                                {"profile", ack.profile()},
                                                {"version", ack.version()},
                                                {"status", StatusName(ack.status())},
                                                {"statusMsg", ack.msg()},
                                                {"data", ack.dateapplied()}});
  }

  logging::Logger log_;
  const bool local_;
  const EdmundOptions options_;
  std::shared_ptr<types::Suppression> suppress_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::ConfigReceiver::Stub> stub_;

  core::Mutex mu_;
  std::map<std::string, monitoredConfig> monitored_ TARVO_GUARDED_BY(mu_);
  std::vector<CancelCallback> removal_hooks_ TARVO_GUARDED_BY(mu_);
  // The attempt whose main loop forwards group changes, while one runs.
  Attempt* current_ TARVO_GUARDED_BY(mu_) = nullptr;

  core::Channel<configStreamUpdate> updates_;
  Context run_ctx_;
  TaskGroup tasks_;  // last: its tasks use everything above
};

// What the registry's network statistics groups hold: a weak view of the
// manager, so that the store (which the manager's contexts carry) does not
// keep the manager alive.
class NetworkerView final : public networker::Networker, public networker::GRPCNetworker {
 public:
  explicit NetworkerView(std::weak_ptr<EdmundManager> manager) : manager_(std::move(manager)) {}
  std::shared_ptr<types::ComponentName> ComponentName() override {
    auto m = manager_.lock();
    return m ? m->DefaultGRPCNetworker::ComponentName() : nullptr;
  }
  networker::NetworkerStats Stats(time::TimePoint now) override {
    auto m = manager_.lock();
    return m ? m->Stats(now) : networker::NetworkerStats{};
  }
  networker::GRPCStats GRPCStats(time::TimePoint now) override {
    auto m = manager_.lock();
    return m ? m->GRPCStats(now) : networker::GRPCStats{};
  }

 private:
  std::weak_ptr<EdmundManager> manager_;
};

// Joins the groups Networker and GRPCNetworker for ctx's lifetime (the
// registry gives groups a lifetime that carries none of ctx's values); a
// store without a group skips it.
void JoinNetworkerGroups(const Context& ctx, const std::shared_ptr<EdmundManager>& manager) {
  registry::Register(ctx, std::make_shared<NetworkerView>(manager));
}

}  // namespace

std::shared_ptr<RemoteConfigManager> NewEdmundManager(const Context& ctx, const logging::Logger& log, bool local,
                                                      EdmundOptions options) {
  auto manager = std::make_shared<EdmundManager>(ctx, log, local, std::move(options));
  manager->Init(ctx);
  JoinNetworkerGroups(ctx, manager);
  manager->Start(ctx);
  return manager;
}

RemoteConfigManagerFactory EdmundManagerFactory(EdmundOptions options) {
  return [options = std::move(options)](const Context& ctx, const logging::Logger& log, bool local) {
    return NewEdmundManager(ctx, log, local, options);
  };
}

}  // namespace tarvo::config::remote
