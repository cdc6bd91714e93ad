// The base of the agent's cloud subscription clients: who the client is
// (its identity function), how it connects (its dialer) and what it puts on
// each call.
//
//   class ReceiverClient : public common::Client { ... };
//   if (auto s = client.InitBase(auth, address, log); !s) { ... }
//   auto channel = client.Dialer->Dial();
//   grpc::ClientContext call;
//   call.set_credentials(client.GetAuthCallOpts());
//   ctxmeta::ApplyOutgoing(client.AppendURIHeadersToContext(ctx, uri), call);
//
// Every call of a robot link carries "r-cs", "r-p" and "r-s"; a call made
// with a token carries "authorization" = the token text (no scheme word),
// and only over TLS: gRPC refuses a call whose per-call credentials would go
// over plain text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clientkit/common/dialer.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/auth/auth.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace grpc {
class CallCredentials;
}  // namespace grpc

namespace tarvo::clientkit::common {

// Yields the current identity; called at every use, so that a refreshed
// token is picked up by the next call.
using AuthFunc = std::function<std::shared_ptr<auth::Identity>()>;

// Deployment settings. The platform's tenant claim names the section of a
// token that describes its tenant; the default endpoint is dialled when a
// client is given no address. Set them at start-up, before clients exist.
inline constexpr std::string_view kDefaultTenantClaim = "https://tarvo.example/tenant";
inline constexpr std::string_view kDefaultPublicEndpoint = "grpc.tarvo.example:443";
std::string TenantClaim();
void SetTenantClaim(std::string claim);
std::string DefaultEndpoint();
void SetDefaultEndpoint(std::string address);

class Client {
 public:
  // The client's logger (a copy of the one given to InitBase).
  logging::Logger Log = logging::Nop();
  AuthFunc Auth;
  std::shared_ptr<common::Dialer> Dialer;

  // Keeps the logger and the identity function and picks the dialer: the
  // secure one when the identity has a token, the plain-text one otherwise.
  // An empty address is the default endpoint. Fails with "invalid auth
  // provided" when auth is missing or yields no identity; the client is then
  // left as it was.
  Status InitBase(AuthFunc auth, std::string address, logging::Logger log, std::vector<DialOption> options = {});

  // The per-call credentials holding the current token, or null when the
  // current identity has no token.
  std::shared_ptr<grpc::CallCredentials> GetAuthCallOpts() const;

  // A child of ctx whose outgoing metadata has "r-cs", "r-p" and "r-s"
  // appended: from the identity when it is a robot's, otherwise from the
  // URI's path.
  Context AppendURIHeadersToContext(const Context& ctx, const types::TarvoURI& uri) const;

 private:
  std::shared_ptr<auth::Identity> CurrentIdentity() const;
};

// The identity function for a bare token, read without verifying its
// signature or any claim (an expired token is accepted):
//  - an empty token: a user identity with empty tokens, made anew at every call;
//  - a token whose tenant section has no "robotAgent": a user identity with
//    the token;
//  - otherwise a robot identity with the agent's callsign and project id, an
//    empty subsystem and the token.
// Errors: the token's parse error, "token has no claims", "token has no
// tenant field", "tenant field is not a map", "robotAgent is not a map",
// "agent map has no valid callsign", "agent map has no valid projectId".
Result<AuthFunc> NewAuthFunc(std::string_view token);

}  // namespace tarvo::clientkit::common
