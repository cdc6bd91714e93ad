// The configured RTP services: each pipes an RTP topic into a pipeline
// started for the call.
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/duration/duration.h"
#include "internal/components/int/gstreamer/component.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::gstreamer {

namespace {

using Json = nlohmann::json;

// For the instance "cam" and the service "record" the $id is "/cam/record". The schema asks only
// for an object and names no members, since a request may carry any parameter for the template.
std::string RequestSchema(const std::string& instance, const std::string& name) {
  return Json{{"$id", "/" + instance + "/" + name},
              {"$schema", "http://json-schema.org/draft-07/schema#"},
              {"type", "object"}}
      .dump();
}

}  // namespace

// The request is laid over the service's configured values, then the merged keys are sorted into
// fields. Configured {"topic": "a", "duration": "5s"} with the request {"duration": "10s"} gives
// the topic "a" and ten seconds. Keys other than topic, duration and pipeline go to Params.
Result<udp_piper::Params> toUDPPipeParams(const service& svc, const Json& request) {
  std::map<std::string, Json> merged = svc.params;
  // A request that is not an object adds nothing here; cbConfiguredService has already refused one
  // by then.
  if (request.is_object()) {
    for (const auto& [key, value] : request.items()) {
      merged[key] = value;
    }
  }
  udp_piper::Params params;
  for (const auto& [key, value] : merged) {
    if (key == "topic") {
      if (!value.is_string()) {
        return Fail("topic must be a string");
      }
      params.Topic = value.get<std::string>();
    } else if (key == "duration") {
      if (!value.is_string()) {
        return Fail("duration must be a string");
      }
      auto parsed = duration::Parse(value.get<std::string>());
      if (!parsed) {
        return Fail(parsed.error().wrap("failed to parse duration"));
      }
      params.Duration = *parsed;
    } else if (key == "pipeline") {
      if (!value.is_string()) {
        return Fail("pipeline must be a string");
      }
      // An empty text that was given fails here with its own message; the test after the loop then
      // catches a key that is absent.
      if (value.get<std::string>().empty()) {
        return Fail("pipeline cannot be empty");
      }
      params.Pipeline = value.get<std::string>();
    } else {
      params.Params[key] = value;
    }
  }
  if (params.Topic.empty()) {
    return Fail("topic is required");
  }
  if (params.Pipeline.empty()) {
    return Fail("pipeline is required");
  }
  // Compares the final text with the configured one, so a request that merely repeats the
  // configured pipeline still counts as configured. A different text, or a service with no
  // configured text, makes it the caller's, which selects the stricter element check in the
  // templater.
  const auto configured = svc.params.find("pipeline");
  params.CallerPipeline = configured == svc.params.end() || !configured->second.is_string() ||
                          configured->second.get<std::string>() != params.Pipeline;
  return params;
}

// Clearing comes first, so a configuration that is not an object leaves no services behind. An
// entry that is not an object is logged and skipped, and the others are still taken.
void C::configureServices(const Json& services) {
  udpPipeServices_.clear();
  if (!services.is_object()) {
    return;
  }
  for (const auto& [name, value] : services.items()) {
    if (!value.is_object()) {
      Log.error("service info not an object", {{"service", name}});
      continue;
    }
    service svc;
    for (const auto& [key, member] : value.items()) {
      svc.params[key] = member;
    }
    udpPipeServices_.emplace(name, std::move(svc));
  }
}

void C::bootstrapConfiguredServices() {
  const std::string instance = InstanceName();
  for (const auto& [name, svc] : udpPipeServices_) {
    auto definition = std::make_shared<types::CallableDefinition>();
    definition->Schema = {RequestSchema(instance, name),
                          servicehelpers::EmptySchema(name, [this] { return Root(); })};
    // The service is captured by copy, so a later configureServices that clears the map does not
    // touch a handler. The component is captured as a plain pointer and must outlive the handler.
    types::CallableHandler handler = [this, svc = svc](const Context& ctx,
                                                       std::shared_ptr<types::CallableRequest> request,
                                                       types::CallableResponseQueue responses) {
      const integration::ServiceCall call(ctx, request, std::move(responses));  // closes the stream when it goes
      cbConfiguredService(call, svc);
    };
    AddCallableDefinition(name, types::CallableImp{std::move(definition), std::move(handler)});
  }
}

void C::cbConfiguredService(const integration::ServiceCall& call, const service& svc) {
  Json body = Json::object();
  // An empty payload is a valid call: the body stays an empty object and the configured values
  // alone decide.
  if (!call.Payload().empty()) {
    auto read = call.Body();
    if (!read) {
      call.Fail("failed to unmarshal request: invalid JSON in the request");
      return;
    }
    body = std::move(*read);
    if (!body.is_object()) {
      call.Fail(std::string("failed to unmarshal request: cannot unmarshal ") + body.type_name() + " into an object");
      return;
    }
  }
  auto params = toUDPPipeParams(svc, body);
  if (!params) {
    call.Fail("failed to get recording params: " + params.error().what());
    return;
  }
  {
    // The lock covers only the copy of the set, so it is not held while the pipeline runs.
    const core::MutexLock lock(allowedElementsMu_);
    params->AllowedElements = allowedPipelineElements_;
  }
  auto helper = call.Reporter();
  helper->SetProgressMessage("running pipeline...");
  // One local copy is both tested for null and called, so the two steps see the same value.
  auto piper = udpPiper_;
  auto piped = piper == nullptr ? Status(Fail("component not started")) : piper->PipeRTPPackets(call.Ctx(), *params);
  // Progress stops before either outcome is reported.
  helper->StopProgress();
  if (!piped) {
    Log.error("error recording RTP packets", {{"error", piped.error()}});
    helper->ReportError(piped.error().wrap("error running pipeline"));
    return;
  }
  helper->ReportResult("");
}

}  // namespace tarvo::kinds::gstreamer
