/*
 * Turns one robot's settings into a running client and bridges that client to the component's
 * topics and services. Configuration fills settings_, the start preparation settles the upload
 * directory in them, and the start works from a copy to build the client, declare the topics and
 * spawn the polling task. Messages flow back through callbacks handed to the client, which pass
 * them on to face_. Stopping cancels the run's context, then waits for the task. mu_ guards the
 * settings, client, cancel function and task group shared by these steps.
 */
#include "internal/components/int/anybotics/component.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/anybotics/client/services.h"

namespace tarvo::kinds::anybotics {

namespace {

namespace client = ::tarvo::anybotics;

// Must stay relative: joining an absolute path with the / operator would discard the cache
// directory. A cache of /c gives /c/data/raw/anymal.
constexpr char kUploadDataBelowCache[] = "data/raw/anymal";

// Dumps the list as JSON text so the log field holds an array, not a quoted string; an empty list
// gives an empty array.
logging::RawJson Formats(const std::vector<std::string>& formats) {
  return logging::RawJson{canonical_json::LenientDump(nlohmann::json(formats))};
}

}  // namespace

std::shared_ptr<const schema::JsonType> EventSchema() { return integration::TypeOnlySchema("object"); }

std::shared_ptr<const schema::JsonType> HeldSchema() { return integration::TypeOnlySchema("boolean"); }

C::C(Options options) : LifecycleComponent(kKind), options_(std::move(options)) {}

C::~C() {
  // Null if no run was stored or OnStop has already taken the group. It is moved out under the
  // lock and stopped after release, so mu_ is not held while the task winds down.
  std::unique_ptr<core::TaskGroup> data;
  {
    const core::MutexLock lock(mu_);
    data = std::move(data_);
  }
  if (data != nullptr) {
    data->stop();
  }
}

::tarvo::anybotics::Settings C::CurrentSettings() {
  const core::MutexLock lock(mu_);
  return settings_;
}

std::shared_ptr<client::AnymalClient> C::Client() {
  const core::MutexLock lock(mu_);
  return client_;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  // Gives Configure a null JSON value to refer to when the configuration carries no settings.
  const nlohmann::json none;
  const core::MutexLock lock(mu_);
  const Status configured =
      ::tarvo::anybotics::Configure(config.Settings != nullptr ? *config.Settings : none, settings_, Log);
  // Applied before the status is returned, so a name that was read counts even when configuring
  // fails. An empty name leaves the instance name alone.
  if (!settings_.name.empty()) {
    SetInstanceName(settings_.name);
  }
  return configured;
}

Status C::PrepareStart(const Context& ctx) {
  if (!Configured()) {
    return Ok();  // the start is refused for want of a configuration
  }
  std::string directory;
  {
    const core::MutexLock lock(mu_);
    // The default is written back to settings_, where OnStart's copy picks it up. Later starts
    // find it filled in and keep it.
    if (settings_.upload_data_directory.empty()) {
      settings_.upload_data_directory =
          (std::filesystem::path(dependency::Get<types::Paths>(ctx)->Cache()) / kUploadDataBelowCache).string();
    }
    directory = settings_.upload_data_directory;
  }
  if (Status made = files::MkdirAll(directory, 0755); !made) {
    return Fail(made.error(), "unable to create upload data directory: {}", directory);
  }
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  ::tarvo::anybotics::Settings settings;
  {
    const core::MutexLock lock(mu_);
    settings = settings_;
  }
  Log.info("starting anymal component", {{"thermal-inspection-output-formats", Formats(settings.thermal_image_types)}});
  // The client and the data task both run under this derived context, so one cancel ends both.
  auto [run_ctx, cancel] = WithCancel(ctx);
  client::ClientConfig config;
  config.address = settings.address;
  config.robot_name = settings.robot_name;
  config.cert_path = settings.cert_path;
  config.key_path = settings.key_path;
  config.ca_cert_path = settings.ca_cert_path;
  config.resource_dir = options_.resource_dir;
  config.upload_data_directory = settings.upload_data_directory;
  // This callback and those below capture this, so the component must outlive every call the
  // client makes to them.
  config.send_message = [this](const std::string& topic, types::PayloadValue value) { Send(topic, std::move(value)); };
  config.log = Log;
  config.thermal_image_types = settings.thermal_image_types;
  config.is_simulation = settings.is_simulation;
  config.send_telemetry = [this](const std::string& topic, types::TelemetryMessagePtr message) {
    face_.SendTelemetryMessage(topic, message);
  };
  config.advertise_topic = [this](const std::string& topic, const std::string& schema) {
    face_.AddTopicDocument(this, topic, schema);
  };
  // The name is read at each call, so a later rename shows; an instance named dog gives /dog.
  config.address_prefix = [this] {
    std::string prefix = "/";
    prefix += InstanceName();
    return prefix;
  };
  config.room_client = options_.room_client;
  auto made = client::NewAnymalClient(run_ctx, std::move(config));
  if (!made) {
    cancel();
    Log.error("error creating new anymal client", {{logging::kErrorFieldName, made.error()}});
    return Fail(std::move(made.error()));
  }
  std::shared_ptr<client::AnymalClient> anymal = std::move(*made);
  auto data = std::make_unique<core::TaskGroup>(run_ctx, "anymal-data");
  {
    const core::MutexLock lock(mu_);
    client_ = anymal;
    cancel_ = cancel;
  }
  // Set before the topics are declared, so Subscribe's state check already passes once they exist.
  SetStateIf(types::v1::ComponentStarting, types::v1::ComponentStarted);
  const std::string instance = InstanceName();
  for (const integration::Topic& topic : kTopics) {
    topic.Declare(face_, this, instance);
  }
  // The task holds its own reference to the client, keeping it alive even if client_ is replaced.
  // If spawning fails, the state has already moved to started and must be turned to failed here.
  if (Status spawned = data->spawn("anymal-data", [anymal](const Context& task_ctx) { anymal->PollData(task_ctx); });
      !spawned) {
    cancel();
    Log.error("error starting anymal data task", {{logging::kErrorFieldName, spawned.error()}});
    SetStateIf(types::v1::ComponentStarted, types::v1::ComponentFailed);
    return Fail(std::move(spawned.error()));
  }
  {
    const core::MutexLock lock(mu_);
    data_ = std::move(data);
  }
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  client::BootstrapAnymalServiceDefinitions(
      anymal, [this] { return InstanceName(); },
      [this](const std::string& name, types::CallableImp callable) {
        face_.AddServiceDocuments(this, name, std::move(callable.Definition->Schema.RequestSchema),
                                  std::move(callable.Definition->Schema.ResponseSchema), std::move(callable.Imp));
      });
  Log.info("finished starting anymal component");
  return Ok();
}

void C::OnStop() {
  Log.info("stopping anymal component...");
  ClearSourceDefinitions();
  ClearSubscribers();
  std::unique_ptr<core::TaskGroup> data;
  {
    const core::MutexLock lock(mu_);
    // Must come before the wait below, since the cancelled context is what tells the polling task
    // to end.
    cancel_();
    data = std::move(data_);
  }
  if (data != nullptr) {
    data->wait();
  }
}

void C::AfterStop() { Log.info("stopped anymal component"); }

void C::Send(const std::string& topic, types::PayloadValue value) {
  // The builder refers to the parameter and moves out of it, so it may run only during this call
  // and only once.
  face_.SendLazyTelemetryMessage(
      topic, [&value] { return types::NewTelemetryMessage(types::NewValuePayload(std::move(value))); });
}

// The source is passed on whole, query included: state/state?x=1 is subscribed under exactly that
// text.
Status C::Subscribe(const std::string& source) {
  if (State() != types::v1::ComponentStarted) {
    return Fail("can't subscribe; component not started");
  }
  return SubscribeDefinedSource(true, kKind, source, Log, "can't subscribe; no such topic");
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

}  // namespace tarvo::kinds::anybotics
