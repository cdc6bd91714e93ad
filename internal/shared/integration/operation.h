// A platform call of a service that does one thing named in a few words (its
// description: "open cover", "take off"), on the service-call kit.
//
// Every log line of the call carries the description as "service". While the
// work runs, the caller gets a progress response at least every second, and
// one at once for each progress the work hands over on its queue: the
// description with 1, 2, 3, 0, 1, ... dots, then a line break and the latest
// progress text when there is one ("take off..\nclimbing"). Then one final
// response: a refused parameter reads "failed to parse request; err: <why>"
// (an empty payload: "empty payload"), a failed work "failed to <desc>; err:
// <error>", a result that cannot be encoded "failed to print response; err:
// <error>"; a success carries the encoded result (empty without one) and is
// logged "<desc> successfully".
//
//   face.AddService(this, "flight/takeOff/do", false, schema, nullptr,
//       integration::OperationService(log, "take off", [self](const integration::OperationCall& op) {
//         auto params = op.Param(integration::DecodeJson<TakeOffParams>);  // operation_json.h
//         if (!params) {
//           return;  // answered
//         }
//         op.Run([&](const Context& ctx, const integration::ProgressQueue& progress) {
//           return self->TakeOff(ctx, *params, progress);
//         });
//       }));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/integration/face.h"
#include "internal/shared/integration/progress.h"
#include "internal/shared/integration/service_call.h"

namespace tarvo::integration {

// The result text as it is (a byte list the device gave).
inline Result<std::string> Verbatim(const std::string& result) { return result; }

class OperationCall {
 public:
  OperationCall(const ServiceCall& call, const logging::Logger& log, std::string desc);
  OperationCall(const OperationCall&) = delete;
  OperationCall& operator=(const OperationCall&) = delete;

  const ServiceCall& Call() const { return call_; }
  const Context& Ctx() const { return call_.Ctx(); }
  const std::string& Desc() const { return desc_; }
  // The call's logger (with "service").
  const logging::Logger& Log() const { return log_; }

  // The parameter decode (Result<P>(std::string_view payload)) makes of the
  // payload. An empty payload, or one decode refuses, is answered and logged
  // as refused, and there is no value.
  template <class Decode, class P = typename std::invoke_result_t<const Decode&, std::string_view>::value_type>
  std::optional<P> Param(const Decode& decode) const {
    if (call_.Payload().empty()) {
      Refuse(Error("empty payload"));
      return std::nullopt;
    }
    Result<P> value = decode(std::string_view(call_.Payload()));
    if (!value) {
      Refuse(value.error());
      return std::nullopt;
    }
    return std::optional<P>(std::move(*value));
  }

  // Runs work, Status(const Context&) or Status(const Context&, const
  // ProgressQueue&), with the progress responses, then answers: an empty
  // success or the work's failure. Once per call.
  template <class Work>
  void Run(Work&& work) const {
    Finish(Execute([&](const Context& ctx, const ProgressQueue& progress) { return Invoke(work, ctx, progress); }),
           [] { return Result<std::string>(std::string()); });
  }
  // As Run for a work that gives a result (Result<R>), answered with the text
  // encode (Result<std::string>(const R&)) makes of it.
  template <class Work, class Encode>
  void Run(Work&& work, const Encode& encode) const {
    using Given = decltype(Invoke(work, std::declval<const Context&>(), std::declval<const ProgressQueue&>()));
    using R = typename std::remove_cvref_t<Given>::value_type;
    std::optional<R> result;
    const Status done = Execute([&](const Context& ctx, const ProgressQueue& progress) -> Status {
      auto given = Invoke(work, ctx, progress);
      if (!given) {
        return Fail(std::move(given.error()));
      }
      result.emplace(std::move(*given));
      return Ok();
    });
    Finish(done, [&]() -> Result<std::string> { return encode(*result); });
  }

 private:
  template <class Work>
  static decltype(auto) Invoke(Work& work, const Context& ctx, const ProgressQueue& progress) {
    if constexpr (std::is_invocable_v<Work&, const Context&, const ProgressQueue&>) {
      return work(ctx, progress);
    } else {
      return work(ctx);
    }
  }

  // Answers "failed to parse request" with why, and logs it.
  void Refuse(const Error& why) const;
  // Runs work on the call's context beside the progress task, which has
  // ended when this returns; progress the work still offers then finds no
  // taker.
  Status Execute(const std::function<Status(const Context&, const ProgressQueue&)>& work) const;
  // The final response: the failure of done, or the text print makes.
  void Finish(const Status& done, const std::function<Result<std::string>()>& print) const;

  const ServiceCall& call_;
  const logging::Logger log_;
  const std::string desc_;
};

// Runs with one call of an operation; the call's stream ends when it returns.
using OperationHandler = std::function<void(const OperationCall& op)>;

// The service callback whose calls go to handler as operations described by
// desc (each logged "parse service request" as it starts).
ServiceCallback OperationService(logging::Logger log, std::string desc, OperationHandler handler);

}  // namespace tarvo::integration
