// The frame of the on-site gateways ("telemetry-gateway", "control-gateway",
// "command-gateway", "service-gateway"): their settings, one plain-TCP gRPC
// server with fixed keep-alive and message limits, the gRPC-Web endpoint for
// browsers, the token check in front of every call, and the start and stop
// on the first-generation lifecycle base. A member gives its words for the
// texts and builds its own pieces and services at each start:
//
//   class TelemetryGateway : public gateway::Frame {
//    public:
//     TelemetryGateway() : Frame({.kind = "telemetry-gateway", .words = "telemetry gateway"}) {}
//    protected:
//     Status BuildPieces(const Context& ctx, gateway::Services& services) override {
//       services.Register(v1::TelemetryGateway::service_full_name(), std::make_shared<Impl>(guard()));
//       return Ok();
//     }
//   };
//
// Every handler of every service a member registers begins with the guard
// (Guard::Checked / Guard::CheckedReactor), so a call that fails the token check
// reaches no service code, over gRPC and over gRPC-Web alike: the web
// endpoint calls the same server through its in-process channel.
//
// Threads: gRPC serves on its own threads; the web endpoint, while
// "webGateway" is on, has its accept task and a task per connection
// (bounded in all and per client address); the key-set client's timers
// hold none between fetches.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib-shared/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/httpserver/server.h"
#include "internal/shared/gateway/token_check.h"

namespace grpc {
class ServerBuilder;
}
namespace tarvo::grpcweb {
class Adaptor;
}

namespace tarvo::gateway {

// The largest message received or sent, unless a member sets its own.
inline constexpr int kMaxMessageBytes = 10'000'000;
// Open streams of one connection.
inline constexpr int kMaxConcurrentStreams = 100;
// What one gateway's gRPC server may hold for its callers.
inline constexpr int kMaxServerThreads = 128;
inline constexpr std::size_t kMaxServerMemoryBytes = std::size_t{256} << 20;

// Puts the server under a resource quota of its own, named after the
// gateway: at most max_threads threads and max_memory_bytes of memory.
void ApplyResourceQuota(grpc::ServerBuilder& builder, const std::string& name, int max_threads = kMaxServerThreads,
                        std::size_t max_memory_bytes = kMaxServerMemoryBytes);

// The member's words in the frame's texts.
struct MemberTexts {
  std::string kind;   // "telemetry-gateway"
  std::string words;  // "telemetry gateway"
  // The words of the missing-address error, when they differ from words.
  std::string address_words = {};
  // The line the web endpoint logs once it listens.
  std::string web_started = "started web server at";
};

struct FrameOptions {
  int max_message_bytes = kMaxMessageBytes;
  RefusalCodes codes = RefusalCodes::kUnauthenticated;
  // The member runs its pieces under a child context of its own, which
  // Stop cancels after the servers.
  bool child_context = false;
  // A start without a configuration, or with a cause from
  // Misconfiguration, fails with "attempted to start misconfigured
  // component: <cause>" and leaves the component failed; otherwise the
  // lifecycle base refuses an unconfigured start with its own error.
  bool misconfigured_start = false;
  // Bounds of what the server holds for its callers.
  int max_threads = kMaxServerThreads;
  std::size_t max_memory_bytes = kMaxServerMemoryBytes;
  httpserver::Limits web_connections{.max_connections = 64, .max_connections_per_client = 16};
  std::chrono::milliseconds web_request_timeout{10000};
  // The logger that the component's and the key-set client's loggers are
  // copies of; the process root logger when none is given.
  std::optional<logging::Logger> root_log;
};

// How a robot's own connection (a robot that registers itself) is let in.
struct RobotOptions {
  // Lets a token that passes the check but is not the robot's own (a
  // user's, or an internal service's) connect as a robot, as the check
  // alone would.
  bool allow_other_tokens = false;
  logging::Logger log = logging::Nop();
};

// A call that passed the token check (checked) and by which a robot
// connects as itself: it must carry that robot's own token (one whose
// project and callsign the check matched against "r-p" and "r-cs"), unless
// the check is off or robots.allow_other_tokens; otherwise it is refused
// with PermissionDenied (kRobotTokenRequired), logged.
std::expected<Context, grpc::Status> RobotsOwn(std::expected<Context, grpc::Status> checked,
                                               const grpc::ServerContextBase& call, const RobotOptions& robots);

// The token check at the start of every handler.
class Guard {
 public:
  using RobotOptions = gateway::RobotOptions;
  explicit Guard(std::shared_ptr<const TokenCheck> check) : check_(std::move(check)) {}
  Guard(std::shared_ptr<const TokenCheck> check, RobotOptions robots)
      : check_(std::move(check)), robots_(std::move(robots)) {}

  // The context a call runs on: ends when the gateway stops.
  void SetBase(Context base);

  // Synchronous handlers: fn(const Context&) -> grpc::Status runs with the
  // context the check gave (the call's metadata in it) only when the call
  // passes; otherwise the refusal is the call's status.
  template <class Fn>
  grpc::Status Checked(grpc::ServerContextBase* call, Fn&& fn) const {
    auto checked = Check(*call);
    if (!checked) {
      return checked.error();
    }
    return std::forward<Fn>(fn)(*checked);
  }

  // Callback handlers: fn(const Context&) -> Reactor* runs only when the
  // call passes; otherwise a reactor that finishes the call with the
  // refusal at once.
  template <class Reactor, class Fn>
  Reactor* CheckedReactor(grpc::CallbackServerContext* call, Fn&& fn) const {
    auto checked = Check(*call);
    if (!checked) {
      return new Refused<Reactor>(std::move(checked.error()));
    }
    return std::forward<Fn>(fn)(*checked);
  }

  std::expected<Context, grpc::Status> Check(const grpc::ServerContextBase& call) const;
  // The check of a call by which a robot connects as itself (RobotsOwn).
  std::expected<Context, grpc::Status> CheckRobot(const grpc::ServerContextBase& call) const;

 private:
  template <class Reactor>
  class Refused : public Reactor {
   public:
    explicit Refused(grpc::Status status) { this->Finish(std::move(status)); }
    void OnDone() override { delete this; }
  };

  const std::shared_ptr<const TokenCheck> check_;
  const RobotOptions robots_;
  mutable core::Mutex mu_;
  Context base_ TARVO_GUARDED_BY(mu_);
};

// The refusal of a robot connection without the robot's own token.
inline constexpr const char* kRobotTokenRequired = "a robot connects only with its own robot token";

// The services a member registers at a start; the frame keeps them until
// the server they were registered on is gone.
class Services {
 public:
  // Out of line: inlined into a caller that passes a short literal, GCC 12
  // falsely warns at -O2 that moving the name reads past its inline buffer.
  void Register(std::string full_name, std::shared_ptr<grpc::Service> service);
  const std::vector<std::pair<std::string, std::shared_ptr<grpc::Service>>>& list() const { return services_; }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<grpc::Service>>> services_;
};

// The gRPC-Web listen address for an "address" without "webAddress": its
// host (in brackets when it is an IPv6 literal) and its port plus one.
std::string DefaultWebAddress(const std::string& host, int port);

class Frame : public types::v1::LifecycleComponent {
 public:
  ~Frame() override;

  // The key-set URL used when the settings name none (the platform's key
  // set; see auth::idp::KeySetURL). Set before SetConfig.
  void SetDefaultAuthAddress(std::string url) { default_auth_address_ = std::move(url); }

  const std::string& address() const { return address_; }
  const std::string& web_address() const { return web_address_; }
  bool web_gateway() const { return web_gateway_; }
  const std::string& auth_address() const { return auth_address_; }
  bool authenticate() const { return authenticate_; }
  bool allow_user_tokens_for_robots() const { return allow_user_tokens_for_robots_; }
  // The ports bound by the running servers (0 when none).
  int GrpcPort() const;
  int WebPort() const;
  // The names of the services registered at the last start.
  std::vector<std::string> ServiceNames() const;
  const TokenCheck* token_check() const { return check_.get(); }

 protected:
  Frame(MemberTexts texts, FrameOptions options = {});

  // The member's pieces and services, made at every start (a new server
  // each time); ctx is the member's child context, or the component's.
  virtual Status BuildPieces(const Context& ctx, Services& services) = 0;
  // After the servers stopped (and the child context ended): let go of the
  // pieces.
  virtual void ReleasePieces() {}
  // With misconfigured_start: what in the member's configuration keeps it
  // from starting, empty when nothing does.
  virtual std::string Misconfiguration() const { return {}; }

  const Guard& guard() const { return *guard_; }
  const MemberTexts& texts() const { return texts_; }

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) final;
  Status PrepareStart(const Context& ctx) final;
  Status OnStart(const Context& ctx) final;
  void OnStop() final;
  void StartWeb();

  const MemberTexts texts_;
  const FrameOptions options_;
  std::string default_auth_address_;

  // Settings, written by SetConfig while stopped and read by the rest.
  std::string address_;
  std::string web_address_;
  bool web_gateway_ = false;
  std::string auth_address_;
  bool authenticate_ = true;
  bool allow_user_tokens_for_robots_ = false;

  // Made at each start, from the settings; kept until the next start (the
  // services of the last start refer to them).
  std::shared_ptr<TokenCheck> check_;
  std::unique_ptr<Guard> guard_;
  std::shared_ptr<keyset::JwksClient> jwks_;  // made at the first start, kept with the component

  mutable core::Mutex mu_;
  std::unique_ptr<grpc::Server> server_ TARVO_GUARDED_BY(mu_);
  Services services_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<grpcweb::Adaptor> web_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<httpserver::Server> web_server_ TARVO_GUARDED_BY(mu_);
  int grpc_port_ TARVO_GUARDED_BY(mu_) = 0;
  int web_port_ TARVO_GUARDED_BY(mu_) = 0;
  std::optional<CancelFunc> cancel_calls_ TARVO_GUARDED_BY(mu_);
  std::optional<CancelFunc> cancel_child_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::gateway
