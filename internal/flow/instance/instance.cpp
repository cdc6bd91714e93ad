#include "internal/flow/instance/instance.h"

#include <utility>

#include <fmt/format.h>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "internal/flow/providers/js/js.h"
#include "internal/flow/providers/map/map.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/spot/spot.h"
#include "internal/flow/providers/visualscript/visualscript.h"
#include "internal/flow/types/error_chain.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::instance {

namespace {

using types::FlowSourceDefinition;
using SourceList = std::vector<std::shared_ptr<FlowSourceDefinition>>;

constexpr const char* kNativeProvider = "native";

class NativeSource final : public FlowSourceDefinition {
 public:
  std::string Path() override { return "<native>"; }
  std::string Provider() override { return kNativeProvider; }
  std::string Runtime() override { return kNativeProvider; }
  types::ValueList RuntimeOpts() override { return {}; }
};

// The logger registered in the registry the context carries, else the
// loader's.
logging::Logger LoggerOf(const Context& ctx, types::FlowLoader& loader) {
  if (auto registry = dependency::FromContext(ctx)) {
    if (auto log = dependency::GetFromRegistry<logging::Logger>(*registry)) {
      return *log;
    }
  }
  return loader.GetLogger();
}

}  // namespace

const std::map<std::string, ProviderFactory>& Providers() {
  // The Spot provider joins this table when it is built;
  // until then its resources are skipped as unknown.
  static const std::map<std::string, ProviderFactory> table{
      {kNativeProvider, [] { return std::make_shared<providers::native::Provider>(); }},
      {"js", [] { return std::make_shared<providers::js::Provider>(); }},
      {"map", [] { return std::make_shared<providers::map::Provider>(); }},
      {"spot", [] { return std::make_shared<providers::spot::Provider>(); }},
      {"visualscript", [] { return std::make_shared<providers::visualscript::Provider>(); }},
  };
  return table;
}

std::shared_ptr<FlowSourceDefinition> NativeSourceDefinition() { return std::make_shared<NativeSource>(); }

std::shared_ptr<types::FlowInstance> NewFlowInstance(types::FlowLoaderPtr loader) {
  return std::make_shared<Instance>(std::move(loader));
}

Instance::~Instance() = default;

Result<std::shared_ptr<types::FlowManifest>> Instance::manifest(const Context& ctx) {
  auto def = std::dynamic_pointer_cast<types::StoredFlowDefinition>(l_->GetFlowDefinition());
  if (def == nullptr) {
    return Fail("loader has no flow definition mapped");
  }
  return def->Manifest(ctx);
}

Status Instance::InstantiateFlow(const Context& ctx, const types::ValueMap& arguments) {
  const std::uint32_t tid = l_->GetNextThreadID();
  const Context ictx = types::ContextWithThreadInfo(types::WithFlowRoot(ctx), tid, tid);
  for (const auto& [name, value] : arguments) {
    if (auto set = l_->SetGlobal(name, value); !set) {
      return Fail(set.error(), "failed to set global values");
    }
  }
  if (auto loaded = loadResources(ictx); !loaded) {
    return Fail(loaded.error(), "failed to load flow resources");
  }
  auto m = manifest(ictx);
  if (!m) {
    return Fail(m.error(), "manifest could not be found");
  }
  auto signal = (*m)->MainEntrypoint();
  if (!signal) {
    return Fail(signal.error(), "entrypoint could not be found");
  }
  if (auto found = loadMainSymbol(signal->Entry); !found) {
    return Fail(found.error(), "entrypoint symbol could not be found");
  }
  args_.clear();
  for (const auto& name : signal->Args) {
    auto value = l_->GetGlobal(name);
    if (!value) {
      return Fail(value.error(), "entrypoint argument value for key '{}' could not be found", name);
    }
    args_.push_back(std::move(*value));
  }
  return Ok();
}

Status Instance::loadResources(const Context& ctx) {
  auto m = manifest(ctx);
  if (!m) {
    return Fail(m.error(), "failed to access the flow manifest");
  }
  auto rest = loadNativeResources(ctx, (*m)->Resources());
  if (!rest) {
    return Fail(rest.error(), "failed to load native resources");
  }
  if (auto loaded = loadResourcesWithRetries(ctx, std::move(*rest)); !loaded) {
    return Fail(loaded.error(), "failed to load resources");
  }
  return Ok();
}

Result<SourceList> Instance::loadNativeResources(const Context& ctx, const SourceList& resources) {
  SourceList native;
  SourceList rest;
  for (const auto& r : resources) {
    (r->Provider() == kNativeProvider ? native : rest).push_back(r);
  }
  if (native.empty()) {
    native.push_back(NativeSourceDefinition());
  }
  for (const auto& r : native) {
    if (auto loaded = loadSourceDefinition(ctx, r); !loaded) {
      return Fail(loaded.error(), "error loading native resources for provider: {}", r->Provider());
    }
  }
  return rest;
}

Status Instance::loadResourcesWithRetries(const Context& ctx, SourceList pending) {
  const logging::Logger log = LoggerOf(ctx, *l_);
  const auto& table = providers_;
  while (true) {
    SourceList failed;
    std::size_t tried = 0;
    std::optional<Error> last;
    for (const auto& r : pending) {
      const std::string provider = r->Provider();
      if (!table.contains(provider)) {
        log.warn("ignoring unknown provider", {{"provider", provider}});
        continue;
      }
      ++tried;
      if (auto loaded = loadSourceDefinition(ctx, r); !loaded) {
        log.warn("failed to load resource; will retry",
                 {{"error", loaded.error().what()}, {"provider", provider}, {"path", r->Path()}});
        failed.push_back(r);
        last = loaded.error();
        continue;
      }
      log.info("loaded resource", {{"provider", provider}, {"path", r->Path()}});
    }
    if (failed.empty()) {
      return Ok();
    }
    if (failed.size() == tried) {
      return Fail(*last, "failed to load resources");
    }
    pending = std::move(failed);
  }
}

Status Instance::loadSourceDefinition(const Context& ctx, const std::shared_ptr<FlowSourceDefinition>& source) {
  if (source->Provider().empty()) {
    return Fail(Error("no provider detected for source definitions"), "failed to confirm valid provider and runtime");
  }
  if (source->Runtime().empty()) {
    return Fail(Error("no runtime detected for source definitions"), "failed to confirm valid provider and runtime");
  }
  if (auto created = createNewRuntimeInstanceIfNeeded(ctx, source); !created) {
    return Fail(created.error(), "failed to create runtime provider");
  }
  types::FlowLoadedSourceDefinition loaded{source, {}};
  if (source->Provider() != kNativeProvider) {
    auto def = std::dynamic_pointer_cast<types::StoredFlowDefinition>(l_->GetFlowDefinition());
    auto content = def != nullptr ? def->GetSourceContent(ctx, source->Path())
                                  : Result<std::string>(Fail("loader has no flow definition mapped"));
    if (!content) {
      return Fail(Error(fmt::format("failed to extract source content: {}", source->Path()), content.error()),
                  "failed to compile loaded source definitions");
    }
    loaded.Data = std::move(*content);
  }
  if (auto done = l_->LoadSource(ctx, loaded); !done) {
    return Fail(done.error(), "failed to load sources for runtime: {}", source->Runtime());
  }
  return Ok();
}

Status Instance::createNewRuntimeInstanceIfNeeded(const Context& ctx,
                                                  const std::shared_ptr<FlowSourceDefinition>& source) {
  const std::string provider = source->Provider();
  const std::string runtime = source->Runtime();
  const auto& table = providers_;
  auto factory = table.find(provider);
  if (factory == table.end()) {
    return Fail(Errorf("no such provider: {}", provider), "failed to create provider instance: {}", provider);
  }
  auto registered = l_->GetProviders();
  auto it = registered.find(provider);
  types::RuntimeProviderPtr p;
  if (it == registered.end()) {
    p = factory->second();
    if (auto added = l_->RegisterProvider(provider, p); !added) {
      return Fail(added.error(), "failed to register runtime provider: {}", provider);
    }
  } else {
    p = it->second;
  }
  if (l_->GetRuntimeInstances("").contains(runtime)) {
    return Ok();
  }
  auto options = p->ParseRuntimeOptions(source->RuntimeOpts());
  if (!options) {
    return Fail(options.error(), "failed to parse runtime options");
  }
  if (auto created = l_->CreateRuntimeInstance(ctx, provider, runtime, *options); !created) {
    return Fail(created.error(), "failed to create runtime instance: {}", runtime);
  }
  return Ok();
}

Status Instance::loadMainSymbol(const std::vector<std::string>& entry) {
  if (entry.empty()) {
    return Fail("main entrypoint not provided");
  }
  auto callable = l_->LookupCallable(nullptr, entry);
  if (!callable) {
    return Fail(callable.error(), "failed to lookup path: [{}]", fmt::join(entry, " "));
  }
  main_ = std::move(*callable);
  return Ok();
}

std::shared_ptr<Channel<types::FlowStateResponse>> Instance::Start(const Context& ctx) {
  auto out = std::make_shared<Channel<types::FlowStateResponse>>(0);
  if (task_ != nullptr) {
    out->close();
    return out;
  }
  task_ = std::make_unique<TaskGroup>(Context::Background(), "flow-run");
  // The task holds the instance: its reports go out even when the engine
  // lets go of the instance meanwhile.
  task_->spawn([self = shared_from_this(), ctx, out](const Context& sends) { self->run(ctx, sends, out); });
  return out;
}

void Instance::run(const Context& ctx, const Context& sends,
                   const std::shared_ptr<Channel<types::FlowStateResponse>>& out) {
  auto report = [&](int type, types::Value data = {}) { (void)out->send(sends, {type, std::move(data)}); };
  report(kReportRunStarted);
  const std::uint32_t tid = l_->GetNextThreadID();
  const Context rctx = types::ContextWithThreadInfo(types::WithFlowRoot(ctx), tid - 1, tid);
  report(kReportMainCalling);
  types::FlowReturnData result;
  if (main_ == nullptr) {
    result.Err = Error("main entrypoint not provided");
  } else if (auto value = main_->Call(rctx, args_)) {
    result.Val = std::move(*value);
  } else {
    // Cut to a length the logs, the state and an answer can carry.
    result.Err = types::AbridgedError(value.error());
  }
  report(kReportMainReturned, types::Value::OfOpaque(FlowReturnDataType(),
                                                     std::make_shared<const types::FlowReturnData>(result)));
  report(kReportMainDone);
  l_->WG()->Wait();
  report(kReportThreadsEnded);
  l_->ShutdownRuntimes();
  report(kReportRuntimesShutdown);
  report(kReportFinished);
  out->close();
}

types::Type FlowReturnDataType() {
  static const types::Type type = types::NewOpaqueType("FlowReturnData", "struct");
  return type;
}

std::optional<types::FlowReturnData> ReturnDataOf(const types::Value& value) {
  if (auto data = value.opaque<types::FlowReturnData>(FlowReturnDataType())) {
    return *data;
  }
  return std::nullopt;
}

}  // namespace tarvo::flow::instance
