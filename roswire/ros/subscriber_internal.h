// The node's subscriber of one topic: its connections to the publishers
// live on the node's TCPROS loop, its requestTopic calls on a task of its
// own, its callbacks in the node's job queue. Not for use outside
// roswire/ros.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/serial.h"
#include "roswire/ros/job_queue.h"
#include "roswire/ros/subscriber.h"
#include "roswire/ros/tcpros_loop.h"
#include "roswire/ros/unregistrations.h"
#include "roswire/xmlrpc/client.h"

namespace tarvo::ros {

class MessageType;

// The bounds of a subscriber's connections.
struct SubscriberLimits {
  // A frame whose bytes stop arriving for this long ends its connection. A
  // link that pauses (a wireless hand-over, a burst of retransmissions) must
  // not cut a healthy connection: a pause of a few seconds is waited out, and
  // only a link quiet for longer than that counts as gone.
  std::chrono::milliseconds frameStall = std::chrono::seconds(10);
  // A publisher the master still lists whose connection ended is asked for
  // its address again after this wait, doubled after each attempt that
  // fails, up to the last.
  std::chrono::milliseconds firstRetry = std::chrono::milliseconds(100);
  std::chrono::milliseconds lastRetry = std::chrono::seconds(5);
};

// What a subscriber takes from its node.
struct SubscriberEnv {
  std::string nodeID;  // the node's qualified name, the caller id
  std::string masterURI;
  std::string xmlrpcURI;
  logging::Logger log;
  std::shared_ptr<TCPRosLoop> loop;
  std::shared_ptr<JobQueue> jobs;
  // Withdraws the registration at the master, behind the caller's back.
  std::shared_ptr<Unregistrations> unregistrations;
  SubscriberLimits limits;
  // Told once per publisher and reason of a publisher refused or lost.
  std::optional<logging::Logger> refusals;
};

// The TCPROS address of a publisher: host and port as the publisher gave them.
struct TopicAddress {
  std::string host;
  int port = 0;
  // Resolved off the loop.
  sockaddr_storage addr{};
  socklen_t addrLength = 0;
};

class defaultSubscriber final : public Subscriber, public std::enable_shared_from_this<defaultSubscriber> {
 public:
  defaultSubscriber(SubscriberEnv env, std::string topic, std::shared_ptr<const MessageType> msgType,
                    MessageCallback callback, std::shared_ptr<core::Channel<bool>> flowControl);
  ~defaultSubscriber() override;

  int GetNumPublishers() const override { return numPublishers_.load(); }
  void Shutdown() override;

  // Starts taking the flow-control values.
  void start();
  // A new list of publisher slave URIs (the registration's, publisherUpdate's).
  void updatePublishers(std::vector<std::string> pubs);
  void addCallback(MessageCallback callback);
  const std::string& typeName() const { return typeName_; }

 private:
  struct Conn;

  // Loop thread.
  void onList(std::vector<std::string> pubs);
  void onResult(std::uint64_t batch, const std::string& pub, Result<TopicAddress> address, bool again);
  // Asks a publisher that the master still lists for its address again,
  // after its back-off.
  void askAgain(const std::string& pub);
  void onRetry(const std::string& pub);
  void request(std::uint64_t batch, std::vector<std::string> pubs, bool again);
  void dial(Conn& c);
  void onConn(std::uint64_t id, std::uint32_t events);
  void readFrom(Conn& c);
  void checkHeader(Conn& c, const std::string& body);
  void onFrame(Conn& c, std::string body);
  void onStall(std::uint64_t id);
  void closeConn(Conn& c);
  // The connection ended (a read failure, the publisher's end, a link that
  // stopped): the publisher leaves pubList and is asked for again.
  void disconnected(std::uint64_t id);
  void removeConn(std::uint64_t id);
  void onFlow(bool on);
  // Reports a publisher refused or lost, once per publisher and reason.
  void refused(const Conn& c, std::string_view kind, const std::string& reason);
  void endAll();

  Result<TopicAddress> RequestTopicURI(const std::string& pub) const;

  SubscriberEnv env_;
  const std::string topic_;
  const std::shared_ptr<const MessageType> msgType_;
  const std::string typeName_;
  const std::string md5_;
  const std::shared_ptr<core::Channel<bool>> flowControl_;
  const std::unique_ptr<xmlrpc::XMLClient> xmlClient_;
  // requestTopic batches, one after another.
  core::Serial requests_{"ros-requests"};
  std::atomic<std::uint64_t> batch_{0};
  std::atomic<int> numPublishers_{0};
  std::atomic<bool> shutDown_{false};
  std::shared_ptr<JobQueue::Slot> slot_;

  // Loop thread.
  // Every job holds the list as it was when its frame came: a new callback
  // makes a new list.
  std::shared_ptr<const std::vector<MessageCallback>> callbacks_;
  // What every job of the subscriber shares.
  struct JobShared {
    std::shared_ptr<const MessageType> type;
    logging::Logger log;
    std::string topic;
  };
  std::shared_ptr<const JobShared> jobShared_;
  std::vector<std::string> pubList_;
  std::vector<std::string> listed_;  // the master's last list
  struct Retry {
    TCPRosLoop::TimerId timer = 0;
    std::chrono::milliseconds wait{0};
  };
  std::map<std::string, Retry> retries_;  // publishers to ask for again
  std::set<std::pair<std::string, std::string>> told_;  // publisher and reason reported
  std::map<std::string, std::uint64_t> connOf_;  // publisher URI to connection
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::uint64_t nextConn_ = 1;
  bool deliver_ = true;
  bool ended_ = false;
};

// setDifference(a, b): the elements of a not in b, in a's order, once each.
std::vector<std::string> setDifference(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace tarvo::ros
