// Test fixtures of the ROS adapters: a dynamic map that is only its graph,
// a hook record whose subscription hands the adapter's callback to the test,
// telemetry of a JSON value or text, and a logger the test reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>
#include <functional>
#include <map>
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
#include "internal/maps/common/adapter_base.h"
#include "internal/maps/adapters/ros/frame/graph_only_map.h"
#include "internal/maps/common/contracts.h"
#include "testing/support/temp_dir.h"

namespace tarvo::maps::ros::testutil {

using tarvo::testing::Eventually;
using ros::GraphOnlyMap;

// The hook record of an agent of project "proj", callsign "rover", subsystem
// "arm"; SubscribeTo keeps the source and the callback (or fails when told).
struct Hooks {
  core::Mutex mu;
  types::TarvoURI subscribed TARVO_GUARDED_BY(mu);
  std::function<void(types::TelemetryMessagePtr)> callback TARVO_GUARDED_BY(mu);
  bool refuse = false;
  std::map<std::string, nlohmann::json> instruments TARVO_GUARDED_BY(mu);  // by key, the last value

  // The last value published under the key, null when none was.
  nlohmann::json Instrument(const std::string& key) {
    const core::MutexLock lock(mu);
    auto it = instruments.find(key);
    return it == instruments.end() ? nlohmann::json() : it->second;
  }

  std::shared_ptr<const ComponentDependencies> Deps() {
    auto deps = std::make_shared<ComponentDependencies>();
    std::shared_ptr<types::TarvoURIBuilder> builder =
        types::NewTarvoURIBuilder({.Project = "proj", .Callsign = "rover", .Subsystem = "arm"});
    deps->Root = [] { return std::string("map"); };
    deps->GetURIBuilder = [builder] { return builder; };
    deps->GetTopicPrefix = [] { return std::string("dynamicMaps/lab"); };
    deps->InstrumentSync = [this](const std::string& key, const nlohmann::json& value) {
      const core::MutexLock lock(mu);
      instruments[key] = value;
    };
    deps->AddSourceDefinition = [](const std::string&, const std::string&,
                                   const std::vector<SourceDefinitionOption>&) {};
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

// The type of a node of the map, "" when there is none.
inline std::string NodeType(graph::Map& map, const std::string& id) {
  std::string type;
  EXPECT_TRUE(map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    if (auto node = m.GetNode(id)) {
      type = node->Type();
    }
    return Ok();
  }));
  return type;
}

// The "TransformMatrix" of an edge, empty when there is none.
inline std::vector<double> EdgeMatrix(graph::Map& map, const std::string& edgeID) {
  std::vector<double> out;
  EXPECT_TRUE(map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    if (auto edge = m.GetEdgeByID(edgeID)) {
      if (auto data = edge->GetData("TransformMatrix"); data && data->is_array()) {
        out = data->get<std::vector<double>>();
      }
    }
    return Ok();
  }));
  return out;
}

inline std::size_t NumEdges(graph::Map& map) {
  std::size_t n = 0;
  EXPECT_TRUE(map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    n = m.NumEdges();
    return Ok();
  }));
  return n;
}

// Waits until the edge's matrix is the one given, to rounding.
inline bool MatrixBecomes(graph::Map& map, const std::string& edgeID, const std::vector<double>& want) {
  return Eventually([&] {
    const auto got = EdgeMatrix(map, edgeID);
    if (got.size() != want.size()) {
      return false;
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::abs(got[i] - want[i]) > 1e-12) {
        return false;
      }
    }
    return true;
  });
}

struct Logs {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
};

// An adapter made by the constructor, attached to a map of its own and run
// until the fixture goes.
struct Running {
  Hooks hooks;
  Logs logs;
  std::shared_ptr<GraphOnlyMap> map = std::make_shared<GraphOnlyMap>();
  std::shared_ptr<Adapter> adapter;  // the dynamic map's own reference
  std::pair<Context, CancelFunc> run = WithCancel(Context::Background());

  Running(const AdapterConstructor& make, const std::string& name, const nlohmann::json& settings) {
    auto made = make(name, hooks.Deps(), settings, logs.log);
    EXPECT_TRUE(made) << (made ? "" : made.error().what());
    if (made) {
      adapter = *made;
      adapter->Attach(map);
      adapter->Run(run.first);
    }
  }
  ~Running() { run.second(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  graph::Map& graph() { return *map->graph; }

  // For the adapters on the layer frame, which drop what comes while they
  // are busy: delivers once the adapter is idle.
  void DeliverWhenIdle(const nlohmann::json& value) {
    auto* layer = dynamic_cast<DefaultVoxelAdapter*>(adapter.get());
    ASSERT_NE(layer, nullptr);
    ASSERT_TRUE(Eventually([&] { return layer->State() == AdapterState::kIdle; }));
    hooks.Deliver(value);
  }
};

}  // namespace tarvo::maps::ros::testutil
