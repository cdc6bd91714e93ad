#include "internal/shared/integration/operation.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include "corelib/core/channel.h"
#include "corelib/core/task.h"

namespace tarvo::integration {
namespace {

constexpr auto kProgressPeriod = std::chrono::seconds(1);

// The progress responses of one call until stop ends or the queue closes:
// one every second and one for each progress value, desc + n mod 4 dots (+
// "\n" + the latest progress text).
void RunProgress(const Context& stop, const std::string& desc, const ProgressQueue& queue, const ServiceCall& call) {
  std::uint64_t n = 0;
  std::string latest;
  while (!stop.done()) {
    auto [wait, cancel] = WithTimeout(stop, kProgressPeriod);
    std::optional<ProgressPtr> progress = queue->receive(wait);
    cancel();
    if (stop.done()) {
      return;
    }
    if (progress) {
      latest = *progress ? (*progress)->Print() : std::string();
    } else if (queue->closed()) {
      return;
    }
    ++n;
    std::string message = desc + std::string(n % 4, '.');
    if (!latest.empty()) {
      message += "\n";
      message += latest;
    }
    call.Progress(stop, std::move(message));
  }
}

}  // namespace

OperationCall::OperationCall(const ServiceCall& call, const logging::Logger& log, std::string desc)
    : call_(call), log_(log), desc_(std::move(desc)) {}

void OperationCall::Refuse(const Error& why) const {
  call_.Fail("failed to parse request; err: " + why.what());
  log_.error("failed to parse request", {{"err", why}});
}

Status OperationCall::Execute(const std::function<Status(const Context&, const ProgressQueue&)>& work) const {
  auto queue = std::make_shared<Channel<ProgressPtr>>(0);
  Status done = Ok();
  {
    // The progress reports run beside the work; a refused thread fails the
    // call before the work begins.
    Task progress(call_.Ctx(), "op-progress", [&](const Context& stop) { RunProgress(stop, desc_, queue, call_); });
    if (!progress.status()) {
      queue->close_discarding();
      return Fail(progress.status().error(), "failed to start the progress reports");
    }
    log_.debug("run service logic");
    done = work(call_.Ctx(), queue);
    progress.stop();
  }
  queue->close_discarding();
  return done;
}

void OperationCall::Finish(const Status& done, const std::function<Result<std::string>()>& print) const {
  if (!done) {
    call_.Fail("failed to " + desc_ + "; err: " + done.error().what());
    log_.error("failed to " + desc_, {{"err", done.error()}});
    return;
  }
  auto printed = print();
  if (!printed) {
    call_.Fail("failed to print response; err: " + printed.error().what());
    log_.error("failed to print response", {{"err", printed.error()}});
    return;
  }
  call_.Answer(std::move(*printed));
  log_.info(desc_ + " successfully");
}

ServiceCallback OperationService(logging::Logger log, std::string desc, OperationHandler handler) {
  return [log = std::move(log), desc = std::move(desc), handler = std::move(handler)](
             const Context& ctx, std::shared_ptr<tarvo::types::CallableRequest> request,
             tarvo::types::CallableResponseQueue responses) {
    const logging::Logger call_log = log.with({{"service", desc}});
    // The call ends the response stream when it goes, after the last line.
    const ServiceCall call(ctx, request, std::move(responses));
    call_log.debug("parse service request");
    const OperationCall op(call, call_log, desc);
    handler(op);
  };
}

}  // namespace tarvo::integration
