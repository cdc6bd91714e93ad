/*
 * Takes one gateway from its settings through start and stop. Configuration checks and stores the
 * settings; each start then builds a token check and a guard, collects the member's services,
 * binds the gRPC server and, if asked, puts the web endpoint over that server's in-process
 * channel. The guard starts each check from the base context set at the start, which a stop
 * cancels before it shuts the servers down. The mutex covers the running pieces and the bound
 * ports; a stop moves them out under it and ends them after letting it go.
 */
#include "internal/shared/gateway/frame.h"

#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string_view>

#include "corelib/auth/identity_provider.h"
#include "corelib/url/url.h"
#include "internal/shared/grpc-web/adaptor.h"

namespace tarvo::gateway {

// The list shares ownership because RegisterService on the builder takes only a raw pointer: the
// service has to stay alive here for as long as the server uses it.
void Services::Register(std::string full_name, std::shared_ptr<grpc::Service> service) {
  services_.emplace_back(std::move(full_name), std::move(service));
}

using logging::kErrorFieldName;
using types::v1::ComponentConfig;

void Guard::SetBase(Context base) {
  const core::MutexLock lock(mu_);
  base_ = std::move(base);
}

std::expected<Context, grpc::Status> Guard::Check(const grpc::ServerContextBase& call) const {
  Context base;
  {
    // Only the copy is made under the lock. The check itself runs without it, so calls on
    // different threads don't wait for each other.
    const core::MutexLock lock(mu_);
    base = base_;
  }
  return check_->Check(ctxmeta::NewIncomingContext(base, call));
}

std::expected<Context, grpc::Status> Guard::CheckRobot(const grpc::ServerContextBase& call) const {
  return RobotsOwn(Check(call), call, robots_);
}

std::expected<Context, grpc::Status> RobotsOwn(std::expected<Context, grpc::Status> checked,
                                               const grpc::ServerContextBase& call, const RobotOptions& robots) {
  // A refusal by the check goes through unchanged, so a missing or bad token keeps its own status
  // and isn't turned into PERMISSION_DENIED.
  if (!checked) {
    return checked;
  }
  const Credential kind = CredentialOf(*checked);
  // With the check off there is no credential to judge, so kUnchecked passes like the robot's own
  // token. Other kinds pass only with allow_other_tokens.
  if (kind == Credential::kRobot || kind == Credential::kUnchecked || robots.allow_other_tokens) {
    return checked;
  }
  // Takes the first value of a metadata key, or an empty string when the key is absent. The size
  // is passed along because a string_ref isn't null-terminated. The values serve only the log line
  // below.
  const auto first = [&call](std::string_view key) {
    auto range = call.client_metadata().equal_range(grpc::string_ref(key.data(), key.size()));
    return range.first == range.second ? std::string()
                                       : std::string(range.first->second.data(), range.first->second.size());
  };
  robots.log.warn("refused a robot connection without the robot's own token",
                   {{"project", first("r-p")}, {"callsign", first("r-cs")}, {"token", CredentialName(kind)}});
  return std::unexpected(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kRobotTokenRequired));
}

void ApplyResourceQuota(grpc::ServerBuilder& builder, const std::string& name, int max_threads,
                        std::size_t max_memory_bytes) {
  grpc::ResourceQuota quota(name);
  quota.SetMaxThreads(max_threads);
  quota.Resize(max_memory_bytes);
  // The builder takes its own reference to the quota, so the local object may go when this
  // function returns.
  builder.SetResourceQuota(quota);
}

std::string DefaultWebAddress(const std::string& host, int port) {
  // The port is no longer part of host, so a colon can only come from an IPv6 literal: "::1" with
  // 7000 gives "[::1]:7001". The sum isn't bounded here; 65535 gives 65536, which StartWeb
  // refuses.
  const bool v6 = host.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", host, port + 1) : fmt::format("{}:{}", host, port + 1);
}

// The base is initialised before the members, so it still reads texts intact; the move into texts_
// comes after that.
Frame::Frame(MemberTexts texts, FrameOptions options)
    : LifecycleComponent(texts.kind, types::v1::LifecycleOptions()
                                         .Logs("starting " + texts.words, "", "stopping " + texts.words + "...",
                                               "stopped " + texts.words)
                                         .StartedByKind()),
      texts_(std::move(texts)),
      options_(options) {}

// The derived part is already destroyed when this body runs, so a Stop made here reaches Frame's
// own empty ReleasePieces. A member's override runs only for a stop made earlier.
Frame::~Frame() {
  // A component dropped while running (never stopped) still ends its
  // servers before its members go.
  if (State() == types::v1::ComponentStarting || State() == types::v1::ComponentStarted) {
    (void)Stop();
  }
  // The key-set client outlives each stop, so it's shut down here and not in OnStop. It's null if
  // no start had the check on.
  if (jwks_ != nullptr) {
    jwks_->Shutdown();
  }
}

namespace {

// The whole text has to be a number from zero up that fits an int: "", "http", "70x" and "-1" all
// fail. value may have been written even when the result is false, as with "70x", which leaves 70.
bool IsDecimal(std::string_view text, int& value) {
  if (text.empty()) {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

}  // namespace

Status Frame::OnConfigure(const ComponentConfig& config) {
  // Settings that are missing or no object are read as an empty object, which ends at the
  // missing-address error below.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& settings =
      config.Settings != nullptr && config.Settings->is_object() ? *config.Settings : kEmpty;
  // An absent, empty or non-string name leaves the instance name as it was, so a name from an
  // earlier configuration stays.
  if (const auto it = settings.find("name"); it != settings.end() && it->is_string() && !it->get<std::string>().empty()) {
    SetInstanceName(it->get<std::string>());
  }
  // Built from the root logger each time, not from the current Log, so the level and component
  // field of an earlier configuration don't carry over. It comes before the address checks, so
  // their errors are logged under the configured name.
  const logging::Logger root = options_.root_log ? *options_.root_log : logging::Root();
  Log = root.with({{"component", texts_.kind + ":" + InstanceName()}});
  if (const auto it = settings.find("logLevel"); it != settings.end() && it->is_number()) {
    Log = Log.with_level(logging::ConvertFloat64ToLoggerLevel(it->get<double>()));
  }
  const auto address = settings.find("address");
  if (address == settings.end() || !address->is_string()) {
    const std::string text = "address must be set for the " +
                             (texts_.address_words.empty() ? texts_.words : texts_.address_words) + " component";
    Log.error(text);
    return Fail(Error(text));
  }
  const std::string configured = address->get<std::string>();
  // The setting has no scheme, so one is put in front to let the URL reader split host, port and
  // IPv6 brackets. A bare host such as "gw.local" parses with an empty port, which the check below
  // refuses.
  auto parsed = url::Parse("http://" + configured);
  if (!parsed) {
    Log.error("could not parse address", {{kErrorFieldName, parsed.error()}});
    return std::unexpected(parsed.error());
  }
  const std::string port_text = parsed->Port();
  int port = 0;
  if (!IsDecimal(port_text, port)) {
    const Error error(fmt::format("invalid port \"{}\"", port_text));
    Log.error("could not parse port", {{kErrorFieldName, error}});
    return Fail(error);
  }
  // Nothing fails from here on, so a refused configuration leaves the address, web and token
  // settings of the one before untouched.
  address_ = configured;
  // A string is taken as it stands, even an empty one, and is first parsed when StartWeb listens.
  // The default applies only when the setting is absent or no string.
  if (const auto it = settings.find("webAddress"); it != settings.end() && it->is_string()) {
    web_address_ = it->get<std::string>();
  } else {
    web_address_ = DefaultWebAddress(parsed->Hostname(), port);
  }
  const auto web = settings.find("webGateway");
  web_gateway_ = web != settings.end() && web->is_boolean() && web->get<bool>();
  if (const auto it = settings.find("authAddress"); it != settings.end() && it->is_string()) {
    auth_address_ = it->get<std::string>();
  } else {
    auth_address_ = default_auth_address_;
  }
  const auto authenticate = settings.find("authenticate");
  // Only a boolean false turns the check off. An absent value, "no" or 0 keeps it on, so a setting
  // of the wrong type can't open the gateway.
  authenticate_ = !(authenticate != settings.end() && authenticate->is_boolean() && !authenticate->get<bool>());
  const auto others = settings.find("allowUserTokensForRobots");
  allow_user_tokens_for_robots_ = others != settings.end() && others->is_boolean() && others->get<bool>();
  return Ok();
}

Status Frame::PrepareStart(const Context& /*ctx*/) {
  if (options_.misconfigured_start) {
    const std::string cause = Configured() ? Misconfiguration() : "component has not been configured";
    if (!cause.empty()) {
      SetState(types::v1::ComponentFailed);
      return Fail(Error(cause), "attempted to start misconfigured component");
    }
  }
  // An unconfigured component gets through here with Ok when misconfigured_start is off, which
  // leaves its refusal to the lifecycle base.
  if (Configured() && address_.empty()) {
    const std::string text = "address must be set before starting the " + texts_.words + " plugin";
    Log.error(text);
    return Fail(Error(text));
  }
  return Ok();
}

int Frame::GrpcPort() const {
  const core::MutexLock lock(mu_);
  return grpc_port_;
}

int Frame::WebPort() const {
  const core::MutexLock lock(mu_);
  return web_port_;
}

std::vector<std::string> Frame::ServiceNames() const {
  const core::MutexLock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, service] : services_.list()) {
    names.push_back(name);
  }
  return names;
}

// The check and the guard have to exist before BuildPieces, since members hand guard() to their
// services, and the guard needs its base before the server takes its first call.
Status Frame::OnStart(const Context& ctx) {
  if (authenticate_ && jwks_ == nullptr) {
    // Made once, at the first start, and kept with the component: it
    // fetches the key set on its own schedule, so no caller waits for it
    // and no call can make it fail for good.
    const logging::Logger root = options_.root_log ? *options_.root_log : logging::Root();
    jwks_ = keyset::JwksClient::Start(auth_address_, std::string(auth::idp::kInternalAudience),
                                      auth::idp::ApiAudience(), std::string(auth::idp::kIssuer),
                                      keyset::Options{.log = root.with({{"component", "JwksClient"}})});
  }
  if (!authenticate_) {
    Log.warn("the token check is off: calls are not authenticated", {{"address", address_}});
  }
  check_ = std::make_shared<TokenCheck>(
      TokenCheck::Options{.authenticate = authenticate_, .codes = options_.codes, .log = Log});
  check_->SetClient(jwks_);
  guard_ = std::make_unique<Guard>(
      check_, RobotOptions{.allow_other_tokens = allow_user_tokens_for_robots_, .log = Log});
  // Calls get a context of their own, apart from the pieces' context, so that OnStop can end the
  // calls first and the member's pieces only after the servers are down.
  auto [calls, cancel_calls] = WithCancel(ctx);
  guard_->SetBase(calls);
  Context pieces_ctx = ctx;
  std::optional<CancelFunc> cancel_child;
  if (options_.child_context) {
    auto [child, cancel] = WithCancel(ctx);
    pieces_ctx = child;
    cancel_child = cancel;
  }

  grpc::ServerBuilder builder;
  // Keep-alive enforcement: a client may ping at most every 5 s, also with
  // no stream open.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Keep-alive: no idle or age limit; a ping after 5 s without activity,
  // the connection dropped when it is not answered within 5 s.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  builder.SetMaxReceiveMessageSize(options_.max_message_bytes);
  builder.SetMaxSendMessageSize(options_.max_message_bytes);
  // What a peer may hold before its token is even looked at.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  // The port is this gateway's alone: with port reuse another process of
  // the same user could bind it too and take some of its connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  ApplyResourceQuota(builder, "gateway:" + InstanceName(), options_.max_threads, options_.max_memory_bytes);

  Services services;
  // Nothing has been stored in the members yet, so OnStop would find nothing to undo. A failed
  // build therefore cleans up here: contexts first, then the pieces.
  if (auto built = BuildPieces(pieces_ctx, services); !built) {
    cancel_calls();
    if (cancel_child) {
      (*cancel_child)();
    }
    ReleasePieces();
    return built;
  }
  for (const auto& [name, service] : services.list()) {
    builder.RegisterService(service.get());
  }
  // BuildAndStart writes the bound port here. It stays 0 when the bind fails, and holds the port
  // the system picked when the address asks for port 0.
  int port = 0;
  builder.AddListeningPort(address_.starts_with(':') ? "0.0.0.0" + address_ : address_,
                           grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  {
    // Stored before the listen result is looked at, so the services stay alive while a server
    // dropped on the failure path goes away.
    const core::MutexLock lock(mu_);
    services_ = std::move(services);
    cancel_calls_ = cancel_calls;
    cancel_child_ = cancel_child;
  }
  if (server == nullptr || port == 0) {
    // Start has succeeded: the failure shows in the log and the state.
    Log.error("couldn't listen", {{kErrorFieldName, fmt::format("listen tcp {}: cannot listen", address_)}});
    SetState(types::v1::ComponentFailed);
    return Ok();
  }
  {
    const core::MutexLock lock(mu_);
    server_ = std::move(server);
    grpc_port_ = port;
  }
  Log.info("started server", {{"id", ComponentID()}, {"address", address_}});
  SetState(types::v1::ComponentStarted);
  // The state is already Started, so a web endpoint that can't listen leaves the gRPC server
  // running and the state as it is.
  if (web_gateway_) {
    StartWeb();
  }
  return Ok();
}

void Frame::StartWeb() {
  grpc::ChannelArguments args;
  // A gRPC client channel accepts only 4 MB by default, so the server's limits are repeated here;
  // otherwise larger answers would fail on their way to the web endpoint.
  args.SetMaxReceiveMessageSize(options_.max_message_bytes);
  args.SetMaxSendMessageSize(options_.max_message_bytes);
  // Held until the web pieces are stored. A stop at the same moment has either taken server_
  // already, and this returns, or waits and then finds the web pieces to end.
  core::UniqueLock lock(mu_);
  if (server_ == nullptr) {
    return;
  }
  auto web = std::make_unique<grpcweb::Adaptor>(
      server_->InProcessChannel(args),
      grpcweb::Options{.max_message_bytes = static_cast<std::size_t>(options_.max_message_bytes),
                       .request_timeout = options_.web_request_timeout,
                       .refuse_origins = !authenticate_,
                       .log = Log});
  // The callback keeps a raw pointer, so the adaptor must outlive the HTTP server. OnStop resets
  // the two in that order, and on the early return below http, declared later, goes first.
  grpcweb::Adaptor* adaptor = web.get();
  auto http = std::make_unique<httpserver::Server>(
      Log, options_.web_connections,
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
      "web server failed to accept", [adaptor](httpserver::Connection& connection) { adaptor->Serve(connection); });
  auto split = url::SplitHostPort(web_address_);
  int port = -1;
  // Starts as the error for an address that can't be split, so that case needs no branch. An
  // address that splits but has port "70x" or 65536 gets the invalid-port text instead.
  Result<int> bound = Fail("listen tcp {}: missing port in address", web_address_);
  if (split && IsDecimal(split->Port, port) && port <= 65535) {
    bound = http->Listen(split->Host, port, 128);
    if (!bound) {
      bound = Fail(bound.error(), "listen tcp {}", web_address_);
    }
  } else if (split) {
    bound = Fail("listen tcp {}: invalid port", web_address_);
  }
  if (!bound) {
    // A gateway meant for browsers that serves none says so.
    lock.Unlock();
    Log.error("couldn't listen", {{kErrorFieldName, bound.error()}, {"address", web_address_}});
    return;
  }
  http->Start();
  web_ = std::move(web);
  web_server_ = std::move(http);
  web_port_ = *bound;
  lock.Unlock();
  Log.info(texts_.web_started, {{"id", ComponentID()}, {"address", web_address_}});
}

void Frame::OnStop() {
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpcweb::Adaptor> web;
  std::unique_ptr<httpserver::Server> web_server;
  std::optional<CancelFunc> cancel_calls;
  std::optional<CancelFunc> cancel_child;
  Services services;
  {
    const core::MutexLock lock(mu_);
    server = std::move(server_);
    web = std::move(web_);
    web_server = std::move(web_server_);
    // exchange and not a plain move: a moved-from optional still holds a value, and a second stop
    // would call the old cancel function again.
    cancel_calls = std::exchange(cancel_calls_, std::nullopt);
    cancel_child = std::exchange(cancel_child_, std::nullopt);
    services = std::move(services_);
    services_ = Services();
    grpc_port_ = 0;
    web_port_ = 0;
  }
  // At once, not gracefully: open calls end.
  if (cancel_calls) {
    (*cancel_calls)();
  }
  if (server != nullptr) {
    // A deadline of now cancels the calls still open. Handlers that wait on the call context have
    // been told to end just before.
    server->Shutdown(std::chrono::system_clock::now());
  }
  if (web_server != nullptr) {
    web_server->Stop();
  }
  if (cancel_child) {
    (*cancel_child)();
  }
  // The HTTP server calls into the adaptor, and the adaptor holds a channel to the gRPC server, so
  // they're destroyed in this order. The local services go last, when the function returns.
  web_server.reset();
  web.reset();
  server.reset();
  ReleasePieces();
}

}  // namespace tarvo::gateway
