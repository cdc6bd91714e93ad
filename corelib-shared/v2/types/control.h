#pragma once
// Control messages, callables and commands: the values exchanged with
// components and the interfaces through which components, routers and the
// command executor meet.
//
// Exchanges:
//   - a control message is answered through an acknowledgement callback, any
//     number of times; the acknowledgement with Stage "final" ends the
//     exchange and its Success is the outcome;
//   - a callable request is answered by a queue of CallableResponse that the
//     callee closes when the call is over: progress (2) responses, success (0)
//     responses carrying return data, and a failure (1) or cancellation (3)
//     when it does not succeed. The outcome is the last non-progress response;
//   - a command reports CommandResponse values to its result callback:
//     statuses 0 to 2 are intermediate, 4 is success, any other a failure.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::types {

using TimePoint = std::chrono::system_clock::time_point;

// ---------------------------------------------------------------------------
// Control messages

// A control message to a component. Payload, Meta and (for messages made by
// NewControlMessage) Endpoint return fresh copies on every call, so a handler
// may change what it receives without affecting other handlers.
class ControlMessage {
 public:
  virtual ~ControlMessage() = default;
  virtual TimePoint Created() const = 0;
  virtual TarvoURIPtr Endpoint() const = 0;
  virtual std::map<std::string, std::string> Meta() const = 0;
  virtual std::string Payload() const = 0;
  // "{payload: ..., meta: map[k:v ...], created: ..., endpoint: ..., txID: ...}".
  virtual std::string String() const = 0;
  virtual std::string TxID() const = 0;
};

// A control message with a copy of meta, the creation time from the agent
// clock and a deep copy of endpoint.
std::shared_ptr<ControlMessage> NewControlMessage(std::string payload, std::map<std::string, std::string> meta,
                                                  const TarvoURI& endpoint, std::string tx_id);

// A control message created at `created` for the destination text, parsed as
// canonical text with empty defaults; text that does not parse becomes the
// topic of an otherwise empty URI.
std::shared_ptr<ControlMessage> NewControlMessageAtTimeFromTopic(std::string payload,
                                                                 std::map<std::string, std::string> meta,
                                                                 TimePoint created, std::string_view destination,
                                                                 std::string tx_id);

namespace agent {
// The agent's own control message: as types::NewControlMessage, but it keeps
// the endpoint it is given (a null endpoint reads as an empty URI) and
// Endpoint returns that same object.
std::shared_ptr<ControlMessage> NewControlMessage(std::string payload, std::map<std::string, std::string> meta,
                                                  TarvoURIPtr endpoint, std::string tx_id);
// The absent message: no payload, no metadata, Created the agent clock's
// current time, Endpoint a new empty URI, TxID the empty text.
std::shared_ptr<ControlMessage> NilControlMessage();
}  // namespace agent

// The stage name of the acknowledgement that ends an exchange.
inline constexpr std::string_view kControlAckStageFinal = "final";

struct ControlAck {
  std::string TxID;      // transaction id of the acknowledged message
  std::string Message;   // human-readable text
  bool Success = false;  // whether the stage succeeded
  std::string Stage;     // "final" ends the exchange; other names are free text

  bool operator==(const ControlAck&) const = default;
};

// Delivers one acknowledgement; returns the error of delivering it. A null
// acknowledgement is a protocol error of the sender.
using ControlAckCallback = std::function<Status(const ControlAck*)>;

// ---------------------------------------------------------------------------
// Callables

class CallableRequest {
 public:
  virtual ~CallableRequest() = default;
  virtual TimePoint Created() const = 0;
  virtual TarvoURIPtr Endpoint() const = 0;
  virtual std::map<std::string, std::string> Meta() const = 0;
  virtual std::string Payload() const = 0;
  virtual std::string TxID() const = 0;
};

// The request built directly from its five fields. Endpoint returns the URI
// it holds (shared, not copied). JSON form (control_json.h), keys in this
// order: "endpoint", "payload" (standard base64), "txid", "meta", "created"
// (RFC 3339 with fractional seconds).
class DefaultCallableRequest final : public CallableRequest {
 public:
  DefaultCallableRequest() = default;
  DefaultCallableRequest(TarvoURIPtr endpoint, std::string payload, std::string tx_id,
                         std::map<std::string, std::string> meta, TimePoint created)
      : endpoint_(std::move(endpoint)),
        payload_(std::move(payload)),
        tx_id_(std::move(tx_id)),
        meta_(std::move(meta)),
        created_(created) {}

  TimePoint Created() const override { return created_; }
  TarvoURIPtr Endpoint() const override { return endpoint_; }
  std::map<std::string, std::string> Meta() const override { return meta_; }
  std::string Payload() const override { return payload_; }
  std::string TxID() const override { return tx_id_; }

 private:
  TarvoURIPtr endpoint_;
  std::string payload_;
  std::string tx_id_;
  std::map<std::string, std::string> meta_;
  TimePoint created_{};
};

// A new request with the same endpoint object, payload, transaction id and
// creation time and a copy of the metadata.
std::shared_ptr<DefaultCallableRequest> NewCallableRequest(const DefaultCallableRequest& request);

enum CallableResultStatus : std::uint32_t {
  CallableStatusSuccess = 0,    // (part of) the return value; the last one marks completion
  CallableStatusFailed = 1,     // Msg holds the reason
  CallableStatusProgress = 2,   // acknowledgement or progress report; does not change the outcome
  CallableStatusCancelled = 3,  // the call was cancelled
};

struct CallableResponse {
  CallableResultStatus Status = CallableStatusSuccess;
  std::string Msg;
  std::string Payload;
  std::string TxID;
  std::map<std::string, std::string> Meta;
  TimePoint Created{};
};

// The response queue of one call: written by the callee, which closes it
// when the call is over, and read by the caller.
using CallableResponseQueue = std::shared_ptr<Channel<CallableResponse>>;

// The two schema documents of a callable, compacted JSON texts.
struct CallableSchema {
  std::string RequestSchema;   // JSON "request"
  std::string ResponseSchema;  // JSON "response"

  bool operator==(const CallableSchema&) const = default;
};

// JSON form (control_json.h): {"schema": {"request", "response"},
// "children": list or null, "hash"}.
struct CallableDefinition {
  CallableSchema Schema;
  std::vector<std::string> Children;  // written as null when empty
  std::string Hash;                   // lower-case hexadecimal change-detection hash

  bool operator==(const CallableDefinition&) const = default;
};

using CallableDefinitionPtr = std::shared_ptr<CallableDefinition>;
using CallableDefinitions = std::map<std::string, CallableDefinitionPtr>;

// Runs one call: sends its responses on the queue and closes the queue when
// it is done. It stops sending when the call's context ends.
using CallableHandler =
    std::function<void(const Context& ctx, std::shared_ptr<CallableRequest> request, CallableResponseQueue responses)>;

struct CallableImp {
  CallableDefinitionPtr Definition;
  CallableHandler Imp;
};

// Values of TreelikeQuery::Type.
inline constexpr std::uint32_t kTreelikeQueryByPath = 0;  // Data "path": glob pattern over names
inline constexpr std::uint32_t kTreelikeQueryAll = 1;     // every definition

// A query over definitions. JSON form (control_json.h): {"type", "data"}.
struct TreelikeQuery {
  std::uint32_t Type = 0;
  // An object of free JSON values; null reads as {}.
  std::shared_ptr<const nlohmann::json> Data;
};

// Called with the listener key, the component's root address and the
// selected definitions when the set of definitions changes.
using ServiceDefinitionsCallback =
    std::function<void(const std::string& key, const std::string& root, const CallableDefinitions& definitions)>;

// ---------------------------------------------------------------------------
// Capability interfaces a component offers

class Callable {
 public:
  virtual ~Callable() = default;
  // The definition stored under path, or nothing.
  virtual std::optional<CallableDefinitionPtr> GetCallableDefinition(const std::string& path) = 0;
  virtual CallableDefinitions GetCallableDefinitions(const TreelikeQuery& query) = 0;
  // The response queue of the call, or an error when no response will come.
  virtual Result<CallableResponseQueue> HandleCall(const Context& ctx, std::shared_ptr<CallableRequest> request) = 0;
  virtual void RegisterServiceDefinitionsCB(const std::string& key, const TreelikeQuery& query,
                                            ServiceDefinitionsCallback cb) = 0;
  virtual std::string Root() = 0;
};

class Controllable {
 public:
  virtual ~Controllable() = default;
  virtual Status HandleControl(std::shared_ptr<ControlMessage> message, ControlAckCallback ack) = 0;
  virtual std::string Root() = 0;
};

// A component that can be addressed.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual std::string Root() = 0;
};

// ---------------------------------------------------------------------------
// Routers and the command executor

class InwardControlRouter {
 public:
  virtual ~InwardControlRouter() = default;
  // Delivers the message to a local component.
  virtual void RouteInward(std::shared_ptr<ControlMessage> message, ControlAckCallback ack) = 0;
};

class OutwardControlRouter {
 public:
  virtual ~OutwardControlRouter() = default;
  // Delivers the message locally or to another robot; the last
  // acknowledgement has stage "final".
  virtual void RouteOutward(std::shared_ptr<ControlMessage> message, ControlAckCallback ack) = 0;
};

class InwardServiceRouter {
 public:
  virtual ~InwardServiceRouter() = default;
  virtual Result<CallableResponseQueue> RouteInward(const Context& ctx, std::shared_ptr<CallableRequest> request) = 0;
};

class OutwardServiceRouter {
 public:
  virtual ~OutwardServiceRouter() = default;
  virtual Result<CallableResponseQueue> RouteOutward(const Context& ctx, std::shared_ptr<CallableRequest> request) = 0;
};

using CommandTransactionID = std::string;

// Command result statuses as the command executor reports them.
enum CommandResultStatus : std::uint32_t {
  CommandStatusReceived = 0,
  CommandStatusInProgress = 1,
  CommandStatusReturn = 2,  // intermediate return carrying a payload
  CommandStatusCancelled = 3,
  CommandStatusSuccess = 4,
  CommandStatusError = 5,
  CommandStatusTimedOut = 6,
  CommandStatusRejectedID = 7,
  CommandStatusRejectedParams = 8,
  CommandStatusRejectedParamsInvalid = 9,
  CommandStatusFatal = 10,
};

struct CommandResponse {
  CommandTransactionID Tx;
  std::uint32_t Status = CommandStatusReceived;
  std::string Msg;
  std::string Payload;
  std::map<std::string, std::string> Meta;
};

// True for the statuses 0 to 2, which do not end a command.
inline bool IsIntermediateCommandStatus(std::uint32_t status) { return status <= CommandStatusReturn; }

// How a command status is reported to the platform.
struct CommandStatusReport {
  enum Kind { kAck, kReturn, kResult };
  Kind kind = kResult;
  std::string_view status;   // "RECEIVED", "PROGRESS", ..., "FATAL"; empty for kReturn
  std::string_view message;  // "unhandled command response status" for an undefined status, else empty
};
CommandStatusReport ReportCommandStatus(std::uint32_t status);

using CommandResultCallback = std::function<void(const CommandResponse&)>;

class Commandable {
 public:
  virtual ~Commandable() = default;
  // Whether the executor still knows the transaction.
  virtual bool CmdStatus(const CommandTransactionID& tx) = 0;
  virtual Status StartCmd(const CommandTransactionID& tx, const TarvoURI& command,
                          const std::map<std::string, std::string>& params, TimePoint deadline,
                          CommandResultCallback on_result) = 0;
  // Asks the executor to cancel the command.
  virtual Status StopCmd(const CommandTransactionID& tx) = 0;
};

// ---------------------------------------------------------------------------
// Tenant entries

// Decodes a configuration value into the caller's record.
using ConfigDecoder = std::function<Status(const nlohmann::json& value)>;

// Typed access to one configuration group. Keys are member names joined by
// "."; the empty key is the whole tree. Safe to call from several tasks.
class Config {
 public:
  virtual ~Config() = default;
  virtual bool Bool(std::string_view key) = 0;
  virtual bool Exists(std::string_view key) = 0;
  virtual double Float64(std::string_view key) = 0;
  // A copy of the value; null when absent.
  virtual nlohmann::json Get(std::string_view key) = 0;
  virtual int Int(std::string_view key) = 0;
  virtual std::int64_t Int64(std::string_view key) = 0;
  virtual std::vector<std::string> MapKeys(std::string_view key) = 0;
  virtual Status Persist() = 0;
  virtual Status Replace(std::string_view key, const nlohmann::json& object) = 0;
  virtual Status Set(std::string_view key, const nlohmann::json& value) = 0;
  virtual std::string String(std::string_view key) = 0;
  virtual std::map<std::string, std::string> StringMap(std::string_view key) = 0;
  // Hands the value at the key to decode; fails when the key is absent or
  // decoding fails.
  virtual Status Unmarshal(std::string_view key, const ConfigDecoder& decode) = 0;
  // Unmarshal of the key "configitems".
  virtual Status UnmarshalConfigItems(const ConfigDecoder& decode) = 0;
};

class HostVersion {
 public:
  virtual ~HostVersion() = default;
  virtual std::string Build() const = 0;
  virtual std::string Release() const = 0;
  // The version text.
  virtual std::string String() const = 0;
  virtual std::string Version() const = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::shared_ptr<HostVersion> Version() const = 0;
};

class Paths {
 public:
  virtual ~Paths() = default;
  virtual std::string Cache() const = 0;
  virtual std::string Config() const = 0;
  virtual std::string Temp() const = 0;
};

// ---------------------------------------------------------------------------
// Out-of-process components

// The settings of an out-of-process component's process; any value.
using ProcessConfig = std::any;

// A first-generation component that runs in a process of its own.
class PluginComponent : public virtual v1::Component {
 public:
  virtual Status StartProcess(const Context& ctx, const std::string& name, const ProcessConfig& config) = 0;
  virtual Status StopProcess() = 0;
};

}  // namespace tarvo::types
