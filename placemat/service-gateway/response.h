// The answers of one caller stream: one unbounded queue per stream, into
// which any task hands answers without waiting (the receivers' answers,
// forwarded from their transactions, and the gateway's own acks and
// results), read in order by the stream's main loop. A caller that reads
// slowly never makes a receiver's hand-over time out: the queue grows
// instead. It ends with the stream's context, dropping what it still holds.
//
// A transaction's `response` is served into the queue on the sending
// receiver's thread (Channel::serve): no task per transaction.
#pragma once

#include <memory>

#include "corelib-shared/logging/logging.h"
#include "corelib/buffer/buffer.h"
#include "corelib/core/context.h"
#include "placemat/service-gateway/tables.h"

namespace tarvo::placemat::service_gateway {

using ResponseQueue = buffer::InfiniteBufferedChannel<ResponseMessage>;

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
