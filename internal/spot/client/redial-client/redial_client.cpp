/*
 * Checks the gRPC code of each error handed in and, on UNAUTHENTICATED, runs the current redial
 * function on a task group. The mutex guards just that function, which can be replaced at any
 * time.
 */
#include "internal/spot/client/redial-client/redial_client.h"

#include <functional>
#include <memory>
#include <utility>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::spot {
namespace {

class DefaultRedialClient final : public RedialClient {
 public:
  DefaultRedialClient(std::function<void()> redial, logging::Logger log)
      : redial_(std::move(redial)), log_(std::move(log)) {}
  // A redial task must not drop the last reference to this object, as it would then wait for
  // itself.
  ~DefaultRedialClient() override { tasks_.wait(); }

  void HandleCommonClientAPIErrors(const Error& error) override {
    if (GrpcCodeOf(error) != grpc::StatusCode::UNAUTHENTICATED) {
      return;
    }
    log_.error("grpc connection error detected; redialing...", {{"err", error}, {"grpc_code", "Unauthenticated"}});
    // Copied under the lock, so a replacement does not touch a redial already started. Nothing
    // merges requests here: three such errors start three tasks.
    std::function<void()> redial;
    {
      core::MutexLock held(mu_);
      redial = redial_;
    }
    if (redial) {
      tasks_.spawn([redial = std::move(redial)](const Context&) { redial(); });
    }
  }

  void SetRedialFunc(std::function<void()> redial) override {
    core::MutexLock held(mu_);
    redial_ = std::move(redial);
  }

 private:
  core::Mutex mu_;
  std::function<void()> redial_ TARVO_GUARDED_BY(mu_);
  const logging::Logger log_;
  core::TaskGroup tasks_;
};

}  // namespace

std::shared_ptr<RedialClient> NewRedialClient(std::function<void()> redial, logging::Logger log) {
  return std::make_shared<DefaultRedialClient>(std::move(redial), std::move(log));
}

}  // namespace tarvo::spot
