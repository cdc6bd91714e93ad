#include "internal/spot/client/authenticate/authenticate.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "bosdyn/api/auth.grpc.pb.h"
#include "bosdyn/api/robot_id.grpc.pb.h"
#include "corelib/core/backoff.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/retry.h"
#include "internal/spot/common/grpc_call.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {
namespace {

using bosdyn::api::AuthService;
using bosdyn::api::GetAuthTokenResponse;
using bosdyn::api::RobotIdService;

struct AuthIntervals {
  // After a login call that failed on the way.
  std::chrono::nanoseconds auth_retry = std::chrono::seconds(20);
  // The bounds of the wait after a lock-out answer.
  std::chrono::nanoseconds min_locked_out = std::chrono::seconds(60);
  std::chrono::nanoseconds max_locked_out = std::chrono::seconds(120);
};

// True when the text holds at least one PEM certificate that parses.
bool HoldsCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (bio == nullptr) {
    return false;
  }
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) {
    return false;
  }
  X509_free(cert);
  return true;
}

// "host" → "host:443"; "host:port", "[::1]" and "[::1]:port" as given.
std::string TargetOf(const std::string& address) {
  const auto bracket = address.rfind(']');
  const auto colon = address.rfind(':');
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
                        (bracket != std::string::npos || address.find(':') == colon);
  return has_port ? address : address + ":443";
}

// The bearer token of one connection, fixed when it was dialled.
class SpotAuth final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit SpotAuth(std::string token) : token_(std::move(token)) {}
  bool IsBlocking() const override { return false; }
  grpc::Status GetMetadata(grpc::string_ref /*service_url*/, grpc::string_ref /*method_name*/,
                           const grpc::AuthContext& /*channel_auth_context*/,
                           std::multimap<grpc::string, grpc::string>* metadata) override {
    metadata->emplace("authorization", "Bearer " + token_);
    return grpc::Status::OK;
  }

 private:
  const std::string token_;
};

class DefaultAuthClient final : public AuthClient {
 public:
  DefaultAuthClient(std::string address, logging::Logger log, std::string root_pem, AuthIntervals intervals)
      : address_(std::move(address)), log_(std::move(log)), root_pem_(std::move(root_pem)), intervals_(intervals) {}

  Status Init() {
    auto auth = Dial(spotapi::AuthorityOf("bosdyn.api.AuthService"));
    if (!auth) {
      return Fail(std::move(auth.error()));
    }
    auto id = Dial(spotapi::AuthorityOf("bosdyn.api.RobotIdService"));
    if (!id) {
      return Fail(std::move(id.error()));
    }
    core::WriterLock held(stub_lock_);
    auth_stub_ = AuthService::NewStub(*auth);
    id_stub_ = RobotIdService::NewStub(*id);
    return Ok();
  }

  Result<Channel> Dial(std::string_view authority) override {
    if (!HoldsCertificate(root_pem_)) {
      Error error("failed to append cert to pool");
      log_.error("error creating tls credentials with embedded certificate", {{"err", error}, {"cert-path", "spot.pem"}});
      return Fail(std::move(error));
    }
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = root_pem_;
    auto credentials = grpc::CompositeChannelCredentials(
        grpc::SslCredentials(tls), grpc::MetadataCredentialsFromPlugin(std::make_unique<SpotAuth>(GetToken())));
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(std::string(authority));
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, std::string(authority));
    args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
    auto channel = grpc::CreateCustomChannel(TargetOf(address_), credentials, args);
    if (channel == nullptr) {
      Error error("unable to create channel");
      log_.error("error connecting to spot", {{"err", error}});
      return Fail(std::move(error));
    }
    return channel;
  }

  std::string GetToken() const override {
    core::ReaderLock held(token_lock_);
    return token_;
  }

  Status Authenticate(const Context& ctx, std::string_view user, std::string_view password) override {
    core::Backoff locked_out(intervals_.min_locked_out, intervals_.max_locked_out);
    // The first attempt at once. Each wait is counted from the moment its
    // answer was handled, before it is logged.
    std::optional<core::SteadyClock::time_point> next;
    while (true) {
      if (next ? !ctx.wait_until(*next) : ctx.done()) {
        return Fail(ctx.status().error());
      }
      bosdyn::api::GetAuthTokenRequest request;
      request.set_username(std::string(user));
      request.set_password(std::string(password));
      auto answer = CallUnary(ctx, stub_lock_, auth_stub_, &AuthService::Stub::GetAuthToken, std::move(request),
                              nullptr);
      if (!answer) {
        if (ctx.done()) {
          return Fail(ctx.status().error());
        }
        next = core::SteadyClock::now() + intervals_.auth_retry;
        log_.error("error authenticating spot, will try again in 20 seconds", {{"err", answer.error()}});
        continue;
      }
      const std::string status_name = GetAuthTokenResponse::Status_Name(answer->status());
      log_.trace("spot authentication response received", {{"status", status_name}});
      if (answer->status() == GetAuthTokenResponse::STATUS_TEMPORARILY_LOCKED_OUT) {
        const auto wait = locked_out.Next();
        next = core::SteadyClock::now() + wait;
        log_.error("temporarily locked out by spot auth server; backing off then retrying...",
                   {{"status", status_name},
                    {"backoff", core::WaitText(wait)}});
        continue;
      }
      if (answer->status() != GetAuthTokenResponse::STATUS_OK) {
        return Fail("received unexpected auth status: {}",
                    status_name.empty() ? std::to_string(answer->status()) : status_name);
      }
      {
        core::WriterLock held(token_lock_);
        token_ = answer->token();
      }
      log_.trace("retrieved spot token");
      return Ok();
    }
  }

  Result<bosdyn::api::RobotId> ID(const Context& ctx) override {
    auto answer = CallUnary(ctx, stub_lock_, id_stub_, &RobotIdService::Stub::GetRobotId,
                            bosdyn::api::RobotIdRequest(), nullptr);
    if (!answer) {
      log_.error("error retrieving robot id", {{"err", answer.error()}});
      return Fail(std::move(answer.error()));
    }
    if (!answer->has_robot_id()) {
      Error error("nil robot id received");
      log_.error("error retrieving robot id", {{"err", error}});
      return Fail(std::move(error));
    }
    log_.info("retrieved robot id", {{"id", answer->robot_id().ShortDebugString()}});
    return answer->robot_id();
  }

 private:
  const std::string address_;
  const logging::Logger log_;
  const std::string root_pem_;
  const AuthIntervals intervals_;

  mutable core::SharedMutex token_lock_;
  std::string token_ TARVO_GUARDED_BY(token_lock_);

  core::SharedMutex stub_lock_;
  std::unique_ptr<AuthService::Stub> auth_stub_;
  std::unique_ptr<RobotIdService::Stub> id_stub_;
};

}  // namespace

Result<std::unique_ptr<AuthClient>> NewAuthClient(std::string address, logging::Logger log, std::string root_pem) {
  auto client = std::make_unique<DefaultAuthClient>(std::move(address), std::move(log), std::move(root_pem),
                                                    AuthIntervals{});
  if (auto init = client->Init(); !init) {
    return Fail(std::move(init.error()));
  }
  return std::unique_ptr<AuthClient>(std::move(client));
}

}  // namespace tarvo::spot
