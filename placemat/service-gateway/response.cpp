/*
 * Admits answers against a byte limit using atomics alone, and feeds each transaction's answers
 * into the caller's shared queue.
 */
#include "placemat/service-gateway/response.h"

#include <algorithm>
#include <utility>

namespace tarvo::placemat::service_gateway {

bool AnswerBudget::Take(std::size_t bytes, bool& first_refusal) {
  first_refusal = false;
  if (refused_.load()) {
    return false;
  }
  std::size_t pending = pending_.load();
  // The min keeps the unsigned subtraction from wrapping: with limit 100 and a lone 500 pending,
  // the room is 0. A failed exchange reloads pending, so the room is checked afresh.
  while (pending == 0 || bytes <= limit_ - std::min(pending, limit_)) {
    if (pending_.compare_exchange_weak(pending, pending + bytes)) {
      return true;
    }
  }
  // Of several racing refusals, only the one whose exchange finds false reports itself first.
  first_refusal = !refused_.exchange(true);
  return false;
}

std::shared_ptr<ResponseQueue> createInfiniteBufferedChannel(const Context& ctx) {
  return buffer::NewInfiniteBufferedChannel<ResponseMessage>(ctx);
}

void makeResponseChanListeners(std::shared_ptr<ResponseQueue> queue, const logging::Logger& log,
                               const std::shared_ptr<liveTransactionRecord>& record) {
  record->response->serve(
      [queue = std::move(queue), log](ResponseMessage message) {
        // Passed without a move, since the debug line below still reads message.
        const bool queued = queue->send(message);
        if (!queued) {
          return false;
        }
        log.info("queued response message");
        if (log.enabled(logging::Severity::kDebug)) {
          log.debug("response message details", {{"response message", message->ShortDebugString()}});
        }
        return true;
      },
      [] {});
}

}  // namespace tarvo::placemat::service_gateway
