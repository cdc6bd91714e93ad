// Helpers for components that implement services: the schema documents of
// services without parameters, one-response senders, and a response helper
// that keeps the caller informed with progress messages while a long call
// runs and then reports its result or its error.
//
//   void Reboot(const Context& ctx, std::shared_ptr<types::CallableRequest> req, types::CallableResponseQueue q) {
//     auto helper = servicehelpers::NewServiceResponseHelper(ctx, req->TxID(), q);  // "working..." every 1 s
//     auto status = DoReboot(ctx);
//     if (!status) {
//       helper->ReportError(status.error());
//     } else {
//       helper->StopProgress().ReportResult("");
//     }
//     q->close();
//   }
//
// None of these closes the response queue: the handler closes it when it
// returns. Every send waits until the caller takes the response or the
// call's context ends (the response is then dropped).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::servicehelpers {

// The interval of the progress messages unless changed.
inline constexpr std::chrono::nanoseconds defaultProgressInterval = std::chrono::seconds(1);
// The progress message unless changed.
inline constexpr std::string_view kDefaultProgressMessage = "working...";

// Gives the component's root (the Root of its service part).
using RootFunc = std::function<std::string()>;

// The request and the response document of a service without parameters or
// result: the JSON null type as body, the id "/" + root + "/" + name (no "/"
// added before a root that begins with one).
std::pair<std::string, std::string> EmptyRequestAndResponseServiceSchema(std::string_view name, const RootFunc& root);
// The same with a hidden request document.
std::pair<std::string, std::string> EmptyHiddenRequestAndResponseServiceSchema(std::string_view name,
                                                                                const RootFunc& root);
// The response document alone.
std::string EmptySchema(std::string_view name, const RootFunc& root);

// Sends one response, created now on the agent clock, without metadata.
void SendServiceResponse(const Context& ctx, const std::string& tx_id, types::CallableResultStatus status,
                         std::string message, std::string payload, const types::CallableResponseQueue& responses);
// Status 1 with the message, no payload.
void SendServiceResponseFailed(const Context& ctx, const std::string& tx_id, std::string message,
                               const types::CallableResponseQueue& responses);
// Status 0 with the payload, an empty message.
void SendServiceResponseSuccess(const Context& ctx, const std::string& tx_id, std::string payload,
                                const types::CallableResponseQueue& responses);

// Reports on one call. A message ending in "..." is animated while dots are
// on: its trailing dots become 0, 1, 2, 3, 0, ... dots on successive messages
// (one counter for the periodic and the explicit progress messages).
class ServiceResponseHelper {
 public:
  virtual ~ServiceResponseHelper() = default;

  // Stops the progress messages, then reports the error: status 3 "context
  // cancelled" when it is (or wraps) a cancelled context's error, otherwise
  // status 1 with its text.
  virtual void ReportError(const Error& err) = 0;
  // As ReportError for an error text: status 3 for "context canceled" (a
  // cancelled context's error text) and for "context cancelled" in any case.
  virtual void ReportErrorS(const std::string& text) = 0;
  // A progress response (status 2) with the text.
  virtual ServiceResponseHelper& ReportProgress(const std::string& text) = 0;
  // The result (status 0) with the payload. It does not stop the progress
  // messages: call StopProgress first.
  virtual ServiceResponseHelper& ReportResult(std::string payload) = 0;
  // Takes effect at the next progress message.
  virtual ServiceResponseHelper& SetAnimateDots(bool animate) = 0;
  // Changes the interval of the progress messages (their ticking starts
  // again); zero or less is ignored.
  virtual ServiceResponseHelper& SetProgressInterval(std::chrono::nanoseconds interval) = 0;
  // Takes effect at the next progress message.
  virtual ServiceResponseHelper& SetProgressMessage(std::string message) = 0;
  // Starts the progress messages again, unless they run or the call's
  // context has ended.
  virtual ServiceResponseHelper& StartProgress() = 0;
  // Stops the progress messages and waits until their task has ended.
  virtual ServiceResponseHelper& StopProgress() = 0;
};

// A helper for the call whose progress messages start at once: the first one
// after a full interval, then one per interval, until StopProgress, an error
// report or the end of the call's context. Destroying the helper stops them.
std::unique_ptr<ServiceResponseHelper> NewServiceResponseHelper(const Context& ctx, std::string tx_id,
                                                                types::CallableResponseQueue responses);

}  // namespace tarvo::servicehelpers
