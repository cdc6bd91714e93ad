/*
 * Forwards commands, control messages, service calls, telemetry, resets and Spot graph operations
 * to an implementer handed in separately through Add. Each class keeps its state in one ProxyBase
 * member and runs a lambda on the implementer that member supplies. With none available, methods
 * that return a value substitute a failure or false, and the routing methods that return nothing
 * drop the message. A failure from the implementer itself is passed on unchanged.
 */
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/components/dependency/proxies/forwarding_proxies.h"

namespace tarvo::proxies {

// The methods below do not return this kind to their callers: value_or puts a result of their own
// in its place, and the void methods discard the outcome.
const ErrorKind ErrNoComponent("no underlying implementer to proxy");

namespace {

using types::CallableRequest;
using types::CallableResponseQueue;
using types::ControlAckCallback;
using types::ControlMessage;

// Two interfaces share a name here: the unqualified Commandable is the proxy's, with Add, and
// types::Commandable is what an implementer provides. The other proxies below follow the same
// pattern.
class commandable final : public Commandable {
 public:
  void Add(const Context& ctx, std::shared_ptr<types::Commandable> provider) override {
    base_.Add(ctx, std::move(provider));
  }

  bool CmdStatus(const types::CommandTransactionID& tx) override {
    // False has two meanings that a caller cannot tell apart: the implementer answered false for
    // this transaction, or there was no implementer to ask.
    return DoWithReturn(base_, [&](types::Commandable& c) { return c.CmdStatus(tx); }).value_or(false);
  }

  Status StartCmd(const types::CommandTransactionID& tx, const types::TarvoURI& command,
                  const std::map<std::string, std::string>& params, types::TimePoint deadline,
                  types::CommandResultCallback on_result) override {
    // The callback is moved only when the lambda runs, so the lambda must run at most once for a
    // call. Without an implementer on_result is not called, and the caller learns of the failure
    // from the returned Status alone.
    return DoWithReturn(
               base_,
               [&](types::Commandable& c) { return c.StartCmd(tx, command, params, deadline, std::move(on_result)); })
        .value_or(Fail("commandable unavailable, could not start command"));
  }

  Status StopCmd(const types::CommandTransactionID& tx) override {
    // There are two layers of result: the outer one says whether an implementer was reached, the
    // inner one is its Status. value_or replaces only a missing outer value, so an error from
    // StopCmd itself keeps its own text.
    return DoWithReturn(base_, [&](types::Commandable& c) { return c.StopCmd(tx); })
        .value_or(Fail("commandable unavailable, could not stop command"));
  }

 private:
  ProxyBase<types::Commandable> base_;
};

class controlRouterIn final : public ControlRouterIn {
 public:
  void Add(const Context& ctx, std::shared_ptr<types::InwardControlRouter> provider) override {
    base_.Add(ctx, std::move(provider));
  }

  // Without an implementer the message is dropped and ack is not called. Nothing is returned or
  // logged, so a caller that waits for the acknowledgement needs another way to stop waiting.
  void RouteInward(std::shared_ptr<ControlMessage> message, ControlAckCallback ack) override {
    (void)Do(base_, [&](types::InwardControlRouter& c) { c.RouteInward(std::move(message), std::move(ack)); });
  }

 private:
  ProxyBase<types::InwardControlRouter> base_;
};

class controlRouterOut final : public ControlRouterOut {
 public:
  void Add(const Context& ctx, std::shared_ptr<types::OutwardControlRouter> provider) override {
    base_.Add(ctx, std::move(provider));
  }

  // Loss is silent here as it is inward: the result of Do is discarded because this interface has
  // no way to report it.
  void RouteOutward(std::shared_ptr<ControlMessage> message, ControlAckCallback ack) override {
    (void)Do(base_, [&](types::OutwardControlRouter& c) { c.RouteOutward(std::move(message), std::move(ack)); });
  }

 private:
  ProxyBase<types::OutwardControlRouter> base_;
};

class serviceRouterIn final : public ServiceRouterIn {
 public:
  void Add(const Context& ctx, std::shared_ptr<types::InwardServiceRouter> provider) override {
    base_.Add(ctx, std::move(provider));
  }

  Result<CallableResponseQueue> RouteInward(const Context& ctx, std::shared_ptr<CallableRequest> request) override {
    // The request is moved inside the lambda, so it leaves this method only if an implementer is
    // there to take it. Capturing ctx and request by reference works because the call finishes
    // before its result can be returned.
    return DoWithReturn(base_, [&](types::InwardServiceRouter& c) { return c.RouteInward(ctx, std::move(request)); })
        .value_or(Fail("inwardServiceRouter is unavailable, unable to route call"));
  }

 private:
  ProxyBase<types::InwardServiceRouter> base_;
};

class serviceRouterOut final : public ServiceRouterOut {
 public:
  void Add(const Context& ctx, std::shared_ptr<types::OutwardServiceRouter> provider) override {
    base_.Add(ctx, std::move(provider));
  }

  Result<CallableResponseQueue> RouteOutward(const Context& ctx, std::shared_ptr<CallableRequest> request) override {
    // The failure text names the direction, which is what tells an outward routing failure from an
    // inward one in a log.
    return DoWithReturn(base_, [&](types::OutwardServiceRouter& c) { return c.RouteOutward(ctx, std::move(request)); })
        .value_or(Fail("outwardServiceRouter is unavailable, unable to route call"));
  }

 private:
  ProxyBase<types::OutwardServiceRouter> base_;
};

class telemetryRouterOut final : public TelemetryRouterOut {
 public:
  void Add(const Context& ctx, std::shared_ptr<types::OutwardTelemetryRouter> provider) override {
    base_.Add(ctx, std::move(provider));
  }

  // Does nothing and is not forwarded: an implementer's own OutwardRouter is not called through
  // this proxy.
  void OutwardRouter() override {}

  void RouteMessage(types::TelemetryMessagePtr message) override {
    (void)Do(base_, [&](types::OutwardTelemetryRouter& c) { c.RouteMessage(std::move(message)); });
  }

 private:
  ProxyBase<types::OutwardTelemetryRouter> base_;
};

class resetter final : public Resetter {
 public:
  void Add(const Context& ctx, std::shared_ptr<types::Resetter> provider) override {
    base_.Add(ctx, std::move(provider));
  }

  Status ResetComponent(const std::string& instance_name) override {
    // Success means that the implementer accepted the reset; an instance name it refuses comes
    // back as its own error, not as the text below.
    return DoWithReturn(base_, [&](types::Resetter& c) { return c.ResetComponent(instance_name); })
        .value_or(Fail("resetter unavailable, could not reset component"));
  }

 private:
  ProxyBase<types::Resetter> base_;
};

// Keeps nothing between calls: each operation asks base_ for the implementer again. A sequence
// such as UploadGraph followed by UploadWaypointSnapshot is therefore not tied to one implementer,
// and a later step can fail as unavailable after earlier ones succeeded.
class spotGraphProvider final : public SpotGraphProvider {
 public:
  void Add(const Context& ctx, std::shared_ptr<types::SpotGraphProvider> provider) override {
    base_.Add(ctx, std::move(provider));
  }

  Status ClearGraph(const Context& ctx) override {
    return DoWithReturn(base_, [&](types::SpotGraphProvider& c) { return c.ClearGraph(ctx); })
        .value_or(Fail("spotGraphProvider unavailable, could not clear graph"));
  }

  Result<std::string> DownloadEdgeSnapshot(const Context& ctx, const std::string& edge_snapshot_id) override {
    // An empty string from the implementer is still a success and is returned as it is; only a
    // missing implementer gives the failure below.
    return DoWithReturn(base_,
                        [&](types::SpotGraphProvider& c) { return c.DownloadEdgeSnapshot(ctx, edge_snapshot_id); })
        .value_or(Fail("spotGraphProvider unavailable, could not download edge snapshot"));
  }

  Result<std::string> DownloadWaypointSnapshot(const Context& ctx, const std::string& waypoint_snapshot_id) override {
    return DoWithReturn(
               base_,
               [&](types::SpotGraphProvider& c) { return c.DownloadWaypointSnapshot(ctx, waypoint_snapshot_id); })
        .value_or(Fail("spotGraphProvider unavailable, could not download waypoint snapshot"));
  }

  Status UploadEdgeSnapshot(const Context& ctx, const std::string& snapshot) override {
    return DoWithReturn(base_, [&](types::SpotGraphProvider& c) { return c.UploadEdgeSnapshot(ctx, snapshot); })
        .value_or(Fail("spotGraphProvider unavailable, could not upload edge snapshot"));
  }

  Status UploadGraph(const Context& ctx, const bosdyn::api::graph_nav::Graph& graph) override {
    return DoWithReturn(base_, [&](types::SpotGraphProvider& c) { return c.UploadGraph(ctx, graph); })
        .value_or(Fail("spotGraphProvider unavailable, could not upload graph"));
  }

  Status UploadWaypointSnapshot(const Context& ctx, const std::string& snapshot) override {
    return DoWithReturn(base_, [&](types::SpotGraphProvider& c) { return c.UploadWaypointSnapshot(ctx, snapshot); })
        .value_or(Fail("spotGraphProvider unavailable, could not upload waypoint snapshot"));
  }

 private:
  ProxyBase<types::SpotGraphProvider> base_;
};

}  // namespace

// Each call makes a separate proxy with its own base_, so an implementer added to one is not
// reached through another. Those who add and those who call must share the same returned pointer.
std::shared_ptr<Commandable> NewCommandable() { return std::make_shared<commandable>(); }
std::shared_ptr<ControlRouterIn> NewControlRouterIn() { return std::make_shared<controlRouterIn>(); }
std::shared_ptr<ControlRouterOut> NewControlRouterOut() { return std::make_shared<controlRouterOut>(); }
std::shared_ptr<ServiceRouterIn> NewServiceRouterIn() { return std::make_shared<serviceRouterIn>(); }
std::shared_ptr<ServiceRouterOut> NewServiceRouterOut() { return std::make_shared<serviceRouterOut>(); }
std::shared_ptr<TelemetryRouterOut> NewTelemetryRouterOut() { return std::make_shared<telemetryRouterOut>(); }
std::shared_ptr<Resetter> NewResetter() { return std::make_shared<resetter>(); }
std::shared_ptr<SpotGraphProvider> NewSpotGraphProvider() { return std::make_shared<spotGraphProvider>(); }

}  // namespace tarvo::proxies
