// A ROS 1 node: built from a node name, command-line style arguments and the
// ROS environment variables, it calls the master for the graph, services,
// topic types and parameters, and serves the slave API that the master,
// the ROS tools and other nodes call.
//
//   Result<std::unique_ptr<ros::Node>> node = ros::newDefaultNode("talker", {"__ns:=/robot", "_rate:=10"});
//   Result<ros::SystemState> state = (*node)->GetSystemState();
//   ...
//   (*node)->Shutdown();
//
// Threads: the slave API's accept task and one task per open connection
// (none while no call is open); master calls run on the caller's thread.
// Every TCPROS socket of the node (publisher listeners and sessions, the
// subscribers' connections) is
// served by one I/O thread, started with the first of them and ended at
// Shutdown; publisher callbacks run on a task started while they come, and
// so do the withdrawals of registrations at the master and, for an owner
// that does not spin, the subscriber callbacks.
// Interrupt handling takes the agent's termination-signal channel and
// serves it, so it costs no thread: a SIGINT turns OK false (SIGTERM is
// left to the program's own handling). The node installs no signal handler
// of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/error.h"
#include "corelib/url/url.h"
#include "roswire/ros/names.h"
#include "roswire/ros/publisher.h"
#include "roswire/ros/service.h"
#include "roswire/ros/subscriber.h"
#include "roswire/xmlrpc/client.h"
#include "roswire/xmlrpc/value.h"

namespace tarvo::ros {

// One call of a ROS API method: the reply must be the triple [code,
// message, value] with code 1; the value, or the error.
Result<xmlrpc::Value> callRosAPI(const xmlrpc::XMLClient& client, std::string_view uri, std::string_view method,
                                 const xmlrpc::List& args);

// The provider address a master's "lookupService" answered, refused when
// the answer is no text or no URL.
Result<url::URL> lookedUpServiceURL(const xmlrpc::Value& found);

// Whether a master answers "getUri" at the URI within a second.
bool PingMasterURI(std::string_view uri);

// The answer of a service provider to a probe.
struct ServiceHeader {
  std::string Callerid;
  std::string Md5sum;
  std::string RequestType;
  std::string ResponseType;
  std::string ServiceType;
};

// The split command line of a node: name:=value pairs by the kind of their
// key, and every other argument in order.
struct ProcessedArguments {
  NameMap remapping;                                   // from:=to
  std::map<std::string, std::string, std::less<>> params;    // _key:=value, key without its "_"
  std::map<std::string, std::string, std::less<>> specials;  // __key:=value, key whole
  std::vector<std::string> others;
};
ProcessedArguments processArguments(const std::vector<std::string>& args);

// The host the node advertises to others, and whether it is a loopback one.
std::pair<std::string, bool> determineHost();

// The slave API URI of a host and port: "http://host:port", an IPv6
// address in brackets.
std::string SlaveURI(std::string_view host, int port);

// The node's running flag and the logger the interrupt handling uses; shared
// with the signal channel's consumer, which may outlive a call.
struct RunState;

// The node as the rest of the agent uses it.
class Node {
 public:
  virtual ~Node() = default;

  // Graph queries and parameters, through the master.
  virtual Result<xmlrpc::List> GetSystemState() = 0;
  virtual Result<std::vector<std::string>> GetServiceList() = 0;
  virtual Result<ServiceHeader> GetServiceType(std::string_view service) = 0;
  virtual Result<std::map<std::string, std::string>> GetPublishedTopics(std::string_view subgraph) = 0;
  virtual Result<std::map<std::string, std::string>> GetPublishedActions(std::string_view subgraph) = 0;
  virtual xmlrpc::List GetTopicTypes() = 0;
  virtual Result<xmlrpc::Value> GetParam(std::string_view key) = 0;
  virtual Status SetParam(std::string_view key, const xmlrpc::Value& value) = 0;
  virtual Result<bool> HasParam(std::string_view key) = 0;
  virtual Result<std::string> SearchParam(std::string_view key) = 0;
  virtual Status DeleteParam(std::string_view key) = 0;

  virtual const std::vector<std::string>& NonRosArgs() const = 0;
  virtual bool OK() const = 0;
  virtual const std::string& QualifiedName() const = 0;
  // The name the node was made with, before its namespace was applied.
  virtual const std::string& Name() const = 0;
  // The node's logger.
  virtual logging::Logger Logger() const = 0;

  // The publisher of a topic (resolved and remapped), registered at the
  // master on first use; a later call for the same topic gets the same
  // publisher, whatever its type and callbacks. The callbacks, either of
  // which may be empty, run one at a time on a task of the node: connect
  // once a subscriber's header was accepted (it may publish to that
  // subscriber at once), disconnect when its connection ends.
  virtual Result<std::shared_ptr<Publisher>> NewPublisher(std::string_view topic,
                                                          std::shared_ptr<const MessageType> msgType) = 0;
  virtual Result<std::shared_ptr<Publisher>> NewPublisherWithCallbacks(std::string_view topic,
                                                                       std::shared_ptr<const MessageType> msgType,
                                                                       SubscriberCallback connectCallback,
                                                                       SubscriberCallback disconnectCallback) = 0;
  // Shuts the topic's publisher down and forgets it; nothing for a topic
  // not published.
  virtual void RemovePublisher(std::string_view topic) = 0;

  // The subscriber of a topic (resolved and remapped), registered at the
  // master on first use; a later call for the same topic adds its callback
  // to the same subscriber (its type and flow control are not used).
  // Callbacks run in Spin and SpinOnce, in the order added; only the newest
  // message waits for them. flowControl, when given, switches delivery on
  // and off with each value (every value also drops a message still
  // waiting); the owner keeps it open for the subscriber's life.
  virtual Result<std::shared_ptr<Subscriber>> NewSubscriber(std::string_view topic,
                                                            std::shared_ptr<const MessageType> msgType,
                                                            MessageCallback callback) = 0;
  virtual Result<std::shared_ptr<Subscriber>> NewSubscriberWithFlowControl(
      std::string_view topic, std::shared_ptr<const MessageType> msgType,
      std::shared_ptr<core::Channel<bool>> flowControl, MessageCallback callback) = 0;
  // Shuts the topic's subscriber down and forgets it; nothing for a topic
  // not subscribed.
  virtual void RemoveSubscriber(std::string_view topic) = 0;
  // Where subscribers made from now on report, once per publisher and
  // reason at warning level, a publisher they refuse or lose (a type or MD5
  // mismatch, an answer header that cannot be read, a frame that stopped
  // arriving), beside the node's own log: an owner whose node logs nothing
  // below fatal still hears why a topic has no data.
  virtual void SetRefusalLog(logging::Logger log) { (void)log; }

  // A client of the service (resolved and remapped); no master call is
  // made until a call. Its calls need no spinning.
  virtual std::shared_ptr<ServiceClient> NewServiceClient(std::string_view service,
                                                          std::shared_ptr<const ServiceType> srvType) = 0;
  // Serves the service (resolved and remapped): listens and registers at
  // the master. A server of the same name is shut down first, without
  // waiting for it. Null when listening or registering failed (the reason
  // is logged); nothing is registered then. The handler runs in Spin and
  // SpinOnce (or SpinInBackground) like the subscriber callbacks.
  virtual std::shared_ptr<ServiceServer> NewServiceServer(std::string_view service,
                                                          std::shared_ptr<const ServiceType> srvType,
                                                          ServiceHandler handler) = 0;

  // Runs the jobs that endpoints give the node (subscriber callbacks) on
  // the calling thread until OK turns false, checking it at least once a
  // second.
  virtual void Spin() = 0;
  // Runs one job if one comes within 10 ms: false when it ran one, true
  // when none came.
  virtual bool SpinOnce() = 0;
  // For an owner that never spins: from now on the node runs the jobs
  // itself, one at a time, on a task that lives while jobs come (none at
  // idle), until Shutdown. A job run there must not call Shutdown.
  virtual void SpinInBackground() = 0;

  // Ends the node: its publishers and service servers are shut down, its TCPROS connections
  // closed, the slave API stops once its calls in flight are answered, and
  // interrupt handling ends. Idempotent.
  virtual void Shutdown() = 0;
};

// A node with the default logger (JSON lines on standard output at level 4,
// fatal, unless "__ll" says another).
Result<std::unique_ptr<Node>> newDefaultNode(std::string_view name, const std::vector<std::string>& args);
// The same; on success the node logs to log from then on, on failure the
// error is logged there.
Result<std::unique_ptr<Node>> newDefaultNodeWithLogs(std::string_view name, logging::Logger log,
                                                     const std::vector<std::string>& args);

}  // namespace tarvo::ros
