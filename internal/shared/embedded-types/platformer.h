// DefaultPlatformer: a component's view of the robot identity and of the
// platform's address, the per-call credentials of its platform gRPC calls, and
// the reporting of authentication failures to the robot identity holder (the
// registry's Auther).
//
//   grpc::ClientContext call;
//   for (auto& creds : platformer.GetAuthCallOpts()) call.set_credentials(creds);
//   auto status = stub->Method(&call, request, &response);
//   platformer.HandleGRPCErrorCommon(&status);   // "jwt expired" or 16 refresh the token
//
// Calls towards a private IP address (with a port) carry no credentials;
// every other address gets the bare robot token under "authorization", which
// gRPC sends only over TLS.
//
// Every registry lookup happens at the time of the call. The address set with
// SetAddress has no lock: set it before the component's clients read it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/auth/auth.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/url/url.h"
#include "internal/shared/embedded-types/init.h"

namespace grpc {
class CallCredentials;
class Status;
}  // namespace grpc

namespace tarvo::embedded_types {

// The reasons passed to the identity holder.
inline constexpr std::string_view kAuthIssueExpired = "expired";
inline constexpr std::string_view kAuthIssueInvalid = "invalid";

class DefaultPlatformer : public types::Platformer, public DefaultPlatformerInitializer {
 public:
  DefaultPlatformer() = default;

  // Keeps the component's context, whose registry holds the Auther and the
  // platform addresses.
  void DefaultPlatformerInit(const Context& ctx) override;

  // The address set with SetAddress, else the gRPC address of the registry's
  // PlatformURI.
  url::URL Address();
  void SetAddress(url::URL address);

  // The registry's robot identity holder.
  std::shared_ptr<auth::Auther> GetAuthManager();
  // The holder's robot identity, or null when it has none (its error is
  // dropped).
  std::shared_ptr<auth::RobotIdentity> GetID() override;
  // Fields of the identity; empty when there is none.
  std::string GetCallsign() override;
  std::string GetProjectID() override;
  std::string GetSubsystem() override;
  std::string GetToken() override;

  // The per-call options of a platform call: none towards a private IP
  // address, otherwise the per-call credentials holding the current token.
  std::vector<std::shared_ptr<grpc::CallCredentials>> GetAuthCallOpts();

  // Reports "expired" for the message "jwt expired", else "invalid" for the
  // code 16 (unauthenticated); nothing for anything else or no status.
  void HandleGRPCErrorCommon(const grpc::Status* status);
  // Reports "invalid" for 401 and 403.
  void HandleRESTErrorCommon(int code);
  // The holder's WaitForAuth when it offers one, else Ok at once.
  Status WaitForAuth(const Context& ctx);
  // The holder's IsAuthOk when it offers one, else true.
  bool IsAuthOk();

 private:
  // ReportAuthIssue when the holder takes reports, else ForceTokenExpire.
  void Report(std::string_view reason);

  Context ctx_;
  std::optional<url::URL> address_;
};

// The base of first-generation components that send to the platform: the
// component base and the platform identity part.
class DefaultPlatformTelemetrySender : public types::v1::DefaultComponent, public DefaultPlatformer {};

}  // namespace tarvo::embedded_types
