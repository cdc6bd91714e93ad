// The node's topic endpoints and its job loop: the publisher factories and
// their removal, Spin and SpinOnce.

#include <chrono>

#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/node_internal.h"

namespace tarvo::ros {

Result<std::shared_ptr<Publisher>> defaultNode::NewPublisher(std::string_view topic,
                                                             std::shared_ptr<const MessageType> msgType) {
  return NewPublisherWithCallbacks(topic, std::move(msgType), nullptr, nullptr);
}

Result<std::shared_ptr<Publisher>> defaultNode::NewPublisherWithCallbacks(std::string_view topic,
                                                                          std::shared_ptr<const MessageType> msgType,
                                                                          SubscriberCallback connectCallback,
                                                                          SubscriberCallback disconnectCallback) {
  core::WriterLock lock(publishersMutex);
  const std::string name = nameResolver->remap(topic);
  if (const auto it = publishers.find(name); it != publishers.end() && it->second.publisher != nullptr) {
    return std::shared_ptr<Publisher>(it->second.publisher);
  }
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
                   .xmlClient = xmlClient.get(),
                   .log = log,
                   .loop = tcpros,
                   .callbacks = endpointCallbacks};
  Result<std::shared_ptr<defaultPublisher>> pub = defaultPublisher::newDefaultPublisher(
      std::move(env), name, std::move(msgType), std::move(connectCallback), std::move(disconnectCallback));
  if (!pub) {
    return Fail(pub.error());
  }
  Result<std::pair<std::string, int>> address = (*pub)->hostAndPort();
  publishers[name] = TopicEntry{.type_name = (*pub)->typeName(), .port = address ? address->second : 0, .publisher = *pub};
  (*pub)->start();
  return std::shared_ptr<Publisher>(*pub);
}

void defaultNode::RemovePublisher(std::string_view topic) {
  core::WriterLock lock(publishersMutex);
  const auto it = publishers.find(nameResolver->remap(topic));
  if (it == publishers.end()) {
    return;
  }
  if (it->second.publisher != nullptr) {
    it->second.publisher->Shutdown();
  }
  publishers.erase(it);
}

bool defaultNode::SpinOnce() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(10));
  std::optional<std::function<void()>> job = jobChan.receive(ctx);
  if (!job) {
    return true;
  }
  (*job)();
  return false;
}

void defaultNode::Spin() {
  while (OK()) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
    std::optional<std::function<void()>> job = jobChan.receive(ctx);
    if (job) {
      log.trace("execute job");
      (*job)();
    }
  }
}

}  // namespace tarvo::ros
