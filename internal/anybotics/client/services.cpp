#include "internal/anybotics/client/services.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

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

enum class Request {
  kNone,
  // A request record: an empty payload and JSON null are both refused.
  kRecord,
};

struct Service {
  const char* name;
  const char* progress;
  const char* failure;
  Operation operation;
  Request request = Request::kNone;
  // The inline request schema's own keywords ("type", "properties").
  ordered_json request_schema = nullptr;
};

Operation Plain(Status (AnymalClient::*op)(const Context&)) {
  return [op](AnymalClient& client, const Context& ctx, const json& /*request*/) -> Result<std::string> {
    if (Status done = (client.*op)(ctx); !done) {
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
      return Fail(Error(kRefusedRequest, "failed to unmarshal request", record.error()));
    }
    if (Status done = (client.*op)(ctx, *record); !done) {
      return Fail(done.error());
    }
    return std::string();
  };
}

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
    json entry = json::object();
    if (!mission.uid.empty()) {
      entry["uid"] = {{"value", mission.uid}};
    }
    if (!mission.label.empty()) {
      entry["label"] = mission.label;
    }
    out.push_back(std::move(entry));
  }
  return Encode(out);
}

ordered_json NumberObject(std::initializer_list<const char*> keys) {
  ordered_json properties = ordered_json::object();
  for (const char* key : keys) {
    properties[key] = {{"type", "number"}};
  }
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

// The decoded request of a call, or the answer that refuses it.
Result<json> ReadRequest(const Service& service, const types::CallableRequest& request) {
  if (service.request == Request::kNone) {
    return json(nullptr);
  }
  const std::string& payload = request.Payload();
  if (payload.empty()) {
    return Fail("invalid request");
  }
  auto parsed = canonical_json::Parse(payload);
  if (!parsed) {
    return Fail(parsed.error(), "failed to unmarshal request");
  }
  if (parsed->is_null()) {
    return Fail("invalid request");
  }
  return std::move(*parsed);
}

}  // namespace

void BootstrapAnymalServiceDefinitions(std::shared_ptr<AnymalClient> client, const std::function<std::string()>& instance_name,
                                       const AddCallable& add) {
  const std::string root = instance_name();
  const servicehelpers::RootFunc root_of = [root] { return root; };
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
       Decoded(&DecodePredefinedMission, &AnymalClient::StartPredefinedMission), Request::kRecord,
       {{"type", "object"},
        {"properties", {{"missionID", {{"type", "string"}}}, {"initialTask", {{"type", "string"}}}}}}},
      {"mission/start/adhoc", "starting asset mission and waiting for completion...", "error starting asset mission",
       Decoded(&DecodeAssetMission, &AnymalClient::StartAdHocAssetMission), Request::kRecord,
       {{"type", "object"},
        {"properties",
         {{"assets", {{"type", "array"}, {"items", {{"type", "string"}}}}}, {"dock", {{"type", "boolean"}}}}}}},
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
      {"introspection/getVersionDetails", "getting version details...", "error getting version details",
       VersionDetails},
  };
  for (const Service& service : services) {
    auto definition = std::make_shared<types::CallableDefinition>();
    if (service.request == Request::kNone) {
      auto [request_schema, response_schema] = servicehelpers::EmptyRequestAndResponseServiceSchema(service.name, root_of);
      definition->Schema.RequestSchema = std::move(request_schema);
      definition->Schema.ResponseSchema = std::move(response_schema);
    } else {
      ordered_json schema = {{"$id", "/" + root + "/" + service.name}, {"$schema", kDraft07}};
      schema.update(service.request_schema);
      definition->Schema.RequestSchema = canonical_json::LenientDump(schema);
      definition->Schema.ResponseSchema = servicehelpers::EmptySchema(service.name, root_of);
    }
    types::CallableHandler handler = [client, service](const Context& ctx,
                                                       std::shared_ptr<types::CallableRequest> request,
                                                       types::CallableResponseQueue responses) {
      auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
      helper->SetProgressMessage(service.progress);
      auto decoded = ReadRequest(service, *request);
      if (!decoded) {
        helper->ReportError(decoded.error());
        responses->close();
        return;
      }
      Result<std::string> result = service.operation(*client, ctx, *decoded);
      helper->StopProgress();
      if (!result && result.error().kind() == &kRefusedRequest) {
        helper->ReportError(result.error());
      } else if (!result) {
        helper->ReportError(Error(service.failure, result.error()));
      } else {
        helper->ReportResult(std::move(*result));
      }
      responses->close();
    };
    add(service.name, types::CallableImp{std::move(definition), std::move(handler)});
  }
}

}  // namespace tarvo::anybotics
