/*
 * Runs a gateway that relays calls between registered receivers and callers over one gRPC server,
 * with an optional HTTP endpoint for web callers and an optional health server on the next port.
 * Configuring stores plain settings; starting builds the shared tables, the token check and the
 * three relay services, then opens the listeners. A periodic task watches live transactions and
 * prints statistics while the server runs. Two contexts steer the end: cancelling the run ends
 * callers at once, while receivers live on a base of their own until they have been hung up.
 * Ports, tables, storage and the health service are shared under mu_.
 */
#include "internal/components/int/service-gateway/component.h"

#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/server_interceptor.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib/auth/identity_provider.h"
#include "corelib/metrics/metrics.h"
#include "corelib/url/url.h"
#include "corelib/utility/utility.h"
#include "internal/components/int/service-gateway/health.h"
#include "internal/components/int/service-gateway/reflection.h"
#include "internal/shared/gateway/frame.h"
#include "internal/shared/grpc-web/adaptor.h"
#include "placemat/service-gateway/passes.h"

namespace tarvo::kinds::service_gateway {

namespace sg = placemat::service_gateway;
using logging::kErrorFieldName;
using types::v1::ComponentConfig;

namespace {

using namespace std::chrono_literals;

// The largest message received or sent.
constexpr int kMaxMessageBytes = 10'485'760;
// Serves both as the tick of the upkeep task and as the threshold in Upkeep for running a second
// round.
constexpr auto kMonitorPeriod = 1s;
// Checked on the monitor's ticks, not by a timer of its own, so a report can come somewhat later
// than five seconds after the last.
constexpr auto kStatsPeriod = 5s;
// Method label sets of the call metric: a client may name any method.
constexpr std::size_t kMaxMethodLabels = 1000;

// The server metrics step: each call counted by method and final code.
metrics::CounterFamily* HandledCalls() {
  // Registered once, on first use, and shared by every gateway in the process. A failed
  // registration is kept as null, so callers have to test the pointer; calls then go uncounted but
  // are still served.
  static metrics::CounterFamily* family = [] {
    auto made = metrics::DefaultRegistry().NewCounter(
        "service_gateway_grpc_server_handled_total", "Calls the service gateways' gRPC servers completed.",
        {"grpc_method", "grpc_code"});
    return made ? *made : nullptr;
  }();
  return family;
}

class CallMetrics final : public grpc::experimental::Interceptor {
 public:
  explicit CallMetrics(std::string method) : method_(std::move(method)) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The status is known at this hook, just before it is sent, so a call is counted by its final
    // outcome and not when it begins.
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      if (metrics::CounterFamily* family = HandledCalls()) {
        const auto code = static_cast<int>(methods->GetSendStatus().error_code());
        // The code label is the number as text: a call that ends OK is counted under its method
        // and "0". The "other" pair keeps made-up method names from growing the metric without
        // bound.
        family->WithLimit({method_, std::to_string(code)}, kMaxMethodLabels, {"other", "other"}).first.Inc();
      }
    }
    // Has to run for every hook point, counted or not, because the batch does not go on until the
    // interceptor lets it.
    methods->Proceed();
  }

 private:
  const std::string method_;
};

class CallMetricsFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned interceptor, one for each call. The null test matters
    // because a std::string cannot be built from a null pointer.
    return new CallMetrics(info->method() != nullptr ? info->method() : "");
  }
};

// Accepts only a whole decimal number from 0 to 65535. "80a" fails because parsing stops before
// the end, "+80" because from_chars takes no plus sign, and "70000" on the range test. In that
// last case value has already been overwritten, so callers must not use it after a false result.
bool IsPort(std::string_view text, int& value) {
  if (text.empty()) {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0 && value <= 65535;
}

std::string JoinHostPort(const std::string& host, int port) {
  // A colon inside the host marks an IPv6 address, which needs brackets to keep the port apart:
  // "::1" and 8080 give "[::1]:8080", while "localhost" gives "localhost:8080".
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace

C::C(std::optional<logging::Logger> root_log)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions()
                                    .OnlyConfigurableWhenStopped()
                                    .UnconfiguredStartLeaves(types::v1::ComponentStopped)
                                    .StartedByKind()
                                    .FailedStartLeaves(std::nullopt)
                                    .Logs("starting service gateway", "", "stopping service gateway...",
                                          "stopped service gateway")),
      root_log_(std::move(root_log)) {}

C::~C() {
  // Stopping here, while the object is still a complete C, lets the stop reach this class's
  // OnStop. It comes before the wait below because OnStop may spawn a hang-up task.
  if (State() == types::v1::ComponentStarting || State() == types::v1::ComponentStarted) {
    (void)Stop();
  }
  hang_ups_.wait();
  // The key set client outlives single runs, so it is shut down here and not in OnStop.
  if (jwks_ != nullptr) {
    jwks_->Shutdown();
  }
}

void C::SetConnectedCallsignStorage(std::shared_ptr<storage::ConnectedCallsignStorage> storage) {
  // The relay services are handed the storage when they are built, so a replacement made during a
  // run reaches them at the next start. Setting null makes that start fall back to the no-op
  // storage.
  core::MutexLock lock(mu_);
  storage_ = std::move(storage);
}

int C::GrpcPort() const {
  // Holds the port really bound, which differs from the configured one when that is 0 and the
  // system picks. It is 0 before a successful start and again after a stop.
  core::MutexLock lock(mu_);
  return grpc_port_;
}

int C::WebPort() const {
  core::MutexLock lock(mu_);
  return web_port_;
}

int C::HealthPort() const {
  core::MutexLock lock(mu_);
  return health_port_;
}

std::shared_ptr<sg::Tables> C::tables() const {
  // Null before the first start and after a stop. The returned pointer keeps the tables alive for
  // its holder even when OnStop drops the member.
  core::MutexLock lock(mu_);
  return tables_;
}

Status C::OnConfigure(const ComponentConfig& config) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  // Settings that are null or not an object are read as an empty object, so they end in the
  // ordinary error for the missing 'address'.
  const nlohmann::json& settings =
      config.Settings != nullptr && config.Settings->is_object() ? *config.Settings : kEmpty;
  if (const auto it = settings.find("name"); it != settings.end() && it->is_string() && !it->get<std::string>().empty()) {
    SetInstanceName(it->get<std::string>());
  }
  Log = Root().with(
      {{"component", std::string(kKind) + ":" + (InstanceName().empty() ? std::string(kKind) : InstanceName())}});
  // Has to follow the rebuilding of Log above, which starts again from the root logger and would
  // discard a level set earlier.
  if (const auto it = settings.find("logLevel"); it != settings.end() && it->is_number()) {
    Log = Log.with_level(logging::ConvertFloat64ToLoggerLevel(it->get<double>()));
  }
  const auto address = settings.find("address");
  if (address == settings.end() || !address->is_string()) {
    const Error error("missing mandatory config setting 'address'");
    Log.error("", {{kErrorFieldName, error}});
    return Fail(error);
  }
  const std::string configured = address->get<std::string>();
  auto parsed = url::Parse("http://" + configured);
  if (!parsed) {
    Log.error("could not parse address", {{kErrorFieldName, parsed.error()}});
    return std::unexpected(parsed.error());
  }
  int port = 0;
  if (!IsPort(parsed->Port(), port)) {
    const Error error(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", parsed->Port()));
    Log.error("could not parse port", {{kErrorFieldName, error}});
    return Fail(error);
  }
  address_ = configured;
  if (const auto it = settings.find("webAddress"); it != settings.end() && it->is_string()) {
    web_address_ = it->get<std::string>();
  } else {
    // The default is derived from the gRPC host and port, which is why the port has to be parsed
    // as a number before this point.
    web_address_ = gateway::DefaultWebAddress(parsed->Hostname(), port);
  }
  const auto web = settings.find("webGateway");
  web_gateway_ = web != settings.end() && web->is_boolean() && web->get<bool>();
  const auto auth = settings.find("authAddress");
  if (auth == settings.end() || !auth->is_string()) {
    const Error error("missing mandatory config setting 'authAddress'");
    Log.error("", {{kErrorFieldName, error}});
    return Fail(error);
  }
  auth_address_ = auth->get<std::string>();
  // Unlike the other switches, this one has no default here: when the setting is absent or not a
  // boolean, health_enable_ keeps its present value.
  if (const auto it = settings.find("health"); it != settings.end() && it->is_boolean()) {
    health_enable_ = it->get<bool>();
  }
  const auto cloud = settings.find("cloud");
  stage_ = cloud != settings.end() && cloud->is_boolean() && cloud->get<bool>() ? sg::pb::CLOUD_GATEWAY
                                                                                 : sg::pb::DEVICE_GATEWAY;
  const auto authenticate = settings.find("authenticate");
  // Authentication is on unless the setting is exactly the boolean false. A missing value, or the
  // string "false", leaves it on.
  req_auth_ = !(authenticate != settings.end() && authenticate->is_boolean() && !authenticate->get<bool>());
  const auto others = settings.find("allowUserTokensForRobots");
  // The opposite default to authentication: only the boolean true allows it.
  allow_user_tokens_for_robots_ = others != settings.end() && others->is_boolean() && others->get<bool>();
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  auto [run, cancel] = WithCancel(ctx);
  run_ = run;
  cancel_ = cancel;
  // Derived from the background context and not from ctx, so cancelling the run or the start
  // context leaves receivers connected. Only cancel_receivers_ ends this base.
  auto [receiversBase, cancelReceivers] = WithCancel(Context::Background());
  cancel_receivers_ = cancelReceivers;
  {
    core::MutexLock lock(mu_);
    // Each start gets new tables. A hang-up task left from an earlier stop holds its own pointer
    // to the old ones and cannot touch receivers of the new run.
    tables_ = std::make_shared<sg::Tables>();
    if (storage_ == nullptr) {
      storage_ = std::make_shared<storage::NoopStorage>();
    }
  }
  if (req_auth_ && jwks_ == nullptr) {
    // Made once and kept with the component: it fetches the key set on its
    // own schedule, so no caller waits for it.
    jwks_ = keyset::JwksClient::Start(auth_address_, std::string(auth::idp::kInternalAudience),
                                      auth::idp::ApiAudience(), std::string(auth::idp::kIssuer),
                                      keyset::Options{.log = Root().with({{"component", "JwksClient"}})});
  }
  check_ = std::make_shared<gateway::TokenCheck>(gateway::TokenCheck::Options{
      .authenticate = req_auth_, .codes = gateway::RefusalCodes::kUnknownAfterToken, .log = Log});
  // The client is null here if authentication has been off at every start so far.
  check_->SetClient(jwks_);
  // The receivers' streams run on their own base, the callers' on the run:
  // at the stop the callers end at once and the receivers are hung up.
  const auto admitOn = [check = check_](Context base) {
    return [check, base](grpc::CallbackServerContext* call) {
      return check->Check(ctxmeta::NewIncomingContext(base, *call));
    };
  };
  // A receiver is a robot offering its own services: it registers with
  // its own token.
  const auto admitRobotOn = [admitOn, robots = gateway::RobotOptions{.allow_other_tokens = allow_user_tokens_for_robots_,
                                                                     .log = Log}](Context base) {
    return [admit = admitOn(base), robots](grpc::CallbackServerContext* call) {
      return gateway::RobotsOwn(admit(call), *call, robots);
    };
  };
  sg::RelayOptions options{.tables = tables(),
                           .storage = [&] {
                             core::MutexLock lock(mu_);
                             return storage_;
                           }(),
                           .log = Log,
                           .stage = stage_,
                           .base = receiversBase,
                           .admit = admitRobotOn(receiversBase),
                           .tracing = tracing_};
  receivers_ = std::make_unique<sg::ReceiverService>(options);
  // From here on the options describe callers: streams are bound to the run, and the robot rule is
  // left out. The receiver service has to be built before this change; tables, storage and stage
  // stay the same for all three.
  options.base = run;
  options.admit = admitOn(run);
  callers_ = std::make_unique<sg::CallerService>(options);
  web_callers_ = std::make_unique<sg::WebCallerService>(options);
  // Needs the three services built above, since it registers them with the server.
  RunServer(run);
  if (health_enable_) {
    RunHealthServer(run);
  }
  return Ok();
}

// Failures are logged and end the function without an error to the caller, so OnStart still goes
// on to the health server.
void C::RunServer(const Context& run) {
  if (utility::IsPrivateIP(address_)) {
    Log.warn("private network detected; TLS disabled");
  }
  if (!req_auth_) {
    Log.warn("authorisation disabled; skipping auth check", {{"address", address_}});
  }
  grpc::ServerBuilder builder;
  // Keep-alive enforcement: a client may ping at most every 5 s, also with
  // no stream open; a ping after 5 s without activity, the connection
  // dropped when it is not answered within 5 s.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, gateway::kMaxConcurrentStreams);
  // The port is this gateway's alone.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The same bounds as every gateway's server.
  gateway::ApplyResourceQuota(builder, "gateway:" + InstanceName());
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> steps;
  steps.push_back(std::make_unique<CallMetricsFactory>());
  builder.experimental().SetInterceptorCreators(std::move(steps));

  auto split = url::SplitHostPort(address_);
  int port = -1;
  if (!split || !IsPort(split->Port, port)) {
    Log.error("invalid address when starting server", {{"address", address_}});
    return;
  }
  const std::string host = split->Host.empty() ? "0.0.0.0" : split->Host;
  // The builder keeps plain pointers to the services, so they must outlive the server. OnStop
  // therefore frees server_ before any of them.
  builder.RegisterService(receivers_.get());
  builder.RegisterService(callers_.get());
  builder.RegisterService(web_callers_.get());
  ReflectionOptions reflection{
      .services = {sg::pb::ServiceReceiver::service_full_name(), sg::pb::ServiceCaller::service_full_name(),
                   sg::pb::WebServiceCaller::service_full_name(),
                   ::grpc::reflection::v1alpha::ServerReflection::service_full_name(),
                   ::grpc::reflection::v1::ServerReflection::service_full_name()},
      .admit = [check = check_, run](const grpc::ServerContextBase& call) {
        return check->Check(ctxmeta::NewIncomingContext(run, call));
      },
      .run = run};
  reflection_v1alpha_ = std::make_unique<ReflectionV1Alpha>(reflection);
  reflection_v1_ = std::make_unique<ReflectionV1>(reflection);
  builder.RegisterService(reflection_v1alpha_.get());
  builder.RegisterService(reflection_v1_.get());
  // Filled in by BuildAndStart, not by AddListeningPort, and left at 0 if the port cannot be
  // bound. That is why it is tested only after the build.
  int bound = 0;
  builder.AddListeningPort(JoinHostPort(host, port), grpc::InsecureServerCredentials(), &bound);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound == 0) {
    Log.error("failed to create listener", {{kErrorFieldName, fmt::format("listen tcp {}: cannot listen", address_)}});
    return;
  }
  server_ = std::move(server);
  {
    core::MutexLock lock(mu_);
    grpc_port_ = bound;
  }
  SetHealth(true);
  Log.info("serving...", {{"address", address_}});
  // Comes after server_ is set, because the web endpoint opens its channel on that server.
  if (web_gateway_) {
    StartWeb();
  }
  // The span hangs on the background context, so it survives the cancelled run and can still be
  // used for the hang-up and the last log lines.
  std::tie(main_, main_span_) = tracing_->StartSpan(Context::Background(), "MainThread");
  main_log_ = sg::createLogWithHook(main_span_, Log);
  // Stored as a raw steady-clock count so that it fits an atomic. It is set before the task
  // exists, because the due test reads it.
  next_stats_.store((SteadyClock::now() + kStatsPeriod).time_since_epoch().count());
  std::shared_ptr<sg::Tables> tables = this->tables();
  // The due test spares idle ticks: a pass is wanted when statistics are due, a transaction is
  // live, or the table is locked by a writer. It captures the tables directly, so it does not take
  // mu_ on each tick.
  upkeep_ = std::make_unique<PeriodicTask>(
      run, "svc-gw-upkeep", kMonitorPeriod, [this, main = main_](const Context& pass) { Upkeep(main, pass); },
      PeriodicTask::Options{.due = [this, tables]() TARVO_NO_THREAD_SAFETY_ANALYSIS {
        if (SteadyClock::now().time_since_epoch().count() >= next_stats_.load()) {
          return true;
        }
        // Never waits: a writer holding the table is taken as a live call.
        if (!tables->liveTransactionsLock.try_lock_shared()) {
          return true;
        }
        // The shared lock is held just for this look; the pass itself reads the table again.
        const bool live = !tables->liveTransactions.empty();
        tables->liveTransactionsLock.unlock_shared();
        return live;
      }});
  // Reached only once the gRPC port is bound. A web endpoint that could not listen does not
  // prevent it.
  SetState(types::v1::ComponentStarted);
}

void C::Upkeep(const Context& main, const Context& pass) {
  const sg::PassOptions options{.tables = tables(), .log = Log, .tracing = tracing_, .stop = pass};
  const auto round = [&] {
    sg::MonitorTransactions(main, options);
    // Read after the monitoring, so time spent there counts. The next report is set from this
    // moment and not from the missed due time: due at 5.0 s but printed at 5.3 s, it comes next at
    // 10.3 s, with no burst to catch up.
    const auto now = SteadyClock::now();
    if (now.time_since_epoch().count() >= next_stats_.load()) {
      sg::PrintStats(main, options);
      next_stats_.store((now + kStatsPeriod).time_since_epoch().count());
    }
  };
  const auto begun = SteadyClock::now();
  round();
  // A tick that came while the pass ran is handled once, now.
  if (SteadyClock::now() - begun >= kMonitorPeriod) {
    round();
  }
}

void C::StartWeb() {
  // The in-process channel is a client with limits of its own, and gRPC's default for receiving is
  // 4 MiB. Without these lines larger replies would fail here although the server allows them.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  // Both objects stay local until the port is bound, so an early return frees them and leaves the
  // members unset. The adaptor is declared first because the HTTP server's handler holds a plain
  // pointer to it and must be destroyed before it.
  auto web = std::make_unique<grpcweb::Adaptor>(
      server_->InProcessChannel(args), grpcweb::Options{.max_message_bytes = static_cast<std::size_t>(kMaxMessageBytes),
                                                        .refuse_origins = !req_auth_,
                                                        .log = Log});
  grpcweb::Adaptor* adaptor = web.get();
  auto http = std::make_unique<httpserver::Server>(
      Log, httpserver::Limits{.max_connections = 64, .max_connections_per_client = 16},
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
      "web server failed to accept", [adaptor](httpserver::Connection& connection) { adaptor->Serve(connection); });
  auto split = url::SplitHostPort(web_address_);
  int port = -1;
  if (!split || !IsPort(split->Port, port)) {
    Log.error("couldn't listen", {{kErrorFieldName, fmt::format("listen tcp {}: invalid address", web_address_)},
                                  {"address", web_address_}});
    return;
  }
  auto bound = http->Listen(split->Host, port, 128);
  if (!bound) {
    // Serving errors of the web endpoint are not the gateway's failure.
    Log.error("couldn't listen", {{kErrorFieldName, bound.error()}, {"address", web_address_}});
    return;
  }
  http->Start();
  web_ = std::move(web);
  web_server_ = std::move(http);
  {
    core::MutexLock lock(mu_);
    web_port_ = *bound;
  }
  Log.info("started web server", {{"id", "service-gateway"}, {"address", web_address_}});
}

void C::RunHealthServer(const Context& run) {
  // Shared, because the cancel callback below needs the service even if health_ is dropped.
  auto holder = std::make_shared<HealthService>();
  {
    core::MutexLock lock(mu_);
    health_ = holder;
  }
  auto split = url::SplitHostPort(address_);
  int port = -1;
  // The health server listens one port above the configured gRPC port, 8081 for 8080, so 65535 has
  // no port left for it and is refused.
  if (!split || !IsPort(split->Port, port) || port == 65535) {
    Log.error("invalid address when starting health server", {{"address", address_}});
    return;
  }
  grpc::ServerBuilder builder;
  builder.RegisterService(holder.get());
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound = 0;
  const std::string host = split->Host.empty() ? "0.0.0.0" : split->Host;
  builder.AddListeningPort(JoinHostPort(host, port + 1), grpc::InsecureServerCredentials(), &bound);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound == 0) {
    Log.error("failed to create health listener",
              {{kErrorFieldName, fmt::format("listen tcp {}: cannot listen", JoinHostPort(host, port + 1))}});
    return;
  }
  health_server_ = std::move(server);
  {
    core::MutexLock lock(mu_);
    health_port_ = bound;
  }
  // Stopped when the run ends: watchers see NOT_SERVING, then their end.
  grpc::Server* stopping = health_server_.get();
  // The callback holds a plain pointer to the server, so OnStop has to clear health_stop_ before
  // it frees health_server_.
  health_stop_ = run.on_cancel([holder, stopping] {
    holder->SetAll(false);
    holder->Shutdown();
    stopping->Shutdown();
  });
}

void C::SetHealth(bool serving) {
  std::shared_ptr<HealthService> holder;
  {
    core::MutexLock lock(mu_);
    // The pointer is copied out so that SetAll runs without mu_ held. With no health service the
    // call does nothing.
    holder = health_;
  }
  if (holder != nullptr) {
    holder->SetAll(serving);
  }
}

void C::OnStop() {
  // Cancelling first ends the callers' streams and lets an upkeep pass see the stop before the
  // task is destroyed on the next line.
  cancel_();
  upkeep_.reset();
  std::shared_ptr<sg::Tables> tables = this->tables();
  if (server_ != nullptr) {
    // The hang-up runs beside the graceful stop, which waits for the
    // receivers it hangs up; once it is over, streams that ignored it end.
    hang_ups_.reap();
    (void)hang_ups_.spawn("svc-gw-hangup", [tables, main = main_, log = Log, tracing = tracing_,
                                             cancelReceivers = cancel_receivers_](const Context&) {
      sg::HangUpForShutdown(main, {.tables = tables, .log = log, .tracing = tracing});
      cancelReceivers();
    });
    const logging::Logger log = main_span_ != nullptr ? main_log_ : Log;
    log.info("server is stopping...");
    // Waits for open calls to finish, including the receivers' streams, which end only through the
    // hang-up task. Spawning that task after this line would leave the shutdown waiting on them.
    server_->Shutdown();
    if (web_server_ != nullptr) {
      web_server_->Stop();
    }
    log.info("server has stopped.");
    if (main_span_ != nullptr) {
      main_span_->End();
    }
    Log.info("finished serving");
  }
  SetHealth(false);
  // Also covers a start whose server never came up, where no hang-up task was spawned to cancel
  // the receivers' base.
  cancel_receivers_();
  health_stop_ = CancelCallback();
  if (health_server_ != nullptr) {
    health_server_->Shutdown();
  }
  // Users go before what they use: the HTTP server before its adaptor, the adaptor before the gRPC
  // server behind its channel, and the servers before the services registered with them.
  web_server_.reset();
  web_.reset();
  server_.reset();
  health_server_.reset();
  receivers_.reset();
  callers_.reset();
  web_callers_.reset();
  reflection_v1alpha_.reset();
  reflection_v1_.reset();
  std::shared_ptr<storage::ConnectedCallsignStorage> storage;
  {
    core::MutexLock lock(mu_);
    health_.reset();
    storage = storage_;
    tables_.reset();
    grpc_port_ = 0;
    web_port_ = 0;
    health_port_ = 0;
  }
  // Cleared outside mu_, so a slow storage does not block the getters.
  if (storage != nullptr) {
    storage->Clear();
  }
  main_span_.reset();
  // A hang-up task still running has its own copies of the context, tables and logger, so these
  // resets do not disturb it.
  main_ = Context();
  check_.reset();
}

}  // namespace tarvo::kinds::service_gateway
