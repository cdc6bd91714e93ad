#include "testing/kinds/spot-host/component.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "corelib/core/task.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/control/control_client.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/estop/estop_client.h"
#include "internal/spot/client/images/image_client.h"
#include "internal/spot/client/keepalive/keepalive_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/pointcloud/pointcloud_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/http/http_client.h"
#include "internal/spot/client/spotcam/spotcam_client.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/client/world/world_client.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/spot_json.h"
#include "testing/kinds/spot-host/gates.h"

namespace tarvo::kinds::spot_host {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRedialRequiredTopic = "diagnostics/redialRequired";
// The budget of the directory removals when the host stops.
constexpr auto kUnregisterBudget = 5s;

std::string Text(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One hosted sub-client as the redial sees it.
struct Hosted {
  std::string name;
  std::function<Status()> dial;
};

}  // namespace

Settings ReadSettings(const nlohmann::json& j) {
  Settings s;
  if (!j.is_object()) {
    return s;
  }
  s.address = Text(j, "address");
  if (const auto it = j.find("spotcamStream"); it != j.end() && it->is_boolean()) {
    s.spotcam_stream = it->get<bool>();
  }
  s.root_ca = Text(j, "rootCA");
  s.username = Text(j, "username");
  s.password = Text(j, "password");
  if (const auto it = j.find("clients"); it != j.end() && it->is_array()) {
    s.clients.clear();
    for (const auto& name : *it) {
      if (name.is_string()) {
        s.clients.push_back(name.get<std::string>());
      }
    }
  }
  if (const auto it = j.find("estop"); it != j.end() && it->is_object()) {
    s.estop_role = Text(*it, "role");
    if (const auto edit = it->find("editConfig"); edit != it->end() && edit->is_boolean()) {
      s.estop_edit_config = edit->get<bool>();
    }
  }
  if (const auto it = j.find("redialBackoffMs"); it != j.end() && it->is_number_integer() && it->get<int>() >= 0) {
    s.redial_backoff = std::chrono::milliseconds(it->get<int>());
  }
  s.daq_directory = Text(j, "dataAcquisitionUploadDirectory");
  if (const auto it = j.find("thermalImageTypes"); it != j.end() && it->is_array()) {
    s.thermal_image_types.clear();
    for (const auto& t : *it) {
      if (t.is_string()) {
        s.thermal_image_types.push_back(t.get<std::string>());
      }
    }
  }
  s.daq_download = j.value("automaticallyDownloadNewData", false);
  if (const auto it = j.find("downloadNewDataPeriod"); it != j.end() && it->is_number_integer() && it->get<int>() > 0) {
    s.daq_period = std::chrono::milliseconds(it->get<int>());
  }
  if (const auto it = j.find("automaticDownloadFileAttributes"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) {
        s.daq_attributes[k] = v.get<std::string>();
      }
    }
  }
  if (const auto it = j.find("registerServices"); it != j.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_object()) {
        s.registrations.push_back({Text(r, "name"), Text(r, "ip"), r.value("port", 0)});
      }
    }
  }
  return s;
}

Status SpotHost::Run(const Context& ctx) {
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  const auto base_log = dependency::Get<logging::Logger>(ctx);
  const logging::Logger log = base_log ? *base_log : logging::Nop();
  const auto hosts = [&](std::string_view name) {
    return std::find(settings_.clients.begin(), settings_.clients.end(), name) != settings_.clients.end();
  };

  // Redial requests go to one worker, which applies the rule.
  auto redial_requests = std::make_shared<core::Channel<std::monostate>>();
  const auto redial =
      spot::NewRedialClient([redial_requests] { (void)redial_requests->send(std::monostate{}); }, log);

  auto auth = spot::NewAuthClient(settings_.address, log,
                                  settings_.root_ca.empty() ? std::string(spot::EmbeddedRobotCA()) : settings_.root_ca);
  if (!auth) {
    log.error("error creating spot client", {{"err", auth.error()}});
    return Fail(auth.error(), "error creating spot client");
  }
  if (auto in = (*auth)->Authenticate(ctx, settings_.username, settings_.password); !in) {
    log.error("failed to authenticate with spot with fatal error; exiting", {{"err", in.error()}});
    return in;
  }
  auto id = (*auth)->ID(ctx);
  if (!id) {
    log.warn("could not get spot robot ID", {{"err", id.error()}});
    return Fail(std::move(id.error()));
  }
  const spot::DialFunc dial = [auth = *auth](std::string_view authority) { return auth->Dial(authority); };
  // The sub-clients publish through this component, which outlives them:
  // they are released before Run returns.
  const std::shared_ptr<spot::SpotSourcer> sourcer(std::shared_ptr<void>(), static_cast<spot::SpotSourcer*>(this));

  std::vector<Hosted> hosted;
  std::vector<std::function<Status()>> verify;
  std::shared_ptr<spot::TimeClient> time;
  std::shared_ptr<spot::DirectoryClient> directory;
  std::shared_ptr<spot::KeepAliveClient> keepalive;
  std::shared_ptr<spot::ImageClient> images;
  std::shared_ptr<spot::WorldClient> world;
  std::shared_ptr<spot::PointCloudClient> pointcloud;
  std::shared_ptr<spot::DataAcquisitionClient> daq;
  std::shared_ptr<spot::LeaseClient> lease;
  std::shared_ptr<spot::EstopClient> estop;
  std::shared_ptr<spot::ControlClient> control;
  std::shared_ptr<spot::SpotcamClient> spotcam;
  const auto made = [&](const char* name, auto client) -> Status {
    if (!client) {
      log.error("error creating spot clients", {{"err", client.error()}, {"client", name}});
      return Fail(client.error(), "error creating spot clients");
    }
    auto c = *client;
    c->SetRedialClient(redial);
    hosted.push_back({name, [c] { return c->Dial(); }});
    verify.push_back([c] { return c->VerifyCallbacks(); });
    return Ok();
  };
  if (hosts("time")) {
    auto client = spot::NewTimeClient(dial, log);
    if (auto s = made("time", client); !s) {
      return s;
    }
    time = *client;
  }
  if (hosts("directory")) {
    auto client = spot::NewDirectoryClient(time, dial, log);
    if (auto s = made("directory", client); !s) {
      return s;
    }
    directory = *client;
  }
  if (hosts("keepalive")) {
    auto client = spot::NewKeepAliveClient(sourcer, dial, log);
    if (auto s = made("keepalive", client); !s) {
      return s;
    }
    keepalive = *client;
  }
  if (hosts("images")) {
    auto client = spot::NewImageClient(directory, dial, log);
    if (auto s = made("images", client); !s) {
      return s;
    }
    images = *client;
  }
  if (hosts("world")) {
    auto client = spot::NewWorldClient(dial, log);
    if (auto s = made("world", client); !s) {
      return s;
    }
    world = *client;
  }
  if (hosts("pointcloud")) {
    auto client = spot::NewPointCloudClient(dial, sourcer, log);
    if (auto s = made("pointcloud", client); !s) {
      return s;
    }
    pointcloud = *client;
  }
  if (hosts("dataAcquisition")) {
    auto client = spot::NewDataAcquisitionClient(ctx, time, sourcer, dial, settings_.daq_directory,
                                                 settings_.thermal_image_types, log);
    if (auto s = made("dataAcquisition", client); !s) {
      return s;
    }
    daq = *client;
  }
  if (hosts("lease") || hosts("control")) {
    auto client = spot::NewLeaseClient(ctx, time, dial, sourcer, log);
    if (auto s = made("lease", client); !s) {
      return s;
    }
    lease = *client;
  }
  if (hosts("estop") || hosts("control")) {
    if (settings_.estop_role.empty()) {
      log.warn(
          "no E-Stop role specified in configuration; agent will attempt to assume PDB_rooted role if register "
          "endpoint is requested");
    }
    if (settings_.estop_edit_config) {
      log.warn("edit estop config permissions provided");
    }
    auto client = spot::NewEstopClient(ctx, std::string(spot::kClientName), settings_.estop_role,
                                       settings_.estop_edit_config, dial, sourcer, log);
    if (auto s = made("estop", client); !s) {
      return s;
    }
    estop = *client;
  }
  if (hosts("control")) {
    control = spot::NewControlClient(estop, lease, spot::kControlPublishPeriod, sourcer, log);
  }
  if (hosts("spotcam")) {
    spot::SpotcamClientSettings cam;
    cam.dial = dial;
    cam.sourcer = sourcer;
    cam.log = log;
    cam.httpClient = spot::NewHttpClient([auth = *auth] { return auth->GetToken(); }, "https://" + settings_.address, log,
                                         settings_.root_ca.empty() ? std::string(spot::EmbeddedRobotCA())
                                                                   : settings_.root_ca);
    auto client = spot::NewSpotcamClient(ctx, std::move(cam));
    if (client) {
      // Until the command and docking clients are hosted: functions that
      // refuse to move the robot.
      (*client)->SetGoToFunc([](const Context&, const std::string&, const bosdyn::api::SE2Pose&,
                                std::chrono::nanoseconds) { return Status(Fail("no command client hosted")); });
      (*client)->SetIsUndockedFunc([](const Context&) { return Result<bool>(Fail("no docking client hosted")); });
    }
    if (auto s = made("spotcam", client); !s) {
      return s;
    }
    spotcam = *client;
  }
  for (std::size_t i = 0; i < verify.size(); ++i) {
    if (auto s = verify[i](); !s) {
      log.error("error verifying subclient", {{"err", s.error()}, {"subClientName", hosted[i].name}});
      return s;
    }
  }
  if (time) {
    if (auto s = time->TimeSync(ctx); !s) {
      log.error("error on time sync", {{"err", s.error()}});
      return s;
    }
  }
  if (daq) {
    if (auto s = daq->Initialize(ctx); !s) {
      return s;
    }
  }

  TaskGroup tasks(ctx);
  tasks.spawn([&, gate = RedialGate(time::Now(), settings_.redial_backoff)](const Context& c) mutable {
    while (redial_requests->receive(c)) {
      if (!gate.Accept(time::Now())) {
        log.debug("redial back off not yet complete; ignoring redial request");
        continue;
      }
      log.warn("redialling...");
      SendTelemetryMessage(kRedialRequiredTopic, types::NewTelemetryMessage(types::NewValuePayload(nlohmann::json(true))));
      log.info("reauthenticating with spot...");
      if (auto in = (*auth)->Authenticate(ctx, settings_.username, settings_.password); !in) {
        log.error("failed to reauthenticate with spot", {{"err", in.error()}});
      } else {
        // Dials make no connection: each returns at once.
        for (const auto& client : hosted) {
          if (auto s = client.dial(); !s) {
            log.error("error dialing spot client", {{"err", s.error()}, {"client", client.name}});
          }
        }
        log.info("successfully reauthenticated with spot");
      }
      log.info("redial complete");
    }
  });
  if (keepalive) {
    AddSourceDefinition(std::string(spot::kKeepaliveStatusTopic), "{}");
    tasks.spawn([keepalive](const Context& c) { keepalive->PollStatus(c); });
  }
  if (spotcam) {
    AddSourceDefinition(std::string(spot::kLedBrightnessTopic), "{}");
    tasks.spawn([spotcam](const Context& c) { spotcam->SetStreamingToDefaultBitrateAtStartup(c); });
    tasks.spawn([spotcam](const Context& c) { spotcam->PollLEDBrightness(c); });
    if (settings_.spotcam_stream) {
      AddSourceDefinition("spotcam/streams/video", "{}");
      AddSourceDefinition("spotcam/streams/audio", "{}");
      tasks.spawn([spotcam, log](const Context& c) {
        if (auto started = spotcam->StartWebrtcStream(c); !started) {
          log.error("error starting spotcam webrtc stream", {{"err", started.error()}});
        }
        c.wait();
        (void)spotcam->StopWebrtcStream();
      });
    }
  }

  if (daq) {
    AddSourceDefinition(std::string(spot::kAlertTopic), "{}");
    if (settings_.daq_download) {
      tasks.spawn([daq, this](const Context& c) {
        daq->PollAndAutomaticallyDownloadNewData(c, settings_.daq_attributes, settings_.daq_period);
      });
    }
  }
  if (lease) {
    AddSourceDefinition(std::string(spot::kLeaseHeldTopic), "{}");
    AddSourceDefinition(std::string(spot::kLeaseLastAcquisitionTopic), "{}");
    tasks.spawn([lease](const Context& c) { lease->PublishLeaseStatus(c); });
  }
  if (estop) {
    for (auto topic : {spot::kEstopConfigTopic, spot::kEstopStatusTopic, spot::kEstopLastRegistrationTopic,
                       spot::kEstopRegisteredTopic}) {
      AddSourceDefinition(std::string(topic), "{}");
    }
    tasks.spawn([estop](const Context& c) { estop->PublishEstopInfo(c); });
  }
  if (control) {
    AddSourceDefinition(std::string(spot::kControlHeldTopic), "{}");
    tasks.spawn([control](const Context& c) { control->PublishControlStatus(c); });
  }

  const bosdyn::api::SoftwareVersion* version =
      id->software_release().has_version() ? &id->software_release().version() : nullptr;
  const spot::UIDFunc uid = [this] { return spot::ComponentUID{"spot-host", Root()}; };
  const spot::AddServiceFunc add = [this, version, &log](const std::string& name, types::CallableImp imp) {
    if (ServiceMeetsMinimumVersion(name, version, log)) {
      AddCallableDefinition(name, std::move(imp));
    }
  };
  if (time) {
    time->BootstrapTimeServiceDefinitions(uid, add);
  }
  if (images) {
    images->BootstrapServiceDefinitions(uid, add);
  }
  if (world) {
    world->BootstrapWorldServiceDefinitions(uid, add);
  }
  if (pointcloud) {
    pointcloud->BootstrapPointCloudServiceDefinitions(uid, add);
  }
  if (lease) {
    lease->BootstrapLeaseServiceDefinitions(uid, add);
  }
  if (estop) {
    estop->BootstrapEstopServiceDefinitions(uid, add);
  }
  if (control) {
    control->BootstrapServiceDefinitions(uid, add);
  }
  if (spotcam) {
    spotcam->BootstrapSpotcamServiceDefinitions(uid, add);
  }
  if (directory) {
    directory->BootstrapDirectoryServiceDefinitions(uid, add);
    for (const auto& r : settings_.registrations) {
      if (auto s = directory->RegisterServiceWithSpot(ctx, r.name, {r.ip, r.port}); !s) {
        log.error("error registering remote mission service servers", {{"err", s.error()}});
        tasks.stop();
        return s;
      }
    }
  }
  log.info("spot is ready");
  ctx.wait();
  tasks.stop();
  if (estop) {
    // The main loop has ended: the endpoint is removed on a budget of its
    // own, so the robot keeps no dead endpoint that holds its motors stopped.
    auto [budget, cancel] = WithDeadline(Context::Background(), core::SteadyClock::now() + kUnregisterBudget);
    (void)estop->DeregisterEndpoint(budget);
    cancel();
  }
  if (directory) {
    for (const auto& r : settings_.registrations) {
      auto [budget, cancel] = WithDeadline(Context::Background(), core::SteadyClock::now() + kUnregisterBudget);
      (void)directory->UnregisterServiceWithSpot(budget, r.name);
      cancel();
    }
  }
  return ctx.status();
}

Status SpotHost::Subscribe(const std::string& source) {
  AddSubscriber(source);
  return Ok();
}

void SpotHost::Unsubscribe(const std::string& source) { RemoveSubscriber(source); }

bool SpotHost::IsSubscribed(std::initializer_list<std::string_view> topics) {
  for (std::string_view topic : topics) {
    if (CheckForTopicSubscribers(std::string(topic))) {
      return true;
    }
  }
  return false;
}

void SpotHost::SendValueMessage(std::string_view topic, std::shared_ptr<const google::protobuf::Message> value,
                                const std::map<std::string, std::string>& metadata) {
  types::PayloadPtr payload = value ? spot::NewMessagePayload(*value) : types::NewValuePayload(std::monostate{});
  SendTelemetryMessage(std::string(topic), types::NewTelemetryMessage(std::move(payload), metadata));
}

void SpotHost::SendPlainValue(std::string_view topic, const nlohmann::json& value) {
  SendTelemetryMessage(std::string(topic), types::NewTelemetryMessage(types::NewValuePayload(value)));
}

}  // namespace tarvo::kinds::spot_host
