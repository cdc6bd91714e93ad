// The pieces of Paho C's asynchronous client that every client of ours on it
// shares: error and reason texts, the library's trace routed to a logger, and
// the table of operations whose acknowledgements a caller waits for.
//
// Paho names an operation's callbacks by one context pointer. A waiter is
// registered in its connection's PendingTable under a key; the key record
// (PendingKey) lives beside the waiter and is the context given to Paho, so a
// late acknowledgement finds the table and completes the waiter if it is
// still there:
//
//   auto pending = std::make_shared<mqtt::paho::PendingWithKey>();
//   pending->key = {&table, pending.get()};
//   ro.onSuccess5 = &mqtt::paho::OnPendingSuccess;
//   ro.onFailure5 = &mqtt::paho::OnPendingFailure;
//   ro.context = &pending->key;
//   table.Add(pending.get(), pending);
//   ... MQTTAsync_sendMessage(...) ...
//   std::optional<Status> result = pending->Wait(ctx);
//
// The table must outlive the client handle: FailAll after MQTTAsync_destroy
// releases the waiters that will never be answered.
#pragma once

#include <MQTTAsync.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"

namespace tarvo::mqtt::paho {

// The library's text for a return code, with the code.
std::string PahoError(int rc);
// The MQTT 5 name of a reason code, with the code.
std::string ReasonText(int reason);
// The error of a failed operation: the library's message or code, and the
// broker's reason code when there is one.
Error FailureError(const MQTTAsync_failureData5* data);
// The library's error trace goes to this logger (the latest one given).
void InstallTrace(const logging::Logger& log);

// One acknowledged operation waited for by its caller.
struct Pending {
  core::Mutex mu;
  std::condition_variable_any cv;
  bool done TARVO_GUARDED_BY(mu) = false;
  Status result TARVO_GUARDED_BY(mu);

  // The first completion wins.
  void Complete(Status s);
  // The result, or nothing when ctx ended first.
  std::optional<Status> Wait(const Context& ctx);
};

class PendingTable {
 public:
  void Add(void* key, std::shared_ptr<Pending> pending);
  void Drop(void* key);
  // Completes and forgets the waiter of the key, if it is still there.
  void Complete(void* key, Status s);
  // Completes every waiter with the error.
  void FailAll(const Error& err);

 private:
  core::Mutex mu_;
  std::map<void*, std::shared_ptr<Pending>> pending_ TARVO_GUARDED_BY(mu_);
};

// What the library's callbacks of one pending operation get as context.
struct PendingKey {
  PendingTable* table = nullptr;
  void* key = nullptr;
};

// A pending operation's key lives beside its waiter.
struct PendingWithKey : Pending {
  PendingKey key{};
};

// Callbacks for MQTTAsync_responseOptions and disconnect options whose
// context is a PendingKey. A success whose reason code is a refusal (0x80 or
// above) completes with "refused by the broker: <reason>".
void OnPendingSuccess(void* context, MQTTAsync_successData5* data);
void OnPendingFailure(void* context, MQTTAsync_failureData5* data);

}  // namespace tarvo::mqtt::paho
