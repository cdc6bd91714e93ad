#include "internal/components/int/leica/component.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/leica/stubs.h"

namespace tarvo::kinds::leica {

namespace {

// A text member of the settings object; a value of another type counts as
// absent.
const std::string* TextMember(const nlohmann::json& settings, const char* key) {
  if (!settings.is_object()) {
    return nullptr;
  }
  const auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) {
    return nullptr;
  }
  return it->get_ptr<const std::string*>();
}

}  // namespace

C::C(Options options)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions()
                                    .Logs("starting leica controller", "", "stopping leica component...",
                                          "stopped leica component")
                                    .StartedByKind()),
      options_(std::move(options)) {}

C::~C() {
  std::vector<std::unique_ptr<core::PeriodicTask>> pollers;
  std::unique_ptr<core::Timer> watchdog;
  {
    const core::MutexLock lock(mu_);
    cancel_();
    pollers = std::move(pollers_);
    watchdog = std::move(watchdog_);
  }
  pollers.clear();
  if (watchdog != nullptr) {
    watchdog->stop();
  }
}

Settings C::CurrentSettings() {
  const core::MutexLock lock(mu_);
  return settings_;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json& settings = config.Settings != nullptr ? *config.Settings : none;
  const core::MutexLock lock(mu_);
  if (const std::string* name = TextMember(settings, "name"); name != nullptr && !name->empty()) {
    settings_.name = *name;
    SetInstanceName(*name);
  }
  // Any text is the host, the empty one too; only a missing or non-text
  // value gives the default.
  const std::string* address = TextMember(settings, "address");
  settings_.address = address != nullptr ? *address : kDefaultAddress;
  if (const std::string* directory = TextMember(settings, "downloadDirectory"); directory != nullptr) {
    settings_.download_directory = *directory;
  }
  if (const std::string* fingerprint = TextMember(settings, "certificateFingerprint"); fingerprint != nullptr) {
    settings_.certificate_fingerprint = *fingerprint;
  }
  return Ok();
}

Status C::PrepareStart(const Context& ctx) {
  if (!Configured()) {
    return Ok();  // the start is refused for want of a configuration
  }
  std::string directory;
  {
    const core::MutexLock lock(mu_);
    if (settings_.download_directory.empty()) {
      settings_.download_directory =
          (std::filesystem::path(dependency::Get<types::Paths>(ctx)->Cache()) / kDownloadBelowCache).string();
    }
    directory = settings_.download_directory;
  }
  Log.debug("creating download directory...", {{"downloadDirectory", directory}});
  if (Status made = files::MkdirAll(directory, 0755); !made) {
    Log.error("error creating download directory",
              {{logging::kErrorFieldName, made.error()}, {"downloadDirectory", directory}});
    return made;
  }
  Log.debug("successfully created download directory");
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  auto [run, cancel] = WithCancel(ctx);
  {
    const core::MutexLock lock(mu_);
    cancel_ = cancel;
  }
  if (Status dialed = dialBlkArc(run); !dialed) {
    return dialed;
  }
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  BootstrapServiceDefinitions();
  SetStateIf(types::v1::ComponentStarting, types::v1::ComponentStarted);
  defineTopics();
  startPollers(run);
  return Ok();
}

void C::OnStop() {
  std::vector<std::unique_ptr<core::PeriodicTask>> pollers;
  std::unique_ptr<core::Timer> watchdog;
  {
    const core::MutexLock lock(mu_);
    cancel_();
    pollers = std::move(pollers_);
    watchdog = std::move(watchdog_);
  }
  // Each stop waits for a pass under way.
  for (auto& poller : pollers) {
    poller->stop();
  }
  if (watchdog != nullptr) {
    watchdog->stop();
  }
  // The channel goes with the last call that still holds the set.
  std::shared_ptr<const Stubs> stubs;
  {
    const core::MutexLock lock(mu_);
    stubs = std::move(stubs_);
  }
  ClearSourceDefinitions();
  ClearSubscribers();
  refreshDue();
}

Status C::Subscribe(const std::string& source) {
  Status subscribed = SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log,
                                             "can't subscribe; no such topic");
  refreshDue();
  return subscribed;
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
  refreshDue();
}

}  // namespace tarvo::kinds::leica
