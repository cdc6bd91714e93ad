/*
 * Turns one router's REST status into telemetry topics. The settings are parsed first, which
 * yields a client or, with a blank address, none; the topics are then advertised over that client
 * and its login worker is started. From there the run only waits: polling happens in the
 * subscriptions, and the end comes from the caller's context or from stopWith. The shutdown waits
 * for the mobile hub and then the login worker before it reports the cause.
 */
#include "internal/components/int/teltonika-rest/component.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "internal/shared/integration/robot.h"
#include "corelib/strings/strings.h"
#include "internal/teltonika/topics.h"
#include "internal/config/helpers/device_login.h"
#include "internal/shared/http/device_trust.h"
#include "internal/shared/integration/session.h"

namespace tarvo::kinds::teltonika_rest {

namespace {

// The live "router" entry of the credentials store as the client sees it.
using StoredLogin = integration::LiveDeviceLogin<config::helpers::Credentials>;

bool Blank(const std::string& s) { return strings::Trim(s).empty(); }

inline constexpr integration::Topic kMobileTopic{.name = "mobile", .schema = teltonika::mobileSchema};
inline constexpr integration::Topic kWanTopic{.name = "wan", .schema = teltonika::wanSchema};
inline constexpr integration::Topic kGpsTopic{.name = "gps", .schema = teltonika::gpsSchema};

}  // namespace

Status C::Run(const Context& ctx) {
  auto [run, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  log_ = *dependency::Get<logging::Logger>(run);
  const integration::Robot robot = integration::RobotOf(run);
  // Made before the telemetry bootstrap, which dereferences it without a check.
  face_.emplace(*this, robot.project, robot.callsign, integration::Documents{.form = integration::DocumentForm::kDomain});
  if (auto parsed = parseConfig(run); !parsed) {
    cancel();
    return parsed;
  }
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  bootstrapTelemetry(run);
  // Null when no address is set: the run then advertises nothing and just waits for its end.
  if (restClient_ != nullptr) {
    if (auto started = restClient_->startAuthWorker(run); !started) {
      log_.warn("teltonika: initial login failed (will retry on demand)", {{"error", started.error()}});
    }
  }
  run.wait();
  // A null result leaves nothing to wait for; otherwise only the completion matters, so the
  // received value is dropped.
  if (mobile_ != nullptr) {
    if (auto done = mobile_->beginStop(); done != nullptr) {
      (void)done->receive();
    }
  }
  if (restClient_ != nullptr) {
    restClient_->waitAuthWorker();
  }
  core::MutexLock lock(causeMu_);
  // A lost login cancels only the derived context, so ctx may hold no error here; without this
  // check the run would end as if nothing had failed.
  if (cause_) {
    return Fail(*cause_);
  }
  return ctx.status();
}

// The cause is stored before the cancel, since Run reads it once the cancelled context has woken
// it. The lock is released first, so cancel_ does not run under causeMu_.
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
  auto parsed = teltonika::ParseSettings(config->Settings, log_);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  cfg_ = std::move(*parsed);
  pollInterval_ = teltonika::effectivePollInterval(cfg_.pollInterval);
  // An address of blanks alone would send every request to "https://".
  if (Blank(cfg_.address)) {
    log_.warn("no address configured; router telemetry will not be available");
    return Ok();
  }
  auto tls = http::DeviceTrust(cfg_.caCertPath, cfg_.certificateFingerprint);
  if (!tls) {
    return Fail(std::move(tls.error()));
  }
  teltonika::restTrust trust{.rootCAsPEM = std::move(tls->RootCAsPEM),
                             .certificateSHA256 = std::move(tls->CertificateSHA256)};
  auto creds = readRouterCredentials(ctx);
  if (!creds) {
    return Fail(std::move(creds.error()));
  }
  // One object under two handles: restClient_ serves the login worker's start and wait, client_ is
  // the reader interface the topics poll through.
  restClient_ = std::make_shared<teltonika::restClient>(cfg_.address, std::move(*creds), log_, std::move(trust));
  client_ = restClient_;
  return Ok();
}

// The callback ends the run through stopWith, which needs cancel_; Run sets that before it parses
// the settings.
Result<std::shared_ptr<teltonika::credentialsProvider>> C::readRouterCredentials(const Context& ctx) {
  auto creds = config::helpers::ReadDeviceLogin(
      ctx, "router", {.ID = cfg_.defaultUsername, .Key = cfg_.defaultPassword}, log_,
      [this](Error cause) { stopWith(std::move(cause)); });
  if (!creds) {
    return Fail(std::move(creds.error()));
  }
  return std::make_shared<StoredLogin>(std::move(*creds));
}

void C::bootstrapTelemetry(const Context& ctx) {
  if (client_ == nullptr) {
    return;
  }
  mobile_ = std::make_shared<teltonika::mobileHub>(client_, cfg_.modemId, pollInterval_, ctx);
  const std::chrono::nanoseconds interval = pollInterval_;
  face_->Advertise(
      this, ctx, kMobileTopic, interval, teltonika::kMinPollInterval,
      [hub = mobile_](const Context& sub, const types::TarvoURI&, types::TelemetryEmitCallback emit) {
        hub->subscribe(sub, emit);
      });
  // Copies for the two polling handlers below, which hold what they use and so do not reach back
  // into the component.
  const logging::Logger log = log_;
  auto reader = client_;
  face_->Advertise(
      this, ctx, kWanTopic, interval, teltonika::kMinPollInterval,
      [reader, interval, log](const Context& sub, const types::TarvoURI&, types::TelemetryEmitCallback emit) {
        teltonika::pollAndEmit(
            sub, emit, std::string(kWanTopic.name),
            [&](const Context& c) -> Result<nlohmann::json> {
              // A failed fetch goes back as an error and emits nothing here; pollAndEmit deals
              // with it, given the interval and the log.
              auto wan = teltonika::fetchWan(c, *reader);
              if (!wan) {
                return Fail(std::move(wan.error()));
              }
              return teltonika::toJSON(*wan);
            },
            interval, log);
      });
  face_->Advertise(
      this, ctx, kGpsTopic, interval, teltonika::kMinPollInterval,
      [reader, interval, log](const Context& sub, const types::TarvoURI&, types::TelemetryEmitCallback emit) {
        teltonika::pollAndEmit(
            sub, emit, std::string(kGpsTopic.name),
            [&](const Context& c) -> Result<nlohmann::json> {
              auto gps = teltonika::fetchGps(c, *reader);
              if (!gps) {
                return Fail(std::move(gps.error()));
              }
              return teltonika::toJSON(*gps);
            },
            interval, log);
      });
}

}  // namespace tarvo::kinds::teltonika_rest
