// Topics as telemetry: a ROS subscriber per subscribed topic, shared by
// every telemetry subscriber of the topic, and its flow control.
#include <algorithm>
#include <utility>

#include "corelib-shared/v2/types/telemetry.h"
#include "internal/components/int/ros/component.h"
#include "internal/components/int/ros/naming.h"
#include "roswire/ros/payload.h"

namespace tarvo::kinds::ros {

// Records the source only after its definition, its message type and its ROS subscriber are all in
// place, so a failure at any step leaves no subscriber behind and reports nothing to face_.
Status C::Subscribe(const std::string& source) {
  // Held to the end, as in Unsubscribe. addRosSubscriber looks a topic up and stores its entry
  // under two separate locks, so this lock is what keeps two calls from creating the same ROS
  // subscriber.
  const core::MutexLock lock(subscriberLock_);
  Log.debug("subscribe requested", {{"source", source}});
  // The query is cut off: "odom?rate=5" gives "odom". Without a '?', find returns npos and substr
  // keeps the whole string.
  const std::string name = source.substr(0, source.find('?'));
  if (GetSourceDefinition(name) == nullptr) {
    Log.error("can't subscribe; no such source", {{"source", source}});
    return Fail("cant subscribe, no such source {}", source);
  }
  std::shared_ptr<roslib::DynamicMessageType> type;
  {
    // The type is copied out as a shared pointer, so topicsLock_ is not held while the ROS
    // subscriber is created.
    const core::ReaderLock topics(topicsLock_);
    if (const auto it = topics_.find(name); it != topics_.end()) {
      type = it->second;
    }
  }
  if (type == nullptr) {
    Log.error("cannot subscribe; no such topic", {{"source", name}});
    return Fail("can't subscribe; no such topic {}", name);
  }
  if (Status added = addRosSubscriber(name, type); !added) {
    Log.error("failed to create ROS subscriber", {{"topic", name}, {"source", source}, {"error", added.error()}});
    return Fail("failed to create ROS subscriber for topic {}", name);
  }
  AddSubscriber(source);
  face_.Subscribed(source, true);
  return Ok();
}

void C::Unsubscribe(const std::string& source) {
  if (State() != types::v1::ComponentStarted) {
    Log.debug("can't unsubscribe; component not started");
    return;
  }
  const core::MutexLock lock(subscriberLock_);
  Log.debug("unsubscribe requested", {{"source", source}});
  const std::string name = source.substr(0, source.find('?'));
  if (!CheckSubscriber(source)) {
    Log.warn("can't unsubscribe; not subscribed", {{"source", source}});
    return;
  }
  // Must come before removeRosSubscriber, which decides from the topics still subscribed. With
  // "odom?a=1" and "odom?b=2" subscribed, removing the first keeps the ROS subscriber and removing
  // the second ends it.
  RemoveSubscriber(source);
  face_.Subscribed(source, false);
  if (removeRosSubscriber(name)) {
    Log.debug("stopped ROS topic subscriber", {{"topic", name}, {"source", source}});
  }
}

// Reuses the topic's entry in rosFlowControl_ if there is one. Otherwise it makes the channel, the
// manager and the ROS subscriber in that order and stores an entry only when all three succeeded.
Status C::addRosSubscriber(const std::string& topic, const std::shared_ptr<roslib::DynamicMessageType>& type) {
  const std::string rosTopic = SourceRosTopic(topic, settings_.disambiguateNames);
  std::shared_ptr<FlowControl> existing;
  {
    const core::ReaderLock lock(flowControlLock_);
    if (const auto it = rosFlowControl_.find(rosTopic); it != rosFlowControl_.end()) {
      existing = it->second.manager;
    }
  }
  if (existing != nullptr) {
    // Another subscriber of the topic: delivery goes on at once.
    if (existing->Running()) {
      (void)existing->Suspend(time::Now());
    }
    return Ok();
  }
  std::shared_ptr<roslib::Node> n = node();
  if (n == nullptr) {
    return Fail("component not started");
  }
  Log.trace("create new ROS subscriber", {{"topic", rosTopic}});
  // Joins the two sides: the manager is built on it and the ROS subscriber takes it as its flow
  // control input. The entry keeps it so that removal can close it.
  auto enable = std::make_shared<core::Channel<bool>>(0);
  auto manager = std::make_shared<FlowControl>(enable);
  if (Status started = manager->Start(); !started) {
    return started;
  }
  // The callback owns nothing: a message that comes after the link is gone is dropped rather than
  // keeping the link alive.
  std::weak_ptr<Link> weak = link_;
  roslib::MessageCallback callback = std::function<void(const std::shared_ptr<roslib::Message>&,
                                                        const roslib::MessageEvent&)>(
      [weak](const std::shared_ptr<roslib::Message>& msg, const roslib::MessageEvent& event) {
        std::shared_ptr<Link> link = weak.lock();
        if (link == nullptr) {
          return;
        }
        // Held through the call, so the pointer cannot be changed under the write lock while a
        // message is being handled.
        const core::ReaderLock held(link->mu);
        if (link->c != nullptr) {
          link->c->messageRxCallback(msg, event);
        }
      });
  // The listing's names are global: a relative one would go under the
  // node's namespace a second time.
  if (auto made = n->NewSubscriberWithFlowControl("/" + rosTopic, type, enable, std::move(callback)); !made) {
    manager->Stop();
    enable->close();
    return Fail(made.error());
  }
  const core::WriterLock lock(flowControlLock_);
  // The key has no leading "/", the form messageRxCallback looks up. A message that arrives before
  // this line finds no manager and suspends nothing.
  rosFlowControl_[rosTopic] = FlowEntry{manager, enable};
  return Ok();
}

// True means that no query of the topic is left, even when there was no node or entry to clean up.
bool C::removeRosSubscriber(const std::string& topic) {
  const std::vector<std::string> subscribed = GetSubscribedTopics();
  if (std::find(subscribed.begin(), subscribed.end(), topic) != subscribed.end()) {
    return false;  // another query of the topic still uses it
  }
  const std::string rosTopic = SourceRosTopic(topic, settings_.disambiguateNames);
  if (std::shared_ptr<roslib::Node> n = node()) {
    n->RemoveSubscriber("/" + rosTopic);
  }
  // Moved out of the map so that Stop and close run without flowControlLock_, which
  // updateTopicFlowControl needs on the message path.
  FlowEntry entry;
  {
    const core::WriterLock lock(flowControlLock_);
    if (const auto it = rosFlowControl_.find(rosTopic); it != rosFlowControl_.end()) {
      entry = std::move(it->second);
      rosFlowControl_.erase(it);
    }
  }
  if (entry.manager != nullptr) {
    entry.manager->Stop();
    entry.enable->close();
  }
  return true;
}

// Swaps the whole map out under the lock, then works in three rounds: stop every manager, remove
// the ROS subscribers, close the channels. Without a node the middle round is skipped and the
// channels are still closed.
void C::removeAllFlowControlManagers() {
  std::map<std::string, FlowEntry> entries;
  {
    const core::WriterLock lock(flowControlLock_);
    entries.swap(rosFlowControl_);
  }
  for (auto& [topic, entry] : entries) {
    entry.manager->Stop();
  }
  // The enable inputs stay open until the node's subscribers are gone.
  if (std::shared_ptr<roslib::Node> n = node()) {
    for (auto& [topic, entry] : entries) {
      n->RemoveSubscriber("/" + topic);
    }
  }
  for (auto& [topic, entry] : entries) {
    entry.enable->close();
  }
}

void C::messageRxCallback(const std::shared_ptr<roslib::Message>& msg, const roslib::MessageEvent& event) {
  // Counts every arrival, including messages dropped below.
  received_.fetch_add(1);
  auto dynamic = std::dynamic_pointer_cast<roslib::DynamicMessage>(msg);
  std::string topic;
  if (event.ConnectionHeader != nullptr) {
    if (const auto it = event.ConnectionHeader->find("topic"); it != event.ConnectionHeader->end()) {
      topic = it->second;
    }
  }
  // The header's "/camera/image" becomes "camera/image", which serves both the source name and the
  // flow control key.
  if (!topic.empty() && topic.front() == '/') {
    topic.erase(0, 1);
  }
  if (dynamic == nullptr || !dynamic->HasData()) {
    Log.error("dropping a ROS message that did not decode", {{"topic", topic}});
    return;
  }
  types::Metadata meta{{"ros.type", dynamic->GetDynamicType().Name()}, {"ros.node", event.PublisherName}};
  const std::string source = TopicSourceName(topic, settings_.disambiguateNames);
  face_.SendTelemetryMessage(source, types::NewTelemetryMessage(roslib::NewMessagePayload(dynamic), std::move(meta)));
  // Comes after the send, so the earliest next send time is asked for with this message already
  // handed over.
  updateTopicFlowControl(topic);
}

void C::updateTopicFlowControl(const std::string& topic) {
  const std::string source = TopicSourceName(topic, settings_.disambiguateNames);
  const std::optional<time::TimePoint> earliest = GetEarliestSendTimeTopic(source);
  // Suspends only for a time still ahead: with the next send due in 200 ms the topic is suspended
  // until then, while no time or a past one leaves the flow as it is.
  if (!earliest || *earliest <= time::Now()) {
    return;
  }
  std::shared_ptr<FlowControl> manager;
  {
    const core::ReaderLock lock(flowControlLock_);
    if (const auto it = rosFlowControl_.find(topic); it != rosFlowControl_.end()) {
      manager = it->second.manager;
    }
  }
  if (manager == nullptr) {
    return;
  }
  if (Status suspended = manager->Suspend(*earliest); !suspended) {
    Log.warn("could not suspend FlowControlManager", {{"topic", topic}, {"error", suspended.error()}});
  }
}

}  // namespace tarvo::kinds::ros
