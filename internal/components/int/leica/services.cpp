// The seven services: their definitions, the frame every call runs in, and
// the scanner operations behind them.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/components/int/leica/component.h"
#include "internal/leica/stubs.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/integration/documents.h"
#include "internal/shared/integration/request.h"
#include "internal/shared/integration/service_call.h"

namespace tarvo::kinds::leica {

namespace {

namespace blk = ::api::blk;
using google::protobuf::Empty;

using Operation = std::function<Result<std::string>(const Context&)>;

// The frame of every call: progress from the start, the operation on the
// call's own task, then the result or the prefixed failure.
void RunCall(const integration::ServiceCall& call, const std::string& progress, const std::string& prefix,
             const Operation& operation) {
  // The operation runs synchronously, so whatever it captures by reference needs to live only
  // until this function returns. Progress is stopped before either outcome is reported. The prefix
  // carries its own separator: "error downloading latest scan; err: " and "empty list of scans"
  // are joined with nothing between them.
  auto helper = call.Reporter();
  helper->SetProgressMessage(progress);
  auto result = operation(call.Ctx());
  helper->StopProgress();
  if (!result) {
    helper->ReportErrorS(prefix + result.error().what());
  } else {
    helper->ReportResult(std::move(*result));
  }
}

// The acknowledgement's request: a malformed one is answered once, before
// any progress, and never reaches the scanner.
const integration::Request& AcknowledgeRequest() {
  // Built once, on first use, and shared by the decoder and the published document, so both rest
  // on one declaration. The code is decoded as a number but published as an integer: 7.9 is
  // accepted and cut to 7 later, though the schema advertises whole numbers.
  static const integration::Request request(
      {
          {.name = "location",
           .type = integration::ParamType::kString,
           .required = true,
           .refusal = "invalid or missing parameters in request"},
          {.name = "code",
           .type = integration::ParamType::kNumber,
           .required = true,
           .refusal = "invalid or missing parameters in request",
           .published = integration::ParamType::kInteger},
      },
      {.empty_refusal = "invalid request", .malformed_refusal = "failed to unmarshal request", .published_required = false});
  return request;
}

// The acknowledgement's request document: the declaration's body under its
// id and the draft, without the flag other requests carry.
std::string AcknowledgeDocument(const std::string& id) {
  // The body's text opens with its own brace: the two members go before it.
  const std::string& body = AcknowledgeRequest().BodyText();
  // substr(1) drops the body's opening brace, since the new text brings its own. A body of
  // {"type":"object"} becomes {"$id":"…","$schema":"…","type":"object"}. The comma added before it
  // relies on the body having at least one member.
  return "{\"$id\":" + canonical_json::LenientDump(nlohmann::json(id)) + ",\"$schema\":" +
         canonical_json::LenientDump(nlohmann::json(schema::kDraft07)) + "," + body.substr(1);
}

// A call's service callback: the call is made whole (its stream ends with
// it) and handed on.
integration::ServiceCallback Serve(std::function<void(const integration::ServiceCall&)> run) {
  // The call object lives on this callback's stack, so run has to finish with it before returning
  // and must not keep a reference to it.
  return [run = std::move(run)](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                types::CallableResponseQueue responses) {
    const integration::ServiceCall call(ctx, request, std::move(responses));
    run(call);
  };
}

// Fits operations without a result to the frame's signature: success becomes an empty payload, and
// a failure passes through unchanged for the frame to prefix.
Result<std::string> Done(const Status& status) {
  if (!status) {
    return Fail(status.error());
  }
  return std::string();
}

// The acknowledgement's code as the scanner takes it: the fraction dropped,
// below 0 as 0, above the largest unsigned 32-bit number as that number.
std::uint32_t FaultCode(double code) {
  // Written as a negation so that NaN, for which every comparison is false, also ends up as 0
  // instead of reaching the cast.
  if (!(code > 0)) {
    return 0;
  }
  // The range is checked before the cast because converting a double outside the target's range is
  // undefined. 5e9 gives 4294967295.
  if (code >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(std::trunc(code));
}

}  // namespace

// Registers four table entries, then the download, the acknowledgement and the reboot. Each
// callback holds a plain pointer to this component, so the component must outlive its
// registrations.
void C::BootstrapServiceDefinitions() {
  // The strings are literals, so copying an entry copies pointers that stay valid for the whole
  // run of the program.
  struct Plain {
    const char* name;
    const char* progress;
    const char* prefix;
    Status (C::*operation)(const Context&);
  };
  const Plain before[] = {
      {"startScan", "starting scan...", "error starting scan; err: ", &C::startScan},
      {"stopScan", "stopping scan...", "error stopping scan; err: ", &C::stopScan},
      {"staticPose/begin", "beginning static pose...", "error beginning static pose; err: ", &C::beginStaticPose},
      {"staticPose/end", "ending static pose...", "error ending static pose; err: ", &C::endStaticPose},
  };
  auto add_plain = [&](const Plain& entry) {
    // The entry is captured by value because the table, and the temporary passed for the reboot,
    // are gone by the time a call arrives. The inner lambda may refer to that copy, as RunCall
    // invokes it before returning.
    face_.AddService(this, entry.name, false, nullptr, nullptr, Serve([this, entry](const integration::ServiceCall& call) {
                       RunCall(call, entry.progress, entry.prefix,
                               [this, &entry](const Context& c) { return Done((this->*entry.operation)(c)); });
                     }));
  };
  for (const Plain& entry : before) {
    add_plain(entry);
  }

  // Kept out of the table because this operation returns a text of its own, while the table's
  // operations return only a Status.
  face_.AddService(this, "downloadLatestScan", false, nullptr, nullptr,
                   Serve([this](const integration::ServiceCall& call) {
                     RunCall(call, "downloading latest scan...", "error downloading latest scan; err: ",
                             [this](const Context& c) { return downloadLatestScan(c); });
                   }));

  // Appended, not "literal" + temporary: GCC 12 falsely warns of an overflow in that operator at -O2.
  face_.AddServiceDocuments(
      this, "faults/acknowledge", AcknowledgeDocument(std::string("/").append(Root()).append("/faults/acknowledge")),
      integration::ServiceDefinition({.form = integration::DocumentForm::kDomain}, Root(), "faults/acknowledge", false,
                                     nullptr, nullptr)
          ->Schema.ResponseSchema,
      Serve([this](const integration::ServiceCall& call) {
        // A refusal has already been answered by the decoder, so the callback just returns;
        // reporting again would give the caller a second answer.
        const auto params = AcknowledgeRequest().DecodeOrRefuse(call);
        if (!params) {
          return;
        }
        // Both members are present and of the right type once decoding has succeeded, so at() and
        // get() find what they expect.
        const std::string where = params->at("location").get<std::string>();
        const std::uint32_t number = FaultCode(params->at("code").get<double>());
        RunCall(call, "acknowledging fault...", "error acknowledging fault; err: ",
                [&](const Context& c) { return Done(acknowledgeFault(c, where, number)); });
      }));

  add_plain({"power/reboot", "rebooting leica blk arc...", "error rebooting leica blk arc; err: ", &C::reboot});
}

// The scanner's answer to the start request does not end the service: success is reported only
// once the capture state has reached RUNNING. Errors go back without a service prefix, which
// RunCall adds.
Status C::startScan(const Context& ctx) {
  Log.info("starting scan...");
  auto started = Unary<blk::StartCaptureResponse>(ctx, CurrentStubs(), [](const Stubs& s, auto* call, auto* reply) {
    return s.capture->StartCapture(call, Empty(), reply);
  });
  if (!started) {
    Log.error("failed to start scan", {{logging::kErrorFieldName, started.error()}});
    return Fail(std::move(started.error()));
  }
  if (Status waited = waitForCaptureState(ctx, true); !waited) {
    Log.error("error waiting for start scan completion", {{logging::kErrorFieldName, waited.error()}});
    return waited;
  }
  Log.info("successfully started scan", {{"status", started->ShortDebugString()}});
  return Ok();
}

// The mirror of startScan: the stop request first, then the wait until the state is IDLE.
Status C::stopScan(const Context& ctx) {
  Log.info("stopping scan...");
  auto stopped = Unary<blk::StopCaptureResponse>(ctx, CurrentStubs(), [](const Stubs& s, auto* call, auto* reply) {
    return s.capture->StopCapture(call, Empty(), reply);
  });
  if (!stopped) {
    Log.error("failed to stop scan", {{logging::kErrorFieldName, stopped.error()}});
    return Fail(std::move(stopped.error()));
  }
  if (Status waited = waitForCaptureState(ctx, false); !waited) {
    Log.error("error waiting for stop scan completion", {{logging::kErrorFieldName, waited.error()}});
    return waited;
  }
  Log.info("successfully stopped scan", {{"status", stopped->ShortDebugString()}});
  return Ok();
}

// The wait after a start (starting) or a stop: a check one period after the
// call and then once a period, on the call's own task, until the state the
// operation leads to, or an unexpected one.
Status C::waitForCaptureState(const Context& ctx, bool starting) {
  // The two states are picked once here, so a single loop serves both directions. A state that is
  // neither fails the wait: IDLE ends a start with an error but completes a stop.
  const auto period = std::chrono::duration_cast<Context::Clock::duration>(status_interval_);
  const auto passing = starting ? blk::CaptureStatusResponse::STARTING : blk::CaptureStatusResponse::STOPPING;
  const auto reached = starting ? blk::CaptureStatusResponse::RUNNING : blk::CaptureStatusResponse::IDLE;
  for (;;) {
    // Waiting comes before asking, so with a period of one second and the answers STARTING,
    // STARTING, RUNNING the wait ends at the third second. The loop has no limit of its own: while
    // the passing state lasts, only the end of the context or a failed status request stops it.
    if (!ctx.wait_for(period)) {
      return Fail(Error(core::ErrCanceled));
    }
    // The stubs are fetched anew for each check rather than held across the waits.
    auto status = Unary<blk::CaptureStatusResponse>(ctx, CurrentStubs(), [](const Stubs& s, auto* call, auto* reply) {
      return s.capture->GetCaptureStatus(call, Empty(), reply);
    });
    if (!status) {
      Log.error(starting ? "error getting capture status after starting scan"
                         : "error getting capture status after stopping scan",
                {{logging::kErrorFieldName, status.error()}});
      return Fail(std::move(status.error()));
    }
    if (status->state() == passing) {
      Log.debug(starting ? "waiting for scan initialization phase to complete..."
                         : "waiting for scan to finish stopping...");
      continue;
    }
    if (status->state() == reached) {
      Log.debug(starting ? "scan initialization phase complete" : "scan has finished stopping");
      return Ok();
    }
    // A proto3 enum can carry a number its descriptor does not list; the lookup then gives null
    // and the number itself goes into the message.
    const google::protobuf::EnumValueDescriptor* value =
        blk::CaptureStatusResponse::CaptureState_descriptor()->FindValueByNumber(status->state());
    const std::string name = value != nullptr ? value->name() : std::to_string(status->state());
    return Fail(Error((starting ? "unexpected state returned waiting for start scan completion: "
                                : "unexpected state returned waiting for stop scan completion: ") +
                      name));
  }
}

namespace {

// One call of an operation made of one RPC with its three lines.
template <typename Invoke>
Status OneCall(const Context& ctx, const std::shared_ptr<const Stubs>& stubs, const logging::Logger& log,
               std::string_view start, std::string_view failure, std::string_view success, Invoke invoke,
               logging::Fields fields = {}) {
  // The reply is an Empty with nothing to pass on, so only success or failure is returned. The
  // given fields go on the start and success lines, while the failure line carries just the error.
  log.info(start, fields);
  auto reply = Unary<Empty>(ctx, stubs, invoke);
  if (!reply) {
    log.error(failure, {{logging::kErrorFieldName, reply.error()}});
    return Fail(std::move(reply.error()));
  }
  log.info(success, fields);
  return Ok();
}

}  // namespace

// Unlike startScan, this returns as soon as the scanner has answered and polls no state.
Status C::beginStaticPose(const Context& ctx) {
  return OneCall(ctx, CurrentStubs(), Log, "beginning static pose...", "failed to begin static pose",
                 "successfully begun static pose", [](const Stubs& s, auto* call, auto* reply) {
                   return s.captureAnnotations->BeginStaticPose(call, Empty(), reply);
                 });
}

Status C::endStaticPose(const Context& ctx) {
  return OneCall(ctx, CurrentStubs(), Log, "ending static pose...", "failed to end static pose",
                 "successfully ended static pose", [](const Stubs& s, auto* call, auto* reply) {
                   return s.captureAnnotations->EndStaticPose(call, Empty(), reply);
                 });
}

// Success means the scanner accepted the request; nothing here waits for it to come back up.
Status C::reboot(const Context& ctx) {
  return OneCall(ctx, CurrentStubs(), Log, "rebooting leica blk arc...", "error rebooting leica blk arc",
                 "successfully rebooted leica blk arc",
                 [](const Stubs& s, auto* call, auto* reply) { return s.system->Reboot(call, Empty(), reply); });
}

Status C::acknowledgeFault(const Context& ctx, const std::string& location, std::uint32_t code) {
  blk::AcknowledgeFaultRequest request;
  request.set_location(location);
  // The code is a wrapper message, so mutable_code() marks it present even when the value is 0,
  // and the scanner can tell code 0 from no code.
  request.mutable_code()->set_value(code);
  const logging::Fields fields = {{"location", location}, {"code", static_cast<std::uint64_t>(code)}};
  Log.info("acknowledging fault...", fields);
  auto reply = Unary<Empty>(ctx, CurrentStubs(), [&request](const Stubs& s, auto* call, auto* out) {
    return s.fault->AcknowledgeFault(call, request, out);
  });
  if (!reply) {
    // The failure line repeats location and code, so it can be matched to its fault without the
    // start line.
    Log.error("error acknowledging fault", {{logging::kErrorFieldName, reply.error()},
                                            {"location", location},
                                            {"code", static_cast<std::uint64_t>(code)}});
    return Fail(std::move(reply.error()));
  }
  Log.info("successfully acknowledged fault", fields);
  return Ok();
}

}  // namespace tarvo::kinds::leica
