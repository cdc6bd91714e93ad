/*
 * Keeps a component's table of callables, answers lookups and listings from it, tells listeners
 * about changes, and runs each call's handler on a pooled task. Adding, removing and clearing
 * alter the table under the exclusive schemasLock_ and call Notify only after releasing it,
 * because Notify takes that lock again for reading. Listings and notices select by the same two
 * query types, but only listings by path leave out hidden callables. Initialisation has to come
 * before the bootstrap functions, which write the component's name into the schemas of the
 * built-in services.
 */
#include "internal/shared/embedded-types/callable.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/transform/transform_json.h"
#include "internal/shared/embedded-types/internal.h"

namespace tarvo::embedded_types {

DefaultCallable::~DefaultCallable() {
  // Unregistering waits for a start of the clearing in progress.
  clearer_.reset();
  // With the registration gone nothing can spawn another clearing, so this wait is final. In the
  // opposite order a clearing could start after the wait.
  clearing_.wait();
  calls_.stop();
}

// Precondition: the registry in ctx holds a Logger and a ComponentName, as both are dereferenced
// here.
void DefaultCallable::DefaultCallableInit(const Context& ctx) {
  log_ = *dependency::Get<logging::Logger>(ctx);
  addr_ = dependency::Get<types::ComponentName>(ctx)->Name();
  // The listeners run on the clearing task, never on the thread that ended
  // the context; a stop of the part first unregisters, so nothing is
  // cleared then.
  watched_ = ctx;
  clearer_ = ctx.on_cancel(
      [this] { clearing_.spawn([this](const Context&) { ClearCallableDefinitions(); }); });
}

// The table is left as it is, so the definitions can still be read after a stop.
void DefaultCallable::DefaultCallableStop() {
  StopCalls();
  clearer_.reset();
  clearing_.wait();
  watched_ = Context();
}

std::string DefaultCallable::Root() { return addr_; }

// An implementation without a definition is stored too, with empty schemas and no children. A
// schema that does not parse as JSON is kept exactly as given, since value_or falls back to the
// original text.
void DefaultCallable::AddCallableDefinition(const std::string& name, types::CallableImp imp) {
  auto definition = std::make_shared<types::CallableDefinition>();
  if (imp.Definition != nullptr) {
    const auto& given = imp.Definition->Schema;
    definition->Schema.RequestSchema = internal::CompactJSON(given.RequestSchema).value_or(given.RequestSchema);
    definition->Schema.ResponseSchema = internal::CompactJSON(given.ResponseSchema).value_or(given.ResponseSchema);
    definition->Children = imp.Definition->Children;
  }
  internal::StructHash hash;
  hash.Add(definition->Schema.RequestSchema).Add(definition->Schema.ResponseSchema);
  hash.Add(static_cast<std::uint64_t>(definition->Children.size()));
  for (const auto& child : definition->Children) {
    hash.Add(child);
  }
  definition->Hash = hash.Hex();

  bool changed = true;
  {
    const core::WriterLock lock(schemasLock_);
    auto it = schemas_.find(name);
    if (it != schemas_.end()) {
      // Both content and identity are compared. The same definition object with unchanged content
      // is no change, while a new object with equal schemas has an equal hash but still replaces
      // the entry, and its handler with it. The handler itself is not compared: the same
      // definition object with a different handler keeps the old handler. The stored given pointer
      // keeps that object alive, so its address cannot be reused by another one.
      changed = it->second.definition->Hash != definition->Hash || it->second.given != imp.Definition;
    }
    if (changed) {
      schemas_[name] = Stored{std::move(imp.Definition), std::move(definition), std::move(imp.Imp)};
    }
  }
  if (changed) {
    Notify();
  }
}

std::optional<types::CallableDefinitionPtr> DefaultCallable::GetCallableDefinition(const std::string& name) {
  const core::ReaderLock lock(schemasLock_);
  auto it = schemas_.find(name);
  if (it == schemas_.end()) {
    return std::nullopt;
  }
  // The pointer shares ownership, so the definition stays valid for the caller after the name is
  // removed or replaced.
  return it->second.definition;
}

void DefaultCallable::RemoveCallableDefinition(const std::string& name) {
  bool removed = false;
  {
    const core::WriterLock lock(schemasLock_);
    removed = schemas_.erase(name) > 0;
  }
  // Removing an unknown name is not a change and reaches no listener.
  if (removed) {
    Notify();
  }
}

void DefaultCallable::ClearCallableDefinitions() {
  std::map<std::string, Stored> old;
  {
    const core::WriterLock lock(schemasLock_);
    // The swap keeps the exclusive lock short. The old entries, with their handlers and whatever
    // those captured, are destroyed when old goes out of scope, after the lock is released and the
    // listeners have been told.
    old.swap(schemas_);
  }
  if (!old.empty()) {
    Notify();
  }
}

// Nothing means that the listing could not be made, while an empty map means that no callable was
// selected; GetServices answers the two differently. Schemas are parsed only for type 0 without
// showHidden, so a malformed one does not disturb the other listings.
std::optional<types::CallableDefinitions> DefaultCallable::Listing(const types::TreelikeQuery& query) {
  if (query.Type != types::kTreelikeQueryAll && query.Type != types::kTreelikeQueryByPath) {
    log_.error("can't get callable definitions: invalid query type");
    return std::nullopt;
  }
  const std::string pattern = internal::QueryPath(query);
  const bool show_hidden = internal::QueryShowHidden(query);
  types::CallableDefinitions out;
  const core::ReaderLock lock(schemasLock_);
  for (const auto& [name, stored] : schemas_) {
    if (query.Type == types::kTreelikeQueryByPath) {
      // Every request schema is read before the name is looked at: one
      // that is not JSON spoils the whole listing, whatever it is named.
      if (!show_hidden) {
        auto hidden = internal::HiddenSchema(stored.definition->Schema.RequestSchema);
        if (!hidden) {
          log_.error("can't get callable definitions: malformed schema",
                     {{"schema", stored.definition->Schema.RequestSchema}, {"err", hidden.error()}});
          return std::nullopt;
        }
        if (*hidden) {
          continue;
        }
      }
      if (!internal::MatchNamePattern(pattern, name)) {
        continue;
      }
    }
    // Each entry is a fresh object with schemas and hash only, so its children stay empty and the
    // stored definition is not handed out.
    auto copy = std::make_shared<types::CallableDefinition>();
    copy->Schema = stored.definition->Schema;
    copy->Hash = stored.definition->Hash;
    out.emplace(name, std::move(copy));
  }
  return out;
}

types::CallableDefinitions DefaultCallable::GetCallableDefinitions(const types::TreelikeQuery& query) {
  return Listing(query).value_or(types::CallableDefinitions{});
}

void DefaultCallable::RegisterServiceDefinitionsCB(const std::string& key, const types::TreelikeQuery& query,
                                                   types::ServiceDefinitionsCallback cb) {
  // A new listener starts with an empty hash, which no computed hash equals. Registering again
  // under a key therefore makes the next change be delivered even if the watched set is the same
  // as before.
  auto listener = std::make_shared<Listener>();
  listener->cb = std::move(cb);
  listener->query = query;
  const core::WriterLock lock(schemaCBsLock_);
  schemaCBs_[key] = std::move(listener);
}

void DefaultCallable::Notify() {
  const core::ReaderLock listeners(schemaCBsLock_);
  for (const auto& [key, listener] : schemaCBs_) {
    if (!listener->cb) {
      continue;
    }
    const auto& query = listener->query;
    if (query.Type != types::kTreelikeQueryAll && query.Type != types::kTreelikeQueryByPath) {
      log_.error("can't run service schema callback: invalid query type");
      continue;
    }
    const std::string pattern = internal::QueryPath(query);
    types::CallableDefinitions watched;
    {
      // The watched set is gathered under the table's lock and that lock is released before the
      // callback runs, so a callback may read the table.
      const core::ReaderLock lock(schemasLock_);
      for (const auto& [name, stored] : schemas_) {
        if (query.Type == types::kTreelikeQueryAll || internal::MatchNamePattern(pattern, name)) {
          watched.emplace(name, stored.definition);
        }
      }
    }
    internal::StructHash hash;
    hash.Add(static_cast<std::uint64_t>(watched.size()));
    for (const auto& [name, definition] : watched) {
      hash.Add(name).Add(definition->Schema.RequestSchema).Add(definition->Schema.ResponseSchema).Add(definition->Hash);
    }
    {
      const core::MutexLock lock(listener->hashLock);
      if (listener->hash == hash.Hex()) {
        continue;
      }
      listener->hash = hash.Hex();
    }
    listener->cb(key, addr_, watched);
  }
}

Result<types::CallableResponseQueue> DefaultCallable::HandleCall(const Context& ctx,
                                                                 std::shared_ptr<types::CallableRequest> request) {
  // A null request or a missing endpoint becomes an empty URI and goes through the same ToLocal
  // check as the others, so nothing before the lookup dereferences null.
  const types::TarvoURIPtr endpoint = request ? request->Endpoint() : nullptr;
  const types::TarvoURI uri = endpoint ? *endpoint : types::TarvoURI{};
  auto local = uri.ToLocal();
  if (!local) {
    return Fail(local.error());
  }
  const std::string& name = uri.Path.Topic;
  const core::ReaderLock lock(schemasLock_);
  auto it = schemas_.find(name);
  if (it == schemas_.end()) {
    log_.trace("failed to call service; doesn't exist", {{"service", name}});
    return Fail("no such service definition: {}", *local);
  }
  if (!it->second.handler) {
    log_.trace("failed to call service; invalid implementation", {{"service", name}});
    return Fail("null service implementation");
  }
  auto responses = std::make_shared<Channel<types::CallableResponse>>(0);
  // The task gets its own copies of the handler and the context, so removing or replacing the
  // callable does not disturb a call already started. The table's lock is held by this method, not
  // by the handler's task.
  calls_.spawn([handler = it->second.handler, ctx, request, responses](const Context& part) {
    // The call's own context, ended also when the part stops its calls.
    auto [call, cancel] = WithCancel(ctx);
    // The registration ends with the task's body, so a later stop of the pool does not reach a
    // call that has finished.
    const CancelCallback stop = part.on_cancel([cancel = cancel] { cancel(); });
    handler(call, request, responses);
  });
  log_.trace("called service", {{"service", name}});
  return responses;
}

void DefaultCallable::GetServices(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                                  const types::CallableResponseQueue& responses) {
  internal::ServeListing(ctx, request, responses, [this](const types::TreelikeQuery& query) -> Result<std::string> {
    auto listing = Listing(query);
    if (!listing) {
      // A listing that could not be made is returned as the payload null and not as an error, so
      // the caller sees a successful response.
      return std::string("null");
    }
    // The ordered type writes the members in the order they are set: schema, children, hash. The
    // children are null even for callables that have some.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, definition] : *listing) {
      nlohmann::ordered_json schema;
      schema["request"] = definition->Schema.RequestSchema;
      schema["response"] = definition->Schema.ResponseSchema;
      nlohmann::ordered_json entry;
      entry["schema"] = std::move(schema);
      entry["children"] = nullptr;
      entry["hash"] = definition->Hash;
      out[name] = std::move(entry);
    }
    auto text = transform::WriteOrderedJSON(out);
    if (!text) {
      return Fail("failed to marshal service definitions to JSON");
    }
    return text;
  });
}

void DefaultCallable::BootstrapCallableServiceDefinitions() {
  // The name in addr_ becomes part of the schemas, for example "/camera1/getServices", so it must
  // be set by then. The handler captures this, which holds because the destructor stops the calls
  // before the part's members go.
  AddCallableDefinition("getServices", internal::GetServicesImp(addr_, [this](const Context& ctx, auto request,
                                                                             auto responses) {
                          GetServices(ctx, request, responses);
                        }));
}

void BootstrapSourcerlessServiceDefinitions(DefaultCallable& callable) {
  callable.AddCallableDefinition(
      "getTelemetry", internal::GetTelemetryImp(callable.Root(), [](const Context& ctx, auto request, auto responses) {
        // The query is not looked at. A null request is answered as well, with an empty
        // transaction id.
        internal::SendListingResponse(ctx, request ? request->TxID() : "", std::string("{}"), responses);
      }));
}

}  // namespace tarvo::embedded_types
