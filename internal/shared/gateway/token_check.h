// The gateways' bearer-token check (authFunc): every call to an on-site
// gateway passes it before any service code runs. A call passes when the
// check is switched off, when an earlier step marked it (SkipAuth), or when
// its "authorization" value (taken whole) is a token of the identity
// provider that is valid now, names one of the two audiences and the
// issuer, and either names the internal-service audience or carries a
// tenant claim entitling the caller to the project ("r-p") and, for a
// robot agent's token, the callsign ("r-cs") that the call claims.
//
//   TokenCheck check({.authenticate = true, .codes = RefusalCodes::kUnauthenticated, .log = log});
//   check.SetClient(keyset::JwksClient::Start(url, ...));
//   auto checked = check.Check(ctxmeta::NewIncomingContext(ctx, server_context));
//   if (!checked) { return checked.error(); }          // a grpc::Status
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <memory>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "keyset-client/jwks_client.h"

namespace tarvo::gateway {

// The context value that lets a call through without a check, set by an
// earlier step of a gateway's own (the service gateway's reflection).
struct SkipAuth {
  bool value = false;
};
Context WithSkipAuth(const Context& ctx);

// What let a call through the check, carried in the context it returns.
enum class Credential {
  kUnchecked,  // the check is off, or an earlier step let the call through
  kInternal,   // a token of the internal-service audience
  kRobot,      // a robot agent's token for the claimed project and callsign
  kUser,       // a user's token entitled to the claimed project
};
struct CheckedCredential {
  Credential kind = Credential::kUnchecked;
};
// The credential of a context the check returned; kUnchecked for any other.
Credential CredentialOf(const Context& ctx);
const char* CredentialName(Credential kind);

// Which codes refusals carry.
enum class RefusalCodes {
  // Every refusal is Unauthenticated with its text.
  kUnauthenticated,
  // A call without metadata or token is Unauthenticated, every other
  // refusal Unknown with its text (the service gateway).
  kUnknownAfterToken,
};

class TokenCheck {
 public:
  struct Options {
    bool authenticate = true;
    RefusalCodes codes = RefusalCodes::kUnauthenticated;
    logging::Logger log = logging::Nop();
  };
  explicit TokenCheck(Options options) : options_(std::move(options)) {}

  // The key-set client the check verifies tokens with; until one is set
  // every token is refused "invalid token".
  void SetClient(std::shared_ptr<keyset::JwksClient> client);
  std::shared_ptr<keyset::JwksClient> Client() const;

  // The given context, with the credential that passed it (CredentialOf),
  // when the call passes; otherwise the status that refuses it.
  std::expected<Context, grpc::Status> Check(const Context& ctx) const;

  bool authenticate() const { return options_.authenticate; }

 private:
  grpc::Status Refuse(bool before_token, const char* message) const;
  std::expected<Context, grpc::Status> Verify(const Context& ctx, Credential& kind) const;

  const Options options_;
  mutable core::Mutex mu_;
  std::shared_ptr<keyset::JwksClient> client_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::gateway
