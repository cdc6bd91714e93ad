/*
 * Returns the file descriptors of the robot's API schemas by naming one generated message class
 * for each included header and asking that message which .proto file it was defined in. The
 * include list and the list in the function run in the same order, so an entry can be matched to
 * its header by position. No state is kept here: the descriptors belong to the protobuf runtime,
 * and a call only collects pointers to them. The use that matters is often the reference itself,
 * because generated code enters its schema in the runtime's generated pool only if its object file
 * is part of the program.
 */
#include "spotapi/registry.h"

#include <google/protobuf/descriptor.h>

#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/auto_return/auto_return.pb.h"
#include "bosdyn/api/autowalk/autowalk.pb.h"
#include "bosdyn/api/autowalk/walks.pb.h"
#include "bosdyn/api/alerts.pb.h"
#include "bosdyn/api/data_acquisition.pb.h"
#include "bosdyn/api/data_acquisition_store.pb.h"
#include "bosdyn/api/data_chunk.pb.h"
#include "bosdyn/api/directory.pb.h"
#include "bosdyn/api/docking/docking.pb.h"
#include "bosdyn/api/estop.pb.h"
#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/graph_nav/map_processing.pb.h"
#include "bosdyn/api/graph_nav/nav.pb.h"
#include "bosdyn/api/graph_nav/recording.pb.h"
#include "bosdyn/api/header.pb.h"
#include "bosdyn/api/image.pb.h"
#include "bosdyn/api/keepalive.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/local_grid.pb.h"
#include "bosdyn/api/manipulation_api.pb.h"
#include "bosdyn/api/mission/mission.pb.h"
#include "bosdyn/api/mission/nodes.pb.h"
#include "bosdyn/api/mission/remote.pb.h"
#include "bosdyn/api/mission/util.pb.h"
#include "bosdyn/api/payload.pb.h"
#include "bosdyn/api/payload_registration.pb.h"
#include "bosdyn/api/point_cloud.pb.h"
#include "bosdyn/api/power.pb.h"
#include "bosdyn/api/robot_command.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "bosdyn/api/service_customization.pb.h"
#include "bosdyn/api/spot/robot_command.pb.h"
#include "bosdyn/api/spot/spot_check.pb.h"
#include "bosdyn/api/spot_cam/audio.pb.h"
#include "bosdyn/api/spot_cam/camera.pb.h"
#include "bosdyn/api/spot_cam/compositor.pb.h"
#include "bosdyn/api/spot_cam/health.pb.h"
#include "bosdyn/api/spot_cam/LED.pb.h"
#include "bosdyn/api/spot_cam/media_log.pb.h"
#include "bosdyn/api/spot_cam/network.pb.h"
#include "bosdyn/api/spot_cam/power.pb.h"
#include "bosdyn/api/spot_cam/ptz.pb.h"
#include "bosdyn/api/spot_cam/streamquality.pb.h"
#include "bosdyn/api/spot_cam/version.pb.h"
#include "bosdyn/api/time_sync.pb.h"
#include "bosdyn/api/world_object.pb.h"

namespace tarvo::spotapi {

// Which message stands for a file makes no difference, as file() climbs from the message to the
// file that defines it. What counts is that the message is defined in that very file: a type that
// the header merely imports would yield the descriptor of the imported file, so one file would
// appear twice and the intended one not at all. A new schema therefore needs both its include and
// an entry here. The pointers are not owned by the caller and must not be deleted; generated
// descriptors stay valid until the program shuts protobuf down. Each call builds a new vector,
// which the caller may change freely.
std::vector<const google::protobuf::FileDescriptor*> AllFiles() {
  // One message of each file: naming it links the file's descriptors in.
  return {
      ::bosdyn::api::GetAuthTokenRequest::descriptor()->file(),
      ::bosdyn::api::auto_return::Params::descriptor()->file(),
      ::bosdyn::api::autowalk::ElementErrors::descriptor()->file(),
      ::bosdyn::api::autowalk::GlobalParameters::descriptor()->file(),
      ::bosdyn::api::AlertData::descriptor()->file(),
      ::bosdyn::api::DataIdentifier::descriptor()->file(),
      ::bosdyn::api::QueryStoredCaptureResult::descriptor()->file(),
      ::bosdyn::api::DataChunk::descriptor()->file(),
      ::bosdyn::api::Endpoint::descriptor()->file(),
      ::bosdyn::api::docking::DockingCommandRequest::descriptor()->file(),
      ::bosdyn::api::EstopEndpoint::descriptor()->file(),
      ::bosdyn::api::Vec2::descriptor()->file(),
      ::bosdyn::api::graph_nav::SetLocalizationRequest::descriptor()->file(),
      ::bosdyn::api::graph_nav::ClientMetadata::descriptor()->file(),
      ::bosdyn::api::graph_nav::ProcessTopologyRequest::descriptor()->file(),
      ::bosdyn::api::graph_nav::TravelParams::descriptor()->file(),
      ::bosdyn::api::graph_nav::RecordingEnvironment::descriptor()->file(),
      ::bosdyn::api::RequestHeader::descriptor()->file(),
      ::bosdyn::api::ImageSource::descriptor()->file(),
      ::bosdyn::api::GetStatusRequest::descriptor()->file(),
      ::bosdyn::api::Lease::descriptor()->file(),
      ::bosdyn::api::LocalGridType::descriptor()->file(),
      ::bosdyn::api::GraspParams::descriptor()->file(),
      ::bosdyn::api::mission::Question::descriptor()->file(),
      ::bosdyn::api::mission::UserData::descriptor()->file(),
      ::bosdyn::api::mission::EstablishSessionRequest::descriptor()->file(),
      ::bosdyn::api::mission::ConstantValue::descriptor()->file(),
      ::bosdyn::api::Payload::descriptor()->file(),
      ::bosdyn::api::PayloadCredentials::descriptor()->file(),
      ::bosdyn::api::PointCloudSource::descriptor()->file(),
      ::bosdyn::api::PowerCommandRequest::descriptor()->file(),
      ::bosdyn::api::RobotCommandFeedbackStatus::descriptor()->file(),
      ::bosdyn::api::SoftwareVersion::descriptor()->file(),
      ::bosdyn::api::PowerState::descriptor()->file(),
      ::bosdyn::api::StringParam::descriptor()->file(),
      ::bosdyn::api::spot::BodyControlParams::descriptor()->file(),
      ::bosdyn::api::spot::SpotCheckFeedbackResponse::descriptor()->file(),
      ::bosdyn::api::spot_cam::PlaySoundRequest::descriptor()->file(),
      ::bosdyn::api::spot_cam::Camera::descriptor()->file(),
      ::bosdyn::api::spot_cam::IrColorMap::descriptor()->file(),
      ::bosdyn::api::spot_cam::Temperature::descriptor()->file(),
      ::bosdyn::api::spot_cam::GetLEDBrightnessRequest::descriptor()->file(),
      ::bosdyn::api::spot_cam::StoreRequest::descriptor()->file(),
      ::bosdyn::api::spot_cam::ICEServer::descriptor()->file(),
      ::bosdyn::api::spot_cam::PowerStatus::descriptor()->file(),
      ::bosdyn::api::spot_cam::ListPtzRequest::descriptor()->file(),
      ::bosdyn::api::spot_cam::StreamParams::descriptor()->file(),
      ::bosdyn::api::spot_cam::GetSoftwareVersionRequest::descriptor()->file(),
      ::bosdyn::api::TimeSyncRoundTrip::descriptor()->file(),
      ::bosdyn::api::AprilTagProperties::descriptor()->file(),
  };
}

}  // namespace tarvo::spotapi
