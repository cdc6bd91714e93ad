/*
 * Add queues calls under mu_ and starts at most one Drain on task_, which takes them one at a time
 * and calls the master with mu_ released. Await reads waiting_ and running_ through Holds and
 * sleeps on changed_ until neither has a match. Finish ends the task first, then closes the
 * client's idle connections.
 */
#include "roswire/ros/unregistrations.h"

#include <utility>

#include "roswire/ros/node.h"

namespace tarvo::ros {

// settings_ is declared before client_, so its timeout can be read here although settings was
// moved from.
Unregistrations::Unregistrations(Settings settings)
    : settings_(std::move(settings)), client_(xmlrpc::ClientSettings{.timeout = settings_.timeout}) {}

namespace {

// The log field that names what a withdrawal was for.
std::string_view Subject(std::string_view method) { return method == "unregisterService" ? "service" : "topic"; }

}  // namespace

void Unregistrations::Add(std::string method, std::string topic, std::string failed, std::string api) {
  core::MutexLock lock(mu_);
  if (failed_) {
    settings_.log.warn(failed, {{Subject(method), topic}, {logging::kErrorFieldName, *failed_}});
    return;
  }
  waiting_.push_back(Call{std::move(method), std::move(topic), std::move(failed), std::move(api)});
  // The running Drain will still find the new entry: it clears draining_ under the same lock under
  // which it sees the queue empty.
  if (draining_) {
    return;
  }
  draining_ = true;
  if (!task_.Send([this] { Drain(); })) {
    // Finished: nothing runs the calls any more.
    draining_ = false;
    waiting_.clear();
    changed_.notify_all();
  }
}

bool Unregistrations::Holds(std::string_view method, std::string_view topic) const {
  const auto is = [&](const Call& c) { return c.method == method && c.topic == topic; };
  if (running_ != nullptr && is(*running_)) {
    return true;
  }
  for (const Call& c : waiting_) {
    if (is(c)) {
      return true;
    }
  }
  return false;
}

void Unregistrations::Await(std::string_view method, std::string_view topic) {
  core::UniqueLock lock(mu_);
  lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return !Holds(method, topic); });
}

void Unregistrations::Drain() {
  for (;;) {
    Call call;
    {
      core::MutexLock lock(mu_);
      // Reached after success and failure alike, so Await wakes for both.
      running_.reset();
      changed_.notify_all();
      if (waiting_.empty()) {
        draining_ = false;
        return;
      }
      call = std::move(waiting_.front());
      waiting_.pop_front();
      // The copy lets Holds see the call while it runs without the lock.
      running_ = std::make_unique<Call>(call);
    }
    Result<xmlrpc::Value> r =
        callRosAPI(client_, settings_.masterURI, call.method,
                   {settings_.nodeID, call.topic, call.api.empty() ? settings_.xmlrpcURI : call.api});
    if (r) {
      continue;
    }
    settings_.log.warn(call.failed, {{Subject(call.method), call.topic}, {logging::kErrorFieldName, r.error()}});
    std::deque<Call> dropped;
    {
      core::MutexLock lock(mu_);
      // Swapped out under the lock, logged outside it.
      dropped.swap(waiting_);
      if (closing_) {
        failed_ = r.error();
      }
    }
    for (const Call& c : dropped) {
      settings_.log.warn(c.failed, {{Subject(c.method), c.topic}, {logging::kErrorFieldName, r.error()}});
    }
  }
}

void Unregistrations::Closing() {
  core::MutexLock lock(mu_);
  closing_ = true;
}

void Unregistrations::Finish() {
  task_.Finish();
  client_.CloseIdleConnections();
}

}  // namespace tarvo::ros
