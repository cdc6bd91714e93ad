// The radio's raw UCI services, its service restart, factory reset and
// reboot, the Wi-Fi scan and the mesh traceroute.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"
#include "internal/components/int/doodlelabs-ubus/component.h"
#include "internal/shared/integration/service_call.h"
#include "internal/doodlelabs/maintenance.h"
#include "internal/doodlelabs/wifi/wifi.h"

namespace tarvo::kinds::doodlelabs_ubus {

namespace {

using Request = std::shared_ptr<types::CallableRequest>;

// The refused text is appended after "got: ", so an empty dest leaves the message ending there.
constexpr char kDestHelp[] =
    "dest must be a MAC address \u2014 colon-separated (00:30:1a:3d:3a:1e) or 12 hex digits (00301a3d3a1e) \u2014 or "
    "an IPv4 address (10.9.8.221); got: ";

}  // namespace

// The path kind breaks out of the switch to the last return, so a declaration comes back whatever
// the kind. The choice also fixes which key runRawUCI may read: "config" for the config kind,
// "path" for the other two.
const integration::Request& C::rawUCIDeclaration(rawUCIRequest kind) {
  switch (kind) {
    case rawUCIRequest::pathValue:
      return pathValueRequest();
    case rawUCIRequest::config:
      return configRequest();
    case rawUCIRequest::path:
      break;
  }
  return pathRequest();
}

// The command is moved into the returned closure, so each handler carries its own word, request
// kind, lock choice and reply function.
types::CallableHandler C::rawUCIHandler(rawUCICommand command) {
  return [this, command = std::move(command)](const Context& ctx, Request request,
                                              types::CallableResponseQueue queue) {
    const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
    auto helper = call.Reporter();
    // An unlocked command never waits for radioConfigLock_, so it is answered even while a slow
    // restart holds the lock.
    if (!command.locked) {
      runRawUCI(ctx, *request, *helper, command);
      return;
    }
    // Held over decoding, checks and the radio's answer. It is declared after the call and so
    // released before the stream closes: a client that sees the end of one call finds the lock
    // already given up by it.
    core::MutexLock lock(radioConfigLock_);
    runRawUCI(ctx, *request, *helper, command);
  };
}

// Each step reports its own failure and returns, and the radio is reached only after the body has
// decoded and its values have passed their checks.
void C::runRawUCI(const Context& ctx, const types::CallableRequest& request,
                  servicehelpers::ServiceResponseHelper& helper, const rawUCICommand& command) {
  // Tested before decoding, so without a radio even a malformed body is answered with kNoRadio.
  if (executor_ == nullptr) {
    helper.ReportErrorS(kNoRadio);
    return;
  }
  const bool isConfig = command.request == rawUCIRequest::config;
  auto body = rawUCIDeclaration(command.request).Decode(request.Payload(), textsRefusals());
  if (!body) {
    helper.ReportErrorS(body.error().what());
    return;
  }
  const std::string subject = (*body)[isConfig ? "config" : "path"].get<std::string>();
  // A missing value reads as empty. It is used for the pathValue kind only.
  const std::string value = body->value("value", std::string());
  Status checked = isConfig ? doodlelabs::validateUCIConfig(subject) : doodlelabs::validateUCIPath(subject);
  // The value is looked at only once the path has passed, so a request with both wrong reports the
  // path. An empty value is refused where the command requires one; otherwise it goes on to
  // validateUCIValue.
  if (checked && command.request == rawUCIRequest::pathValue) {
    checked = command.valueRequired && value.empty() ? Fail("value is required") : doodlelabs::validateUCIValue(value);
  }
  if (!checked) {
    helper.ReportErrorS(checked.error().what());
    return;
  }
  // Path and value travel joined as one argument of the radio's uci.
  const std::string argument = command.request == rawUCIRequest::pathValue ? subject + "=" + value : subject;
  // Word "set", path wireless.wifi0.ssid and value x run as uci set wireless.wifi0.ssid=x. An
  // empty value leaves the equals sign at the end.
  auto output = doodlelabs::execUCI(ctx, *executor_, {command.word, argument});
  if (!output) {
    helper.ReportErrorS(output.error().what());
    return;
  }
  // The reply function gets the output and the subject, because some answers carry what uci
  // printed and others name what was acted on, as in "committed network".
  helper.StopProgress().ReportResult(canonical_json::LenientDump(command.reply(*output, subject)));
}

void C::cbServiceRestart(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                         const types::CallableResponseQueue& queue) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  // Shared with the locked UCI commands and launchScript, so a configuration write cannot run in
  // the middle of a restart.
  core::MutexLock lock(radioConfigLock_);
  if (executor_ == nullptr) {
    helper->ReportErrorS(kNoRadio);
    return;
  }
  auto body = serviceRestartRequest().Decode(request->Payload(), textsRefusals());
  if (!body) {
    helper->ReportErrorS(body.error().what());
    return;
  }
  const auto services = (*body)["services"].get<std::vector<std::string>>();
  if (services.empty()) {
    helper->ReportErrorS("at least one service is required");
    return;
  }
  // All names are checked before the shell line is built, so one bad name refuses the whole
  // request and no service is restarted.
  for (const auto& name : services) {
    if (auto checked = doodlelabs::validateServiceName(name); !checked) {
      helper->ReportErrorS(checked.error().what());
      return;
    }
  }
  log_.info("Restarting services...",
            {{"services", logging::RawJson{canonical_json::LenientDump(nlohmann::json(services))}}});
  // The names network and firewall become "/etc/init.d/network restart; /etc/init.d/firewall
  // restart". With semicolons the shell goes on after a failure and returns the last command's
  // exit code, so an earlier failure does not show in code.
  auto ran = executor_->fileExec(ctx, "/bin/sh", {"-c", doodlelabs::restartLine(services)});
  // An error here means that no result came back, which leaves open whether the services were
  // restarted; a non-zero code below is the shell's own answer.
  if (!ran) {
    helper->ReportErrorS("restart command failed (radio may be restarting): " + ran.error().what());
    return;
  }
  if (ran->code != 0) {
    helper->ReportErrorS("restart failed: " + doodlelabs::commandMessage(*ran));
    return;
  }
  helper->StopProgress().ReportResult(messageResult("restarted"));
}

// Shared by the factory reset and the reboot, which differ only in the script and the texts. The
// request's payload is not read. Success means that the launch line exited with 0, not that the
// script has finished.
void C::launchScript(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                     const types::CallableResponseQueue& queue, const detachedScript& script) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  core::MutexLock lock(radioConfigLock_);
  if (executor_ == nullptr) {
    helper->ReportErrorS(kNoRadio);
    return;
  }
  // Logged before the launch, so the entry exists even when the launch fails or the radio goes
  // away.
  log_.warn(script.warning);
  auto ran = executor_->fileExec(ctx, "/bin/sh", {"-c", doodlelabs::launchLine(script.path, script.text)});
  if (!ran) {
    helper->ReportErrorS(script.notStarted + ran.error().what());
    return;
  }
  if (ran->code != 0) {
    helper->ReportErrorS(script.failed + doodlelabs::commandMessage(*ran));
    return;
  }
  helper->StopProgress().ReportResult(messageResult(script.reply));
}

void C::cbFactoryReset(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                       const types::CallableResponseQueue& queue) {
  launchScript(ctx, request, queue,
               {.path = doodlelabs::kFactoryResetScriptPath,
                .text = doodlelabs::factoryResetScript(),
                .warning = "Factory reset initiated \u2014 radio will reboot with firmware defaults",
                .notStarted = "failed to initiate factory reset: ",
                .failed = "factory reset failed: ",
                .reply = "factory reset initiated \u2014 radio will reboot"});
}

void C::cbReboot(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                 const types::CallableResponseQueue& queue) {
  launchScript(ctx, request, queue,
               {.path = doodlelabs::kRebootScriptPath,
                .text = doodlelabs::rebootScript(),
                .warning = "Reboot initiated",
                .notStarted = "failed to initiate reboot: ",
                .failed = "reboot failed: ",
                .reply = "reboot initiated"});
}

// Takes no configuration lock, so a trace can run beside a restart or a UCI write.
void C::cbGetTraceroute(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                        const types::CallableResponseQueue& queue) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  if (executor_ == nullptr) {
    helper->ReportErrorS(kNoRadio);
    return;
  }
  auto body = destRequest().Decode(request->Payload(), textsRefusals());
  if (!body) {
    helper->ReportErrorS(body.error().what());
    return;
  }
  const std::string given = (*body)["dest"].get<std::string>();
  // batctl gets the normalised form, 00301a3d3a1e as 00:30:1a:3d:3a:1e, while the refusal quotes
  // the text as it was given.
  const auto dest = doodlelabs::normalizeDest(given);
  if (!dest) {
    helper->ReportErrorS(kDestHelp + given);
    return;
  }
  auto ran = executor_->fileExec(ctx, "batctl", {"traceroute", "-n", *dest});
  if (!ran) {
    log_.debug("traceroute exec failed", {{"dest", *dest}, {"error", ran.error()}});
    helper->ReportErrorS("traceroute failed: " + ran.error().what());
    return;
  }
  const std::vector<std::string> hops = doodlelabs::parseTracerouteHops(ran->stdout_);
  const std::string stderrText{strings::Trim(ran->stderr_)};
  // Only a trace without hops that left words on stderr is a failure. Stderr of nothing but white
  // space counts as empty after trimming.
  if (hops.empty() && !stderrText.empty()) {
    log_.debug("traceroute could not resolve destination",
               {{"dest", *dest}, {"code", ran->code}, {"stderr", stderrText}});
    helper->ReportErrorS("traceroute: " + stderrText);
    return;
  }
  // The hops as the radio printed them, whatever its exit code.
  nlohmann::ordered_json reply;
  // No hops are sent as null, not as an empty array.
  reply["hops"] = hops.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(hops);
  helper->StopProgress().ReportResult(canonical_json::LenientDump(reply));
}

// Empty only when no Wi-Fi device is configured, and then the payload is not looked at. Otherwise
// a non-empty device in the payload wins over the configured one.
std::optional<std::string> C::wifiDeviceFor(std::string_view payload) const {
  if (!wifiDeviceConfigured(settings_)) {
    return std::nullopt;
  }
  if (!payload.empty()) {
    // A payload that does not decode names nothing.
    if (auto body = wifiScanRequest().Decode(payload)) {
      if (const std::string device = body->value("device", std::string()); !device.empty()) {
        return device;
      }
    }
  }
  return settings_.wifi->device;
}

std::string C::associatedSSID() const {
  if (reader_ == nullptr) {
    return "";
  }
  // Taken once, so the freshness and the SSID come from the same state. A stale link counts as no
  // SSID.
  const doodlelabs::deviceState state = reader_->state();
  return state.wifiFresh && state.wifiLink.ssid ? *state.wifiLink.ssid : "";
}

void C::cbWifiScan(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                   const types::CallableResponseQueue& queue) {
  const integration::ServiceCall call(ctx, request, queue);  // closes the stream when it goes
  auto helper = call.Reporter();
  const auto device = wifiDeviceFor(request->Payload());
  if (!device || wifiReader_ == nullptr) {
    helper->ReportErrorS("wifi station support is not configured on this radio (set wifiDevice)");
    return;
  }
  // A second scan is refused at once instead of queued behind the first.
  if (!wifiScanLock_.try_lock()) {
    helper->ReportErrorS("a wifi scan is already in progress on this radio");
    return;
  }
  scanWifi(ctx, *helper, *device);
  // scanWifi reports its own failures and returns here either way. The unlock comes before the
  // stream closes, so a client that has seen its scan end can start the next.
  wifiScanLock_.unlock();
}

// Needs settings_.wifi and wifiReader_ to be set, which cbWifiScan has checked, and wifiScanLock_
// to be held.
void C::scanWifi(const Context& ctx, servicehelpers::ServiceResponseHelper& helper, const std::string& device) {
  const std::string ssid = associatedSSID();
  // The limit is laid over the caller's context, so a cancelled call can end the scan earlier. The
  // cancel after the read runs on success and failure alike.
  auto [scanCtx, cancel] = WithTimeout(ctx, settings_.wifi->scanTimeout);
  auto scan = wifiReader_->readWifiScan(scanCtx, device);
  cancel();
  if (!scan) {
    log_.debug("wifi scan failed", {{"device", device}, {"error", scan.error()}});
    helper.ReportErrorS("wifi scan failed: " + scan.error().what());
    return;
  }
  doodlelabs::wifi::wifiScanSummary summary =
      doodlelabs::wifi::summariseScan(scan->entries, ssid, settings_.wifi->fairSignalDbm);
  // summariseScan sees only the entries, so the scan's duration is filled in here.
  summary.duration_ms = scan->DurationMs;
  helper.StopProgress().ReportResult(canonical_json::LenientDump(summary.toJSON()));
}

}  // namespace tarvo::kinds::doodlelabs_ubus
