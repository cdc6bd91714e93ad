// The component's own services: the eight "staticMaps/" services over the
// static map store and "position/get".
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/timer.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/traverse/spatial/transform/transform.h"
#include "corelib/transform/transform.h"
#include "internal/components/int/map/component.h"
#include "internal/maps/resources/resources.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::map {

using nlohmann::json;

namespace {

// Requests become calls on the static map store and the live dynamic maps. addStaticMapService
// puts the payload checks and the closing of the response queue around each static map handler.
// Every such handler except the one for "staticMaps/get" does its work through runOperation, which
// shows progress and answers with a hash or an error. The store and the maps are fetched through
// store() and dynamicMap(), which hold mapsLock_ just long enough to copy a shared pointer, so
// slow work never runs under that lock. getCurrentPosition takes its provider the same way and
// answers from that map's graph.
constexpr std::string_view kRobotPositionEdge = "robot.position.v1";
constexpr std::string_view kEllipsoidNode = "ellipsoid.v1";
constexpr std::string_view kEllipsoidEdge = "TRANSFORM.ELLIPSOID";

// Gives nothing both for an absent key and for a value that is not a string, so {"hash": 1} is
// treated like {}. An empty string is returned as it is; callers that can't use one must check for
// it.
std::optional<std::string> text(const json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string hashResult(const std::string& hash) { return canonical_json::LenientDump(json{{"hash", hash}}); }

}  // namespace

// Null while there is no store, which callers report as "component not started". The returned
// pointer keeps the store alive for an operation already running, even if the member is changed
// meanwhile.
std::shared_ptr<maps::resources::Manager> C::store() {
  const core::MutexLock lock(mapsLock_);
  return resourceManager_;
}

// Null for an unknown id. As with store(), the lock covers only the lookup and the caller holds
// its own reference afterwards.
std::shared_ptr<maps::dynamicmap::DefaultDynamicMap> C::dynamicMap(const std::string& id) {
  const core::MutexLock lock(mapsLock_);
  auto it = dynamicMaps_.find(id);
  return it == dynamicMaps_.end() ? nullptr : it->second;
}

// A handler is called only with a payload that parsed to a JSON object. It must send its answer
// before it returns and must not close the queue, because the wrapper does so on every path. The
// parameters only describe the request schema: the wrapper doesn't check that they are present or
// strings, so each handler does that itself.
void C::addStaticMapService(const std::string& path, const std::vector<std::string>& parameters, bool plainUnmarshal,
                            bool hashResponse, StaticMapHandler handler) {
  auto component = tarvo::types::NewComponentName(kKind, InstanceName());
  auto request = schema::JsonObject();
  for (const auto& p : parameters) {
    request = request.WithProperty(p, schema::JsonString());
  }
  // The response is described as an object with a hash only when hashResponse is set. The services
  // registered without it may still answer with data.
  schema::AnyJsonType response = schema::JsonNil();
  if (hashResponse) {
    response = schema::JsonObject().WithProperty("hash", schema::JsonString());
  }
  AddCallableDefinition(
      path, schema::NewCallableImp(
                *component, path, request, response,
                [plainUnmarshal, handler = std::move(handler)](
                    const Context& ctx, std::shared_ptr<tarvo::types::CallableRequest> req,
                    tarvo::types::CallableResponseQueue responses) {
                  const std::string payload = req->Payload();
                  // An empty payload is caught before parsing, so it gets the short "invalid
                  // request" instead of a parser message.
                  if (payload.empty()) {
                    servicehelpers::SendServiceResponseFailed(ctx, req->TxID(), "invalid request", responses);
                  } else if (auto value = canonical_json::Parse(payload); !value || !value->is_object()) {
                    // Two failures share this branch: text that is no JSON, and valid JSON of
                    // another kind. For "[1]" the reason ends in "got array".
                    const std::string why = !value ? value.error().what()
                                                   : std::string("expected a JSON object, got ") + value->type_name();
                    servicehelpers::SendServiceResponseFailed(
                        ctx, req->TxID(),
                        plainUnmarshal ? std::string("failed to unmarshal request")
                                       : "failed to unmarshal request; err: " + why,
                        responses);
                  } else {
                    handler(ctx, *req, *value, responses);
                  }
                  // Reached after a refusal as well as after the handler, so a caller reading the
                  // queue always sees its end.
                  responses->close();
                }));
}

// The operation runs here, on the calling thread, and is finished when this returns. That is why
// the callers' lambdas may capture their locals by reference. On success the operation gives the
// hash to answer with.
void C::runOperation(const Context& ctx, const tarvo::types::CallableRequest& req,
                     const tarvo::types::CallableResponseQueue& responses, const std::string& progress,
                     const std::string& contextText, const std::function<Result<std::string>(const Context&)>& op) {
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, req.TxID(), responses);
  helper->SetProgressMessage(progress);
  auto hash = op(ctx);
  if (!hash) {
    // The fixed text goes in front of the cause: "error loading map" and "map is not ready" become
    // "error loading map: map is not ready".
    helper->ReportError(Error(contextText, hash.error()));
    return;
  }
  helper->StopProgress().ReportResult(hashResult(*hash));
}

// A non-empty "sourceHash" wins and "sourceId" is then not looked at. The hash is returned without
// asking whether such a map exists; that shows only when the store is used. An empty string counts
// as not given, so {"sourceHash": "", "sourceId": "cloud-1"} resolves the id.
Result<std::string> C::resolveStaticMapSource(const json& request) {
  if (auto hash = text(request, "sourceHash"); hash && !hash->empty()) {
    return *hash;
  }
  if (auto id = text(request, "sourceId"); id && !id->empty()) {
    auto s = store();
    if (s == nullptr) {
      return Fail("component not started");
    }
    return s->ResolveCloudMapID(*id);
  }
  return Fail("missing 'sourceHash' or 'sourceId' parameter");
}

// Shared by load, merge and the wait for readiness. The target is looked up before the store, so
// an unknown target is the error reported when both are missing. The failures of the lookup and of
// the store's work are logged here, and callers only pass the error on.
Status C::loadInto(const Context& ctx, const std::string& target, const std::string& hash, bool merge) {
  const std::string op = merge ? "merge" : "insert";
  auto live = dynamicMap(target);
  if (live == nullptr) {
    const char* what = merge ? "unknown target dynamic map for merging" : "unknown target dynamic map";
    Log.error(what, {{"op", op}, {"source", hash}, {"target", target}});
    return Fail("{}: {}", what, target);
  }
  auto s = store();
  if (s == nullptr) {
    return Fail("component not started");
  }
  // The reference to the live map stays valid throughout, because the local shared pointer holds
  // it.
  Status done = merge ? s->MergeMap(ctx, *live, hash) : s->LoadMap(ctx, *live, hash);
  if (!done) {
    Log.error(merge ? "error merging map" : "error loading map",
              {{"op", op}, {"source", hash}, {"target", target}, {"error", done.error()}});
  }
  return done;
}

// Registers the component's own services. The handlers run long after this has returned, so they
// capture hashOf and merge by value and reach everything else through "this".
void C::advertiseStaticMapServices() {
  // The hash checks shared by get, remove and export.
  const auto hashOf = [](const json& request) -> Result<std::string> {
    auto hash = text(request, "hash");
    if (!hash) {
      return Fail("missing hash value");
    }
    if (hash->empty()) {
      return Fail("empty hash value");
    }
    return *hash;
  };

  addStaticMapService("staticMaps/get", {"hash"}, false, false,
                      [this, hashOf](const Context& ctx, const tarvo::types::CallableRequest& req, const json& request,
                                     const tarvo::types::CallableResponseQueue& responses) {
                        auto hash = hashOf(request);
                        if (!hash) {
                          servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), hash.error().what(), responses);
                          return;
                        }
                        std::string encoded;
                        // The store is fetched for each request and not once at registration, so a
                        // handler sees the current one or learns that there is none.
                        auto s = store();
                        Status read = s == nullptr ? Status(Fail("component not started"))
                                                   : s->ReadMap(ctx, *hash, [&](const Context& c, graph::MapReadAccessor view) -> Status {
                          auto helper = servicehelpers::NewServiceResponseHelper(c, req.TxID(), responses);
                          helper->SetProgressMessage("getting map...");
                          auto graphText = view.MarshalJSON();
                          // Progress stops before the result is examined, so it ends for a failed
                          // encoding too.
                          helper->StopProgress();
                          if (!graphText) {
                            return std::unexpected(graphText.error());
                          }
                          // The path is for callers that read the asset files themselves: the
                          // answer holds the graph but not the content of its assets.
                          const std::string rest = canonical_json::LenientDump(
                              json{{"hash", *hash}, {"assetsBasePath", maps::resources::AssetsDirPath(ctx_)}});
                          // The graph is already JSON text, so it is joined in as text instead of
                          // being parsed and written again. Dropping the first brace of the other
                          // object makes the two one: {"map":G and
                          // {"assetsBasePath":"/a","hash":"h"} give
                          // {"map":G,"assetsBasePath":"/a","hash":"h"}. This relies on the second
                          // object never being empty.
                          encoded = "{\"map\":" + *graphText + "," + rest.substr(1);
                          return Ok();
                        });
                        if (!read) {
                          servicehelpers::SendServiceResponseFailed(
                              ctx, req.TxID(), "error getting map; err: " + read.error().what(), responses);
                          return;
                        }
                        // The answer is sent only after the read has returned, so the view of the
                        // map is no longer held while it goes out.
                        servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), encoded, responses);
                      });

  addStaticMapService("staticMaps/remove", {"hash"}, false, false,
                      [this, hashOf](const Context& ctx, const tarvo::types::CallableRequest& req, const json& request,
                                     const tarvo::types::CallableResponseQueue& responses) {
                        auto hash = hashOf(request);
                        if (!hash) {
                          servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), hash.error().what(), responses);
                          return;
                        }
                        runOperation(ctx, req, responses, "removing local map...", "error removing local map",
                                     [&](const Context&) -> Result<std::string> {
                                       auto s = store();
                                       if (s == nullptr) {
                                         return Fail("component not started");
                                       }
                                       if (auto removed = s->RemoveLocalMap(*hash); !removed) {
                                         return std::unexpected(removed.error());
                                       }
                                       // The store's removal gives no hash back, so the requested
                                       // one is returned to fit what runOperation answers with.
                                       return *hash;
                                     });
                      });

  addStaticMapService(
      "staticMaps/save", {"dynamicMapId"}, false, false,
      [this](const Context& ctx, const tarvo::types::CallableRequest& req, const json& request,
             const tarvo::types::CallableResponseQueue& responses) {
        auto id = text(request, "dynamicMapId");
        // Only a missing id is refused here. An empty one goes on to the lookup and fails there as
        // an unknown map.
        if (!id) {
          servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), "missing 'dynamicMapId' parameter", responses);
          return;
        }
        runOperation(ctx, req, responses, "saving map...", "error saving map",
                     [&](const Context& c) -> Result<std::string> {
                       auto live = dynamicMap(*id);
                       if (live == nullptr) {
                         Log.error("unknown source dynamic map", {{"source", *id}});
                         return Fail("unknown source dynamic map: {}", *id);
                       }
                       auto s = store();
                       if (s == nullptr) {
                         return Fail("component not started");
                       }
                       // The hash in the answer comes from the store and identifies the saved
                       // file; the caller needs it to get or load the map later.
                       auto saved = s->SaveMap(c, *live);
                       if (!saved) {
                         Log.error("error saving map to disk", {{"source", *id}, {"error", saved.error()}});
                       }
                       return saved;
                     });
      });

  // Load and merge differ only in their texts and in the flag handed to loadInto, so one body
  // registers both.
  for (const bool merge : {false, true}) {
    addStaticMapService(
        merge ? "staticMaps/merge" : "staticMaps/load", {"sourceHash", "sourceId", "dynamicMapId"}, false, false,
        [this, merge](const Context& ctx, const tarvo::types::CallableRequest& req, const json& request,
                      const tarvo::types::CallableResponseQueue& responses) {
          auto id = text(request, "dynamicMapId");
          if (!id) {
            servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), "missing 'dynamicMapId' parameter", responses);
            return;
          }
          // The source is resolved before the operation starts, so an unknown id is answered with
          // its bare message, without "error loading map" in front.
          auto hash = resolveStaticMapSource(request);
          if (!hash) {
            servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), hash.error().what(), responses);
            return;
          }
          runOperation(ctx, req, responses, merge ? "merging map..." : "loading map...",
                       merge ? "error merging map" : "error loading map",
                       [&](const Context& c) -> Result<std::string> {
                         if (auto done = loadInto(c, *id, *hash, merge); !done) {
                           return std::unexpected(done.error());
                         }
                         return *hash;
                       });
        });
    // Registered once, in the pass for load: waiting exists for loading only, not for merging.
    if (!merge) {
      addStaticMapService("staticMaps/load/whenReady", {"sourceHash", "sourceId", "dynamicMapId"}, false, true,
                          [this](const Context& ctx, const tarvo::types::CallableRequest& req, const json& request,
                                 const tarvo::types::CallableResponseQueue& responses) {
                            awaitStaticMapReady(ctx, req, request, responses);
                          });
    }
  }

  addStaticMapService("staticMaps/import", {"filePath"}, true, false,
                      [this](const Context& ctx, const tarvo::types::CallableRequest& req, const json& request,
                             const tarvo::types::CallableResponseQueue& responses) {
                        auto path = text(request, "filePath");
                        if (!path) {
                          servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), "missing 'filePath' parameter",
                                                                    responses);
                          return;
                        }
                        runOperation(ctx, req, responses, "importing map...", "error importing map",
                                     [&](const Context& c) -> Result<std::string> {
                                       auto s = store();
                                       if (s == nullptr) {
                                         return Fail("component not started");
                                       }
                                       return s->ImportMap(c, *path);
                                     });
                      });

  addStaticMapService("staticMaps/export", {"hash", "filePath"}, true, false,
                      [this, hashOf](const Context& ctx, const tarvo::types::CallableRequest& req, const json& request,
                                     const tarvo::types::CallableResponseQueue& responses) {
                        auto path = text(request, "filePath");
                        if (!path) {
                          servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), "missing 'filePath' parameter",
                                                                    responses);
                          return;
                        }
                        auto hash = hashOf(request);
                        if (!hash) {
                          servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), hash.error().what(), responses);
                          return;
                        }
                        runOperation(ctx, req, responses, "exporting map...", "error exporting map",
                                     [&](const Context& c) -> Result<std::string> {
                                       auto s = store();
                                       if (s == nullptr) {
                                         return Fail("component not started");
                                       }
                                       if (auto exported = s->ExportMap(c, *hash, *path); !exported) {
                                         return std::unexpected(exported.error());
                                       }
                                       return *hash;
                                     });
                      });

  auto component = tarvo::types::NewComponentName(kKind, InstanceName());
  // Registered directly, because the wrapper would refuse an empty payload and this service takes
  // no request. The queue must therefore be closed here, after getCurrentPosition has answered.
  AddCallableDefinition(
      "position/get",
      schema::NewCallableImp(*component, "position/get", schema::JsonNil(), schema::JsonNil(),
                             [this](const Context& ctx, std::shared_ptr<tarvo::types::CallableRequest> req,
                                    tarvo::types::CallableResponseQueue responses) {
                               getCurrentPosition(ctx, *req, responses);
                               responses->close();
                             }));
}

// Answers once the map is ready, and loads it first when a target is given; without "dynamicMapId"
// it only waits. There is no time limit: a map that never becomes ready keeps the call waiting
// until the caller ends it.
void C::awaitStaticMapReady(const Context& ctx, const tarvo::types::CallableRequest& req, const json& request,
                            const tarvo::types::CallableResponseQueue& responses) {
  const auto target = text(request, "dynamicMapId");
  // Waiting can't cure a wrong target name, so it is refused at once. An unknown source is
  // different, since it may still be deployed.
  if (target && dynamicMap(*target) == nullptr) {
    servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), "unknown target dynamic map: " + *target, responses);
    return;
  }
  // Only the presence of a string is checked. An empty "sourceHash" with no id passes and then
  // waits, as it never resolves.
  if (!text(request, "sourceHash") && !text(request, "sourceId")) {
    servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), "missing 'sourceHash' or 'sourceId' parameter",
                                              responses);
    return;
  }
  // Zero or a negative interval falls back to one second; otherwise the timer would fire at once
  // and the loop would spin.
  const auto poll = pollInterval_ > std::chrono::nanoseconds::zero() ? pollInterval_ : std::chrono::seconds(1);
  runOperation(ctx, req, responses, "waiting for map to become ready...", "error waiting for map to become ready",
               [&](const Context& c) -> Result<std::string> {
                 // Woken by a timer of the process's timer thread and by the
                 // end of the call: the wait holds no thread of its own.
                 core::Mutex mu;
                 std::condition_variable cv;
                 bool woken = false;
                 // Called by the timer and by the end of the call, either of which may come while
                 // the loop is still checking the store. The flag keeps such an early wake-up,
                 // where a bare notification would be lost.
                 const auto wake = [&] {
                   const core::MutexLock lock(mu);
                   woken = true;
                   cv.notify_all();
                 };
                 // This and the timer are declared after the mutex, the condition variable and the
                 // flag that wake uses, so they are destroyed before them. Keep that order.
                 auto cancelled = c.on_cancel(wake);
                 core::Timer timer;
                 for (;;) {
                   // An id that doesn't resolve, a store that isn't there and a map without
                   // information all count as "not ready yet" and lead to another round. Their
                   // errors are not reported.
                   if (auto hash = resolveStaticMapSource(request)) {
                     auto s = store();
                     auto info = s == nullptr ? Result<maps::resources::Info>(Fail("component not started"))
                                              : s->GetInfo(*hash);
                     if (info && info->Ready) {
                       if (target) {
                         // A failed load, unlike a failed lookup, ends the wait: the map was
                         // ready, so the error goes to the caller.
                         if (auto loaded = loadInto(c, *target, *hash, false); !loaded) {
                           return std::unexpected(loaded.error());
                         }
                       }
                       return *hash;
                     }
                   }
                   // Checked after the readiness test, so a map that is ready is still answered
                   // for. Checking before the timer is set avoids a wait that nobody needs.
                   if (c.done()) {
                     return Fail(c.status().error(), "abandoned waiting for map to become ready");
                   }
                   timer.reset(std::chrono::duration_cast<core::Timer::Clock::duration>(poll), wake);
                   // Taken only for the wait and released at the end of each round, so neither the
                   // store's work nor a load keeps wake from running.
                   core::UniqueLock lock(mu);
                   lock.Wait(cv, [&]() TARVO_REQUIRES(mu) { return woken; });
                   // Cleared under the lock so that the next round waits for a new wake-up.
                   // Without this every later wait would return immediately.
                   woken = false;
                   // Tells the two wake-ups apart: after the end of the call the loop stops here
                   // and doesn't look at the store, or start a load, once more.
                   if (c.done()) {
                     return Fail(c.status().error(), "abandoned waiting for map to become ready");
                   }
                 }
               });
}

// The robot's place is marked by one edge of type "robot.position.v1" in the provider's map. The
// type of the node it starts from decides the form of the answer: geographic values for an
// ellipsoid, a cartesian transform for anything else.
void C::getCurrentPosition(const Context& ctx, const tarvo::types::CallableRequest& req,
                           const tarvo::types::CallableResponseQueue& responses) {
  std::shared_ptr<maps::DynamicMap> provider;
  {
    // The pointer is copied out so that the lock is free again before the graph is read.
    const core::MutexLock lock(mapsLock_);
    provider = positionProvider_;
  }
  if (provider == nullptr) {
    servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), "position provider not available", responses);
    return;
  }
  std::string encoded;
  auto read = provider->Map()->Read(ctx, [&](const Context& c, graph::MapReadAccessor view) -> Status {
    // There must be exactly one such edge. With none or several there is no single position to
    // report, and both cases come back as errors.
    auto edge = view.Edges().IncludeTypes({std::string(kRobotPositionEdge)}).Only();
    if (!edge) {
      // Passed on bare, giving "too many edges" after the service's prefix. Saying that the edge
      // was not found would be wrong here.
      if (edge.error().is(graph::ErrTooManyEdges)) {
        return std::unexpected(edge.error());
      }
      return Fail(edge.error(), "failed to find robot position edge");
    }
    // The direction matters: the edge runs from the fixed frame to the robot, and both lookups
    // below use the ids in that order.
    const std::string fixed = edge->From().ID();
    const std::string robot = edge->To().ID();
    auto fixedNode = view.GetNode(fixed);
    if (!fixedNode) {
      return Fail(fixedNode.error(), "failed to get fixed frame node");
    }
    if (fixedNode->Type() == kEllipsoidNode) {
      // The position edge itself is not read for coordinates. They sit on a separate edge between
      // the same two nodes, which must exist directly.
      auto geo = view.GetEdge(fixed, robot, kEllipsoidEdge);
      if (!geo) {
        return Fail(geo.error(), "failed to find ellipsoidal transform edge");
      }
      // An ordered object keeps the keys in the order of the list, and a key the edge lacks is
      // written as null rather than left out. An edge with lat 47.5 and lon 8.25 alone gives
      // {"alt":null,"lat":47.5,"lon":8.25,"pitch":null,"roll":null,"yaw":null}.
      nlohmann::ordered_json out;
      for (const char* key : {"alt", "lat", "lon", "pitch", "roll", "yaw"}) {
        auto value = geo->GetData(key);
        out[key] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
      }
      encoded = canonical_json::LenientDump(out);
      return Ok();
    }
    auto t = graph::traverse::spatial::transform::LookupTransform(c, view, fixed, robot);
    if (!t) {
      return std::unexpected(t.error());
    }
    // Inside this lambda the name now means the encoded transform and hides the helper that reads
    // request parameters.
    auto text = transform::TransformToJSON(*t);
    if (!text) {
      return Fail(text.error(), "error marshalling cartesian transform");
    }
    encoded = *text;
    return Ok();
  });
  // Every failure inside the read arrives here, so the prefix is added in one place and exactly
  // one response is sent.
  if (!read) {
    servicehelpers::SendServiceResponseFailed(ctx, req.TxID(), "error getting current position; err: " + read.error().what(),
                                              responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), encoded, responses);
}

}  // namespace tarvo::kinds::map
