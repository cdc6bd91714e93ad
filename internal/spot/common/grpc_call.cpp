#include "internal/spot/common/grpc_call.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <fmt/core.h>

#include "corelib/core/clock.h"

namespace tarvo::spot {
namespace {

// One kind per gRPC code (0 to 16), so the code survives wrapping.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",          "Unknown",        "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
    "Unimplemented", "Internal",        "Unavailable",    "DataLoss",        "Unauthenticated",
};

const std::array<ErrorKind, 17> kCodeKinds = {
    ErrorKind("rpc error OK"),          ErrorKind("rpc error Canceled"),
    ErrorKind("rpc error Unknown"),     ErrorKind("rpc error InvalidArgument"),
    ErrorKind("rpc error DeadlineExceeded"), ErrorKind("rpc error NotFound"),
    ErrorKind("rpc error AlreadyExists"), ErrorKind("rpc error PermissionDenied"),
    ErrorKind("rpc error ResourceExhausted"), ErrorKind("rpc error FailedPrecondition"),
    ErrorKind("rpc error Aborted"),     ErrorKind("rpc error OutOfRange"),
    ErrorKind("rpc error Unimplemented"), ErrorKind("rpc error Internal"),
    ErrorKind("rpc error Unavailable"), ErrorKind("rpc error DataLoss"),
    ErrorKind("rpc error Unauthenticated"),
};

}  // namespace

std::string_view GrpcCodeName(grpc::StatusCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < kCodeNames.size() ? kCodeNames[index] : std::string_view("Unknown");
}

Error GrpcError(const grpc::Status& status) {
  auto index = static_cast<std::size_t>(status.error_code());
  if (index >= kCodeKinds.size()) {
    index = static_cast<std::size_t>(grpc::StatusCode::UNKNOWN);
  }
  return Error(kCodeKinds[index],
               fmt::format("rpc error: code = {} desc = {}", kCodeNames[index], status.error_message()));
}

std::optional<grpc::StatusCode> GrpcCodeOf(const Error& error) {
  for (std::size_t i = 0; i < kCodeKinds.size(); ++i) {
    if (error.is(kCodeKinds[i])) {
      return static_cast<grpc::StatusCode>(i);
    }
  }
  return std::nullopt;
}

void PrepareCall(const Context& ctx, grpc::ClientContext& call, std::chrono::nanoseconds limit) {
  // The context's deadline is on the steady clock (a manual one in tests);
  // gRPC's is real time, so the time left is carried over.
  std::chrono::nanoseconds left = limit;
  if (const auto deadline = ctx.deadline()) {
    left = std::min(left, std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - SteadyClock::now()));
  }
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
  if (ctx.done() && status.error_code() == grpc::StatusCode::CANCELLED) {
    return Fail(Error(*ctx.status().error().kind(), "", std::move(error)));
  }
  return Fail(std::move(error));
}

}  // namespace tarvo::spot
