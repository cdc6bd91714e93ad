// The telemetry gateway's tables of connected clients, and the sender
// factory that reads a registering agent's identity from its call.
//
// SenderRegistry keeps one sender per project and callsign: a second
// registration for the pair is refused and the first sender is stopped, so
// that a stale agent connection gives way and its agent registers anew.
// ReceiverRegistry keeps one receiver per project and subscriber id, up to a
// limit per project. Stopping a client never happens under a table's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/tracer/tracer.h"

namespace tarvo::marmalade::registry {

extern const ErrorKind ErrSenderExists;  // "sender already registered"
extern const ErrorKind ErrLimitReached;  // "project has reached the receiver limit"

// What the sender registry needs of a gateway-side sender.
class RegisteredSender {
 public:
  virtual ~RegisteredSender() = default;
  virtual std::string ProjectID() const = 0;
  virtual std::string Callsign() const = 0;
  // Ends the sender's registration; may be called more than once.
  virtual void Stop(const Context& ctx) = 0;
};

// What the receiver registry needs of a receiver.
class RegisteredReceiver {
 public:
  virtual ~RegisteredReceiver() = default;
  virtual std::string ProjectID() const = 0;
  virtual std::string SubscriberID() const = 0;
  virtual void Stop(const Context& ctx) = 0;
};

class SenderRegistry : public tracer::DefaultTraceable {
 public:
  // ctx is the gateway's context; it bounds the tasks that stop refused
  // senders' predecessors.
  explicit SenderRegistry(const Context& ctx);
  // Waits for the stops that Add started.
  ~SenderRegistry();
  SenderRegistry(const SenderRegistry&) = delete;
  SenderRegistry& operator=(const SenderRegistry&) = delete;

  // Stores the sender under its project and callsign. When one is already
  // there, that one is stopped on a task of its own (with ctx) and stays in
  // the table until its registration removes it; the new sender is refused
  // with ErrSenderExists. A sender that comes while the one there is being
  // stopped so waits, at most kLeaveLimit, for that one to be removed and
  // takes its place: the stopped one's client may have seen its call end
  // already, and registers again. Past the limit it is refused too.
  Status Add(const Context& ctx, std::shared_ptr<RegisteredSender> sender);
  static constexpr std::chrono::seconds kLeaveLimit{2};
  // Stops the pair's sender and takes it out; nothing when there is none.
  // With only, nothing unless the pair's sender is that one: a registration
  // that ends removes its own sender, never a successor's.
  void Remove(const Context& ctx, const std::string& projectID, const std::string& callsign,
              const RegisteredSender* only = nullptr);
  // The pair's sender, or null.
  std::shared_ptr<RegisteredSender> Get(const std::string& projectID, const std::string& callsign);
  std::size_t Count();
  // Project to its senders' callsigns.
  std::map<std::string, std::vector<std::string>> GetProjectCallsignMap();

 private:
  Context ctx_;
  core::Mutex lock_;
  struct Entry {
    std::shared_ptr<RegisteredSender> sender;
    bool stopping = false;  // Add has stopped it for a newcomer
  };
  // Whether the pair's sender is being stopped for a newcomer.
  bool StoppingLocked(const std::string& projectID, const std::string& callsign) const TARVO_REQUIRES(lock_);

  std::condition_variable removed_;  // a sender left the table
  std::map<std::string, std::map<std::string, Entry>> senders_ TARVO_GUARDED_BY(lock_);
  // Last: its destructor joins the stops, which use nothing of the table.
  core::TaskGroup stops_;
};

class ReceiverRegistry : public tracer::DefaultTraceable {
 public:
  // maxReceiversPerProject of 0 or less: no limit.
  ReceiverRegistry(const Context& ctx, int maxReceiversPerProject);
  ReceiverRegistry(const ReceiverRegistry&) = delete;
  ReceiverRegistry& operator=(const ReceiverRegistry&) = delete;

  // Stores the receiver under its project and subscriber id, replacing one
  // with the same id; ErrLimitReached when its project is full.
  Status Add(const Context& ctx, std::shared_ptr<RegisteredReceiver> receiver);
  // Stops the receiver and takes it out; nothing when there is none.
  void Remove(const Context& ctx, const std::string& projectID, const std::string& subscriberID);
  std::shared_ptr<RegisteredReceiver> Get(const std::string& projectID, const std::string& subscriberID);
  std::size_t Count();
  std::map<std::string, std::size_t> GetProjectCountMap();
  // Every subscriber id as "[id]", sorted and joined by ","; "nil" when no
  // receiver was ever added.
  std::string GetReceiverSubscriptionIDs();

 private:
  Context ctx_;
  const int maxReceiversPerProject_;
  core::Mutex lock_;
  // Made on the first Add.
  std::optional<std::map<std::string, std::map<std::string, std::shared_ptr<RegisteredReceiver>>>> receivers_
      TARVO_GUARDED_BY(lock_);
};

// Whether an agent of this version takes its subscriptions before the first
// keep-alive: an empty or development version does, one that does not parse
// does not, any other from 0.0.11-8862 on.
bool RequestSendSubsFirst(std::string_view version);

// Makes a sender for a registering agent: ctx, project, callsign,
// sendSubsFirst, events and the caller's trace id.
using SenderConstructor = std::function<std::shared_ptr<RegisteredSender>(
    const Context&, const std::string&, const std::string&, bool, bool, const std::string&)>;

class SenderFactory {
 public:
  virtual ~SenderFactory() = default;
  // A sender for the agent whose call ctx belongs to; the sources are the
  // registration's and play no part in making it.
  virtual Result<std::shared_ptr<RegisteredSender>> New(const Context& ctx, const SenderConstructor& make,
                                                        const std::vector<std::string>& sources) = 0;
};

// Reads the identity from the call's metadata: the project ("r-p") and the
// callsign ("r-cs") are required, and nothing is made without them.
class SimpleSenderFactory final : public SenderFactory {
 public:
  Result<std::shared_ptr<RegisteredSender>> New(const Context& ctx, const SenderConstructor& make,
                                                const std::vector<std::string>& sources) override;
};

}  // namespace tarvo::marmalade::registry
