#include "corelib/auth/grpc_creds.h"

#include <string>
#include <vector>

namespace tarvo::auth {

grpc::Status JwtCredsPlugin::GetMetadata(grpc::string_ref service_url, grpc::string_ref /*method_name*/,
                                         const grpc::AuthContext& /*channel_auth_context*/,
                                         std::multimap<grpc::string, grpc::string>* metadata) {
  auto entries = creds_.GetRequestMetadata(Context::Background(),
                                           {std::string(service_url.data(), service_url.size())});
  if (!entries) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, entries.error().what());
  }
  for (auto& [key, value] : *entries) {
    metadata->emplace(key, value);
  }
  return grpc::Status::OK;
}

std::shared_ptr<grpc::CallCredentials> NewJwtCallCredentials(const JwtCreds& creds) {
  // The default minimum security level of plugin credentials is privacy and
  // integrity, which is what RequireTransportSecurity() asks for.
  return grpc::MetadataCredentialsFromPlugin(std::make_unique<JwtCredsPlugin>(creds));
}

}  // namespace tarvo::auth
