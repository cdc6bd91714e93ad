// The vocabulary of the dock's messages: topic kinds and the method names of
// services, events, requests, remote-control (DRC) and status messages.
//
// Each is a one-byte code with one fixed text; code 0 is "unknown", and so is
// every code outside its table. The rest of the agent compares codes; only the
// edges (topics and JSON) see the texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/core/error.h"

namespace tarvo::dji::types {

// The kind of a message, named by the last levels of its topic.
enum class MessageType : std::uint8_t {
  kUnknown = 0,
  kDrcDown = 1,
  kDrcUp = 2,
  kEventsReply = 3,
  kEvents = 4,
  kOsd = 5,
  kPropertySetReply = 6,
  kPropertySet = 7,
  kRequestsReply = 8,
  kRequests = 9,
  kServicesReply = 10,
  kServices = 11,
  kState = 12,
  kStatus = 13,
  kStatusReply = 14,
};

enum class StatusType : std::uint8_t { kUnknown = 0, kUpdateTopo = 1 };

// Requests the dock sends to the agent.
enum class RequestType : std::uint8_t {
  kUnknown = 0,
  kAirportBindStatus = 1,
  kAirportOrganizationGet = 2,
  kAirportOrganizationBind = 3,
  kStorageConfigGet = 4,
  kFlighttaskResourceGet = 5,
  kConfig = 6,
  kFlightAreasGet = 7,
  kFlighttaskProgressGet = 8,
  kOfflineMapGet = 9,
  kOfflineMapGetV2 = 10,
};

// Remote-control messages on drc/down and drc/up. Codes are those of the
// table in types.cpp; only the ones the agent names itself have constants.
enum class DrcType : std::uint8_t { kUnknown = 0, kStickControl = 1, kDroneEmergencyStop = 2, kHeartBeat = 3 };

// Events the dock and the aircraft send. Named constants for the ones the
// agent's own code refers to; every code of the table is valid.
enum class EventType : std::uint8_t {
  kUnknown = 0,
  kHms = 6,
  kAirsenseWarning = 7,
  kDeviceReboot = 16,
  kDroneOpen = 17,
  kDroneClose = 18,
  kCoverOpen = 21,
  kCoverClose = 22,
};

// Services the agent calls on the dock.
enum class ServiceType : std::uint8_t {
  kUnknown = 0,
  kDebugModeOpen = 37,
  kDebugModeClose = 38,
  kDeviceReboot = 45,
  kDroneOpen = 46,
  kDroneClose = 47,
  kCoverOpen = 50,
  kCoverClose = 51,
};

std::string_view String(MessageType t);
// The first topic level of the kind: "thing", "sys", or "unknown".
std::string_view Domain(MessageType t);
MessageType MessageTypeFromString(std::string_view text);
// domain/product/{sn}/{kind}, e.g. thing/product/D/services.
std::string BuildTopic(MessageType t, std::string_view serial_number);
// The kind and serial number of a topic: whatever follows the first
// "product/" is split at "/", the first piece is the serial number and the
// rest, joined again, names the kind. Fewer than two pieces give (unknown, "").
std::pair<MessageType, std::string> ParseTopic(std::string_view topic);

std::string_view String(StatusType t);
std::string_view String(RequestType t);
std::string_view String(DrcType t);
std::string_view String(EventType t);
std::string_view String(ServiceType t);

// The code of a text, compared after lower-casing (no trimming); 0 when no
// table text equals it.
RequestType RequestTypeFromString(std::string_view text);
DrcType DrcTypeFromString(std::string_view text);
EventType EventTypeFromString(std::string_view text);
ServiceType ServiceTypeFromString(std::string_view text);
StatusType StatusTypeFromString(std::string_view text);

// JSON forms: the text as a JSON string. Reading accepts only a JSON string
// (anything else is an error); a text in no table gives code 0 without error.
std::string MarshalJSON(StatusType t);
std::string MarshalJSON(RequestType t);
std::string MarshalJSON(DrcType t);
std::string MarshalJSON(EventType t);
std::string MarshalJSON(ServiceType t);
Result<StatusType> UnmarshalStatusType(std::string_view json);
Result<RequestType> UnmarshalRequestType(std::string_view json);
Result<DrcType> UnmarshalDrcType(std::string_view json);
Result<EventType> UnmarshalEventType(std::string_view json);
Result<ServiceType> UnmarshalServiceType(std::string_view json);

}  // namespace tarvo::dji::types
