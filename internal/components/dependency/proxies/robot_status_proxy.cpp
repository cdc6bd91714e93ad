#include "internal/components/dependency/proxies/robot_status_proxy.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "corelib/buffer/buffer.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/proxies/owned.h"

namespace tarvo::proxies {

namespace {

using types::RobotStatus;
using StatusChannel = Channel<std::shared_ptr<RobotStatus>>;

// One contribution of health (V = RobotHealth) or readiness (V =
// RobotReadiness): its lifetime, its contributor, the last value set and the
// setter of the provider that currently has it.
template <class V>
struct contributionReq {
  using Setter = std::function<void(V, const std::string&)>;

  contributionReq(Context c, std::string name) : ctx(std::move(c)), id(std::move(name)) {}

  const Context ctx;
  const std::string id;

  core::Mutex stateLock;
  V value TARVO_GUARDED_BY(stateLock){};
  std::string reason TARVO_GUARDED_BY(stateLock);
  Setter realSetter TARVO_GUARDED_BY(stateLock);  // empty until a provider answered
  bool set TARVO_GUARDED_BY(stateLock) = false;

  // The caller's setter: keeps the value and hands it to the current
  // provider's setter.
  void Apply(V v, const std::string& why) {
    core::MutexLock lock(stateLock);
    value = v;
    reason = why;
    set = true;
    if (realSetter) {
      realSetter(v, why);
    }
  }

  // Takes the setter of a new provider and gives it the last value, if any.
  // Returns the setter it replaced, which may hold the last reference to the
  // provider that made it: the caller releases it after every lock.
  [[nodiscard]] Setter Attach(Setter setter, bool replay) {
    core::MutexLock lock(stateLock);
    Setter old = std::exchange(realSetter, std::move(setter));
    if (replay && set && realSetter) {
      realSetter(value, reason);
    }
    return old;
  }
};

using readinessReq = contributionReq<types::RobotReadiness>;
using healthReq = contributionReq<types::RobotHealth>;

struct watchReq {
  watchReq(Context c, std::shared_ptr<StatusChannel> buf) : ctx(std::move(c)), proxyBuf(std::move(buf)) {}

  const Context ctx;
  // The watcher's queue; the watcher holds the same channel.
  const std::shared_ptr<StatusChannel> proxyBuf;

  core::Mutex pumpLock;
  std::optional<CancelFunc> pumpCancel TARVO_GUARDED_BY(pumpLock);

  // Held by a pump while it checks its context and hands a status on, so that
  // once a pump was cancelled and this lock taken, that pump sends nothing
  // more: a new provider's statuses never follow an old provider's.
  core::Mutex sendLock;

  void CancelPump() {
    core::MutexLock lock(pumpLock);
    if (pumpCancel) {
      (*pumpCancel)();
    }
  }
};

class robotStatusManager final : public RobotStatusManager {
 public:
  ~robotStatusManager() override {
    watchers_.reset();
    std::vector<std::shared_ptr<watchReq>> watches;
    {
      core::MutexLock lock(pendingLock_);
      watches = pendingWatch_;
    }
    for (const auto& w : watches) {
      w->CancelPump();
    }
    pumps_.reset();  // joins every pump
  }

  void Add(const Context& ctx, std::shared_ptr<types::RobotStatusManager> provider) override {
    // What the new registration replaces (the earlier provider, its setters)
    // and the ended requests are released after the lock: any of them may
    // hold the last reference to a component or a caller's context.
    ProxyBase<types::RobotStatusManager>::Replaced replaced;
    std::vector<types::SetRobotReadiness> oldReadinessSetters;
    std::vector<types::SetRobotHealth> oldHealthSetters;
    std::vector<std::shared_ptr<void>> ended;
    core::MutexLock lock(pendingLock_);
    replaced = base_.Exchange(ctx, provider);
    // The new provider is called directly, without the live test.
    if (provider != nullptr) {
      for (const auto& r : pendingReadiness_) {
        if (!EndedWithoutCancelling(r->ctx)) {
          oldReadinessSetters.push_back(r->Attach(provider->ContributeReadiness(r->ctx, r->id), true));
        }
      }
    }
    takeEnded(pendingReadiness_, ended);
    if (provider != nullptr) {
      for (const auto& r : pendingHealth_) {
        if (!EndedWithoutCancelling(r->ctx)) {
          oldHealthSetters.push_back(r->Attach(provider->ContributeHealth(r->ctx, r->id), true));
        }
      }
    }
    takeEnded(pendingHealth_, ended);
    if (provider != nullptr) {
      for (const auto& w : pendingWatch_) {
        if (!EndedWithoutCancelling(w->ctx)) {
          startWatchPump(w, *provider);
        }
      }
    }
    takeEnded(pendingWatch_, ended);
  }

  types::SetRobotHealth ContributeHealth(const Context& ctx, const std::string& contributor) override {
    return contribute<types::RobotHealth>(ctx, contributor,
                      [&](types::RobotStatusManager& c) { return c.ContributeHealth(ctx, contributor); });
  }

  types::SetRobotReadiness ContributeReadiness(const Context& ctx, const std::string& contributor) override {
    return contribute<types::RobotReadiness>(ctx, contributor,
                      [&](types::RobotStatusManager& c) { return c.ContributeReadiness(ctx, contributor); });
  }

  std::shared_ptr<RobotStatus> GetRobotStatus() override {
    return DoWithReturn(base_, [](types::RobotStatusManager& c) { return c.GetRobotStatus(); })
        .value_or(types::NewRobotStatus(types::RobotHealthUnknown, types::RobotReadinessUnknown));
  }

  std::shared_ptr<StatusChannel> WatchRobotStatus(const Context& ctx) override {
    auto req = std::make_shared<watchReq>(ctx, buffer::NewInfiniteBufferedChannel<std::shared_ptr<RobotStatus>>(ctx));
    {
      core::MutexLock lock(pendingLock_);
      pendingWatch_.push_back(req);
      base_.WithLive([&](types::RobotStatusManager* live) {
        if (live != nullptr) {
          startWatchPump(req, *live);
        }
      });
    }
    auto out = req->proxyBuf;
    std::weak_ptr<watchReq> weak = req;
    req.reset();
    watchers_->Watch(ctx, [this, weak] {
      std::shared_ptr<watchReq> removed = weak.lock();  // released last, after the lock
      if (removed == nullptr) {
        return;
      }
      removed->CancelPump();
      core::MutexLock lock(pendingLock_);
      std::erase(pendingWatch_, removed);
    });
    return out;
  }

 private:
  // The pending requests of one kind of contribution.
  template <class V>
  std::vector<std::shared_ptr<contributionReq<V>>>& pending() TARVO_REQUIRES(pendingLock_) {
    if constexpr (std::is_same_v<V, types::RobotHealth>) {
      return pendingHealth_;
    } else {
      return pendingReadiness_;
    }
  }

  template <class V, class Call>
  std::function<void(V, const std::string&)> contribute(const Context& ctx, const std::string& contributor,
                                                        Call&& call) {
    using Req = contributionReq<V>;
    auto req = std::make_shared<Req>(ctx, contributor);
    {
      core::MutexLock lock(pendingLock_);
      pending<V>().push_back(req);
      if (auto setter = DoWithReturn(base_, std::forward<Call>(call))) {
        (void)req->Attach(std::move(*setter), false);  // a new request: nothing replaced
      }
    }
    const Req* key = req.get();
    watchers_->Watch(ctx, [this, key] {
      std::shared_ptr<Req> removed;  // released last, after the lock
      core::MutexLock lock(pendingLock_);
      removed = TakeByIdentity(pending<V>(), key);
    });
    return [req](V value, const std::string& reason) { req->Apply(value, reason); };
  }

  // Moves every request whose context has ended out of the list, keeping the
  // order of the others.
  template <class R>
  static void takeEnded(std::vector<std::shared_ptr<R>>& list, std::vector<std::shared_ptr<void>>& out) {
    std::erase_if(list, [&](std::shared_ptr<R>& r) {
      if (!EndedWithoutCancelling(r->ctx)) {
        return false;
      }
      out.push_back(std::move(r));
      return true;
    });
  }

  // Feeds the watcher's queue from the provider, replacing the pump from the
  // previous provider.
  void startWatchPump(const std::shared_ptr<watchReq>& w, types::RobotStatusManager& provider) {
    Context pump_ctx;
    {
      core::MutexLock lock(w->pumpLock);
      if (w->pumpCancel) {
        (*w->pumpCancel)();
      }
      auto [c, cancel] = WithCancel(w->ctx);
      pump_ctx = std::move(c);
      w->pumpCancel = std::move(cancel);
    }
    { core::MutexLock barrier(w->sendLock); }  // the previous pump sends nothing more
    auto from = provider.WatchRobotStatus(pump_ctx);
    if (from == nullptr) {
      return;
    }
    pumps_->spawn([w, pump_ctx, from](const Context&) {
      while (auto status = from->receive(pump_ctx)) {
        core::MutexLock lock(w->sendLock);
        if (pump_ctx.done()) {
          return;
        }
        w->proxyBuf->send(std::move(*status));  // unbounded: never waits
      }
    });
  }

  ProxyBase<types::RobotStatusManager> base_;
  core::Mutex pendingLock_;
  std::vector<std::shared_ptr<readinessReq>> pendingReadiness_ TARVO_GUARDED_BY(pendingLock_);
  std::vector<std::shared_ptr<healthReq>> pendingHealth_ TARVO_GUARDED_BY(pendingLock_);
  std::vector<std::shared_ptr<watchReq>> pendingWatch_ TARVO_GUARDED_BY(pendingLock_);
  std::unique_ptr<TaskGroup> pumps_ = std::make_unique<TaskGroup>();
  std::unique_ptr<DoneWatchers> watchers_ = std::make_unique<DoneWatchers>();
};

}  // namespace

std::shared_ptr<RobotStatusManager> NewRobotStatusManager() { return std::make_shared<robotStatusManager>(); }

}  // namespace tarvo::proxies
