// The placed-node services of a dynamic map: a new node hung under a parent
// frame by a transform, tied to a related node, or placed where the robot is
// now with an id made from a template.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/transform_edge.h"
#include "corelib/graph/traverse/spatial/transform/transform.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/maps/dynamic-map/node_id_template.h"
#include "internal/maps/dynamic-map/services.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::maps::dynamicmap {

using nlohmann::json;

namespace {

constexpr std::string_view kFrameType = "FRAME";
constexpr std::string_view kRobotPositionEdge = "robot.position.v1";
// When the robot position edge leaves a node of this type, the position is read as geographic
// values from the edge type below, not as a matrix.
constexpr std::string_view kEllipsoidNode = "ellipsoid.v1";
constexpr std::string_view kEllipsoidEdge = "TRANSFORM.ELLIPSOID";
// Copied key by key from the robot's ellipsoid edge to the edge of a node placed at its position.
constexpr std::array<std::string_view, 6> kGeographicKeys = {"lat", "lon", "alt", "yaw", "pitch", "roll"};

// A finite number of an object of the transform, the default when the member
// is missing or null.
Result<double> number(const json& object, std::string_view key, double fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return fallback;
  }
  // Text is not converted: "1" is refused, while the integer 1 is read as 1.0.
  if (!it->is_number()) {
    return Fail("field '{}' must be a number, got {}", key, it->type_name());
  }
  const double value = it->get<double>();
  if (!std::isfinite(value)) {
    return Fail("field '{}' must be a finite number", key);
  }
  return value;
}

// The member object of the transform; an empty one when missing or null.
Result<json> part(const json& object, std::string_view key) {
  // The object is returned as a copy, which requestMatrix points into while it reads the numbers.
  // An empty object makes each number take its default, so a request without a rotation gets 0, 0,
  // 0, 1.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return json::object();
  }
  if (!it->is_object()) {
    return Fail("field '{}' must be an object, got {}", key, it->type_name());
  }
  return *it;
}

// The 16 numbers, row by row, of the request's "transform": the advertised
// defaults (translation 0, 0, 0, rotation 0, 0, 0, 1) for what is missing,
// the quaternion normalised (all zero: no rotation). A number that is not
// finite is refused: the map's JSON cannot hold it.
Result<std::vector<double>> requestMatrix(const json& request) {
  auto tf = part(request, "transform");
  auto translation = tf ? part(*tf, "translation") : tf;
  auto rotation = translation ? part(*tf, "rotation") : translation;
  if (!rotation) {
    return std::unexpected(rotation.error());
  }
  transform::Vector3 t;
  transform::Quaternion q;
  // Each row names where the number goes, its key, its default and the object to read. The
  // pointers stay valid because t, q, translation and rotation outlive the loop. Defaults are
  // taken number by number: a rotation of {"z": 1} keeps w at 1, and 0, 0, 1, 1 is a quarter turn
  // about z once normalised.
  for (auto [field, key, fallback, object] :
       {std::tuple{&t.X, "x", 0.0, &*translation}, std::tuple{&t.Y, "y", 0.0, &*translation},
        std::tuple{&t.Z, "z", 0.0, &*translation}, std::tuple{&q.X, "x", 0.0, &*rotation},
        std::tuple{&q.Y, "y", 0.0, &*rotation}, std::tuple{&q.Z, "z", 0.0, &*rotation},
        std::tuple{&q.W, "w", 1.0, &*rotation}}) {
    auto value = number(*object, key, fallback);
    if (!value) {
      return std::unexpected(value.error());
    }
    *field = *value;
  }
  // Scaled by its largest component first, the quaternion keeps its
  // direction and its squared length neither overflows nor underflows.
  const double largest = std::max({std::abs(q.X), std::abs(q.Y), std::abs(q.Z), std::abs(q.W)});
  // With z and w at 1e200 the squares would be 1e400, beyond a double; divided by 1e200 first they
  // are 1 and 1, and the squared length is 2. An all-zero quaternion skips the step, which would
  // divide by zero.
  if (largest > 0) {
    q.Scale(1 / largest);
  }
  return transform::NewMatrix4FromQuaternionAndTranslation(q, t).Slice();
}

// The data of a transform edge with a matrix: one key that holds the numbers as a JSON array. New
// edges from a request and from the robot's current transform both go through here, so they store
// the same form.
graph::DataMap transformData(std::vector<double> matrix) {
  return {{std::string(graph::kTransformMatrixKey), json(std::move(matrix))}};
}

// GetNode of the id must fail with exactly "no such node" for an addition.
Status mustBeNew(const graph::MapAccessor& m, const std::string& id) {
  // A lookup that fails for another reason is also answered as "exists", so nothing is added when
  // it is unclear whether the id is free.
  auto existing = m.GetNode(id);
  if (existing || !existing.error().is(graph::ErrNoSuchNode)) {
    return Fail(graph::ErrExists);
  }
  return Ok();
}

Status nodeMustExist(const graph::MapAccessor& m, const std::string& id, std::string_view what) {
  if (auto node = m.GetNode(id); !node) {
    return Fail(node.error(), "{}", what);
  }
  return Ok();
}

// The request of the transformable services.
struct Transformable {
  // Not empty: transformable() refuses an empty id.
  std::string id;
  // Not empty either: an empty type has become "FRAME" by now.
  std::string type;
  graph::DataMap data;
  // May be empty: decoding does not check it, the lookup of the parent node does.
  std::string frame;
  // Sixteen numbers, row by row, as requestMatrix() gives them.
  std::vector<double> matrix;
};

// Decodes and checks the whole request before a change is opened. On nullopt the answer has been
// sent already. The verb only fills the text, as in "failed to add node; bad id".
std::optional<Transformable> transformable(const Context& ctx, const types::CallableRequest& req,
                                           const json& request, const types::CallableResponseQueue& responses,
                                           std::string_view verb) {
  // Chained so that matrix holds the first error in the order id, type, frame, data, transform;
  // past its check the other results hold values.
  auto id = RequestString(request, "id", "");
  auto type = id ? RequestString(request, "type", "") : id;
  auto frame = type ? RequestString(request, "frame", "") : type;
  auto data = frame ? RequestData(request, "data") : Result<graph::DataMap>(std::unexpected(frame.error()));
  auto matrix = data ? requestMatrix(request) : Result<std::vector<double>>(std::unexpected(data.error()));
  if (!matrix) {
    SendUnmarshalFailure(ctx, req.TxID(), matrix.error(), responses);
    return std::nullopt;
  }
  if (id->empty()) {
    SendFailed(ctx, req, fmt::format("failed to {} node; bad id", verb), responses);
    return std::nullopt;
  }
  return Transformable{std::move(*id), type->empty() ? std::string(kFrameType) : std::move(*type), std::move(*data),
                       std::move(*frame), std::move(*matrix)};
}

// A new node under the frame with its transform edge.
Status addUnderFrame(const graph::MapAccessor& m, const Transformable& r) {
  // The frame is checked before the node is added, so a missing one leaves no node without a
  // parent. The caller must have found the id unused.
  if (auto parent = nodeMustExist(m, r.frame, "parent frame doesn't exist"); !parent) {
    return parent;
  }
  if (auto added = m.AddNewNode(r.id, r.type, r.data, {}, {}).second; !added) {
    return added;
  }
  return m.AddNewEdge(r.frame, r.id, std::string(graph::kTransformEdgeType), transformData(r.matrix), {}, {}).second;
}

// The request of the colocated services.
struct Colocated {
  std::string id;
  std::string nodeType;
  graph::DataMap nodeData;
  // Empty or "TRANSFORM" means no second edge; edgeData is then not used.
  std::string edgeType;
  graph::DataMap edgeData;
  // The node that both edges leave; they end at the colocated node.
  std::string relatesTo;
};

std::optional<Colocated> colocated(const Context& ctx, const types::CallableRequest& req, const json& request,
                                   const types::CallableResponseQueue& responses, std::string_view verb) {
  // The chain ends in edgeData, which holds the first error of the six fields. Past the checks
  // below, edgeType and relatesTo may still be empty; id and nodeType may not.
  auto id = RequestString(request, "id", "");
  auto nodeType = id ? RequestString(request, "nodeType", "") : id;
  auto edgeType = nodeType ? RequestString(request, "edgeType", "") : nodeType;
  auto relatesTo = edgeType ? RequestString(request, "relatesTo", "") : edgeType;
  auto nodeData = relatesTo ? RequestData(request, "nodeData") : Result<graph::DataMap>(std::unexpected(relatesTo.error()));
  auto edgeData = nodeData ? RequestData(request, "edgeData") : nodeData;
  if (!edgeData) {
    SendUnmarshalFailure(ctx, req.TxID(), edgeData.error(), responses);
    return std::nullopt;
  }
  if (id->empty() || nodeType->empty()) {
    // With both empty the text names the id. Unlike the type of a transformable node, an empty
    // nodeType gets no default.
    SendFailed(ctx, req, fmt::format("failed to {} node; bad {}", verb, id->empty() ? "id" : "type"), responses);
    return std::nullopt;
  }
  return Colocated{std::move(*id),       std::move(*nodeType), std::move(*nodeData),
                   std::move(*edgeType), std::move(*edgeData), std::move(*relatesTo)};
}

// The second edge of a colocated node: none for "TRANSFORM" or no type.
bool hasSecondEdge(const Colocated& r) {
  // "TRANSFORM" is the type of the edge that a colocated node gets in any case, so asking for it
  // must not add another.
  return !r.edgeType.empty() && r.edgeType != graph::kTransformEdgeType;
}

// A new node related to another, with its empty transform edge and the
// second edge.
Status addRelated(const graph::MapAccessor& m, const Colocated& r) {
  // Same order as addUnderFrame: the related node is checked first, then the new node is added,
  // then its edges, since an edge needs both of its ends.
  if (auto related = nodeMustExist(m, r.relatesTo, "related node doesn't exist"); !related) {
    return related;
  }
  if (auto added = m.AddNewNode(r.id, r.nodeType, r.nodeData, {}, {}).second; !added) {
    return added;
  }
  if (auto edge = m.AddNewEdge(r.relatesTo, r.id, std::string(graph::kTransformEdgeType), {}, {}, {}).second; !edge) {
    return edge;
  }
  if (!hasSecondEdge(r)) {
    return Ok();
  }
  return m.AddNewEdge(r.relatesTo, r.id, r.edgeType, r.edgeData, {}, {}).second;
}

}  // namespace

// The defaults repeat the fallbacks in requestMatrix(): 0 for x, y and z, 1 for w. Change them
// together, or the service advertises values that it does not use.
schema::AnyJsonType TransformableRequestSchema() {
  const auto numbers = [](bool withW) {
    auto object = schema::JsonObject()
                      .WithProperty("x", schema::JsonNum().WithDefault(0))
                      .WithProperty("y", schema::JsonNum().WithDefault(0))
                      .WithProperty("z", schema::JsonNum().WithDefault(0));
    // Only the rotation has a w; its default of 1 makes an omitted rotation the identity.
    return withW ? object.WithProperty("w", schema::JsonNum().WithDefault(1)) : object;
  };
  return schema::JsonObject()
      .WithProperty("id", schema::JsonString().WithDefault(""))
      .WithProperty("type", schema::JsonString().WithDefault(std::string(kFrameType)))
      .WithProperty("data", schema::JsonObject())
      .WithProperty("frame", schema::JsonString().WithDefault(""))
      .WithProperty("transform",
                    schema::JsonObject().WithProperty("translation", numbers(false)).WithProperty("rotation", numbers(true)));
}

// The advertised default of nodeType is empty, and colocated() refuses an empty one, so a caller
// has to give it, as it does the id.
schema::AnyJsonType ColocatedRequestSchema() {
  return schema::JsonObject()
      .WithProperty("id", schema::JsonString().WithDefault(""))
      .WithProperty("nodeType", schema::JsonString().WithDefault(""))
      .WithProperty("nodeData", schema::JsonObject())
      .WithProperty("edgeType", schema::JsonString().WithDefault(""))
      .WithProperty("edgeData", schema::JsonObject())
      .WithProperty("relatesTo", schema::JsonString().WithDefault(""));
}

// Here id is a template from which the node's id is generated, not the id itself.
schema::AnyJsonType CurrentPositionRequestSchema() {
  return schema::JsonObject()
      .WithProperty("id", schema::JsonString().WithDefault(std::string(kDefaultNodeIDTemplate)))
      .WithProperty("nodeType", schema::JsonString().WithDefault(""))
      .WithProperty("nodeData", schema::JsonObject());
}

void AddNodeTransformable(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                          const types::CallableResponseQueue& responses) {
  WithRequest([](DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
                 const types::CallableResponseQueue& responses) {
    auto r = transformable(ctx, req, request, responses, "add");
    if (!r) {
      return;
    }
    RunChange(map, ctx, req, responses, "failed to add node", [&](const graph::MapAccessor& m) -> Status {
      // Checked inside the change, so the id cannot be taken between the check and the addition.
      if (auto fresh = mustBeNew(m, r->id); !fresh) {
        return fresh;
      }
      return addUnderFrame(m, *r);
    });
  })(map, ctx, req, responses);
}

void UpsertNodeTransformable(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                             const types::CallableResponseQueue& responses) {
  WithRequest([](DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
                 const types::CallableResponseQueue& responses) {
    auto r = transformable(ctx, req, request, responses, "upsert");
    if (!r) {
      return;
    }
    RunChange(map, ctx, req, responses, "failed to upsert node", [&](const graph::MapAccessor& m) -> Status {
      // Three ways on: no such node adds one as the add service does, any other lookup error ends
      // the change, and a node that is there is updated.
      auto existing = m.GetNode(r->id);
      if (!existing) {
        return existing.error().is(graph::ErrNoSuchNode) ? addUnderFrame(m, *r)
                                                         : Status(std::unexpected(existing.error()));
      }
      // Refused before anything is set. A request without a type counts as "FRAME", so updating a
      // node of another type has to name that type.
      if (existing->Type() != r->type) {
        return Fail("node already exists with different type");
      }
      if (auto set = SetAllData(*existing, r->data, "node"); !set) {
        return set;
      }
      // Only the edge from this frame: one from another frame stays.
      if (auto edge = m.GetEdge(r->frame, r->id, graph::kTransformEdgeType)) {
        // Only the matrix is replaced; other data on the edge stays.
        return edge->SetData(graph::kTransformMatrixKey, json(r->matrix));
      }
      // Reached when no transform edge leads to the node from this frame. A node n under frame a
      // that is upserted with frame b keeps the edge from a and gets a second one from b. The
      // node's data is set by now, also when the frame turns out to be missing.
      if (auto parent = nodeMustExist(m, r->frame, "parent frame doesn't exist"); !parent) {
        return parent;
      }
      return m.AddNewEdge(r->frame, r->id, std::string(graph::kTransformEdgeType), transformData(r->matrix), {}, {})
          .second;
    });
  })(map, ctx, req, responses);
}

void AddNodeColocated(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                      const types::CallableResponseQueue& responses) {
  WithRequest([](DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
                 const types::CallableResponseQueue& responses) {
    auto r = colocated(ctx, req, request, responses, "add");
    if (!r) {
      return;
    }
    RunChange(map, ctx, req, responses, "failed to add node", [&](const graph::MapAccessor& m) -> Status {
      if (auto fresh = mustBeNew(m, r->id); !fresh) {
        return fresh;
      }
      return addRelated(m, *r);
    });
  })(map, ctx, req, responses);
}

void UpsertNodeColocated(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                         const types::CallableResponseQueue& responses) {
  WithRequest([](DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req, const json& request,
                 const types::CallableResponseQueue& responses) {
    auto r = colocated(ctx, req, request, responses, "upsert");
    if (!r) {
      return;
    }
    RunChange(map, ctx, req, responses, "failed to upsert node", [&](const graph::MapAccessor& m) -> Status {
      auto existing = m.GetNode(r->id);
      if (!existing) {
        return existing.error().is(graph::ErrNoSuchNode) ? addRelated(m, *r)
                                                         : Status(std::unexpected(existing.error()));
      }
      // An upsert does not change a node's type; a mismatch ends it before any data is set.
      if (existing->Type() != r->nodeType) {
        return Fail("node already exists with different type");
      }
      // The node's data is set before the related node is looked at: a
      // failing check leaves it set.
      if (auto set = SetAllData(*existing, r->nodeData, "node"); !set) {
        return set;
      }
      if (auto related = nodeMustExist(m, r->relatesTo, "related node doesn't exist"); !related) {
        return related;
      }
      // An edge already there is left as it is, with any matrix it holds; a missing one is added
      // without data.
      if (!m.GetEdge(r->relatesTo, r->id, graph::kTransformEdgeType)) {
        if (auto edge = m.AddNewEdge(r->relatesTo, r->id, std::string(graph::kTransformEdgeType), {}, {}, {}).second;
            !edge) {
          return edge;
        }
      }
      if (!hasSecondEdge(*r)) {
        return Ok();
      }
      // The edge is looked up by its type as well: upserting first with edgeType x and then with y
      // leaves both edges on the node.
      if (auto second = m.GetEdge(r->relatesTo, r->id, r->edgeType)) {
        return SetAllData(*second, r->edgeData, "edge");
      }
      return m.AddNewEdge(r->relatesTo, r->id, r->edgeType, r->edgeData, {}, {}).second;
    });
  })(map, ctx, req, responses);
}

// Follows the robot position edge from the fixed frame to the robot and copies out what an edge to
// a new node needs: a transform, or six geographic values when the frame is an ellipsoid. The
// copies outlive the read, so the caller can use them in a later write.
Result<CurrentRobotPosition> GetCurrentRobotPosition(DefaultDynamicMap& map, const Context& ctx) {
  CurrentRobotPosition position;
  auto read = map.Read(ctx, [&](const Context& c, graph::MapReadAccessor m) -> Status {
    auto edge = m.Edges().IncludeTypes({std::string(kRobotPositionEdge)}).First();
    if (!edge) {
      return Fail(edge.error(), "failed to find robot position edge");
    }
    position.frame = edge->From().ID();
    const std::string robot = edge->To().ID();
    auto fixed = m.GetNode(position.frame);
    if (!fixed) {
      return Fail(fixed.error(), "failed to get fixed frame node");
    }
    // The transform is looked up between the two nodes, not read from the position edge itself.
    if (fixed->Type() != kEllipsoidNode) {
      auto tf = graph::traverse::spatial::transform::LookupTransform(c, m, position.frame, robot);
      if (!tf) {
        return std::unexpected(tf.error());
      }
      position.tf = std::move(*tf);
      return Ok();
    }
    position.isEllipsoidal = true;
    auto geo = m.GetEdge(position.frame, robot, kEllipsoidEdge);
    if (!geo) {
      return Fail(geo.error(), "failed to find ellipsoidal transform edge");
    }
    for (const auto key : kGeographicKeys) {
      // A key the edge lacks is kept as null, so all six keys are present.
      auto value = geo->GetData(key);
      position.ellipsoidalData.emplace(std::string(key), value ? std::move(*value) : json());
    }
    return Ok();
  });
  if (!read) {
    return std::unexpected(read.error());
  }
  return position;
}

// Works inside the caller's write, while the position was read in an earlier transaction; the
// frame may have gone since, so it is checked again before anything is added.
Result<std::string> AddNodeAtCurrentPosition(DefaultDynamicMap& map, const Context& ctx, const graph::MapAccessor& m,
                                             const CurrentRobotPosition& position, std::string_view idTemplate,
                                             const std::string& nodeType, const graph::DataMap& nodeData) {
  if (auto frame = nodeMustExist(m, position.frame, "frame node doesn't exist"); !frame) {
    return std::unexpected(frame.error());
  }
  auto id = GenerateNodeIDFromTemplate(ctx, m.Read(), *map.Services().templates, idTemplate);
  if (!id) {
    return Fail(id.error(), "failed to template new node ID");
  }
  // The edge's type and data are settled before the node is added, so a transform that holds a NaN
  // is refused while the map is still unchanged.
  graph::DataMap edgeData;
  std::string edgeType(kEllipsoidEdge);
  if (position.isEllipsoidal) {
    edgeData = position.ellipsoidalData;
  } else {
    edgeType = graph::kTransformEdgeType;
    auto matrix = position.tf.Matrix4().Slice();
    for (double e : matrix) {
      if (!std::isfinite(e)) {
        return Fail("the current transform holds non-finite numbers");
      }
    }
    edgeData = transformData(std::move(matrix));
  }
  if (auto added = m.AddNewNode(*id, nodeType, nodeData, {}, {}).second; !added) {
    return std::unexpected(added.error());
  }
  // The edge leaves the frame and not the robot, so the node stays where it was placed when the
  // robot moves on.
  if (auto edge = m.AddNewEdge(position.frame, *id, edgeType, edgeData, {}, {}).second; !edge) {
    return std::unexpected(edge.error());
  }
  return id;
}

void AddNodeCurrentPosition(DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                            const types::CallableResponseQueue& responses) {
  // The position comes first, before the request is decoded.
  auto position = GetCurrentRobotPosition(map, ctx);
  if (!position) {
    SendFailed(ctx, req, "failed fetch current robot position; err: " + position.error().what(), responses);
    return;
  }
  WithRequest([&position](DefaultDynamicMap& map, const Context& ctx, const types::CallableRequest& req,
                          const json& request, const types::CallableResponseQueue& responses) {
    auto idTemplate = RequestString(request, "id", "");
    auto nodeType = idTemplate ? RequestString(request, "nodeType", "") : idTemplate;
    auto nodeData =
        nodeType ? RequestData(request, "nodeData") : Result<graph::DataMap>(std::unexpected(nodeType.error()));
    if (!nodeData) {
      SendUnmarshalFailure(ctx, req.TxID(), nodeData.error(), responses);
      return;
    }
    // An empty id is no error here, unlike in the other add services: it selects the default
    // template. An empty nodeType is still refused.
    if (idTemplate->empty()) {
      *idTemplate = kDefaultNodeIDTemplate;
    }
    if (nodeType->empty()) {
      SendFailed(ctx, req, "failed to add node; bad type", responses);
      return;
    }
    // Declared outside the write because the answer needs the generated id after the write has
    // ended; it is sent only when the write succeeded.
    std::string id;
    auto done = map.Map()->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
      auto added = AddNodeAtCurrentPosition(map, c, m, *position, *idTemplate, *nodeType, *nodeData);
      if (!added) {
        return std::unexpected(added.error());
      }
      id = std::move(*added);
      return Ok();
    });
    if (!done) {
      SendFailed(ctx, req, "failed to add node; err: " + done.error().what(), responses);
      return;
    }
    // The id as a JSON string: an id holding a quote or a backslash still
    // gives the caller valid JSON.
    std::string payload;
    canonical_json::AppendQuoted(payload, id);
    servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(payload), responses);
  })(map, ctx, req, responses);
}

}  // namespace tarvo::maps::dynamicmap
