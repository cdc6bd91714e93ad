#include "internal/components/int/leica/component.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/leica/stubs.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::leica {

namespace {

// A setting that nothing refuses and nothing logs: an absent value, a null or
// a value of another type keeps what the record holds.
template <class Builder>
Builder Quiet(Builder setting) {
  return std::move(setting).OnMissing(settings::Policy::kSilent).OnInvalid(settings::Policy::kSilent);
}

// The kind's settings, read onto the record the last configuration left (see
// OnConfigure), so the record's initial values are the defaults. The name is
// taken only when it is not empty; any other text is taken as written.
const settings::Spec<Settings>& SettingsSpec() {
  using S = Settings;
  static const settings::Spec<S> spec{
      Quiet(settings::String("name", &S::name).MinLength(1)),
      Quiet(settings::String("address", &S::address)),
      Quiet(settings::String("downloadDirectory", &S::download_directory)),
      Quiet(settings::String("certificateFingerprint", &S::certificate_fingerprint)),
  };
  return spec;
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
  static const nlohmann::json kNone = nlohmann::json::object();
  // Settings that are no object read as none.
  const nlohmann::json& given = config.Settings != nullptr && config.Settings->is_object() ? *config.Settings : kNone;
  const core::MutexLock lock(mu_);
  // A setting not given keeps its last value, but for the address, which
  // starts from the scanner's default every time.
  Settings last = settings_;
  last.address = Settings{}.address;
  auto read = SettingsSpec().DecodeOnto(given, std::move(last), Log);
  settings_ = std::move(read.value);
  if (read.given("name")) {
    SetInstanceName(settings_.name);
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
