// The names and numbers of the robot's API that the agent's code and the
// robot double depend on: method paths with their streaming kinds, the
// enumeration numbers the client compares against, and the choice groups
// whose names appear in the telemetry value form.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "anymal_api_proto/control.grpc.pb.h"
#include "anymal_api_proto/inspection_payload.grpc.pb.h"
#include "anymal_api_proto/introspection.grpc.pb.h"
#include "anymal_api_proto/liveview.grpc.pb.h"
#include "anymal_api_proto/mission.grpc.pb.h"
#include "anymal_api_proto/power_cut.grpc.pb.h"
#include "anymal_api_proto/protective_stop.grpc.pb.h"
#include "anymal_api_proto/subscription.grpc.pb.h"
#include "anymal_api_proto/user_interaction_mode.grpc.pb.h"

namespace {

namespace gp = google::protobuf;

// Resolves a gRPC path to its method descriptor, or to null when the path is malformed or either
// name is unknown. For "/anymal_api_proto.LiveViewService/LiveView" the second slash is at index
// 33, so the 32 characters from index 1 name the service and those from index 34 name the method.
const gp::MethodDescriptor* FindByPath(const std::string& path) {
  // The search starts at 1 to pass over the leading slash. On an empty path that start lies beyond
  // the end and find simply returns npos.
  const std::size_t slash = path.find('/', 1);
  // The length is tested before path[0] is read. A path with one slash, such as "/Service", is
  // rejected because it has no method part.
  if (path.size() < 2 || path[0] != '/' || slash == std::string::npos) {
    return nullptr;
  }
  // The generated pool holds the schemas compiled into this binary, so the lookup needs no server
  // and no connection. The service name must include its package.
  const gp::ServiceDescriptor* service =
      gp::DescriptorPool::generated_pool()->FindServiceByName(path.substr(1, slash - 1));
  return service == nullptr ? nullptr : service->FindMethodByName(path.substr(slash + 1));
}

// Checks each path together with its streaming kind, because a client built for one kind cannot
// talk to a method of another. Two flags cover the kinds used here: false, false is a plain
// request and reply, false, true is a server stream, and true, true streams both ways.
TEST(AnyboticsApiNames, MethodPathsAndStreamingKinds) {
  struct Case {
    const char* path;
    bool client_streaming;
    bool server_streaming;
  };
  const Case cases[] = {
      {"/anymal_api_proto.ControlAuthorityService/ControlAuthority", true, true},
      {"/anymal_api_proto.ControlAuthorityService/GetControlAuthorityStatus", false, false},
      {"/anymal_api_proto.SubscriptionService/SubscribeControlStatus", false, true},
      {"/anymal_api_proto.SubscriptionService/SubscribeAnymalState", false, true},
      {"/anymal_api_proto.SubscriptionService/SubscribeConnection", false, true},
      {"/anymal_api_proto.SubscriptionService/SubscribeMission", false, true},
      {"/anymal_api_proto.SubscriptionService/SubscribeInspection", false, true},
      {"/anymal_api_proto.SubscriptionService/SubscribeAnymalPhysicalCondition", false, true},
      {"/anymal_api_proto.MissionService/StartMission", false, false},
      {"/anymal_api_proto.MissionService/InteractMission", false, false},
      {"/anymal_api_proto.MissionService/ControlMission", false, false},
      {"/anymal_api_proto.MissionService/GetPredefinedMissions", false, false},
      {"/anymal_api_proto.PowerCutService/PowerCut", false, false},
      {"/anymal_api_proto.ProtectiveStopService/ProtectiveStop", false, false},
      {"/anymal_api_proto.IntrospectionService/VersionDetails", false, false},
      {"/anymal_api_proto.InspectionPayloadService/ControlInspectionPayload", false, false},
      {"/anymal_api_proto.UserInteractionModeService/GetUserInteractionMode", false, false},
      {"/anymal_api_proto.UserInteractionModeService/SetUserInteractionMode", false, false},
      {"/anymal_api_proto.LiveViewService/LiveView", true, true},
  };
  for (const Case& c : cases) {
    // Adds the path to every failure message in this pass, as the checks below do not name it.
    SCOPED_TRACE(c.path);
    const gp::MethodDescriptor* method = FindByPath(c.path);
    // A fatal check, since the next lines dereference the pointer; it ends the whole test, so the
    // rows after a missing method are not examined.
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->client_streaming(), c.client_streaming);
    EXPECT_EQ(method->server_streaming(), c.server_streaming);
  }
}

// The numbers are listed enumeration by enumeration because success has no common value: SCS_OK,
// IMS_OK and LVS_OK are 0, while ASCS_OK and CMS_OK are 1. A status compared with the wrong
// enumeration's OK would read success as failure or the reverse. Nor do numbers follow from
// position: IMT_CUSTOM is 101 although the listed value before it is 7.
TEST(AnyboticsApiNames, EnumerationNumbers) {
  struct Case {
    const char* enumeration;
    const char* name;
    int number;
  };
  const Case cases[] = {
      {"ServiceCallStatus", "SCS_OK", 0},
      {"ServiceCallStatus", "SCS_ERROR_UNKNOWN", 3},
      {"ApiServiceCallStatus", "ASCS_OK", 1},
      {"InteractMissionStatus", "IMS_OK", 0},
      {"ControlMissionStatus", "CMS_OK", 1},
      {"ControlAuthorityClientType", "CACT_ON_SITE_OPERATOR", 0},
      {"ControlAuthorityClientType", "CACT_REMOTE_OPERATOR", 1},
      {"ControlAuthorityClientType", "CACT_SOFTWARE_WITHOUT_OPERATOR", 2},
      {"UserInteractionMode", "UIM_UNDEFINED", 0},
      {"UserInteractionMode", "UIM_AUTONOMOUS", 1},
      {"UserInteractionMode", "UIM_MANUAL", 2},
      {"UserInteractionMode", "UIM_MANUAL_RCU", 3},
      {"UserInteractionMode", "UIM_AUTONOMOUS_REACTION", 4},
      {"SafetyCommand", "SC_ENGAGE", 1},
      {"SafetyCommand", "SC_DISENGAGE", 2},
      {"MissionType", "MT_PREDEFINED", 0},
      {"MissionType", "MT_AD_HOC", 1},
      {"MissionStatus", "MS_RUNNING", 1},
      {"MissionStatus", "MS_PAUSED", 2},
      {"MissionStatus", "MS_COMPLETED", 3},
      {"MissionOutcome", "MO_SUCCESS", 1},
      {"MissionInteraction", "MI_PAUSE", 1},
      {"MissionInteraction", "MI_RESUME", 2},
      {"OperationalMode", "OM_DOCK", 1},
      {"PathPlanningType", "PPT_ALONG_WAYPOINTS", 1},
      {"PathPlanningType", "PPT_DIRECT", 2},
      {"ConnectionState", "CS_DISCONNECTED", 0},
      {"ConnectionState", "CS_PARTIAL", 1},
      {"ConnectionState", "CS_CONNECTED", 2},
      {"InspectionMeasurementType", "IMT_UNDEFINED", 0},
      {"InspectionMeasurementType", "IMT_THERMAL", 1},
      {"InspectionMeasurementType", "IMT_VISUAL", 2},
      {"InspectionMeasurementType", "IMT_AUDITIVE", 3},
      {"InspectionMeasurementType", "IMT_VIDEO", 4},
      {"InspectionMeasurementType", "IMT_CONCENTRATION", 5},
      {"InspectionMeasurementType", "IMT_CONCENTRATION_MONITORING", 6},
      {"InspectionMeasurementType", "IMT_ACOUSTIC_IMAGE", 7},
      {"InspectionMeasurementType", "IMT_CUSTOM", 101},
      {"LiveViewStatus", "LVS_OK", 0},
      {"LiveViewStatus", "LVS_ERROR_UNKNOWN_ANYMAL", 1},
      {"SignalingBand", "SB_INBAND", 0},
      {"SignalingBand", "SB_LIVEKIT", 1},
  };
  for (const Case& c : cases) {
    // Both names go into the trace, for example "MissionStatus.MS_PAUSED", so a failure identifies
    // its row.
    SCOPED_TRACE(std::string(c.enumeration) + "." + c.name);
    const gp::EnumDescriptor* enumeration =
        gp::DescriptorPool::generated_pool()->FindEnumTypeByName(std::string("anymal_api_proto.") +
                                                                 c.enumeration);
    // A missing enumeration or value stops the test, as there is nothing left to compare; a wrong
    // number below only marks a failure and lets the remaining rows run.
    ASSERT_NE(enumeration, nullptr);
    const gp::EnumValueDescriptor* value = enumeration->FindValueByName(c.name);
    ASSERT_NE(value, nullptr);
    // The name was found first, so a failure here means the value still exists but has been
    // renumbered, a change that code using the generated constant would not notice when compiled.
    EXPECT_EQ(value->number(), c.number);
  }
}

// The value form names a choice group and its member in upper camel case;
// these are the names the platform reads.
TEST(AnyboticsApiNames, ChoiceGroupsAndMembers) {
  struct Case {
    const gp::Descriptor* message;
    const char* oneof;
    // Room for the largest group listed; a shorter one fills the rest with null, as the
    // PayloadState row does with its single member.
    const char* members[3];
  };
  const Case cases[] = {
      {anymal_api_proto::InspectionMeasurement::descriptor(), "measurement_oneof",
       {"thermal", "visual", "auditive"}},
      {anymal_api_proto::InspectionInterpretation::descriptor(), "interpretation_oneof",
       {"thermal", "visual", "auditive"}},
      {anymal_api_proto::PayloadState::descriptor(), "payload", {"inspection", nullptr, nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message->full_name());
    // Looked up by the name in the schema, in lower case with underscores, not by the camel-case
    // form that the telemetry uses.
    const gp::OneofDescriptor* oneof = c.message->FindOneofByName(c.oneof);
    ASSERT_NE(oneof, nullptr);
    for (const char* member : c.members) {
      // Skips the padding, which must not reach FindFieldByName as a name.
      if (member == nullptr) {
        continue;
      }
      const gp::FieldDescriptor* field = c.message->FindFieldByName(member);
      ASSERT_NE(field, nullptr) << member;
      // Finding the field is not enough: one moved out of the group would keep its name but have
      // no containing group. Comparing pointers works because both descriptors come from the same
      // message, where each group has one descriptor.
      EXPECT_EQ(field->containing_oneof(), oneof) << member;
    }
  }
  // The timestamp is one integer of nanoseconds, and poses carry both widths.
  const gp::Descriptor* timestamp = anymal_api_proto::Timestamp::descriptor();
  ASSERT_EQ(timestamp->field_count(), 1);
  EXPECT_EQ(timestamp->field(0)->name(), "value");
  // An integer matters at this scale: 1,700,000,000 seconds is 1.7e18 nanoseconds, which fits in
  // 64 bits but is far above 2^53, where a double stops holding every whole number. The check is
  // on the C++ type, so it does not tell int64 from the other signed 64-bit encodings.
  EXPECT_EQ(timestamp->field(0)->cpp_type(), gp::FieldDescriptor::CPPTYPE_INT64);
  const gp::Descriptor* position = anymal_api_proto::Position::descriptor();
  // The two widths are separate fields with separate names, so code that reads x gets the
  // single-precision value even when x_double is filled.
  EXPECT_EQ(position->FindFieldByName("x_double")->cpp_type(), gp::FieldDescriptor::CPPTYPE_DOUBLE);
  EXPECT_EQ(position->FindFieldByName("x")->cpp_type(), gp::FieldDescriptor::CPPTYPE_FLOAT);
}

}  // namespace
