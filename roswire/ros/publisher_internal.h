// The node's publisher of one topic: its listener and subscriber sessions
// live on the node's TCPROS loop. Not for use outside roswire/ros.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/serial.h"
#include "roswire/ros/connection_header.h"
#include "roswire/ros/publisher.h"
#include "roswire/ros/tcpros.h"
#include "roswire/ros/tcpros_loop.h"
#include "roswire/ros/unregistrations.h"

namespace tarvo::ros {

// What a publisher takes from its node.
struct PublisherEnv {
  std::string nodeID;  // the node's qualified name
  std::string hostname;
  std::string listenIP;
  std::string masterURI;
  std::string xmlrpcURI;
  // Withdraws the registration at the master; none: nothing to withdraw.
  std::shared_ptr<Unregistrations> unregistrations;
  logging::Logger log;
  std::shared_ptr<TCPRosLoop> loop;
  // Runs the connect and disconnect callbacks, one at a time.
  std::shared_ptr<core::Serial> callbacks;
};

// Bounds of a session.
struct SessionLimits {
  // For the subscriber's header and the answer to it.
  std::chrono::milliseconds header = std::chrono::seconds(5);
  // A frame whose bytes stop moving for this long ends the session.
  std::chrono::milliseconds stall = std::chrono::milliseconds(30);
  // And one that moves slower than this on the whole.
  std::size_t min_bytes_per_second = 1024 * 1024;
};

using Frame = std::shared_ptr<const std::string>;

class defaultPublisher final : public Publisher, public std::enable_shared_from_this<defaultPublisher> {
 public:
  // Opens the listener; its failure is returned.
  static Result<std::shared_ptr<defaultPublisher>> newDefaultPublisher(PublisherEnv env, std::string topic,
                                                                       std::shared_ptr<const MessageType> msgType,
                                                                       SubscriberCallback connectCallback,
                                                                       SubscriberCallback disconnectCallback,
                                                                       SessionLimits limits = {});
  ~defaultPublisher() override;

  int GetNumSubscribers() const override { return numSubscribers_.load(); }
  void Publish(const Message& msg) override;
  // Closes the listener, unregisters at the master and ends the sessions.
  void Shutdown() override { stop(true); }
  Status TryPublish(const Message& msg) override;

  // Starts serving on the loop.
  void start();
  // The node's host name and the listener's port.
  Result<std::pair<std::string, int>> hostAndPort() const;
  const std::string& typeName() const { return typeName_; }

  // Shutdown; without awaitMaster the unregistration is queued and left to
  // run behind (the node's shutdown awaits them all at once).
  void stop(bool awaitMaster);
  // For a session's own publisher: hands bytes to that session.
  void kickSession(std::uint64_t id);

 private:
  struct Session;

  defaultPublisher(PublisherEnv env, std::string topic, std::shared_ptr<const MessageType> msgType,
                   SubscriberCallback connect, SubscriberCallback disconnect, SessionLimits limits);

  // Loop thread.
  void onAccept();
  void onSession(std::uint64_t id, std::uint32_t events);
  void readHeader(Session& s);
  void checkHeader(Session& s, const HeaderFields& fields);
  void drain();
  void drainSession(Session& s);
  void enqueue(Session& s, Frame frame);
  void flush(Session& s);
  void armWriteTimer(Session& s);
  void onWriteTimer(std::uint64_t id);
  void end(std::uint64_t id, const Error& why);
  void closeListener();
  void quitSessions();

  PublisherEnv env_;
  const std::string topic_;
  const std::shared_ptr<const MessageType> msgType_;
  const std::string typeName_;
  const std::string md5_;
  const std::string typeText_;
  const SubscriberCallback connectCallback_;
  const SubscriberCallback disconnectCallback_;
  const SessionLimits limits_;
  int listener_ = -1;
  int port_ = 0;

  core::Channel<Frame> msgChan_{10};
  std::atomic<bool> drainPosted_{false};
  std::atomic<int> numSubscribers_{0};
  std::atomic<bool> shutDown_{false};

  // Loop thread.
  std::uint64_t sesssionIDCount_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Session>> sessions_;
};

}  // namespace tarvo::ros
