#include "placemat/service-gateway/response.h"

#include <utility>

namespace tarvo::placemat::service_gateway {

std::shared_ptr<ResponseQueue> createInfiniteBufferedChannel(const Context& ctx) {
  return buffer::NewInfiniteBufferedChannel<ResponseMessage>(ctx);
}

void makeResponseChanListeners(std::shared_ptr<ResponseQueue> queue, const logging::Logger& log,
                               const std::shared_ptr<liveTransactionRecord>& record) {
  record->response->serve(
      [queue = std::move(queue), log](ResponseMessage message) {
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
