# The robot-API names that code outside the generated files depends on,
# checked when the schemas are built from another folder
# (TARVO_ANYBOTICS_API_DIR): each entry is "file|kind|name" (kind: service, rpc,
# message or enum).

set(TARVO_ANYBOTICS_API_FILES
  anymal_api_proto/common.proto
  anymal_api_proto/control.proto
  anymal_api_proto/inspection_payload.proto
  anymal_api_proto/introspection.proto
  anymal_api_proto/liveview.proto
  anymal_api_proto/mission.proto
  anymal_api_proto/power_cut.proto
  anymal_api_proto/protective_stop.proto
  anymal_api_proto/subscription.proto
  anymal_api_proto/user_interaction_mode.proto
)

# The files that define services (their stubs are generated too).
set(TARVO_ANYBOTICS_API_SERVICE_FILES
  anymal_api_proto/control.proto
  anymal_api_proto/inspection_payload.proto
  anymal_api_proto/introspection.proto
  anymal_api_proto/liveview.proto
  anymal_api_proto/mission.proto
  anymal_api_proto/power_cut.proto
  anymal_api_proto/protective_stop.proto
  anymal_api_proto/subscription.proto
  anymal_api_proto/user_interaction_mode.proto
)

set(TARVO_ANYBOTICS_API_NAMES
  "anymal_api_proto/common.proto|message|Timestamp"
  "anymal_api_proto/common.proto|message|Pose"
  "anymal_api_proto/common.proto|enum|ServiceCallStatus"
  "anymal_api_proto/common.proto|enum|ApiServiceCallStatus"
  "anymal_api_proto/common.proto|enum|UserInteractionMode"
  "anymal_api_proto/common.proto|enum|SafetyCommand"
  "anymal_api_proto/common.proto|enum|MissionType"
  "anymal_api_proto/control.proto|service|ControlAuthorityService"
  "anymal_api_proto/control.proto|rpc|ControlAuthority"
  "anymal_api_proto/control.proto|rpc|GetControlAuthorityStatus"
  "anymal_api_proto/control.proto|message|ControlAuthorityClientMsg"
  "anymal_api_proto/control.proto|message|ControlAuthorityServerMsg"
  "anymal_api_proto/control.proto|message|ControlStatus"
  "anymal_api_proto/power_cut.proto|service|PowerCutService"
  "anymal_api_proto/power_cut.proto|rpc|PowerCut"
  "anymal_api_proto/power_cut.proto|message|PowerCutRequest"
  "anymal_api_proto/protective_stop.proto|service|ProtectiveStopService"
  "anymal_api_proto/protective_stop.proto|rpc|ProtectiveStop"
  "anymal_api_proto/protective_stop.proto|message|ProtectiveStopRequest"
  "anymal_api_proto/introspection.proto|service|IntrospectionService"
  "anymal_api_proto/introspection.proto|rpc|VersionDetails"
  "anymal_api_proto/inspection_payload.proto|service|InspectionPayloadService"
  "anymal_api_proto/inspection_payload.proto|rpc|ControlInspectionPayload"
  "anymal_api_proto/user_interaction_mode.proto|service|UserInteractionModeService"
  "anymal_api_proto/user_interaction_mode.proto|rpc|GetUserInteractionMode"
  "anymal_api_proto/user_interaction_mode.proto|rpc|SetUserInteractionMode"
  "anymal_api_proto/mission.proto|service|MissionService"
  "anymal_api_proto/mission.proto|rpc|StartMission"
  "anymal_api_proto/mission.proto|rpc|InteractMission"
  "anymal_api_proto/mission.proto|rpc|ControlMission"
  "anymal_api_proto/mission.proto|rpc|GetPredefinedMissions"
  "anymal_api_proto/mission.proto|message|MissionEvent"
  "anymal_api_proto/subscription.proto|service|SubscriptionService"
  "anymal_api_proto/subscription.proto|rpc|SubscribeControlStatus"
  "anymal_api_proto/subscription.proto|rpc|SubscribeAnymalState"
  "anymal_api_proto/subscription.proto|rpc|SubscribeConnection"
  "anymal_api_proto/subscription.proto|rpc|SubscribeMission"
  "anymal_api_proto/subscription.proto|rpc|SubscribeInspection"
  "anymal_api_proto/subscription.proto|rpc|SubscribeAnymalPhysicalCondition"
  "anymal_api_proto/subscription.proto|message|AnymalStateEvent"
  "anymal_api_proto/subscription.proto|message|InspectionEvent"
  "anymal_api_proto/subscription.proto|message|AnymalPhysicalConditionEvent"
  "anymal_api_proto/subscription.proto|enum|InspectionMeasurementType"
  "anymal_api_proto/liveview.proto|service|LiveViewService"
  "anymal_api_proto/liveview.proto|rpc|LiveView"
  "anymal_api_proto/liveview.proto|enum|SignalingBand"
)
