/*
 * Builds schema documents with a null body, sends single responses, and runs a background task
 * that repeats a progress message while a call is under way. Whatever goes out, periodic or
 * explicit, passes through SendServiceResponse, which stamps it and queues it. The helper starts
 * its emitter on construction. Later settings reach that task through fields under fieldsLock_ and
 * through a channel with one slot that wakes it early. Error reports stop the emitter before they
 * send, so no progress message can follow the final status.
 */
#include "internal/shared/servicehelpers/servicehelpers.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "corelib-shared/time/clock.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/strings/strings.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::servicehelpers {

// ---------------------------------------------------------------------------
// Schemas

namespace {

// Joins root and name into an id with one leading slash added if needed: "camera1" and "/camera1"
// with "reboot" both give "/camera1/reboot". A null root function counts as an empty root, which
// gives "//reboot".
std::string DocumentID(std::string_view name, const RootFunc& root) {
  std::string id = root ? root() : std::string();
  // The empty test must come first, since front() on an empty string is undefined.
  if (id.empty() || id.front() != '/') {
    id.insert(id.begin(), '/');
  }
  id += '/';
  id += name;
  return id;
}

// Only the request's domain varies between callers, so the plain and the hidden variant return the
// same response document.
std::pair<std::string, std::string> EmptyDocuments(std::string_view name, const RootFunc& root,
                                                   schema::SchemaDomain request_domain) {
  const std::string id = DocumentID(name, root);
  return {schema::NewSchema(id, request_domain, schema::JsonNil())->Render(),
          schema::NewSchema(id, schema::SchemaDomain::ServiceResponse(), schema::JsonNil())->Render()};
}

}  // namespace

std::pair<std::string, std::string> EmptyRequestAndResponseServiceSchema(std::string_view name, const RootFunc& root) {
  return EmptyDocuments(name, root, schema::SchemaDomain::ServiceRequest());
}

std::pair<std::string, std::string> EmptyHiddenRequestAndResponseServiceSchema(std::string_view name,
                                                                                const RootFunc& root) {
  return EmptyDocuments(name, root, schema::SchemaDomain::ServiceRequest().Hidden());
}

std::string EmptySchema(std::string_view name, const RootFunc& root) {
  return schema::NewSchema(DocumentID(name, root), schema::SchemaDomain::ServiceResponse(), schema::JsonNil())
      ->Render();
}

// ---------------------------------------------------------------------------
// One response

void SendServiceResponse(const Context& ctx, const std::string& tx_id, types::CallableResultStatus status,
                         std::string message, std::string payload, const types::CallableResponseQueue& responses) {
  types::CallableResponse response;
  response.Status = status;
  response.Msg = std::move(message);
  response.Payload = std::move(payload);
  response.TxID = tx_id;
  response.Created = time::Now();
  responses->send(ctx, std::move(response));
}

void SendServiceResponseFailed(const Context& ctx, const std::string& tx_id, std::string message,
                               const types::CallableResponseQueue& responses) {
  SendServiceResponse(ctx, tx_id, types::CallableStatusFailed, std::move(message), "", responses);
}

void SendServiceResponseSuccess(const Context& ctx, const std::string& tx_id, std::string payload,
                                const types::CallableResponseQueue& responses) {
  SendServiceResponse(ctx, tx_id, types::CallableStatusSuccess, "", std::move(payload), responses);
}

// ---------------------------------------------------------------------------
// The response helper

namespace {

// Spelled with two l's, unlike the error text of core::ErrCanceled ("context canceled"), so
// ReportErrorS has to compare with both.
constexpr std::string_view kContextCancelled = "context cancelled";

class serviceResponseHelper final : public ServiceResponseHelper {
 public:
  serviceResponseHelper(const Context& ctx, std::string tx_id, types::CallableResponseQueue responses)
      : ctx_(ctx), txid_(std::move(tx_id)), responseChan_(std::move(responses)) {
    // Runs in the constructor body, once every member is initialised, because the emitter may read
    // them at once.
    StartProgress();
  }
  ~serviceResponseHelper() override { StopProgress(); }

  void ReportError(const Error& err) override {
    // Waits for the emitter to end; without this a progress message could still be queued after
    // the final status.
    StopProgress();
    if (err.is(core::ErrCanceled)) {
      Send(types::CallableStatusCancelled, std::string(kContextCancelled), "");
    } else {
      Send(types::CallableStatusFailed, err.what(), "");
    }
  }

  void ReportErrorS(const std::string& text) override {
    StopProgress();
    // The comparison with the error's own text is exact; the one with kContextCancelled ignores
    // case.
    if (text == Error(core::ErrCanceled).what() || strings::EqualFold(text, kContextCancelled)) {
      Send(types::CallableStatusCancelled, std::string(kContextCancelled), "");
    } else {
      Send(types::CallableStatusFailed, text, "");
    }
  }

  ServiceResponseHelper& ReportProgress(const std::string& text) override {
    Send(types::CallableStatusProgress, Animate(text), "");
    return *this;
  }

  ServiceResponseHelper& ReportResult(std::string payload) override {
    Send(types::CallableStatusSuccess, "", std::move(payload));
    return *this;
  }

  ServiceResponseHelper& SetAnimateDots(bool animate) override {
    animateDots_ = animate;
    return *this;
  }

  ServiceResponseHelper& SetProgressInterval(std::chrono::nanoseconds interval) override {
    // Returns before the field or the slot is touched, so both the running emitter and later ones
    // keep their interval.
    if (interval <= std::chrono::nanoseconds::zero()) {
      return *this;
    }
    {
      // The field is for emitters started later; the channel below is for the one running now,
      // which reads the field only once.
      const core::MutexLock lock(fieldsLock_);
      progressInterval_ = interval;
    }
    // The latest interval wins: a value the emitter has not taken yet is
    // replaced.
    while (!tickerUpdateCh_.try_send(interval)) {
      // The result is ignored: if the emitter took the old value in the meantime, the slot is free
      // anyway and the next try_send finds it so.
      tickerUpdateCh_.try_receive();
    }
    return *this;
  }

  ServiceResponseHelper& SetProgressMessage(std::string message) override {
    const core::MutexLock lock(fieldsLock_);
    progressMsg_ = std::move(message);
    return *this;
  }

  ServiceResponseHelper& StartProgress() override {
    const core::MutexLock lock(progressRunning_);
    // An emitter that has finished does not count as running and is replaced.
    if (ctx_.done() || (emitter_ != nullptr && !emitter_->finished())) {
      return *this;
    }
    emitter_ = std::make_unique<Task>(ctx_, "svc-emitter", [this](const Context& ctx) { Emit(ctx); });
    return *this;
  }

  ServiceResponseHelper& StopProgress() override {
    std::unique_ptr<Task> emitter;
    {
      // The task is taken out under the lock but stopped outside it, so the lock is not held
      // during the wait. A repeated call finds null and does nothing.
      const core::MutexLock lock(progressRunning_);
      emitter = std::move(emitter_);
    }
    if (emitter != nullptr) {
      emitter->stop();  // ends its context and waits for it
    }
    return *this;
  }

 private:
  void Send(types::CallableResultStatus status, std::string message, std::string payload) {
    SendServiceResponse(ctx_, txid_, status, std::move(message), std::move(payload), responseChan_);
  }

  // The message with its trailing dots animated, when dots are on and it
  // ends in "...".
  std::string Animate(std::string message) {
    // A message returned here unchanged does not advance the counter.
    if (!animateDots_ || !message.ends_with("...")) {
      return message;
    }
    for (int i = 0; i < 3 && !message.empty() && message.back() == '.'; ++i) {
      message.pop_back();
    }
    // fetch_add gives the value before the increment: counts 0 to 3 append that many dots, and 4
    // appends none again. The counter wraps at a multiple of 4, so the cycle continues unbroken.
    message.append(numDots_.fetch_add(1) % 4, '.');
    return message;
  }

  // The progress emitter: one message per interval until ctx ends.
  void Emit(const Context& ctx) {
    numDots_ = 0;
    using Clock = Context::Clock;
    std::chrono::nanoseconds interval;
    {
      const core::MutexLock lock(fieldsLock_);
      interval = progressInterval_;
    }
    auto next = Clock::now() + interval;
    while (!ctx.done()) {
      std::optional<std::chrono::nanoseconds> update;
      {
        // The receive doubles as the sleep: it yields a new interval if one arrives, or nothing
        // once the tick is due or ctx ends.
        auto [tick, end_tick] = WithDeadline(ctx, next);
        update = tickerUpdateCh_.receive(tick);
        end_tick();
      }
      // An empty update can mean a due tick or the end of the call; this check tells them apart
      // before anything is sent.
      if (ctx.done()) {
        return;
      }
      if (update) {
        // A value left in the slot from before this emitter started may equal the interval already
        // read from the field; it then leaves the schedule alone.
        if (*update > std::chrono::nanoseconds::zero() && *update != interval) {
          interval = *update;
          // Counts from now: a change from 1 s to 50 ms made 300 ms into the wait brings the next
          // message at 350 ms.
          next = Clock::now() + interval;
        }
        continue;
      }
      std::string message;
      {
        // Copied so that the lock is free during the send, which can block; SetProgressMessage
        // would otherwise wait for a slow reader.
        const core::MutexLock lock(fieldsLock_);
        message = progressMsg_;
      }
      // Uses the task's ctx rather than ctx_, so that stopping the task also ends a send nobody is
      // taking.
      SendServiceResponse(ctx, txid_, types::CallableStatusProgress, Animate(std::move(message)), "", responseChan_);
      // Advances from the due time, not from the send, so small delays do not add up.
      next += interval;
      // With a 1 s interval, a message due at 5 s and taken at 8.3 s leaves next at 6 s; it moves
      // to 9.3 s instead of sending a burst.
      if (const auto now = Clock::now(); next <= now) {
        next = now + interval;  // ticks missed while the caller was slow are skipped
      }
    }
  }

  // These three are const, so the emitter and the callers read them without a lock.
  const Context ctx_;
  const std::string txid_;
  const types::CallableResponseQueue responseChan_;

  core::Mutex fieldsLock_;
  std::chrono::nanoseconds progressInterval_ TARVO_GUARDED_BY(fieldsLock_) = defaultProgressInterval;
  std::string progressMsg_ TARVO_GUARDED_BY(fieldsLock_) = std::string(kDefaultProgressMessage);
  // Atomic because the emitter and explicit ReportProgress calls use both values without holding
  // fieldsLock_.
  std::atomic<bool> animateDots_{true};
  std::atomic<std::uint32_t> numDots_{0};
  // One slot is enough, as only the latest interval matters.
  Channel<std::chrono::nanoseconds> tickerUpdateCh_{1};

  core::Mutex progressRunning_;  // one emitter at a time
  // Last: stopped before the fields above go.
  std::unique_ptr<Task> emitter_ TARVO_GUARDED_BY(progressRunning_);
};

}  // namespace

std::unique_ptr<ServiceResponseHelper> NewServiceResponseHelper(const Context& ctx, std::string tx_id,
                                                                types::CallableResponseQueue responses) {
  return std::make_unique<serviceResponseHelper>(ctx, std::move(tx_id), std::move(responses));
}

}  // namespace tarvo::servicehelpers
