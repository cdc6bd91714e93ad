// DefaultCallable: the service part of a component. It holds the component's
// callables (named services with a request and a response JSON Schema and a
// handler), answers the Callable contract through which the inward service
// router lists and calls them, tells listeners when the set changes, and
// offers the built-in hidden service "getServices".
//
//   class Camera : public types::Component, public DefaultCallable { ... };
//   InitEmbeddedTypes(camera, ctx);          // logger and root from the registry
//   camera.BootstrapCallableServiceDefinitions();
//   camera.AddCallableDefinition("reboot", schema::NewCallableImp(ctx, "reboot", ...));
//
// Schema texts are stored compacted; each definition carries a 64-bit change
// hash (lower-case hexadecimal) over its two schemas and its children. A
// request schema whose top-level "hidden" is true marks a hidden callable,
// left out of name listings unless they ask for hidden ones.
//
// Calls: HandleCall runs each call's handler on a task of its own, owned by
// the part, with a rendezvous response queue (every response waits for the
// caller to take it). A caller may serve the queue (Channel::serve): the
// handler's sends and its close then run the caller's consumer on the
// handler's task, which is why a handler answers from its task and not from
// a timer callback. The handler's context is the call's, and also ends when
// the part is stopped (DefaultCallableStop, through StopEmbeddedTypes, which
// the component factory runs before a component it made is destroyed; at the
// latest when the part is destroyed), which joins every handler task.
//
// When the component's context ends, a task of the part clears every
// definition, so that listeners learn that the services are gone. Until
// then the part waits for that end through a registration on the context,
// without a thread; the task starts only once the context has ended.
//
// Thread safety: every operation may be called from any task. Listeners are
// called on the task that made the change, without the table's lock and under
// the listener table's shared lock: a listener must not register or remove
// listeners of the same part.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/pool.h"
#include "corelib/core/task.h"
#include "internal/shared/embedded-types/init.h"

namespace tarvo::embedded_types {

class DefaultCallable : public types::Callable, public DefaultCallableInitializer, public DefaultCallableStopper {
 public:
  DefaultCallable() = default;
  ~DefaultCallable() override;
  DefaultCallable(const DefaultCallable&) = delete;
  DefaultCallable& operator=(const DefaultCallable&) = delete;

  // Takes the component's logger and ComponentName from the registry that
  // ctx carries (the instance name becomes the root) and starts the task that
  // clears the definitions once ctx ends.
  void DefaultCallableInit(const Context& ctx) override;
  // Ends the calls in progress and joins their handlers (later calls still
  // start, with an ended context), and stops the task that clears the
  // definitions.
  void DefaultCallableStop() override;

  // Stores the callable under name. Re-adding the same implementation (the
  // same definition object) with unchanged content changes nothing; anything
  // else replaces the stored one, and a change notifies the listeners.
  void AddCallableDefinition(const std::string& name, types::CallableImp imp);
  // The stored definition of name, or nothing.
  std::optional<types::CallableDefinitionPtr> GetCallableDefinition(const std::string& name) override;
  void RemoveCallableDefinition(const std::string& name);
  void ClearCallableDefinitions();
  // New definitions (schemas and hash, no children) of the callables the
  // query selects: type 1 all, type 0 by the "path" pattern without the hidden
  // ones unless "showHidden" is true. An invalid query type, or a request
  // schema that is not JSON while hidden ones are left out, logs an error and
  // gives an empty map.
  types::CallableDefinitions GetCallableDefinitions(const types::TreelikeQuery& query) override;
  // Stores the listener under key, replacing an earlier one, with the query
  // that selects what it watches; it is called after every change that
  // changes the set it watches (hidden callables included), not at
  // registration. An empty callback keeps the entry but is never called.
  void RegisterServiceDefinitionsCB(const std::string& key, const types::TreelikeQuery& query,
                                    types::ServiceDefinitionsCallback cb) override;
  // Starts the call of the callable named by the topic of the request's
  // endpoint and returns its response queue, which the handler closes.
  // Errors: the endpoint's local-address error, "no such service
  // definition: <local address>", "null service implementation".
  Result<types::CallableResponseQueue> HandleCall(const Context& ctx,
                                                  std::shared_ptr<types::CallableRequest> request) override;
  // Adds the hidden built-in "getServices", which lists the callables the
  // request's query selects.
  void BootstrapCallableServiceDefinitions();
  // The component's instance name; empty before initialisation.
  std::string Root() override;
  // Marks the embedding of the part; does nothing.
  void DefaultCallableEmbedGuard() {}

 protected:
  // The component's logger, as taken at initialisation.
  const logging::Logger& CallableLog() const { return log_; }
  // Ends the contexts of the calls in progress and waits for their handlers;
  // later calls still start, with an ended context.
  void StopCalls() { calls_.stop(); }

 private:
  struct Stored {
    types::CallableDefinitionPtr given;       // the definition object the implementation came with
    types::CallableDefinitionPtr definition;  // compacted schemas and the hash
    types::CallableHandler handler;
  };
  struct Listener {
    types::ServiceDefinitionsCallback cb;
    types::TreelikeQuery query;
    core::Mutex hashLock;
    std::string hash TARVO_GUARDED_BY(hashLock);  // of the set last delivered
  };

  // The listing; nothing for an invalid query or a malformed schema.
  std::optional<types::CallableDefinitions> Listing(const types::TreelikeQuery& query);
  void Notify();
  void GetServices(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                   const types::CallableResponseQueue& responses);

  logging::Logger log_ = logging::Nop();
  std::string addr_;

  core::SharedMutex schemasLock_;
  std::map<std::string, Stored> schemas_ TARVO_GUARDED_BY(schemasLock_);

  core::SharedMutex schemaCBsLock_;
  std::map<std::string, std::shared_ptr<Listener>> schemaCBs_ TARVO_GUARDED_BY(schemaCBsLock_);

  // A thread that has run a call's handler waits this long for the next
  // call, so that calls coming one after another share one.
  static constexpr std::chrono::milliseconds kCallLinger{2000};

  // Last, so that they stop before the tables above go: the handlers of
  // calls in progress, the task that clears the table at the end of the
  // component's context, and the registration that starts it.
  core::Pool calls_{Context::Background(), core::ThreadNameOfSource(__FILE__), kCallLinger};
  TaskGroup clearing_{Context::Background(), "callable-end"};
  Context watched_;  // kept, so that its end still reaches the registration
  CancelCallback clearer_;
};

// Adds to a component without a telemetry source part the hidden built-in
// "getTelemetry", which answers every request with the empty listing "{}".
void BootstrapSourcerlessServiceDefinitions(DefaultCallable& callable);

}  // namespace tarvo::embedded_types
