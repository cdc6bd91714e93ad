#include "internal/anybotics/client/services.h"

#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::anybotics {

namespace {

// An operation: its result payload ("" for none) or its error.
using Operation = std::function<Result<std::string>(AnymalClient& client, const Context& ctx)>;

struct Service {
  const char* name;
  const char* progress;
  const char* failure;
  Operation operation;
};

Operation Plain(Status (AnymalClient::*op)(const Context&)) {
  return [op](AnymalClient& client, const Context& ctx) -> Result<std::string> {
    if (Status done = (client.*op)(ctx); !done) {
      return Fail(done.error());
    }
    return std::string();
  };
}

Result<std::string> VersionDetails(AnymalClient& client, const Context& ctx) {
  auto version = client.GetVersionDetails(ctx);
  if (!version) {
    return Fail(version.error());
  }
  nlohmann::json out = nlohmann::json::object();
  if (!version->version.empty()) {
    out["version"] = version->version;
  }
  if (!version->git_version.empty()) {
    out["git_version"] = version->git_version;
  }
  auto text = canonical_json::Encode(out);
  if (!text) {
    return Fail(text.error(), "error marshalling response");
  }
  return *text;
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
      {"introspection/getVersionDetails", "getting version details...", "error getting version details",
       VersionDetails},
  };
  for (const Service& service : services) {
    auto definition = std::make_shared<types::CallableDefinition>();
    auto [request_schema, response_schema] = servicehelpers::EmptyRequestAndResponseServiceSchema(service.name, root_of);
    definition->Schema.RequestSchema = std::move(request_schema);
    definition->Schema.ResponseSchema = std::move(response_schema);
    types::CallableHandler handler = [client, service](const Context& ctx,
                                                                 std::shared_ptr<types::CallableRequest> request,
                                                                 types::CallableResponseQueue responses) {
      auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
      helper->SetProgressMessage(service.progress);
      Result<std::string> result = service.operation(*client, ctx);
      helper->StopProgress();
      if (!result) {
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
