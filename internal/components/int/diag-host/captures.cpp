// The capture services of the host diagnostics component: every thread's
// stack, a CPU profile over a requested time, a heap profile, and the panic
// report of the previous run.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/diagnostics/profile.h"
#include "corelib/diagnostics/server.h"
#include "corelib/diagnostics/stacks.h"
#include "corelib/duration/duration.h"
#include "internal/components/int/diag-host/component.h"
#include "internal/components/int/diag-host/service_parts.h"
#include "internal/shared/agent-status/profile_summary.h"
#include "internal/shared/panicwatcher/panicwatcher.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::diag_host {

using nlohmann::json;
using service_parts::CloseOnReturn;
using service_parts::kAny;
using service_parts::kNull;

namespace {

// The dump of every thread is cut at this size.
constexpr std::size_t kStackBuffer = 524288;


// Answers a call with the failed status and a text for the caller; the transaction id ties the
// answer to the request.
void SendFailure(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
          const types::CallableResponseQueue& responses, std::string text) {
  servicehelpers::SendServiceResponseFailed(ctx, request->TxID(), std::move(text), responses);
}

// The text of the dump: the buffer's bytes without the NULs at either end.
std::string TrimNul(std::string dump) {
  const auto first = dump.find_first_not_of('\0');
  // A dump of NULs alone gives empty text. Without this check substr would get npos as its start
  // and throw std::out_of_range.
  if (first == std::string::npos) {
    return {};
  }
  // The length counts both end positions: in NUL, a, b, NUL the first is 1 and the last is 2, so 2
  // - 1 + 1 = 2 bytes are kept. NULs between other bytes stay.
  return dump.substr(first, dump.find_last_not_of('\0') - first + 1);
}

}  // namespace

// Registers the capture methods as services, each with its request and result schema. The
// registered callables hold this pointer, so the component has to outlive the calls made through
// them.
void C::addCaptureServices() {
  // Turns a member function into the callable form that AddService takes, so the methods share one
  // way of ending a call.
  const auto handler = [this](void (C::*method)(const Context&, const std::shared_ptr<types::CallableRequest>&,
                                                const types::CallableResponseQueue&)) {
    return [this, method](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                          types::CallableResponseQueue responses) {
      // The guard needs a name: a temporary would be destroyed at the end of this line, before the
      // method runs. As a local it lasts until the method has returned, whichever return that was.
      const CloseOnReturn closing{responses};
      (this->*method)(ctx, request, responses);
    };
  };
  AddService("host/diagnostics/captureStackTrace", kNull, {{"type", "string"}}, handler(&C::captureStackTrace));
  AddService("host/diagnostics/captureCPUProfile",
             {{"type", "object"}, {"properties", {{"duration", {{"type", "string"}, {"default", "30s"}}}}}}, kAny,
             handler(&C::captureCPUProfile));
  AddService("host/diagnostics/captureHeapProfile", kNull, kAny, handler(&C::captureHeapProfile));
  // The result may be an object or null because there may be no report from the last run.
  AddService("host/diagnostics/getLastPanicTrace", kNull,
             {{"type", json::array({"object", "null"})}, {"properties", {{"stackTrace", {{"type", "string"}}}}}},
             handler(&C::getLastPanicTrace), /*hidden=*/true);
}

// Passes on to the free function, which takes the logger as a parameter and so needs no component.
void C::captureStackTrace(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                          const types::CallableResponseQueue& responses) {
  CaptureStackTrace(Log, ctx, request, responses);
}

// Takes one dump, reports its size as progress and then sends each block between blank lines as a
// result of its own, a JSON string. The call therefore gets many results, not one.
void CaptureStackTrace(const logging::Logger& log, const Context& ctx,
                       const std::shared_ptr<types::CallableRequest>& request,
                       const types::CallableResponseQueue& responses) {
  // AllStacks writes at most the buffer's size; the buffer starts zeroed.
  std::string buffer(kStackBuffer, '\0');
  const std::string dump = diagnostics::AllStacks(kStackBuffer);
  // Overwrites the front of the buffer and leaves its length as it is; the NULs left behind the
  // dump are cut off by TrimNul. This relies on the dump being no longer than the buffer.
  buffer.replace(0, dump.size(), dump);
  const std::string text = TrimNul(std::move(buffer));
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  // Gives the size after trimming, not that of the buffer.
  helper->ReportProgress(fmt::format("processing {} bytes (max {})", text.size(), kStackBuffer));
  std::size_t start = 0;
  for (;;) {
    // For "a", blank line, "b" the first pass finds the end at 1 and sends "a", then starts again
    // at 3; the second finds no end and sends "b". Empty text still sends one empty string.
    const auto end = text.find("\n\n", start);
    const std::string block = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto encoded = canonical_json::Encode(json(block))) {
      helper->ReportResult(std::move(*encoded));
    } else {
      // A block that cannot be encoded is logged and left out; the loop goes on with the next one.
      log.error("failed to marshal stack trace chunk", {{logging::kErrorFieldName, encoded.error()}});
    }
    if (end == std::string::npos) {
      break;
    }
    // Steps over the two newlines, so that the next block does not begin with them.
    start = end + 2;
  }
  helper->StopProgress();
}

void C::captureCPUProfile(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                          const types::CallableResponseQueue& responses) {
  // Uses try_lock so that a second caller is refused at once instead of waiting out the running
  // profile. The lock covers this component alone; a capture started elsewhere in the process
  // shows up later, as an error of the profiler.
  if (!profileLock_.try_lock()) {
    SendFailure(ctx, request, responses, "CPU profiling already in progress");
    return;
  }
  profileCPU(ctx, request, responses);
  // Each return inside profileCPU leads back here, so its early returns need no unlock of their
  // own.
  profileLock_.unlock();
}

// Runs with profileLock_ held by captureCPUProfile. The request is checked in full before the
// first progress message, so a bad one is answered by a single failure. After that come sampling,
// summary and the encoded result.
void C::profileCPU(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                   const types::CallableResponseQueue& responses) {
  // Outside text: its nesting is bounded before it is parsed.
  auto read = canonical_json::Parse(request->Payload());
  // Stays empty as long as the request is acceptable; the checks below run in order and the first
  // that fails fills it. An absent or null "duration" passes them.
  std::string cause;
  if (!read) {
    cause = read.error().what();
  } else if (!read->is_object()) {
    // For the payload [1] this reads "cannot unmarshal array into the request".
    cause = fmt::format("cannot unmarshal {} into the request", read->type_name());
  } else if (auto d = read->find("duration"); d != read->end() && !d->is_null() && !d->is_string()) {
    cause = fmt::format("cannot unmarshal {} into \"duration\" of type string", d->type_name());
  }
  if (!cause.empty()) {
    Log.error("failed to unmarshal CPU profile request", {{logging::kErrorFieldName, cause}});
    SendFailure(ctx, request, responses, "failed to parse request: " + cause);
    return;
  }
  // Reading through value with a null default keeps a missing key from throwing, and at is reached
  // only when the key holds a string. Absent and null both become empty text, which
  // duration::Parse then refuses.
  const std::string text = read->value("duration", json()).is_string() ? read->at("duration").get<std::string>() : "";
  auto duration = duration::Parse(text);
  if (!duration) {
    Log.error("bad duration in CPU profile request", {{logging::kErrorFieldName, duration.error()}});
    SendFailure(ctx, request, responses, std::string("failed to parse duration: ") + duration.error().what());
    return;
  }
  // The process's one profiler, shared with the other captures of the
  // process: it samples for the duration, or until the call ends.
  const diagnostics::CpuProfiler profiler = diagnostics::GetCpuProfiler();
  // The profiler is installed by the program and may be absent, so it is tested before it is
  // called.
  if (!profiler) {
    const std::string why = "no CPU profiler in this program";
    Log.error("failed to start CPU profiling", {{logging::kErrorFieldName, why}});
    SendFailure(ctx, request, responses, "failed to start CPU profiling: " + why);
    return;
  }
  Log.warn("beginning CPU profiling...", {{"duration", duration::Format(*duration)}});
  // Created only after the refusals above, so those calls see no progress message.
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  helper->SetProgressMessage("collecting data...");
  // Blocks this call for the whole duration unless the context ends first.
  auto profile = profiler(ctx, *duration);
  // Progress ends before anything else is sent, so that no "collecting data" message follows
  // "processing results..." or the final answer.
  helper->StopProgress();
  // Tested before the profile's own error: a cancelled call must not be answered with a failure,
  // whatever the profiler returned.
  if (ctx.done()) {
    // The profiler has stopped with the call's context; the call gets
    // nothing more.
    Log.warn("cancelled CPU profiling");
    return;
  }
  // Among the causes is a capture by another component that already holds the process's profiler.
  // The caller gets the cause in the text.
  if (!profile) {
    Log.error("failed to start CPU profiling", {{logging::kErrorFieldName, profile.error()}});
    SendFailure(ctx, request, responses, std::string("failed to start CPU profiling: ") + profile.error().what());
    return;
  }
  Log.debug("stopping CPU sampling...");
  servicehelpers::SendServiceResponse(ctx, request->TxID(), types::CallableStatusProgress, "processing results...", "",
                                      responses);
  auto results = agent_status::processProfilingResults(Log, *profile);
  // From here on the cause goes to the log only, and the caller gets a fixed text.
  if (!results) {
    Log.error("completed CPU profiling, but failed to process results", {{logging::kErrorFieldName, results.error()}});
    SendFailure(ctx, request, responses, "failed to process profile results");
    return;
  }
  auto payload = canonical_json::Encode(agent_status::ToJSON(*results));
  if (!payload) {
    Log.error("completed CPU profiling, but failed to marshal results", {{logging::kErrorFieldName, payload.error()}});
    SendFailure(ctx, request, responses, "failed to marshal profile results");
    return;
  }
  Log.warn("completed CPU profiling", {{"bytes", results->Raw.size()}});
  servicehelpers::SendServiceResponseSuccess(ctx, request->TxID(), std::move(*payload), responses);
}

// Does not take profileLock_, so it can run beside a CPU profile. Each failure ends the call with
// one error through the helper.
void C::captureHeapProfile(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                           const types::CallableResponseQueue& responses) {
  Log.debug("collecting heap profile...");
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  helper->SetProgressMessage("collecting heap profile...");
  // Read before the profile is written, so that memory used for writing it does not count in the
  // figures.
  const diagnostics::HeapFigures figures = diagnostics::ReadHeapFigures();
  auto profile = diagnostics::WriteHeapProfile();
  helper->StopProgress();
  if (!profile) {
    Log.error("failed to write heap profile", {{logging::kErrorFieldName, profile.error()}});
    helper->ReportError(Error("failed to write heap profile", profile.error()));
    return;
  }
  helper->ReportProgress("processing results...");
  auto results = agent_status::processProfilingResults(Log, *profile);
  if (!results) {
    Log.error("completed heap profile, but failed to process results", {{logging::kErrorFieldName, results.error()}});
    helper->ReportErrorS("failed to process profile results");
    return;
  }
  // The summary has to exist before the figures can be attached. The CPU capture leaves them out,
  // so its answer has no "mem".
  results->Mem = agent_status::HeapFiguresJSON(figures);
  auto payload = canonical_json::Encode(agent_status::ToJSON(*results));
  if (!payload) {
    Log.error("completed heap profile, but failed to marshal results", {{logging::kErrorFieldName, payload.error()}});
    helper->ReportErrorS("failed to marshal profile results");
    return;
  }
  Log.debug("completed heap profile", {{"bytes", results->Raw.size()}});
  helper->ReportResult(std::move(*payload));
}

// Having no report is a normal outcome and not an error: the call succeeds with an empty payload,
// which is not JSON, so a caller has to test for it before parsing.
void C::getLastPanicTrace(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                          const types::CallableResponseQueue& responses) {
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  const auto report = panicwatcher::LastRunPanicReport();
  helper->StopProgress();
  if (!report) {
    helper->ReportResult("");
    return;
  }
  // The double braces make an object with one key; a single pair of braces would make an array of
  // two strings.
  auto payload = canonical_json::Encode(json{{"stackTrace", *report}});
  if (!payload) {
    helper->ReportError(Error("failed to marshal panic report", payload.error()));
    return;
  }
  helper->ReportResult(std::move(*payload));
}

}  // namespace tarvo::kinds::diag_host
