/*
 * Places a node on the globe from GeoPose, GeoPoseStamped or NavSatFix messages. Each adapter
 * checks a message and reduces it to latitude, longitude and altitude, which WriteFix stores on an
 * edge from the shared ellipsoid node to the adapter's node. A message that fails the checks
 * leaves a trace line and no change in the map. The two pose adapters share one template and
 * report write failures, while the NavSatFix adapter ignores them.
 */
#include "internal/maps/adapters/ros/geopose/geopose.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/graph/errors.h"
#include "internal/maps/adapters/ros/frame/writes.h"

namespace tarvo::maps::ros {

namespace {

// The position all three message types are reduced to, in the order the aggregate initialisers
// below rely on.
struct Fix {
  double lat = 0, lon = 0, alt = 0;
};

bool Finite(const ros_types::GeoPoint& p) {
  return std::isfinite(p.Latitude) && std::isfinite(p.Longitude) && std::isfinite(p.Altitude);
}

// Ellipsoid node, the adapter's node, then the edge between them. With
// strict, a node that cannot be added ends the write with an error; without
// it the write goes on regardless (a fix reports nothing of its write).
Status WriteFix(const Context& ctx, const Result<std::shared_ptr<graph::Map>>& graph, const std::string& node,
                const std::string& nodeType, const Fix& fix, bool strict) {
  // The map lookup is passed in as a Result, so its error is returned here, before any transaction
  // is opened.
  if (!graph) {
    return std::unexpected(graph.error());
  }
  return (*graph)->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    // With strict off, a failure here is passed over and the edge is still tried; its own status
    // then tells whether the write worked.
    if (auto added = EnsureNode(m, std::string(kEllipsoidNode), std::string(kEllipsoidType)); !added && strict) {
      return Fail(std::move(added.error()), "failed to create WGS84 ellipsoid node");
    }
    if (auto added = EnsureNode(m, node, nodeType); !added && strict) {
      return Fail(std::move(added.error()), "failed to create node: {}", node);
    }
    // Kept in a variable because it is used twice: as the data of a new edge, or key by key on an
    // existing one.
    const graph::DataMap data{{"lat", fix.lat}, {"lon", fix.lon}, {"alt", fix.alt}};
    auto [edge, status] = m.AddNewEdge(kEllipsoidNode, node, std::string(kEllipsoidEdgeType), data, {}, {});
    if (status) {
      return Ok();
    }
    // From the second message on the edge is normally there already, and its three values are
    // overwritten instead.
    if (!status.error().is(graph::ErrExists) || !edge) {
      return status;
    }
    // The first value that cannot be set ends the loop and is returned as the error.
    for (const auto& [key, value] : data) {
      if (auto set = edge->SetData(key, value); !set) {
        return set;
      }
    }
    return Ok();
  });
}

// The two geographic poses: the position read from the message, or the
// reason it is refused.
template <class Message>
class GeoPoseAdapter final : public TypedMessageAdapter<Message> {
 public:
  using Extract = Result<Fix> (*)(const Message&);

  // The two adapters made from this template differ in message type, log texts and the extract
  // function, which is a plain function pointer and so carries no state.
  GeoPoseAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log,
                 FrameTexts texts, std::string_view invalid, Extract extract)
      : TypedMessageAdapter<Message>(std::move(name), std::move(deps), std::move(log), texts),
        invalid_(invalid),
        extract_(extract) {}

  // Only the source is required; false means it was refused. Without "node_id" the node is named
  // after the adapter, and without "node_type" it becomes a frame node.
  bool SetConfig(const nlohmann::json& settings) {
    if (!this->SetSource(settings)) {
      return false;
    }
    nodeID_ = StringSetting(settings, "node_id").value_or(this->name());
    nodeType_ = StringSetting(settings, "node_type").value_or(std::string(kFrameType));
    return true;
  }

 private:
  Status ProcessMessage(const Context& ctx, const Message& message) override {
    auto fix = extract_(message);
    if (!fix) {
      this->log().trace(invalid_, {{"error", fix.error()}});
      // A refused message is not a processing failure, so Ok is returned and only the trace line
      // tells of it.
      return Ok();
    }
    return WriteFix(ctx, this->Graph(), nodeID_, nodeType_, *fix, true);
  }

  // A view, not a copy: the text passed in must outlive the adapter, as the string literals used
  // below do.
  const std::string_view invalid_;
  const Extract extract_;
  std::string nodeID_;
  std::string nodeType_;
};

// The name is the path of the field in the message, so the reason reads "position is nil" for one
// type and "pose.position is nil" for the other.
Result<Fix> FromPosition(const std::optional<ros_types::GeoPoint>& position, std::string_view name) {
  if (!position) {
    return Fail("{} is nil", name);
  }
  if (!Finite(*position)) {
    return Fail("{} is not finite", name);
  }
  return Fix{position->Latitude, position->Longitude, position->Altitude};
}

Result<Fix> GeoPoseFix(const ros_types::GeoPose& message) { return FromPosition(message.Position, "position"); }

Result<Fix> GeoPoseStampedFix(const ros_types::GeoPoseStamped& message) {
  // The stamped message has one more optional level, which must be checked before the position
  // inside it is read.
  if (!message.Pose) {
    return Fail("pose is nil");
  }
  return FromPosition(message.Pose->Position, "pose.position");
}

// Differs from the pose adapters in that it checks the coordinate ranges, always writes a frame
// node and does not report a failed write.
class NavSatFixAdapter final : public TypedMessageAdapter<ros_types::NavSatFix> {
 public:
  NavSatFixAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log)
      : TypedMessageAdapter(std::move(name), std::move(deps), std::move(log),
                            FrameTexts{
                                .type = kNavSatFixType,
                                .sourceParse = "unable to parse the navsatfix source uri",
                                .decodeFailure = "error unmarshalling navsatfix message",
                                .processFailure = "failed to add navsatfix to map",
                            }) {}

  bool SetConfig(const nlohmann::json& settings) {
    if (!SetSource(settings)) {
      return false;
    }
    // This setting is the id of the node that is written, not a parent frame; it defaults to the
    // adapter's name.
    frame_ = StringSetting(settings, "frame").value_or(name());
    return true;
  }

 private:
  Status ProcessMessage(const Context& ctx, const ros_types::NavSatFix& message) override {
    // Written as the negation of the range, so that NaN is refused too.
    std::optional<std::string_view> reason;
    // The limits themselves are accepted: latitude 90 passes and 90.5 is refused. Only the first
    // problem is reported, so latitude 95 with longitude 200 gives the latitude reason alone.
    if (!(message.Latitude >= -90 && message.Latitude <= 90)) {
      reason = "latitude is out of range";
    } else if (!(message.Longitude >= -180 && message.Longitude <= 180)) {
      reason = "longitude is out of range";
    } else if (!std::isfinite(message.Altitude)) {
      reason = "altitude is not finite";
    }
    if (reason) {
      log().trace("invalid navsatfix message", {{"error", *reason}});
      return Ok();
    }
    // The fix status is not looked at: a fix reported as none is written too.
    (void)WriteFix(ctx, Graph(), frame_, std::string(kFrameType),
                   Fix{message.Latitude, message.Longitude, message.Altitude}, false);
    return Ok();
  }

  std::string frame_;
};

}  // namespace

Result<std::shared_ptr<Adapter>> NewGeoPoseAdapter(const std::string& name,
                                                   std::shared_ptr<const ComponentDependencies> deps,
                                                   const nlohmann::json& settings, logging::Logger log) {
  using A = GeoPoseAdapter<ros_types::GeoPose>;
  // Name, dependencies and log are copied into the adapter, so the caller's objects are not tied
  // to its lifetime.
  return Configure<A>(deps, settings, [&] {
    return std::make_shared<A>(name, deps, log,
                               FrameTexts{
                                   .type = kGeoPoseType,
                                   .sourceParse = "unable to parse geopose source uri",
                                   .decodeFailure = "error unmarshalling GeoPose message",
                                   .processFailure = "failed to add geo pose to map",
                               },
                               "invalid GeoPose message", GeoPoseFix);
  });
}

Result<std::shared_ptr<Adapter>> NewGeoPoseStampedAdapter(const std::string& name,
                                                          std::shared_ptr<const ComponentDependencies> deps,
                                                          const nlohmann::json& settings, logging::Logger log) {
  using A = GeoPoseAdapter<ros_types::GeoPoseStamped>;
  return Configure<A>(deps, settings, [&] {
    return std::make_shared<A>(name, deps, log,
                               FrameTexts{
                                   .type = kGeoPoseStampedType,
                                   .sourceParse = "unable to parse geoposestamped source uri",
                                   .decodeFailure = "error unmarshalling GeoPoseStamped message",
                                   .processFailure = "failed to add geo pose to map",
                               },
                               "invalid GeoPoseStamped message", GeoPoseStampedFix);
  });
}

Result<std::shared_ptr<Adapter>> NewNavSatFixAdapter(const std::string& name,
                                                     std::shared_ptr<const ComponentDependencies> deps,
                                                     const nlohmann::json& settings, logging::Logger log) {
  // No texts are passed here, because this adapter's constructor fills in its own.
  return Configure<NavSatFixAdapter>(deps, settings,
                                     [&] { return std::make_shared<NavSatFixAdapter>(name, deps, log); });
}

}  // namespace tarvo::maps::ros
