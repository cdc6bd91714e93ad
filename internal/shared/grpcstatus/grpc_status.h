// The errors of failed gRPC calls as the agent's own: "rpc error: code =
// <Name> desc = <text>", each marked with a kind of its code so that the
// code can be found through any wrapping.
//
//   Error error = grpcstatus::GrpcError(status);
//   if (grpcstatus::GrpcCodeOf(wrapped) == grpc::StatusCode::UNAVAILABLE) { ... }
#pragma once

#include <optional>
#include <string_view>

#include <grpcpp/support/status.h>

#include "corelib/core/error.h"

namespace tarvo::grpcstatus {

// The error of a failed call; a code outside gRPC's range counts as Unknown.
Error GrpcError(const grpc::Status& status);
// The gRPC code a GrpcError carries anywhere in the chain; nullopt when none.
std::optional<grpc::StatusCode> GrpcCodeOf(const Error& error);
// The code's name as gRPC's own texts write it: "Unauthenticated", "Canceled".
std::string_view GrpcCodeName(grpc::StatusCode code);

}  // namespace tarvo::grpcstatus
