// The answers of one caller stream: one queue per stream, into which any
// task hands answers without waiting (the receivers' answers, forwarded
// from their transactions, and the gateway's own acks and results), read in
// order by the stream's main loop. A caller that reads slowly never makes a
// receiver's hand-over wait; what its answers may hold is bounded by bytes
// instead (AnswerBudget): the first answer past the bound ends the caller's
// stream with the time-out of a write ("timed out sending responses"),
// and it and every later one are refused. It ends with the stream's
// context, dropping what it still holds.
//
// A transaction's `response` is served into the queue on the sending
// receiver's thread (Channel::serve): no task per transaction.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "corelib-shared/logging/logging.h"
#include "corelib/buffer/buffer.h"
#include "corelib/core/context.h"
#include "placemat/service-gateway/tables.h"

namespace tarvo::placemat::service_gateway {

using ResponseQueue = buffer::InfiniteBufferedChannel<ResponseMessage>;

// The bytes one caller stream's answers may hold, taken in and not yet
// written to the caller.
inline constexpr std::size_t kMaxPendingAnswerBytes = std::size_t{4} << 20;

// The bytes of one caller stream's answers taken in and not yet written.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t limit = kMaxPendingAnswerBytes) : limit_(limit) {}

  // Takes an answer of bytes in. False, with nothing taken, once it would
  // pass the limit while other answers are pending (a lone answer of any
  // size passes), and for every answer after the first refusal; the first
  // refusal also sets first_refusal.
  bool Take(std::size_t bytes, bool& first_refusal);
  // An answer taken in has been written, or dropped.
  void Give(std::size_t bytes) { pending_.fetch_sub(bytes); }
  std::size_t pending() const { return pending_.load(); }
  std::size_t limit() const { return limit_; }
  // Whether an answer has been refused.
  bool refused() const { return refused_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> refused_{false};
};

// The caller stream's queue, bound to its context.
std::shared_ptr<ResponseQueue> createInfiniteBufferedChannel(const Context& ctx);

// From now on every answer sent on the record's `response` goes into the
// queue, in the order sent, until `response` is closed. An answer whose
// queue has ended is dropped (the hand-over reports it as not taken)
// instead of waiting. Call once per transaction, after it has entered
// liveTransactions and before its request reaches the receiver.
void makeResponseChanListeners(std::shared_ptr<ResponseQueue> queue, const logging::Logger& log,
                               const std::shared_ptr<liveTransactionRecord>& record);

}  // namespace tarvo::placemat::service_gateway
