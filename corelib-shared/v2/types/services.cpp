#include "corelib-shared/v2/types/services.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control_json.h"
#include "corelib-shared/v2/types/services_json.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/task.h"
#include "corelib/dependency/dependency.h"
#include "corelib/duration/duration.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/strings.h"
#include "corelib/utility/utility.h"

namespace tarvo::types {

// ---------------------------------------------------------------------------
// Small shared types

std::string ActionTypeString(std::uint32_t type) {
  switch (type) {
    case ActionTypeService: return "service";
    case ActionTypeCommand: return "command";
    case ActionTypeControl: return "control";
    default: return "unknown";
  }
}

std::string Duration::String() const { return duration::Format(value); }

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (auto d = duration::Parse(text)) {
    return *d;
  }
  // A decimal count of milliseconds, with an optional sign.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') {
      return Fail("parsing \"{}\": invalid syntax", text);
    }
  }
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Fail("parsing \"{}\": invalid syntax", text);
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail("parsing \"{}\": value out of range", text);
  }
  constexpr std::int64_t kNsPerMs = 1'000'000;
  if (ms > std::numeric_limits<std::int64_t>::max() / kNsPerMs ||
      ms < std::numeric_limits<std::int64_t>::min() / kNsPerMs) {
    return Fail("parsing \"{}\": value out of range", text);
  }
  return std::chrono::nanoseconds(ms * kNsPerMs);
}

std::string Hash(std::string_view bytes) { return strings::Md5Hex(bytes); }

Result<StreamHash> HashWithReader(std::istream& in) {
  strings::Md5 digest;
  StreamHash out;
  char buf[32 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    const auto n = in.gcount();
    if (n > 0) {
      digest.Update(std::string_view(buf, static_cast<std::size_t>(n)));
      out.Bytes += static_cast<std::uint64_t>(n);
    }
    if (in.bad()) {
      return Fail(Error("stream read error"), "failed to read file");
    }
  }
  out.Digest = utility::HexEncode(digest.Sum());
  return out;
}

Result<std::string> MapToString(const nlohmann::json& map) {
  auto text = canonical_json::Encode(map);
  if (!text) {
    return Fail(std::move(text.error()), "failed to marshal map to json");
  }
  return text;
}

void ResetTimer(Timer& timer, Timer::Clock::duration d, std::function<void()> fn) { timer.reset(d, std::move(fn)); }

namespace {

// What a MustComplete call and its deadline share.
struct WatchState {
  core::Mutex mu;
  bool done TARVO_GUARDED_BY(mu) = false;  // the operation returned
};

}  // namespace

void MustComplete(const std::function<void()>& op, std::chrono::nanoseconds limit,
                  const std::function<void()>& on_timeout) {
  auto state = std::make_shared<WatchState>();
  // The limit counts from here. The deadline is a timer on the process's
  // timer thread, so an operation that returns in time costs no thread; only
  // a late one starts a thread for on_timeout, which may take long and so
  // must not run on the timer thread. That thread is handed to the process's
  // reaper at once: this call returns when op returns. Only when the system
  // refuses it does on_timeout run on the timer thread.
  Timer deadline(std::chrono::duration_cast<Timer::Clock::duration>(limit), [state, on_timeout] {
    {
      core::MutexLock lock(state->mu);
      if (state->done) {
        return;
      }
    }
    TaskGroup late(Context::Background(), "must-complete");
    if (late.spawn([on_timeout](const Context&) {
          if (on_timeout) {
            on_timeout();
          }
        })) {
      late.abandon();  // the reaper joins it once on_timeout has returned
    } else if (on_timeout) {
      // No thread to be had: the late operation's watchdog still acts, on
      // the timer thread, which it holds meanwhile.
      on_timeout();
    }
  });
  // Tells the deadline that op returned, also when op throws; stopping the
  // timer waits for a deadline callback in progress.
  struct Finish {
    WatchState& state;
    Timer& deadline;
    ~Finish() {
      {
        core::MutexLock lock(state.mu);
        state.done = true;
      }
      deadline.stop();
    }
  } finish{*state, deadline};
  op();
}

Result<url::URL> ParseAddress(std::string_view address, std::string_view default_scheme) {
  if (address.find("://") != std::string_view::npos) {
    return url::Parse(address);
  }
  url::URL u;
  u.Scheme = std::string(default_scheme);
  if (address.find(':') == std::string_view::npos) {
    u.Host = std::string(address);
    return u;
  }
  auto hp = url::SplitHostPort(address);
  if (!hp) {
    return Fail(std::move(hp.error()));
  }
  const std::string host = hp->Host.find(':') != std::string::npos ? "[" + hp->Host + "]" : hp->Host;
  u.Host = host + ":" + hp->Port;
  return u;
}

// ---------------------------------------------------------------------------
// Host, directories, platform addresses

namespace {

class hostVersion final : public HostVersion {
 public:
  hostVersion(std::string version, std::string build, std::string release)
      : version_(std::move(version)), build_(std::move(build)), release_(std::move(release)) {}
  std::string Build() const override { return build_; }
  std::string Release() const override { return release_; }
  std::string String() const override { return version_; }
  std::string Version() const override { return version_; }

 private:
  std::string version_;
  std::string build_;
  std::string release_;
};

class host final : public Host {
 public:
  explicit host(std::shared_ptr<HostVersion> version) : version_(std::move(version)) {}
  std::shared_ptr<HostVersion> Version() const override { return version_; }

 private:
  std::shared_ptr<HostVersion> version_;
};

class paths final : public Paths {
 public:
  paths(std::string config, std::string cache, std::string temp)
      : config_(std::move(config)), cache_(std::move(cache)), temp_(std::move(temp)) {}
  std::string Cache() const override { return cache_; }
  std::string Config() const override { return config_; }
  std::string Temp() const override { return temp_; }

 private:
  std::string config_;
  std::string cache_;
  std::string temp_;
};

class platformUri final : public PlatformURI {
 public:
  platformUri(url::URL rest, url::URL grpc, url::URL ntp, url::URL portal)
      : rest_(std::move(rest)), grpc_(std::move(grpc)), ntp_(std::move(ntp)), portal_(std::move(portal)) {}
  url::URL GRPC() const override { return grpc_; }
  url::URL NTP() const override { return ntp_; }
  url::URL Portal() const override { return portal_; }
  url::URL REST() const override { return rest_; }

 private:
  url::URL rest_;
  url::URL grpc_;
  url::URL ntp_;
  url::URL portal_;
};

}  // namespace

std::shared_ptr<Host> NewHost(std::string version, std::string build, std::string release) {
  return std::make_shared<host>(
      std::make_shared<hostVersion>(std::move(version), std::move(build), std::move(release)));
}

std::shared_ptr<Paths> NewPaths(std::string config, std::string cache, std::string temp) {
  return std::make_shared<paths>(std::move(config), std::move(cache), std::move(temp));
}

Result<std::shared_ptr<PlatformURI>> NewPlatformURI(std::string_view rest, std::string_view grpc, std::string_view ntp,
                                                    std::string_view portal) {
  auto r = ParseAddress(rest, "https");
  if (!r) return Fail(std::move(r.error()));
  auto g = ParseAddress(grpc, "dns");
  if (!g) return Fail(std::move(g.error()));
  auto n = ParseAddress(ntp, "ntp");
  if (!n) return Fail(std::move(n.error()));
  auto p = ParseAddress(portal, "https");
  if (!p) return Fail(std::move(p.error()));
  return std::shared_ptr<PlatformURI>(
      std::make_shared<platformUri>(std::move(*r), std::move(*g), std::move(*n), std::move(*p)));
}

// ---------------------------------------------------------------------------
// Robot health and readiness

std::string RobotHealthString(std::uint32_t health) {
  switch (health) {
    case RobotHealthNormal: return "normal";
    case RobotHealthAbnormal: return "abnormal";
    case RobotHealthCritical: return "critical";
    default: return "unknown";
  }
}

std::string RobotReadinessString(std::uint32_t readiness) {
  switch (readiness) {
    case RobotReadinessIdle: return "idle";
    case RobotReadinessBusy: return "busy";
    default: return "unknown";
  }
}

namespace {

// The value of one of the two status scales: what, its largest value and its
// names by value.
Result<std::uint32_t> ParseStatusValue(const nlohmann::json& value, std::string_view what, std::int64_t max,
                                       std::initializer_list<std::string_view> names) {
  auto out_of_range = [&](const std::string& shown) {
    return Fail("{}: {} out of range [{},{}]", what, shown, 0, max);
  };
  std::int64_t n = 0;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Beyond the 64-bit range (and NaN) a truncation has no value: out of range.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return out_of_range(fmt::format("{}", d));
    }
    n = static_cast<std::int64_t>(d);
  } else if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) {
      return out_of_range(std::to_string(u));
    }
    n = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    n = value.get<std::int64_t>();
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const std::string lower = strings::ToLower(text);
    std::uint32_t i = 0;
    for (std::string_view name : names) {
      if (lower == name) {
        return i;
      }
      ++i;
    }
    return Fail("{}: unknown string {}", what, canonical_json::LenientDump(nlohmann::json(text)));
  } else {
    return Fail("{}: unsupported type {}", what, value.type_name());
  }
  if (n < 0 || n > max) {
    return out_of_range(std::to_string(n));
  }
  return static_cast<std::uint32_t>(n);
}

class robotStatus final : public RobotStatus {
 public:
  robotStatus(RobotHealth health, RobotReadiness readiness) : health_(health), readiness_(readiness) {}
  RobotHealth Health() const override { return health_; }
  RobotReadiness Readiness() const override { return readiness_; }

 private:
  RobotHealth health_;
  RobotReadiness readiness_;
};

}  // namespace

Result<RobotHealth> ParseRobotHealth(const nlohmann::json& value) {
  auto v = ParseStatusValue(value, "robot health", 3, {"unknown", "normal", "abnormal", "critical"});
  if (!v) return Fail(std::move(v.error()));
  return static_cast<RobotHealth>(*v);
}

Result<RobotReadiness> ParseRobotReadiness(const nlohmann::json& value) {
  auto v = ParseStatusValue(value, "robot readiness", 2, {"unknown", "idle", "busy"});
  if (!v) return Fail(std::move(v.error()));
  return static_cast<RobotReadiness>(*v);
}

std::shared_ptr<RobotStatus> NewRobotStatus(RobotHealth health, RobotReadiness readiness) {
  return std::make_shared<robotStatus>(health, readiness);
}

// ---------------------------------------------------------------------------
// JSON forms

Result<Duration> DurationFromJSON(const nlohmann::json& j) {
  if (j.is_string()) {
    const auto& text = j.get_ref<const std::string&>();
    if (text.empty()) {
      return Duration();
    }
    auto d = duration::Parse(text);
    if (!d) return Fail(std::move(d.error()));
    return Duration(*d);
  }
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() &&
        j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail("invalid duration");
    }
    return Duration(std::chrono::nanoseconds(j.get<std::int64_t>()));
  }
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return Fail("invalid duration");
    }
    return Duration(std::chrono::nanoseconds(static_cast<std::int64_t>(d)));
  }
  return Fail("invalid duration");
}

void to_json(nlohmann::json& j, const Duration& d) { j = d.String(); }

void from_json(const nlohmann::json& j, Duration& d) {
  auto parsed = DurationFromJSON(j);
  if (!parsed) {
    throw nlohmann::json::other_error::create(501, parsed.error().what(), &j);
  }
  d = *parsed;
}

void to_json(nlohmann::json& j, const ActionConfig& action) {
  j = nlohmann::json::object();
  j["type"] = action.Type;
  j["uri"] = nlohmann::json::parse(ToJSON(action.URI));
  j["request"] = internal::EncodeBase64(action.Request);
  j["meta"] = action.Meta;
}

void from_json(const nlohmann::json& j, ActionConfig& action) {
  action = ActionConfig{};
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) action.Type = it->get<std::uint32_t>();
  if (auto it = j.find("uri"); it != j.end() && !it->is_null()) {
    auto uri = FromJSON(it->dump());
    if (!uri) {
      throw nlohmann::json::other_error::create(501, uri.error().what(), &*it);
    }
    action.URI = std::move(*uri);
  }
  if (auto it = j.find("request"); it != j.end() && !it->is_null()) {
    auto bytes = internal::DecodeBase64(it->get_ref<const std::string&>());
    if (!bytes) {
      throw nlohmann::json::other_error::create(501, bytes.error().what(), &*it);
    }
    action.Request = std::move(*bytes);
  }
  if (auto it = j.find("meta"); it != j.end() && !it->is_null()) {
    action.Meta = it->get<std::map<std::string, std::string>>();
  }
}

void to_json(nlohmann::json& j, const ManagedConfigDiagnosticInfo& info) {
  j = nlohmann::json::object();
  if (info.State == "running" && info.Retries == 0 && info.LastError.empty()) {
    return;
  }
  j["state"] = info.State;
  j["retries"] = info.Retries;
  j["lastError"] = info.LastError;
}

void from_json(const nlohmann::json& j, ManagedConfigDiagnosticInfo& info) {
  info = ManagedConfigDiagnosticInfo{};
  if (auto it = j.find("state"); it != j.end() && !it->is_null()) info.State = it->get<std::string>();
  if (auto it = j.find("retries"); it != j.end() && !it->is_null()) info.Retries = it->get<std::uint32_t>();
  if (auto it = j.find("lastError"); it != j.end() && !it->is_null()) info.LastError = it->get<std::string>();
}

void to_json(nlohmann::json& j, const DefinitionInfo& info) {
  j = nlohmann::json::object();
  j["mandatory"] = info.Mandatory;
  j["schema"] = info.Schema ? *info.Schema : nlohmann::json(nullptr);
}

void from_json(const nlohmann::json& j, DefinitionInfo& info) {
  info = DefinitionInfo{};
  if (auto it = j.find("mandatory"); it != j.end() && !it->is_null()) info.Mandatory = it->get<bool>();
  if (auto it = j.find("schema"); it != j.end() && !it->is_null()) {
    info.Schema = std::make_shared<const nlohmann::json>(*it);
  }
}

nlohmann::json RobotStatusToJSON(const RobotStatus& status) {
  return nlohmann::json{{"health", static_cast<std::uint32_t>(status.Health())},
                        {"readiness", static_cast<std::uint32_t>(status.Readiness())}};
}

Result<std::shared_ptr<RobotStatus>> RobotStatusFromJSON(const nlohmann::json& j) {
  try {
    std::uint32_t health = 0;
    std::uint32_t readiness = 0;
    if (!j.is_object()) {
      return Fail("robot status: expected an object, got {}", j.type_name());
    }
    if (auto it = j.find("health"); it != j.end() && !it->is_null()) health = it->get<std::uint32_t>();
    if (auto it = j.find("readiness"); it != j.end() && !it->is_null()) readiness = it->get<std::uint32_t>();
    return NewRobotStatus(static_cast<RobotHealth>(health), static_cast<RobotReadiness>(readiness));
  } catch (const nlohmann::json::exception& e) {
    return Fail("robot status: {}", e.what());
  }
}

// ---------------------------------------------------------------------------
// Actions, callers, controllers and subscribers

namespace {

const ErrorKind ErrNotInRegistry("unable to access item in dependency registry");

template <class T>
Result<std::shared_ptr<T>> Lookup(const std::function<std::shared_ptr<T>()>& get) {
  std::shared_ptr<T> v = get ? get() : nullptr;
  if (v == nullptr) {
    return Fail(ErrNotInRegistry);
  }
  return v;
}

logging::Logger LogOf(const ActionDeps& deps) { return deps.log ? deps.log() : logging::Nop(); }

std::string ResponseSummary(const CallableResponse& r) {
  return canonical_json::LenientDump(
      nlohmann::json{{"status", static_cast<std::uint32_t>(r.Status)}, {"msg", r.Msg}, {"txid", r.TxID}});
}

class defaultController final : public Controller {
 public:
  defaultController(const Context& ctx, ActionDeps deps) : ctx_(ctx), deps_(std::move(deps)) {}

  void Send(std::shared_ptr<ControlMessage> message, ControlAckCallback ack) override {
    auto router = Lookup(deps_.outward_control_router);
    if (!router) {
      // No router: the sender learns it from a failed final acknowledgement.
      if (ack) {
        const ControlAck failed{message ? message->TxID() : "", router.error().what(), false,
                                std::string(kControlAckStageFinal)};
        (void)ack(&failed);
      }
      return;
    }
    (*router)->RouteOutward(std::move(message), std::move(ack));
  }

 private:
  Context ctx_;
  ActionDeps deps_;
};

class defaultCaller final : public Caller {
 public:
  defaultCaller(const Context& ctx, ActionDeps deps) : ctx_(ctx), deps_(std::move(deps)) {}

  Result<CallableResponseQueue> Call(const Context& ctx, std::shared_ptr<CallableRequest> request) override {
    auto router = Lookup(deps_.outward_service_router);
    if (!router) return Fail(std::move(router.error()));
    return (*router)->RouteOutward(ctx, std::move(request));
  }

  Result<CallableResponse> CallAndHandleResponses(const Context& ctx,
                                                  std::shared_ptr<CallableRequest> request) override {
    const TarvoURIPtr endpoint = request ? request->Endpoint() : nullptr;
    const std::string uri = endpoint ? endpoint->ToCanonical() : std::string();
    auto queue = Call(ctx, std::move(request));
    if (!queue) return Fail(std::move(queue.error()));
    while (true) {
      auto r = (*queue)->receive(ctx);
      if (!r) {
        if (ctx.done()) return Fail(core::ErrCanceled);
        return Fail("service channel closed before success response received; uri: {}", uri);
      }
      switch (r->Status) {
        case CallableStatusSuccess: return std::move(*r);
        case CallableStatusFailed: return Fail("service failed; uri: {}, msg: {}", uri, r->Msg);
        case CallableStatusProgress: continue;
        case CallableStatusCancelled: return Fail("service cancelled; uri: {}, msg: {}", uri, r->Msg);
        default: return Fail("unknown response type received; uri: {}, msg: {}", uri, r->Msg);
      }
    }
  }

 private:
  Context ctx_;
  ActionDeps deps_;
};

class defaultSubscriber final : public Subscriber {
 public:
  defaultSubscriber(const Context& ctx, ActionDeps deps) : ctx_(ctx), deps_(std::move(deps)) {}

  Status Subscribe(const Context& ctx, const std::string& subscriber_id, const TarvoURI& pattern,
                   TelemetryCallback cb) override {
    auto router = Lookup(deps_.inward_telemetry_router);
    if (!router) return Fail(std::move(router.error()));
    return (*router)->Subscribe(ctx, subscriber_id, pattern, std::move(cb));
  }

 private:
  Context ctx_;
  ActionDeps deps_;
};

class defaultActioner final : public Actioner {
 public:
  defaultActioner(const Context& ctx, ActionDeps deps) : ctx_(ctx), deps_(std::move(deps)), tasks_(ctx) {}

  Status PerformAction(const Context& ctx, const ActionConfig& action) override {
    switch (action.Type) {
      case ActionTypeService: return CallService(ctx, action.URI, action.Request, action.Meta);
      case ActionTypeCommand: {
        std::map<std::string, std::string> params;
        if (!action.Request.empty()) {
          const auto failed = [&](Error err) -> Status {
            LogOf(deps_).error("error unmarshalling request into command params",
                               {{"request", action.Request}, {"uri", action.URI.ToCanonical()}, {"err", err}});
            return Fail(std::move(err));
          };
          auto j = canonical_json::Parse(action.Request);
          if (!j) {
            return failed(std::move(j.error()));
          }
          try {
            if (!j->is_null()) {
              params = j->get<std::map<std::string, std::string>>();
            }
          } catch (const nlohmann::json::exception& e) {
            return failed(Error(e.what()));
          }
        }
        return CallCommand(ctx, action.URI, params);
      }
      case ActionTypeControl: return SendControl(ctx, action.URI, action.Request, action.Meta);
      default: return Fail("unknown action type: {}", action.Type);
    }
  }

  Status CallService(const Context& ctx, const TarvoURI& service, std::string request,
                     const std::map<std::string, std::string>& meta) override {
    const logging::Logger log = LogOf(deps_);
    const std::string uri = service.ToCanonical();
    log.debug("starting service action...", {{"uri", uri}});
    auto tx = NewTxID(log, uri);
    if (!tx) return Fail(std::move(tx.error()));

    auto req = std::make_shared<DefaultCallableRequest>(std::make_shared<TarvoURI>(service.Copy()), std::move(request),
                                                        std::move(*tx), meta, time::Now());
    auto router = Lookup(deps_.inward_service_router);
    auto queue =
        router ? (*router)->RouteInward(ctx, std::move(req)) : Result<CallableResponseQueue>(Fail(router.error()));
    if (!queue) {
      log.error("error routing call in service action", {{"uri", uri}, {"err", queue.error()}});
      return Fail(std::move(queue.error()));
    }

    std::optional<CallableResponse> kept;
    while (true) {
      auto r = (*queue)->receive(ctx);
      if (!r) {
        if (ctx.done()) {
          Error err = ctx.status().error();
          log.error("context cancelled in service action", {{"uri", uri}, {"err", err}});
          return Fail(std::move(err));
        }
        break;  // closed
      }
      log.trace("service message received", {{"message", r->Msg}, {"status", static_cast<std::uint32_t>(r->Status)}});
      if (r->Status == CallableStatusProgress) {
        continue;
      }
      if (kept && kept->Status == CallableStatusFailed) {
        log.error("service continued sending status after reporting failure",
                  {{"uri", uri},
                   {"this", logging::RawJson{ResponseSummary(*r)}},
                   {"prev", logging::RawJson{ResponseSummary(*kept)}}});
        continue;
      }
      kept = std::move(*r);
    }

    std::optional<Error> failure;
    if (!kept) {
      failure = Error("response channel closed before status received");
    } else if (kept->Status != CallableStatusSuccess) {
      failure =
          Errorf("callable result non-success detected '{}': {}", static_cast<std::uint32_t>(kept->Status), kept->Msg);
    }
    if (failure) {
      log.error("error calling service", {{"uri", uri}, {"err", *failure}});
      return Fail(std::move(*failure));
    }
    log.debug("service completed successfully", {{"uri", uri}});
    return Ok();
  }

  Status CallCommand(const Context& ctx, const TarvoURI& command,
                     const std::map<std::string, std::string>& params) override {
    const logging::Logger log = LogOf(deps_);
    const std::string uri = command.ToCanonical();
    log.debug("starting command action...", {{"uri", uri}});
    auto tx = NewTxID(log, uri);
    if (!tx) return Fail(std::move(tx.error()));

    // The context's deadline on the agent clock, or 30 s from now.
    time::TimePoint deadline;
    if (auto ctx_deadline = ctx.deadline()) {
      const auto remaining =
          std::chrono::duration_cast<std::chrono::system_clock::duration>(*ctx_deadline - Context::Clock::now());
      const time::TimePoint host_deadline = core::WallClock::now() + remaining;
      deadline = host_deadline + std::chrono::duration_cast<std::chrono::system_clock::duration>(time::Offset());
      log.debug("using context deadline", {{"uri", uri},
                                           {"fromCtx", time::FormatRFC3339Nano(host_deadline)},
                                           {"dl", time::FormatRFC3339Nano(deadline)}});
    } else {
      deadline = time::Now() + std::chrono::seconds(30);
      log.debug("using deadline from default ttl", {{"uri", uri}, {"dl", time::FormatRFC3339Nano(deadline)}});
    }

    // Responses after the action returned are dropped: the queue is closed.
    auto queue = std::make_shared<Channel<CommandResponse>>();
    struct CloseOnReturn {
      Channel<CommandResponse>& q;
      ~CloseOnReturn() { q.close_discarding(); }
    } close_on_return{*queue};
    auto on_result = [queue, ctx](const CommandResponse& r) {
      if (!ctx.done()) {
        queue->send(r);
      }
    };

    auto executor = Lookup(deps_.commandable);
    Status started =
        executor ? (*executor)->StartCmd(*tx, command, params, deadline, on_result) : Status(Fail(executor.error()));
    if (!started) {
      log.error("error starting command", {{"uri", uri}, {"err", started.error()}});
      return started;
    }

    while (true) {
      auto r = queue->receive(ctx);
      if (!r) {
        if (ctx.done()) {
          Status stopped = (*executor)->StopCmd(*tx);
          if (!stopped) {
            log.error("error stopping command on ctx cancellation", {{"uri", uri}, {"err", stopped.error()}});
            return stopped;
          }
          return Fail(core::ErrCanceled);
        }
        Error err("response channel closed before command success received");
        log.error("error calling command", {{"uri", uri}, {"err", err}});
        return Fail(std::move(err));
      }
      log.trace("command message received", {{"message", r->Msg}, {"status", r->Status}});
      if (r->Status == CommandStatusSuccess) {
        log.debug("command completed successfully", {{"uri", uri}});
        return Ok();
      }
      if (IsIntermediateCommandStatus(r->Status)) {
        continue;
      }
      Error err = Errorf("command result non-success detected '{}': {}", r->Status, r->Msg);
      log.error("error calling command", {{"uri", uri}, {"err", err}});
      return Fail(std::move(err));
    }
  }

  Status SendControl(const Context& ctx, const TarvoURI& destination, std::string payload,
                     const std::map<std::string, std::string>& meta) override {
    const logging::Logger log = LogOf(deps_);
    const std::string uri = destination.ToCanonical();
    log.debug("started control action", {{"uri", uri}});
    auto tx = NewTxID(log, uri);
    if (!tx) return Fail(std::move(tx.error()));

    auto message = NewControlMessage(std::move(payload), meta, destination, std::move(*tx));

    // The acknowledgements, one at a time. The exchange's state outlives this
    // call: a router may still call the callback after the action ended.
    struct Exchange {
      core::Mutex mu;  // serialises the callback
      Channel<ControlAck> acks{0};  // unbuffered: a send returns once the caller has taken it
      std::optional<Error> recorded TARVO_GUARDED_BY(mu);
    };
    auto ex = std::make_shared<Exchange>();
    struct CloseOnReturn {
      Channel<ControlAck>& q;
      ~CloseOnReturn() { q.close_discarding(); }
    } close_on_return{ex->acks};

    ControlAckCallback on_ack = [ex, ctx, log](const ControlAck* ack) -> Status {
      core::MutexLock lock(ex->mu);
      if (ack == nullptr) {
        log.error("nil ack received");
        if (!ex->recorded) {
          ex->recorded = Error("nil ack received");
          ex->acks.close();
        }
        return Fail(*ex->recorded);
      }
      if (ctx.done()) {
        return Fail(core::ErrCanceled);
      }
      if (!ex->acks.send(ctx, *ack)) {
        if (ex->recorded) return Fail(*ex->recorded);
        return Fail(core::ErrCanceled);  // the caller's context ended or the action is over
      }
      return Ok();
    };

    auto controller = NewController(ctx_, deps_);
    tasks_.spawn([controller, message, on_ack](const Context&) { controller->Send(message, on_ack); });

    while (true) {
      auto ack = ex->acks.receive(ctx);
      if (!ack) {
        if (ctx.done()) {
          return Fail(core::ErrCanceled);
        }
        core::MutexLock lock(ex->mu);
        if (ex->recorded) return Fail(*ex->recorded);
        return Fail("response channel closed before control success received");
      }
      log.trace("control message received",
                {{"message", ack->Message}, {"stage", ack->Stage}, {"success", ack->Success}, {"uri", uri}});
      if (ack->Stage != kControlAckStageFinal) {
        continue;
      }
      if (ack->Success) {
        log.debug("control completed successfully", {{"uri", uri}});
        return Ok();
      }
      Error err = Errorf("control result non-success detected '{}': {}", ack->Stage, ack->Message);
      log.error("error sending control", {{"uri", uri}, {"err", err}});
      return Fail(std::move(err));
    }
  }

 private:
  static Result<std::string> NewTxID(const logging::Logger& log, const std::string& uri) {
    auto tx = randomid::GenerateRandomID();
    if (!tx) {
      log.error("error generating txid", {{"uri", uri}, {"err", tx.error()}});
    }
    return tx;
  }

  Context ctx_;
  ActionDeps deps_;
  TaskGroup tasks_;  // last: joined before the rest is destroyed
};

}  // namespace

std::shared_ptr<Actioner> NewActioner(const Context& ctx, ActionDeps deps) {
  return std::make_shared<defaultActioner>(ctx, std::move(deps));
}

std::shared_ptr<Caller> NewCaller(const Context& ctx, ActionDeps deps) {
  return std::make_shared<defaultCaller>(ctx, std::move(deps));
}

std::shared_ptr<Controller> NewController(const Context& ctx, ActionDeps deps) {
  return std::make_shared<defaultController>(ctx, std::move(deps));
}

std::shared_ptr<Subscriber> NewSubscriber(const Context& ctx, ActionDeps deps) {
  return std::make_shared<defaultSubscriber>(ctx, std::move(deps));
}

namespace {

// A lookup of T in the store that ctx carries, made at every call; null
// without a store.
template <class T>
std::function<std::shared_ptr<T>()> RegistryLookup(const Context& ctx) {
  return [ctx]() -> std::shared_ptr<T> {
    auto registry = dependency::FromContext(ctx);
    return registry ? dependency::GetFromRegistry<T>(*registry) : nullptr;
  };
}

}  // namespace

ActionDeps RegistryActionDeps(const Context& ctx) {
  ActionDeps deps;
  deps.log = [get = RegistryLookup<logging::Logger>(ctx)] {
    auto log = get();
    return log ? *log : logging::Nop();
  };
  deps.inward_service_router = RegistryLookup<InwardServiceRouter>(ctx);
  deps.outward_service_router = RegistryLookup<OutwardServiceRouter>(ctx);
  deps.outward_control_router = RegistryLookup<OutwardControlRouter>(ctx);
  deps.commandable = RegistryLookup<Commandable>(ctx);
  deps.inward_telemetry_router = RegistryLookup<InwardTelemetryRouter>(ctx);
  return deps;
}

std::shared_ptr<Actioner> NewActioner(const Context& ctx) { return NewActioner(ctx, RegistryActionDeps(ctx)); }
std::shared_ptr<Caller> NewCaller(const Context& ctx) { return NewCaller(ctx, RegistryActionDeps(ctx)); }
std::shared_ptr<Controller> NewController(const Context& ctx) { return NewController(ctx, RegistryActionDeps(ctx)); }
std::shared_ptr<Subscriber> NewSubscriber(const Context& ctx) { return NewSubscriber(ctx, RegistryActionDeps(ctx)); }

// ---------------------------------------------------------------------------
// Suppression

namespace {

class suppression final : public Suppression {
 public:
  bool Do(const std::string& key) override { return Let(key, std::nullopt); }

  LogEvent DoLogAtLevel(const logging::Logger& log, const std::string& key, logging::Level first_level,
                        logging::Level repeat_level) override {
    const bool first = Do(key);
    return LogEvent(log, logging::ConvertLevelToLoggerLevel(first ? first_level : repeat_level));
  }

  bool DoWithTimeout(const std::string& key, std::chrono::nanoseconds duration) override {
    return Let(key, Clock::now() + std::chrono::duration_cast<Clock::duration>(duration));
  }

  bool Done(const std::string& key) override {
    core::MutexLock lock(mu_);
    return !keys_.contains(key);
  }

  void Reset(const std::string& key) override {
    core::MutexLock lock(mu_);
    keys_.erase(key);
  }

  void ResetAll() override {
    core::MutexLock lock(mu_);
    keys_.clear();
  }

 private:
  using Clock = core::SteadyClock;

  // Records the key (with its expiry, if any) unless it is recorded and not
  // yet expired.
  bool Let(const std::string& key, std::optional<Clock::time_point> expiry) {
    core::MutexLock lock(mu_);
    if (auto it = keys_.find(key); it != keys_.end()) {
      if (!it->second || Clock::now() < *it->second) {
        return false;
      }
      keys_.erase(it);
    }
    keys_.emplace(key, expiry);
    return true;
  }

  core::Mutex mu_;
  // Key to the moment its suppression expires; none: until reset.
  std::map<std::string, std::optional<Clock::time_point>> keys_ TARVO_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Suppression> NewSuppression() { return std::make_shared<suppression>(); }

// ---------------------------------------------------------------------------
// Pending updates

namespace {

class pendingUpdate final : public PendingUpdate {
 public:
  pendingUpdate() { std::tie(signal_, fire_) = WithCancel(Context::Background()); }

  Context Pending() override {
    core::MutexLock lock(mu_);
    return signal_;
  }

  void Reset() override {
    core::MutexLock lock(mu_);
    if (fired_) {
      std::tie(signal_, fire_) = WithCancel(Context::Background());
      fired_ = false;
    }
  }

  void Set() override {
    CancelFunc fire;
    {
      core::MutexLock lock(mu_);
      if (fired_) return;
      fired_ = true;
      fire = fire_;
    }
    fire();  // outside the lock: waiters' callbacks may call back in
  }

 private:
  core::Mutex mu_;
  Context signal_ TARVO_GUARDED_BY(mu_);
  CancelFunc fire_ TARVO_GUARDED_BY(mu_);
  bool fired_ TARVO_GUARDED_BY(mu_) = false;
};

}  // namespace

std::shared_ptr<PendingUpdate> NewPendingUpdate() { return std::make_shared<pendingUpdate>(); }

std::pair<std::shared_ptr<PendingUpdate>, std::function<void()>> PendingUpdateGroup::Add() {
  auto watcher = std::make_shared<pendingUpdate>();
  {
    core::MutexLock lock(state_->watchersLock);
    state_->watchers.insert(watcher);
  }
  std::weak_ptr<Watchers> weak_state = state_;
  std::weak_ptr<PendingUpdate> weak_watcher = watcher;
  auto remove = [weak_state, weak_watcher] {
    auto state = weak_state.lock();
    auto w = weak_watcher.lock();
    if (state && w) {
      core::MutexLock lock(state->watchersLock);
      state->watchers.erase(w);
    }
  };
  return {watcher, remove};
}

void PendingUpdateGroup::Set() {
  std::vector<std::shared_ptr<PendingUpdate>> snapshot;
  {
    core::MutexLock lock(state_->watchersLock);
    snapshot.assign(state_->watchers.begin(), state_->watchers.end());
  }
  for (const auto& w : snapshot) {
    w->Set();
  }
}

}  // namespace tarvo::types
