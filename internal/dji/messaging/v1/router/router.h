// The one object through which every DJI manager talks to the dock. It
// receives every message from the MQTT socket, parses it, learns the dock's
// and the aircraft's serial numbers from the traffic, hands each message to
// the telemetry forwarder and to the callbacks managers registered, answers
// the events, requests and status messages that expect an answer, and
// matches the replies of the services and property sets the agent sends.
//
// Callbacks run on the router's dispatcher: one ordered queue per callback
// id (shared by an id registered in several tables), so each subscriber sees
// its messages one at a time and in order, and a callback that blocks holds
// only its own queue. Request answerers run there too, keyed by method; the
// router's own replies go out on one reply worker, each within 3 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/messaging/v1/messages/messages.h"
#include "internal/dji/messaging/v1/router/dispatcher.h"
#include "internal/dji/messaging/v1/types/types.h"
#include "internal/dji/mqtt/socket.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/progress.h"

namespace tarvo::dji::router {

// Sees every parsed message of these kinds before any callback does.
class TelemetryForwarder {
 public:
  virtual ~TelemetryForwarder() = default;
  virtual void ForwardAircraftEvent(const messages::Event& msg) = 0;
  virtual void ForwardAircraftOsd(const messages::Osd& msg) = 0;
  virtual void ForwardAircraftState(const messages::State& msg) = 0;
  virtual void ForwardDockEvent(const messages::Event& msg) = 0;
  virtual void ForwardDockOsd(const messages::Osd& msg) = 0;
  virtual void ForwardDockState(const messages::State& msg) = 0;
  virtual void ForwardDrcUp(const messages::DrcUp& msg) = 0;
  virtual void ForwardRequest(const messages::Request& msg) = 0;
  virtual void ForwardStatus(const messages::Status& msg) = 0;
};

// Watches the dock events of one method that report an operation's progress.
struct MonitorDockProgressUpdateParams {
  // Without any progress event for this long the monitor gives up (0: 300 s).
  std::chrono::steady_clock::duration Timeout{0};
  types::EventType Method = types::EventType::kUnknown;
  std::function<Result<shared::ProgressPtr>(const messages::RawJson& data)> Parse;
  // Each parsed progress (may be absent).
  std::shared_ptr<Channel<shared::ProgressPtr>> PrgCh;
  // The outcome: Ok, the last progress's error, or "progress update timeout".
  std::shared_ptr<Channel<Status>> ResCh;
};

// Unsubscribes the monitor's callback and ends the monitor.
using StopFunc = std::function<void()>;

class Router {
 public:
  virtual ~Router() = default;
  // Calls a dock service and returns the reply's output.
  virtual Result<messages::RawJson> CallService(const Context& ctx, types::ServiceType method,
                                                const messages::RawJson& data) = 0;
  virtual Result<std::string> GetAircraftSn() = 0;
  virtual Result<std::string> GetDockSn() = 0;
  virtual Result<StopFunc> MonitorDockProgressUpdate(const Context& ctx, MonitorDockProgressUpdateParams params) = 0;
  virtual Status PublishDrc(const Context& ctx, types::DrcType method, std::int32_t seq,
                            const messages::RawJson& data) = 0;
  virtual Status RegisterRequestAnswerer(types::RequestType method, messages::RequestCallback cb) = 0;
  virtual Status RemoveRequestAnswerer(types::RequestType method) = 0;
  virtual Status SetProperty(const Context& ctx, const messages::PropertySetData& data) = 0;
  virtual Status SubscribeAircraftEvent(types::EventType method, const std::string& id,
                                        messages::EventCallback cb) = 0;
  virtual Status SubscribeAircraftOsd(const std::string& id, messages::OsdCallback cb) = 0;
  virtual Status SubscribeAircraftState(const std::string& id, messages::StateCallback cb) = 0;
  virtual Status SubscribeDockEvent(types::EventType method, const std::string& id, messages::EventCallback cb) = 0;
  virtual Status SubscribeDockOsd(const std::string& id, messages::OsdCallback cb) = 0;
  virtual Status SubscribeDockState(const std::string& id, messages::StateCallback cb) = 0;
  virtual Status SubscribeDrc(types::DrcType method, const std::string& id, messages::DrcCallback cb) = 0;
  virtual Status SubscribeStatus(const std::string& id, messages::StatusCallback cb) = 0;
  virtual Status UnsubscribeAircraftEvent(types::EventType method, const std::string& id) = 0;
  virtual Status UnsubscribeAircraftOsd(const std::string& id) = 0;
  virtual Status UnsubscribeAircraftState(const std::string& id) = 0;
  virtual Status UnsubscribeDockEvent(types::EventType method, const std::string& id) = 0;
  virtual Status UnsubscribeDockOsd(const std::string& id) = 0;
  virtual Status UnsubscribeDockState(const std::string& id) = 0;
  virtual Status UnsubscribeDrc(types::DrcType method, const std::string& id) = 0;
  virtual Status UnsubscribeStatus(const std::string& id) = 0;
};

struct Options {
  // The limit of each reply the router publishes on its own.
  std::chrono::milliseconds ReplyTimeout{3000};
  // How long a service call waits for its reply after the publish (agent clock).
  std::chrono::steady_clock::duration ServiceTimeout{std::chrono::seconds(30)};
  // A progress monitor's default limit (agent clock).
  std::chrono::steady_clock::duration ProgressTimeout{std::chrono::seconds(300)};
  // Replies waiting for the reply worker; beyond it a reply is dropped.
  std::size_t ReplyQueue = 1024;
  DispatcherOptions Dispatcher;
};

// The router over the socket; it registers itself as the socket's receiver.
// A null forwarder forwards nothing. The socket must outlive the handle's
// copies only: once the last one is gone the router publishes nothing more.
Result<std::shared_ptr<Router>> New(std::shared_ptr<shared::Component> component, mqtt::Socket& socket,
                                    std::shared_ptr<TelemetryForwarder> forwarder, Options options = {});

// What the router's dispatcher has done, for tests and benchmarks.
struct DispatchStats {
  std::size_t Threads = 0;
  std::size_t PeakThreads = 0;
  // Messages a callback's full queue dropped.
  std::uint64_t Dropped = 0;
  // The router's own replies dropped by its full reply queue.
  std::uint64_t DroppedReplies = 0;
};
DispatchStats Stats(Router& router);

// Runs work in the ordered queue of key on the router's dispatcher, as the
// router runs its own callbacks (droppable as for Dispatcher::Post), so a
// manager's own deliveries need no thread of their own. A router of another
// implementation runs the work at once, on the caller's thread.
void Post(Router& router, const std::string& key, bool droppable, std::function<void()> work);

}  // namespace tarvo::dji::router
