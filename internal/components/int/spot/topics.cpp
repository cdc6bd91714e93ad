// The component's telemetry topics (their order and schemas), the polling
// tasks that publish them, and the component's own polls of images, world
// objects and local grids.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/image.pb.h"
#include "bosdyn/api/local_grid.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "bosdyn/api/world_object.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/backoff.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/message_schema.h"
#include "internal/components/int/spot/run_internal.h"
#include "internal/shared/schema/document.h"
#include "internal/spot/client/autowalk/autowalk_client.h"
#include "internal/spot/client/control/control_client.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/docking/docking_client.h"
#include "internal/spot/client/estop/estop_client.h"
#include "internal/spot/client/faults/fault_client.h"
#include "internal/spot/client/graphnav/graphnav_client.h"
#include "internal/spot/client/images/image_client.h"
#include "internal/spot/client/keepalive/keepalive_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/missions/mission_client.h"
#include "internal/spot/client/robot-state/robot_state_client.h"
#include "internal/spot/client/set/client_set.h"
#include "internal/spot/client/spotcam/spotcam_client.h"
#include "internal/spot/client/world/world_client.h"
#include "internal/spot/common/schemas.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::kinds::spot {

namespace ts = ::tarvo::spot;
using nlohmann::json;

namespace {

constexpr const char* kDraft04 = "http://json-schema.org/draft-04/schema#";
constexpr const char* kDraft07 = "http://json-schema.org/draft-07/schema#";

json Type(const char* type) { return {{"type", type}}; }
json Object(json properties = json::object()) { return {{"type", "object"}, {"properties", std::move(properties)}}; }
json ArrayOf(json items) { return {{"type", "array"}, {"items", std::move(items)}}; }
json Vec3() { return Object({{"x", Type("number")}, {"y", Type("number")}, {"z", Type("number")}}); }
json NullOr(json schema) { return {{"oneOf", json::array({Type("null"), std::move(schema)})}}; }

// The schema of the message type, with its enumerations and timestamps.
template <class M>
json Generated() {
  return MessageSchema(*M::descriptor());
}

json RosOdometry() {
  const json covariance = {{"type", "array"}, {"items", Type("number")}, {"minItems", 36}, {"maxItems", 36}};
  const json quaternion =
      Object({{"x", Type("number")}, {"y", Type("number")}, {"z", Type("number")}, {"w", Type("number")}});
  return Object(
      {{"child_frame_id", Type("string")},
       {"header", Object({{"seq", Type("integer")},
                          {"stamp", Object({{"sec", Type("integer")}, {"nsec", Type("integer")}})},
                          {"frame_id", Type("string")}})},
       {"pose", Object({{"pose", Object({{"position", Vec3()}, {"orientation", quaternion}})}, {"covariance", covariance}})},
       {"twist", Object({{"twist", Object({{"linear", Vec3()}, {"angular", Vec3()}})}, {"covariance", covariance}})}});
}

json Geojson() {
  return Object({{"type", Type("string")},
                 {"bbox", ArrayOf(Type("number"))},
                 {"features", ArrayOf(Type("object"))},
                 {"crs", Type("object")}});
}

json SpotModelSchema() {
  return Object({{"enterprise_model", Type("boolean")},
                 {"arm_attached", Type("boolean")},
                 {"spot_cam_attached", Type("boolean")},
                 {"robot_id", Object({{"serial_number", Type("string")},
                                      {"species", Type("string")},
                                      {"version", Type("string")},
                                      {"software_release", Type("object")},
                                      {"nickname", Type("string")},
                                      {"computer_serial_number", Type("string")}})}});
}

json MissionReport(bool final_report) {
  json properties = {{"missionName", Type("string")},
                     {"mission_id", Type("integer")},
                     {"nodesReport", ArrayOf(Object({{"name", Type("string")}, {"timestamp", Type("string")}}))},
                     {"runByAgent", Type("boolean")},
                     {"questionsAsked", Type("integer")},
                     {"questionsAnswered", Type("integer")},
                     {"metresTravelled", Type("number")},
                     {"durationInMotion", Type("string")},
                     {"startTime", Type("string")},
                     {"missionDuration", Type("string")}};
  if (final_report) {
    properties["missionError"] = Type("string");
    properties["finishTime"] = Type("string");
  }
  return Object(std::move(properties));
}

// A list of Spot API messages as one payload value, encoded in the Spot JSON
// form when the uplink first asks for it.
class MessageList final : public ts::EncodedJSONValue {
 public:
  template <class M>
  explicit MessageList(const std::vector<M>& messages) : EncodedJSONValue("message list is not json") {
    messages_.reserve(messages.size());
    for (const M& m : messages) {
      messages_.push_back(std::make_shared<M>(m));
    }
  }

 private:
  Result<std::string> Encode() const override {
    std::vector<const google::protobuf::Message*> pointers;
    pointers.reserve(messages_.size());
    for (const auto& m : messages_) {
      pointers.push_back(m.get());
    }
    return ts::MarshalJSONArray(pointers);
  }

  std::vector<std::shared_ptr<const google::protobuf::Message>> messages_;
};

template <class M>
types::PayloadPtr ListPayload(const std::vector<M>& messages) {
  return types::NewValuePayload(std::shared_ptr<const types::PayloadObject>(std::make_shared<MessageList>(messages)));
}

}  // namespace

void C::addTopic(std::string_view topic, const json& body, bool draft07) {
  json document = body;
  document["$schema"] = draft07 ? kDraft07 : kDraft04;
  std::string id = "/";
  id += InstanceName();
  id += '/';
  id.append(topic.data(), topic.size());
  AddSourceDefinition(std::string(topic), schema::SchemaDomain::Telemetry().buildDocument(id, document).dump());
}

Status C::advertiseTelemetrySources(const std::shared_ptr<Run>& run, const Context& loop) {
  // 1: the robot state and fault topics.
  json battery = Generated<bosdyn::api::BatteryState>();
  battery["oneOf"][1]["properties"]["status"] = Type("string");
  addTopic("robot_state/power_state", Generated<bosdyn::api::PowerState>());
  addTopic("robot_state/battery_states", battery);
  addTopic("robot_state/comms_states",
           Object({{"timestamp", Type("object")}, {"currentMode", Type("string")}, {"essid", Type("string")}}));
  addTopic("robot_state/estop_states", Generated<bosdyn::api::EStopState>());
  addTopic("robot_state/kinematic_state",
           Object({{"joint_states", ArrayOf(Type("object"))},
                   {"acquisition_timestamp", Object({{"seconds", Type("number")}, {"nanos", Type("number")}})},
                   {"transforms_snapshot", Object({{"child_to_parent_edge_map", Type("object")}})},
                   {"velocity_of_body_in_vision", Type("object")},
                   {"velocity_of_body_in_odom", Type("object")}}));
  json foot = Object({{"contact", {{"type", json::array({"string", "integer"})},
                                   {"enum", json::array({"CONTACT_UNKNOWN", 0, "CONTACT_MADE", 1, "CONTACT_LOST", 2})}}},
                      {"foot_position_rt_body", Vec3()}});
  foot["description"] = "Per-foot information.";
  addTopic("robot_state/foot_state", foot);
  const json velocity = Object({{"linear", Vec3()}, {"angular", Vec3()}});
  addTopic("robot_state/manipulator_state", Object({{"gripper_open_percentage", Type("number")},
                                                    {"is_gripper_holding_item", Type("boolean")},
                                                    {"estimated_end_effector_force_in_hand", Vec3()},
                                                    {"stow_state", Type("string")},
                                                    {"velocity_of_hand_in_vision", velocity},
                                                    {"velocity_of_hand_in_odom", velocity},
                                                    {"carry_state", Type("string")}}));
  const json association = Object({{"mac_address", Type("string")},     {"connected_time", Type("object")},
                                   {"rx_signal_dbm", Type("integer")},   {"rx_signal_avg_dbm", Type("integer")},
                                   {"rx_beacon_signal_avg_dbm", Type("integer")},
                                   {"expected_bits_per_second", Type("integer")},
                                   {"rx_bytes", Type("integer")},        {"rx_packets", Type("integer")},
                                   {"rx_bits_per_second", Type("integer")}, {"tx_bytes", Type("integer")},
                                   {"tx_packets", Type("integer")},      {"tx_bits_per_second", Type("integer")},
                                   {"tx_retries", Type("integer")},      {"tx_failed", Type("integer")},
                                   {"beacons_received", Type("integer")}, {"beacon_loss_count", Type("integer")}});
  addTopic("robot_state/wifi_stats",
           Object({{"hostname", Type("string")},
                   {"devices", ArrayOf(Object({{"type", Type("string")},
                                               {"name", Type("string")},
                                               {"mac_address", Type("string")},
                                               {"ssid", Type("string")},
                                               {"tx_power_dbm", Type("integer")},
                                               {"associations", ArrayOf(association)}}))}}));
  addTopic("robot_state/idle", Type("boolean"));
  addTopic("robot_state/ros/odom", RosOdometry(), true);
  addTopic("robot_state/ros/vision", RosOdometry(), true);
  addTopic("robot_state/metrics/allMetrics", Type("object"));
  addTopic("robot_state/metrics/metresTravelled", Type("number"));
  addTopic("robot_state/metrics/secondsInMotion", Type("number"));
  addTopic("robot_state/faults/system_fault_state", Generated<bosdyn::api::SystemFaultState>());
  addTopic("robot_state/faults/behavior_fault_state", Generated<bosdyn::api::BehaviorFaultState>());
  addTopic("robot_state/faults/service_fault_state",
           NullOr(Object({{"faults", ArrayOf(Type("object"))},
                          {"historical_faults", ArrayOf(Type("object"))},
                          {"aggregated", Type("object")}})));
  addTopic("robot_state/faults/critical_faults", Type("object"));

  // 2-3: the image sources, then their advertiser.
  if (auto listed = advertiseImageSources(*run, loop); !listed) {
    return listed;
  }
  every(*run, "spot-image-sources", run->settings.pollImageSourcesPeriod,
        [this, r = run.get()](const Context& c) { advertiseImageSourcesPass(*r, c); });

  // 4: world, GraphNav, missions, Autowalk, diagnostics, lease and E-Stop.
  addTopic(kWorldObjectsTopic, ArrayOf(Type("object")));
  addTopic(kLocalGridsTopic, Type("object"));
  addTopic("graphnav/graph", {{"type", json::array({"null", "object"})}});
  addTopic("graphnav/graphGeojson", Geojson());
  addTopic("graphnav/worldObjectAnchoringsGeojson", Geojson());
  addTopic("graphnav/remainingRouteGeojson", Geojson());
  addTopic("graphnav/isRecordingMap", Type("boolean"));
  addTopic("graphnav/waypoints", Type("integer"));
  addTopic("graphnav/localizationStatus", {{"type", json::array({"null", "object"})}});
  addTopic("graphnav/isSpotLost", Type("boolean"));
  addTopic("graphnav/navigationInProgress", Type("boolean"));
  addTopic("graphnav/navigationFeedback", {{"type", json::array({"null", "object"})}});
  addTopic("graphnav/navigationStatus", Type("string"));
  {
    json anchoring = {{"type", "object"}};
    anchoring["properties"] = json::parse(ts::AnchoringHintSchemaString(), nullptr, false);
    if (anchoring["properties"].is_discarded()) {
      anchoring["properties"] = json::object();
    }
    addTopic("graphnav/processing/currentAnchoring", anchoring, true);
  }
  addTopic("graphnav/ros/anchor", RosOdometry(), true);
  addTopic("graphnav/graphsSavedToDisk", Object({{"graphs", ArrayOf(Type("string"))}}));
  addTopic("missions/questionsToAnswer", {{"type", json::array({"null", "object"})}});
  const json node = Object({{"name", Type("string")}, {"id", Type("integer")}, {"result", Type("string")},
                            {"error", Type("string")}});
  addTopic("missions/missionInfo", Object({{"mission_id", Type("integer")},
                                           {"state", Type("string")},
                                           {"nodeStates", ArrayOf(node)},
                                           {"errorNodes", ArrayOf(node)},
                                           {"runningNodes", ArrayOf(Type("string"))}}));
  addTopic("missions/liveMissionReport", MissionReport(false));
  addTopic("missions/finalMissionReport", MissionReport(true));
  addTopic("missions/missionStart", Type("boolean"));
  addTopic("missions/missionSuccess", Type("boolean"));
  addTopic("missions/missionFailed", Type("string"));
  addTopic("missions/missionsSavedToDisk",
           Object({{"missions", ArrayOf(Object({{"mission_name", Type("string")},
                                                {"mission_id", Type("integer")},
                                                {"spot_model", SpotModelSchema()}}))}}));
  addTopic("autowalk/savedAutowalks",
           Object({{"autowalks", ArrayOf(Object({{"name", Type("string")}, {"id", Type("integer")}}))}}));
  addTopic(kRedialRequiredTopic, Type("boolean"));
  addTopic(kSpotModelTopic, SpotModelSchema());
  addTopic("lease/leaseHeld", Type("boolean"));
  addTopic("lease/lastAcquisitionTimestamp", Type("integer"));
  addTopic("estop/lastRegistrationTimestamp", Type("integer"));
  addTopic("estop/config", Type("object"));
  addTopic("estop/status", Type("object"));
  addTopic("estop/registered", Type("boolean"));

  const ts::SpotModel model = Model();
  // 5: the dock of the enterprise model.
  if (model.IsEnterprise) {
    addTopic("docking/dockingState", Object({{"status", Type("string")},
                                             {"dock_type", Type("string")},
                                             {"dock_id", Type("integer")},
                                             {"power_status", Type("string")}}));
  }
  // 6: the Spot CAM's topics.
  if (model.IsSpotCamAttached) {
    json video = {{"type", "array"}, {"properties", json::object()}};
    addTopic("spotcam/streams/video", video);
    addTopic("spotcam/streams/audio", ArrayOf(Type("object")));
    const json ptz = Object({{"pose", Object({{"position", Vec3()},
                                              {"orientation", Object({{"x", Type("number")},
                                                                      {"y", Type("number")},
                                                                      {"z", Type("number")},
                                                                      {"w", Type("number")}})}})},
                             {"zoom", Type("number")},
                             {"fov", Object({{"hfov", Type("number")}, {"vfov", Type("number")}})}});
    addTopic("spotcam/ptz/pose", Object({{"digi", ptz}, {"mech", ptz}}));
    addTopic("spotcam/lighting/ledBrightness", ArrayOf(Type("number")));
  }
  // 7-9: alerts, the live data streams, control and keepalive.
  addTopic("data/alert", Object({{"source", Type("string")},
                                 {"title", Type("string")},
                                 {"severity", Type("string")},
                                 {"filename", Type("string")},
                                 {"additional_data", Type("object")}}));
  for (const auto& stream : run->settings.dataStreams) {
    run->log.debug("added source definition for data stream", {{"serviceName", stream.ServiceName}});
    addTopic("data/streams/" + stream.ServiceName, Type("object"));
  }
  for (const auto& stream : run->settings.metadataStreams) {
    run->log.debug("added source definition for metadata stream", {{"serviceName", stream.ServiceName}});
    addTopic("data/metadataStreams/" + stream.ServiceName, Type("object"));
  }
  addTopic("control/held", Type("boolean"));
  addTopic("keepalive/status", Type("object"));
  return Ok();
}

void C::pollSpotData(const std::shared_ptr<Run>& run) {
  const auto set = run->Set();
  const ts::SpotModel model = Model();
  const Settings& s = run->settings;
  const auto start = [&](const char* name, std::function<void(const Context&)> task) {
    {
      const core::MutexLock held(run->mu);
      run->pollNames.emplace_back(name);
    }
    run->polls->spawn(std::move(task));
  };
  start("pollRobotState", [c = set->RobotState()](const Context& ctx) { c->PollRobotState(ctx); });
  start("pollRobotMetrics", [c = set->RobotState()](const Context& ctx) { c->PollRobotMetrics(ctx); });
  const auto periodic = [&](const char* name, core::SteadyClock::duration period, std::function<void(const Context&)> pass,
                            core::PeriodicTask::Options options = {}) {
    {
      const core::MutexLock held(run->mu);
      run->pollNames.emplace_back(name);
    }
    every(*run, name, period, std::move(pass), std::move(options));
  };
  Run* const r = run.get();
  periodic("pollWorldObjects", run->settings.pubIntervalWorldObjects,
           [this, r](const Context& ctx) { worldObjectsPass(*r, ctx); },
           {.due = [this] { return IsSubscribed({kWorldObjectsTopic}); },
            .end = [r] { r->log.debug("exiting world objects loop"); }});
  start("pollLocalGridState", [this, run](const Context& ctx) { pollLocalGrids(run, ctx); });
  periodic("pollImages", run->settings.pubIntervalImages,
           [this, r, suppression = std::shared_ptr(types::NewSuppression())](const Context& ctx) {
             imagesPass(*r, ctx, *suppression);
           },
           {.end = [r] { r->log.debug("exiting get image loop"); }});
  start("pollGraphInfo", [c = set->GraphNav(), interval = s.downloadGraphInterval](const Context& ctx) {
    c->PublishGraphInfo(ctx, interval);
  });
  start("pollMissionInfo", [c = set->Mission()](const Context& ctx) { c->PublishMissionInfo(ctx); });
  start("pollMissionsSavedToDisk", [c = set->Mission()](const Context& ctx) { c->PublishStoredMissions(ctx); });
  start("pollGraphsSavedToDisk", [c = set->GraphNav()](const Context& ctx) { c->PublishStoredGraphNames(ctx); });
  start("pollAutowalksSavedToDisk", [c = set->Autowalk()](const Context& ctx) { c->PublishListOfSavedAutowalks(ctx); });
  start("pollLeaseStatus", [c = set->Lease()](const Context& ctx) { c->PublishLeaseStatus(ctx); });
  start("pollEstopInfo", [c = set->Estop()](const Context& ctx) { c->PublishEstopInfo(ctx); });
  if (model.IsSpotCamAttached) {
    start("pollSpotcamData", [c = set->Spotcam()](const Context& ctx) { c->PollPtzPose(ctx); });
    start("pollSpotcamLedBrightness", [c = set->Spotcam()](const Context& ctx) { c->PollLEDBrightness(ctx); });
  }
  if (model.IsEnterprise) {
    start("pollDockingState", [c = set->Docking()](const Context& ctx) { c->PollDockingState(ctx); });
  }
  periodic("publishRobotID", kInfoPeriod, [this](const Context&) { publishRobotID(); });
  start("publishDataStreams", [c = set->DataAcquisition(), streams = s.dataStreams](const Context& ctx) {
    c->StreamData(ctx, streams);
  });
  start("publishMetadataStreams", [c = set->DataAcquisition(), streams = s.metadataStreams](const Context& ctx) {
    c->StreamMetadata(ctx, streams);
  });
  start("publishControlStatus", [c = set->Control()](const Context& ctx) { c->PublishControlStatus(ctx); });
  start("publishKeepAliveStatus", [c = set->KeepAlive()](const Context& ctx) { c->PollStatus(ctx); });
  start("publishFaults", [c = set->Fault()](const Context& ctx) { c->PollFaults(ctx); });
}

void C::publishRobotID() {
  auto text = ts::MarshalSpotModel(Model());
  if (!text) {
    Log.error("error encoding spot model", {{"err", text.error()}});
    return;
  }
  SendPlainValue(kSpotModelTopic, json::parse(*text, nullptr, false));
}

void C::every(Run& run, std::string_view name, core::SteadyClock::duration period,
              std::function<void(const Context&)> pass, core::PeriodicTask::Options options) {
  auto task = std::make_unique<core::PeriodicTask>(run.loopCtx, name, period, std::move(pass), std::move(options));
  const core::MutexLock held(run.mu);
  run.periodic.push_back(std::move(task));
}

// ---------------------------------------------------------------------------
// Image sources, images, world objects and local grids

Status C::advertiseImageSources(Run& run, const Context& ctx) {
  const auto set = run.Set();
  auto sources = set->Image()->GetImageSources(ctx);
  if (!sources) {
    run.log.error("error getting image sources", {{"err", sources.error()}});
    return Fail(std::move(sources.error()));
  }
  for (const auto& source : *sources) {
    const std::string topic = std::string(kImageSourcesPrefix) + source.name();
    {
      const core::MutexLock held(mu_);
      if (!advertisedImageSources_.insert(topic).second) {
        continue;
      }
    }
    run.log.trace("advertising spot image source", {{"topic", topic}});
    addTopic(topic, Type("string"));
  }
  return Ok();
}

void C::advertiseImageSourcesPass(Run& run, const Context& ctx) {
  if (auto advertised = advertiseImageSources(run, ctx); !advertised) {
    run.log.error("error advertising spot image sources", {{"err", advertised.error()}});
  }
}

void C::imagesPass(Run& run, const Context& ctx, types::Suppression& suppression) {
  std::vector<std::string> names;
  {
    const core::ReaderLock held(subsMu_);
    for (const auto& [source, topic] : subbedImageSources_) {
      names.push_back(topic.substr(kImageSourcesPrefix.size()));
    }
  }
  if (names.empty()) {
    return;
  }
  auto images = run.Set()->Image()->GetImages(ctx, names);
  if (!images) {
    run.log.error("error getting images", {{"err", images.error()}});
    return;
  }
  for (const auto& response : *images) {
    const std::string& name = response.source().name();
    if (response.status() == bosdyn::api::ImageResponse::STATUS_OK) {
      sendValue(std::string(kImageSourcesPrefix) + name, types::NewValuePayload(types::Bytes(response.shot().image().data())));
    } else if (suppression.DoWithTimeout(name, kImageStatusLogWindow)) {
      run.log.error("not ok status received for image source",
                    {{"source", name}, {"status", bosdyn::api::ImageResponse::Status_Name(response.status())}});
    }
  }
}

void C::worldObjectsPass(Run& run, const Context& ctx) {
  auto objects = run.Set()->World()->ListWorldObjects(ctx);
  if (!objects) {
    run.log.error("error retrieving world objects", {{"err", objects.error()}});
    return;
  }
  sendValue(kWorldObjectsTopic, ListPayload(*objects));
}

// The grids back off after a failure before the next period's wait, which
// a periodic task's fixed ticks cannot keep: the loop stays.
void C::pollLocalGrids(const std::shared_ptr<Run>& run, const Context& ctx) {
  const auto set = run->Set();
  core::Backoff backoff(kGridBackoffMin, kGridBackoffMax);
  const auto suppression = types::NewSuppression();
  constexpr const char* kKey = "local-grids-error";
  while (ctx.wait_for(run->settings.pubIntervalLocalGrids)) {
    if (!IsSubscribed({kLocalGridsTopic})) {
      continue;
    }
    auto grids = set->World()->ListLocalGrids(ctx);
    if (!grids) {
      if (suppression->Do(kKey)) {
        run->log.error("error retrieving grids", {{"err", grids.error()}});
      }
      if (!core::WaitUntilBackoffComplete(ctx, backoff)) {
        break;
      }
      continue;
    }
    backoff.Reset();
    suppression->Reset(kKey);
    sendValue(kLocalGridsTopic, ListPayload(*grids));
  }
}

}  // namespace tarvo::kinds::spot
