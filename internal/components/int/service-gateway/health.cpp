/*
 * Answers Check from a table of statuses and streams changes to each Watch. One mutex guards the
 * table, the set of open streams and the state inside each stream, so SetAll, Shutdown and the
 * gRPC callbacks take turns. A stream deletes itself when gRPC is done with it, and the service's
 * destructor waits until the last one has gone.
 */
#include "internal/components/int/service-gateway/health.h"

#include <utility>

namespace tarvo::kinds::service_gateway {

using Status = health::HealthCheckResponse::ServingStatus;

// One Watch stream: writes the status it was opened with, then each change,
// the latest one when changes come faster than writes.
class HealthService::Watcher final : public grpc::ServerWriteReactor<health::HealthCheckResponse> {
 public:
  Watcher(HealthService& owner, std::string service) : owner_(owner), service_(std::move(service)) {}

  // Under the owner's lock.
  void Send(Status status) {
    if (ending_) {
      return;
    }
    // gRPC allows one write at a time, and out_ must stay unchanged until OnWriteDone.
    if (writing_) {
      next_ = status;
      return;
    }
    // last_ is empty at first, so the opening status goes out.
    if (status == last_) {
      return;
    }
    last_ = status;
    writing_ = true;
    out_.set_status(status);
    StartWrite(&out_);
  }
  // Under the owner's lock: finishes once the write under way is over, so
  // that the last status written reaches the client before the end.
  void End() {
    ending_ = true;
    if (writing_ || finished_) {
      return;
    }
    // Shutdown, a cancel and a failed write can each lead here; finished_ keeps Finish to one
    // call.
    finished_ = true;
    Finish(grpc::Status::OK);
  }

  void OnWriteDone(bool ok) override {
    core::MutexLock lock(owner_.mu_);
    writing_ = false;
    if (ok && next_ && *next_ != last_) {
      // A change that came during the write goes out, also at the end.
      last_ = *next_;
      next_.reset();
      writing_ = true;
      out_.set_status(*last_);
      StartWrite(&out_);
      return;
    }
    if (!ok || ending_) {
      End();
    }
  }
  void OnCancel() override {
    core::MutexLock lock(owner_.mu_);
    End();
  }
  void OnDone() override {
    // The owner must not be touched after this, as its destructor may be waiting for this very
    // stream.
    owner_.Forget(this);
    delete this;
  }

  const std::string& service() const { return service_; }

 private:
  HealthService& owner_;
  const std::string service_;
  health::HealthCheckResponse out_;
  std::optional<Status> next_;
  std::optional<Status> last_;
  bool writing_ = false;
  bool ending_ = false;
  bool finished_ = false;
};

// SetAll changes the entries held and adds none, so it needs this one to work on.
HealthService::HealthService() { statuses_[""] = health::HealthCheckResponse::SERVING; }

HealthService::~HealthService() {
  Shutdown();
  core::UniqueLock lock(mu_);
  lock.Wait(none_, [&]() TARVO_REQUIRES(mu_) { return watchers_.empty(); });
}

Status HealthService::StatusLocked(const std::string& service) const {
  auto it = statuses_.find(service);
  return it == statuses_.end() ? health::HealthCheckResponse::SERVICE_UNKNOWN : it->second;
}

void HealthService::SetAll(bool serving) {
  core::MutexLock lock(mu_);
  for (auto& [name, status] : statuses_) {
    status = serving ? health::HealthCheckResponse::SERVING : health::HealthCheckResponse::NOT_SERVING;
  }
  // A stream on a name not held gets SERVICE_UNKNOWN again, which is not written twice.
  for (Watcher* w : watchers_) {
    w->Send(StatusLocked(w->service()));
  }
}

void HealthService::Shutdown() {
  core::MutexLock lock(mu_);
  shutdown_ = true;
  for (Watcher* w : watchers_) {
    w->End();
  }
}

void HealthService::Forget(Watcher* watcher) {
  core::MutexLock lock(mu_);
  watchers_.erase(watcher);
  // Notified under the lock, so the waiting destructor cannot go on and destroy none_ during the
  // call.
  none_.notify_all();
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* call,
                                               const health::HealthCheckRequest* request,
                                               health::HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = call->DefaultReactor();
  Status status;
  {
    core::MutexLock lock(mu_);
    status = StatusLocked(request->service());
  }
  // An unknown name fails the call here, while Watch reports it as a status and keeps the stream
  // open.
  if (status == health::HealthCheckResponse::SERVICE_UNKNOWN) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
    return reactor;
  }
  response->set_status(status);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<health::HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext* /*call*/, const health::HealthCheckRequest* request) {
  auto* watcher = new Watcher(*this, request->service());
  // Held from the insert to the first Send, so that no SetAll slips in between.
  core::MutexLock lock(mu_);
  watchers_.insert(watcher);
  if (shutdown_) {
    watcher->End();
  } else {
    watcher->Send(StatusLocked(request->service()));
  }
  return watcher;
}

}  // namespace tarvo::kinds::service_gateway
