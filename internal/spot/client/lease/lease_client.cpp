/*
 * Holds one robot lease at a time, keeps it alive and hands out numbered copies for use with
 * commands. TakeLease fetches the lease and starts a task that renews it each period; a return, a
 * failed renewal or a cancelled context ends that hold. A lease can also be put in from elsewhere,
 * and then no retention task is started for it. Two counters under the lease lock settle who may
 * clear the lease: one moves with takes and returns, the other with each change of the lease held.
 */
#include "internal/spot/client/lease/lease_client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/lease.grpc.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "corelib/core/weak.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

const ErrorKind ErrNoValidLease("no valid lease held");
// AdvanceSublease returns this for each of its failures; only the log line tells them apart.
const ErrorKind ErrOutdatedSublease("outdated sublease");

namespace {

using bosdyn::api::Lease;
using bosdyn::api::LeaseService;

// Neither operation takes arguments, so an empty object and null are both accepted.
constexpr const char* kEmptyRequestBody = R"({"type":["object","null"],"properties":{}})";
constexpr const char* kEmptyResponseBody = R"({"type":"object","properties":{}})";

// The sequence as log text, for example "[5, 4, 0]".
std::string SequenceText(const Lease& lease) { return fmt::format("{}", lease.sequence()); }

class DefaultLeaseClient final : public ClientBase<LeaseClient> {
 public:
  DefaultLeaseClient(const Context& main_loop, TimeClient* /*time*/, DialFunc dial,
                     std::shared_ptr<SpotSourcer> sourcer, logging::Logger log)
      : ClientBase(std::move(dial)),
        sourcer_(std::move(sourcer)),
        log_(std::move(log)),
        tasks_(main_loop, "lease") {}

  // Service calls under way end before anything they use goes.
  ~DefaultLeaseClient() override { weak_.Invalidate(); }

  Status Dial() override {
    log_.debug("dialing spot lease service client...");
    auto channel = Connection(spotapi::AuthorityOf("bosdyn.api.LeaseService"));
    if (!channel) {
      return Fail(std::move(channel.error()));
    }
    stub_.Replace(*channel);
    log_.debug("successfully dialed spot lease service client...");
    return Ok();
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }

  Status TakeLease(const Context& ctx) override {
    log_.debug("taking lease...");
    // Takes and returns run one at a time; the lease lock itself is held
    // only briefly, never across a call, so readers (the status topics,
    // "control/held") and command senders never wait for the robot.
    core::MutexLock one_at_a_time(op_mu_);
    {
      // A lease put in by SetLease or InstallLeaseIfNoneHeld also counts here: the take succeeds
      // without a call and starts no retention.
      core::ReaderLock held(lease_lock_);
      if (lease_.has_value()) {
        return Ok();
      }
    }
    bosdyn::api::TakeLeaseRequest request;
    request.set_resource(std::string(kBodyResource));
    auto answer =
        CallUnary(ctx, stub_.lock, stub_.stub, &LeaseService::Stub::TakeLease, std::move(request), Redial().get());
    // A failed call, or a status other than OK below, returns before any field is written, so the
    // state stays as it was.
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    if (answer->status() != bosdyn::api::TakeLeaseResponse::STATUS_OK) {
      return Fail("got not ok status for take lease: {}",
                  EnumText(bosdyn::api::TakeLeaseResponse::Status_descriptor(), answer->status()));
    }
    // Held to the end of the method, so that lease, counters and retention handle change as one
    // step for everyone else. The new task cannot read them half set.
    core::WriterLock held(lease_lock_);
    lease_ = answer->lease();
    ++installs_;
    // Written only here: installing a lease does not move it, and it outlives the lease it belongs
    // to.
    last_acquisition_ = time::Now();
    // Each take has its own retention, known by its generation: the task
    // clears the lease at its end only while no later take or return has
    // replaced the one it retained.
    retention_cancel_();
    const std::uint64_t generation = ++generation_;
    // Derived from the task group's context, so retention ends on a return, on a later take or
    // when the group stops.
    auto [retention, cancel] = WithCancel(tasks_.context());
    retention_cancel_ = cancel;
    retaining_ = true;
    // Context and generation are copied into the task, which keeps the values of its own take
    // after the fields have moved on.
    tasks_.spawn("lease-retain", [this, retention, generation](const Context&) { Retain(retention, generation); });
    log_.info("successfully took spot lease");
    return Ok();
  }

  Status ReturnLease(const Context& ctx) override {
    core::MutexLock one_at_a_time(op_mu_);
    bosdyn::api::ReturnLeaseRequest request;
    bool was_retained = false;
    std::uint64_t generation = 0;
    {
      core::WriterLock held(lease_lock_);
      // With nothing held there is nothing to give back, and the return succeeds without a call.
      if (!lease_.has_value()) {
        return Ok();
      }
      // A retained lease is given up whatever the robot answers: its
      // retention stops here, and the task's own clean-up, which finds a
      // later generation, leaves alone whatever a later take holds.
      was_retained = retaining_;
      retention_cancel_();
      retaining_ = false;
      generation = ++generation_;
      *request.mutable_lease() = *lease_;
    }
    auto answer =
        CallUnary(ctx, stub_.lock, stub_.stub, &LeaseService::Stub::ReturnLease, std::move(request), Redial().get());
    Status result = Ok();
    if (!answer) {
      result = Fail(std::move(answer.error()));
    } else if (answer->status() != bosdyn::api::ReturnLeaseResponse::STATUS_OK) {
      result = Fail("got a not ok status from return lease: {}",
                    EnumText(bosdyn::api::ReturnLeaseResponse::Status_descriptor(), answer->status()));
    }
    core::WriterLock held(lease_lock_);
    // A lease without retention stays held when the robot refuses or the call fails, so the caller
    // can try again. A retained one goes in either case, since nothing renews it any more.
    if ((result || was_retained) && generation_ == generation) {
      lease_.reset();
      ++installs_;
    }
    return result;
  }

  // Says only whether a lease is stored. The robot is not asked, so a lease lost there shows here
  // once a renewal has failed.
  bool IsValidLeaseHeld() const override {
    core::ReaderLock held(lease_lock_);
    return lease_.has_value();
  }

  // Needs the writer lock although it looks like a read: the stored number moves on before the
  // copy is made. With [5, 2] held, one call gives [5, 3] and the next [5, 4].
  Result<Lease> GetLease() override {
    core::WriterLock held(lease_lock_);
    if (auto advanced = AdvanceHeld("failed to get lease; no valid lease held"); !advanced) {
      return Fail(std::move(advanced.error()));
    }
    return *lease_;
  }

  // Advances the held lease too, then adds a level below it: [5, 3] becomes [5, 4] and the caller
  // gets [5, 4, 0]. Subleases handed out before no longer match the parent.
  Result<Lease> GetSublease() override {
    core::WriterLock held(lease_lock_);
    if (auto advanced = AdvanceHeld("failed to get sublease; no valid lease held"); !advanced) {
      return Fail(std::move(advanced.error()));
    }
    Lease sublease;
    sublease.set_resource(lease_->resource());
    sublease.set_epoch(lease_->epoch());
    *sublease.mutable_client_names() = lease_->client_names();
    *sublease.mutable_sequence() = lease_->sequence();
    sublease.add_sequence(0);
    return sublease;
  }

  // Moves the third number of the caller's sublease on in place, as long as it still descends from
  // the held lease. With [5, 4] held, [5, 4, 0] becomes [5, 4, 1]. After one more GetLease the
  // parent is [5, 5], and the same sublease is refused.
  Status AdvanceSublease(Lease* sublease) override {
    core::WriterLock held(lease_lock_);
    if (!lease_.has_value()) {
      log_.error("failed to advance sublease; no valid parent lease held", {{"err", Error(ErrNoValidLease)}});
      return Fail(ErrOutdatedSublease);
    }
    if (sublease == nullptr) {
      log_.error("nil sublease");
      return Fail(ErrOutdatedSublease);
    }
    // The lengths come before the comparison, which reads indexes 0 and 1 of both, and before the
    // step on index 2. A parent of just [5], not yet advanced, is refused here.
    if (lease_->sequence_size() < 2) {
      log_.error("unexpected parent lease sequence length", {{"parentLength", lease_->sequence_size()}});
      return Fail(ErrOutdatedSublease);
    }
    if (sublease->sequence_size() < 3) {
      log_.error("unexpected sublease sequence length", {{"subleaseLength", sublease->sequence_size()}});
      return Fail(ErrOutdatedSublease);
    }
    if (lease_->sequence(0) != sublease->sequence(0) || lease_->sequence(1) != sublease->sequence(1)) {
      log_.error("sublease sequence history does not match parent lease",
                 {{"parentSeq", SequenceText(*lease_)}, {"subleaseSeq", SequenceText(*sublease)}});
      return Fail(ErrOutdatedSublease);
    }
    sublease->set_sequence(2, sublease->sequence(2) + 1);
    return Ok();
  }

  // Replaces whatever is held. The count moves, so a mark from an earlier install no longer
  // matches.
  void SetLease(const Lease& lease) override {
    core::WriterLock held(lease_lock_);
    lease_ = lease;
    ++installs_;
  }

  // Test and store share one writer lock, so two callers cannot both find the place empty. The
  // mark returned is the count after the install: from 4 it becomes 5, and RemoveInstalledLease(5)
  // works only while the count is still 5. An empty result means that a lease was already held and
  // nothing changed.
  std::optional<std::uint64_t> InstallLeaseIfNoneHeld(const Lease& lease) override {
    core::WriterLock held(lease_lock_);
    if (lease_.has_value()) {
      return std::nullopt;
    }
    lease_ = lease;
    return ++installs_;
  }

  void RemoveInstalledLease(std::uint64_t mark) override {
    core::WriterLock held(lease_lock_);
    if (installs_ == mark) {
      lease_.reset();
      // Clearing counts as a change too, so a second call with the same mark does nothing, even if
      // another lease is held by then.
      ++installs_;
    }
  }

  void PublishLeaseStatus(const Context& ctx) override {
    // PublishStatus uses the sourcer without a check and relies on this condition to keep passes
    // from running when there is none.
    const core::PeriodicTask publish(ctx, "lease-status", kLeasePublishPeriod, [this](const Context&) { PublishStatus(); },
                                     core::PeriodicTask::Options{.due = [this] { return sourcer_ != nullptr; }});
    // The periodic task is a local, so returning earlier would destroy it and stop the publishing.
    ctx.wait();
  }

  void OfferServices(integration::Face& face) override {
    // The handler gets a weak handle, so an offered service does not keep the client alive. The
    // last text is for calls that arrive after it has gone.
    const auto service = [&](std::string_view name, Status (DefaultLeaseClient::*operation)(const Context&),
                             std::string failure) {
      OfferService(face, this, name, Document(kEmptyRequestBody), Document(kEmptyResponseBody),
                   OperationHandler(weak_.GetWeak(), operation, std::move(failure), "lease client is gone"));
    };
    service(kLeaseAcquireService, &DefaultLeaseClient::TakeLeaseOp, "unable to acquire lease; err: ");
    service(kLeaseReturnService, &DefaultLeaseClient::ReturnLeaseOp, "unable to return lease; err: ");
  }

 private:
  // One pass of PublishLeaseStatus.
  void PublishStatus() {
    // The flag goes out on each pass, the time only once a take has succeeded. They are read under
    // separate locks, so a take in between may show in the time one pass before the flag.
    sourcer_->SendPlainValue(kLeaseHeldTopic, IsValidLeaseHeld());
    std::optional<time::TimePoint> last;
    {
      // Copied out under the lock so that the send below runs without it.
      core::ReaderLock held(lease_lock_);
      last = last_acquisition_;
    }
    if (last.has_value()) {
      const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(last->time_since_epoch()).count();
      sourcer_->SendPlainValue(kLeaseLastAcquisitionTopic, ns);
    }
  }

  // Service calls go through the same methods as direct callers, and so queue on op_mu_ with them.
  Status TakeLeaseOp(const Context& ctx) { return TakeLease(ctx); }
  Status ReturnLeaseOp(const Context& ctx) { return ReturnLease(ctx); }

  // Moves the agent's number (index 1) of the held lease on, dropping any
  // sublease level: [s0] -> [s0, 0], [s0, s1, ...] -> [s0, s1 + 1].
  Status AdvanceHeld(const char* no_lease_message) TARVO_REQUIRES(lease_lock_) {
    if (!lease_.has_value()) {
      log_.error(no_lease_message, {{"err", Error(ErrNoValidLease)}});
      return Fail(ErrNoValidLease);
    }
    auto* sequence = lease_->mutable_sequence();
    // Without a first number there is nothing to build on. The error goes to the caller and the
    // lease stays held.
    if (sequence->empty()) {
      Error error("unexpected error; lease has no sequence");
      log_.error("error advancing lease sequence", {{"err", error}});
      return Fail(std::move(error));
    }
    if (sequence->size() == 1) {
      sequence->Add(0);
    } else {
      const std::uint32_t next = sequence->Get(1) + 1;
      // Keeps indexes 0 and 1, so the Set below is in range: [5, 2, 7] becomes [5, 3].
      sequence->Truncate(2);
      sequence->Set(1, next);
    }
    return Ok();
  }

  // The retention task of one take.
  void Retain(const Context& ctx, std::uint64_t generation) {
    // The first renewal comes one full period after the take. False means that this take's context
    // has ended.
    while (ctx.wait_for(kLeaseRetentionPeriod)) {
      bosdyn::api::RetainLeaseRequest request;
      {
        // Locked for the copy only, never during the call. A fresh copy on each pass carries the
        // numbers that GetLease and GetSublease have reached since.
        core::ReaderLock held(lease_lock_);
        if (!lease_.has_value()) {
          break;
        }
        *request.mutable_lease() = *lease_;
      }
      auto answer =
          CallUnary(ctx, stub_.lock, stub_.stub, &LeaseService::Stub::RetainLease, std::move(request), Redial().get());
      if (!answer) {
        // A return or shutdown during the call is a normal end and is not logged as an error.
        if (ctx.done()) {
          break;
        }
        // A failed call has no answer: its text form is empty.
        log_.error("error trying to retain lease", {{"err", answer.error()}, {"response", ""}});
        // There is no second try: one failed renewal ends the loop, and the clean-up below drops
        // the lease.
        break;
      }
      // An answer without a use result is treated like a refusal.
      if (!answer->has_lease_use_result() ||
          answer->lease_use_result().status() != bosdyn::api::LeaseUseResult::STATUS_OK) {
        log_.error("got not ok status during lease retention", {{"response", TextForm(*answer)}});
        break;
      }
    }
    if (ctx.done()) {
      log_.info("exiting lease retention worker");
    }
    core::WriterLock held(lease_lock_);
    // The first take runs as generation 1 and a return makes it 2, so a task that wakes late finds
    // 2 and touches nothing. If it still matches, the lease is dropped here without telling the
    // robot.
    if (generation_ == generation) {
      lease_.reset();
      ++installs_;
      retaining_ = false;
      retention_cancel_();
    }
  }

  const std::shared_ptr<SpotSourcer> sourcer_;
  const logging::Logger log_;

  ServiceStub<LeaseService> stub_;

  // Serialises TakeLease and ReturnLease, across their calls.
  core::Mutex op_mu_;
  // Where both locks are needed, op_mu_ is taken first. Taking them the other way round could
  // deadlock.
  mutable core::SharedMutex lease_lock_;
  // Empty when no lease is held. GetLease and GetSublease advance its sequence in place.
  std::optional<Lease> lease_ TARVO_GUARDED_BY(lease_lock_);
  std::optional<time::TimePoint> last_acquisition_ TARVO_GUARDED_BY(lease_lock_);
  // Counts takes and returns; a retention task owns the lease of its own
  // generation only.
  std::uint64_t generation_ TARVO_GUARDED_BY(lease_lock_) = 0;
  // Ends the retention context of the latest take.
  CancelFunc retention_cancel_ TARVO_GUARDED_BY(lease_lock_);
  // A retention task of the current generation runs.
  bool retaining_ TARVO_GUARDED_BY(lease_lock_) = false;
  // Counts every change of which lease is held (advances of one lease are
  // not counted): an installed lease is removed only while it is current.
  std::uint64_t installs_ TARVO_GUARDED_BY(lease_lock_) = 0;

  // Last: stopped first when the client goes, so no retention task outlives
  // the fields it uses.
  core::TaskGroup tasks_;

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultLeaseClient> weak_{this};
};

}  // namespace

Result<std::unique_ptr<LeaseClient>> NewLeaseClient(const Context& main_loop, TimeClient* time,
                                                    DialFunc dial, std::shared_ptr<SpotSourcer> sourcer,
                                                    logging::Logger log) {
  auto client = std::make_unique<DefaultLeaseClient>(main_loop, std::move(time), std::move(dial), std::move(sourcer),
                                                     std::move(log));
  // On a dial error the client is destroyed on return; no retention task has been started by then.
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<LeaseClient>(std::move(client));
}

TopicSchemas LeaseTopics() {
  using schema_parts::Type;
  // The types must agree with what PublishStatus sends: a bool, and a count of nanoseconds.
  return {{std::string(kLeaseHeldTopic), Type("boolean")}, {std::string(kLeaseLastAcquisitionTopic), Type("integer")}};
}

}  // namespace tarvo::spot
