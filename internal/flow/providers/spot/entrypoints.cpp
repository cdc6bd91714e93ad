// The Autowalk node: its constructor, "start" and the compile check at load.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"
#include "internal/flow/providers/spot/spot.h"

namespace tarvo::flow::providers::spot {

// Resolves the service through LocalURI and calls it, keeping the two failures apart: uriFailure
// heads an address error and callFailure a failed call. A null callFailure passes the call's own
// error on without a heading, which suits acquireControl because it adds its own text.
Result<std::string> Instance::call(const Context& ctx, const char* service, std::string payload,
                                   const char* uriFailure, const char* callFailure) {
  auto uri = LocalURI(ctx, service);
  if (!uri) {
    return Fail(uri.error(), "{}", uriFailure);
  }
  auto r = CallService(ctx, *uri, std::move(payload));
  if (!r) {
    if (callFailure == nullptr) {
      return Fail(r.error());
    }
    return Fail(r.error(), "{}", callFailure);
  }
  return r;
}

// Control runs through three layers. Calling the registered constructor makes a node in the given
// scope and registers "start" under it; calling "start" then runs Start. The closures share the
// one graph and walk made at load, so nodes built by the same constructor play the same walk with
// the same report services.
Status Instance::RegisterAutowalkEntrypoint(const std::string& graphName,
                                            std::shared_ptr<autowalkgraph::AutowalkGraph> graph,
                                            autowalkgraph::WalkPtr walk) {
  const std::string constructor = kConstructorPrefix + graphName;
  Log.debug("registering autowalk graph constructor", {{"native-entry", constructor}});
  // The instance is captured weakly and locked on each call, so a registered function neither
  // keeps the instance alive nor touches it after it has gone.
  NativeFunction fn = Native([weak = weak_.GetWeak(), constructor, graph, walk](
                                 const Context& /*ctx*/, types::SymbolPtr scope,
                                 std::string name) -> Result<types::SymbolPtr> {
    auto self = weak.lock();
    if (!self) {
      return Fail("spot runtime instance is gone");
    }
    self->Log.trace("constructing autowalk graph callable...", {{"native-entry", constructor}, {"name", name}});
    auto node = std::make_shared<AutowalkCallable>();
    // The hash is the node's own address in hex, so nodes alive at the same time differ; a node at
    // address 32528 gets "0x7f10".
    node->SetHash(fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(node.get())));
    auto registered = self->Loader().Register(scope, name, graph->GetPath(), node);
    if (!registered) {
      return Fail(registered.error(), "error registering autowalk graph node");
    }
    // The node and its scope are held weakly: the scope owns the node, and
    // the node owns this callable.
    std::weak_ptr<types::Symbol> weakNode = node;
    std::weak_ptr<types::Symbol> weakScope = scope;
    NativeFunction start = Native([weak, weakScope, graph, walk, weakNode](const Context& c) -> Status {
      auto i = weak.lock();
      auto n = weakNode.lock();
      if (!i || n == nullptr) {
        return Fail("autowalk node is gone");
      }
      // Unlike the instance and the node, the scope is not checked: it may arrive as null, and
      // Start uses it only to load the map, where it serves a log line that copes with null.
      return i->Start(c, weakScope.lock(), n, *graph, *walk);
    });
    if (auto r = self->RegisterCallable(node, "start", graph->GetPath(), std::move(start)); !r) {
      return Fail(r.error(), "error registering start callable for upload and start mission");
    }
    self->Log.trace("successfully constructed autowalk graph callable", {{"native-entry", constructor}});
    return types::SymbolPtr(node);
  });
  if (auto r = RegisterCallable(nullptr, constructor, graph->GetPath(), std::move(fn)); !r) {
    return Fail(r.error());
  }
  return Ok();
}

// Shared by compile and load, so the walk checked at load and the walk sent for a run take the
// same form: wire bytes, put in Base64 because JSON text cannot carry raw binary, under the single
// member "walk".
Status Instance::sendWalk(const Context& ctx, const bosdyn::api::autowalk::Walk& walk, const char* service,
                          const char* uriFailure, const char* callFailure) {
  std::string bytes;
  if (!walk.SerializeToString(&bytes)) {
    return Fail(Error("the walk has no wire form"), "error marshaling walk");
  }
  const std::string encoded = strings::Base64Encode(bytes);
  auto uri = LocalURI(ctx, service);
  if (!uri) {
    return Fail(uri.error(), "{}", uriFailure);
  }
  const std::string payload = canonical_json::LenientDump(nlohmann::json{{"walk", encoded}});
  if (auto r = CallService(ctx, *uri, payload); !r) {
    return Fail(r.error(), "{}", callFailure);
  }
  return Ok();
}

// Handed to ConvertGraphToWalk as its compile step while a source loads, so a failed call here
// fails the load before the graph's constructor is registered.
Status Instance::CompileAutowalk(const Context& ctx, const bosdyn::api::autowalk::Walk& walk) {
  return sendWalk(ctx, walk, kAutowalkCompile, "failed to build uri for compile autowalk service",
                  "error calling compile autowalk service");
}

// Estop first, then lease; a failure of either ends Start before the map is loaded or the robot is
// asked to move.
Status Instance::acquireControl(const Context& ctx) {
  if (auto r = call(ctx, kEstopRegister, "", "failed to build uri for register estop service", nullptr); !r) {
    return Fail(Error("error registering estop", r.error()), "error acquiring control");
  }
  if (auto r = call(ctx, kLeaseAcquire, "", "failed to build uri for acquire lease service", nullptr); !r) {
    return Fail(Error("error acquiring lease", r.error()), "error acquiring control");
  }
  return Ok();
}

// Docked when "dock_state" holds "status" 1; a missing member counts as not
// docked.
Result<bool> Instance::isSpotDocked(const Context& ctx) {
  auto payload = call(ctx, kDockingState, "", "failed to build uri for get docking state", "error getting docking state");
  if (!payload) {
    return Fail(payload.error());
  }
  // A reply that does not parse becomes a JSON null, which then fails the object check below like
  // any other reply of the wrong shape.
  const nlohmann::json reply = canonical_json::Parse(*payload).value_or(nlohmann::json());
  auto bad = [] { return Fail("error unmarshaling docking state"); };
  if (!reply.is_object()) {
    return bad();
  }
  auto state = reply.find("dock_state");
  // An explicit null is treated like a missing member, but any other wrong type is an error: an
  // empty "dock_state" object gives false, while "dock_state" 5 fails.
  if (state == reply.end() || state->is_null()) {
    return false;
  }
  if (!state->is_object()) {
    return bad();
  }
  auto status = state->find("status");
  if (status == state->end() || status->is_null()) {
    return false;
  }
  if (!status->is_number()) {
    return bad();
  }
  // The status may be written as an integer or with a fraction, so 1 and 1.0 both mean docked, and
  // 2 or 1.5 do not.
  return status->is_number_integer() ? status->get<std::int64_t>() == 1 : status->get<double>() == 1.0;
}

// The docked argument is the state read before Start undocked the robot, not its present one. If
// localization fails, a robot that came off a dock is sent back, yet the run still fails with the
// localization error; only a failed docking replaces that error.
Status Instance::localizeSpot(const Context& ctx, bool docked) {
  auto localized = call(ctx, kLocalize, "", "failed to build uri for localizing spot", "error localizing spot");
  if (localized) {
    return Ok();
  }
  if (docked) {
    // Back onto the dock it was taken off; the docking service takes the
    // configured dock id (or the one in the robot's map) for "{}".
    if (auto r = call(ctx, kDock, "{}", "failed to build uri for docking spot", "error docking spot"); !r) {
      return Fail(r.error(), "error docking spot after localization failure");
    }
  }
  return Fail(localized.error(), "error localizing spot");
}

// Loading has to come first: the start call has an empty payload and so cannot say which walk to
// play.
Status Instance::loadAndStartAutowalk(const Context& ctx, const bosdyn::api::autowalk::Walk& walk) {
  if (Status s = sendWalk(ctx, walk, kAutowalkLoad, "failed to build uri for load autowalk service",
                          "error calling load autowalk service");
      !s) {
    return Fail(Error("error loading autowalk", s.error()), "error loading and starting autowalk");
  }
  if (auto r = call(ctx, kAutowalkStart, "", "failed to build uri for start autowalk", "error starting autowalk"); !r) {
    return Fail(Error("error starting autowalk", r.error()), "error loading and starting autowalk");
  }
  return Ok();
}

// Follows the node's "done" connection, with no arguments, once the start service has answered
// without error.
Status Instance::triggerAutowalkGraphOutput(const Context& ctx, const types::SymbolPtr& node) {
  auto done = ld_->LookupCallable(node, {"$done"});
  if (!done) {
    return Ok();  // the node's "done" is not connected
  }
  if (auto r = (*done)->Call(ctx, {}); !r) {
    return Fail(r.error(), "error calling autowalk graph output");
  }
  return Ok();
}

// The order of the steps matters. Control comes before any request to move, the map is loaded
// before the robot localizes, and the dock state is read before undocking because localizeSpot
// needs the earlier state. The first failing step ends the run, so "done" is triggered only after
// all of them succeeded.
Status Instance::Start(const Context& ctx, const types::SymbolPtr& scope, const types::SymbolPtr& node,
                       const autowalkgraph::AutowalkGraph& graph, const bosdyn::api::autowalk::Walk& walk) {
  if (Status s = acquireControl(ctx); !s) {
    return s;
  }
  // loadSource has already refused missing or empty map options, so the empty default is only a
  // fallback that avoids reading an unset optional.
  if (Status s = LoadStaticMapToDynamicMap(ctx, scope, mapOptions_.value_or(MapOptions{})); !s) {
    return Fail(s.error(), "error loading static map for autowalk");
  }
  auto docked = isSpotDocked(ctx);
  if (!docked) {
    return Fail(docked.error(), "error checking if spot is undocked");
  }
  if (*docked) {
    if (auto r = call(ctx, kUndock, "", "failed to build uri for undocking spot", "error undocking spot"); !r) {
      return Fail(r.error(), "error undocking spot");
    }
  }
  if (Status s = localizeSpot(ctx, *docked); !s) {
    return s;
  }
  // The walk names its report services by fixed paths, and each answers one
  // call: those an earlier run used up are offered again for this one.
  autowalkgraph::ReadvertiseReportServices(*ld_, graph, Log);
  if (Status s = loadAndStartAutowalk(ctx, walk); !s) {
    return s;
  }
  return triggerAutowalkGraphOutput(ctx, node);
}

}  // namespace tarvo::flow::providers::spot
