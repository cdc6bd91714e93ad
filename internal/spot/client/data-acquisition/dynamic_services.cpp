// One service per capability the robot lists: its data sources, the sources
// of its image services and the models of its network compute servers.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/periodic.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/integration/face.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/spot/client/data-acquisition/daq_core.h"
#include "internal/spot/client/data-acquisition/schema-generator/schema_generator.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot::daq {

namespace {

namespace api = bosdyn::api;
using json = nlohmann::json;

// The body of a call of a capability's service.
struct DynamicRequest {
  std::string ActionName;
  std::string GroupName;
  FileAttributes Attributes;
  api::DictParam CustomParams;
  // Network compute only: the images the model runs on.
  std::vector<api::ImageSourceAndService> ImageSources;
};

// Reads the body; custom parameters and images in protobuf's JSON mapping,
// members those messages do not have refused.
Result<DynamicRequest> DecodeDynamicRequest(const std::string& payload, bool network_compute) {
  // A parse failure comes back as a discarded value and is told apart from the valid document
  // null, which passes on to the next check.
  const json body = canonical_json::ParseOrDiscarded(payload);
  if (body.is_discarded()) {
    return Fail("request is not JSON");
  }
  DynamicRequest out;
  if (body.is_null()) {
    return out;
  }
  if (!body.is_object()) {
    return Fail("request must be a JSON object");
  }
  if (auto s = ReadString(body, "actionName", out.ActionName); !s) {
    return Fail(std::move(s.error()));
  }
  if (auto s = ReadString(body, "groupName", out.GroupName); !s) {
    return Fail(std::move(s.error()));
  }
  if (const auto it = body.find("attributes"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("\"attributes\" must be an object of texts");
    }
    // The object must be flat: {"site": "A"} is taken, while {"level": 2} refuses the whole
    // request, since numbers are not turned into texts.
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) {
        return Fail("\"attributes\" must be an object of texts");
      }
      out.Attributes[k] = v.get<std::string>();
    }
  }
  if (const auto it = body.find("customParams"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("\"customParams\" must be an object");
    }
    // The caller sends the bare map of names, but DictParam keeps that map in its member "values",
    // so it is wrapped before parsing: {"count": {"intValue": {"value": 3}}} becomes {"values":
    // {"count": {"intValue": {"value": 3}}}}.
    if (auto s = UnmarshalProtoJSON(json{{"values", *it}}.dump(), out.CustomParams); !s) {
      return Fail(std::move(s.error()), "\"customParams\"");
    }
  }
  // For data and image services the member is not looked into, so there a malformed "imageSources"
  // is ignored and not refused.
  if (const auto it = body.find("imageSources"); network_compute && it != body.end() && !it->is_null()) {
    if (!it->is_array()) {
      return Fail("\"imageSources\" must be an array");
    }
    for (const auto& item : *it) {
      api::ImageSourceAndService image;
      // Each element is turned back into text and parsed on its own; the first one that does not
      // fit ends the request, and the images read before it are dropped with out.
      if (auto s = UnmarshalProtoJSON(item.dump(), image); !s) {
        return Fail(std::move(s.error()), "\"imageSources\"");
      }
      out.ImageSources.push_back(std::move(image));
    }
  }
  return out;
}

std::string WithoutBlanks(std::string path) {
  // remove shifts the kept characters to the front and erase cuts off the rest:
  // "data/dataServices/Front Cam" becomes "data/dataServices/FrontCam". Tabs and other white space
  // stay.
  path.erase(std::remove(path.begin(), path.end(), ' '), path.end());
  return path;
}

// The request document of a capability's service.
std::shared_ptr<const schema::JsonType> RequestSchema(const api::DictParam::Spec* params, bool network_compute) {
  // The property names must match those DecodeDynamicRequest looks up; a member added on one side
  // needs its counterpart on the other. A null params is allowed and passed on to CreateSchemas.
  schema::JsonObject body = schema::JsonObject()
                                .WithProperty("actionName", schema::JsonString())
                                .WithProperty("groupName", schema::JsonString())
                                .WithProperty("attributes", schema::JsonObject())
                                .WithProperty("customParams", schema_generator::CreateSchemas(params));
  if (network_compute) {
    body = body.WithProperty("imageSources", schema::JsonArray<json>());
  }
  return std::make_shared<const schema::JsonObject>(std::move(body));
}

// What a capability's service runs: the built request, its progress text
// and its failure text.
struct Capture {
  // The request is passed as mutable so that build can move the parameters and images out of it;
  // after the call it is used up.
  std::function<Result<api::AcquireDataRequest>(Core& core, DynamicRequest& request)> build;
  std::string progress;
  std::string failure;
  // The data and image services leave this out of their initializer lists and so get false; the
  // network compute ones end theirs with true.
  bool network_compute = false;
};

// The request is read before the client is looked for: a call that finds
// the client gone with a body it refuses is answered the refusal.
types::CallableHandler Handler(tarvo::core::WeakRef<Core> weak, Capture capture) {
  // The handler keeps only the weak reference, so an offered service does not by itself keep the
  // Core alive. The lambda is not mutable: capture stays unchanged and serves call after call.
  return [weak = std::move(weak), capture = std::move(capture)](
             const Context& ctx, std::shared_ptr<types::CallableRequest> request,
             types::CallableResponseQueue responses) {
    const integration::ServiceCall call(ctx, request, std::move(responses));
    const std::string& payload = call.Payload();
    // No payload at all is refused here, whereas a payload holding the text null is decoded into
    // an empty request.
    if (payload.empty()) {
      call.Fail("invalid request");
      return;
    }
    auto decoded = DecodeDynamicRequest(payload, capture.network_compute);
    if (!decoded) {
      call.Fail("failed to unmarshal request; err: " + decoded.error().what());
      return;
    }
    // self is held to the end of the call, so the Core stays alive through the build and the whole
    // acquisition.
    auto self = weak.lock();
    if (!self) {
      call.Fail("data acquisition client is gone");
      return;
    }
    auto built = capture.build(*self, *decoded);
    if (!built) {
      call.Fail("failed to create request");
      return;
    }
    // This has to come before the acquisition, which moves the built request away.
    if (capture.network_compute) {
      self->Log().debug("built request for network compute service", {{"request", TextForm(*built)}});
    }
    auto helper = call.Reporter();
    helper->SetProgressMessage(capture.progress);
    Status done = self->AcquireDataAndWait(ctx, std::move(*built), self->Log());
    // Progress is stopped before either outcome is reported, so both the error and the result
    // follow the last progress message.
    helper->StopProgress();
    if (!done) {
      helper->ReportError(std::move(done.error()).wrap(capture.failure));
      return;
    }
    helper->ReportResult("");
  };
}

// The capabilities already given a service, by their keys.
struct Known {
  std::set<std::string> data;
  std::set<std::string> image;
  std::set<std::string> network_compute;
};

// One round of polling: it reads the robot's list and offers what known does not hold yet. Nothing
// is withdrawn here when a capability leaves the list. If the list cannot be read, known stays as
// it was and the next round tries again.
void Pass(Core& core, const tarvo::core::WeakRef<Core>& weak, const Context& ctx, integration::Face& face,
          Known& known) {
  auto info = core.GetServiceInfo(ctx);
  if (!info) {
    core.Log().error("error getting service info to auto-add services", {{"err", info.error()}});
    return;
  }
  const auto register_service = [&](const std::string& joined, const api::DictParam::Spec* params, Capture capture) {
    // Copied first because the arguments of one call are evaluated in no fixed order, and one of
    // them moves capture away.
    const bool network_compute = capture.network_compute;
    // Blanks are taken out of the offered path only; the build functions hold the names as the
    // robot lists them, which is what the requests need.
    OfferService(face, &core, WithoutBlanks(joined), RequestSchema(params, network_compute),
                 EmptyResponseDocument(), Handler(weak, std::move(capture)));
  };
  const auto& capabilities = info->capabilities();

  for (const auto& data : capabilities.data_sources()) {
    if (known.data.contains(data.name())) {
      continue;
    }
    // The params pointer refers into info and is read only while the schema is built during this
    // call. The lambda outlives info and therefore owns a copy of the name.
    register_service("data/dataServices/" + data.name(), data.has_custom_params() ? &data.custom_params() : nullptr,
                     {[name = data.name()](Core& c, DynamicRequest& r) {
                        return c.CreateDataRequest(name, r.ActionName, r.GroupName, r.Attributes,
                                                   std::move(r.CustomParams));
                      },
                      "capturing data...", "unable to capture data"});
    // Recorded inside the loop, so a name listed twice in one reply is offered once.
    known.data.insert(data.name());
  }

  for (const auto& service : capabilities.image_sources()) {
    if (known.image.contains(service.service_name())) {
      continue;
    }
    for (const auto& source : service.image_sources()) {
      // A service "cams" with the sources "left" and "right" gives two paths,
      // data/imageServices/cams/left and data/imageServices/cams/right.
      register_service("data/imageServices/" + service.service_name() + "/" + source.name(),
                       source.has_custom_params() ? &source.custom_params() : nullptr,
                       {[service_name = service.service_name(), source_name = source.name()](Core& c,
                                                                                              DynamicRequest& r) {
                          return c.CreateImageRequest(service_name, source_name, r.ActionName, r.GroupName,
                                                      r.Attributes, std::move(r.CustomParams));
                        },
                        "capturing data...", "unable to capture data"});
    }
    // The key is the service, not the source, so it may be added only after the inner loop has
    // offered all its sources. Later rounds skip the service as a whole.
    known.image.insert(service.service_name());
  }

  for (const auto& server : capabilities.network_compute_sources()) {
    // A reference into info; capturing it by copy below gives the lambda a string of its own.
    const std::string& server_name = server.server_config().service_name();
    if (known.network_compute.contains(server_name)) {
      continue;
    }
    // A server that lists no models offers nothing, yet is recorded as known after the loop.
    for (const auto& model : server.models().data()) {
      register_service("data/networkComputeServices/" + server_name + "/" + model.model_name(),
                       model.has_custom_params() ? &model.custom_params() : nullptr,
                       {[server_name, model_name = model.model_name()](Core& c, DynamicRequest& r) {
                          return c.CreateNetworkComputeRequest(server_name, model_name, r.ActionName, r.GroupName,
                                                               r.Attributes, std::move(r.CustomParams),
                                                               std::move(r.ImageSources));
                        },
                        "calling network compute service...", "error calling network compute service", true});
    }
    known.network_compute.insert(server_name);
  }
}

}  // namespace

// Runs the first pass on the calling thread, then hands the later ones to the periodic task and
// blocks in the wait at the end. The task refers to core, weak, face and known by reference, so
// core, weak and face must outlive this call.
void PollAndOfferDynamicServices(Core& core, const tarvo::core::WeakRef<Core>& weak, const Context& ctx,
                                 integration::Face& face,
                                 std::chrono::nanoseconds period) {
  // Declared before the periodic task, so it is destroyed after it.
  Known known;
  Pass(core, weak, ctx, face, known);
  // Each pass runs after the one before has ended: known is theirs alone.
  const tarvo::core::PeriodicTask poll(ctx, "daq-services",
                                       std::chrono::duration_cast<tarvo::core::SteadyClock::duration>(period),
                                       [&](const Context& c) { Pass(core, weak, c, face, known); });
  // Returning would end the task and known with it, so the function stays here while polling goes
  // on.
  ctx.wait();
}

}  // namespace tarvo::spot::daq
