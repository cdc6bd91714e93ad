// The router's implementation, shared by its two source files (routing and
// tables in router.cpp; the calls the agent originates in calls.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corelib-shared/time/clock.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/dji/messaging/v1/router/router.h"

namespace tarvo::dji::router::internal {

// The agent clock's time in milliseconds since the Unix epoch.
inline std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time::Now().time_since_epoch()).count();
}

// A reply waiter: the caller's context and room for exactly one reply.
template <class Reply>
struct Waiter {
  Context ctx;
  Channel<std::shared_ptr<const Reply>> replies{1};
};

template <class Reply>
struct WaiterTable {
  core::SharedMutex mu;
  std::map<std::string, std::shared_ptr<Waiter<Reply>>> waiters TARVO_GUARDED_BY(mu);
};

// One callback table keyed by callback id.
template <class Callback>
struct Table {
  core::SharedMutex mu;
  std::map<std::string, Callback> callbacks TARVO_GUARDED_BY(mu);
};

// One callback table keyed by method, then callback id.
template <class Method, class Callback>
struct MethodTable {
  core::SharedMutex mu;
  std::map<Method, std::map<std::string, Callback>> callbacks TARVO_GUARDED_BY(mu);
};

class RouterImp final : public Router, public std::enable_shared_from_this<RouterImp> {
 public:
  RouterImp(std::shared_ptr<shared::Component> component, mqtt::Socket& socket,
            std::shared_ptr<TelemetryForwarder> forwarder, Options options);
  ~RouterImp() override;

  // Registers the receiver and reads the configured serial numbers.
  Status Init(mqtt::Socket& socket);
  // The owner's last handle is gone: the router stops publishing at once and
  // waits for a publish under way, so that the owner may destroy the socket
  // although one of the router's own threads still holds the router.
  void Close();

  Result<messages::RawJson> CallService(const Context& ctx, types::ServiceType method,
                                        const messages::RawJson& data) override;
  Result<std::string> GetAircraftSn() override;
  Result<std::string> GetDockSn() override;
  Result<StopFunc> MonitorDockProgressUpdate(const Context& ctx, MonitorDockProgressUpdateParams params) override;
  Status PublishDrc(const Context& ctx, types::DrcType method, std::int32_t seq,
                    const messages::RawJson& data) override;
  Status RegisterRequestAnswerer(types::RequestType method, messages::RequestCallback cb) override;
  Status RemoveRequestAnswerer(types::RequestType method) override;
  Status SetProperty(const Context& ctx, const messages::PropertySetData& data) override;
  Status SubscribeAircraftEvent(types::EventType method, const std::string& id, messages::EventCallback cb) override;
  Status SubscribeAircraftOsd(const std::string& id, messages::OsdCallback cb) override;
  Status SubscribeAircraftState(const std::string& id, messages::StateCallback cb) override;
  Status SubscribeDockEvent(types::EventType method, const std::string& id, messages::EventCallback cb) override;
  Status SubscribeDockOsd(const std::string& id, messages::OsdCallback cb) override;
  Status SubscribeDockState(const std::string& id, messages::StateCallback cb) override;
  Status SubscribeDrc(types::DrcType method, const std::string& id, messages::DrcCallback cb) override;
  Status SubscribeStatus(const std::string& id, messages::StatusCallback cb) override;
  Status UnsubscribeAircraftEvent(types::EventType method, const std::string& id) override;
  Status UnsubscribeAircraftOsd(const std::string& id) override;
  Status UnsubscribeAircraftState(const std::string& id) override;
  Status UnsubscribeDockEvent(types::EventType method, const std::string& id) override;
  Status UnsubscribeDockOsd(const std::string& id) override;
  Status UnsubscribeDockState(const std::string& id) override;
  Status UnsubscribeDrc(types::DrcType method, const std::string& id) override;
  Status UnsubscribeStatus(const std::string& id) override;

  // The socket's receiver.
  void Route(const std::string& topic, const std::string& payload);

  DispatchStats Stats();
  void Post(const std::string& key, bool droppable, std::function<void()> work) {
    dispatcher_.Post(key, droppable, std::move(work));
  }

 private:
  // Routing of the parsed kinds.
  Status RouteDock(types::MessageType kind, const std::shared_ptr<messages::Message>& msg);
  Status RouteAircraft(types::MessageType kind, const std::shared_ptr<messages::Message>& msg);
  void HandleOsd(bool dock, const std::shared_ptr<messages::Osd>& msg);
  void HandleState(bool dock, const std::shared_ptr<messages::State>& msg);
  void HandleEvent(bool dock, const std::shared_ptr<messages::Event>& msg);
  void HandleStatus(const std::shared_ptr<messages::Status>& msg);
  void HandleDrc(const std::shared_ptr<messages::DrcUp>& msg);
  void HandleRequest(const std::shared_ptr<messages::Request>& msg);
  void MatchServiceReply(const std::shared_ptr<messages::ServiceReply>& msg);
  void MatchPropertySetReply(const std::shared_ptr<messages::PropertySetReply>& msg);

  // Publishes one of the router's own replies on the reply worker, within
  // the reply limit; failures are logged under fail_msg.
  void PostReply(std::string topic, std::string payload, std::string fail_msg, std::string ok_msg);
  void RunReplies(const Context& ctx);

  // Learns the serial numbers on first sight.
  void LearnDock(const std::string& sn);
  void LearnAircraft(const std::string& sn);
  std::optional<std::string> DockSn();
  std::optional<std::string> AircraftSn();

  // The header of a message the agent originates.
  Result<messages::Header> NewHeader(const std::string& gateway);
  Status Publish(const Context& ctx, const std::string& topic, const std::string& payload);

  std::shared_ptr<shared::Component> component_;
  logging::Logger log_;
  // Null once closed; a publish holds the reader lock while it uses it.
  core::SharedMutex socket_mu_;
  mqtt::Socket* socket_ TARVO_GUARDED_BY(socket_mu_);
  std::shared_ptr<TelemetryForwarder> forwarder_;
  Options options_;

  core::Mutex sn_mu_;
  std::optional<std::string> dock_sn_ TARVO_GUARDED_BY(sn_mu_);      // written once
  std::optional<std::string> aircraft_sn_ TARVO_GUARDED_BY(sn_mu_);  // written once
  std::chrono::steady_clock::time_point last_foreign_warning_ TARVO_GUARDED_BY(sn_mu_){};

  Table<messages::StatusCallback> status_;
  Table<messages::OsdCallback> dock_osd_;
  Table<messages::StateCallback> dock_state_;
  Table<messages::OsdCallback> aircraft_osd_;
  Table<messages::StateCallback> aircraft_state_;
  MethodTable<types::DrcType, messages::DrcCallback> drc_;
  MethodTable<types::EventType, messages::EventCallback> dock_events_;
  MethodTable<types::EventType, messages::EventCallback> aircraft_events_;
  core::SharedMutex requests_mu_;
  std::map<types::RequestType, messages::RequestCallback> requests_ TARVO_GUARDED_BY(requests_mu_);

  WaiterTable<messages::ServiceReply> service_waiters_;
  WaiterTable<messages::PropertySetReply> property_waiters_;

  Dispatcher dispatcher_;
  Channel<std::function<void(const Context&)>> replies_;
  // Replies the full queue dropped, and when that was last logged.
  core::Mutex dropped_replies_mu_;
  std::uint64_t dropped_replies_ TARVO_GUARDED_BY(dropped_replies_mu_) = 0;
  std::chrono::steady_clock::time_point last_reply_drop_log_ TARVO_GUARDED_BY(dropped_replies_mu_){};
  TaskGroup reply_worker_;
};

}  // namespace tarvo::dji::router::internal
