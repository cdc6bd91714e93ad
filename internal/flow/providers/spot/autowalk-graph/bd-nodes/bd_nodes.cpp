/*
 * Turns a chain node's kind and defaults into an Autowalk element in two steps: NewBdNode picks
 * the node class and checks that its text member is there, and ToElement later builds the element
 * or fails. A go-to node draws a random id and has CreateNavigateToElement fill in the rest, while
 * an encoded element is decoded and keeps the name, id and settings it was stored with. The
 * default setters write into messages that the caller owns.
 */
#include "internal/flow/providers/spot/autowalk-graph/bd-nodes/bd_nodes.h"

#include <utility>

#include <fmt/format.h>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/strings.h"

namespace tarvo::flow::providers::spot::bdnodes {
namespace {

namespace aw = bosdyn::api::autowalk;
namespace gn = bosdyn::api::graph_nav;

// A text member of the defaults, or nothing when it is missing or no text.
const std::string* TextDefault(const types::ValueMap& defaults, const char* key) {
  // The result points into defaults, so it is good only while that map lives unchanged; NewBdNode
  // copies the text into the node at once.
  auto it = defaults.find(key);
  if (it == defaults.end() || !it->second.holds<std::string>()) {
    return nullptr;
  }
  return &it->second.get<std::string>();
}

class GoToNode final : public BDNode {
 public:
  explicit GoToNode(std::string waypoint) : waypointID_(std::move(waypoint)) {}
  Result<ElementPtr> ToElement() override {
    // NewBdNode has already refused a missing waypointID; this catches one that is present but
    // empty.
    if (waypointID_.empty()) {
      return Fail("waypointID is required");
    }
    // Drawn anew on each call: two goTo nodes for one waypoint get the same name, so the name
    // cannot stand in for the id.
    auto id = randomid::GenerateRandomID();
    if (!id) {
      return Fail(id.error(), "failed to generate element ID");
    }
    return CreateNavigateToElement(fmt::format("Go to Waypoint: {}", waypointID_), waypointID_, *id);
  }

 private:
  std::string waypointID_;
};

class EncodedElementNode final : public BDNode {
 public:
  explicit EncodedElementNode(std::string encoded) : encoded_(std::move(encoded)) {}
  Result<ElementPtr> ToElement() override {
    if (encoded_.empty()) {
      return Fail("encoded value is required");
    }
    auto bytes = strings::Base64Decode(encoded_);
    if (!bytes) {
      return Fail(bytes.error(), "failed to base64 decode encoded value: {}", encoded_);
    }
    auto element = std::make_shared<aw::Element>();
    // Parsing proves only that the bytes are well-formed protobuf; an element without a name or id
    // passes here.
    if (!element->ParseFromString(*bytes)) {
      return Fail(Error("the bytes are not an element in wire form"), "failed to unmarshal element");
    }
    return element;
  }

 private:
  std::string encoded_;
};

}  // namespace

Result<std::unique_ptr<BDNode>> NewBdNode(std::string_view kind, const types::ValueMap& defaults) {
  if (kind == "goTo") {
    const std::string* waypoint = TextDefault(defaults, "waypointID");
    if (waypoint == nullptr) {
      return Fail("missing waypointID in goTo node defaults");
    }
    return std::make_unique<GoToNode>(*waypoint);
  }
  if (kind == "element") {
    const std::string* encoded = TextDefault(defaults, "encoded");
    if (encoded == nullptr) {
      return Fail("missing field \"encoded\" in element node defaults");
    }
    return std::make_unique<EncodedElementNode>(*encoded);
  }
  return Fail("unsupported node type: {}", kind);
}

void SetDefaultFailureBehavior(aw::FailureBehavior& behavior) {
  behavior.set_retry_count(3);
  behavior.mutable_prompt_duration()->set_seconds(60);
  // The mutable accessor alone selects this behaviour: the message has no value to set, so
  // dropping the seemingly idle call would leave the choice unset.
  behavior.mutable_proceed_if_able();
}

void SetDefaultBatteryMonitor(aw::BatteryMonitor& monitor) {
  monitor.set_battery_start_threshold(60);
  monitor.set_battery_stop_threshold(15);
}

ElementPtr CreateNavigateToElement(const std::string& name, const std::string& waypoint_id,
                                   const std::string& element_id) {
  auto element = std::make_shared<aw::Element>();
  element->set_name(name);
  element->set_id(element_id);
  // The mutable accessors create the nested messages on first use, and element keeps owning them;
  // nav and travel must not be deleted or outlive it.
  auto* nav = element->mutable_target()->mutable_navigate_to();
  nav->set_destination_waypoint_id(waypoint_id);
  auto* travel = nav->mutable_travel_params();
  travel->set_max_distance(kMaxDistanceMetres);
  travel->set_max_yaw(defaultYawThresholdRadians);
  travel->set_feature_quality_tolerance(gn::TravelParams::TOLERANCE_DEFAULT);
  travel->set_disable_directed_exploration(false);
  travel->set_disable_alternate_route_finding(false);
  travel->set_path_following_mode(gn::Edge::Annotations::PATH_MODE_DEFAULT);
  travel->mutable_blocked_path_wait_time()->set_seconds(20);
  travel->set_ground_clutter_mode(gn::Edge::Annotations::GROUND_CLUTTER_FROM_FOOTFALLS);
  SetDefaultFailureBehavior(*element->mutable_target_failure_behavior());
  SetDefaultFailureBehavior(*element->mutable_action_failure_behavior());
  SetDefaultBatteryMonitor(*element->mutable_battery_monitor());
  return element;
}

}  // namespace tarvo::flow::providers::spot::bdnodes
