/*
 * Talks to the robot's directory over two gRPC stubs, one for looking up service entries and one
 * for registering services, and offers the lookups as service calls as well. A successful
 * registration starts a keep-alive task that repeats it on a fixed schedule, with a back-off after
 * failures. Unregistering stops that task first and only then tells the robot, so that no renewal
 * can bring the entry back. Two locks split the shared state: one covers the stubs, which dialing
 * replaces, the other the map of running keep-alive tasks. The factory at the end dials before
 * handing the client out.
 */
#include "internal/spot/client/directory/directory_client.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/directory.grpc.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/backoff.h"
#include "corelib/core/channel.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/retry.h"
#include "corelib/core/task.h"
#include "corelib/core/weak.h"
#include "internal/shared/integration/service_call.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

std::string TcpAddress::String() const { return fmt::format("{}:{}", ip, port); }

namespace {

using bosdyn::api::DirectoryRegistrationService;
using bosdyn::api::DirectoryService;
using bosdyn::api::RegisterServiceResponse;
using Clock = core::SteadyClock;

// One registration kept alive by its own task.
struct ServiceMaintainer {
  std::string name;
  TcpAddress host;
  // Closed when the task has finished.
  std::shared_ptr<core::Channel<std::monostate>> finished = std::make_shared<core::Channel<std::monostate>>();
  // Set after the struct is built, because the task's body needs a copy of finished. It is ended
  // through cancel() when the caller waits on finished under its own context, and through stop()
  // elsewhere.
  std::unique_ptr<core::Task> task;
};

class DefaultDirectoryClient final : public ClientBase<DirectoryClient> {
 public:
  DefaultDirectoryClient(TimeClient* time, DialFunc dial, logging::Logger log)
      : ClientBase(std::move(dial)), time_(std::move(time)), log_(std::move(log)) {}

  // The weak handles go first, so service calls arriving from here on find the client gone while
  // the keep-alive tasks are being stopped.
  ~DefaultDirectoryClient() override { weak_.Invalidate();
    std::map<std::string, std::shared_ptr<ServiceMaintainer>> active;
    {
      core::WriterLock held(services_lock_);
      // Swapping the map out lets the lock go before the stops below, which may have to wait for a
      // running registration attempt.
      active.swap(active_services_);
    }
    for (auto& [name, maintainer] : active) {
      maintainer->task->stop();
    }
  }

  void OfferServices(integration::Face& face) override {
    // A call that finds the client gone ends with no answer.
    OfferService(face, this, kListServicesService, Document(R"({"type":"object","properties":{}})"),
                 Document(R"({"type":"object","properties":{}})"),
                 CallHandler(weak_.GetWeak(), &DefaultDirectoryClient::CbListServices, std::nullopt));
    // The schema describes name but does not mark it as required, so CbGetService has to check for
    // it itself.
    OfferService(face, this, kGetServiceService, Document(R"({"type":"object","properties":{"name":{"type":"string"}}})"),
                 Document(R"({"type":"object","properties":{}})"),
                 CallHandler(weak_.GetWeak(), &DefaultDirectoryClient::CbGetService, std::nullopt));
  }

  // Fetches both connections before touching any stub. If either fails, the stubs in use stay as
  // they were.
  Status Dial() override {
    log_.debug("dialing spot directory clients...");
    if (!HasDial()) {
      return Fail("nil dialFunc");
    }
    const std::string_view authority = spotapi::AuthorityOf("bosdyn.api.DirectoryService");
    auto directory = Connection(authority);
    if (!directory) {
      log_.error("failed to get directory conn", {{"err", directory.error()}});
      return Fail(std::move(directory.error()));
    }
    auto registration = Connection(spotapi::AuthorityOf("bosdyn.api.DirectoryRegistrationService"));
    if (!registration) {
      return Fail(std::move(registration.error()));
    }
    {
      // Both stubs are replaced under one lock, so no holder of the lock sees a new one paired
      // with an old one. The connections were fetched beforehand to keep that work outside the
      // lock.
      core::WriterLock held(client_lock_);
      directory_ = DirectoryService::NewStub(*directory);
      registration_ = DirectoryRegistrationService::NewStub(*registration);
    }
    log_.debug("successfully dialed spot directory clients");
    return Ok();
  }

  Result<bosdyn::api::ListServiceEntriesResponse> ListServiceEntries(const Context& ctx) override {
    // client_lock_ is passed along with the stub because Dial replaces the stub under that same
    // lock.
    auto answer = CallUnary(ctx, client_lock_, directory_, &DirectoryService::Stub::ListServiceEntries,
                            bosdyn::api::ListServiceEntriesRequest(), Redial().get());
    if (!answer) {
      log_.error("error listing service entries", {{"err", answer.error()}, {"response", ""}});
      return Fail(std::move(answer.error()));
    }
    return std::move(*answer);
  }

  Result<bosdyn::api::GetServiceEntryResponse> GetServiceEntry(const Context& ctx, const std::string& name) override {
    bosdyn::api::GetServiceEntryRequest request;
    request.set_service_name(name);
    auto answer = CallUnary(ctx, client_lock_, directory_, &DirectoryService::Stub::GetServiceEntry,
                            std::move(request), Redial().get());
    if (!answer) {
      log_.error("error getting service entry", {{"err", answer.error()}, {"response", ""}, {"serviceName", name}});
      return Fail(std::move(answer.error()));
    }
    // The call can succeed at the gRPC level and still carry the robot's own error in the header.
    // It is turned into a failure here, so callers who get a response need not look at the header
    // code.
    if (answer->header().error().code() != bosdyn::api::CommonError::CODE_OK) {
      Error error(fmt::format("error code not ok; error msg: {}", answer->header().error().message()));
      log_.error("not ok error code received in response", {{"err", error}, {"serviceName", name}});
      return Fail(std::move(error));
    }
    return std::move(*answer);
  }

  // Registers once in the caller's thread, so a refusal is reported directly and leaves no task
  // and no map entry behind. Only after that success does the keep-alive task take over.
  Status RegisterServiceWithSpot(const Context& ctx, const std::string& name, const TcpAddress& address) override {
    if (auto registered = Register(ctx, name, address); !registered) {
      log_.error("error registering service with spot", {{"err", registered.error()}, {"serviceName", name}});
      return registered;
    }
    auto maintainer = std::make_shared<ServiceMaintainer>();
    maintainer->name = name;
    maintainer->host = address;
    core::WriterLock held(services_lock_);
    if (auto earlier = active_services_.find(name); earlier != active_services_.end()) {
      // One task per name: the earlier one ends before the new one starts.
      // Keep-alive tasks never take this lock, so waiting for one here is safe.
      earlier->second->task->stop();
    }
    // The destructor stops every task before the client's members go.
    // The ticker starts now, not when the task's thread gets to run.
    const auto start = Clock::now();
    // The task holds its own reference to finished, so the channel can still be closed if the
    // maintainer has been dropped. Closing it after KeepAlive returns is what releases a waiting
    // StopKeepAlive.
    maintainer->task = std::make_unique<core::Task>(
        ctx, "dir-keepalive", [this, name, address, start, finished = maintainer->finished](const Context& c) {
          KeepAlive(c, name, address, start, kKeepAliveMissionServiceInterval);
          finished->close();
        });
    active_services_[name] = std::move(maintainer);
    return Ok();
  }

  // Stops the renewals, tells the robot, then forgets the name, in that order. If the robot call
  // fails, the entry stays in the map with its task already ended, so the caller can try again:
  // the second stop finds finished closed and goes straight on to the call.
  Status UnregisterServiceWithSpot(const Context& ctx, const std::string& name) override {
    log_.trace("unregistering service with spot...", {{"serviceName", name}});
    if (auto stopped = StopKeepAlive(ctx, name); !stopped) {
      log_.error("error stopping service", {{"err", stopped.error()}, {"serviceName", name}});
      return stopped;
    }
    bosdyn::api::UnregisterServiceRequest request;
    request.set_service_name(name);
    auto answer = CallUnary(ctx, client_lock_, registration_, &DirectoryRegistrationService::Stub::UnregisterService,
                            std::move(request), Redial().get());
    if (!answer) {
      log_.error("error unregistering service", {{"err", answer.error()}, {"response", ""}, {"serviceName", name}});
      return Fail(std::move(answer.error()));
    }
    // Declared outside the locked block so that the maintainer, and the task it owns, is let go
    // after the lock is released.
    std::shared_ptr<ServiceMaintainer> removed;
    {
      core::WriterLock held(services_lock_);
      if (auto it = active_services_.find(name); it != active_services_.end()) {
        removed = std::move(it->second);
        active_services_.erase(it);
      }
    }
    log_.trace("successfully unregistered service with spot", {{"serviceName", name}});
    return Ok();
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }

 private:

  // One registration attempt, with a fresh request.
  Status Register(const Context& ctx, const std::string& name, const TcpAddress& address) {
    bosdyn::api::RegisterServiceRequest request;
    request.mutable_endpoint()->set_host_ip(address.ip);
    request.mutable_endpoint()->set_port(address.port);
    auto* entry = request.mutable_service_entry();
    entry->set_name(name);
    entry->set_type(std::string(kRemoteMissionServiceType));
    entry->set_authority(std::string(kRemoteMissionServiceAuthority));
    *entry->mutable_last_update() = time_ != nullptr ? time_->GenerateTimestampNowInRobotTime()
                                                     : google::protobuf::Timestamp();
    entry->set_user_token_required(true);
    entry->set_permission_required(std::string(kRemoteMissionPermission));
    entry->set_liveness_timeout_secs(kRemoteMissionLivenessTimeoutSecs);
    auto answer = CallUnary(ctx, client_lock_, registration_, &DirectoryRegistrationService::Stub::RegisterService,
                            std::move(request), Redial().get());
    const std::string where = address.String();
    if (!answer) {
      log_.error("error registering service",
                 {{"err", answer.error()}, {"response", ""}, {"serviceName", name}, {"address", where}});
      return Fail(std::move(answer.error()));
    }
    const auto status = answer->status();
    // KeepAlive sends the same registration again and again, so an entry that already exists is an
    // expected answer. Treating it as a failure would push a healthy service into back-off.
    if (status == RegisterServiceResponse::STATUS_OK || status == RegisterServiceResponse::STATUS_ALREADY_EXISTS) {
      return Ok();
    }
    const std::string response = TextForm(*answer);
    const std::string status_name = RegisterServiceResponse::Status_Name(status);
    log_.error("failed to register mission service server; status", {{"response", response}, {"status", status_name}});
    Error error(fmt::format("failed to register mission service server; status: {}", status_name));
    log_.error("error with registration response",
               {{"err", error}, {"response", response}, {"serviceName", name}, {"address", where}});
    return Fail(std::move(error));
  }

  // Renews the registration every interval until ctx ends or an attempt is
  // cancelled. A tick that fell due during an attempt or a back-off is taken
  // at once; later ones stay on the ticker's schedule.
  void KeepAlive(const Context& ctx, const std::string& name, const TcpAddress& address, Clock::time_point start,
                 Clock::duration interval) {
    const logging::Logger& log = log_;
    if (interval <= Clock::duration::zero()) {
      log.debug("register service keep alive interval provided is invalid; using default value",
                {{"providedInterval", core::WaitText(interval)}, {"defaultInterval", core::WaitText(kKeepAliveMissionServiceInterval)}});
      interval = kKeepAliveMissionServiceInterval;
    }
    core::Backoff backoff(kMinKeepAliveBackoff, kMaxKeepAliveBackoff);
    // Ticks are counted from start, not from the end of the last attempt, so the time an attempt
    // takes does not shift the schedule.
    auto tick = start + interval;
    bool pending = false;
    bool failing = false;
    while (true) {
      // A pending tick skips the wait. The schedule was already moved past it at the end of the
      // previous turn, so tick must not be advanced again here.
      if (!pending) {
        if (!ctx.wait_until(tick)) {
          log.trace("context cancelled; returning from maintaining spot gRPC server");
          return;
        }
        tick += interval;
      }
      pending = false;
      auto attempt = Register(ctx, name, address);
      if (!attempt) {
        // An attempt cut short by the end of the task's context reports that
        // context's error rather than the transport's Canceled.
        if (GrpcCodeOf(attempt.error()) == grpc::StatusCode::CANCELLED || ctx.done()) {
          log.trace("cancelled code returned from register service; returning from maintaining spot gRPC server");
          return;
        }
        failing = true;
        // The back-off only delays; it does not trigger the retry itself. With a 10 s interval, a
        // failure at 10 s and a 1 s back-off, the next attempt still waits for the tick at 20 s.
        // Only a back-off that runs past that tick leads to an immediate attempt.
        const auto wait = backoff.Next();
        log.error("error keeping service alive; backing off then retrying",
                  {{"err", attempt.error()}, {"backoff", core::WaitText(wait)}, {"serviceName", name}});
        if (!ctx.wait_for(wait)) {
          log.trace("context cancelled; abandoning backoff and returning from maintaining spot gRPC server");
          return;
        }
      } else if (failing) {
        // The flag limits the recovery message to the first success after a failure, so routine
        // renewals stay quiet.
        failing = false;
        log.info("successfully retried keeping service alive", {{"serviceName", name}});
      }
      const auto now = Clock::now();
      // Collapses all missed ticks into one. With a 10 s interval, the attempt due at 10 s leaves
      // tick at 20 s; if it and its back-off last until 34 s, pending is set and tick moves to 40
      // s. One attempt then runs at once, and the next is due at 40 s.
      if (tick <= now) {
        pending = true;
        while (tick <= now) {
          tick += interval;
        }
      }
    }
  }

  // Cancels the task for name and waits until it has ended or ctx does. An unknown name fails
  // here, before the robot is contacted. The map entry is left for the caller to remove.
  Status StopKeepAlive(const Context& ctx, const std::string& name) {
    std::shared_ptr<ServiceMaintainer> maintainer;
    {
      core::ReaderLock held(services_lock_);
      auto it = active_services_.find(name);
      if (it == active_services_.end()) {
        return Fail("service is not registered: {}", name);
      }
      // Sharing ownership keeps the maintainer alive through the wait below, which runs without
      // the lock so that other names can be registered meanwhile.
      maintainer = it->second;
    }
    maintainer->task->cancel();
    (void)maintainer->finished->receive(ctx);
    // Nothing is ever sent on this channel, so the wait ends either by the close or by ctx, and
    // closed() tells which. If the task finished just as ctx ended, the stop still counts as done.
    if (!maintainer->finished->closed()) {
      // Also when ctx ended by its deadline.
      return Fail(Error(core::ErrCanceled));
    }
    return Ok();
  }

  // The robot's answer in its JSON form, or the failure with its error.
  template <class Response>
  static void AnswerWith(const integration::ServiceCall& call, const Result<Response>& answer,
                         std::string_view failure) {
    if (!answer) {
      call.Fail(std::string(failure) + "; err: " + answer.error().what());
      return;
    }
    AnswerMessage(call, *answer);
  }

  void CbListServices(const integration::ServiceCall& call) {
    AnswerWith(call, ListServiceEntries(call.Ctx()), "error listing service entries");
  }

  // Each kind of bad input gets its own answer: an empty payload is an invalid request, text that
  // is not a JSON object such as [] fails to unmarshal, and {"name":5} is reported as a missing
  // name because only a string is accepted.
  void CbGetService(const integration::ServiceCall& call) {
    const std::string payload = call.Payload();
    if (payload.empty()) {
      call.Fail("invalid request");
      return;
    }
    const auto params = canonical_json::ParseOrDiscarded(payload);
    if (params.is_discarded() || !params.is_object()) {
      call.Fail("failed to unmarshal request");
      return;
    }
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      call.Fail("missing parameter name");
      return;
    }
    AnswerWith(call, GetServiceEntry(call.Ctx(), name->get<std::string>()), "error getting service entry");
  }

  // Not owned, so it must outlive the client and its keep-alive tasks. It may be null, in which
  // case Register sends a default timestamp.
  TimeClient* const time_;
  const logging::Logger log_;

  // Guards both stubs below. Dial takes it for writing, so it must not be called with this lock
  // held.
  core::SharedMutex client_lock_;
  std::unique_ptr<DirectoryService::Stub> directory_;
  std::unique_ptr<DirectoryRegistrationService::Stub> registration_;


  core::SharedMutex services_lock_;
  // Holds a name from its first successful registration until the robot call of an unregister
  // succeeds. An entry therefore does not prove that its task is still running.
  std::map<std::string, std::shared_ptr<ServiceMaintainer>> active_services_ TARVO_GUARDED_BY(services_lock_);

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultDirectoryClient> weak_{this};
};

}  // namespace

// Hands out a client only once both connections were obtained and the stubs exist. A missing dial
// function or a failed connection comes back as the error, and the half-built client is destroyed.
Result<std::unique_ptr<DirectoryClient>> NewDirectoryClient(TimeClient* time, DialFunc dial,
                                                            logging::Logger log) {
  auto client = std::make_unique<DefaultDirectoryClient>(std::move(time), std::move(dial), std::move(log));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<DirectoryClient>(std::move(client));
}

}  // namespace tarvo::spot
