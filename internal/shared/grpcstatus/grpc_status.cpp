/*
 * Turns a failed gRPC status into an Error and finds the code again later. GrpcError marks the
 * error with the kind at the code's position in a table, and GrpcCodeOf searches the same table
 * and turns the position back into a code. The tables are constant, so the functions share no
 * changing state.
 */
#include "internal/shared/grpcstatus/grpc_status.h"

#include <array>
#include <cstddef>

#include <fmt/core.h>

namespace tarvo::grpcstatus {
namespace {

// One kind per gRPC code (0 to 16), so the code survives wrapping.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",          "Unknown",        "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
    "Unimplemented", "Internal",        "Unavailable",    "DataLoss",        "Unauthenticated",
};

// The order must follow the numeric codes, as in kCodeNames: position 14 is Unavailable in both. A
// swapped entry would make GrpcCodeOf answer with the wrong code.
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
  // A negative code becomes a huge unsigned number, so the one upper bound check covers it too.
  const auto index = static_cast<std::size_t>(code);
  return index < kCodeNames.size() ? kCodeNames[index] : std::string_view("Unknown");
}

// Success is not tested for: a status with code 0 also gives an error, reading "code = OK".
Error GrpcError(const grpc::Status& status) {
  auto index = static_cast<std::size_t>(status.error_code());
  if (index >= kCodeKinds.size()) {
    // Kind and text both use the replaced index, so a code of 42 reads "code = Unknown", is found
    // again as UNKNOWN, and its number is lost.
    index = static_cast<std::size_t>(grpc::StatusCode::UNKNOWN);
  }
  return Error(kCodeKinds[index],
               fmt::format("rpc error: code = {} desc = {}", kCodeNames[index], status.error_message()));
}

std::optional<grpc::StatusCode> GrpcCodeOf(const Error& error) {
  // The lowest code wins if the error matches several kinds.
  for (std::size_t i = 0; i < kCodeKinds.size(); ++i) {
    if (error.is(kCodeKinds[i])) {
      return static_cast<grpc::StatusCode>(i);
    }
  }
  return std::nullopt;
}

}  // namespace tarvo::grpcstatus
