#include "internal/spot/client/remote-mission-servers/remote_mission_servers.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "bosdyn/api/mission/remote.grpc.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/channel.h"
#include "corelib/randomid/randomid.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot::remote_mission_servers {

const ErrorKind ErrNilURI("nil uri provided");
const ErrorKind ErrNilRequest("nil request received");

namespace {

using namespace std::chrono_literals;
using bosdyn::api::mission::EstablishSessionRequest;
using bosdyn::api::mission::EstablishSessionResponse;
using bosdyn::api::mission::GetRemoteMissionServiceInfoRequest;
using bosdyn::api::mission::GetRemoteMissionServiceInfoResponse;
using bosdyn::api::mission::RemoteMissionService;
using bosdyn::api::mission::StopRequest;
using bosdyn::api::mission::StopResponse;
using bosdyn::api::mission::TeardownSessionRequest;
using bosdyn::api::mission::TeardownSessionResponse;
using bosdyn::api::mission::TickRequest;
using bosdyn::api::mission::TickResponse;

// Per session, at most once a second: the tick's arrival and its running
// answer.
constexpr auto kTickLogPeriod = 1s;

google::protobuf::Timestamp AgentNow() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now().time_since_epoch()).count();
  google::protobuf::Timestamp stamp;
  stamp.set_seconds(ns / 1'000'000'000);
  stamp.set_nanos(static_cast<std::int32_t>(ns % 1'000'000'000));
  if (stamp.nanos() < 0) {
    stamp.set_seconds(stamp.seconds() - 1);
    stamp.set_nanos(stamp.nanos() + 1'000'000'000);
  }
  return stamp;
}

grpc::Status RpcError(const Error& error) { return grpc::Status(grpc::StatusCode::UNKNOWN, error.what()); }

// The answer's header, begun when the handler starts: the request's header,
// the time it was received, CODE_OK and the whole request.
template <class Request, class Response>
grpc::Status BeginHeader(const Request* request, Response* response) {
  if (request == nullptr) {
    return RpcError(Error(ErrNilRequest));
  }
  auto* header = response->mutable_header();
  *header->mutable_request_header() = request->header();
  *header->mutable_request_received_timestamp() = AgentNow();
  header->mutable_error()->set_code(bosdyn::api::CommonError::CODE_OK);
  if (!header->mutable_request()->PackFrom(*request)) {
    return RpcError(Error("failed to pack request into response header"));
  }
  return grpc::Status::OK;
}

template <class Response>
void FinishHeader(Response* response) {
  *response->mutable_header()->mutable_response_timestamp() = AgentNow();
}

// Accepts an IP literal (IPv4 or IPv6, without a zone) only.
bool IsIPLiteral(const std::string& ip) {
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

std::string JoinHostPort(const MissionAddress& address, int port) {
  std::string host = address.ip;
  if (!address.zone.empty()) {
    host += "%" + address.zone;
  }
  if (host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

// The per-session limit of the tick log lines: a key is let through at most
// once per period. Every key has the same period, so the keys expire in the
// order they were let through; expired keys are dropped as new ones come,
// and beyond kMaxKeys the oldest goes early (its next line is logged).
class TickLogLimit {
 public:
  static constexpr std::size_t kMaxKeys = 1024;

  bool Let(const std::string& key) {
    const auto now = SteadyClock::now();
    core::MutexLock held(mu_);
    while (!order_.empty() && (order_.front().first <= now || order_.size() > kMaxKeys)) {
      expiry_.erase(order_.front().second);
      order_.pop_front();
    }
    if (expiry_.contains(key)) {
      return false;
    }
    const auto until = now + kTickLogPeriod;
    expiry_.emplace(key, until);
    order_.emplace_back(until, key);
    return true;
  }

 private:
  core::Mutex mu_;
  std::map<std::string, SteadyClock::time_point> expiry_ TARVO_GUARDED_BY(mu_);
  // The keys of expiry_, earliest expiry first.
  std::deque<std::pair<SteadyClock::time_point, std::string>> order_ TARVO_GUARDED_BY(mu_);
};

}  // namespace

// One served name: the handler of the session calls, its sessions and their
// actions, and the gRPC server that runs it.
class RemoteMissionServers::Server final : public RemoteMissionService::Service {
 public:
  Server(const Context& ctx, std::string name, MissionActionFunc action, logging::Logger log)
      : name_(std::move(name)),
        action_(std::move(action)),
        log_(std::move(log)),
        actions_(ctx, "mission-action") {}

  const std::string& name() const { return name_; }

  grpc::Status EstablishSession(grpc::ServerContext*, const EstablishSessionRequest* request,
                                EstablishSessionResponse* response) override {
    log_.trace("establish session called", {{"service", name_}});
    CancelAnyActiveActions();
    if (auto begun = BeginHeader(request, response); !begun.ok()) {
      return begun;
    }
    auto id = randomid::GenerateRandomID();
    if (!id) {
      log_.error("failed to generate random id", {{"err", id.error()}});
      return RpcError(id.error());
    }
    {
      core::WriterLock held(sessions_lock_);
      MakeRoomForSession();
      sessions_[*id] = Session{.run = nullptr, .outcome = std::nullopt, .last_use = ++uses_, .last_used = SteadyClock::now()};
    }
    log_.trace("session ID generated for mission service server", {{"id", *id}});
    response->set_status(EstablishSessionResponse::STATUS_OK);
    response->set_session_id(*id);
    FinishHeader(response);
    return grpc::Status::OK;
  }

  grpc::Status Tick(grpc::ServerContext* call, const TickRequest* request, TickResponse* response) override {
    if (auto begun = BeginHeader(request, response); !begun.ok()) {
      return begun;
    }
    const std::string& session = request->session_id();
    if (session.size() > kMaxSessionIDLength) {
      response->set_status(TickResponse::STATUS_INVALID_SESSION_ID);
      FinishHeader(response);
      return grpc::Status::OK;
    }
    if (tick_log_.Let(session + "-tickRequest")) {
      log_.trace("tick called", {{"service", name_}, {"sessionID", session}});
    }
    response->set_status(ExecuteActionOrUpdateProgress(call, *request));
    FinishHeader(response);
    if (response->status() != TickResponse::STATUS_RUNNING ||
        tick_log_.Let(session + "tickResponse")) {
      log_.trace("returning response for remote mission server tick",
                 {{"response", TextForm(*response)}, {"service", name_}});
    }
    return grpc::Status::OK;
  }

  grpc::Status Stop(grpc::ServerContext*, const StopRequest* request, StopResponse* response) override {
    if (auto begun = BeginHeader(request, response); !begun.ok()) {
      return begun;
    }
    if (request->session_id().size() > kMaxSessionIDLength) {
      response->set_status(StopResponse::STATUS_INVALID_SESSION_ID);
      FinishHeader(response);
      return grpc::Status::OK;
    }
    log_.trace("stop called", {{"service", name_}, {"sessionID", request->session_id()}});
    CancelAnyActiveActions();
    bool known = false;
    {
      core::WriterLock held(sessions_lock_);
      known = FindSession(request->session_id()) != nullptr;
    }
    response->set_status(known ? StopResponse::STATUS_OK : StopResponse::STATUS_INVALID_SESSION_ID);
    FinishHeader(response);
    return grpc::Status::OK;
  }

  grpc::Status TeardownSession(grpc::ServerContext*, const TeardownSessionRequest* request,
                               TeardownSessionResponse* response) override {
    if (auto begun = BeginHeader(request, response); !begun.ok()) {
      return begun;
    }
    if (request->session_id().size() > kMaxSessionIDLength) {
      response->set_status(TeardownSessionResponse::STATUS_INVALID_SESSION_ID);
      FinishHeader(response);
      return grpc::Status::OK;
    }
    log_.trace("tear down session called", {{"service", name_}, {"sessionID", request->session_id()}});
    CancelAnyActiveActions();
    bool known = false;
    {
      core::WriterLock held(sessions_lock_);
      known = FindSession(request->session_id()) != nullptr && sessions_.erase(request->session_id()) > 0;
    }
    response->set_status(known ? TeardownSessionResponse::STATUS_OK
                               : TeardownSessionResponse::STATUS_INVALID_SESSION_ID);
    FinishHeader(response);
    return grpc::Status::OK;
  }

  grpc::Status GetRemoteMissionServiceInfo(grpc::ServerContext*, const GetRemoteMissionServiceInfoRequest*,
                                           GetRemoteMissionServiceInfoResponse*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method GetRemoteMissionServiceInfo not implemented");
  }

  // Ends the context of every action, started or to come.
  void CancelActions() { actions_.cancel(); }
  // Cancels every running action and waits for its task; the stop of the
  // server, once serving has ended.
  void StopActions() {
    CancelAnyActiveActions();
    actions_.stop();
  }

  // Written once, while the server is started; read by the stopping task.
  std::unique_ptr<grpc::Server> grpc_server;
  CancelCallback watch;
  std::atomic<bool> stopping{false};

 private:
  // One start of the action.
  struct ActionRun {
    CancelFunc cancel;
    // Closed when the action's task has ended.
    std::shared_ptr<core::Channel<std::monostate>> ended = std::make_shared<core::Channel<std::monostate>>(1);
    // Set by the task when the action returned and was not cancelled.
    std::optional<Status> result;
    bool cancelled = false;
  };

  // Established: neither run nor outcome; running: run; complete: outcome.
  struct Session {
    std::shared_ptr<ActionRun> run;
    std::optional<TickResponse::Status> outcome;
    // The order and the time of its last establish, tick or stop.
    std::uint64_t last_use = 0;
    SteadyClock::time_point last_used;
  };

  bool Idle(const Session& session, SteadyClock::time_point now) const {
    return session.run == nullptr && now - session.last_used >= kSessionIdleExpiry;
  }

  // The session of that id, marked as used now; null when it is not held or
  // was idle too long (it is forgotten then).
  Session* FindSession(const std::string& id) TARVO_REQUIRES(sessions_lock_) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      return nullptr;
    }
    const auto now = SteadyClock::now();
    if (Idle(it->second, now)) {
      sessions_.erase(it);
      return nullptr;
    }
    it->second.last_use = ++uses_;
    it->second.last_used = now;
    return &it->second;
  }

  // Forgets the idle sessions and, while the table is full, the one used
  // least recently.
  void MakeRoomForSession() TARVO_REQUIRES(sessions_lock_) {
    const auto now = SteadyClock::now();
    std::erase_if(sessions_, [&](const auto& entry) { return Idle(entry.second, now); });
    while (sessions_.size() >= kMaxSessions) {
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.last_use < oldest->second.last_use) {
          oldest = it;
        }
      }
      log_.debug("forgetting the least recently used remote mission session",
                 {{"service", name_}, {"sessionID", oldest->first}});
      if (oldest->second.run != nullptr) {
        oldest->second.run->cancelled = true;
        oldest->second.run->cancel();
      }
      sessions_.erase(oldest);
    }
  }

  TickResponse::Status ExecuteActionOrUpdateProgress(grpc::ServerContext* call, const TickRequest& request) {
    core::WriterLock held(sessions_lock_);
    Session* found = FindSession(request.session_id());
    if (found == nullptr) {
      return TickResponse::STATUS_INVALID_SESSION_ID;
    }
    Session& session = *found;
    if (session.outcome.has_value()) {
      return *session.outcome;
    }
    if (session.run != nullptr) {
      log_.trace("action already running; checking for completion...");
      if (call != nullptr && call->IsCancelled()) {
        log_.debug("ctx cancelled checking for action completion", {{"service", name_}});
        return TickResponse::STATUS_RUNNING;
      }
      if (!session.run->result.has_value()) {
        return TickResponse::STATUS_RUNNING;
      }
      const Status& result = *session.run->result;
      TickResponse::Status status = TickResponse::STATUS_SUCCESS;
      if (!result) {
        log_.error("error received on action completion", {{"err", result.error()}, {"service", name_}});
        status = result.error().is(ErrNilURI) ? TickResponse::STATUS_MISSING_INPUTS : TickResponse::STATUS_FAILURE;
      } else {
        log_.trace("received successful action completion", {{"service", name_}});
      }
      log_.debug("action complete; setting progress flag to false", {{"service", name_}});
      session.run.reset();
      session.outcome = status;
      return status;
    }
    session.run = ExecuteAction(request);
    return TickResponse::STATUS_RUNNING;
  }

  std::shared_ptr<ActionRun> ExecuteAction(const TickRequest& request) TARVO_REQUIRES(sessions_lock_) {
    log_.info("executing mission service action...", {{"service", name_}});
    auto run = std::make_shared<ActionRun>();
    // The action outlives the tick that started it, and ends with the
    // server.
    auto [ctx, cancel] = WithCancel(actions_.context());
    run->cancel = cancel;
    running_.push_back(run);
    actions_.spawn([this, run, ctx, request](const Context&) {
      Status result = action_ ? action_(ctx, request) : Status(Fail("no mission action"));
      if (!result) {
        log_.error("error executing mission service action", {{"err", result.error()}, {"service", name_}});
      } else {
        log_.info("successfully finished executing mission service action", {{"service", name_}});
      }
      {
        core::WriterLock held(sessions_lock_);
        if (run->cancelled) {
          log_.debug("ctx cancelled before sending action completion");
        } else {
          run->result = std::move(result);
          log_.trace("successfully sent action completion");
        }
        std::erase(running_, run);
      }
      run->ended->close();
    });
    return run;
  }

  // Cancels the actions whose outcome is not known yet (their sessions start
  // them again at their next tick) and waits for every action task.
  void CancelAnyActiveActions() {
    std::vector<std::shared_ptr<ActionRun>> waits;
    {
      core::WriterLock held(sessions_lock_);
      for (auto& [id, session] : sessions_) {
        if (session.run != nullptr && !session.run->result.has_value()) {
          session.run->cancelled = true;
          session.run.reset();
        }
      }
      waits = running_;
      for (const auto& run : waits) {
        if (!run->result.has_value()) {
          run->cancelled = true;
        }
      }
    }
    for (const auto& run : waits) {
      run->cancel();
    }
    for (const auto& run : waits) {
      (void)run->ended->receive(Context::Background());
    }
  }

  const std::string name_;
  const MissionActionFunc action_;
  const logging::Logger log_;
  TickLogLimit tick_log_;

  core::SharedMutex sessions_lock_;
  std::map<std::string, Session> sessions_ TARVO_GUARDED_BY(sessions_lock_);
  std::uint64_t uses_ TARVO_GUARDED_BY(sessions_lock_) = 0;
  // Action tasks that have not ended.
  std::vector<std::shared_ptr<ActionRun>> running_ TARVO_GUARDED_BY(sessions_lock_);
  // Last: the action tasks end before what they use goes.
  TaskGroup actions_;
};

RemoteMissionServers::RemoteMissionServers(DirectoryClient* directory, logging::Logger log)
    : directory_(std::move(directory)), log_(std::move(log)), stops_(Context::Background(), "mission-stop") {}

RemoteMissionServers::~RemoteMissionServers() {
  std::vector<std::shared_ptr<Server>> servers;
  {
    core::MutexLock held(mu_);
    servers = servers_;
  }
  for (const auto& server : servers) {
    // No callback of the context runs after this.
    server->watch.reset();
    BeginStop(server);
  }
  stops_.wait();
}

Result<int> RemoteMissionServers::RegisterRemoteMissionServiceServer(const Context& ctx, const std::string& name,
                                                                     const MissionAddress& address,
                                                                     MissionActionFunc action) {
  log_.debug("registering remote mission service", {{"service", name}});
  if (address.ip.empty() || !IsIPLiteral(address.ip)) {
    return Fail("no tablet service IP provided");
  }
  if (address.port == 0) {
    log_.debug("no port specified for remote mission service; port will be automatically assigned",
               {{"address", JoinHostPort(address, 0)}, {"serviceName", name}});
  }
  const std::string listen = JoinHostPort(address, address.port);
  auto server = std::make_shared<Server>(ctx, name, std::move(action), log_);
  int bound = 0;
  grpc::ServerBuilder builder;
  // Another server on the same port is an error, not a second listener.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(server.get());
  server->grpc_server = builder.BuildAndStart();
  if (server->grpc_server == nullptr || bound == 0) {
    if (server->grpc_server != nullptr) {
      server->grpc_server->Shutdown();
    }
    return Fail("failed to listen on {}", listen);
  }
  {
    core::MutexLock held(mu_);
    pending_ += 2;
    servers_.push_back(server);
  }
  // Runs at once when ctx has already ended.
  server->watch = ctx.on_cancel([this, weak = std::weak_ptr<Server>(server)] {
    if (auto s = weak.lock()) {
      BeginStop(s);
    }
  });
  const TcpAddress registered{address.ip, bound};
  if (directory_ == nullptr) {
    return Fail("no directory client");
  }
  if (auto s = directory_->RegisterServiceWithSpot(ctx, name, registered); !s) {
    return Fail(std::move(s.error()));
  }
  log_.debug("successfully registered remote mission service",
             {{"service", name}, {"address", JoinHostPort(address, bound)}});
  return bound;
}

void RemoteMissionServers::BeginStop(const std::shared_ptr<Server>& server) {
  if (server->stopping.exchange(true)) {
    return;
  }
  stops_.spawn([this, server](const Context&) {
    log_.trace("context cancelled; stopping server", {{"service", server->name()}});
    // No drain: open calls are cancelled at once. The actions end first, so
    // that no handler still waits for one.
    server->CancelActions();
    server->grpc_server->Shutdown(std::chrono::system_clock::now());
    server->grpc_server->Wait();
    log_.debug("successfully completed serving gRPC server for spot remote mission server",
               {{"serviceName", server->name()}});
    Done();
    server->StopActions();
    if (directory_ != nullptr) {
      auto [budget, cancel] = WithTimeout(Context::Background(), kUnregisterBudget);
      if (auto s = directory_->UnregisterServiceWithSpot(budget, server->name()); !s) {
        log_.error("error unregistering service with spot", {{"err", s.error()}, {"serviceName", server->name()}});
      }
      cancel();
    }
    {
      core::MutexLock held(mu_);
      std::erase(servers_, server);
    }
    Done();
  });
}

void RemoteMissionServers::Done() {
  core::MutexLock held(mu_);
  if (--pending_ == 0) {
    idle_.notify_all();
  }
}

void RemoteMissionServers::WaitForRemoteMissionServersShutdown() {
  core::UniqueLock held(mu_);
  while (pending_ > 0) {
    held.Wait(idle_);
  }
}

}  // namespace tarvo::spot::remote_mission_servers
