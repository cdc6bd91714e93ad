// The component's telemetry topics in their order (each client declares
// its own with their schemas), the polling tasks that publish them, and the
// component's own polls of images, world objects and local grids.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/image.pb.h"
#include "bosdyn/api/local_grid.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "bosdyn/api/world_object.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/backoff.h"
#include "internal/components/int/spot/component.h"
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
#include "internal/spot/client/spotcam/webrtc/webrtc_client.h"
#include "internal/spot/client/world/world_client.h"
#include "internal/spot/common/spot_json.h"
#include "internal/spot/common/topic_schema.h"

namespace tarvo::kinds::spot {

namespace ts = ::tarvo::spot;
using nlohmann::json;

namespace {

constexpr const char* kDraft04 = "http://json-schema.org/draft-04/schema#";
constexpr const char* kDraft07 = "http://json-schema.org/draft-07/schema#";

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

void C::addTopics(const ts::TopicSchemas& topics) {
  for (const auto& topic : topics) {
    addTopic(topic.name, topic.body, topic.draft07);
  }
}

Status C::advertiseTelemetrySources(const std::shared_ptr<Run>& run, const Context& loop) {
  using ts::schema_parts::Type;
  // 1: the robot state and fault topics.
  addTopics(ts::RobotStateTopics());
  addTopics(ts::FaultTopics());

  // 2-3: the image sources, then their advertiser.
  if (auto listed = advertiseImageSources(*run, loop); !listed) {
    return listed;
  }
  every(*run, "spot-image-sources", run->settings.pollImageSourcesPeriod,
        [this, r = run.get()](const Context& c) { advertiseImageSourcesPass(*r, c); });

  // 4: world, GraphNav, missions, Autowalk, diagnostics, lease and E-Stop.
  addTopics(ts::WorldTopics());
  addTopics(ts::GraphNavTopics());
  addTopics(ts::MissionTopics());
  addTopics(ts::AutowalkTopics());
  addTopic(kRedialRequiredTopic, Type("boolean"));
  addTopic(kSpotModelTopic, ts::schema_parts::SpotModelSchema());
  addTopics(ts::LeaseTopics());
  addTopics(ts::EstopTopics());

  const ts::SpotModel model = Model();
  // 5: the dock of the enterprise model.
  if (model.IsEnterprise) {
    addTopics(ts::DockingTopics());
  }
  // 6: the Spot CAM's topics.
  if (model.IsSpotCamAttached) {
    addTopics(ts::WebRTCTopics());
    addTopics(ts::SpotcamTopics());
  }
  // 7-9: alerts, the live data streams, control and keepalive.
  addTopics(ts::DataAcquisitionTopics());
  for (const auto& stream : run->settings.dataStreams) {
    run->log.debug("added source definition for data stream", {{"serviceName", stream.ServiceName}});
    addTopics({ts::DataStreamTopic(stream.ServiceName)});
  }
  for (const auto& stream : run->settings.metadataStreams) {
    run->log.debug("added source definition for metadata stream", {{"serviceName", stream.ServiceName}});
    addTopics({ts::MetadataStreamTopic(stream.ServiceName)});
  }
  addTopics(ts::ControlTopics());
  addTopics(ts::KeepaliveTopics());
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
           [this, r, c = set->World()](const Context& ctx) { ts::PublishWorldObjects(ctx, *c, sourcer_, r->log); },
           {.due = [this] { return sourcer_.IsSubscribed({ts::kWorldObjectsTopic}); },
            .end = [r] { r->log.debug("exiting world objects loop"); }});
  start("pollLocalGridState", [this, c = set->World(), period = s.pubIntervalLocalGrids, log = run->log](const Context& ctx) {
    ts::PollLocalGrids(ctx, *c, sourcer_, period, log);
  });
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
  sourcer_.SendPlainValue(kSpotModelTopic, canonical_json::ParseOrDiscarded(*text));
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
    const ts::TopicSchema declared = ts::ImageSourceTopic(source.name());
    const std::string& topic = declared.name;
    {
      const core::MutexLock held(mu_);
      if (!advertisedImageSources_.insert(topic).second) {
        continue;
      }
    }
    run.log.trace("advertising spot image source", {{"topic", topic}});
    addTopics({declared});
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
      names.push_back(topic.substr(ts::kImageSourcesTopicPrefix.size()));
    }
  }
  ts::PublishImages(ctx, *run.Set()->Image(), names, sourcer_, suppression, run.log);
}

}  // namespace tarvo::kinds::spot
