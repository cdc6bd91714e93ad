// The profile captures of the "tarvo" component: a CPU profile over a
// requested time and a heap profile at once, each summarised per function.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/diagnostics/profile.h"
#include "corelib/diagnostics/server.h"
#include "corelib/duration/duration.h"
#include "internal/components/int/tarvo/component.h"
#include "internal/components/int/tarvo/services.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::tarvo {

using nlohmann::json;

namespace {

// Ties each answer to its request through the request's TxID. The payload is left out for progress
// and failure messages.
void SendResponse(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                  const types::CallableResponseQueue& responses, types::CallableResultStatus status,
                  std::string message, std::string payload = "") {
  servicehelpers::SendServiceResponse(ctx, request->TxID(), status, std::move(message), std::move(payload), responses);
}

}  // namespace

// Checks the request first, then captures, summarises and answers. Each failure is logged,
// answered with a failed status and ends the call, so the caller gets one final answer, unless the
// context has ended by the time the capture returns.
void C::cbProfileCPU(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                     types::CallableResponseQueue responses) {
  // Closes the queue on every way out, early returns included. It is declared before the other
  // locals and so destroyed after them, which means the progress helper is gone before the queue
  // closes.
  struct Closer {
    types::CallableResponseQueue q;
    ~Closer() { q->close(); }
  } closer{responses};
  // Outside text: its nesting is bounded before it is parsed.
  auto read = canonical_json::Parse(request->Payload());
  // Valid JSON such as a list or a number is refused too, because the lookup by key below needs an
  // object.
  if (!read || !read->is_object()) {
    const std::string cause = !read ? "invalid JSON in the request" : "the request is not a JSON object";
    Log.error("failed to unmarshal request", {{logging::kErrorFieldName, cause}});
    SendResponse(ctx, request, responses, types::CallableStatusFailed, "Failed to parse request: " + cause);
    return;
  }
  const json& req = *read;
  std::string text;
  // A missing duration and a null one are treated alike: text stays empty, and the duration parser
  // decides what that means. Any other type that is not a string is refused here, before
  // get<std::string>() could throw.
  if (auto d = req.find("duration"); d != req.end() && !d->is_null()) {
    if (!d->is_string()) {
      const std::string cause = "\"duration\" is not a text";
      Log.error("failed to unmarshal request", {{logging::kErrorFieldName, cause}});
      SendResponse(ctx, request, responses, types::CallableStatusFailed, "Failed to parse request: " + cause);
      return;
    }
    text = d->get<std::string>();
  }
  auto duration = duration::Parse(text);
  if (!duration) {
    Log.error("bad duration in request", {{logging::kErrorFieldName, duration.error()}});
    SendResponse(ctx, request, responses, types::CallableStatusFailed,
                 std::string("Failed to parse duration: ") + duration.error().what());
    return;
  }
  const diagnostics::CpuProfiler profiler = diagnostics::GetCpuProfiler();
  // A program may have no CPU profiler set. That is answered before the progress helper exists, so
  // the caller sees no progress message for a capture that can't start.
  if (!profiler) {
    Log.error("failed to start CPU profiling", {{logging::kErrorFieldName, "no CPU profiler in this program"}});
    SendResponse(ctx, request, responses, types::CallableStatusFailed,
                 "Failed to start CPU profiling: no CPU profiler in this program");
    return;
  }
  Log.warn("beginning CPU profiling...", {{"duration", duration::Format(*duration)}});
  // The profiler runs for the whole duration, or until the call ends; a
  // profiler already in use fails at once.
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  helper->SetProgressMessage("Collecting data...");
  // This call blocks for the length of the capture, so the progress message is set before it.
  auto profile = profiler(ctx, *duration);
  // Progress is stopped before the result is looked at, so the failed, abandoned and successful
  // paths below have all ended it.
  helper->StopProgress();
  if (!profile) {
    Log.error("failed to start CPU profiling", {{logging::kErrorFieldName, profile.error()}});
    SendResponse(ctx, request, responses, types::CallableStatusFailed,
                 std::string("Failed to start CPU profiling: ") + profile.error().what());
    return;
  }
  if (ctx.done()) {
    return;  // the call has gone: the profile is dropped
  }
  Log.debug("stopping sampling...");
  Log.debug("reading results...");
  SendResponse(ctx, request, responses, types::CallableStatusProgress, "Processing results...");
  auto results = processResults(Log, *profile);
  if (!results) {
    Log.error("completed CPU profiling, but failed to process results", {{logging::kErrorFieldName, results.error()}});
    // The caller gets a fixed text here, and the cause goes only to the log.
    SendResponse(ctx, request, responses, types::CallableStatusFailed, "Failed to process profile results.");
    return;
  }
  const std::string payload = canonical_json::LenientDump(ToJSON(*results));
  // The size logged is that of the raw profile, not of the JSON payload sent.
  Log.warn("completed CPU profiling", {{"bytes", results->Raw.size()}});
  SendResponse(ctx, request, responses, types::CallableStatusSuccess, "", payload);
}

// Takes no options, so the request's payload is not read and only its TxID is used. Unlike the CPU
// capture, it sends its progress, errors and result through the helper, which therefore lives
// until the end of the call.
void C::cbProfileHeap(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                      types::CallableResponseQueue responses) {
  // As in the CPU capture, declared first so that the queue closes after the helper is destroyed,
  // whichever return is taken.
  struct Closer {
    types::CallableResponseQueue q;
    ~Closer() { q->close(); }
  } closer{responses};
  Log.debug("collecting heap profile...");
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  helper->SetProgressMessage("Collecting heap profile...");
  // The figures are read before the profile is written, so that memory taken by the writing does
  // not count in them.
  const diagnostics::HeapFigures figures = diagnostics::ReadHeapFigures();
  auto profile = diagnostics::WriteHeapProfile();
  // Comes before the error check, so that progress has ended on both paths.
  helper->StopProgress();
  if (!profile) {
    Log.error("failed to write heap profile", {{logging::kErrorFieldName, profile.error()}});
    helper->ReportErrorS(std::string("Failed to write heap profile: ") + profile.error().what());
    return;
  }
  Log.debug("processing results...");
  helper->ReportProgress("Processing results...");
  auto results = processResults(Log, *profile);
  if (!results) {
    Log.error("completed heap profile, but failed to process results", {{logging::kErrorFieldName, results.error()}});
    helper->ReportErrorS("Failed to process profile results.");
    return;
  }
  // The figures are added after the shared processing, which is given only the profile, and must
  // be in place before ToJSON builds the payload.
  results->Mem = agent_status::HeapFiguresJSON(figures);
  const std::string payload = canonical_json::LenientDump(ToJSON(*results));
  Log.debug("completed heap profile", {{"bytes", results->Raw.size()}});
  helper->ReportResult(payload);
}

}  // namespace tarvo::kinds::tarvo
