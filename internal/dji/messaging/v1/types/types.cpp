#include "internal/dji/messaging/v1/types/types.h"

#include <array>
#include <cstddef>
#include <span>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::dji::types {
namespace {

constexpr std::string_view kUnknownText = "unknown";

// Each table holds the text of code i at index i; index 0 and gaps are empty.
constexpr std::array<std::string_view, 15> kMessageTexts = {
    "",         "drc/down", "drc/up",   "events_reply", "events", "osd",   "property/set_reply", "property/set",
    "requests_reply", "requests", "services_reply", "services", "state", "status", "status_reply"};

constexpr std::array<std::string_view, 2> kStatusTexts = {"", "update_topo"};

constexpr std::array<std::string_view, 11> kRequestTexts = {
    "",         "airport_bind_status",     "airport_organization_get", "airport_organization_bind",
    "storage_config_get", "flighttask_resource_get", "config", "flight_areas_get", "flighttask_progress_get",
    "offline_map_get", "offline_map_get_v2"};

constexpr std::array<std::string_view, 34> kDrcTexts = {
    "",
    "stick_control",
    "drone_emergency_stop",
    "heart_beat",
    "hsi_info_push",
    "delay_info_push",
    "osd_info_push",
    "drc_drone_state_push",
    "drc_camera_osd_info_push",
    "drc_initial_state_subscribe",
    "drc_night_lights_state_set",
    "drc_stealth_state_set",
    "drc_camera_aperture_value_set",
    "drc_camera_shutter_set",
    "drc_camera_iso_set",
    "drc_camera_mechanical_shutter_set",
    "drc_camera_dewarping_set",
    "drc_camera_photo_info_push",
    "drc_camera_state_push",
    "drc_camera_mode_switch",
    "drc_force_landing",
    "drc_emergency_landing",
    "drc_linkage_zoom_set",
    "drc_video_resolution_set",
    "drc_video_storage_set",
    "drc_photo_storage_set",
    "drc_interval_photo_set",
    "drc_live_video_info_push",
    "drc_count_down_info_push",
    "drc_psdk_ui_resource",
    "drc_psdk_state_info",
    "drc_speaker_play_progress",
    "drc_geo_connect_info_push",
    "drc_batteries_info_push",
};

constexpr std::array<std::string_view, 42> kEventTexts = {
    "",
    "file_upload_callback",
    "highest_priority_upload_flighttask_media",
    "device_exit_homing_notify",
    "flighttask_progress",
    "flighttask_ready",
    "hms",
    "airsense_warning",
    "ota_progress",
    "fileupload_progress",
    "device_log",
    "fly_to_point_progress",
    "takeoff_to_point_progress",
    "return_home_info",
    "drc_status_notify",
    "joystick_invalid_notify",
    "device_reboot",
    "drone_open",
    "drone_close",
    "device_format",
    "drone_format",
    "cover_open",
    "cover_close",
    "cover_force_close",
    "putter_open",
    "putter_close",
    "charge_open",
    "charge_close",
    "track",
    "flight_areas_sync_progress",
    "flight_areas_drone_location",
    "poi_status_notify",
    "camera_photo_take_progress",
    "psdk_ui_resource_upload_result",
    "psdk_floating_window_text",
    "speaker_audio_play_start_progress",
    "speaker_tts_play_start_progress",
    "custom_data_transmission_from_psdk",
    "custom_data_transmission_from_esdk",
    "esim_activate",
    "esim_operator_switch",
    "release_terminal_control_area",
};

constexpr std::array<std::string_view, 91> kServiceTexts = {
    "",
    "live_start_push",
    "live_stop_push",
    "live_set_quality",
    "live_lens_change",
    "live_camera_change",
    "upload_flighttask_media_prioritize",
    "flighttask_prepare",
    "flighttask_execute",
    "flighttask_undo",
    "flighttask_pause",
    "flighttask_recovery",
    "ota_create",
    "fileupload_list",
    "fileupload_start",
    "fileupload_update",
    "flight_authority_grab",
    "drc_mode_enter",
    "drc_mode_exit",
    "takeoff_to_point",
    "fly_to_point",
    "fly_to_point_stop",
    "return_home",
    "return_home_cancel",
    "payload_authority_grab",
    "camera_mode_switch",
    "camera_photo_take",
    "camera_recording_start",
    "camera_recording_stop",
    "camera_screen_drag",
    "camera_aim",
    "camera_focal_length_set",
    "gimbal_reset",
    "camera_look_at",
    "camera_screen_split",
    "photo_storage_set",
    "video_storage_set",
    "debug_mode_open",
    "debug_mode_close",
    "supplement_light_open",
    "supplement_light_close",
    "battery_maintenance_switch",
    "air_conditioner_mode_switch",
    "alarm_state_switch",
    "battery_store_mode_switch",
    "device_reboot",
    "drone_open",
    "drone_close",
    "device_format",
    "drone_format",
    "cover_open",
    "cover_close",
    "cover_force_close",
    "putter_open",
    "putter_close",
    "charge_open",
    "charge_close",
    "sdr_workmode_switch",
    "flight_areas_update",
    "fly_to_point_update",
    "camera_photo_stop",
    "camera_exposure_mode_set",
    "camera_exposure_set",
    "camera_focus_mode_set",
    "camera_focus_value_set",
    "camera_point_focus_action",
    "ir_metering_mode_set",
    "ir_metering_point_set",
    "ir_metering_area_set",
    "poi_mode_enter",
    "poi_mode_exit",
    "poi_circle_speed_set",
    "psdk_widget_value_set",
    "psdk_input_box_text_set",
    "speaker_audio_play_start",
    "speaker_tts_play_start",
    "speaker_replay",
    "speaker_play_stop",
    "speaker_play_mode_set",
    "speaker_play_volume_set",
    "custom_data_transmission_to_psdk",
    "custom_data_transmission_to_esdk",
    "",
    "",
    "",
    "return_specific_home",
    "flighttask_stop",
    "esim_activate",
    "esim_operator_switch",
    "sim_slot_switch",
    "camera_frame_zoom",
};

std::string_view TextOf(std::span<const std::string_view> table, std::size_t code) {
  if (code == 0 || code >= table.size() || table[code].empty()) {
    return kUnknownText;
  }
  return table[code];
}

std::uint8_t CodeOf(std::span<const std::string_view> table, std::string_view text) {
  const std::string lower = strings::ToLower(text);
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (!table[i].empty() && table[i] == lower) {
      return static_cast<std::uint8_t>(i);
    }
  }
  return 0;
}

std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

// The text of a JSON string, or an error for any other JSON value.
Result<std::string> JsonText(std::string_view json) {
  const nlohmann::json value = canonical_json::ParseOrDiscarded(json);
  if (value.is_discarded()) {
    return Fail("invalid JSON");
  }
  if (!value.is_string()) {
    return Fail("expected a JSON string, got {}", value.type_name());
  }
  return value.get<std::string>();
}

template <class T>
Result<T> Unmarshal(std::string_view json, T (*from_string)(std::string_view)) {
  auto text = JsonText(json);
  if (!text) {
    return Fail(std::move(text.error()));
  }
  return from_string(*text);
}

}  // namespace

std::string_view String(MessageType t) { return TextOf(kMessageTexts, static_cast<std::size_t>(t)); }

std::string_view Domain(MessageType t) {
  switch (t) {
    case MessageType::kStatus:
    case MessageType::kStatusReply:
      return "sys";
    case MessageType::kUnknown:
      return kUnknownText;
    default:
      return static_cast<std::size_t>(t) < kMessageTexts.size() ? "thing" : kUnknownText;
  }
}

MessageType MessageTypeFromString(std::string_view text) {
  return static_cast<MessageType>(CodeOf(kMessageTexts, text));
}

std::string BuildTopic(MessageType t, std::string_view serial_number) {
  std::string topic(Domain(t));
  topic.append("/product/");
  topic.append(serial_number);
  topic.push_back('/');
  topic.append(String(t));
  return topic;
}

std::pair<MessageType, std::string> ParseTopic(std::string_view topic) {
  constexpr std::string_view kProduct = "product/";
  const std::size_t at = topic.find(kProduct);
  const std::string_view rest = at == std::string_view::npos ? std::string_view() : topic.substr(at + kProduct.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    // One piece (or none): no kind to read.
    return {MessageType::kUnknown, std::string()};
  }
  return {MessageTypeFromString(rest.substr(slash + 1)), std::string(rest.substr(0, slash))};
}

std::string_view String(StatusType t) { return TextOf(kStatusTexts, static_cast<std::size_t>(t)); }
std::string_view String(RequestType t) { return TextOf(kRequestTexts, static_cast<std::size_t>(t)); }
std::string_view String(DrcType t) { return TextOf(kDrcTexts, static_cast<std::size_t>(t)); }
std::string_view String(EventType t) { return TextOf(kEventTexts, static_cast<std::size_t>(t)); }
std::string_view String(ServiceType t) { return TextOf(kServiceTexts, static_cast<std::size_t>(t)); }

RequestType RequestTypeFromString(std::string_view text) {
  return static_cast<RequestType>(CodeOf(kRequestTexts, text));
}
DrcType DrcTypeFromString(std::string_view text) { return static_cast<DrcType>(CodeOf(kDrcTexts, text)); }
EventType EventTypeFromString(std::string_view text) { return static_cast<EventType>(CodeOf(kEventTexts, text)); }
ServiceType ServiceTypeFromString(std::string_view text) {
  return static_cast<ServiceType>(CodeOf(kServiceTexts, text));
}
StatusType StatusTypeFromString(std::string_view text) {
  return static_cast<StatusType>(CodeOf(kStatusTexts, text));
}

std::string MarshalJSON(StatusType t) { return Quoted(String(t)); }
std::string MarshalJSON(RequestType t) { return Quoted(String(t)); }
std::string MarshalJSON(DrcType t) { return Quoted(String(t)); }
std::string MarshalJSON(EventType t) { return Quoted(String(t)); }
std::string MarshalJSON(ServiceType t) { return Quoted(String(t)); }

Result<StatusType> UnmarshalStatusType(std::string_view json) { return Unmarshal(json, &StatusTypeFromString); }
Result<RequestType> UnmarshalRequestType(std::string_view json) { return Unmarshal(json, &RequestTypeFromString); }
Result<DrcType> UnmarshalDrcType(std::string_view json) { return Unmarshal(json, &DrcTypeFromString); }
Result<EventType> UnmarshalEventType(std::string_view json) { return Unmarshal(json, &EventTypeFromString); }
Result<ServiceType> UnmarshalServiceType(std::string_view json) { return Unmarshal(json, &ServiceTypeFromString); }

}  // namespace tarvo::dji::types
