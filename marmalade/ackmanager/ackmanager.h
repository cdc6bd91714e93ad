// Pairs receivers' acknowledgements with the deliveries that wait for them.
//
// The delivering side asks for a waiter for the message before it sends it,
// then waits on the result channel; the acknowledgement, read from the
// receiver's stream, goes to one waiter of its message id. Each waiter gets
// exactly one result: the acknowledgement's, or "Timeout" once its wait time
// has run out. Waits are timers on the process's scheduler: a wait costs no
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace marmalade::v1 {
class TelemetryMessage;
class ReceiverStreamMessage;
}  // namespace marmalade::v1

namespace tarvo::marmalade::ackmanager {

// The kinds of AckError.
inline constexpr const char* kReject = "Reject";
inline constexpr const char* kTimeout = "Timeout";
inline constexpr const char* kInternal = "Internal";

extern const ErrorKind ErrRejected;         // "subscriber rejected the message"
extern const ErrorKind ErrAckTimeout;       // "wait for ack timed out"
extern const ErrorKind ErrNoListener;       // "failed to get the message ack listener"
extern const ErrorKind ErrNilWaitMessage;   // "provided message is nil for waiting msg ack"
extern const ErrorKind ErrNilAckMessage;    // "provided message is nil for processing the message ack"
extern const ErrorKind ErrListenerNotReady;  // "message ack listener is not ready or removed. ..."

struct AckError {
  Error Err;
  std::string ErrorType;
  // The text of the wrapped error.
  std::string what() const { return Err.what(); }
};

struct AckResult {
  std::optional<ackmanager::AckError> AckError = {};
  bool NoRetry = false;
  bool IsAcked = false;
};

// Carries the one result of one wait.
using ResultChannel = std::shared_ptr<Channel<AckResult>>;

class AckManager {
 public:
  virtual ~AckManager() = default;
  // Hands an acknowledgement (the ack case of a receiver's stream message)
  // to one waiter of its message id.
  virtual Status ProcessAckMessage(const Context& ctx, const ::marmalade::v1::ReceiverStreamMessage* ack) = 0;
  // A waiter for the message, registered before this returns; its channel
  // holds room for its one result.
  virtual Result<ResultChannel> WaitForAck(const Context& ctx, const ::marmalade::v1::TelemetryMessage* msg,
                                           std::chrono::nanoseconds waitTime) = 0;
};

// The waiters of one receiver channel, kept in memory.
class MemoryAckManager final : public AckManager {
 public:
  MemoryAckManager();
  ~MemoryAckManager() override;
  MemoryAckManager(const MemoryAckManager&) = delete;
  MemoryAckManager& operator=(const MemoryAckManager&) = delete;

  Status ProcessAckMessage(const Context& ctx, const ::marmalade::v1::ReceiverStreamMessage* ack) override;
  Result<ResultChannel> WaitForAck(const Context& ctx, const ::marmalade::v1::TelemetryMessage* msg,
                                   std::chrono::nanoseconds waitTime) override;

 private:
  // Shared with the waiters' timers, which may fire as the manager goes.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::marmalade::ackmanager
