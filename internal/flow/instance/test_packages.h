// Native packages for tests of flow instances and the flow engine: mains
// that return a value, return an error, block until their run is
// cancelled, and hand back their argument, and a package that holds every
// instance's loading while a test keeps its gate closed.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native_function.h"
#include "internal/flow/types/thread_context.h"
#include "internal/flow/types/value.h"
#include "internal/shared/embedded-types/callable.h"
#include "testing/support/gate.h"

namespace tarvo::flow::testpackages {

// The thread ids the last "test.threads" call saw.
inline std::atomic<std::uint32_t> lastThreadID{0};
inline std::atomic<std::uint32_t> lastParentThreadID{0};
// Calls of "test.block" running now.
inline std::atomic<int> blocked{0};

// Answers of the stop calls "test.watch" made, and its runs that watch
// (their update callback registered).
inline std::atomic<int> watchStops{0};
inline std::atomic<int> watching{0};

// Every flow instance loads the package "test.held", whose loading passes
// this gate: while a test keeps it closed, instantiations wait in it (a slow
// load). Open unless a test closes it.
inline ::tarvo::testing::Gate loadGate;
// Loads waiting in the gate now.
inline std::atomic<int> loadsHeld{0};

// "test.watch" blocks like "test.block" after registering an update
// callback of the global "go", which calls its host's "stopFlow" for its
// own instance and waits for the answer (flow code that calls an engine
// service from inside a blackboard write).
// "test.value" gives "done"; "test.fail" fails with "main failed";
// "test.block" waits until its context ends and fails with the context's
// error; "test.echo" (interface{}) gives its argument; "test.threads"
// records its thread ids and gives nothing. Added once per process.
inline void AddTestPackages() {
  static const bool added = [] {
    using providers::Native;
    using providers::native::AddNativeEntrypoint;
    using providers::native::SingleEntryDefinition;
    auto entry = [](std::string name, auto fn) {
      AddNativeEntrypoint({name, [name, fn] {
                             return std::make_shared<SingleEntryDefinition>(
                                 name, name, [fn](SingleEntryDefinition&) { return Native(fn); });
                           }});
    };
    entry("test.value", [](const Context&) -> Result<std::string> { return std::string("done"); });
    entry("test.fail", [](const Context&) -> Result<std::string> { return Fail("main failed"); });
    entry("test.block", [](const Context& ctx) -> Status {
      ++blocked;
      ctx.wait();
      --blocked;
      return Fail(ctx.status().error());
    });
    entry("test.echo", [](const Context&, types::Value v) -> Result<types::Value> { return v; });
    AddNativeEntrypoint({"test.held", [] {
                           return std::make_shared<SingleEntryDefinition>(
                               "test.held", "test.held", [](SingleEntryDefinition&) {
                                 ++loadsHeld;
                                 loadGate.Pass();
                                 --loadsHeld;
                                 return Native([](const Context&) -> Status { return Ok(); });
                               });
                         }});
    entry("test.threads", [](const Context& ctx) -> Status {
      lastThreadID = types::ThreadIDFromContext(ctx).value_or(9999);
      lastParentThreadID = types::ParentThreadIDFromContext(ctx).value_or(9999);
      return Ok();
    });
    AddNativeEntrypoint({"test.watch", [] {
                           return std::make_shared<SingleEntryDefinition>(
                               "test.watch", "test.watch", [](SingleEntryDefinition& def) {
                                 // The loader outlives the definition.
                                 return Native([ld = def.Ld](const Context& ctx) -> Status {
                                   auto unsub = ld->RegisterGlobalUpdateCallback("go", [ld](const types::Value&) {
                                     auto host = ld->GetHostAccessor();
                                     auto endpoint = std::make_shared<tarvo::types::TarvoURI>();
                                     endpoint->Path = {.Component = "flow-engine", .Topic = "stopFlow"};
                                     auto request = std::make_shared<tarvo::types::DefaultCallableRequest>(
                                         endpoint, R"({"instance":")" + ld->GetFlowInstanceId() + R"("})", "tx-watch",
                                         std::map<std::string, std::string>{}, time::Now());
                                     auto queue = host->GetHostAsCallable()->HandleCall(Context::Background(), request);
                                     while (queue && (*queue)->receive()) {
                                       ++watchStops;
                                     }
                                   });
                                   ++watching;
                                   ctx.wait();
                                   unsub();
                                   return Fail(ctx.status().error());
                                 });
                               });
                         }});
    return true;
  }();
  (void)added;
}

}  // namespace tarvo::flow::testpackages
