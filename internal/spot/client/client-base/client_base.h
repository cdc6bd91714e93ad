// ClientBase: what every Spot sub-client that holds connections to the robot
// shares, so that each writes only its services and calls.
//
//   class DefaultWorldClient final : public ClientBase<WorldClient> {
//    public:
//     DefaultWorldClient(DialFunc dial, logging::Logger log) : ClientBase(std::move(dial)), ... {}
//     Status Dial() override { auto channel = Connection(authority); ... }
//     Status VerifyCallbacks() const override { return VerifyDialled(); }
//     ... CallUnary(ctx, lock, stub, method, request, Redial().get()) ...
//   };
//
// It holds the dial function the set gave (read-only), and the redial client
// the set hands over after the sub-client was made (SetRedialClient, from the
// set's task) and every call reads (Redial, from any task): each call keeps
// the one it read for its whole run. VerifyDialled is the collaborator check
// every such sub-client makes; one that borrows more checks those after it.
// A ServiceStub holds one service's stub with the lock that guards it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corelib-shared/time/clock.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/spot/client/services/services.h"

namespace tarvo::spot {

// A service's stub and its lock: every call reads the stub under the lock
// (CallUnary(ctx, s.lock, s.stub, ...)), and a dial replaces it under the
// writer lock, so a redial waits for the calls under way.
template <class Service>
struct ServiceStub {
  core::SharedMutex lock;
  std::unique_ptr<typename Service::Stub> stub;

  void Replace(const Channel& channel) {
    core::WriterLock held(lock);
    stub = Service::NewStub(channel);
  }
};

// The handler of a service that runs one operation of a sub-client and
// answers once, stamped with the call's start: success without payload, or
// failed with failure + the operation's error (failure + gone once the
// client is gone).
template <class Weak, class Client>
types::CallableHandler OperationHandler(Weak weak, Status (Client::*operation)(const Context&),
                                        std::string failure, std::string_view gone) {
  std::string gone_text = failure + std::string(gone);
  return CallHandler(
      std::move(weak),
      [operation, failure = std::move(failure)](Client& self, const integration::ServiceCall& call) {
        if (Status done = (self.*operation)(call.Ctx()); !done) {
          call.Fail(failure + done.error().what());
          return;
        }
        call.Answer("");
      },
      std::move(gone_text), Stamp::kAtStart);
}

// The handler of a service that runs one operation of a sub-client with
// progress reports under way: progress, while the operation runs, then
// success without payload, or failed with the operation's error wrapped in
// failure (gone wrapped the same way once the client is gone).
template <class Weak, class Client>
types::CallableHandler ProgressOperationHandler(Weak weak, Status (Client::*operation)(const Context&),
                                                std::string progress, std::string failure, std::string gone) {
  return [weak = std::move(weak), operation, progress = std::move(progress), failure = std::move(failure),
          gone = std::move(gone)](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                  types::CallableResponseQueue responses) {
    const integration::ServiceCall call(ctx, request, std::move(responses));
    auto helper = call.Reporter();
    helper->SetProgressMessage(progress);
    auto self = weak.lock();
    Status done = self ? ((*self).*operation)(ctx) : Fail(Error(gone));
    helper->StopProgress();
    if (!done) {
      helper->ReportError(done.error().wrap(failure));
      return;
    }
    helper->ReportResult("");
  };
}

template <class Interface>
class ClientBase : public Interface {
 public:
  void SetRedialClient(std::shared_ptr<RedialClient> redial) override {
    core::MutexLock held(redial_mu_);
    redial_ = std::move(redial);
  }

 protected:
  explicit ClientBase(DialFunc dial) : dial_(std::move(dial)) {}

  // The redial client calls hand their errors to (null before the set gave
  // one).
  std::shared_ptr<RedialClient> Redial() const {
    core::MutexLock held(redial_mu_);
    return redial_;
  }

  // "nil redialClient" without a redial client, "nil dialFunc" without a
  // dial function.
  Status VerifyDialled() const { return VerifySubClientCallbacks(Redial(), HasDial()); }

  bool HasDial() const { return static_cast<bool>(dial_); }

  // A connection to the service of the authority (see DialConnection).
  Result<Channel> Connection(std::string_view authority) const { return DialConnection(dial_, authority); }

  // The dial function itself, for a client that takes its answer as it is.
  const DialFunc& Dialer() const { return dial_; }

 private:
  const DialFunc dial_;
  mutable core::Mutex redial_mu_;
  std::shared_ptr<RedialClient> redial_ TARVO_GUARDED_BY(redial_mu_);
};

}  // namespace tarvo::spot
