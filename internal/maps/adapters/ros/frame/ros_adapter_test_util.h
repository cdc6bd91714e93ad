// Test fixtures of the ROS adapters: a dynamic map that is only its graph,
// a hook record whose subscription hands the adapter's callback to the test,
// telemetry of a JSON value or text, and a logger the test reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/mutex.h"
#include "corelib/graph/map.h"
#include "internal/maps/common/contracts.h"
#include "testing/support/temp_dir.h"

namespace tarvo::maps::ros::testutil {

using tarvo::testing::Eventually;

// Only Map() and ID() do anything.
class GraphOnlyMap final : public DynamicMap {
 public:
  std::shared_ptr<graph::Map> graph = graph::NewMap();

  std::map<std::string, std::shared_ptr<Adapter>> Adapters() override { return {}; }
  void AttachAdapter(const std::string&, std::shared_ptr<Adapter>) override {}
  void Clear(const Context&) override {}
  void DetachAdapter(const std::string&) override {}
  void DetachAllAdapters() override {}
  std::shared_ptr<const ComponentDependencies> GetComponentDependencies() override { return nullptr; }
  std::string ID() override { return "lab"; }
  Status Insert(const Context&, graph::MapReadAccessor) override { return Fail("not here"); }
  std::optional<std::string> IsSnapshotSavedToDisk(const std::string&) override { return std::nullopt; }
  std::shared_ptr<graph::Map> Map() override { return graph; }
  Status Merge(const Context&, graph::MapReadAccessor) override { return Fail("not here"); }
  Status Read(const Context& ctx, const graph::Map::ReadFn& fn) override { return graph->Read(ctx, fn); }
  Result<std::unique_ptr<std::istream>> ReadSnapshotFromDisk(const std::string&) override { return Fail("not here"); }
  void Run(const Context&) override {}
  void Wait() override {}
  Result<std::string> WriteSnapshotToDisk(std::istream&) override { return Fail("not here"); }
  Result<WrittenMap> WriteToDisk(const Context&, const std::string&, const std::string&) override {
    return Fail("not here");
  }
};

// The hook record of an agent of project "proj", callsign "rover", subsystem
// "arm"; SubscribeTo keeps the source and the callback (or fails when told).
struct Hooks {
  core::Mutex mu;
  types::TarvoURI subscribed TARVO_GUARDED_BY(mu);
  std::function<void(types::TelemetryMessagePtr)> callback TARVO_GUARDED_BY(mu);
  bool refuse = false;

  std::shared_ptr<const ComponentDependencies> Deps() {
    auto deps = std::make_shared<ComponentDependencies>();
    std::shared_ptr<types::TarvoURIBuilder> builder =
        types::NewTarvoURIBuilder({.Project = "proj", .Callsign = "rover", .Subsystem = "arm"});
    deps->Root = [] { return std::string("map"); };
    deps->GetURIBuilder = [builder] { return builder; };
    deps->GetTopicPrefix = [] { return std::string("dynamicMaps/lab"); };
    deps->InstrumentSync = [](const std::string&, const nlohmann::json&) {};
    deps->AddSourceDefinition = [](const std::string&, const std::string&, const std::vector<SourceDefinitionOption>&) {};
    deps->RemoveSourceDefinition = [](const std::string&) {};
    deps->SendTelemetryMessage = [](const std::string&, types::TelemetryMessagePtr,
                                    const std::vector<SendTelemetryOption>&) {};
    deps->CheckForTopicSubscribers = [](const std::string&) { return false; };
    deps->AddCallableDefinition = [](const std::string&, types::CallableImp) {};
    deps->SubscribeTo = [this](const Context&, const types::TarvoURI& source,
                               std::function<void(types::TelemetryMessagePtr)> cb) -> Status {
      if (refuse) {
        return Fail("no route");
      }
      const core::MutexLock lock(mu);
      subscribed = source;
      callback = std::move(cb);
      return Ok();
    };
    deps->SendControl = [](const types::TarvoURI&, const std::string&, const std::map<std::string, std::string>&,
                           types::ControlAckCallback) -> Status { return Ok(); };
    return deps;
  }

  // Delivers a message as the subscription would.
  void Deliver(const types::TelemetryMessagePtr& message) {
    std::function<void(types::TelemetryMessagePtr)> cb;
    {
      const core::MutexLock lock(mu);
      cb = callback;
    }
    ASSERT_TRUE(cb) << "not subscribed";
    cb(message);
  }
  void Deliver(const nlohmann::json& value) { Deliver(types::NewTelemetryMessage(types::NewValuePayload(value))); }
  // JSON text as it came, such as numbers no double holds.
  void DeliverText(std::string text) {
    Deliver(types::NewTelemetryMessage(types::NewEncodedPayload(std::move(text), types::JSONPayloadCodec)));
  }
};

struct Logs {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
};

}  // namespace tarvo::maps::ros::testutil
