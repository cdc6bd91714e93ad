#include "internal/shared/integration/session.h"

namespace tarvo::integration {

namespace {

// The mark by which the worker's round says that no request is left.
const ErrorKind errIdle("no login pending");

core::Backoff MakeBackoff(const SessionOptions& options) {
  if (options.backoff) {
    return core::Backoff(options.backoff->first, options.backoff->second);
  }
  return core::Backoff(core::Backoff::Duration::zero(), core::Backoff::Duration::zero());
}

}  // namespace

Session::Session(SessionOptions options) : options_(std::move(options)), backoff_(MakeBackoff(options_)) {}

Status Session::Start(const Context& ctx) {
  core::MutexLock lock(mu_);
  group_ = std::make_unique<core::TaskGroup>(ctx, options_.task_name);
  running_ = true;
  auto started = group_->spawn([this](const Context& c) { Worker(c); });
  if (!started) {
    running_ = false;
  }
  return started;
}

void Session::Wait() {
  core::TaskGroup* group = nullptr;
  {
    core::MutexLock lock(mu_);
    group = group_.get();
  }
  if (group != nullptr) {
    group->wait();
  }
}

void Session::RequestLogin() {
  core::MutexLock lock(mu_);
  if (pending_) {
    return;  // the pending request stands for this one too
  }
  pending_ = true;
  if (running_ || group_ == nullptr) {
    return;
  }
  running_ = true;
  if (!group_->spawn([this](const Context& c) { Drain(c); })) {
    running_ = false;  // the group has ended with its context
  }
}

void Session::Worker(const Context& ctx) {
  if (auto first = options_.login(ctx); !first && !ctx.done() && options_.first_failure) {
    options_.first_failure(first.error());
  }
  Drain(ctx);
}

void Session::Drain(const Context& ctx) {
  while (true) {
    // One round serves requests until a login succeeds; a failed one is
    // reported and followed by the back-off's wait.
    bool idle = false;
    auto round = core::Retry(
        ctx, backoff_,
        [&](const Context& c) -> Status {
          {
            core::MutexLock lock(mu_);
            if (!pending_ || c.done()) {
              // Cleared with the check, so that a request arriving now starts
              // a new worker.
              running_ = false;
              idle = true;
              return Fail(core::Permanent(Error(errIdle)));
            }
            pending_ = false;
          }
          if (options_.before_relogin) {
            options_.before_relogin();
          }
          return options_.login(c);
        },
        options_.relogin_failure);
    if (!round) {
      if (!idle) {
        core::MutexLock lock(mu_);
        running_ = false;
      }
      return;
    }
  }
}

}  // namespace tarvo::integration
