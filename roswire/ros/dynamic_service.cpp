/*
 * Resolves a service name to its definition, builds the request and response types from it and
 * makes message pairs for calls.
 */
#include "roswire/ros/dynamic_service.h"

#include <utility>

#include <fmt/core.h>

#include "roswire/ros/shared_context.h"

namespace tarvo::ros {

// The call gets its own copy of the type, so it may outlive the type it came from.
std::unique_ptr<Service> DynamicServiceType::NewService() const {
  return std::make_unique<DynamicService>(*this, reqType_.NewDynamicMessage(), resType_.NewDynamicMessage());
}

Result<DynamicServiceType> newDynamicServiceTypeNested(std::string_view service_name, std::string_view package_name) {
  // One context serves the whole build, so a path swap meanwhile cannot mix definitions from two
  // paths.
  const std::shared_ptr<msgdefs::PkgContext> ctx = SharedPkgContext();
  std::string full_name;
  // Empty with package std_srvs becomes std_srvs/Empty, unless a service is already registered
  // under the bare name.
  if (package_name.empty() || ctx->GetSrvs()->contains(service_name)) {
    full_name = std::string(service_name);
  } else {
    full_name = fmt::format("{}/{}", package_name, service_name);
  }
  Result<std::shared_ptr<const msgdefs::SrvSpec>> spec = ctx->LoadSrv(full_name);
  if (!spec) {
    return Fail(std::move(spec.error()));
  }
  DynamicServiceType type;
  type.name_ = (*spec)->FullName;
  type.md5sum_ = (*spec)->MD5Sum;
  type.text_ = (*spec)->Text;
  Result<DynamicMessageType> request = detail::BuildMessageType(*ctx, (*spec)->Request->FullName, "");
  if (!request) {
    return Fail(std::move(request.error()), "error generating request type");
  }
  Result<DynamicMessageType> response = detail::BuildMessageType(*ctx, (*spec)->Response->FullName, "");
  if (!response) {
    return Fail(std::move(response.error()));
  }
  type.reqType_ = std::move(*request);
  type.resType_ = std::move(*response);
  return type;
}

}  // namespace tarvo::ros
