#include "internal/components/dependency/proxies/robot_status_proxy.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/buffer/buffer.h"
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

  std::mutex stateLock;  // guards the fields below
  V value{};
  std::string reason;
  Setter realSetter;  // empty until a provider answered
  bool set = false;

  // The caller's setter: keeps the value and hands it to the current
  // provider's setter.
  void Apply(V v, const std::string& why) {
    std::lock_guard lock(stateLock);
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
    std::lock_guard lock(stateLock);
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

  std::mutex pumpLock;  // guards pumpCancel
  std::optional<CancelFunc> pumpCancel;

  // Held by a pump while it checks its context and hands a status on, so that
  // once a pump was cancelled and this lock taken, that pump sends nothing
  // more: a new provider's statuses never follow an old provider's.
  std::mutex sendLock;

  void CancelPump() {
    std::lock_guard lock(pumpLock);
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
      std::lock_guard lock(pendingLock_);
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
    std::lock_guard lock(pendingLock_);
    replaced = base_.Exchange(ctx, provider);
    // The new provider is called directly, without the live test.
    if (provider != nullptr) {
      for (const auto& r : pendingReadiness_) {
        if (!r->ctx.done()) {
          oldReadinessSetters.push_back(r->Attach(provider->ContributeReadiness(r->ctx, r->id), true));
        }
      }
    }
    takeEnded(pendingReadiness_, ended);
    if (provider != nullptr) {
      for (const auto& r : pendingHealth_) {
        if (!r->ctx.done()) {
          oldHealthSetters.push_back(r->Attach(provider->ContributeHealth(r->ctx, r->id), true));
        }
      }
    }
    takeEnded(pendingHealth_, ended);
    if (provider != nullptr) {
      for (const auto& w : pendingWatch_) {
        if (!w->ctx.done()) {
          startWatchPump(w, *provider);
        }
      }
    }
    takeEnded(pendingWatch_, ended);
  }

  types::SetRobotHealth ContributeHealth(const Context& ctx, const std::string& contributor) override {
    return contribute(pendingHealth_, ctx, contributor,
                      [&](types::RobotStatusManager& c) { return c.ContributeHealth(ctx, contributor); });
  }

  types::SetRobotReadiness ContributeReadiness(const Context& ctx, const std::string& contributor) override {
    return contribute(pendingReadiness_, ctx, contributor,
                      [&](types::RobotStatusManager& c) { return c.ContributeReadiness(ctx, contributor); });
  }

  std::shared_ptr<RobotStatus> GetRobotStatus() override {
    return DoWithReturn(base_, [](types::RobotStatusManager& c) { return c.GetRobotStatus(); })
        .value_or(types::NewRobotStatus(types::RobotHealthUnknown, types::RobotReadinessUnknown));
  }

  std::shared_ptr<StatusChannel> WatchRobotStatus(const Context& ctx) override {
    auto req = std::make_shared<watchReq>(ctx, buffer::NewInfiniteBufferedChannel<std::shared_ptr<RobotStatus>>(ctx));
    {
      std::lock_guard lock(pendingLock_);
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
      std::lock_guard lock(pendingLock_);
      std::erase(pendingWatch_, removed);
    });
    return out;
  }

 private:
  template <class V, class Call>
  std::function<void(V, const std::string&)> contribute(std::vector<std::shared_ptr<contributionReq<V>>>& list,
                                                        const Context& ctx, const std::string& contributor,
                                                        Call&& call) {
    using Req = contributionReq<V>;
    auto req = std::make_shared<Req>(ctx, contributor);
    {
      std::lock_guard lock(pendingLock_);
      list.push_back(req);
      if (auto setter = DoWithReturn(base_, std::forward<Call>(call))) {
        (void)req->Attach(std::move(*setter), false);  // a new request: nothing replaced
      }
    }
    const Req* key = req.get();
    watchers_->Watch(ctx, [this, key, &list] {
      std::shared_ptr<Req> removed;  // released last, after the lock
      std::lock_guard lock(pendingLock_);
      removed = TakeByIdentity(list, key);
    });
    return [req](V value, const std::string& reason) { req->Apply(value, reason); };
  }

  // Moves every request whose context has ended out of the list, keeping the
  // order of the others.
  template <class R>
  static void takeEnded(std::vector<std::shared_ptr<R>>& list, std::vector<std::shared_ptr<void>>& out) {
    std::erase_if(list, [&](std::shared_ptr<R>& r) {
      if (!r->ctx.done()) {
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
      std::lock_guard lock(w->pumpLock);
      if (w->pumpCancel) {
        (*w->pumpCancel)();
      }
      auto [c, cancel] = WithCancel(w->ctx);
      pump_ctx = std::move(c);
      w->pumpCancel = std::move(cancel);
    }
    { std::lock_guard barrier(w->sendLock); }  // the previous pump sends nothing more
    auto from = provider.WatchRobotStatus(pump_ctx);
    if (from == nullptr) {
      return;
    }
    pumps_->spawn([w, pump_ctx, from](const Context&) {
      while (auto status = from->receive(pump_ctx)) {
        std::lock_guard lock(w->sendLock);
        if (pump_ctx.done()) {
          return;
        }
        w->proxyBuf->send(std::move(*status));  // unbounded: never waits
      }
    });
  }

  ProxyBase<types::RobotStatusManager> base_;
  std::mutex pendingLock_;  // guards the three lists
  std::vector<std::shared_ptr<readinessReq>> pendingReadiness_;
  std::vector<std::shared_ptr<healthReq>> pendingHealth_;
  std::vector<std::shared_ptr<watchReq>> pendingWatch_;
  std::unique_ptr<TaskGroup> pumps_ = std::make_unique<TaskGroup>();
  std::unique_ptr<DoneWatchers> watchers_ = std::make_unique<DoneWatchers>();
};

}  // namespace

std::shared_ptr<RobotStatusManager> NewRobotStatusManager() { return std::make_shared<robotStatusManager>(); }

}  // namespace tarvo::proxies
