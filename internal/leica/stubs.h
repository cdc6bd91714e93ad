// The channel to one scanner and the nine stubs on it, as one set: a caller
// takes the set once and uses it whole (for the component's .cpp files).
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <utility>

#include "api/blk/about.grpc.pb.h"
#include "api/blk/capture.grpc.pb.h"
#include "api/blk/capture_annotations.grpc.pb.h"
#include "api/blk/device.grpc.pb.h"
#include "api/blk/fault.grpc.pb.h"
#include "api/blk/power.grpc.pb.h"
#include "api/blk/scanlibrary/scanlibrary.grpc.pb.h"
#include "api/blk/storage.grpc.pb.h"
#include "api/blk/system.grpc.pb.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/grpcstatus/grpc_status.h"

namespace tarvo::kinds::leica {

struct Stubs {
  explicit Stubs(std::shared_ptr<grpc::Channel> c)
      : channel(std::move(c)),
        capture(api::blk::Capture::NewStub(channel)),
        captureAnnotations(api::blk::CaptureAnnotations::NewStub(channel)),
        scanLibrary(api::blk::scanlibrary::ScanLibrary::NewStub(channel)),
        about(api::blk::About::NewStub(channel)),
        device(api::blk::Device::NewStub(channel)),
        fault(api::blk::Fault::NewStub(channel)),
        power(api::blk::Power::NewStub(channel)),
        system(api::blk::System::NewStub(channel)),
        storage(api::blk::Storage::NewStub(channel)) {}

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<api::blk::Capture::Stub> capture;
  std::unique_ptr<api::blk::CaptureAnnotations::Stub> captureAnnotations;
  std::unique_ptr<api::blk::scanlibrary::ScanLibrary::Stub> scanLibrary;
  std::unique_ptr<api::blk::About::Stub> about;
  std::unique_ptr<api::blk::Device::Stub> device;
  std::unique_ptr<api::blk::Fault::Stub> fault;
  std::unique_ptr<api::blk::Power::Stub> power;
  std::unique_ptr<api::blk::System::Stub> system;
  std::unique_ptr<api::blk::Storage::Stub> storage;
};

// The error of a call made while no channel is held (after Stop).
inline Error ClosedChannelError() {
  return grpcstatus::GrpcError(grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
}

// One unary call on a stub of the set, ended when ctx ends: the reply, or
// the call's status as the agent's gRPC error.
template <typename Reply, typename Invoke>
Result<Reply> Unary(const Context& ctx, const std::shared_ptr<const Stubs>& stubs, Invoke invoke) {
  if (stubs == nullptr) {
    return Fail(ClosedChannelError());
  }
  grpc::ClientContext call;
  const auto hook = ctx.on_cancel([&call] { call.TryCancel(); });
  Reply reply;
  const grpc::Status status = invoke(*stubs, &call, &reply);
  if (!status.ok()) {
    return Fail(grpcstatus::GrpcError(status));
  }
  return reply;
}

}  // namespace tarvo::kinds::leica
