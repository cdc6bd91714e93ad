// The token credential as gRPC per-call credentials.
//
//   grpc::ClientContext call;
//   call.set_credentials(auth::NewJwtCallCredentials(auth::JwtCreds(token)));
//
// These credentials demand privacy and integrity of the transport: gRPC
// sends them only over TLS. On a plain-text channel it refuses the whole call
// (status UNAUTHENTICATED, before anything is sent) instead of dropping the
// credential and sending the call without it.
#pragma once

#include <map>
#include <memory>

#include <grpcpp/security/credentials.h>

#include "corelib/auth/auth.h"

namespace tarvo::auth {

// Adds the metadata of a JwtCreds to every call it is attached to. It never
// blocks: the token is already at hand.
class JwtCredsPlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit JwtCredsPlugin(JwtCreds creds) : creds_(std::move(creds)) {}

  bool IsBlocking() const override { return false; }
  grpc::Status GetMetadata(grpc::string_ref service_url, grpc::string_ref method_name,
                           const grpc::AuthContext& channel_auth_context,
                           std::multimap<grpc::string, grpc::string>* metadata) override;

 private:
  const JwtCreds creds_;
};

// Per-call credentials holding a copy of the token.
std::shared_ptr<grpc::CallCredentials> NewJwtCallCredentials(const JwtCreds& creds);

}  // namespace tarvo::auth
