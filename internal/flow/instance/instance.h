// A flow instance: one run of a flow through its loader.
//
// InstantiateFlow turns the arguments into globals of the loader, loads the
// manifest's resources into runtimes of their providers (the native
// runtime first and always, then the others in passes repeated while a pass
// loads something, so a resource that needs another one loads once that one
// has), and resolves the main entry point with its arguments, read back
// from the globals. Start calls the main entry point on a task of its own
// and reports the run's progress on a rendezvous queue: 6 run started, 7
// main about to be called, 8 main returned (FlowReturnData), 9 main done,
// 10 every flow thread ended, 11 runtimes shut down, 12 finished; the queue
// is closed after 12.
//
// Providers are chosen by a resource's "provider" from the instance's
// table; resources that name the same runtime share one runtime instance. A
// provider the table does not hold is skipped with a warning, and the flow
// still runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/task.h"
#include "internal/flow/types/flow_records.h"

namespace tarvo::flow::instance {

// The reports of a run.
inline constexpr int kReportRunStarted = 6;
inline constexpr int kReportMainCalling = 7;
inline constexpr int kReportMainReturned = 8;
inline constexpr int kReportMainDone = 9;
inline constexpr int kReportThreadsEnded = 10;
inline constexpr int kReportRuntimesShutdown = 11;
inline constexpr int kReportFinished = 12;

// The opaque type that carries the FlowReturnData of report 8.
types::Type FlowReturnDataType();
// The record a report 8 carries, if it carries one.
std::optional<types::FlowReturnData> ReturnDataOf(const types::Value& value);

// Makes the provider object of one provider name.
using ProviderFactory = std::function<types::RuntimeProviderPtr()>;

// The providers by name that a flow instance can load resources with.
const std::map<std::string, ProviderFactory>& Providers();

// The source definition that stands for the native resources when a
// manifest lists none: "<native>", provider and runtime "native".
std::shared_ptr<types::FlowSourceDefinition> NativeSourceDefinition();

class Instance final : public types::FlowInstance, public std::enable_shared_from_this<Instance> {
 public:
  explicit Instance(types::FlowLoaderPtr loader) : Instance(std::move(loader), Providers()) {}
  // With a table of providers of its own (tests).
  Instance(types::FlowLoaderPtr loader, std::map<std::string, ProviderFactory> providers)
      : l_(std::move(loader)), providers_(std::move(providers)) {}
  // Waits for the run task, which ends once the engine has read its reports
  // or the instance is dropped.
  ~Instance() override;

  types::FlowLoaderPtr GetLoader() override { return l_; }
  Status InstantiateFlow(const Context& ctx, const types::ValueMap& arguments) override;
  // Once per instance; a second call gives a closed queue.
  std::shared_ptr<Channel<types::FlowStateResponse>> Start(const Context& ctx) override;

 private:
  Result<std::shared_ptr<types::FlowManifest>> manifest(const Context& ctx);
  Status loadResources(const Context& ctx);
  Result<std::vector<std::shared_ptr<types::FlowSourceDefinition>>> loadNativeResources(
      const Context& ctx, const std::vector<std::shared_ptr<types::FlowSourceDefinition>>& resources);
  Status loadResourcesWithRetries(const Context& ctx, std::vector<std::shared_ptr<types::FlowSourceDefinition>> pending);
  Status loadSourceDefinition(const Context& ctx, const std::shared_ptr<types::FlowSourceDefinition>& source);
  Status createNewRuntimeInstanceIfNeeded(const Context& ctx,
                                          const std::shared_ptr<types::FlowSourceDefinition>& source);
  Status loadMainSymbol(const std::vector<std::string>& entry);
  void run(const Context& ctx, const Context& sends, const std::shared_ptr<Channel<types::FlowStateResponse>>& out);

  types::FlowLoaderPtr l_;
  const std::map<std::string, ProviderFactory> providers_;
  std::shared_ptr<types::CallableSymbol> main_;
  types::ValueList args_;
  // The run task; its context only bounds the report sends.
  std::unique_ptr<TaskGroup> task_;
};

std::shared_ptr<types::FlowInstance> NewFlowInstance(types::FlowLoaderPtr loader);

}  // namespace tarvo::flow::instance
