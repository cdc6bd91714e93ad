// The JSON payloads of the dock's message kinds, the parser that turns a
// received payload into a typed record by its topic kind, and the callback
// types through which the router hands data to the managers.
//
// Raw JSON values are held as their text and passed on unchanged. OSD and
// state data are parsed once and shared, read-only, by every callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"
#include "internal/dji/messaging/v1/types/types.h"

namespace tarvo::dji::messages {

// A JSON value held as its text.
using RawJson = std::string;
// A parsed JSON object shared by every callback of one message.
using Data = std::shared_ptr<const nlohmann::json>;

// The envelope part of every kind but DRC; its keys lead the object.
struct Header {
  std::string TaskID;      // "tid"
  std::string BusinessID;  // "bid"
  std::int64_t Timestamp = 0;  // "timestamp", ms since the Unix epoch
  std::string GatewaySN;   // "gateway"
};

class Message {
 public:
  virtual ~Message() = default;
  virtual std::string GetGatewaySN() const = 0;
  virtual types::MessageType GetType() const = 0;
  virtual void SetGatewaySN(std::string sn) = 0;
};

// A message with the envelope: the gateway is its "gateway".
class HeaderMessage : public Message {
 public:
  Header header;
  std::string GetGatewaySN() const override { return header.GatewaySN; }
  void SetGatewaySN(std::string sn) override { header.GatewaySN = std::move(sn); }
};

// DRC messages carry no envelope and so no gateway.
class DrcMessage : public Message {
 public:
  types::DrcType Method = types::DrcType::kUnknown;
  RawJson Data = "null";
  std::int32_t Seq = 0;
  std::string GetGatewaySN() const override { return {}; }
  void SetGatewaySN(std::string) override {}
};

class DrcDown final : public DrcMessage {
 public:
  types::MessageType GetType() const override { return types::MessageType::kDrcDown; }
  Result<std::string> Marshal() const;
};

class DrcUp final : public DrcMessage {
 public:
  types::MessageType GetType() const override { return types::MessageType::kDrcUp; }
};

class EventReply final : public HeaderMessage {
 public:
  types::EventType Method = types::EventType::kUnknown;
  std::int32_t Result = 0;  // "data": {"result": ...}
  types::MessageType GetType() const override { return types::MessageType::kEventsReply; }
  tarvo::Result<std::string> Marshal() const;
};

class Event final : public HeaderMessage {
 public:
  std::int32_t NeedReply = 0;  // 1 asks for a reply
  types::EventType Method = types::EventType::kUnknown;
  RawJson Data = "null";
  types::MessageType GetType() const override { return types::MessageType::kEvents; }
};

class Osd final : public HeaderMessage {
 public:
  messages::Data Data;  // never null once parsed: an object
  types::MessageType GetType() const override { return types::MessageType::kOsd; }
};

class State final : public HeaderMessage {
 public:
  messages::Data Data;
  types::MessageType GetType() const override { return types::MessageType::kState; }
};

// A property path and the value to set there. Its JSON form nests the value
// under the path, one object per element: {"a": {"b": value}}.
struct PropertySetData {
  std::vector<std::string> Name;
  std::optional<RawJson> Value;
};
// The nested form; "no property value", "no property name" or "empty
// property name" when the data cannot be written.
Result<std::string> MarshalPropertySetData(const PropertySetData& data);

// A property path and the dock's result for it: {"a": {"b": {"result": 0}}}.
struct PropertySetReplyData {
  std::vector<std::string> Name;
  jobs::Result Result = 0;
};
Result<std::string> MarshalPropertySetReplyData(const PropertySetReplyData& data);
Result<PropertySetReplyData> UnmarshalPropertySetReplyData(std::string_view json);

class PropertySet final : public HeaderMessage {
 public:
  PropertySetData Data;
  types::MessageType GetType() const override { return types::MessageType::kPropertySet; }
  tarvo::Result<std::string> Marshal() const;
};

class PropertySetReply final : public HeaderMessage {
 public:
  PropertySetReplyData Data;
  types::MessageType GetType() const override { return types::MessageType::kPropertySetReply; }
};

class RequestReply final : public HeaderMessage {
 public:
  types::RequestType Method = types::RequestType::kUnknown;
  RawJson Data = "null";
  types::MessageType GetType() const override { return types::MessageType::kRequestsReply; }
  tarvo::Result<std::string> Marshal() const;
};

class Request final : public HeaderMessage {
 public:
  types::RequestType Method = types::RequestType::kUnknown;
  RawJson Data = "null";
  types::MessageType GetType() const override { return types::MessageType::kRequests; }
};

// The usual "data" of a request reply: {"result": n, "output": value}.
struct RequestReplyDataWithResult {
  std::int32_t Result = 0;
  RawJson Output = "null";
};
tarvo::Result<std::string> MarshalRequestReplyData(const RequestReplyDataWithResult& data);

struct ServiceReplyData {
  jobs::Result Result = 0;
  // The reply's "output", or the whole "data" object when it has none.
  RawJson Output;
};

class ServiceReply final : public HeaderMessage {
 public:
  types::ServiceType Method = types::ServiceType::kUnknown;
  ServiceReplyData Data;
  types::MessageType GetType() const override { return types::MessageType::kServicesReply; }
};

class Service final : public HeaderMessage {
 public:
  types::ServiceType Method = types::ServiceType::kUnknown;
  RawJson Data = "null";  // "null" when the caller gives none
  types::MessageType GetType() const override { return types::MessageType::kServices; }
  tarvo::Result<std::string> Marshal() const;
};

struct DeviceStatus {
  std::int32_t Type = 0;        // "type"
  std::int32_t SubType = 0;     // "sub_type"
  std::string Secret;           // "device_secret": never logged
  std::string Nonce;            // "nonce": never logged
  std::int32_t Version = 0;     // "version"
};

struct SubDeviceStatus : DeviceStatus {
  std::string SerialNumber;  // "sn"
  std::string Index;         // "index"
};

// The data of "update_topo": the gateway's own status and its sub-devices.
struct StatusData : DeviceStatus {
  std::vector<SubDeviceStatus> SubDevices;  // "sub_devices"
};

class Status final : public HeaderMessage {
 public:
  types::StatusType Method = types::StatusType::kUnknown;
  std::shared_ptr<const StatusData> Data = std::make_shared<StatusData>();
  types::MessageType GetType() const override { return types::MessageType::kStatus; }
};

class StatusReply final : public HeaderMessage {
 public:
  types::StatusType Method = types::StatusType::kUnknown;
  std::int32_t Result = 0;
  types::MessageType GetType() const override { return types::MessageType::kStatusReply; }
  tarvo::Result<std::string> Marshal() const;
};

// The kinds the agent does not read, and methods in no table.
extern const ErrorKind ErrorUnknownType;    // "unknown message type"
extern const ErrorKind ErrorUnknownMethod;  // "unknown method"

// The typed record of a received payload of the kind. Only the kinds the dock
// sends are read (others: ErrorUnknownType); a method of the kind's table
// that is 0 gives ErrorUnknownMethod ("unknown status method" for status).
// A payload nesting deeper than the limit, or no JSON object, is an error.
Result<std::shared_ptr<Message>> Parse(types::MessageType type, std::string_view payload);

// True for parse errors of unknown kinds and methods, which stay quiet.
bool ShouldLogAsDebug(const Error& error);

using EventCallback = std::function<void(const RawJson& data)>;
using OsdCallback = std::function<void(const Data& data)>;
using StateCallback = std::function<void(const Data& data)>;
using StatusCallback = std::function<void(const std::shared_ptr<const StatusData>& data)>;
using DrcCallback = std::function<void(std::int32_t seq, const RawJson& data)>;
// Returns the reply's "data" (may be empty for none) and an error.
struct RequestAnswer {
  std::optional<RawJson> Data;
  tarvo::Status Err;
};
using RequestCallback = std::function<RequestAnswer(const RawJson& data)>;

}  // namespace tarvo::dji::messages
