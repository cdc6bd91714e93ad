/*
 * Offers the client's operations as named callables, from one table of services. For each row the
 * bootstrap function builds the request and response schemas and a handler, and passes them to
 * add. A handler decodes the payload with ReadRequest, runs the row's Operation on the client, and
 * reports its result or error. Small adapters give client methods of different signatures the one
 * form of Operation. Errors of kind kRefusedRequest are about the request itself and are reported
 * as they are, while other errors of an operation are put under the service's failure text.
 */
#include "internal/anybotics/client/services.h"

#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/anybotics/client/missions.h"
#include "internal/shared/integration/documents.h"
#include "internal/shared/integration/request.h"
#include "internal/shared/integration/service_call.h"

namespace tarvo::anybotics {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr char kDraft07[] = "https://json-schema.org/draft-07/schema#";

// An operation: its result payload ("" for none) or its error, given the
// request decoded (null for a service without one).
using Operation = std::function<Result<std::string>(AnymalClient& client, const Context& ctx, const json& request)>;

// A request that does not decode: answered as it is, before any operation,
// without the service's failure wrapper.
constexpr ErrorKind kRefusedRequest("refused request");

// Decides how ReadRequest treats an empty payload and a JSON null. With kNone the payload is not
// looked at.
enum class Request {
  kNone,
  // A request record: an empty payload and JSON null are both refused.
  kRecord,
  // A value (a number, a string, a small object): an empty payload is
  // refused, any other JSON handed to the operation.
  kValue,
};

// One row of the table below. The rows are filled by position, so the order of the members
// matters, and a new member belongs at the end, with a default.
struct Service {
  // Both the name the callable is added under and the last part of the schema's $id.
  const char* name;
  const char* progress;
  // Put before an operation's error. Errors found while the request is read do not get it.
  const char* failure;
  Operation operation;
  Request request = Request::kNone;
  // The inline request schema's own keywords ("type", "properties"), of a
  // request without a declaration.
  ordered_json request_schema = nullptr;
  // The inline response schema's own keywords; none: the empty schema.
  ordered_json response_schema = nullptr;
  // The request's declaration: its document, its decoder and its refusals'
  // texts.
  const integration::Request* declared = nullptr;
  // A member the declaration refuses is answered with its text alone, not
  // after "failed to unmarshal request: ".
  bool own_refusals = false;
};

// How a declared request's refusals read.
integration::Refusals RefusalsOf(const Service& service) {
  // malformed stands before the error for a text that is no JSON, invalid before that for a member
  // of the wrong shape. For setPanTilt the second is empty: a pan that is a string is answered
  // "missing or invalid pan input" alone, while broken JSON keeps the prefix.
  return {.malformed = "failed to unmarshal request: ",
          .invalid = service.own_refusals ? "" : "failed to unmarshal request: "};
}

// Wraps a client method that takes only the context. Success is an empty payload, not a JSON null.
Operation Plain(Status (AnymalClient::*op)(const Context&)) {
  return [op](AnymalClient& client, const Context& ctx, const json& /*request*/) -> Result<std::string> {
    if (Status done = (client.*op)(ctx); !done) {
      return Fail(done.error());
    }
    return std::string();
  };
}

// A start whose request record the declaration decoded, built by record.
template <class Record>
Operation Declared(Record (*record)(const json&), Status (AnymalClient::*op)(const Context&, const Record&)) {
  // record returns no error, so it relies on the declaration having checked the request's shape
  // before the operation runs.
  return [record, op](AnymalClient& client, const Context& ctx, const json& request) -> Result<std::string> {
    if (Status done = (client.*op)(ctx, record(request)); !done) {
      return Fail(done.error());
    }
    return std::string();
  };
}

// A start whose request record is decoded by decode.
template <class Record>
Operation Decoded(Result<Record> (*decode)(const json&), Status (AnymalClient::*op)(const Context&, const Record&)) {
  return [decode, op](AnymalClient& client, const Context& ctx, const json& request) -> Result<std::string> {
    auto record = decode(request);
    if (!record) {
      // The kind marks this as the request's fault, which makes the handler report it without the
      // failure text. An error of the client method below keeps its own kind and is wrapped.
      return Fail(Error(kRefusedRequest, "failed to unmarshal request", record.error()));
    }
    if (Status done = (client.*op)(ctx, *record); !done) {
      return Fail(done.error());
    }
    return std::string();
  };
}

// The last step of the operations that answer with JSON. They report an encoding failure as an
// error of the service, like a failed call.
Result<std::string> Encode(const json& value) {
  auto text = canonical_json::Encode(value);
  if (!text) {
    return Fail(text.error(), "error marshalling response");
  }
  return *text;
}

Result<std::string> VersionDetails(AnymalClient& client, const Context& ctx, const json& /*request*/) {
  auto version = client.GetVersionDetails(ctx);
  if (!version) {
    return Fail(version.error());
  }
  json out = json::object();
  // A part the robot left empty is left out, so with neither known the answer is {}.
  if (!version->version.empty()) {
    out["version"] = version->version;
  }
  if (!version->git_version.empty()) {
    out["git_version"] = version->git_version;
  }
  return Encode(out);
}

// [{"uid": {"value"}, "label"}] with empty keys left out; null for none.
Result<std::string> PredefinedMissions(AnymalClient& client, const Context& ctx, const json& /*request*/) {
  auto missions = client.ListPredefinedMissions(ctx);
  if (!missions) {
    return Fail(missions.error());
  }
  if (missions->empty()) {
    return std::string("null");
  }
  json out = json::array();
  for (const MissionMetadata& mission : *missions) {
    // A mission without uid and label still gets its entry, an empty object, so the list has as
    // many entries as the client returned.
    json entry = json::object();
    if (!mission.uid.empty()) {
      // The uid is nested: "m-1" becomes {"uid": {"value": "m-1"}}.
      entry["uid"] = {{"value", mission.uid}};
    }
    if (!mission.label.empty()) {
      entry["label"] = mission.label;
    }
    out.push_back(std::move(entry));
  }
  return Encode(out);
}

// A request the operation cannot take: answered as it is.
Error Refused(std::string text) { return Error(kRefusedRequest, std::move(text)); }

// A 32-bit float from a number the declaration decoded.
float Float(const json& value) { return static_cast<float>(value.get<double>()); }

// The declarations of the payload's and the mode's requests. A bare number,
// a rectangle and an image size of numbers, a pan and a tilt, a mode's name.
const integration::Request& NumberRequest() {
  // Built once, on the first call, and kept until the program ends. The service table stores its
  // address, and handlers use it long after the bootstrap has returned. The other declarations
  // here are kept the same way.
  static const integration::Request request = integration::Request::OneValue(
      {.type = integration::ParamType::kNumber, .refusal = "the request must be a number"}, [] {
        integration::Body body = RobotRequestBody();
        // Under the common body a null would count as absent; here it has to fail as a value of
        // the wrong type.
        body.null_is_absent = false;  // null is no number
        return body;
      }());
  return request;
}

// An object of numbers, none of them marked as required. For "rectangle" the refusal of the whole
// is "\"rectangle\" must be an object", while that of a member names only the member: "width must
// be a number", the same for the rectangle and the image size.
integration::Param Numbers(const char* key, std::initializer_list<const char*> keys) {
  integration::Param part{.name = key,
                          .type = integration::ParamType::kObject,
                          .refusal = std::string("\"") + key + "\" must be an object"};
  for (const char* member : keys) {
    part.members.push_back(
        {.name = member, .type = integration::ParamType::kNumber, .refusal = std::string(member) + " must be a number"});
  }
  return part;
}

const integration::Request& ZoomRectangleRequest() {
  // Neither part is marked as required, so a request may leave out either one; ZoomTo deals with
  // the gaps.
  static const integration::Request request(
      {Numbers("rectangle", {"x", "y", "width", "height"}), Numbers("image_size", {"width", "height"})},
      RobotRequestBody());
  return request;
}

const integration::Request& PanTiltRequest() {
  // One text serves both for an angle that is absent and for one that is no number, so it reads
  // well only alone. That is why the service sets own_refusals.
  const auto angle = [](const char* key) {
    return integration::Param{.name = key,
                              .type = integration::ParamType::kNumber,
                              .required = true,
                              .refusal = std::string("missing or invalid ") + key + " input"};
  };
  static const integration::Request request({angle("pan"), angle("tilt")}, [] {
    integration::Body body = RobotRequestBody();
    body.published_required = false;  // the document names no required member
    return body;
  }());
  return request;
}

const integration::Request& ModeRequest() {
  // Checks only that the request is a string. Whether it names a mode is decided in SetMode, which
  // has the list of names.
  static const integration::Request request = integration::Request::OneValue(
      {.type = integration::ParamType::kString,
       .refusal = "the request must be a string",
       // The choices, shown rather than applied.
       .default_value = "UIM_AUTONOMOUS|UIM_MANUAL|UIM_MANUAL_RCU|UIM_AUTONOMOUS_REACTION",
       .default_unread = true},
      [] {
        integration::Body body = RobotRequestBody();
        body.null_is_absent = false;  // null is no name
        return body;
      }());
  return request;
}

// Turns a Status into an operation's result: the error as it is, or an empty payload.
Result<std::string> Done(const Status& done) {
  if (!done) {
    return Fail(done.error());
  }
  return std::string();
}

// Wraps a client method that takes one float. The request is the bare number itself, such as 0.5,
// not an object around it.
Operation OneNumber(Status (AnymalClient::*op)(const Context&, float)) {
  return [op](AnymalClient& client, const Context& ctx, const json& request) -> Result<std::string> {
    return Done((client.*op)(ctx, Float(request)));
  };
}

Result<std::string> PanTilt(AnymalClient& client, const Context& ctx, const json& request) {
  // Indexing a const json needs the key to be there. PanTiltRequest marks both angles as required,
  // so a request without one is refused before it gets here.
  return Done(client.SetPanTilt(ctx, Float(request["pan"]), Float(request["tilt"])));
}

// The parts of the rectangle that came; the others stay 0.
Result<std::string> ZoomTo(AnymalClient& client, const Context& ctx, const json& request) {
  ZoomRectangle zoom;
  // Each row names a part, a key in it and the field to fill. {"rectangle": {"x": 10}} sets x to
  // 10 and skips the other five rows. The list compiles only while all six fields have the same
  // type.
  for (const auto& [part, key, into] : {std::tuple{"rectangle", "x", &zoom.x}, std::tuple{"rectangle", "y", &zoom.y},
                                        std::tuple{"rectangle", "width", &zoom.width},
                                        std::tuple{"rectangle", "height", &zoom.height},
                                        std::tuple{"image_size", "width", &zoom.image_width},
                                        std::tuple{"image_size", "height", &zoom.image_height}}) {
    if (auto object = request.find(part); object != request.end()) {
      if (auto it = object->find(key); it != object->end()) {
        *into = Float(*it);
      }
    }
  }
  return Done(client.SetZoomRectangle(ctx, zoom));
}

// The position is the mode's number as the client takes and returns it: UIM_MANUAL is 2. SetMode
// and GetMode both read the table, so a changed order would change what is sent as well as what is
// shown.
constexpr const char* kModes[] = {"UIM_UNDEFINED", "UIM_AUTONOMOUS", "UIM_MANUAL", "UIM_MANUAL_RCU",
                                  "UIM_AUTONOMOUS_REACTION"};

Result<std::string> SetMode(AnymalClient& client, const Context& ctx, const json& request) {
  const std::string name = request.get<std::string>();
  // The name must match exactly, case included. "UIM_MANUAL" is found at index 2, and 2 is sent.
  for (int mode = 0; mode < static_cast<int>(std::size(kModes)); ++mode) {
    if (name == kModes[mode]) {
      return Done(client.SetUserInteractionMode(ctx, mode));
    }
  }
  // Refused before the client is called, and answered with this text alone, without "error setting
  // user interaction mode".
  return Fail(Refused("invalid user interaction mode: " + name));
}

Result<std::string> GetMode(AnymalClient& client, const Context& ctx, const json& /*request*/) {
  auto mode = client.GetUserInteractionMode(ctx);
  if (!mode) {
    return Fail(mode.error());
  }
  // A number outside the table is given as its digits, so the answer is a JSON string in either
  // case: 2 gives "UIM_MANUAL", 7 gives "7".
  const std::string name =
      *mode >= 0 && *mode < static_cast<int>(std::size(kModes)) ? kModes[*mode] : std::to_string(*mode);
  return Encode(json(name));
}

// The schema of an object whose members are numbers. The ordered type keeps the keys in the order
// given, x before y, where the plain one would sort them.
ordered_json NumberObject(std::initializer_list<const char*> keys) {
  ordered_json properties = ordered_json::object();
  for (const char* key : keys) {
    properties[key] = {{"type", "number"}};
  }
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

// The decoded request of a call, or the answer that refuses it.
Result<json> ReadRequest(const Service& service, const types::CallableRequest& request) {
  // Whatever payload came is ignored, so such a service cannot fail on its request.
  if (service.request == Request::kNone) {
    return json(nullptr);
  }
  const std::string& payload = request.Payload();
  if (payload.empty()) {
    return Fail("invalid request");
  }
  if (service.declared != nullptr) {
    // A record's null is no request at all; the declaration reads the rest.
    if (service.request == Request::kRecord) {
      // Parsed here only to find a null. A text that does not parse falls through to Decode, which
      // refuses it with the declaration's own wording.
      if (auto parsed = canonical_json::Parse(payload); parsed && parsed->is_null()) {
        return Fail("invalid request");
      }
    }
    return service.declared->Decode(payload, RefusalsOf(service));
  }
  // Reached by a service without a declaration, in the table the navigateTo mission. Only the JSON
  // is checked here; its shape is checked by the operation's own decoder.
  auto parsed = canonical_json::Parse(payload);
  if (!parsed) {
    return Fail(parsed.error(), "failed to unmarshal request");
  }
  // Only a record refuses null at this point; a value's null would be handed on to the operation.
  if (parsed->is_null() && service.request == Request::kRecord) {
    return Fail("invalid request");
  }
  return std::move(*parsed);
}

}  // namespace

void BootstrapAnymalServiceDefinitions(std::shared_ptr<AnymalClient> client, const std::function<std::string()>& instance_name,
                                       const AddCallable& add) {
  // Asked for once, so all schema ids carry the name the instance had at this moment.
  const std::string root = instance_name();
  // The empty document of the service at name: the request's form carries
  // the flag, the response's (which the services also give a request that
  // takes nothing they read) does not.
  const auto empty = [&root](const std::string& name) {
    // Returns the pair of schemas; the callers below take both of them or only the response's.
    return integration::ServiceDefinition({.form = integration::DocumentForm::kDomain}, root, name, false, nullptr,
                                          nullptr)
        ->Schema;
  };
  // The callables are added in this order. ESTOP and estop/engage are two names for the same
  // client method. The starts and the resume return only when the mission has ended, as their
  // progress texts say.
  const Service services[] = {
      {"ESTOP", "engaging power cut stop...", "error engaging power cut stop", Plain(&AnymalClient::EngagePowerCut)},
      {"protectiveStop/engage", "engaging protective stop...", "error engaging protective stop",
       Plain(&AnymalClient::EngageProtectiveStop)},
      {"protectiveStop/disengage", "disengaging protective stop...", "error disengaging protective stop",
       Plain(&AnymalClient::DisengageProtectiveStop)},
      {"estop/engage", "engaging power cut stop...", "error engaging power cut stop",
       Plain(&AnymalClient::EngagePowerCut)},
      {"estop/disengage", "disengaging power cut stop...", "error disengaging power cut stop",
       Plain(&AnymalClient::DisengagePowerCut)},
      {"control/acquire", "acquiring control...", "error acquiring control", Plain(&AnymalClient::AcquireControl)},
      {"control/return", "returning control...", "error returning control", Plain(&AnymalClient::ReturnControl)},
      {"mission/start/predefined", "starting mission and waiting for completion...", "error starting mission",
       Declared(&PredefinedMissionOf, &AnymalClient::StartPredefinedMission), Request::kRecord, nullptr, nullptr,
       &PredefinedMissionRequest()},
      {"mission/start/adhoc", "starting asset mission and waiting for completion...", "error starting asset mission",
       Declared(&AssetMissionOf, &AnymalClient::StartAdHocAssetMission), Request::kRecord, nullptr, nullptr,
       &AssetMissionRequest()},
      {"docking/dock", "docking...", "error docking", Plain(&AnymalClient::StartDockMission)},
      {"mission/start/navigateTo", "starting navigate to pose mission and waiting for completion...",
       "error starting navigate to pose mission",
       Decoded(&DecodeNavigateToPose, &AnymalClient::StartNavigateToPoseMission), Request::kRecord,
       {{"type", "object"},
        {"properties",
         {{"frame", {{"type", "string"}}},
          {"goal",
           {{"type", "object"},
            {"properties", {{"position", NumberObject({"x", "y", "z"})}, {"rotation", NumberObject({"x", "y", "z", "w"})}}}}},
          {"params",
           {{"type", "object"},
            {"properties",
             {{"pathPlanningType", {{"type", "string"}, {"default", "PPT_ALONG_WAYPOINTS|PPT_DIRECT"}}},
              {"tolerance", NumberObject({"translation", "rotation"})}}}}}}}}},
      {"mission/pause", "pausing mission...", "error pausing mission", Plain(&AnymalClient::PauseMission)},
      {"mission/resume", "resuming mission and waiting for completion...", "error resuming mission",
       Plain(&AnymalClient::ResumeMission)},
      {"mission/listPredefined", "listing predefined missions...", "error listing predefined missions",
       PredefinedMissions},
      {"inspectionPayload/setLEDIntensity", "setting LED intensity...", "error setting LED intensity",
       OneNumber(&AnymalClient::SetLEDIntensity), Request::kValue, nullptr, nullptr, &NumberRequest()},
      {"inspectionPayload/setZoom", "setting zoom...", "error setting zoom", OneNumber(&AnymalClient::SetZoom),
       Request::kValue, nullptr, nullptr, &NumberRequest()},
      {"inspectionPayload/setZoomRectangle", "setting zoom rectangle...", "error setting zoom rectangle", ZoomTo,
       Request::kValue, nullptr, nullptr, &ZoomRectangleRequest()},
      {"inspectionPayload/setPanTilt", "setting pan and tilt...", "error setting pan and tilt", PanTilt,
       Request::kValue, nullptr, nullptr, &PanTiltRequest(), /*own_refusals=*/true},
      {"introspection/getVersionDetails", "getting version details...", "error getting version details",
       VersionDetails},
      {"userInteractionMode/set", "setting user interaction mode...", "error setting user interaction mode", SetMode,
       Request::kValue, nullptr, nullptr, &ModeRequest()},
      {"userInteractionMode/get", "getting user interaction mode...", "error getting user interaction mode", GetMode,
       Request::kNone, nullptr, {{"type", "string"}}},
  };
  for (const Service& service : services) {
    auto definition = std::make_shared<types::CallableDefinition>();
    // Puts $id and $schema first and then the service's own keywords. With the root "dog" the
    // navigation's id is "/dog/mission/start/navigateTo".
    const auto inline_schema = [&](const ordered_json& keywords) {
      ordered_json schema = {{"$id", "/" + root + "/" + service.name}, {"$schema", kDraft07}};
      schema.update(keywords);
      return canonical_json::LenientDump(schema);
    };
    // Must be tested first: userInteractionMode/get takes no request either, and the next branch
    // would give it the empty response schema instead of its string.
    if (!service.response_schema.is_null()) {
      definition->Schema.RequestSchema = empty(service.name).ResponseSchema;
      definition->Schema.ResponseSchema = inline_schema(service.response_schema);
    } else if (service.request == Request::kNone) {
      // Nothing goes in and nothing is described coming out, so both schemas are the empty ones.
      definition->Schema = empty(service.name);
    } else if (service.declared != nullptr) {
      // The published document comes from the same declaration that decodes the calls, so the two
      // cannot drift apart.
      definition->Schema.RequestSchema = service.declared->Document("/" + root + "/" + service.name);
      definition->Schema.ResponseSchema = empty(service.name).ResponseSchema;
    } else {
      // The inline keywords are only published. Nothing here checks a request against them, so a
      // change to DecodeNavigateToPose has to be repeated in the table.
      definition->Schema.RequestSchema = inline_schema(service.request_schema);
      definition->Schema.ResponseSchema = empty(service.name).ResponseSchema;
    }
    // The service is captured by value because the table is local and gone when calls arrive. The
    // shared client is captured too, so it lives at least as long as any handler does.
    types::CallableHandler handler = [client, service](const Context& ctx,
                                                       std::shared_ptr<types::CallableRequest> request,
                                                       types::CallableResponseQueue responses) {
      // Declared before the helper, so it is destroyed after it, and the stream stays open until
      // every report has been made.
      const integration::ServiceCall call(ctx, request, std::move(responses));  // closes the stream when it goes
      auto helper = call.Reporter();
      helper->SetProgressMessage(service.progress);
      auto decoded = ReadRequest(service, *request);
      // Ends the call before the client is touched: a request that cannot be read causes no action
      // on the robot.
      if (!decoded) {
        helper->ReportError(decoded.error());
        return;
      }
      Result<std::string> result = service.operation(*client, ctx, *decoded);
      // Stopped before the final report, so that progress does not go on once the operation is
      // over.
      helper->StopProgress();
      // Kinds are compared by address, so only errors made with this file's kRefusedRequest match.
      // A mode "FOO" is answered "invalid user interaction mode: FOO", while a failed call to the
      // robot comes under "error setting user interaction mode".
      if (!result && result.error().kind() == &kRefusedRequest) {
        helper->ReportError(result.error());
      } else if (!result) {
        helper->ReportError(Error(service.failure, result.error()));
      } else {
        helper->ReportResult(std::move(*result));
      }
    };
    // The definition and the handler are made anew for each row, so they can be moved out here.
    add(service.name, types::CallableImp{std::move(definition), std::move(handler)});
  }
}

}  // namespace tarvo::anybotics
