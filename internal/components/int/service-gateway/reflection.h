// Server reflection for the gateway's server, in both versions of the
// protocol ("grpc.reflection.v1alpha.ServerReflection" and
// "grpc.reflection.v1.ServerReflection", whose messages are the same): the
// names of the services it serves and the descriptors of the schema files
// from the process's generated pool. Built into this server only, so that
// no other server of the process gets reflection.
//
// The v1alpha stream passes without a token (tools that list a gateway's
// services carry none); the v1 stream passes the token check first. Both end
// when the gateway's run ends, so that an open stream holds no stop. The
// streams are the callback API's own: no thread waits in them.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace tarvo::kinds::service_gateway {

struct ReflectionOptions {
  std::vector<std::string> services;
  // Whether a call may go on (the token check); refusals are its status.
  std::function<std::expected<Context, grpc::Status>(const grpc::ServerContextBase&)> admit;
  // Streams end with it.
  Context run;
};

class ReflectionV1Alpha final : public ::grpc::reflection::v1alpha::ServerReflection::CallbackService {
 public:
  explicit ReflectionV1Alpha(ReflectionOptions options) : options_(std::move(options)) {}
  grpc::ServerBidiReactor<::grpc::reflection::v1alpha::ServerReflectionRequest,
                          ::grpc::reflection::v1alpha::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* call) override;

 private:
  const ReflectionOptions options_;
};

class ReflectionV1 final : public ::grpc::reflection::v1::ServerReflection::CallbackService {
 public:
  explicit ReflectionV1(ReflectionOptions options) : options_(std::move(options)) {}
  grpc::ServerBidiReactor<::grpc::reflection::v1::ServerReflectionRequest,
                          ::grpc::reflection::v1::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* call) override;

 private:
  const ReflectionOptions options_;
};

}  // namespace tarvo::kinds::service_gateway
