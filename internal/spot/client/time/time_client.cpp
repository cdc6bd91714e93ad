/*
 * Keeps the offset between the agent's clock and the robot's, and turns times of one clock into
 * times of the other. NewTimeClient dials before it hands out a client, but the offset stays
 * unknown until TimeSync runs, called directly or through the offered service. TimeSync sends the
 * robot the timestamps of each exchange in the next request until the robot reports an estimate,
 * then stores the skew and the clock identifier together. The conversions read that stored skew
 * under a lock of their own, so they go on working while a sync is waiting on the robot.
 */
#include "internal/spot/client/time/time_client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <grpcpp/channel.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "bosdyn/api/time_sync.grpc.pb.h"
#include "corelib/core/backoff.h"
#include "corelib/core/mutex.h"
#include "corelib/core/retry.h"
#include "corelib/core/saturating.h"
#include "corelib/core/weak.h"
#include "internal/shared/integration/service_call.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/common/grpc_call.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {
namespace {

using bosdyn::api::TimeSyncService;
using bosdyn::api::TimeSyncState;
using Nanos = std::chrono::nanoseconds;

// The bounds of the wait while the robot's service is not ready.
constexpr Nanos kMinNotReadyBackoff = std::chrono::seconds(5);
constexpr Nanos kMaxNotReadyBackoff = std::chrono::seconds(60);

// Division truncates toward zero, but a Timestamp needs nanos from 0 to 999,999,999, so a time
// before the epoch borrows a second. For example, -1,500,000,000 ns splits into -1 s and
// -500,000,000 ns, and becomes -2 s and +500,000,000 ns.
google::protobuf::Timestamp ToTimestamp(time::TimePoint t) {
  const std::int64_t ns = std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count();
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  google::protobuf::Timestamp out;
  out.set_seconds(seconds);
  out.set_nanos(static_cast<std::int32_t>(nanos));
  return out;
}

// Adding the two fields undoes the borrow made in ToTimestamp: -2 s and 500,000,000 ns give -1.5 s
// again.
time::TimePoint FromTimestamp(const google::protobuf::Timestamp& t) {
  return time::TimePoint(std::chrono::duration_cast<time::TimePoint::duration>(std::chrono::seconds(t.seconds()) +
                                                                              Nanos(t.nanos())));
}

class DefaultTimeClient final : public ClientBase<TimeClient> {
 public:
  DefaultTimeClient(DialFunc dial, logging::Logger log) : ClientBase(std::move(dial)), log_(std::move(log)) {}

  // Service calls under way end before anything they use goes.
  ~DefaultTimeClient() override { weak_.Invalidate(); }

  // The handler gets a weak handle to this client, so a call that comes after the destructor has
  // invalidated it is answered with the "client is gone" error.
  void OfferServices(integration::Face& face) override {
    OfferService(face, this, kSyncTimeService, Document(R"({"type":["object","null"],"properties":{}})"),
                 Document(R"({"type":"object","properties":{}})"),
                 CallHandler(weak_.GetWeak(), &DefaultTimeClient::CbTimeSync,
                             "unable to get time sync; err: time client is gone", Stamp::kAtStart));
  }

  Status Dial() override {
    log_.debug("dialing spot time service client...");
    auto channel = Connection(spotapi::AuthorityOf("bosdyn.api.TimeSyncService"));
    if (!channel) {
      return Fail(std::move(channel.error()));
    }
    // Reached only with a channel in hand, so a failed dial leaves the earlier stub in place.
    stub_.Replace(*channel);
    log_.debug("successfully dialed spot time service client...");
    return Ok();
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }

  Status TimeSync(const Context& ctx) override {
    log_.info("syncing time...");
    core::MutexLock one_at_a_time(sync_mu_);
    // Held for the whole sync, since CallUnary gets only the raw pointer.
    const std::shared_ptr<RedialClient> redial = Redial();
    // The exchange's own identifier and round trip; published only with a
    // valid estimate.
    std::string clock_id;
    bosdyn::api::TimeSyncRoundTrip round_trip;
    // Shared by all "not ready" answers of this sync; ordinary exchanges in between do not reset
    // it.
    core::Backoff not_ready(kMinNotReadyBackoff, kMaxNotReadyBackoff);
    bosdyn::api::TimeSyncUpdateResponse last;
    // Only answers that count as exchanges advance the counter. Three "not ready" answers and then
    // 100 without an estimate make 103 calls before the sync fails.
    for (int exchanges = 0; exchanges < kMaxTimeSyncExchanges;) {
      if (ctx.done()) {
        return Fail(ctx.status().error());
      }
      bosdyn::api::TimeSyncUpdateRequest request;
      // The first request carries neither field, as the identifier comes from the robot's first
      // usable answer. From then on both go together.
      if (!clock_id.empty()) {
        *request.mutable_previous_round_trip() = round_trip;
        request.set_clock_identifier(clock_id);
      }
      auto answer = CallUnary(ctx, stub_.lock, stub_.stub, &TimeSyncService::Stub::TimeSyncUpdate, std::move(request),
                              redial.get());
      if (!answer) {
        log_.error("error sending time sync update request", {{"err", answer.error()}});
        return Fail(std::move(answer.error()));
      }
      // Taken before the logging, so that local work does not lengthen the measured round trip.
      const auto received = time::Now();
      log_.debug("time sync response received", {{"response", answer->ShortDebugString()}, {"iteration", exchanges}});
      const TimeSyncState::Status status = answer->state().status();
      // The answer's timestamps and identifier are not taken over, so the next request repeats the
      // previous round trip, if there is one.
      if (status == TimeSyncState::STATUS_SERVICE_NOT_READY) {
        const auto wait = not_ready.Next();
        log_.debug("time sync service not ready status received; backing off before retrying timesync...",
                   {{"backoff", core::WaitText(wait)}});
        if (!ctx.wait_for(wait)) {
          return Fail(ctx.status().error());
        }
        continue;
      }
      // The client times are on the agent's clock and the server times on the robot's. The send
      // time is read from the request header that the answer carries back.
      round_trip.Clear();
      *round_trip.mutable_client_tx() = answer->header().request_header().request_timestamp();
      *round_trip.mutable_server_rx() = answer->header().request_received_timestamp();
      *round_trip.mutable_server_tx() = answer->header().response_timestamp();
      *round_trip.mutable_client_rx() = ToTimestamp(received);
      clock_id = answer->clock_identifier();
      if (status == TimeSyncState::STATUS_OK) {
        // Stays empty when the estimate has no skew field; ValidClockSync then reports false.
        std::optional<Nanos> skew;
        if (answer->state().best_estimate().has_clock_skew()) {
          const auto& d = answer->state().best_estimate().clock_skew();
          skew = std::chrono::seconds(d.seconds()) + Nanos(d.nanos());
        }
        {
          core::WriterLock held(state_lock_);
          clock_id_ = clock_id;
          skew_ = skew;
        }
        // The successful exchange is not yet counted, so a sync that succeeds at the first one
        // logs 0 iterations.
        log_.info("time sync achieved",
                  {{"clockID", clock_id},
                   {"iterations", exchanges},
                   {"clockSkew", answer->state().best_estimate().clock_skew().ShortDebugString()}});
        return Ok();
      }
      last = *answer;
      ++exchanges;
    }
    return Fail("could not establish time sync; last response: {}", last.ShortDebugString());
  }

  std::optional<Nanos> ClockSkew() const override {
    core::ReaderLock held(state_lock_);
    return skew_;
  }
  // A later failed sync does not turn this false, because TimeSync writes the skew only on
  // success.
  bool ValidClockSync() const override { return ClockSkew().has_value(); }
  std::string TimeClockID() const override {
    core::ReaderLock held(state_lock_);
    return clock_id_;
  }

  google::protobuf::Timestamp GenerateTimestampInRobotTime(time::TimePoint agent_time) const override {
    // A time near the clock's ends holds there instead of wrapping.
    return ToTimestamp(core::SaturatingAdd(agent_time, std::chrono::duration_cast<time::TimePoint::duration>(Skew())));
  }
  google::protobuf::Timestamp GenerateTimestampNowInRobotTime() const override {
    return GenerateTimestampInRobotTime(time::Now());
  }
  // With a skew of 2 s and the agent clock at 10 s, a TTL of 0 becomes 500 ms and gives 12.5 s of
  // robot time.
  google::protobuf::Timestamp GenerateTimestampInRobotTimeFromTTL(Nanos ttl) const override {
    if (ttl == Nanos(0)) {
      ttl = kDefaultTTL;
    }
    // A TTL of the largest count of nanoseconds is a deadline at the clock's end.
    return GenerateTimestampInRobotTime(
        core::SaturatingAdd(time::Now(), std::chrono::duration_cast<time::TimePoint::duration>(ttl)));
  }
  // Subtracts the skew held now, so it undoes GenerateTimestampInRobotTime only while no sync has
  // changed the skew in between.
  time::TimePoint ConvertRobotTimestampToRtime(const google::protobuf::Timestamp& robot_time) const override {
    return FromTimestamp(robot_time) - std::chrono::duration_cast<time::TimePoint::duration>(Skew());
  }

 private:
  // The request body is ignored.
  void CbTimeSync(const integration::ServiceCall& call) {
    if (auto synced = TimeSync(call.Ctx()); !synced) {
      call.Fail("unable to get time sync; err: " + synced.error().what());
      return;
    }
    call.Answer("");
  }

  Nanos Skew() const { return ClockSkew().value_or(Nanos(0)); }

  const logging::Logger log_;

  ServiceStub<TimeSyncService> stub_;

  // Serialises syncs; never taken by readers.
  core::Mutex sync_mu_;
  // The last good estimate, for readers.
  mutable core::SharedMutex state_lock_;
  std::string clock_id_ TARVO_GUARDED_BY(state_lock_);
  std::optional<Nanos> skew_ TARVO_GUARDED_BY(state_lock_);

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultTimeClient> weak_{this};
};

}  // namespace

Result<std::unique_ptr<TimeClient>> NewTimeClient(DialFunc dial, logging::Logger log) {
  auto client = std::make_unique<DefaultTimeClient>(std::move(dial), std::move(log));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<TimeClient>(std::move(client));
}

}  // namespace tarvo::spot
