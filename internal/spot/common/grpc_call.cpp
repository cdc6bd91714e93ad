/*
 * Gives an outgoing gRPC call its deadline and turns its final status into the platform's error
 * type. PrepareCall runs before the call is issued and FinishCall after it has ended, both with
 * the same context. The code and error conversions are forwarded to the shared grpcstatus
 * functions.
 */
#include "internal/spot/common/grpc_call.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <fmt/core.h>

#include "corelib/core/clock.h"
#include "internal/shared/grpcstatus/grpc_status.h"

namespace tarvo::spot {
std::string_view GrpcCodeName(grpc::StatusCode code) { return grpcstatus::GrpcCodeName(code); }

Error GrpcError(const grpc::Status& status) { return grpcstatus::GrpcError(status); }

std::optional<grpc::StatusCode> GrpcCodeOf(const Error& error) { return grpcstatus::GrpcCodeOf(error); }

void PrepareCall(const Context& ctx, grpc::ClientContext& call, std::chrono::nanoseconds limit) {
  // The context's deadline is on the steady clock (a manual one in tests);
  // gRPC's is real time, so the time left is carried over.
  std::chrono::nanoseconds left = limit;
  if (const auto deadline = ctx.deadline()) {
    left = std::min(left, std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - SteadyClock::now()));
  }
  // A deadline already 3 s past gives -3 s here; raised to zero, it makes the call's deadline the
  // present moment.
  left = std::max(left, std::chrono::nanoseconds(0));
  call.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
}

Status FinishCall(const Context& ctx, const grpc::Status& status, ErrorHandler* handler) {
  if (status.ok()) {
    return Ok();
  }
  Error error = GrpcError(status);
  if (handler != nullptr) {
    handler->HandleCommonClientAPIErrors(error);
  }
  // Both tests are needed: a context can end while the call fails for another reason, and that
  // error is then returned unchanged. The handler has to run before this point, because the error
  // is moved away below.
  if (ctx.done() && status.error_code() == grpc::StatusCode::CANCELLED) {
    return Fail(Error(*ctx.status().error().kind(), "", std::move(error)));
  }
  return Fail(std::move(error));
}

}  // namespace tarvo::spot
