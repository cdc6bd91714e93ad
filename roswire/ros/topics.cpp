// The node's topic endpoints and its job loop: the publisher factories and
// their removal, Spin and SpinOnce.

#include <chrono>

#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/node_internal.h"

namespace tarvo::ros {

// Null callbacks stand for a publisher that does not report its subscribers coming and going.
Result<std::shared_ptr<Publisher>> defaultNode::NewPublisher(std::string_view topic,
                                                             std::shared_ptr<const MessageType> msgType) {
  return NewPublisherWithCallbacks(topic, std::move(msgType), nullptr, nullptr);
}

Result<std::shared_ptr<Publisher>> defaultNode::NewPublisherWithCallbacks(std::string_view topic,
                                                                          std::shared_ptr<const MessageType> msgType,
                                                                          SubscriberCallback connectCallback,
                                                                          SubscriberCallback disconnectCallback) {
  // Held through the call to the master and until the entry is stored, so two callers asking for
  // one topic cannot both register it. Other users of publishersMutex wait that long too.
  core::WriterLock lock(publishersMutex);
  const std::string name = nameResolver->remap(topic);
  // The map is keyed by the remapped name, so two spellings that remap alike share one publisher.
  // For an existing one the msgType and callbacks of this call are dropped.
  if (const auto it = publishers.find(name); it != publishers.end() && it->second.publisher != nullptr) {
    return std::shared_ptr<Publisher>(it->second.publisher);
  }
  // An earlier removal's withdrawal for this name may still be on its way to the master; arriving
  // after the new registration, it would cancel it.
  unregistrations->Await("unregisterPublisher", name);
  // msgType is read here and moved away further down, so this call has to stay before the
  // publisher is made; it must not be null.
  if (Result<xmlrpc::Value> r =
          callRosAPI(*xmlClient, masterURI, "registerPublisher", {qualifiedName, name, msgType->Name(), xmlrpcURI});
      !r) {
    log.error("failed to call registerPublisher()", {{logging::kErrorFieldName, r.error()}});
    return Fail(r.error());
  }
  PublisherEnv env{.nodeID = qualifiedName,
                   .hostname = hostname,
                   .listenIP = listenIP,
                   .masterURI = masterURI,
                   .xmlrpcURI = xmlrpcURI,
                   .unregistrations = unregistrations,
                   .log = log,
                   .loop = tcpros,
                   .callbacks = endpointCallbacks};
  Result<std::shared_ptr<defaultPublisher>> pub = defaultPublisher::newDefaultPublisher(
      std::move(env), name, std::move(msgType), std::move(connectCallback), std::move(disconnectCallback));
  if (!pub) {
    return Fail(pub.error());
  }
  Result<std::pair<std::string, int>> address = (*pub)->hostAndPort();
  // The type name comes from the publisher because msgType has been moved from. Without a usable
  // address the port is recorded as 0.
  publishers[name] = TopicEntry{
      .type_name = (*pub)->typeName(), .port = address ? address->second : 0, .publisher = *pub, .subscriber = nullptr};
  (*pub)->start();
  return std::shared_ptr<Publisher>(*pub);
}

// Remaps the topic as the factory does, so the caller passes the same name to both. An unknown
// topic is ignored.
void defaultNode::RemovePublisher(std::string_view topic) {
  core::WriterLock lock(publishersMutex);
  const auto it = publishers.find(nameResolver->remap(topic));
  if (it == publishers.end()) {
    return;
  }
  if (it->second.publisher != nullptr) {
    it->second.publisher->Shutdown();
  }
  // Drops the map's share; a caller that still holds the pointer keeps an object already shut
  // down.
  publishers.erase(it);
}

// Passes a null flow control channel, which makes this the plain form of the call below.
Result<std::shared_ptr<Subscriber>> defaultNode::NewSubscriber(std::string_view topic,
                                                               std::shared_ptr<const MessageType> msgType,
                                                               MessageCallback callback) {
  return NewSubscriberWithFlowControl(topic, std::move(msgType), nullptr, std::move(callback));
}

Result<std::shared_ptr<Subscriber>> defaultNode::NewSubscriberWithFlowControl(
    std::string_view topic, std::shared_ptr<const MessageType> msgType, std::shared_ptr<core::Channel<bool>> flowControl,
    MessageCallback callback) {
  // Covers the lookup, the registration and the insert, so a second caller for the same topic
  // finds the finished entry and adds its callback to it.
  core::WriterLock lock(subscribersMutex);
  const std::string name = nameResolver->remap(topic);
  if (const auto it = subscribers.find(name); it != subscribers.end() && it->second.subscriber != nullptr) {
    // The topic keeps one subscription with several callbacks. The master is not called again, and
    // the msgType and flowControl of this call are not used.
    it->second.subscriber->addCallback(std::move(callback));
    return std::shared_ptr<Subscriber>(it->second.subscriber);
  }
  // A withdrawal of the topic still on its way would undo this registration.
  unregistrations->Await("unregisterSubscriber", name);
  log.debug("call Master API registerSubscriber");
  Result<xmlrpc::Value> r =
      callRosAPI(*xmlClient, masterURI, "registerSubscriber", {qualifiedName, name, msgType->Name(), xmlrpcURI});
  if (!r) {
    log.error("failed to call registerSubscriber()", {{logging::kErrorFieldName, r.error()}});
    return Fail(r.error());
  }
  std::vector<std::string> pubs;
  // The master answers a registration with the current publishers' addresses. A reply of another
  // kind is logged but does not fail the call: the subscription starts with an empty list.
  if (const auto* list = r->get_if<xmlrpc::List>(); list == nullptr) {
    log.error("result is not []string", {{"type", r->KindName()}});
  } else {
    for (const xmlrpc::Value& v : *list) {
      if (const auto* text = v.get_if<std::string>()) {
        pubs.push_back(*text);
      } else {
        log.error("publisher list contains no string object");
        // An item that is not text leaves an empty string in its place, so the list keeps the
        // length of the reply.
        pubs.emplace_back();
      }
    }
  }
  // Joined with single spaces, for the log line alone.
  std::string shown;
  for (const std::string& p : pubs) {
    shown += (shown.empty() ? "" : " ") + p;
  }
  log.debug("", {{"publishers", shown}});
  // The subscriber gets the node's own job queue, the one Spin and SpinOnce take from, and the
  // shared TCPROS loop.
  SubscriberEnv env{.nodeID = qualifiedName,
                    .masterURI = masterURI,
                    .xmlrpcURI = xmlrpcURI,
                    .log = log,
                    .loop = tcpros,
                    .jobs = jobs,
                    .unregistrations = unregistrations,
                    .limits = subscriberLimits,
                    .refusals = refusalLog};
  auto sub = std::make_shared<defaultSubscriber>(std::move(env), name, std::move(msgType), std::move(callback),
                                                 std::move(flowControl));
  subscribers[name] = TopicEntry{.type_name = sub->typeName(), .port = 0, .publisher = nullptr, .subscriber = sub};
  log.debug("start subscriber task", {{"topic", name}});
  sub->start();
  log.debug("done");
  // The list is handed over after start, and moved, so pubs must not be read below this point.
  sub->updatePublishers(std::move(pubs));
  log.debug("update publisher list for topic", {{"topic", name}});
  return std::shared_ptr<Subscriber>(sub);
}

void defaultNode::SetRefusalLog(logging::Logger refusals) {
  // Shares the subscribers' lock because NewSubscriberWithFlowControl reads refusalLog while
  // holding it.
  core::WriterLock lock(subscribersMutex);
  refusalLog = std::move(refusals);
}

void defaultNode::RemoveSubscriber(std::string_view topic) {
  core::WriterLock lock(subscribersMutex);
  const auto it = subscribers.find(nameResolver->remap(topic));
  if (it == subscribers.end()) {
    return;
  }
  if (it->second.subscriber != nullptr) {
    // Runs with subscribersMutex held, so a new subscription to the topic cannot begin until this
    // one is shut down and erased.
    it->second.subscriber->Shutdown();
  }
  subscribers.erase(it);
}

// Runs at most one job on the caller's thread. True means that none came within 10 ms, false that
// one was run, so a caller can drain the queue by repeating while the result is false.
bool defaultNode::SpinOnce() {
  std::optional<std::function<void()>> job = jobs->Take(std::chrono::milliseconds(10));
  if (!job) {
    return true;
  }
  (*job)();
  return false;
}

// Gives the queue to jobRunner, so jobs run without the caller looping in Spin.
void defaultNode::SpinInBackground() { jobs->RunOn(jobRunner); }

void defaultNode::Spin() {
  while (OK()) {
    // The wait is limited to a second so that OK() is looked at again even when no job arrives. A
    // job that has begun runs to its end before the next check.
    std::optional<std::function<void()>> job = jobs->Take(std::chrono::seconds(1));
    if (job) {
      log.trace("execute job");
      (*job)();
    }
  }
}

}  // namespace tarvo::ros
