/*
 * Runs the agent's diagnostics as one component. Run parses the settings, passes their status part
 * to the base, attaches a log hook to the tenant logger when the registry has one, and then enters
 * RunBase with itself as the behaviour whose Bootstrap methods add the controls, services and
 * topics. Those methods read the settings, the log hook and the run context, so Run fills these
 * fields before RunBase. Service handlers answer through a response helper on the call's queue,
 * while the topics either compute a value on request or, for the logs, loop until their
 * subscription ends.
 */
#include "internal/components/int/diag-host/component.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/sync.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services_json.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/task.h"
#include "corelib/strings/strings.h"
#include "corelib/diagnostics/profile.h"
#include "internal/components/int/diag-host/definition.h"
#include "internal/components/int/diag-host/service_parts.h"
#include "internal/diag/status-polling/status_polling.h"
#include "internal/selftest/selftest.h"
#include "internal/shared/agent-status/proc_info.h"
#include "internal/shared/agent-status/self_reset.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/shared/tenant-logger/tenant_logger.h"

namespace tarvo::kinds::diag_host {

using nlohmann::json;
using service_parts::CloseOnReturn;
using service_parts::kAny;
using service_parts::kNull;

namespace {

constexpr const char* kDraft07 = "http://json-schema.org/draft-07/schema#";

// Builds the schema of a topic whose payload is one bare integer, with the topic itself as "$id":
// for "host/diagnostics/heapAlloc" the "$id" is that same text. A topic with any other payload
// needs a schema of its own, as "host/diagnostics/proc" has.
std::string TopicIdSchema(const std::string& topic) {
  nlohmann::ordered_json doc = {{"$id", topic}, {"$schema", kDraft07}, {"hidden", false}, {"type", "integer"}};
  return canonical_json::LenientDump(doc);
}

types::TelemetryMessagePtr Value(const json& v) { return types::NewTelemetryMessage(types::NewValuePayload(v)); }


}  // namespace

// Reads the status part first, so when both parts are malformed the caller gets the status error.
// Nothing is stored in the component here: on failure Run returns with its settings_ unchanged.
Result<Settings> ReadSettings(const json& settings) {
  auto status = diag::ReadStatusSettings(settings);
  if (!status) {
    return Fail(std::move(status.error()));
  }
  Settings out;
  out.status = std::move(*status);
  // An absent key and an explicit null both keep the default of 0. A present value must parse as a
  // duration: "2s" does, while the boolean true ends in the error below.
  if (auto it = settings.find("minLogBackoff"); it != settings.end() && !it->is_null()) {
    auto d = types::DurationFromJSON(*it);
    if (!d) {
      return Fail(d.error(), "failed to unmarshal settings");
    }
    out.minLogBackoff = d->value;
  }
  return out;
}

json SettingsSchema() {
  return json{{"$id", kKind},
              {"$schema", kDraft07},
              {"type", "object"},
              {"properties",
               {{"minLogBackoff", {{"type", "string"}}},
                {"status", json(diag::StatusConfigSchema())}}}};
}

// Counts the entries of /proc/self/task, which holds one directory per thread. The error_code
// forms keep the filesystem calls from throwing: if the directory can't be opened the result is 0,
// and an error midway ends the loop with the count reached so far.
std::size_t ThreadCount() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

C::~C() = default;

Status C::Run(const Context& ctx) {
  auto settings = ReadSettings(SettingsJSON(ctx));
  if (!settings) {
    return Fail(std::move(settings.error()));
  }
  settings_ = std::move(*settings);
  InitializeBase(ctx, kKind);
  ApplyStatusConfig(settings_.status);
  // The topics are advertised under this context, which ties them to the current run and not to
  // the context given to the constructor.
  run_ = ctx;
  // Each run makes its own hook, and it must exist before RunBase because BootstrapTelemetry
  // copies the pointer. Without a registry or tenant logger it is still made but stays unattached,
  // so the logs loop has a valid object to wait on.
  logHook_ = std::make_shared<agent_status::LogHook>(ctx);
  if (auto registry = dependency::FromContext(ctx)) {
    if (auto tenant = dependency::GetFromRegistry<tenant_logger::TenantLogger>(*registry)) {
      agent_status::AttachRunHook(tenant, logHook_);
    }
  }
  return RunBase(ctx, *this);
}

// Blocks the calling handler for kQuitDelay and then relies on the fatal log line to end the
// process, which is what makes [[noreturn]] true. The wait uses the background context, so
// cancelling the run or the call does not shorten it. The "2s" in the message is a literal: change
// it together with kQuitDelay.
[[noreturn]] void C::quit() {
  Log.error(fmt::format("handling quit request; the agent will exit in {}...", "2s"));
  (void)Context::Background().wait_for(kQuitDelay);
  Log.fatal("handling quit request; exiting");
}

void C::BootstrapControls(diag::BaseComponent&) {
  // No acknowledgement: the process ends before the handler returns.
  SetControlHandler("host/quit", [this](const std::shared_ptr<types::ControlMessage>&) -> embedded_types::ControllableResult {
    // The lambda has a result type but no return statement, which is valid only because quit never
    // returns.
    quit();
  });
}

void C::BootstrapInstrumentation(diag::BaseComponent&) {}

void C::BootstrapServices(diag::BaseComponent&) {
  AddService("host/quit", kNull, kAny,
             [this](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                    types::CallableResponseQueue responses) {
               // Declared before the helper and so destroyed after it, which lets the helper
               // finish with the queue first. The other handlers keep the same order. In this
               // handler neither destructor runs, since quit does not return.
               CloseOnReturn closing{responses};
               auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
               helper->SetProgressMessage("handling quit request...");
               quit();
             });
  AddService("clock/sync/resync", kNull,
             {{"type", "object"}, {"properties", {{"offset", {{"type", "integer"}}}}}},
             [](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                types::CallableResponseQueue responses) {
               CloseOnReturn closing{responses};
               auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
               helper->SetProgressMessage("time sync in progress...");
               auto offset = time::Default().CheckTimeSync();
               // Progress is stopped before either outcome is reported, so that no progress
               // message follows the final response.
               helper->StopProgress();
               if (!offset) {
                 helper->ReportError(Error("error checking time sync", offset.error()));
                 return;
               }
               helper->ReportResult(canonical_json::LenientDump(json{{"offset", offset->count()}}));
             });
  AddService("clock/sync/resetFilter", kNull, kNull,
             [](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                types::CallableResponseQueue responses) {
               CloseOnReturn closing{responses};
               auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
               helper->SetProgressMessage("resetting filter...");
               time::Default().ResetFilter();
               helper->StopProgress();
               helper->ReportResult("");
             });
  addCaptureServices();
  AddService("network/selfTest",
             {{"type", "object"},
              {"properties",
               {{"format", {{"type", "string"}, {"default", "json"}}},
                {"tests", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}},
             kAny,
             [this](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                    types::CallableResponseQueue responses) {
               CloseOnReturn closing{responses};
               auto req = agent_status::ReadSelfTestRequest(request->Payload());
               if (!req) {
                 // A request that can't be read is logged but does not fail the call: the default
                 // request below takes its place and the self-test still runs.
                 Log.error("failed to unmarshal self-test request", {{logging::kErrorFieldName, req.error()}});
               }
               const agent_status::SelfTestRequest asked = req.value_or(agent_status::SelfTestRequest{});
               auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
               const auto results = agent_status::RunSelfTests(ctx, Ctx, asked.tests, *helper);
               const std::string payload = agent_status::SelfTestPayload(asked.format, results);
               helper->StopProgress();
               helper->ReportResult(payload);
             });
}

void C::BootstrapTelemetry(diag::BaseComponent&) {
  // The loop gets its own copies of the hook pointer, the back-off and the logger and does not
  // capture this. It therefore shares ownership of the hook of the run that advertised it, and a
  // later run's settings don't alter its back-off.
  const auto hook = logHook_;
  const auto backoff = settings_.minLogBackoff;
  const std::string logsSchema = agent_status::LogEntriesSchema(*types::NewComponentName(kKind, InstanceName()), "host/logs");
  Advertise(
      run_, "host/logs",
      [hook, backoff, log = Log](const Context& sub, const types::TarvoURI&, types::TelemetryEmitCallback emit) {
        while (!sub.done()) {
          const Context available = hook->NotifyAvailable();
          {
            // Joins two wake-up causes in one wait: "either" ends when the subscription does,
            // being derived from it, or when the hook signals entries and the callback cancels it.
            // The block drops the callback before the batch is taken, so each lap starts with a
            // fresh pair.
            auto [either, wake] = WithCancel(sub);
            auto onAvailable = available.on_cancel([wake] { wake(); });
            either.wait();
          }
          // The wait ends in the same way for both causes, so the subscription is checked again.
          // If it is over, the loop leaves without popping, and the entries are not taken out of
          // the hook for a batch nobody would receive.
          if (sub.done()) {
            return;
          }
          auto batch = hook->PopAvailable();
          log.trace("sending log entries", {{"count", batch.entries.size()}});
          (void)emit(types::NewTelemetryMessage(
              types::NewEncodedPayload(canonical_json::LenientDump(json(batch)), types::JSONPayloadCodec),
              {{"mimetype", "agentlogs.v0"}}));
          // The back-off starts after the batch is emitted: with "2s", a batch sent at 10.0 s is
          // followed by the next signal no earlier than 12.0 s.
          hook->InhibitNotification(backoff);
        }
      },
      {[logsSchema](types::TelemetryEndpointConfig& c) { c.ApplyJSONSchema(logsSchema); }});
  AdvertiseProduced(run_, "host/diagnostics/numGoRoutines", TopicIdSchema("host/diagnostics/numGoRoutines"),
                    [] { return Value(json(ThreadCount())); });
  AdvertiseProduced(run_, "host/diagnostics/heapAlloc", TopicIdSchema("host/diagnostics/heapAlloc"),
                    [] { return Value(json(diagnostics::ReadHeapFigures().in_use)); });
  // Keep this topic last: the end-to-end test takes its presence in the topic listing as the sign
  // that the services and the other topics are registered.
  AdvertiseProduced(run_, "host/diagnostics/proc", agent_status::ProcessInfoSchema("host/diagnostics/proc"),
                    [this]() -> types::TelemetryMessagePtr {
                      auto info = agent_status::GetProcInfo(Log);
                      if (!info) {
                        // The topic is produced repeatedly, so a lasting failure would log each
                        // time; the suppression, keyed by "fail-get-proc-info", limits that. The
                        // null result means there is no reading to send.
                        suppression_->DoLogAtLevel(Log, "fail-get-proc-info", 2, 6)
                            .Msg("failed to get proc info", {{logging::kErrorFieldName, info.error()}});
                        return nullptr;
                      }
                      return Value(json(*info));
                    });
}

}  // namespace tarvo::kinds::diag_host
