// What every call of the client to the robot shares: the names of the API's
// status values, the error of a failed call, and one unary call with the
// lease id in its metadata when the call needs it.
#pragma once

#include <grpcpp/grpcpp.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/anybotics/client/client.h"
#include "internal/shared/grpcstatus/grpc_status.h"

namespace tarvo::anybotics::internal {

// The name of an enumeration value of the API, or its number when it has
// none (a robot newer than these definitions).
template <class E>
std::string EnumName(E value) {
  const auto* descriptor = google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(static_cast<int>(value));
  return descriptor == nullptr ? std::to_string(static_cast<int>(value)) : descriptor->name();
}

// The log summary of an answer that carries a status and a message (the
// safety stops and the payload commands).
template <class Response>
logging::RawJson StatusSummary(const Response& response) {
  return logging::RawJson{canonical_json::LenientDump(
      nlohmann::json{{"status", EnumName(response.status())}, {"message", response.message()}})};
}

// The error of a call that failed: the context's own when it ended the call.
inline Error CallError(const Context& ctx, const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::CANCELLED && ctx.done()) {
    return ctx.status().error();
  }
  return grpcstatus::GrpcError(status);
}

// One unary call, cancelled when ctx ends, with the lease id in its metadata
// when one is given.
template <class Stub, class Request, class Response>
Result<Response> CallUnary(const Context& ctx, Stub& stub,
                           grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                           const Request& request, const std::string* lease_id = nullptr) {
  if (ctx.done()) {
    return Fail(ctx.status().error());
  }
  grpc::ClientContext call;
  if (lease_id != nullptr) {
    call.AddMetadata(kLeaseMetadataKey, *lease_id);
  }
  const auto hook = ctx.on_cancel([&call] { call.TryCancel(); });
  Response response;
  const grpc::Status status = (stub.*method)(&call, request, &response);
  if (!status.ok()) {
    return Fail(CallError(ctx, status));
  }
  return response;
}

}  // namespace tarvo::anybotics::internal
