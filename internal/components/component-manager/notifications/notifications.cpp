/*
 * Queues failure reports and turns each into one control message for the outward router. Reporting
 * only appends under a lock; SendQueued empties the queue, called by an owner's own tick or by the
 * loop in NotifyComponentErrors. The URI builder and the router are looked up for each message in
 * the context given at construction, while the context passed to the loop only decides when it
 * ends.
 */
#include "internal/components/component-manager/notifications/notifications.h"

#include <chrono>
#include <deque>
#include <map>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "corelib/randomid/randomid.h"

namespace tarvo::notifications {
namespace {

constexpr std::string_view kNotifyTopic = "/events/notify";

struct componentError {
  std::string component;
  Error err;
};

class defaultNotifier final : public Notifier {
 public:
  defaultNotifier(const Context& ctx, logging::Logger log) : ctx_(ctx), log_(std::move(log)) {}

  void ReportComponentError(const std::string& component, const Error& err) override {
    core::WriterLock lock(componentErrorsLock_);
    componentErrors_.push_back(componentError{component, err});
  }

  void NotifyComponentErrors(const Context& ctx) override {
    struct Tick {};
    // Declared before the ticker so that it outlives the callback, which holds a reference to it.
    // With room for one tick, ticks that fall due during a slow send do not pile up.
    Channel<Tick> ticks(1);
    Ticker ticker(notifyErrorsPeriod_, [&ticks] { ticks.try_send(Tick{}); }, Ticker::Phase::kShared);
    while (ticks.receive(ctx)) {
      SendQueued();
    }
    ticker.stop();
  }

  void SendQueued() override {
    // Held until the queue is cleared: a report made during the sends waits, is appended after the
    // clear and goes out with the next call, so it is not cleared unsent.
    core::WriterLock lock(componentErrorsLock_);
    for (const auto& report : componentErrors_) {
      Send(report);
    }
    componentErrors_.clear();
  }

 private:
  void Send(const componentError& report) {
    std::map<std::string, std::string> meta{
        {"event.action.notify.level", "error"},
        {"event.action.notify.target", "app"},
        {"event.action.notify.title", "Error Starting Component: " + report.component},
        {"event.action.notify.content", report.err.what() + "\n${$robot.project}.${$robot.callsign}"},
    };
    auto destination = dependency::Get<types::TarvoURIBuilder>(ctx_)->MustFromLocal(kNotifyTopic);
    auto tx = randomid::NewUUID();
    // A failed id does not stop the notification: the message still goes out, with an empty
    // transaction id.
    if (!tx) {
      log_.error("could not make a transaction id for a component error notification", {{"err", tx.error()}});
    }
    auto message = types::NewControlMessage("{}", std::move(meta), destination, tx ? *tx : std::string());
    dependency::Get<types::OutwardControlRouter>(ctx_)->RouteOutward(std::move(message), nullptr);
  }

  Context ctx_;
  core::SharedMutex componentErrorsLock_;
  std::deque<componentError> componentErrors_ TARVO_GUARDED_BY(componentErrorsLock_);
  const std::chrono::nanoseconds notifyErrorsPeriod_ = std::chrono::seconds(1);
  logging::Logger log_;
};

}  // namespace

std::shared_ptr<Notifier> NewNotifier(const Context& ctx, const logging::Logger& log) {
  return std::make_shared<defaultNotifier>(ctx, log);
}

}  // namespace tarvo::notifications
