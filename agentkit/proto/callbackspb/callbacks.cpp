/*
 * Files callbacks in four maps held by one process-wide registry and runs them when the matching
 * gRPC call arrives. A service method hands its request to the Pass function of its kind, which
 * rebuilds the key from the message, copies the callback out of that kind's map and calls it on
 * the thread gRPC delivered the call on. The gRPC answer is OK whether or not a callback was
 * found; the difference shows in the log. Filing has to come before the key is sent, because
 * filing is what writes the id that the later lookup needs.
 */
#include "agentkit/proto/callbackspb/callbacks.h"

#include <grpcpp/grpcpp.h>

#include <map>
#include <utility>

#include "agentkit/proto/callbackspb/server_base.h"
#include "agentkit/proto/conversionspb/conversions.h"
#include "callbackspb/tarvo_agent_shared_callbacks.grpc.pb.h"
#include "callbackspb/tarvo_agent_shared_callbacks.pb.h"
#include "conversionspb/tarvo_agent_shared_conversions.pb.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::callbackspb {
namespace {

// One map of the registry with its lock and its id counter.
template <class Callback>
class CallbackMap {
 public:
  // The key is both input and output: whatever id it held is overwritten. The counter belongs to
  // the map, not to a name, so the first filing gets 0 and the next gets 1 even under another
  // plug-in name. Filing twice through one key object makes two entries, and the object then names
  // the second.
  void Emplace(CallbackMapKey& key, Callback cb) {
    const core::WriterLock lock(mu_);
    // The id must be set before the insertion, since it is part of the map's ordering. Both happen
    // under one hold of the lock, so concurrent filings cannot draw the same id.
    key.CallbackID = next_id_++;
    callbacks_[key] = std::move(cb);
  }
  void Remove(const CallbackMapKey& key) {
    const core::WriterLock lock(mu_);
    callbacks_.erase(key);
  }
  // A copy of the callback filed under key; empty when none is.
  Callback Find(const CallbackMapKey& key) {
    const core::ReaderLock lock(mu_);
    const auto it = callbacks_.find(key);
    // The copy is made while the lock is held, so the callback stays callable if another thread
    // removes the entry a moment later. It follows that a removal does not stop a call whose
    // lookup came first.
    return it == callbacks_.end() ? Callback() : it->second;
  }
  std::size_t Size() {
    const core::ReaderLock lock(mu_);
    return callbacks_.size();
  }

 private:
  core::SharedMutex mu_;
  // Counting starts at 0, which is also the default id of a key, so an id of 0 does not mean that
  // a key was never filed.
  std::int64_t next_id_ TARVO_GUARDED_BY(mu_) = 0;
  std::map<CallbackMapKey, Callback> callbacks_ TARVO_GUARDED_BY(mu_);
};

// The id counters are separate, so equal keys can exist in two of these maps at once; a key has
// meaning only together with its kind.
struct Registry {
  CallbackMap<StateCallback> state;
  CallbackMap<SourceDefinitionsCallback> source;
  CallbackMap<ServiceDefinitionsCallback> service;
  CallbackMap<ControlAckCallback> control_ack;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // lives to the end of the process, used from any thread
  return *registry;
}

types::v1::ComponentUID UidOf(const wire::UID& uid) { return {.Type = uid.type(), .Instance = uid.instance()}; }

std::string UidText(const types::v1::ComponentUID& uid) { return "{" + uid.Type + " " + uid.Instance + "}"; }

// Shows names and whether a definition is present, not its contents. With a present and b null the
// text is "map[a:{...} b:<nil>]", in the map's iteration order; an empty map gives "map[]".
template <class Map>
std::string DefinitionsText(const Map& definitions) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [name, definition] : definitions) {
    if (!first) {
      text += " ";
    }
    first = false;
    text += name;
    text += definition ? ":{...}" : ":<nil>";
  }
  text += "]";
  return text;
}

void Trace(const logging::Logger& log, const CallbackMapKey& key, std::string_view message) {
  log.trace(message, {{"CallbackID", key.CallbackID},
                      {"callback Name", key.CallbackName},
                      {"plugin name", key.PluginName}});
}

// The service on the gRPC callback API: each call is handled on the thread
// that gRPC delivers it on and finished at once.
class CallbackServer final : public CallbackParameterPasserBase {
 public:
  explicit CallbackServer(logging::Logger log) : log_(std::move(log)) {}

  grpc::ServerUnaryReactor* StatePass(grpc::CallbackServerContext* ctx, const wire::StateCallbackParam* request,
                                      wire::Empty*) override {
    PassState(*request, log_);
    return Done(ctx);
  }
  grpc::ServerUnaryReactor* ServiceDefinitionPass(grpc::CallbackServerContext* ctx,
                                                  const wire::ServiceCallbackParams* request,
                                                  wire::Empty*) override {
    PassServiceDefinitions(*request, log_);
    return Done(ctx);
  }
  grpc::ServerUnaryReactor* SourceDefinitionPass(grpc::CallbackServerContext* ctx,
                                                 const wire::SourceCallbackParams* request, wire::Empty*) override {
    PassSourceDefinitions(*request, log_);
    return Done(ctx);
  }
  grpc::ServerUnaryReactor* ControlAckPass(grpc::CallbackServerContext* ctx, const wire::ControlAck* request,
                                           wire::Empty*) override {
    PassControlAck(*request, log_);
    return Done(ctx);
  }

 private:
  // Called after the Pass function has returned, because the request must not be used once the
  // call is finished. The plug-in's call therefore waits for as long as the callback runs. The
  // default reactor belongs to the context, so nothing here frees it.
  static grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* ctx) {
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  logging::Logger log_;
};

// A server together with the service it serves, which must outlive it.
struct ServerWithService {
  // Declared before the server so that it is destroyed after it: members go in reverse order.
  std::unique_ptr<CallbackServer> service;
  std::unique_ptr<grpc::Server> server;
};

}  // namespace

void CallbackKeyToGrpc(const CallbackMapKey& key, wire::CallbackKey* out) {
  out->set_plugin_name(key.PluginName);
  out->set_callback_name(key.CallbackName);
  out->set_call_back_id(static_cast<std::uint32_t>(key.CallbackID));
}

// The lookup compares all three fields, so the plug-in has to send the key back exactly as it got
// it.
CallbackMapKey CallbackKeyFromGrpc(const wire::CallbackKey& key) {
  return {.PluginName = key.plugin_name(),
          .CallbackName = key.callback_name(),
          .CallbackID = static_cast<std::int64_t>(key.call_back_id())};
}

void EmplaceStateCallback(CallbackMapKey& key, StateCallback cb) { TheRegistry().state.Emplace(key, std::move(cb)); }
void EmplaceSourceDefinitionCallback(CallbackMapKey& key, SourceDefinitionsCallback cb) {
  TheRegistry().source.Emplace(key, std::move(cb));
}
void EmplaceServiceDefinitionCallback(CallbackMapKey& key, ServiceDefinitionsCallback cb) {
  TheRegistry().service.Emplace(key, std::move(cb));
}
void EmplaceControlAckCallback(CallbackMapKey& key, ControlAckCallback cb) {
  TheRegistry().control_ack.Emplace(key, std::move(cb));
}

void RemoveStateCallback(const CallbackMapKey& key) { TheRegistry().state.Remove(key); }
void RemoveSourceDefinitionCallback(const CallbackMapKey& key) { TheRegistry().source.Remove(key); }
void RemoveServiceDefinitionCallback(const CallbackMapKey& key) { TheRegistry().service.Remove(key); }
void RemoveControlAckCallback(const CallbackMapKey& key) { TheRegistry().control_ack.Remove(key); }

// The maps are read one after another, each under its own lock, so the four counts need not belong
// to one moment when other threads file or remove.
CallbackCounts CountCallbacks() {
  auto& r = TheRegistry();
  return {.state = r.state.Size(),
          .source = r.source.Size(),
          .service = r.service.Size(),
          .control_ack = r.control_ack.Size()};
}

void PassState(const wire::StateCallbackParam& request, const logging::Logger& log) {
  const CallbackMapKey key = CallbackKeyFromGrpc(request.key());
  const auto uid = UidOf(request.uid());
  const auto state = static_cast<types::v1::ComponentState>(request.component_state());
  const auto cb = TheRegistry().state.Find(key);
  // A report may arrive after the owner took the key back, so a miss is traced and not treated as
  // an error. A callback that was filed empty ends here too; calling an empty std::function would
  // throw.
  if (!cb) {
    Trace(log, key, "callback was nil");
    return;
  }
  cb(uid.Addr(), state);
  Trace(log, key, fmt::format("callback executed: {} - {}", UidText(uid), static_cast<std::uint32_t>(state)));
}

namespace {

// The two definition reports alike: the key, the address, the definitions
// converted before the lookup, the callback run outside the lock.
template <class Request, class Map, class Convert>
void PassDefinitions(const Request& request, Map& map, const Convert& convert, const logging::Logger& log) {
  const CallbackMapKey key = CallbackKeyFromGrpc(request.key());
  const auto uid = UidOf(request.uid());
  const auto definitions = convert(request.defs());
  const auto cb = map.Find(key);
  if (!cb) {
    Trace(log, key, "callback was nil");
    return;
  }
  // The name is passed along so that one function filed under several names can tell the reports
  // apart.
  cb(key.CallbackName, uid.Addr(), definitions);
  Trace(log, key,
        fmt::format("callback executed: {} - {} - {}", key.CallbackName, UidText(uid), DefinitionsText(definitions)));
}

}  // namespace

void PassServiceDefinitions(const wire::ServiceCallbackParams& request, const logging::Logger& log) {
  PassDefinitions(request, TheRegistry().service, conversionspb::ServiceDefinitionMapConverterFromGrpc, log);
}

void PassSourceDefinitions(const wire::SourceCallbackParams& request, const logging::Logger& log) {
  PassDefinitions(request, TheRegistry().source, conversionspb::SourceDefinitionMapConverterFromGrpc, log);
}

void PassControlAck(const wire::ControlAck& request, const logging::Logger& log) {
  const CallbackMapKey key = CallbackKeyFromGrpc(request.key());
  const types::ControlAck ack{
      .TxID = request.tx_id(), .Message = request.message(), .Success = request.success(), .Stage = request.stage()};
  auto& map = TheRegistry().control_ack;
  const auto cb = map.Find(key);
  if (!cb) {
    Trace(log, key, "callback was nil");
    return;
  }
  // A failure is logged and handling goes on, so a failed callback for the final stage still has
  // its entry removed below.
  if (auto status = cb(ack); !status) {
    log.error("control ack callback failed", {{"error", status.error()}});
  }
  // The final acknowledgement ends the exchange: nothing comes under this
  // key any more.
  if (ack.Stage == types::kControlAckStageFinal) {
    // Acknowledgements of other stages leave the entry in place, so one key can serve several of
    // them before the final one. No lock is held here, and if the callback has already removed its
    // own key this changes nothing.
    map.Remove(key);
  }
  Trace(log, key, "callback executed");
}

RegisteredCallbackServer RegisterCallbackServerWithBroker(common::ConnectionBroker& broker, logging::Logger log) {
  auto holder = std::make_shared<ServerWithService>();
  holder->service = std::make_unique<CallbackServer>(std::move(log));
  grpc::ServerBuilder builder;
  // The builder keeps only a raw pointer to the service, which is why the holder owns both.
  builder.RegisterService(holder->service.get());
  holder->server = builder.BuildAndStart();
  // This pointer addresses the server but shares ownership of the holder, so the service stays
  // alive until the last copy of the handle is gone.
  std::shared_ptr<grpc::Server> server(holder, holder->server.get());
  const std::uint32_t id = broker.NextId();
  broker.AcceptAndServe(id, server);
  return {.server = std::move(server), .broker_id = id};
}

}  // namespace tarvo::callbackspb
