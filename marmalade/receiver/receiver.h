// The gateway's end of one connected telemetry receiver.
//
// A receiver learns its subscriber id from the first message on its stream,
// then gets every message routed to it under each source text it subscribed
// with, and a heartbeat every 4 s. Deliveries wait in a job queue bounded by
// payload bytes, whose one worker writes them one after the other; a client
// that cannot keep up loses the oldest queued messages and, once a write
// outlives its limit, its stream. Run also reads what a bidirectional
// client sends back (heartbeats and acknowledgements).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/job-queue/job_queue.h"
#include "marmalade/message/converter.h"
#include "marmalade/message/message.h"
#include "marmalade/receiver/channel.h"
#include "marmalade/receiver/routable.h"
#include "marmalade/registry/registry.h"

namespace tarvo::marmalade::receiver {

extern const ErrorKind ErrChannelClosed;     // "Receiver channel was closed"
extern const ErrorKind ErrReceiverStopped;   // "receiver stopped"
extern const ErrorKind ErrDeliveryDropped;   // "message dropped from the receiver queue"

inline constexpr std::uint64_t kDefaultQueueSize = 8'388'608;
inline constexpr std::chrono::seconds kHeartbeatPeriod{4};
inline constexpr const char* kSubscribedComponent = "tarvo";
inline constexpr const char* kSubscribedTopic = "agent/telemetry/subscribed";

struct ReceiverError {
  Error Err;
  // The receiver must stop.
  bool ForceStop = false;
};

class Receiver final : public RoutableReceiver {
 public:
  // ctx is the client's stream context: the receiver ends with it.
  Receiver(const Context& ctx, std::string projectID, std::shared_ptr<ReceiverChannel> channel,
           std::uint64_t queueSize = kDefaultQueueSize);
  ~Receiver() override;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::string ProjectID() const override { return projectID_; }
  std::string SubscriberID() const override { return subscriberID_; }
  // Never blocks.
  bool Stopped() const override { return ctx_.done(); }

  // Runs until the receiver stops; the deliveries counted and the error
  // that stopped it. ctx serves for logging. Called once.
  std::pair<std::int64_t, Status> Run(const Context& ctx);
  // Queues the delivery and returns.
  void Send(const Context& ctx, const message::Telemetry& msg) override;
  // Queues the delivery and waits for its result: the delivery's error, the
  // expiry or the drop of the item, or the end of ctx or of the receiver.
  Status SendAndWait(const Context& ctx, const message::Telemetry& msg);

  void RegisterCandidate(const std::string& source);
  void UnregisterCandidate(const std::string& source);
  void RegisterQueryCandidates(const std::vector<std::string>& sources);
  void UnregisterQueryCandidates();
  // The sources the channel can deliver and those it cannot, each in order.
  std::pair<std::vector<std::string>, std::vector<std::string>> ValidateSources(
      const Context& ctx, const std::vector<std::string>& sources) override;

  void Stop(const Context& ctx) override;

 private:
  using Candidates = std::map<std::string, std::set<std::string>>;

  // The result slot is null for Send.
  Status enqueue(const Context& ctx, const message::Telemetry& msg, std::shared_ptr<core::Channel<Status>> result);
  // A channel error also comes back in failure, for onError once the
  // waiter has its answer.
  Status deliver(const Context& ctx, const message::Telemetry& msg, std::optional<ReceiverError>& failure);
  std::vector<std::string> getCandidates(const std::string& source);
  bool validateSource(const Context& ctx, const std::string& source);
  // The normal form of a valid source, or nothing (with the warnings).
  std::optional<std::string> normalised(const std::string& source);
  void sendHeartbeat();
  void onError(const Context& ctx, const ReceiverError& err);
  // The gate between the queue's worker and the end of Run: a job starts
  // only while Run has not ended, and Run returns only once the job under
  // way is over, so that nothing of the receiver's runs after Run.
  bool beginJob();
  void endJob();
  void closeJobs();

  const std::string projectID_;
  const std::string subscriberID_;
  const std::shared_ptr<ReceiverChannel> channel_;
  Context ctx_;
  CancelFunc cancel_;
  logging::Logger log_;
  core::SharedMutex candidateLock_;
  Candidates candidates_ TARVO_GUARDED_BY(candidateLock_);
  core::SharedMutex queryCandidateLock_;
  Candidates queryCandidates_ TARVO_GUARDED_BY(queryCandidateLock_);
  core::Mutex errLock_;
  std::optional<Error> err_ TARVO_GUARDED_BY(errLock_);
  std::atomic<std::int64_t> receiveCount_{0};
  core::Mutex jobLock_;
  std::condition_variable_any jobEnded_;
  bool jobRunning_ TARVO_GUARDED_BY(jobLock_) = false;
  bool jobsClosed_ TARVO_GUARDED_BY(jobLock_) = false;
  std::unique_ptr<message::Converter> converter_;
  std::unique_ptr<job_queue::JobQueue> queue_;
};

}  // namespace tarvo::marmalade::receiver
