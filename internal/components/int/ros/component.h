// The "ros" component: one ROS 1 node, "/tarvo-agent-<instance>", that
// bridges its graph to the platform. Discovery offers every topic as a
// telemetry source with the JSON Schema of its type and every service as a
// callable with request and response schemas, each defined and taken back
// through the kind's integration face; a telemetry subscription subscribes
// the topic (flow-controlled by the subscribers' send intervals, so that
// messages no subscriber takes are dropped before they are decoded);
// control messages are published on any topic; a restarted master is
// noticed through a canary publisher and the graph is offered afresh.
//
// Threads: the node's I/O thread and its slave API's accept task. The node's
// jobs (subscriber callbacks, which only hand the message to the telemetry
// road) run on the node's own serial task, which lives while jobs come. The
// 1 s health and publisher-expiry check is a ticker of the shared phase; a
// discovery pass is a task started by a timer that the pass re-arms with
// the period (and the back-off after a failed listing); each topic's flow
// control is a timer; service calls are jobs of the callable part's pool.
//
// An older-generation component: the manager drives it through its adaptor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/backoff.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/components/int/ros/settings.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/sourcer_face.h"
#include "roswire/ros/action_client.h"
#include "roswire/ros/action_types.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/dynamic_service.h"
#include "roswire/ros/node.h"
#include "roswire/ros/subscriber.h"

namespace tarvo::kinds::ros {

// The ROS library lives in tarvo::ros, which this namespace's name hides.
namespace roslib = ::tarvo::ros;

inline constexpr const char* kKind = "ros";
inline constexpr const char* kNodePrefix = "/tarvo-agent-";
inline constexpr std::chrono::seconds kEventPeriod{1};
inline constexpr std::chrono::seconds kMaxBackoff{10};
inline constexpr std::chrono::milliseconds kProbeTimeoutPause{200};
// An action call's wait for its server, and its progress without feedback.
inline constexpr std::chrono::seconds kActionServerWait{10};
inline constexpr std::chrono::seconds kActionProgressPeriod{2};

// The node's arguments for the settings, in order: "__si:=false", then
// "__ns", "__log", "__hostname", "__master" when given, then
// "__masterapitimeout" when the time-out is not 0.
std::vector<std::string> NodeArguments(const Settings& s);

// The package path with the entries of path (split at ":") that no entry of
// it matches as a glob pattern added at its end; nothing when every entry
// is matched already.
std::optional<std::string> ExtendPackagePath(const std::string& current, const std::string& path);

// Switches one subscriber's delivery: off until a time, then on again by a
// timer. Values go into the subscriber's enable input, which takes each on
// the node's I/O thread.
class FlowControl {
 public:
  explicit FlowControl(std::shared_ptr<core::Channel<bool>> enable) : enable_(std::move(enable)) {}
  ~FlowControl() { Stop(); }
  FlowControl(const FlowControl&) = delete;
  FlowControl& operator=(const FlowControl&) = delete;

  // Fails with "FlowControlManager has already been started" the second time.
  Status Start();
  // Nothing is delivered before until (on the agent clock); a time not in
  // the future switches delivery on at once. Fails with "FlowControlManager
  // has not been started" unless started and not stopped.
  Status Suspend(time::TimePoint until);
  bool Running();
  // Ends the manager: no value goes into the enable input afterwards.
  void Stop();

 private:
  void switchTo(bool on) TARVO_REQUIRES(mu_);

  const std::shared_ptr<core::Channel<bool>> enable_;
  core::Mutex mu_;
  int state_ TARVO_GUARDED_BY(mu_) = 0;  // 0 not running, 2 running
  bool started_ TARVO_GUARDED_BY(mu_) = false;
  bool delivering_ TARVO_GUARDED_BY(mu_) = true;
  core::Timer resume_;
};

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultControllable,
                public embedded_types::DefaultInstrumented {
 public:
  // The project and callsign are the robot's (types::Tenant); a component
  // made without them (the tests') has them empty.
  explicit C(std::string project = {}, std::string callsign = {});
  ~C() override;

  std::string Root() override { return DefaultSourcer::Root(); }
  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  // The ROS environment checks of runRosTests: the master pinged, then the
  // library's four self-tests.
  static Status TestRosEnvironment(const std::string& master_uri);

  // For tests: what the component holds now.
  std::set<std::string> KnownTopics();
  std::set<std::string> KnownServices();
  std::set<std::string> ControlPublishers();
  bool HasFlowControl(const std::string& ros_topic);
  std::vector<std::string> NodeArgumentsInUse();
  // The messages the node has handed over since the start (every other
  // one was dropped inside its subscriber).
  std::uint64_t MessagesReceived() const { return received_.load(); }
  // How many failed polls in a row the back-off has counted.
  std::uint32_t BackoffAttempts() const { return backoffAttempts_.load(); }
  std::string NodeName();
  std::set<std::string> KnownActions();
  // Whether the action's record holds a client now.
  bool HasActionClient(const std::string& callable);

  // Which of an action's topics serve telemetry subscriptions.
  struct ActionTopics {
    bool feedback = false;
    bool status = false;
    bool result = false;
  };
  // For the ROS action name (with or without its leading "/").
  ActionTopics checkActionSubscriptions(const std::string& rosAction);

 private:
  struct Service {
    std::optional<roslib::DynamicServiceType> s;
    bool active = false;
  };
  struct FixedLifePublisher {
    std::shared_ptr<roslib::Publisher> p;
    std::string typ;
    time::TimePoint t{};
  };
  struct FlowEntry {
    std::shared_ptr<FlowControl> manager;
    std::shared_ptr<core::Channel<bool>> enable;
  };
  // One discovered action: the table entry and the callable's handler share
  // it. The client is made by the first call and shut down after
  // actionClientTimeout without a running call.
  struct Action {
    std::string name;     // the callable name
    std::string rosName;  // the ROS action name
    std::optional<roslib::DynamicActionType> typ;
    core::Mutex clientLock;
    std::shared_ptr<roslib::SimpleActionClient> client TARVO_GUARDED_BY(clientLock);
    // Calls of the client running now; the countdown waits for none.
    int running TARVO_GUARDED_BY(clientLock) = 0;
    // Whether a call of the client sent a goal: the countdown starts after it.
    bool sentGoal TARVO_GUARDED_BY(clientLock) = false;
    // The goal id of the latest call (its transaction id), and those of the
    // calls running now.
    std::string id TARVO_GUARDED_BY(clientLock);
    std::multiset<std::string> runningIds TARVO_GUARDED_BY(clientLock);
    // Set when the action is withdrawn; a call still running then ends.
    std::atomic<bool> withdrawn{false};
    core::Timer expiry;
  };

  // What the node's callbacks reach of the component: cleared before the
  // component goes, so that a job still queued in the node does nothing.
  struct Link {
    core::SharedMutex mu;
    C* c TARVO_GUARDED_BY(mu) = nullptr;
  };
  // The discovery task's own state.
  struct Discovery {
    std::set<int> suppressed;
    std::set<std::string> seen;
    bool failed = false;
    bool canaryWarned = false;
  };

  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  void StopRefused() override;

  // Ends the run: timers, passes and flow control stopped, the node shut
  // down, every topic, service and publisher withdrawn.
  void teardown();
  std::shared_ptr<roslib::Node> node();
  Context run();

  // The event loop's tick, and the removal of expired publishers it starts.
  void onTick();
  void expirePublishers();

  // Discovery.
  void armPoll(std::chrono::steady_clock::duration d);
  void poll(const Context& ctx);
  void stepServices(const Context& ctx, roslib::Node& n);
  void createCanaryIfMissing(roslib::Node& n);
  void stepTopics(roslib::Node& n);
  void deleteAllTopicsIfCanaryIsMissing(roslib::Node& n, const std::map<std::string, std::string>& topics);
  bool serviceIsBlacklisted(const std::string& name);
  void logListFailure(int key, const std::string& message, const Error& error);
  void deleteAllTopics();
  void deleteAllServices();
  void deleteAllPublishers();
  void deleteTopic(const std::string& source);

  // Actions.
  void stepActions(roslib::Node& n);
  void deleteAllActions();
  void withdrawAction(const std::shared_ptr<Action>& a);
  Result<std::shared_ptr<Action>> getActionByName(const std::string& name);
  Result<std::shared_ptr<roslib::SimpleActionClient>> setActionClient(Action& a);
  void callEnded(const std::shared_ptr<Action>& a);
  void expireActionClient(const std::string& name);
  void shutdownActionClient(Action& a);
  void rosActionCall(const Context& ctx, const std::shared_ptr<Action>& a,
                     const std::shared_ptr<types::CallableRequest>& request, const types::CallableResponseQueue& responses);

  // Telemetry.
  Status addRosSubscriber(const std::string& topic, const std::shared_ptr<roslib::DynamicMessageType>& type);
  bool removeRosSubscriber(const std::string& topic);
  void messageRxCallback(const std::shared_ptr<roslib::Message>& msg, const roslib::MessageEvent& event);
  void updateTopicFlowControl(const std::string& topic);
  void removeAllFlowControlManagers();

  // Control and services.
  embedded_types::ControllableResult cbHandleControl(const std::shared_ptr<types::ControlMessage>& message);
  void rosServiceCall(const Context& ctx, const std::string& name, const std::shared_ptr<types::CallableRequest>& request,
                      const types::CallableResponseQueue& responses);

  // The topics, services and actions discovery finds are defined and taken
  // back through the face, each with the documents its type generates.
  integration::SourcerFace face_;

  // Written by OnConfigure, read by the run it starts.
  Settings settings_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();

  core::Mutex nodeMu_;
  std::shared_ptr<roslib::Node> n_ TARVO_GUARDED_BY(nodeMu_);
  std::vector<std::string> nodeArgs_ TARVO_GUARDED_BY(nodeMu_);
  std::string nodeName_ TARVO_GUARDED_BY(nodeMu_);
  // Ends with the run: waits of the run's calls end with it.
  Context run_ TARVO_GUARDED_BY(nodeMu_);
  CancelFunc endRun_ TARVO_GUARDED_BY(nodeMu_);

  // The run's tasks: the event ticker, the poll timer and its passes.
  std::unique_ptr<core::Ticker> events_;
  core::Mutex pollMu_;
  bool polling_ TARVO_GUARDED_BY(pollMu_) = false;
  core::Timer pollTimer_;
  std::unique_ptr<TaskGroup> passes_;
  std::unique_ptr<core::Backoff> b_;
  Discovery discovery_;  // the passes', one at a time
  std::atomic<bool> unhealthy_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> expiring_{false};
  std::atomic<std::uint32_t> backoffAttempts_{0};

  // Discovery's canary, its "rosout" publisher.
  bool canaryNoMsgDef_ = false;
  bool canaryOk_ = false;
  std::shared_ptr<roslib::Publisher> rosout_;

  core::Mutex subscriberLock_;

  core::SharedMutex topicsLock_;
  std::map<std::string, std::shared_ptr<roslib::DynamicMessageType>> topics_ TARVO_GUARDED_BY(topicsLock_);

  core::SharedMutex publishersLock_;
  std::map<std::string, FixedLifePublisher> publishers_ TARVO_GUARDED_BY(publishersLock_);

  core::SharedMutex servicesLock_;
  std::map<std::string, Service> services_ TARVO_GUARDED_BY(servicesLock_);

  core::SharedMutex actionsLock_;
  std::map<std::string, std::shared_ptr<Action>> actions_ TARVO_GUARDED_BY(actionsLock_);

  core::SharedMutex flowControlLock_;
  std::map<std::string, FlowEntry> rosFlowControl_ TARVO_GUARDED_BY(flowControlLock_);
};

}  // namespace tarvo::kinds::ros
