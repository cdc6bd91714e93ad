/*
 * Builds the callback that answers a service call from a parser, a logic and a printer with erased
 * types. The payload goes through the parser to the logic, which runs on the caller's thread while
 * a second thread sends progress; the printer then turns the result into the answer. A failure at
 * any of these stages is sent as the failed response and logged. The two Build methods at the end
 * adapt logic that takes no parameter and returns only a status.
 */
#include "internal/dji/shared/service_callback.h"

#include <chrono>
#include <optional>
#include <thread>

#include "corelib/core/task.h"
#include "internal/shared/integration/service_call.h"

namespace tarvo::dji::shared {

const ErrorKind ErrBadType("param has bad type");

namespace internal {
namespace {

constexpr auto kProgressPeriod = std::chrono::seconds(1);

// The progress responses of one call: one every second and one for each
// progress value, "desc" + n mod 4 dots (+ "\n" + the latest progress text).
void RunProgress(const Context& stop, const std::string& desc, const ProgressQueue& queue,
                 const integration::ServiceCall& call) {
  std::uint64_t n = 0;
  std::string latest;
  while (!stop.done()) {
    // The timeout starts anew on each pass, so a periodic response comes a second after the
    // previous pass, not on a fixed beat.
    auto [wait, cancel] = WithTimeout(stop, kProgressPeriod);
    std::optional<ProgressPtr> progress = queue->receive(wait);
    cancel();
    // Checked again after the wait: a value that arrives together with the stop is dropped rather
    // than sent late.
    if (stop.done()) {
      return;
    }
    // A null progress value clears the text, while a timeout keeps the latest one for the next
    // response.
    if (progress) {
      latest = *progress ? (*progress)->Print() : std::string();
    } else if (queue->closed()) {
      // Receiving from a closed queue no longer waits, so going on would send responses without a
      // pause.
      return;
    }
    ++n;
    // With desc "set" the responses read "set.", "set..", "set...", "set" and then "set." again,
    // as n is raised before its first use.
    std::string message = desc + std::string(n % 4, '.');
    if (!latest.empty()) {
      message += "\n";
      message += latest;
    }
    call.Progress(stop, std::move(message));
  }
}

}  // namespace

// Accepts whatever payload comes, also a non-empty one, and yields an empty value.
AnyParser NoneParser() {
  return [](std::string_view) -> Result<AnyValue> { return AnyValue{}; };
}

AnyPrinter NonePrinter() {
  return [](const std::any&) -> Result<std::string> { return std::string(); };
}

ServiceCallback BuildServiceCallback(logging::Logger base, std::string desc, AnyParser parser, AnyPrinter printer,
                                     AnyLogic logic) {
  return [base = std::move(base), desc = std::move(desc), parser = std::move(parser), printer = std::move(printer),
          logic = std::move(logic)](const Context& ctx, std::shared_ptr<tarvo::types::CallableRequest> request,
                                    tarvo::types::CallableResponseQueue responses) {
    const logging::Logger log = base.with({{"service", desc}});
    // The call ends the response stream when it goes, after the last line.
    const integration::ServiceCall call(ctx, request, std::move(responses));

    log.debug("parse service request");
    // Parsing comes before the progress thread starts, so a bad request gets its failure alone and
    // the logic never runs.
    auto param = parser(call.Payload());
    if (!param) {
      call.Fail("failed to parse request; err: " + param.error().what());
      log.error("failed to parse request", {{"err", param.error()}});
      return;
    }

    auto queue = std::make_shared<Channel<ProgressPtr>>(0);
    Result<AnyValue> result = Fail("service logic did not run");
    {
      // The progress task ends (and is joined) before the final response.
      auto [stop, cancel_progress] = WithCancel(ctx);
      std::jthread progress(
          [&, stop = stop] { RunProgress(stop, desc, queue, call); });
      log.debug("run service logic");
      // The logic gets ctx, not stop, so ending the progress does not cancel it.
      result = logic(ctx, param->value, queue);
      // Must come before the join: it wakes the progress thread from its wait, and without it the
      // join could block for good.
      cancel_progress();
      progress.join();
    }
    // A logic that still sends progress after it returned finds no taker.
    queue->close_discarding();

    if (!result) {
      // desc has to read as a verb phrase: "toggle off" gives "failed to toggle off; err: ...".
      call.Fail("failed to " + desc + "; err: " + result.error().what());
      log.error("failed to " + desc, {{"err", result.error()}});
      return;
    }
    // The logic has already taken effect here, so a printer error reports a failed call whose work
    // is done.
    auto printed = printer(result->value);
    if (!printed) {
      call.Fail("failed to print response; err: " + printed.error().what());
      log.error("failed to print response", {{"err", printed.error()}});
    } else {
      call.Answer(std::move(*printed));
      log.info(desc + " successfully");
    }
  };
}

}  // namespace internal

// The members of f_ are copied into the callback, so it does not depend on the builder's lifetime.
ServiceCallback ServiceCallbackBuilderProgress::Build(
    std::function<Status(const Context&, const ProgressQueue&)> logic) const {
  return internal::BuildServiceCallback(
      f_.log, f_.desc, f_.parser, f_.printer,
      [logic = std::move(logic)](const Context& ctx, const std::any&,
                                 const ProgressQueue& q) -> Result<internal::AnyValue> {
        if (auto s = logic(ctx, q); !s) {
          return Fail(std::move(s.error()));
        }
        return internal::AnyValue{};
      });
}

// The logic is not given the queue, so its caller sees only the periodic responses, without
// progress text.
ServiceCallback ServiceCallbackBuilder::Build(std::function<Status(const Context&)> logic) const {
  return internal::BuildServiceCallback(
      f_.log, f_.desc, f_.parser, f_.printer,
      [logic = std::move(logic)](const Context& ctx, const std::any&,
                                 const ProgressQueue&) -> Result<internal::AnyValue> {
        if (auto s = logic(ctx); !s) {
          return Fail(std::move(s.error()));
        }
        return internal::AnyValue{};
      });
}

}  // namespace tarvo::dji::shared
