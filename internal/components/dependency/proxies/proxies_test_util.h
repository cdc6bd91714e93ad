// Helpers shared by the proxy tests; the bounded wait for a condition is
// tarvo::testing::Eventually.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/support/temp_dir.h"

namespace tarvo::proxies::testutil {

// A context carrying a store whose component scope holds a component's name
// and logger, the logger writing into lines.
struct ComponentScope {
  explicit ComponentScope(const std::string& kind, const std::string& name, const Context& parent = Context())
      : lines(std::make_shared<logging::MemoryOutput>()), name_record(types::NewComponentName(kind, name)) {
    auto registry = std::make_shared<dependency::Registry>(std::make_shared<logging::Logger>());
    dependency::Register<types::ComponentName>(*registry, name_record, dependency::ComponentScope);
    dependency::Register<logging::Logger>(
        *registry,
        std::make_shared<logging::Logger>(logging::Logger().with_output(lines).with_level(logging::Severity::kTrace)),
        dependency::ComponentScope);
    ctx = dependency::WithRegistry(parent, registry);
  }

  std::shared_ptr<logging::MemoryOutput> lines;
  std::shared_ptr<types::ComponentName> name_record;
  Context ctx;
};

// What the release of fake providers showed: how many were released and how
// many of the calls they made into their proxy on the way out returned in
// time. Joins those calls when it goes.
struct ReleaseRecord {
  std::atomic<int> released{0};
  std::atomic<int> in_time{0};
  core::Mutex mu;
  std::vector<std::jthread> calls TARVO_GUARDED_BY(mu);
};

// A member of a fake provider that, when the provider is destroyed, calls
// into the proxy from another task and waits up to two seconds for the call
// to return, as a component whose destructor stops its own tasks waits for
// them. A proxy that releases a replaced provider while it still holds one
// of its own locks keeps that call waiting. Without a call it does nothing.
class CallOnRelease {
 public:
  CallOnRelease(std::shared_ptr<ReleaseRecord> record, std::function<void()> call)
      : record_(std::move(record)), call_(std::move(call)) {}
  CallOnRelease(const CallOnRelease&) = delete;
  CallOnRelease& operator=(const CallOnRelease&) = delete;

  ~CallOnRelease() {
    if (!call_) {
      return;
    }
    auto [returned, mark] = WithCancel(Context());
    std::jthread call([fn = std::move(call_), mark] {
      fn();
      mark();
    });
    const bool late = returned.wait_for(std::chrono::seconds(2));
    record_->released.fetch_add(1);
    if (!late) {
      record_->in_time.fetch_add(1);
    }
    core::MutexLock lock(record_->mu);
    record_->calls.push_back(std::move(call));
  }

 private:
  std::shared_ptr<ReleaseRecord> record_;
  std::function<void()> call_;
};

// Registers with the proxy a Provider(record, call) whose release calls
// call(proxy), replaces it with a Provider(nullptr, nullptr), and tells
// whether the call made on the first one's release returned in time.
template <class Provider, class P>
bool ReplacedProviderCallsBackInTime(const std::shared_ptr<P>& proxy,
                                     const std::type_identity_t<std::function<void(P&)>>& call) {
  auto record = std::make_shared<ReleaseRecord>();
  std::weak_ptr<P> weak = proxy;
  proxy->Add(Context(), std::make_shared<Provider>(record, [weak, call] {
               if (auto p = weak.lock()) {
                 call(*p);
               }
             }));
  proxy->Add(Context(), std::make_shared<Provider>(nullptr, nullptr));
  return record->released.load() == 1 && record->in_time.load() == 1;
}

}  // namespace tarvo::proxies::testutil
