#include "internal/components/int/docker/docker.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "corelib/core/mutex.h"
#include "internal/components/int/docker/ops.h"

namespace tarvo::kinds::docker {

namespace {

std::string StringOf(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string_view WithoutLeadingSlash(std::string_view name) {
  if (name.starts_with('/')) {
    name.remove_prefix(1);
  }
  return name;
}

std::vector<std::string> SplitAll(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto next = text.find(separator, start);
    parts.push_back(text.substr(start, next == std::string::npos ? std::string::npos : next - start));
    if (next == std::string::npos) {
      return parts;
    }
    start = next + 1;
  }
}

}  // namespace

std::vector<startupContainer> StartupContainersOf(const std::vector<containerSetting>& containers) {
  std::vector<startupContainer> out;
  out.reserve(containers.size());
  for (const auto& element : containers) {
    startupContainer entry;
    entry.Spec.Name = element.name;
    entry.Spec.Image = element.image;
    entry.Spec.Env = element.env;
    entry.Spec.Ports = element.ports;
    entry.Autostart = element.autostart;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<startupContainer> ReadStartupContainers(const nlohmann::json& containers) {
  nlohmann::json settings = nlohmann::json::object();
  settings["containers"] = containers;
  return StartupContainersOf(SettingsSpec().Read(settings).containers);
}

std::string ContainerName(const nlohmann::json& summary) {
  const auto names = summary.find("Names");
  if (names != summary.end() && names->is_array() && !names->empty() && names->front().is_string()) {
    return std::string(WithoutLeadingSlash(names->front().get_ref<const std::string&>()));
  }
  return StringOf(summary, "Id");
}

bool ValidContainerName(std::string_view name) {
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  return !name.empty() && alnum(name.front()) &&
         std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

namespace {

const settings::Spec<containerSetting>& ContainerSpec() {
  static const settings::Spec<containerSetting> spec{
      settings::String("name", &containerSetting::name)
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::String("image", &containerSetting::image)
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::StringList("env", &containerSetting::env)
          .Lenient()
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::StringList("ports", &containerSetting::ports)
          .Lenient()
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::Bool("autostart", &containerSetting::autostart)
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent)};
  return spec;
}

}  // namespace

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name).OnInvalid(settings::Policy::kSilent),
      settings::String("dockerHost", &Settings::dockerHost)
          .Default(kDefaultDockerHost)
          .MinLength(1)
          .Describe("The Docker Engine API address.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::ObjectList("containers", &Settings::containers, ContainerSpec())
          .Lenient()
          .Describe("The containers made, and started when autostart, at start.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent)};
  return spec;
}

C::C()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().StartedByKind().Logs(
                                    "starting docker source", "", "stopping docker component...",
                                    "stopped docker component")) {}

C::~C() {
  endRun();
}

std::string C::DockerHost() {
  const core::MutexLock lock(configLock_);
  return dockerHost;
}

std::vector<startupContainer> C::StartupContainers() {
  const core::MutexLock lock(configLock_);
  return startupContainers;
}

std::shared_ptr<Engine> C::client() {
  const core::MutexLock lock(clientLock_);
  return dockerAPIClient;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  const core::MutexLock lock(configLock_);
  // Every setting is silent, so the reading logs nothing (not even the
  // unknown members it leaves out, as no logger is given).
  auto settings = SettingsSpec().Read(config.Settings);
  if (!settings.name.empty()) {
    SetInstanceName(settings.name);
  }
  startupContainers = StartupContainersOf(settings.containers);
  dockerHost = std::move(settings.dockerHost);
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  const std::string host = DockerHost();
  // What a run that ended with a failed worker left behind.
  endRun();
  {
    const core::WriterLock lock(knownContainersLock);
    knownContainers = std::make_unique<std::map<std::string, std::shared_ptr<containerSummary>>>();
  }

  auto engine = [&]() -> Result<std::shared_ptr<Engine>> {
    auto options = OptionsFromEnvironment();
    if (!options) {
      return Fail(std::move(options).error());
    }
    if (auto applied = ApplyHost(*options, host); !applied) {
      return Fail(std::move(applied).error());
    }
    return Engine::New(*options);
  }();
  if (!engine) {
    Log.error("failed to set up docker client", {{"error", engine.error().what()}});
    return Fail(std::move(engine).error());
  }
  {
    const core::MutexLock lock(clientLock_);
    dockerAPIClient = std::move(*engine);
  }

  // The services first: the worker registers per-container ones.
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  Ops::bootstrapServiceDefinitions(*this);

  {
    const core::MutexLock lock(runLock_);
    workerWG = std::make_unique<TaskGroup>(ctx);
    workerWG->spawn([this](const Context& worker) { Ops::runWorker(*this, worker); });
    workerWG->spawn([this](const Context& worker) { Ops::runStartupContainers(*this, worker); });
  }
  return Ok();
}

void C::endRun() {
  std::unique_ptr<TaskGroup> tasks;
  {
    const core::MutexLock lock(runLock_);
    tasks = std::move(workerWG);
  }
  if (tasks != nullptr) {
    tasks->stop();
  }
  const core::WriterLock lock(knownContainersLock);
  knownContainers.reset();
}

void C::StopRefused() {
  if (State() == types::v1::ComponentFailed) {
    endRun();
  }
}

void C::OnStop() {
  endRun();
  ClearSourceDefinitions();
  ClearSubscribers();
}

Result<nlohmann::json> C::Ops::lookupContainerByName(C& c, const Context& ctx, const std::string& name) {
  auto engine = c.client();
  if (engine == nullptr) {
    return Fail("no such container");
  }
  auto containers = engine->ContainerList(ctx);
  if (!containers) {
    return Fail(std::move(containers).error());
  }
  const std::string_view wanted = WithoutLeadingSlash(name);
  if (containers->is_array()) {
    for (const auto& container : *containers) {
      const auto names = container.find("Names");
      if (names == container.end() || !names->is_array()) {
        continue;
      }
      for (const auto& listed : *names) {
        if (listed.is_string() && WithoutLeadingSlash(listed.get_ref<const std::string&>()) == wanted) {
          return container;
        }
      }
    }
  }
  return Fail("no such container");
}

Result<bool> C::Ops::lookupImage(C& c, const Context& ctx, const std::string& reference) {
  auto images = c.client()->ImageList(ctx);
  if (!images) {
    return Fail(std::move(images).error());
  }
  if (images->is_array()) {
    for (const auto& image : *images) {
      const auto tags = image.find("RepoTags");
      if (tags == image.end() || !tags->is_array()) {
        continue;
      }
      for (const auto& tag : *tags) {
        if (tag.is_string() && tag.get_ref<const std::string&>() == reference) {
          return true;
        }
      }
    }
  }
  return false;
}

Status C::Ops::pullImage(C& c, const Context& ctx, const std::string& reference) {
  auto progress = c.client()->ImagePull(ctx, reference);
  if (!progress) {
    return Fail(std::move(progress).error());
  }
  // The pull has ended when its progress stream has.
  std::array<char, 16384> buf{};
  for (;;) {
    auto n = (*progress)->Read(buf.data(), buf.size());
    if (!n) {
      (*progress)->Close();
      return Fail(std::move(n).error());
    }
    if (*n == 0) {
      break;
    }
  }
  (*progress)->Close();
  return Ok();
}

Status C::Ops::createContainer(C& c, const Context& ctx, const containerSpec& spec) {
  auto present = lookupImage(c, ctx, spec.Image);
  if (!present) {
    return Fail(std::move(present).error());
  }
  if (!*present) {
    if (auto pulled = pullImage(c, ctx, spec.Image); !pulled) {
      return pulled;
    }
  }
  nlohmann::json config = {{"Image", spec.Image}};
  if (!spec.Env.empty()) {
    config["Env"] = spec.Env;
  }
  nlohmann::json hostConfig = nlohmann::json::object();
  for (const auto& entry : spec.Ports) {
    const auto parts = SplitAll(entry, ':');
    if (parts.size() > 2) {
      continue;
    }
    const std::string& hostPort = parts.front();
    const std::string& containerPort = parts.back();
    auto port = ParseContainerPort(containerPort);
    if (!port) {
      c.Log.warn("skipping invalid container port", {{"error", port.error().what()}, {"port", containerPort}});
      continue;
    }
    config["ExposedPorts"][*port] = nlohmann::json::object();
    hostConfig["PortBindings"][*port].push_back({{"HostIp", "0.0.0.0"}, {"HostPort", hostPort}});
  }
  return c.client()->ContainerCreate(ctx, spec.Name, std::move(config), std::move(hostConfig));
}

Status C::Ops::startContainerByName(C& c, const Context& ctx, const std::string& name) {
  auto container = lookupContainerByName(c, ctx, name);
  if (!container) {
    return Fail(std::move(container).error());
  }
  return c.client()->ContainerStart(ctx, container->value("Id", std::string()));
}

void C::Ops::runStartupContainers(C& c, const Context& ctx) {
  for (const auto& entry : c.StartupContainers()) {
    if (ctx.done()) {
      return;
    }
    if (!lookupContainerByName(c, ctx, entry.Spec.Name)) {
      if (auto created = createContainer(c, ctx, entry.Spec); !created) {
        c.Log.error("failed to create container", {{"error", created.error().what()}, {"name", entry.Spec.Name}});
        continue;
      }
    }
    if (entry.Autostart) {
      if (auto started = startContainerByName(c, ctx, entry.Spec.Name); !started) {
        c.Log.error("failed to start container", {{"error", started.error().what()}, {"name", entry.Spec.Name}});
      }
    }
  }
}

}  // namespace tarvo::kinds::docker
