#include "internal/shared/embedded-types/platformer.h"

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/status.h>

#include "agentkit/dependency/dependency.h"
#include "corelib/auth/grpc_creds.h"
#include "corelib/utility/utility.h"

namespace tarvo::embedded_types {

void DefaultPlatformer::DefaultPlatformerInit(const Context& ctx) { ctx_ = ctx; }

url::URL DefaultPlatformer::Address() {
  if (address_) {
    return *address_;
  }
  return dependency::Get<types::PlatformURI>(ctx_)->GRPC();
}

void DefaultPlatformer::SetAddress(url::URL address) { address_ = std::move(address); }

std::shared_ptr<auth::Auther> DefaultPlatformer::GetAuthManager() { return dependency::Get<auth::Auther>(ctx_); }

std::shared_ptr<auth::RobotIdentity> DefaultPlatformer::GetID() {
  auto id = GetAuthManager()->GetID();
  return id ? *id : nullptr;
}

std::string DefaultPlatformer::GetCallsign() {
  auto id = GetID();
  return id ? id->Callsign() : std::string();
}

std::string DefaultPlatformer::GetProjectID() {
  auto id = GetID();
  return id ? id->ProjectID() : std::string();
}

std::string DefaultPlatformer::GetSubsystem() {
  auto id = GetID();
  return id ? id->Subsystem() : std::string();
}

std::string DefaultPlatformer::GetToken() {
  auto id = GetID();
  return id ? id->Token() : std::string();
}

std::vector<std::shared_ptr<grpc::CallCredentials>> DefaultPlatformer::GetAuthCallOpts() {
  if (utility::IsPrivateIP(Address().Host)) {
    return {};
  }
  return {auth::NewJwtCallCredentials(auth::JwtCreds(GetToken()))};
}

void DefaultPlatformer::Report(std::string_view reason) {
  auto holder = GetAuthManager();
  if (auto reporter = std::dynamic_pointer_cast<types::AuthIssueReporter>(holder)) {
    reporter->ReportAuthIssue(types::AuthIssueReason(reason));
  } else {
    holder->ForceTokenExpire();
  }
}

void DefaultPlatformer::HandleGRPCErrorCommon(const grpc::Status* status) {
  if (status == nullptr) {
    return;
  }
  if (status->error_message() == "jwt expired") {
    Report(kAuthIssueExpired);
  } else if (status->error_code() == grpc::StatusCode::UNAUTHENTICATED) {
    Report(kAuthIssueInvalid);
  }
}

void DefaultPlatformer::HandleRESTErrorCommon(int code) {
  if (code == 401 || code == 403) {
    Report(kAuthIssueInvalid);
  }
}

Status DefaultPlatformer::WaitForAuth(const Context& ctx) {
  if (auto waiter = std::dynamic_pointer_cast<types::AuthWaiter>(GetAuthManager())) {
    return waiter->WaitForAuth(ctx);
  }
  return Ok();
}

bool DefaultPlatformer::IsAuthOk() {
  if (auto waiter = std::dynamic_pointer_cast<types::AuthWaiter>(GetAuthManager())) {
    return waiter->IsAuthOk();
  }
  return true;
}

}  // namespace tarvo::embedded_types
