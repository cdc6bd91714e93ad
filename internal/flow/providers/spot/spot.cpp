/*
 * Reads the map options, loads a graph source into a registered node constructor, and provides the
 * map loading and service calls that a running node uses. ParseRuntimeOptions yields closures that
 * store the map options on an instance, and these must have been applied before LoadSource, which
 * refuses to go on without them. Loading checks that the static map's node exists, extracts the
 * graph, has its walk compiled and registers the constructor. The static map itself is loaded into
 * the dynamic map only when a node starts.
 */
#include "internal/flow/providers/spot/spot.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/randomid/randomid.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/scoped.h"
#include "internal/flow/providers/spawn.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::spot {
namespace {

constexpr FunctionCallTexts kCallTexts{.instanceGone = "spot runtime instance is gone",
                                       .calling = "spot calling '{}' ({})",
                                       .mapFailure = "vs calling '{}' (hash={}); failed to map args for call signature",
                                       .trace = "calling spot function '{}'",
                                       .nodeAttribute = true};


constexpr const char* kLogTag = "<spot_runtime>";

// The text member key of the option object, or nothing when it is missing or
// no text.
const std::string* TextMember(const types::ValueMap& m, const char* key) {
  // The pointer leads into m, so callers copy the text before the map can go away.
  auto it = m.find(key);
  return it != m.end() && it->second.holds<std::string>() ? &it->second.get<std::string>() : nullptr;
}

}  // namespace

// Only a dot in the last path segment starts an extension: "maps/site.map" gives "maps/site",
// while "v1.2/site" stays whole because its last dot, at index 2, lies before the slash at index
// 4.
std::string CutExtension(const std::string& hash) {
  const auto dot = hash.rfind('.');
  const auto slash = hash.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return hash;
  }
  return hash.substr(0, dot);
}

// ---- the provider ---------------------------------------------------------

Result<std::vector<types::RuntimeOption>> Provider::ParseRuntimeOptions(const types::ValueList& raw) {
  std::vector<types::RuntimeOption> out;
  for (const types::Value& v : raw) {
    // An object is always taken as map options and must hold both members as text; a null object
    // is skipped. Any other value goes to the native provider's reader, and one that yields no
    // option is dropped without an error.
    if (v.holds<std::shared_ptr<const types::ValueMap>>()) {
      const auto& m = v.get<std::shared_ptr<const types::ValueMap>>();
      if (m == nullptr) {
        continue;
      }
      const std::string* dynamicMap = TextMember(*m, "dynamicMapId");
      if (dynamicMap == nullptr) {
        return Fail("missing 'dynamicMapId' argument in map options");
      }
      const std::string* staticMap = TextMember(*m, "staticMapHash");
      if (staticMap == nullptr) {
        return Fail("missing 'staticMapHash' argument in map options");
      }
      MapOptions options{*dynamicMap, *staticMap};
      // The option runs later, against an instance, so it captures its own copy of both strings
      // rather than pointers into raw. The cast turns an instance of another provider into an
      // error.
      out.emplace_back([options](types::RuntimeInstance& instance) -> Status {
        auto* spot = dynamic_cast<Instance*>(&instance);
        if (spot == nullptr) {
          return Fail("invalid runtime instance type");
        }
        spot->SetMapOptions(options);
        return Ok();
      });
      continue;
    }
    if (auto option = native::RuntimeOptionOf(v)) {
      out.push_back(*option);
    }
  }
  return out;
}

Result<types::RuntimeInstancePtr> Provider::SpawnInstance(const Context& ctx, const std::string& runtime,
                                                          types::FlowLoader& loader,
                                                          const std::vector<types::RuntimeOption>& options) {
  return SpawnProviderInstance<Instance>(ctx, runtime, loader, options, kLogTag, "spawning spot runtime instance");
}

// ---- loading a source -----------------------------------------------------

Status Instance::LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) {
  // Stays in scope until the function returns, so the count also covers the clean-up after a
  // failed load.
  const WaitGroupCount count(ld_->WG());
  if (Status s = loadSource(ctx, source); !s) {
    Log.error("error loading sources", {{"error", s.error()}});
    // Extraction advertises report services while it makes the elements, so a later failure would
    // leave them behind. The removal covers the whole loader, including services of graphs loaded
    // earlier; Start offers those again through ReadvertiseReportServices.
    ld_->RemoveAllDynamicServices();
    return s;
  }
  return Ok();
}

// The options and the map's node are checked before extraction, because extraction is the first
// step with an outside effect: it advertises services on the host. Errors are only returned here;
// LoadSource logs them and cleans up.
Status Instance::loadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) {
  if (!mapOptions_) {
    return Fail(Error("nil mapOptions"), "error validating map options");
  }
  if (mapOptions_->dynamicMapId.empty()) {
    return Fail(Error("empty dynamicMapId"), "error validating map options");
  }
  if (mapOptions_->staticMapHash.empty()) {
    return Fail(Error("empty staticMapHash"), "error validating map options");
  }
  if (Status s = confirmStaticMapEntryPointExists(mapOptions_->staticMapHash); !s) {
    return Fail(s.error(), "error confirming static map entrypoint exists");
  }
  auto graphs = autowalkgraph::ExtractAutowalkGraphs(*ld_, source, Log);
  if (!graphs) {
    return Fail(graphs.error(), "error extracting autowalk graphs");
  }
  // A source without graphs passes and registers nothing. With two graphs the load fails only
  // after the services of both were advertised, and the clean-up in LoadSource takes them away.
  if (graphs->size() > 1) {
    return Fail("multiple autowalk graphs not supported");
  }
  if (Status s = registerAutowalkEntrypoints(ctx, std::move(*graphs)); !s) {
    return Fail(s.error(), "error registering autowalk entrypoints");
  }
  return Ok();
}

Status Instance::registerAutowalkEntrypoints(const Context& ctx,
                                             std::map<std::string, autowalkgraph::AutowalkGraph> graphs) {
  for (auto& [name, g] : graphs) {
    Log.debug("creating autowalk node constructor...", {{"graph", name}});
    // The graph moves into shared ownership because the constructor and "start" closures use it
    // long after this map is gone. Conversion takes it by mutable reference, so it has to finish
    // before the graph is handed to those closures.
    auto graph = std::make_shared<autowalkgraph::AutowalkGraph>(std::move(g));
    // The walk gets the static map's hash as its map name, with any extension kept, unlike the
    // symbol lookups. The compile lambda may hold a bare this, since the check runs before the
    // conversion returns.
    auto walk = autowalkgraph::ConvertGraphToWalk(
        ctx, *ld_, *graph, mapOptions_->staticMapHash,
        [this](const Context& c, const bosdyn::api::autowalk::Walk& w) { return CompileAutowalk(c, w); });
    if (!walk) {
      return Fail(walk.error(), "error validating autowalk");
    }
    if (Status s = RegisterAutowalkEntrypoint(name, graph, *walk); !s) {
      return Fail(s.error(), "registering custom entrypoint");
    }
    Log.debug("successfully created autowalk node constructor", {{"graph", name}});
  }
  return Ok();
}

// ---- the static map --------------------------------------------------------

// The map provider registers the load node under the map's name as a
// symbol path, which the registry splits at every ".": both the check at
// load and the lookup before a run therefore use the name with its
// extension cut, so a hash with an extension finds the same node at both.
Status Instance::confirmStaticMapEntryPointExists(const std::string& hash) {
  // Looks only for the symbol and calls nothing, so a map that was never registered fails the load
  // instead of the first run.
  if (auto r = ld_->LookupWithPath(nullptr, kStaticMapPrefix + CutExtension(hash)); !r) {
    return Fail(r.error(), "error looking up static map node for map file: {}", hash);
  }
  return Ok();
}

// The scope may be null and serves only the log line; the lookup passes no scope, just as the
// check at load does, so both search the same way.
Result<std::shared_ptr<types::CallableSymbol>> Instance::getLoadStaticMapFunc(const types::SymbolPtr& scope,
                                                                               const std::string& hash) {
  const std::string path = kStaticMapPrefix + CutExtension(hash);
  Log.debug("constructing load static map node...",
            {{"map", hash}, {"constructor", path}, {"scope", scope != nullptr ? scope->Path() : std::string()}});
  auto callable = ld_->LookupCallableWithPath(nullptr, path);
  if (!callable) {
    return Fail(callable.error(), "error looking up load static map constructor");
  }
  return *callable;
}

// Runs on every start, after control is acquired and before localization. The static map is chosen
// by which node is looked up, so the dynamic map's id is the call's only argument.
Status Instance::LoadStaticMapToDynamicMap(const Context& ctx, const types::SymbolPtr& scope,
                                           const MapOptions& options) {
  Log.debug("loading static map...", {{"map", options.staticMapHash}, {"dynamicMapId", options.dynamicMapId}});
  auto fn = getLoadStaticMapFunc(scope, options.staticMapHash);
  if (!fn) {
    return Fail(fn.error(), "error getting load static map func");
  }
  if (auto r = (*fn)->Call(ctx, {types::Value::Of(options.dynamicMapId)}); !r) {
    return Fail(r.error(), "error loading static map to dynamic map");
  }
  Log.debug("successfully loaded static map", {{"map", options.staticMapHash}, {"dynamicMapId", options.dynamicMapId}});
  return Ok();
}

// ---- calls -----------------------------------------------------------------

Result<std::string> Instance::CallService(const Context& ctx, const tarvo::types::TarvoURI& uri, std::string payload,
                                          const std::map<std::string, std::string>& metadata) {
  // Each call gets its own transaction id, and without one nothing is sent.
  auto txid = randomid::GenerateRandomID();
  if (!txid) {
    return Fail(txid.error(), "flow publish failed to generate random TxID");
  }
  auto host = ld_->GetHostAccessor();
  // A missing host accessor and a host without a caller end in the same failure below.
  auto caller = host != nullptr ? host->GetHostAsCaller() : nullptr;
  if (caller == nullptr) {
    return Fail("the flow's host offers no service caller");
  }
  // The request gets its own copy of the address because uri is only borrowed from the caller,
  // while the request is held through a shared pointer.
  auto request = std::make_shared<tarvo::types::DefaultCallableRequest>(
      std::make_shared<tarvo::types::TarvoURI>(uri), std::move(payload), *txid, metadata, time::Now());
  auto response = caller->CallAndHandleResponses(ctx, request);
  if (!response) {
    return Fail(response.error());
  }
  return response->Payload;
}

// Both graph constructors and "start" are registered through here: a constructor passes a null
// parent, and "start" passes its node. The callable receives the instance as a weak reference, so
// registration does not extend the instance's life.
Result<types::SymbolPtr> Instance::RegisterCallable(const types::SymbolPtr& parent, const std::string& name,
                                                    const std::string& path, NativeFunction fn) {
  return RegisterFunctionCallable<Callable>(weak_.GetWeak(), *ld_, parent, name, path, std::move(fn), "spot");
}

// ---- the callable ---------------------------------------------------------

Callable::Callable(core::WeakRef<Instance> instance, NativeFunction fn)
    : FunctionCallable(std::move(instance), std::move(fn), kCallTexts) {}

}  // namespace tarvo::flow::providers::spot
