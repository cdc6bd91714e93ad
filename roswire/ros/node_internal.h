// The node's own state, shared by its construction, its master queries and
// its slave API. Not for use outside roswire/ros.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/serial.h"
#include "roswire/ros/names.h"
#include "roswire/ros/node.h"
#include "roswire/ros/job_queue.h"
#include "roswire/ros/publisher_internal.h"
#include "roswire/ros/service_internal.h"
#include "roswire/ros/subscriber_internal.h"
#include "roswire/ros/tcpros_loop.h"
#include "roswire/ros/unregistrations.h"
#include "roswire/xmlrpc/client.h"
#include "roswire/xmlrpc/handler.h"

namespace tarvo::ros {

struct RunState {
  mutable core::SharedMutex mu;
  bool ok TARVO_GUARDED_BY(mu) = true;

  bool OK() const {
    core::ReaderLock lock(mu);
    return ok;
  }
  void Stop() {
    core::WriterLock lock(mu);
    ok = false;
  }
};

// What the slave API reports of a topic endpoint: its message type's name
// and, for a publisher, the port of its own listener.
struct TopicEntry {
  std::string type_name;
  int port = 0;
  std::shared_ptr<defaultPublisher> publisher;
  std::shared_ptr<defaultSubscriber> subscriber;
};

class defaultNode final : public Node {
 public:
  defaultNode() = default;
  ~defaultNode() override;

  Result<xmlrpc::List> GetSystemState() override;
  Result<std::vector<std::string>> GetServiceList() override;
  Result<ServiceHeader> GetServiceType(std::string_view service) override;
  Result<std::map<std::string, std::string>> GetPublishedTopics(std::string_view subgraph) override;
  Result<std::map<std::string, std::string>> GetPublishedActions(std::string_view subgraph) override;
  xmlrpc::List GetTopicTypes() override;
  Result<xmlrpc::Value> GetParam(std::string_view key) override;
  Status SetParam(std::string_view key, const xmlrpc::Value& value) override;
  Result<bool> HasParam(std::string_view key) override;
  Result<std::string> SearchParam(std::string_view key) override;
  Status DeleteParam(std::string_view key) override;

  const std::vector<std::string>& NonRosArgs() const override { return nonRosArgs; }
  bool OK() const override { return run->OK(); }
  const std::string& QualifiedName() const override { return qualifiedName; }
  const std::string& Name() const override { return name; }
  logging::Logger Logger() const override { return log; }
  Result<std::shared_ptr<Publisher>> NewPublisher(std::string_view topic,
                                                  std::shared_ptr<const MessageType> msgType) override;
  Result<std::shared_ptr<Publisher>> NewPublisherWithCallbacks(std::string_view topic,
                                                               std::shared_ptr<const MessageType> msgType,
                                                               SubscriberCallback connectCallback,
                                                               SubscriberCallback disconnectCallback) override;
  void RemovePublisher(std::string_view topic) override;
  Result<std::shared_ptr<Subscriber>> NewSubscriber(std::string_view topic, std::shared_ptr<const MessageType> msgType,
                                                    MessageCallback callback) override;
  Result<std::shared_ptr<Subscriber>> NewSubscriberWithFlowControl(std::string_view topic,
                                                                   std::shared_ptr<const MessageType> msgType,
                                                                   std::shared_ptr<core::Channel<bool>> flowControl,
                                                                   MessageCallback callback) override;
  void RemoveSubscriber(std::string_view topic) override;
  void SetRefusalLog(logging::Logger log) override;
  std::shared_ptr<ServiceClient> NewServiceClient(std::string_view service,
                                                  std::shared_ptr<const ServiceType> srvType) override;
  std::shared_ptr<ServiceServer> NewServiceServer(std::string_view service, std::shared_ptr<const ServiceType> srvType,
                                                  ServiceHandler handler) override;
  void Spin() override;
  bool SpinOnce() override;
  void SpinInBackground() override;
  void Shutdown() override;

  // The slave API's method table.
  xmlrpc::Handler::Mapping slaveMethods();
  // Ends interrupt handling: the signal channel is dropped.
  void dropInterrupts();

  std::string name;
  std::string ns;
  std::string qualifiedName;
  std::string masterURI;
  std::string xmlrpcURI;
  std::string logDir;
  std::string hostname;
  std::string listenIP;
  std::string homeDir;
  bool enableInterrupts = true;
  std::vector<std::string> nonRosArgs;
  std::unique_ptr<NameResolver> nameResolver;
  std::unique_ptr<xmlrpc::XMLClient> xmlClient;
  std::shared_ptr<xmlrpc::Handler> xmlrpcHandler;
  std::unique_ptr<xmlrpc::Server> xmlrpcServer;
  std::shared_ptr<Channel<int>> interruptChan;
  std::shared_ptr<RunState> run = std::make_shared<RunState>();
  logging::Logger log;
  logging::Logger defaultLog;

  // The node's TCPROS sockets, on one thread; the publishers' callbacks.
  std::shared_ptr<TCPRosLoop> tcpros = std::make_shared<TCPRosLoop>("ros-tcpros");
  std::shared_ptr<core::Serial> endpointCallbacks = std::make_shared<core::Serial>("ros-callbacks");
  // The endpoints' withdrawals at the master, off the callers' threads.
  std::shared_ptr<Unregistrations> unregistrations;
  // Jobs for Spin and SpinOnce: the newest of each subscriber.
  std::shared_ptr<JobQueue> jobs = std::make_shared<JobQueue>();
  // Runs them for an owner that does not spin; its task waits a second for
  // the next job, so that messages that come steadily share one task.
  std::shared_ptr<core::Serial> jobRunner = std::make_shared<core::Serial>("ros-jobs", std::chrono::seconds(1));

  core::SharedMutex subscribersMutex;
  std::map<std::string, TopicEntry, std::less<>> subscribers TARVO_GUARDED_BY(subscribersMutex);
  std::optional<logging::Logger> refusalLog TARVO_GUARDED_BY(subscribersMutex);
  core::SharedMutex publishersMutex;
  std::map<std::string, TopicEntry, std::less<>> publishers TARVO_GUARDED_BY(publishersMutex);
  core::SharedMutex serversMutex;
  std::map<std::string, std::shared_ptr<defaultServiceServer>, std::less<>> servers TARVO_GUARDED_BY(serversMutex);
  // The bounds of the node's subscriptions, service calls and sessions.
  SubscriberLimits subscriberLimits;
  ServiceClientLimits serviceClientLimits;
  ServiceServerLimits serviceServerLimits;

 private:
  std::atomic<bool> shut_down_{false};
};

}  // namespace tarvo::ros
