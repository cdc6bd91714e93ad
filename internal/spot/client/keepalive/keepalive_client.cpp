/*
 * Fetches the robot's keepalive status over gRPC and hands each answer to the sourcer. The factory
 * builds the client and dials it before giving it out, so PollStatus starts with a stub in place.
 * The loop then runs on its caller's thread until the context ends, with a subscription check
 * between each wait and each call.
 */
#include "internal/spot/client/keepalive/keepalive_client.h"

#include <chrono>
#include <memory>
#include <utility>

#include <grpcpp/channel.h>

#include "bosdyn/api/keepalive.grpc.pb.h"
#include "corelib/core/backoff.h"
#include "corelib/core/mutex.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/common/grpc_call.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {
namespace {

using bosdyn::api::KeepaliveService;

constexpr std::chrono::seconds kPublishInterval{1};
constexpr std::chrono::seconds kMinBackoff{1};
constexpr std::chrono::seconds kMaxBackoff{10};

class DefaultKeepaliveClient final : public ClientBase<KeepAliveClient> {
 public:
  DefaultKeepaliveClient(std::shared_ptr<SpotSourcer> sourcer, DialFunc dial, logging::Logger log)
      : ClientBase(std::move(dial)), sourcer_(std::move(sourcer)), log_(std::move(log)) {}

  Status Dial() override {
    log_.debug("dialing spot keepalive client...");
    // Checked before Connection, so a client built without a dial function fails with a message of
    // its own.
    if (!HasDial()) {
      return Fail("nil dialFunc");
    }
    auto channel = Connection(spotapi::AuthorityOf("bosdyn.api.KeepaliveService"));
    if (!channel) {
      log_.error("error creating connection to keepalive server", {{"err", channel.error()}});
      return Fail(std::move(channel.error()));
    }
    // Reached only once the channel exists, so a failed dial leaves the stub as it was.
    stub_.Replace(*channel);
    log_.debug("successfully dialed spot keepalive client");
    return Ok();
  }

  void PollStatus(const Context& ctx) override {
    core::Backoff backoff(kMinBackoff, kMaxBackoff);
    // A back-off wait is never shorter than the interval, so a tick is due
    // when it ends: the next attempt follows at once.
    bool tick_due = false;
    while (true) {
      // A due tick skips the wait by short-circuit. Otherwise false means the context ended while
      // waiting.
      if (!tick_due && !ctx.wait_for(kPublishInterval)) {
        return;
      }
      // Cleared before the subscription check: left set, the loop would spin without any wait
      // while nobody subscribes.
      tick_due = false;
      if (sourcer_ == nullptr || !sourcer_->IsSubscribed({kKeepaliveStatusTopic})) {
        continue;
      }
      // The local pointer keeps the redial client alive across the call, which gets only the raw
      // pointer.
      const std::shared_ptr<RedialClient> redial = Redial();
      auto answer = CallUnary(ctx, stub_.lock, stub_.stub, &KeepaliveService::Stub::GetStatus,
                              bosdyn::api::GetStatusRequest(), redial.get());
      if (!answer) {
        // A call cut short by the end of the context is no robot error, so it is neither logged
        // nor backed off.
        if (ctx.done()) {
          return;
        }
        log_.error("error getting keepalive status", {{"err", answer.error()}});
        if (!core::WaitUntilBackoffComplete(ctx, backoff)) {
          return;
        }
        tick_due = true;
        continue;
      }
      backoff.Reset();
      sourcer_->SendValueMessage(kKeepaliveStatusTopic,
                                 std::make_shared<bosdyn::api::GetStatusResponse>(std::move(*answer)), {});
    }
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }

 private:
  const std::shared_ptr<SpotSourcer> sourcer_;
  const logging::Logger log_;

  ServiceStub<KeepaliveService> stub_;
};

}  // namespace

Result<std::unique_ptr<KeepAliveClient>> NewKeepAliveClient(std::shared_ptr<SpotSourcer> sourcer, DialFunc dial,
                                                            logging::Logger log) {
  auto client = std::make_unique<DefaultKeepaliveClient>(std::move(sourcer), std::move(dial), std::move(log));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<KeepAliveClient>(std::move(client));
}

// Must agree with what PollStatus sends, a whole message and not a single value.
TopicSchemas KeepaliveTopics() { return {{std::string(kKeepaliveStatusTopic), schema_parts::Type("object")}}; }

}  // namespace tarvo::spot
