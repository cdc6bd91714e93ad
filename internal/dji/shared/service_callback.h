// The handling every platform service of a DJI manager shares: decode the
// request's parameter, run the manager's logic, send a progress response at
// least every second while it runs (and one for each progress it reports),
// then one final success or failure, and end the response stream.
//
//   auto cb = NewServiceCallback(log, "open cover")
//                 .WithParam(JsonDecoder<CoverArgs>())   // service_callback_json.h
//                 .WithProgress()
//                 .Build([](const Context& ctx, const CoverArgs& args, const ProgressQueue& progress) {...});
//   cmpt->DefineService("system/cover/open", false, nullptr, nullptr, cb);
#pragma once

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/progress.h"

namespace tarvo::dji::shared {

// Turns a request payload (never empty) into the parameter.
template <class P>
using Decoder = std::function<Result<P>(std::string_view payload)>;
// Turns the logic's result into the response payload.
template <class R>
using Encoder = std::function<Result<std::string>(const R& result)>;

namespace internal {

// A parsed parameter or a logic's result, of any type, boxed: a
// std::expected cannot hold a bare std::any when compiled with clang
// against this standard library (std::any is constructible from the
// expected itself, and the check of expected's converting constructor then
// depends on itself). The box is made only from a tagged std::any, so
// nothing else converts to it.
struct AnyValue {
  AnyValue() = default;
  AnyValue(std::in_place_t, std::any v) : value(std::move(v)) {}
  std::any value;
};

using AnyParser = std::function<Result<AnyValue>(std::string_view payload)>;
using AnyPrinter = std::function<Result<std::string>(const std::any& result)>;
using AnyLogic = std::function<Result<AnyValue>(const Context&, const std::any& param, const ProgressQueue&)>;

// The one callback all builder steps make.
ServiceCallback BuildServiceCallback(logging::Logger log, std::string desc, AnyParser parser, AnyPrinter printer,
                                     AnyLogic logic);

AnyParser NoneParser();
AnyPrinter NonePrinter();

template <class P>
AnyParser ParserOf(Decoder<P> decode) {
  return [decode = std::move(decode)](std::string_view payload) -> Result<AnyValue> {
    if (payload.empty()) {
      return Fail("empty payload");
    }
    auto value = decode(payload);
    if (!value) {
      return Fail(std::move(value.error()));
    }
    return AnyValue(std::in_place, std::any(std::move(*value)));
  };
}

template <class R>
AnyPrinter PrinterOf(Encoder<R> encode) {
  return [encode = std::move(encode)](const std::any& result) -> Result<std::string> {
    return encode(std::any_cast<const R&>(result));
  };
}

// The byte-list parameter and result: the payload itself.
inline Decoder<std::string> BytesDecoder() {
  return [](std::string_view payload) -> Result<std::string> { return std::string(payload); };
}
inline Encoder<std::string> BytesEncoder() {
  return [](const std::string& result) -> Result<std::string> { return result; };
}

struct BuilderFields {
  logging::Logger log;
  std::string desc;
  AnyParser parser;
  AnyPrinter printer;
};

}  // namespace internal

template <class P>
class ServiceCallbackBuilderParamProgress {
 public:
  explicit ServiceCallbackBuilderParamProgress(internal::BuilderFields f) : f_(std::move(f)) {}
  ServiceCallback Build(std::function<Status(const Context&, const P&, const ProgressQueue&)> logic) const {
    return internal::BuildServiceCallback(
        f_.log, f_.desc, f_.parser, f_.printer,
        [logic = std::move(logic)](const Context& ctx, const std::any& param,
                                   const ProgressQueue& progress) -> Result<internal::AnyValue> {
          if (auto s = logic(ctx, std::any_cast<const P&>(param), progress); !s) {
            return Fail(std::move(s.error()));
          }
          return internal::AnyValue{};
        });
  }

 private:
  internal::BuilderFields f_;
};

template <class P, class R>
class ServiceCallbackBuilderParamResponse {
 public:
  explicit ServiceCallbackBuilderParamResponse(internal::BuilderFields f) : f_(std::move(f)) {}
  ServiceCallback Build(std::function<Result<R>(const Context&, const P&)> logic) const {
    return internal::BuildServiceCallback(
        f_.log, f_.desc, f_.parser, f_.printer,
        [logic = std::move(logic)](const Context& ctx, const std::any& param,
                                   const ProgressQueue&) -> Result<internal::AnyValue> {
          auto r = logic(ctx, std::any_cast<const P&>(param));
          if (!r) {
            return Fail(std::move(r.error()));
          }
          return internal::AnyValue(std::in_place, std::any(std::move(*r)));
        });
  }

 private:
  internal::BuilderFields f_;
};

template <class P>
class ServiceCallbackBuilderParam {
 public:
  explicit ServiceCallbackBuilderParam(internal::BuilderFields f) : f_(std::move(f)) {}
  ServiceCallbackBuilderParamProgress<P> WithProgress() const { return ServiceCallbackBuilderParamProgress<P>(f_); }
  // A result sent as it is (a byte list).
  ServiceCallbackBuilderParamResponse<P, std::string> WithResponse() const {
    return WithResponse<std::string>(internal::BytesEncoder());
  }
  template <class R>
  ServiceCallbackBuilderParamResponse<P, R> WithResponse(Encoder<R> encode) const {
    internal::BuilderFields f = f_;
    f.printer = internal::PrinterOf<R>(std::move(encode));
    return ServiceCallbackBuilderParamResponse<P, R>(std::move(f));
  }
  ServiceCallback Build(std::function<Status(const Context&, const P&)> logic) const {
    return internal::BuildServiceCallback(
        f_.log, f_.desc, f_.parser, f_.printer,
        [logic = std::move(logic)](const Context& ctx, const std::any& param,
                                   const ProgressQueue&) -> Result<internal::AnyValue> {
          if (auto s = logic(ctx, std::any_cast<const P&>(param)); !s) {
            return Fail(std::move(s.error()));
          }
          return internal::AnyValue{};
        });
  }

 private:
  internal::BuilderFields f_;
};

class ServiceCallbackBuilderProgress {
 public:
  explicit ServiceCallbackBuilderProgress(internal::BuilderFields f) : f_(std::move(f)) {}
  ServiceCallback Build(std::function<Status(const Context&, const ProgressQueue&)> logic) const;

 private:
  internal::BuilderFields f_;
};

template <class R>
class ServiceCallbackBuilderResponse {
 public:
  explicit ServiceCallbackBuilderResponse(internal::BuilderFields f) : f_(std::move(f)) {}
  ServiceCallback Build(std::function<Result<R>(const Context&)> logic) const {
    return internal::BuildServiceCallback(
        f_.log, f_.desc, f_.parser, f_.printer,
        [logic = std::move(logic)](const Context& ctx, const std::any&,
                                   const ProgressQueue&) -> Result<internal::AnyValue> {
          auto r = logic(ctx);
          if (!r) {
            return Fail(std::move(r.error()));
          }
          return internal::AnyValue(std::in_place, std::any(std::move(*r)));
        });
  }

 private:
  internal::BuilderFields f_;
};

class ServiceCallbackBuilder {
 public:
  ServiceCallbackBuilder(logging::Logger log, std::string desc)
      : f_{std::move(log), std::move(desc), internal::NoneParser(), internal::NonePrinter()} {}

  // A parameter decoded from the payload (an empty payload fails the call).
  template <class P>
  ServiceCallbackBuilderParam<P> WithParam(Decoder<P> decode) const {
    internal::BuilderFields f = f_;
    f.parser = internal::ParserOf<P>(std::move(decode));
    return ServiceCallbackBuilderParam<P>(std::move(f));
  }
  // The payload itself as the parameter (a byte list).
  ServiceCallbackBuilderParam<std::string> WithBytesParam() const {
    return WithParam<std::string>(internal::BytesDecoder());
  }
  ServiceCallbackBuilderProgress WithProgress() const { return ServiceCallbackBuilderProgress(f_); }
  ServiceCallbackBuilderResponse<std::string> WithResponse() const {
    return WithResponse<std::string>(internal::BytesEncoder());
  }
  template <class R>
  ServiceCallbackBuilderResponse<R> WithResponse(Encoder<R> encode) const {
    internal::BuilderFields f = f_;
    f.printer = internal::PrinterOf<R>(std::move(encode));
    return ServiceCallbackBuilderResponse<R>(std::move(f));
  }
  ServiceCallback Build(std::function<Status(const Context&)> logic) const;

 private:
  internal::BuilderFields f_;
};

// The builder of a service that does what desc says ("toggle on", "set"),
// with no parameter and an empty response.
inline ServiceCallbackBuilder NewServiceCallback(logging::Logger log, std::string desc) {
  return ServiceCallbackBuilder(std::move(log), std::move(desc));
}

}  // namespace tarvo::dji::shared
