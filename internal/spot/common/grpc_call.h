// The one way a Spot client calls the robot: every Spot RPC goes through
// CallUnary (or, for a stream, PrepareCall and FinishCall), so that each call
//  - carries a fresh request header (MakeHeader),
//  - holds the client's stub lock for reading, so a redial waits for it,
//  - is cancelled when the caller's context ends, and
//  - carries a deadline: the caller's, cut to a limit of our own, so that a
//    stalled link (sockets open, no bytes) cannot hold a poller, a stub lock
//    or a platform call until TCP gives up. Unary calls are cut to
//    kUnaryCallLimit (10 s); each streaming operation names its own limit.
// A failed call's error is handed to the redial client before it is
// returned, so an expired token starts a redial from whichever call saw it.
//
//   auto answer = spot::CallUnary(ctx, stub_lock_, stub_, &Stub::GetStatus, request, redial_);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "bosdyn/api/header.pb.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/spot/common/common.h"

namespace tarvo::spot {

using namespace std::chrono_literals;

// The longest a unary call may take, whatever the caller's deadline.
inline constexpr std::chrono::nanoseconds kUnaryCallLimit = 10s;

// Turns the errors of Spot calls into redials (see redial_client.h). The
// call helper hands it every error; it must return at once.
class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;
  virtual void HandleCommonClientAPIErrors(const Error& error) = 0;
};

// The error of a failed gRPC call: "rpc error: code = <Name> desc = <text>",
// marked with its code so GrpcCodeOf finds it through any wrapping.
Error GrpcError(const grpc::Status& status);
// The gRPC code a GrpcError carries anywhere in the chain; nullopt when none.
std::optional<grpc::StatusCode> GrpcCodeOf(const Error& error);
// The code's name as the robot's API writes it: "Unauthenticated", "Canceled".
std::string_view GrpcCodeName(grpc::StatusCode code);

// Prepares call for one exchange under ctx: the deadline is the earlier of
// ctx's and now + limit.
void PrepareCall(const Context& ctx, grpc::ClientContext& call, std::chrono::nanoseconds limit);

// The error of a finished call (ok gives Ok()), handed to handler first.
// A call that ended because ctx ended gives ctx's own error.
Status FinishCall(const Context& ctx, const grpc::Status& status, ErrorHandler* handler);

// One unary RPC. Stub is a generated stub; the request's header is replaced by
// a fresh one. lock guards stub (a redial replaces it under the writer lock).
template <class Stub, class Request, class Response>
Result<Response> CallUnary(const Context& ctx, core::SharedMutex& lock, const std::unique_ptr<Stub>& stub,
                           grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                           Request request, ErrorHandler* handler,
                           std::chrono::nanoseconds limit = kUnaryCallLimit) {
  *request.mutable_header() = MakeHeader();
  if (ctx.done()) {
    return Fail(ctx.status().error());
  }
  grpc::ClientContext call;
  PrepareCall(ctx, call, limit);
  Response response;
  grpc::Status status;
  {
    core::ReaderLock held(lock);
    if (stub == nullptr) {
      return Fail("spot client not dialled");
    }
    const core::CancelCallback link = ctx.on_cancel([&call] { call.TryCancel(); });
    status = ((*stub).*method)(&call, request, &response);
  }
  if (auto finished = FinishCall(ctx, status, handler); !finished) {
    return Fail(std::move(finished.error()));
  }
  return response;
}

}  // namespace tarvo::spot
