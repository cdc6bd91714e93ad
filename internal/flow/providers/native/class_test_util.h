// A native flow instance for the script classes' tests: the loader of flow
// "f1" with the native runtime, a flow definition of in-memory resources and
// a host whose service caller records each call and answers it (or refuses
// it). Calls run on flow thread 2 of a flow root that ends with the fixture.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/flow/loader/flow_test_util.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/types/thread_context.h"
#include "testing/support/log_entries.h"

namespace tarvo::flow::providers::native::classtest {

using types::Value;
using types::ValueList;

class Files final : public types::FlowDefinition {
 public:
  Result<std::string> GetSourceContent(const Context&, const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) {
      return Fail("no resource {}", path);
    }
    return it->second;
  }
  std::map<std::string, std::string> files;
};

// Records each call; refuses it with `refuse` when set.
struct Caller final : tarvo::types::Caller {
  Result<tarvo::types::CallableResponseQueue> Call(const Context&, std::shared_ptr<tarvo::types::CallableRequest>) override {
    return Fail("not used");
  }
  Result<tarvo::types::CallableResponse> CallAndHandleResponses(
      const Context&, std::shared_ptr<tarvo::types::CallableRequest> request) override {
    const core::MutexLock lock(mu);
    calls.push_back(request);
    if (!refuse.empty()) {
      return Fail(Error(refuse));
    }
    return tarvo::types::CallableResponse{};
  }
  std::vector<std::shared_ptr<tarvo::types::CallableRequest>> Calls() {
    const core::MutexLock lock(mu);
    return calls;
  }
  core::Mutex mu;
  std::vector<std::shared_ptr<tarvo::types::CallableRequest>> calls TARVO_GUARDED_BY(mu);
  std::string refuse;
};

class Host final : public types::HostAccessor {
 public:
  explicit Host(testutil::HostComponent* c) : c_(c) {}
  std::shared_ptr<tarvo::types::Commandable> GetCommandExecutor() override { return nullptr; }
  std::string GetHostAddress() override { return "/flow-engine"; }
  embedded_types::DefaultCallable* GetHostAsCallable() override { return c_; }
  std::shared_ptr<tarvo::types::Caller> GetHostAsCaller() override { return caller; }
  std::shared_ptr<tarvo::types::Controller> GetHostAsController() override { return nullptr; }
  embedded_types::DefaultSourcer* GetHostAsDefaultSourcer() override { return c_; }
  std::shared_ptr<tarvo::types::Platformer> GetHostAsPlatformer() override { return nullptr; }
  tarvo::types::Sourcer* GetHostAsSourcer() override { return c_; }
  std::shared_ptr<tarvo::types::Subscriber> GetHostAsSubscriber() override { return nullptr; }

  std::shared_ptr<Caller> caller = std::make_shared<Caller>();

 private:
  testutil::HostComponent* c_;
};

inline std::string What(const Result<Value>& r) { return r ? std::string("ok") : r.error().what(); }

// Registers the native provider on the loader, creates its runtime instance
// "native" and loads its source; then starts a flow root under parent whose
// end is endFlow, and a context on flow thread 2 of it.
inline void StartNativeFlow(loader::Loader& loader, const Context& parent, CancelFunc& endFlow, Context& flowCtx) {
  EXPECT_TRUE(loader.RegisterProvider("native", std::make_shared<Provider>()));
  EXPECT_TRUE(loader.CreateRuntimeInstance(Context(), "native", "native", {}));
  struct Src final : types::FlowSourceDefinition {
    std::string Path() override { return "<native>"; }
    std::string Provider() override { return "native"; }
    std::string Runtime() override { return "native"; }
    ValueList RuntimeOpts() override { return {}; }
  };
  auto loaded = loader.LoadSource(Context(), {std::make_shared<Src>(), ""});
  EXPECT_TRUE(loaded) << loaded.error().what();
  auto [root, end] = WithCancel(parent);
  endFlow = end;
  flowCtx = types::ContextWithThreadInfo(types::WithFlowRoot(root), 1, 2);
}

struct ClassFlow : ::testing::Test {
  ClassFlow() {
    loader = fixture.NewLoader(logging::Logger().with_output(out).with_level(logging::Severity::kTrace));
    loader->SetHostAccessor(host);
    loader->SetFlowDefinition(files);
    StartNativeFlow(*loader, fixture.env.ctx, endFlow, flowCtx);
  }
  ~ClassFlow() override {
    endFlow();
    loader->WG()->Wait();
    loader->ShutdownRuntimes();
  }

  // A new object of the class; each gets a name of its own.
  SymbolPtr Make(const std::string& ctor) {
    auto c = loader->LookupCallableWithPath(nullptr, ctor);
    EXPECT_TRUE(c) << ctor;
    if (!c) {
      return nullptr;
    }
    auto made = (*c)->Call(flowCtx, {Value(), Value::Of("obj" + std::to_string(++made_))});
    EXPECT_TRUE(made) << made.error().what();
    return made ? SymbolFromValue(*made) : nullptr;
  }
  Result<Value> Call(const SymbolPtr& object, const std::string& method, const ValueList& args = {}) {
    auto c = loader->LookupCallable(object, {method});
    if (!c) {
      return Fail(c.error());
    }
    return (*c)->Call(flowCtx, args);
  }
  // The call's result as an object.
  SymbolPtr Object(const Result<Value>& r) { return r ? SymbolFromValue(*r) : nullptr; }
  static Value Sym(const SymbolPtr& s) { return SymbolValue(s); }
  std::size_t Logged(const std::string& msg) { return tarvo::testing::LogEntriesWith(*out, msg).size(); }

  testutil::HostFixture fixture;
  std::shared_ptr<Host> host = std::make_shared<Host>(&fixture.component);
  std::shared_ptr<Files> files = std::make_shared<Files>();
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<loader::Loader> loader;
  Context flowCtx;
  CancelFunc endFlow;
  int made_ = 0;
};

}  // namespace tarvo::flow::providers::native::classtest
