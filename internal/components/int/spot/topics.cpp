// The component's telemetry topics in their order (each client declares
// its own with their schemas), and the wiring of the polling tasks that
// publish them.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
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
#include "internal/spot/client/polls/polls.h"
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

// addTopic writes one of these two into each document it publishes, so a "$schema" already in a
// client's body does not survive.
constexpr const char* kDraft04 = "http://json-schema.org/draft-04/schema#";
constexpr const char* kDraft07 = "http://json-schema.org/draft-07/schema#";

}  // namespace

// Works on a copy, so the caller's schema stays as it was. The document's id is the instance name
// and the topic, each after a slash: instance "rover" and topic "a/b" give "/rover/a/b". Slashes
// within the topic are kept, while the definition itself is filed under the bare topic without the
// instance.
void C::addTopic(std::string_view topic, const json& body, bool draft07) {
  json document = body;
  document["$schema"] = draft07 ? kDraft07 : kDraft04;
  std::string id = "/";
  id += InstanceName();
  id += '/';
  // A string_view need not end in a null character, so its length goes along with its data.
  id.append(topic.data(), topic.size());
  AddSourceDefinition(std::string(topic), schema::SchemaDomain::Telemetry().buildDocument(id, document).dump());
}

// Registers in list order, and an empty list adds nothing.
void C::addTopics(const ts::TopicSchemas& topics) {
  for (const auto& topic : topics) {
    addTopic(topic.name, topic.body, topic.draft07);
  }
}

// Listing the image sources is the one step whose failure is returned. By then the robot state and
// fault topics are registered and stay so; nothing from the later steps is.
Status C::advertiseTelemetrySources(const std::shared_ptr<Run>& run, const Context& loop) {
  using ts::schema_parts::Type;
  // 1: the robot state and fault topics.
  addTopics(ts::RobotStateTopics());
  addTopics(ts::FaultTopics());

  // 2-3: the image sources, then their advertiser.
  if (auto listed = advertiseImageSources(*run, loop); !listed) {
    return listed;
  }
  {
    // The poll gets the same kind of claim function as the listing above, over the same set of
    // names, so a source claimed there is not claimed again here. The listing ran under the
    // caller's context, whereas the poll runs under the run's loopCtx.
    auto advertiser = ts::NewImageSourcesPoll(run->loopCtx, run->Set()->Image(), claimImageTopic(),
                                              advertiseTopic(), run->settings.pollImageSourcesPeriod, run->log);
    // The lock covers the push alone: the poll is built before it is taken, and the block ends it
    // before the remaining topics are added.
    const core::MutexLock held(run->mu);
    run->periodic.push_back(std::move(advertiser));
  }

  // 4: world, GraphNav, missions, Autowalk, diagnostics, lease and E-Stop.
  addTopics(ts::WorldTopics());
  addTopics(ts::GraphNavTopics());
  addTopics(ts::MissionTopics());
  addTopics(ts::AutowalkTopics());
  addTopic(kRedialRequiredTopic, Type("boolean"));
  addTopic(kSpotModelTopic, ts::schema_parts::SpotModelSchema());
  addTopics(ts::LeaseTopics());
  addTopics(ts::EstopTopics());

  // One copy of the model answers both questions below, so the dock and Spot CAM decisions rest on
  // the same reading.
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
  // One topic for each configured stream, named after its service; with no streams configured the
  // loop adds nothing. The inner braces make a list of one for addTopics.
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

// Builds the polls from the run's settings and hands them to the run. The model goes in twice: as
// the value read now, and as a callback that reads it afresh at each call. The callbacks and the
// sourcer pointer refer to this component without owning it, so it has to outlive the polls.
void C::pollSpotData(const std::shared_ptr<Run>& run) {
  const Settings& s = run->settings;
  ts::PollsConfig config{
      .set = run->Set(),
      .model = Model(),
      .currentModel = [this] { return Model(); },
      .sourcer = &sourcer_,
      .imageSources = [this] { return subscribedImageNames(); },
      .worldObjectsPeriod = s.pubIntervalWorldObjects,
      .localGridsPeriod = s.pubIntervalLocalGrids,
      .imagesPeriod = s.pubIntervalImages,
      .downloadGraphInterval = s.downloadGraphInterval,
      .dataStreams = s.dataStreams,
      .metadataStreams = s.metadataStreams,
      .log = run->log,
  };
  auto polls = std::make_unique<ts::Polls>(run->loopCtx, std::move(config));
  // Names and polls are stored under one hold of run->mu, so whoever takes that lock finds both or
  // neither. The names must be read first, because the move on the last line leaves the local
  // pointer null.
  const core::MutexLock held(run->mu);
  run->pollNames = polls->Names();
  run->spotPolls = std::move(polls);
}

// ---------------------------------------------------------------------------
// Image sources, images, world objects and local grids

Status C::advertiseImageSources(Run& run, const Context& ctx) {
  return ts::AdvertiseImageSources(ctx, *run.Set()->Image(), claimImageTopic(), advertiseTopic(), run.log);
}

// The returned function answers true just once for a topic: the first insert of a name gives true,
// a second insert of the same name gives false. Test and insert are one step under mu_, so two
// tasks that find the same source at once cannot both claim it.
ts::ClaimTopicFunc C::claimImageTopic() {
  return [this](const std::string& topic) {
    const core::MutexLock held(mu_);
    return advertisedImageSources_.insert(topic).second;
  };
}

ts::AdvertiseTopicFunc C::advertiseTopic() {
  return [this](const ts::TopicSchema& topic) { addTopics({topic}); };
}

// Turns the subscribed topics back into source names by cutting off as many characters as the
// prefix has. The prefix itself is not compared, and substr throws for a topic shorter than it, so
// the map must hold topics built with that prefix. The names are copied out under the reader lock,
// which leaves the caller free of it.
std::vector<std::string> C::subscribedImageNames() const {
  std::vector<std::string> names;
  const core::ReaderLock held(subsMu_);
  for (const auto& [source, topic] : subbedImageSources_) {
    names.push_back(topic.substr(ts::kImageSourcesTopicPrefix.size()));
  }
  return names;
}

}  // namespace tarvo::kinds::spot
