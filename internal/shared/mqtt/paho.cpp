/*
 * Turns Paho's return codes and callbacks into the program's own errors and statuses. An
 * acknowledgement arrives with a PendingKey as its context, takes its waiter out of the
 * PendingTable and completes it, which wakes the caller blocked in Wait. The table's lock is
 * released before a waiter is completed, so the two locks are never held together. One trace
 * logger is shared by the whole process.
 */
#include "internal/shared/mqtt/paho.h"

#include <mutex>
#include <utility>

#include <fmt/core.h>

namespace tarvo::mqtt::paho {

namespace {

// Paho's trace goes to the logger of the latest client, at error level only.
core::Mutex g_trace_mu;
std::optional<logging::Logger> g_trace_log TARVO_GUARDED_BY(g_trace_mu);

// Severe and fatal levels rank above error in Paho's enum, so they pass too.
void TraceToLog(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  if (level < MQTTASYNC_TRACE_ERROR) {
    return;
  }
  const core::MutexLock lock(g_trace_mu);
  if (g_trace_log) {
    g_trace_log->error("mqtt library error", {{"trace", message == nullptr ? "" : message}});
  }
}

}  // namespace

std::string PahoError(int rc) {
  const char* text = MQTTAsync_strerror(rc);
  return text == nullptr ? fmt::format("error {}", rc) : fmt::format("{} ({})", text, rc);
}

std::string ReasonText(int reason) {
  const char* text = MQTTReasonCode_toString(static_cast<enum MQTTReasonCodes>(reason));
  return text == nullptr ? fmt::format("reason code {}", reason) : fmt::format("{} ({})", text, reason);
}

Error FailureError(const MQTTAsync_failureData5* data) {
  if (data == nullptr) {
    return Error("operation failed");
  }
  // With no message, code -1 and reason 135 this gives "Failure (-1); Not authorized (135)".
  std::string text = data->message != nullptr ? data->message : PahoError(data->code);
  if (data->reasonCode != MQTTREASONCODE_SUCCESS) {
    text += "; " + ReasonText(data->reasonCode);
  }
  return Error(std::move(text));
}

void InstallTrace(const logging::Logger& log) {
  {
    const core::MutexLock lock(g_trace_mu);
    g_trace_log = log;
  }
  // Callback and level are global to the library, so once is enough; the logger is stored first,
  // so the earliest trace already finds one.
  static std::once_flag once;
  std::call_once(once, [] {
    MQTTAsync_setTraceCallback(&TraceToLog);
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
  });
}

void Pending::Complete(Status s) {
  {
    const core::MutexLock lock(mu);
    if (done) {
      return;
    }
    done = true;
    result = std::move(s);
  }
  cv.notify_all();
}

std::optional<Status> Pending::Wait(const Context& ctx) {
  core::UniqueLock lock(mu);
  // Testing done rather than how the wait ended lets a result that arrived together with the stop
  // win. An empty return leaves the table's entry in place.
  lock.Wait(cv, ctx.stop_token(), [&]() TARVO_REQUIRES(mu) { return done; });
  if (!done) {
    return std::nullopt;
  }
  return result;
}

void PendingTable::Add(void* key, std::shared_ptr<Pending> pending) {
  const core::MutexLock lock(mu_);
  pending_[key] = std::move(pending);
}

void PendingTable::Drop(void* key) {
  const core::MutexLock lock(mu_);
  pending_.erase(key);
}

void PendingTable::Complete(void* key, Status s) {
  std::shared_ptr<Pending> p;
  {
    const core::MutexLock lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      return;
    }
    // This reference keeps the waiter alive through notify_all, even when its caller has already
    // returned.
    p = std::move(it->second);
    pending_.erase(it);
  }
  p->Complete(std::move(s));
}

void PendingTable::FailAll(const Error& err) {
  std::map<void*, std::shared_ptr<Pending>> all;
  {
    const core::MutexLock lock(mu_);
    // A waiter added after the swap is not failed by this call.
    all.swap(pending_);
  }
  for (auto& [key, p] : all) {
    p->Complete(Fail(err));
  }
}

void OnPendingSuccess(void* context, MQTTAsync_successData5* data) {
  auto* key = static_cast<PendingKey*>(context);
  Status s = Ok();
  // Codes below 0x80 are successes: 2, a granted QoS 2, gives Ok, while 135 is a refusal. Missing
  // data also counts as success.
  if (data != nullptr && data->reasonCode >= MQTTREASONCODE_UNSPECIFIED_ERROR) {
    s = Fail("refused by the broker: {}", ReasonText(data->reasonCode));
  }
  // The key lives in the waiter, which completing may release: copy first.
  PendingTable* table = key->table;
  void* k = key->key;
  table->Complete(k, std::move(s));
}

void OnPendingFailure(void* context, MQTTAsync_failureData5* data) {
  auto* key = static_cast<PendingKey*>(context);
  PendingTable* table = key->table;
  void* k = key->key;
  table->Complete(k, Fail(FailureError(data)));
}

}  // namespace tarvo::mqtt::paho
