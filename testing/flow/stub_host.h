// A flow source and a flow host for tests, fuzz targets and benchmarks that
// run one provider without the flow engine: the source names a file and its
// provider, the host offers a service caller (if given) and its own callable
// for the dynamic services a provider advertises, and nothing else.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/flow/types/interfaces.h"
#include "internal/shared/embedded-types/callable.h"

namespace tarvo::testing {

class StubFlowSource final : public flow::types::FlowSourceDefinition {
 public:
  StubFlowSource(std::string path, std::string provider, std::string runtime)
      : path_(std::move(path)), provider_(std::move(provider)), runtime_(std::move(runtime)) {}
  std::string Path() override { return path_; }
  std::string Provider() override { return provider_; }
  std::string Runtime() override { return runtime_; }
  flow::types::ValueList RuntimeOpts() override { return {}; }

 private:
  std::string path_;
  std::string provider_;
  std::string runtime_;
};

class StubFlowHost final : public flow::types::HostAccessor {
 public:
  // Without a callable the host answers GetHostAsCallable with null, as a
  // host that takes no dynamic services does.
  explicit StubFlowHost(std::shared_ptr<types::Caller> caller = nullptr, bool with_callable = true)
      : caller_(std::move(caller)), with_callable_(with_callable) {}
  std::shared_ptr<types::Commandable> GetCommandExecutor() override { return nullptr; }
  std::string GetHostAddress() override { return "/flow-engine"; }
  embedded_types::DefaultCallable* GetHostAsCallable() override { return with_callable_ ? &callable : nullptr; }
  std::shared_ptr<types::Caller> GetHostAsCaller() override { return caller_; }
  std::shared_ptr<types::Controller> GetHostAsController() override { return nullptr; }
  embedded_types::DefaultSourcer* GetHostAsDefaultSourcer() override { return nullptr; }
  std::shared_ptr<types::Platformer> GetHostAsPlatformer() override { return nullptr; }
  types::Sourcer* GetHostAsSourcer() override { return nullptr; }
  std::shared_ptr<types::Subscriber> GetHostAsSubscriber() override { return nullptr; }

  // The dynamic services advertised on this host.
  embedded_types::DefaultCallable callable;

 private:
  std::shared_ptr<types::Caller> caller_;
  bool with_callable_;
};

}  // namespace tarvo::testing
