// The connection set-up: the certificate the scanner serves, the secure
// channel made from it under the set-up watchdog, and the stubs swapped in.
#include "internal/components/int/leica/component.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>
#include <utility>

#include "corelib/core/timer.h"
#include "internal/leica/connection.h"
#include "internal/leica/stubs.h"

namespace tarvo::kinds::leica {

// Fetches the certificate, builds the channel and replaces the stubs only once all of that has
// succeeded, so a failed attempt leaves the earlier stubs in place.
Status C::dialBlkArc(const Context& run) {
  Log.trace("dialing blk arc...");
  // A child of run: cancelling it ends this set-up without ending the run.
  auto [setup, cancel] = WithCancel(run);
  // The watchdog: 2.5 s for the whole set-up; it stays armed after a failed
  // set-up and is left without a word when the run ends first.
  auto watchdog = std::make_unique<core::Timer>();
  // The callback works on its own copies and does not take mu_, so it cannot contend for the lock
  // under which the timer is stopped and released.
  watchdog->reset(std::chrono::milliseconds(2500), [setup = setup, cancel = cancel, log = Log]() mutable {
    if (setup.done()) {
      return;
    }
    log.error("timed out before successfully dialing leica arc; cancelling dial ctx");
    cancel();
  });
  Settings settings;
  {
    const core::MutexLock lock(mu_);
    watchdog_ = std::move(watchdog);
    // Copied under the lock so that the slow exchange with the device below runs without holding
    // mu_.
    settings = settings_;
  }
  auto created = [&]() -> Result<std::shared_ptr<grpc::Channel>> {
    auto text = GetCertificateFromDevice(setup, settings.address, Log);
    if (!text) {
      return Fail(text.error(), "error getting certificate from device");
    }
    auto common_name = GetCommonNameFromCertificateContents(*text, Log);
    if (!common_name) {
      return Fail(common_name.error(), "error getting common name from certificate contents");
    }
    // Checked before any credentials are loaded or a channel is made; an empty setting skips the
    // comparison.
    if (!settings.certificate_fingerprint.empty()) {
      if (Status pinned = CheckFingerprint(*text, settings.certificate_fingerprint); !pinned) {
        return Fail(pinned.error());
      }
    }
    auto creds = GetIntegratorCertCreds(options_.resource_dir, *text);
    if (!creds) {
      return Fail(creds.error(), "error getting integrator transport credentials");
    }
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = creds->roots_pem;
    tls.pem_cert_chain = creds->chain_pem;
    tls.pem_private_key = creds->key_pem;
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(static_cast<int>(kMaxMessageBytes));
    args.SetMaxSendMessageSize(static_cast<int>(kMaxMessageBytes));
    // The target is an address, while the certificate carries a name. The override makes the TLS
    // name check use the common name.
    if (!common_name->empty()) {
      args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, *common_name);
      args.SetSslTargetNameOverride(*common_name);
    }
    const std::string target = settings.address + ":" + std::to_string(kGrpcPort);
    // gRPC connects lazily: a channel returned here is not yet connected.
    auto channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
    if (channel == nullptr) {
      return Fail(Error("no channel"), "error dialing secure grpc channel");
    }
    return channel;
  }();
  if (!created) {
    Log.error("error creating secure grpc channel", {{logging::kErrorFieldName, created.error()}});
    return Fail(std::move(created.error()));
  }
  auto stubs = std::make_shared<const Stubs>(std::move(*created));
  bool before_timeout = false;
  {
    const core::MutexLock lock(mu_);
    stubs_ = std::move(stubs);
    before_timeout = watchdog_ != nullptr && watchdog_->stop();
    watchdog_.reset();
  }
  Log.trace("successfully dialed blk arc");
  if (before_timeout) {
    Log.trace("successfully dialed leica blk ark before timeout");
  }
  // The channel does not depend on this context. Cancelling also marks it done, so a watchdog
  // callback that runs late returns silently.
  cancel();
  return Ok();
}

// Callers share ownership, so a set of stubs in use outlives its replacement by a new dial.
std::shared_ptr<const Stubs> C::CurrentStubs() {
  const core::MutexLock lock(mu_);
  return stubs_;
}

}  // namespace tarvo::kinds::leica
