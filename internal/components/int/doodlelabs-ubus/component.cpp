/*
 * Runs one radio from settings to shutdown. Run parses the settings, builds the ubus client and
 * the readers on top of it, files services and topics, and then waits for its context to end.
 * Meanwhile the device reader polls the radio into a cache, and a ticker sends samples of that
 * cache to the subscribed topics. Without a radio address the client and the reader stay null, and
 * the component still runs with its topics declared. A lost login arrives in stopWith, which
 * records the cause and cancels the run.
 */
#include "internal/components/int/doodlelabs-ubus/component.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "internal/shared/integration/robot.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/strings/quote.h"
#include "internal/components/int/doodlelabs-ubus/services.h"
#include "internal/config/helpers/device_login.h"
#include "internal/doodlelabs/topics.h"
#include "internal/shared/http/device_trust.h"
#include "internal/shared/integration/session.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"

namespace tarvo::kinds::doodlelabs_ubus {

namespace {

// The live "radio" entry of the credentials store as the client sees it.
using StoredLogin = integration::LiveDeviceLogin<config::helpers::Credentials>;

}  // namespace

// Members are destroyed in reverse order of declaration, so uci_, reader_, wifiReader_ and
// readers_ go before ubusRC_, which they were built on. Keep that order when adding or moving
// fields.
C::~C() = default;

Status C::Run(const Context& ctx) {
  auto [run, cancel] = WithCancel(ctx);
  // Set before parseConfig, which hands out a callback that may end the run through stopWith and
  // so through cancel_.
  cancel_ = cancel;
  log_ = *dependency::Get<logging::Logger>(run);
  const integration::Robot robot = integration::RobotOf(run);
  face_.emplace(*this, nullptr, robot.project, robot.callsign,
                integration::Documents{.form = integration::DocumentForm::kDomain});
  if (auto parsed = parseConfig(run); !parsed) {
    cancel();
    return parsed;
  }
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  running_ = true;
  registerTelemetrySources(run);
  {
    // Changes staged before this run are dropped. This comes before the services are filed, so
    // nothing a handler of this run stages is wiped.
    core::MutexLock lock(radioConfigLock_);
    pending_.clear();
  }
  bootstrapServiceDefinitions(run);

  std::unique_ptr<core::PeriodicTask> polling;
  // parseConfig sets ubusRC_ and reader_ together or not at all, so this one check covers the use
  // of reader_ below as well.
  if (ubusRC_ != nullptr) {
    if (auto started = ubusRC_->startAuthWorker(run); !started) {
      // No login was tried: the system refused the worker's thread. The
      // first refused session asks for a login, which starts it again.
      log_.warn("radio login worker did not start (will start on demand)", {{"error", started.error()}});
    }
    polling = reader_->start(run);
  }
  // The loop only samples the cache and hands the messages on, so it runs
  // on the timer's callback.
  core::Ticker telemetry(doodlelabs::effectiveInterval(settings_.telemetryInterval), [this] { sendTelemetry(); });

  run.wait();
  // The ticker stops first because its callback reads reader_. Polling ends before the login
  // worker is waited for, since a poll whose session is refused may start that worker again.
  telemetry.stop();
  polling.reset();
  if (ubusRC_ != nullptr) {
    ubusRC_->waitAuthWorker();
  }
  core::MutexLock lock(causeMu_);
  // stopWith cancels the derived context and not ctx, so ctx may carry no error here; the recorded
  // cause therefore goes first.
  if (cause_) {
    return Fail(*cause_);
  }
  return ctx.status();
}

// The cause is stored before the cancel, so Run finds it when it wakes. A later call keeps the
// first cause and merely cancels again.
void C::stopWith(Error cause) {
  {
    core::MutexLock lock(causeMu_);
    if (!cause_) {
      cause_ = std::move(cause);
    }
  }
  cancel_();
}

Status C::parseConfig(const Context& ctx) {
  const auto config = dependency::Get<types::ComponentConfig>(ctx);
  auto parsed = doodlelabs::ParseSettings(config->Settings, log_);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  settings_ = std::move(*parsed);
  const auto& table = doodlelabs::models::Models();
  const auto found = table.find(settings_.model);
  if (found == table.end()) {
    return Fail("unknown radio model: {}; supported models: RM-1700", strings::QuoteText(settings_.model));
  }
  // Points into the model table instead of copying the entry, so the table has to outlive this
  // object.
  model_ = &found->second;
  // The model is checked before the address: empty settings fail on the model, while a known model
  // without radioIP succeeds and leaves the client, the readers and both seams null.
  if (settings_.radioIP.empty()) {
    log_.warn("no radioIP configured; radio telemetry will not be available");
    return Ok();
  }
  auto tls = http::DeviceTrust(settings_.caCertPath, settings_.certificateFingerprint);
  if (!tls) {
    return Fail(std::move(tls.error()));
  }
  doodlelabs::ubusTrust trust{.rootCAsPEM = std::move(tls->RootCAsPEM),
                              .certificateSHA256 = std::move(tls->CertificateSHA256)};
  auto creds = readRadioCredentials(ctx);
  if (!creds) {
    return Fail(std::move(creds.error()));
  }
  // A scan may take its own time and the radio's answer 30 s more.
  const auto scanTimeout =
      (settings_.wifi ? settings_.wifi->scanTimeout : std::chrono::nanoseconds(doodlelabs::kDefaultScanTimeout)) +
      std::chrono::seconds(30);
  // With a scanTimeout of 10 s the client is given 40 s for scans.
  ubusRC_ = std::make_unique<doodlelabs::ubusClient>(
      settings_.radioIP, std::move(*creds),
      doodlelabs::radioPaths{.linkStatusPath = model_->LinkStatusPath,
                             .macAddressPath = model_->MACAddressPath,
                             .pancakePath = model_->PancakePath},
      log_, std::move(trust), scanTimeout);
  readers_ = std::make_unique<doodlelabs::radioReaders>(*ubusRC_);
  uci_ = std::make_unique<doodlelabs::uciTransport>(*ubusRC_);
  configurer_ = uci_.get();
  executor_ = readers_.get();
  // One radioReaders object fills four of the seams; the Wi-Fi seam stays null unless the settings
  // have a "wifi" object.
  doodlelabs::deviceReaderSeams seams{.statusReader = readers_.get(),
                                      .boardReader = readers_.get(),
                                      .infoReader = readers_.get(),
                                      .executor = readers_.get(),
                                      .wifiReader = nullptr};
  std::string wifiDevice;
  std::string pathTarget;
  // A "wifi" object with an empty device still gets a reader here. Whether its topic exists is
  // decided separately, in registerTelemetrySources.
  if (settings_.wifi) {
    wifiReader_ = std::make_unique<doodlelabs::wifiTransport>(*ubusRC_);
    seams.wifiReader = wifiReader_.get();
    wifiDevice = settings_.wifi->device;
    pathTarget = settings_.wifi->pathTarget;
  }
  reader_ = std::make_unique<doodlelabs::deviceReader>(seams, *model_, doodlelabs::effectiveInterval(settings_.radioPollingInterval),
                                                       log_, std::move(wifiDevice), std::move(pathTarget));
  return Ok();
}

Result<std::shared_ptr<doodlelabs::credentialsProvider>> C::readRadioCredentials(const Context& ctx) {
  // The callback is how a login lost during the run ends it: stopWith makes the error the result
  // of Run.
  auto creds = config::helpers::ReadDeviceLogin(
      ctx, "radio", {.ID = settings_.defaultUsername, .Key = settings_.defaultPassword}, log_,
      [this](Error cause) { stopWith(std::move(cause)); });
  if (!creds) {
    return Fail(std::move(creds.error()));
  }
  return std::make_shared<StoredLogin>(std::move(*creds));
}

void C::registerTelemetrySources(const Context& /*ctx*/) {
  for (const integration::Topic* topic : doodlelabs::kTopics) {
    // Compares addresses, not names, so kTopics has to point at the kWifiLink object itself.
    if (topic == &doodlelabs::kWifiLink && !wifiDeviceConfigured(settings_)) {
      continue;
    }
    topic->Declare(*face_, this);
  }
}

void C::sendValueMessage(std::string_view topic, nlohmann::ordered_json value) {
  // The builder moves out of value, which it holds by reference, so it is good for one call made
  // before this method returns.
  face_->SendLazyTelemetryMessage(std::string(topic), [&value] {
    return types::NewTelemetryMessage(types::NewValuePayload(telemetryhelpers::NewOrderedPayload(std::move(value))));
  });
}

void C::sendTelemetry() {
  if (reader_ == nullptr) {
    return;
  }
  // The state is taken once, so the topics of one tick agree with each other.
  const doodlelabs::deviceState s = reader_->state();
  const auto subscribed = [this](std::string_view topic) { return face_->CheckForTopicSubscribers(topic); };
  if (subscribed(doodlelabs::kTopicOnline)) {
    sendValueMessage(doodlelabs::kTopicOnline, s.online);
  }
  if (subscribed(doodlelabs::kTopicRadioIP)) {
    sendValueMessage(doodlelabs::kTopicRadioIP, settings_.radioIP);
  }
  if (!s.mac.empty() && subscribed(doodlelabs::kTopicRadioMAC)) {
    sendValueMessage(doodlelabs::kTopicRadioMAC, s.mac);
  }
  // An offline radio still reports "online" as false, its address and a known MAC; the cached
  // records below are held back.
  if (!s.online) {
    return;
  }
  if (subscribed(doodlelabs::kTopicLinkStatus)) {
    sendValueMessage(doodlelabs::kTopicLinkStatus, doodlelabs::toTelemetry(s.link));
  }
  if (subscribed(doodlelabs::kTopicBoardStatus)) {
    sendValueMessage(doodlelabs::kTopicBoardStatus, doodlelabs::boardStatusTelemetry(s.board));
  }
  // Missing neighbours are sent as an empty object, whereas empty hard interfaces and an empty
  // main interface send nothing.
  if (subscribed(doodlelabs::kTopicNeighbors)) {
    sendValueMessage(doodlelabs::kTopicNeighbors,
                     s.neighbors != nullptr ? doodlelabs::neighborsTelemetry(*s.neighbors) : nlohmann::ordered_json::object());
  }
  if (s.hardIfs != nullptr && !s.hardIfs->empty() && subscribed(doodlelabs::kTopicHardInterfaces)) {
    sendValueMessage(doodlelabs::kTopicHardInterfaces, doodlelabs::hardInterfacesTelemetry(*s.hardIfs));
  }
  if (!s.mainIF.empty() && subscribed(doodlelabs::kTopicMainIF)) {
    sendValueMessage(doodlelabs::kTopicMainIF, s.mainIF);
  }
  if (s.wifiFresh && subscribed(doodlelabs::kTopicWifiLink)) {
    sendValueMessage(doodlelabs::kTopicWifiLink, s.wifiLink.toJSON());
  }
}

Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(running_, kKind, source, log_);
}

void C::Unsubscribe(const std::string& source) { UnsubscribeDefinedSource(running_, source, log_); }

}  // namespace tarvo::kinds::doodlelabs_ubus
