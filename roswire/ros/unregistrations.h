// The node's withdrawals of topic registrations at the master, made on a
// task of the node in the order given, so that removing or shutting down
// an endpoint never waits for the master on the caller's thread.
//
// Once a call fails, the calls already waiting behind it are dropped with
// their warning: the master is gone or hangs, and each of them would wait
// out the client's timeout in turn. From Closing on, a failure also drops
// every call given later. A node whose master went away shuts down after
// one timeout, not one per topic; the master forgets a node's
// registrations itself once calls to that node fail. Not for use outside
// roswire/ros.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/serial.h"
#include "roswire/xmlrpc/client.h"

namespace tarvo::ros {

class Unregistrations {
 public:
  struct Settings {
    std::string masterURI;
    std::string nodeID;     // the caller id
    std::string xmlrpcURI;  // the node's slave URI
    logging::Logger log;
    std::chrono::milliseconds timeout = std::chrono::seconds(1);
  };
  explicit Unregistrations(Settings settings);
  ~Unregistrations() { Finish(); }
  Unregistrations(const Unregistrations&) = delete;
  Unregistrations& operator=(const Unregistrations&) = delete;

  // Queues method ("unregisterPublisher", "unregisterSubscriber",
  // "unregisterService") for the topic or service; never waits. The third
  // argument is api, or the node's slave URI when api is empty (a service
  // is withdrawn with its own rosrpc URI). A failure is logged as failed,
  // with the topic or service.
  void Add(std::string method, std::string topic, std::string failed, std::string api = {});
  // Waits until no call of the method for the topic waits or runs.
  void Await(std::string_view method, std::string_view topic);
  // The node is shutting down: after a failure, later calls are dropped too.
  void Closing();
  // Runs (or drops) what was given, then refuses more.
  void Finish();

 private:
  struct Call {
    std::string method, topic, failed, api;
  };
  void Drain();
  bool Holds(std::string_view method, std::string_view topic) const TARVO_REQUIRES(mu_);

  const Settings settings_;
  xmlrpc::XMLClient client_;
  mutable core::Mutex mu_;
  std::condition_variable changed_;
  std::deque<Call> waiting_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<Call> running_ TARVO_GUARDED_BY(mu_);
  bool draining_ TARVO_GUARDED_BY(mu_) = false;
  bool closing_ TARVO_GUARDED_BY(mu_) = false;
  std::optional<Error> failed_ TARVO_GUARDED_BY(mu_);  // while closing
  core::Serial task_{"ros-unregister"};  // last: ended before the rest goes
};

}  // namespace tarvo::ros
