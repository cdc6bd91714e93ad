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
#include "internal/flow/debugging/debug_entry.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/scoped.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::spot {
namespace {

using debugging::WithDebugEntries;

constexpr const char* kLogTag = "<spot_runtime>";

std::string AddressHash(const void* object) { return fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(object)); }

// The text member key of the option object, or nothing when it is missing or
// no text.
const std::string* TextMember(const types::ValueMap& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->second.holds<std::string>() ? &it->second.get<std::string>() : nullptr;
}

}  // namespace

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
    if (auto option = v.opaque<types::RuntimeOption>(native::RuntimeOptionType()); option != nullptr && *option) {
      out.push_back(*option);
    }
  }
  return out;
}

Result<types::RuntimeInstancePtr> Provider::SpawnInstance(const Context& ctx, const std::string& runtime,
                                                          types::FlowLoader& loader,
                                                          const std::vector<types::RuntimeOption>& options) {
  auto instance = std::make_shared<Instance>(runtime, loader);
  instance->Ctx = ctx;
  instance->ProviderLog = WithDebugEntries(loader.GetLogger(), &loader, kLogTag, kLogTag);
  instance->Log = loader.GetLogger();
  instance->ProviderLog.trace("spawning spot runtime instance", {{"name", runtime}});
  for (const types::RuntimeOption& option : options) {
    if (Status s = option(*instance); !s) {
      return Fail(s.error());
    }
  }
  return instance;
}

// ---- loading a source -----------------------------------------------------

Status Instance::LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) {
  const WaitGroupCount count(ld_->WG());
  if (Status s = loadSource(ctx, source); !s) {
    Log.error("error loading sources", {{"error", s.error()}});
    ld_->RemoveAllDynamicServices();
    return s;
  }
  return Ok();
}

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
    auto graph = std::make_shared<autowalkgraph::AutowalkGraph>(std::move(g));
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
  if (auto r = ld_->LookupWithPath(nullptr, kStaticMapPrefix + CutExtension(hash)); !r) {
    return Fail(r.error(), "error looking up static map node for map file: {}", hash);
  }
  return Ok();
}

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
  auto txid = randomid::GenerateRandomID();
  if (!txid) {
    return Fail(txid.error(), "flow publish failed to generate random TxID");
  }
  auto host = ld_->GetHostAccessor();
  auto caller = host != nullptr ? host->GetHostAsCaller() : nullptr;
  if (caller == nullptr) {
    return Fail("the flow's host offers no service caller");
  }
  auto request = std::make_shared<tarvo::types::DefaultCallableRequest>(
      std::make_shared<tarvo::types::TarvoURI>(uri), std::move(payload), *txid, metadata, time::Now());
  auto response = caller->CallAndHandleResponses(ctx, request);
  if (!response) {
    return Fail(response.error());
  }
  return response->Payload;
}

Result<types::SymbolPtr> Instance::RegisterCallable(const types::SymbolPtr& parent, const std::string& name,
                                                    const std::string& path, NativeFunction fn) {
  if (!fn.target) {
    return Fail("spot; target not a function");
  }
  const auto& out = fn.Out;
  if (out && out->size() > 2) {
    return Fail("spot; too many return values");
  }
  if (out && out->size() == 2 && !((*out)[1] == ErrorType())) {
    return Fail("spot; return value does not contain an error type");
  }
  auto callable = std::make_shared<Callable>(shared_from_this(), std::move(fn));
  callable->SetProvider(ld_->GetTracerProvider());
  callable->SetTracerName(ld_->GetTracerName());
  callable->SetHash(AddressHash(callable.get()));
  return ld_->Register(parent, name, path, callable);
}

// ---- the callable ---------------------------------------------------------

Callable::Callable(const std::shared_ptr<Instance>& instance, NativeFunction fn)
    : i_(instance),
      target_(std::move(fn.target)),
      sig_(std::make_shared<const types::DefaultSignature>(std::move(fn.In), std::move(fn.Out))) {}

Result<types::Value> Callable::Call(const Context& ctx, const types::ValueList& args) {
  auto i = i_.lock();
  const std::string name = Name();
  const std::string hash = Hash();
  if (i == nullptr) {
    return Fail(Error("spot runtime instance is gone"), "spot calling '{}' ({})", name, hash);
  }
  const WaitGroupCount count(i->Loader().WG());
  if (ctx.done()) {
    return Fail(ctx.status().error(), "spot calling '{}' ({})", name, hash);
  }
  const std::uint32_t tid = types::ThreadIDFromContext(ctx).value_or(0);
  const std::uint32_t ptid = types::ParentThreadIDFromContext(ctx).value_or(0);
  const std::string path = Path();

  tracer::SpanStartOptions options;
  options.attributes = {{types::ThreadIDTracingAttribute, static_cast<std::int64_t>(tid)},
                        {types::ParentThreadIDTracingAttribute, static_cast<std::int64_t>(ptid)},
                        {types::ResourceNameTracingAttribute, path}};
  if (auto parent = Parent()) {
    options.attributes[types::NodeTracingAttribute] = parent->Name();
  }
  auto [spanCtx, span] = StartSpan(ctx, name, options);
  const SpanEnd end{span};

  const logging::Logger callLog = WithDebugEntries(i->Log.with({}), &i->Loader(), path, name);
  const Context callCtx = types::ContextWithLogger(spanCtx, callLog);

  auto inputs = i->MappedInputsForCallSignature(types::Value::OfContext(callCtx), *sig_, args);
  if (!inputs) {
    return Fail(inputs.error(), "vs calling '{}' (hash={}); failed to map args for call signature", name, hash);
  }
  if (i->ProviderLog.enabled(logging::Severity::kTrace)) {
    i->ProviderLog.trace(fmt::format("calling spot function '{}'", name),
                         {{"threadID", tid}, {"parentThreadID", ptid}, {"resource", path}, {"name", name}, {"hash", hash}});
  }
  types::ValueList results = target_(callCtx, *inputs);
  return i->MappedOutputsForCallSignature(*sig_, results);
}

}  // namespace tarvo::flow::providers::spot
