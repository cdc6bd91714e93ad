/*
 * Keeps a table of contributions per kind, reduces both to one health and readiness pair, and
 * feeds changes of that pair to watcher queues. A setter writes its entry under statusLock and
 * recomputes; a changed pair becomes a dispatcher job, which compares it with the last emitted
 * pair, copies the watcher list and sends with no lock held. GetRobotStatus and the snapshot
 * compute straight from the tables, so they can be ahead of what watchers have heard. The JSON
 * request functions at the end decode a payload and go through the named setters.
 */
#include "internal/diag/robot-status/robot_status.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/mutex.h"
#include "corelib/core/serial.h"

namespace tarvo::diag {

namespace {

using types::RobotHealth;
using types::RobotReadiness;
using types::RobotStatus;
using StatusChannel = Channel<std::shared_ptr<RobotStatus>>;

// One contribution. value and reason are guarded by the manager's status
// lock; ctx and id never change.
template <class V>
struct contributor {
  contributor(Context c, std::string name) : ctx(std::move(c)), id(std::move(name)) {}
  const Context ctx;
  const std::string id;
  // Starts at 0, no opinion, so a contribution whose setter has not been called yet is listed in
  // snapshots but leaves the aggregate to the others or to the defaults.
  V value{};
  std::string reason;
};

// Two handles name the same context when they share its cancellation.
bool sameContext(const Context& a, const Context& b) { return a.stop_token() == b.stop_token(); }

// A watcher as the dispatcher sees it. The queue is bound to ctx, a child of the context the
// caller gave, so cancel can end this one stream without touching the caller's context.
struct statusWatcher {
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<StatusChannel> queue;
};

// A snapshot record before the component name is looked up.
struct liveEntry {
  Context ctx;
  std::string id;
  // Widened from the enum so that health and readiness entries can share one record type.
  std::uint32_t value;
  std::string reason;
};

}  // namespace

// The state is held by a shared pointer so that setters can keep a weak one and find out whether
// the manager still exists. Declaration order matters: members are destroyed in reverse, so the
// callback, the removers and the dispatcher go before the tables and locks their callbacks use.
struct StatusManager::State : std::enable_shared_from_this<State> {
  explicit State(const Context& c) : ctx(c) {}

  const Context ctx;

  // Shared by readers that compute or copy, exclusive for changes to an entry, a table, the config
  // or lastQueued.
  mutable core::SharedMutex statusLock;
  std::vector<std::shared_ptr<contributor<RobotHealth>>> health TARVO_GUARDED_BY(statusLock);
  std::vector<std::shared_ptr<contributor<RobotReadiness>>> readiness TARVO_GUARDED_BY(statusLock);
  StatusConfig config TARVO_GUARDED_BY(statusLock);
  // The pair most recently handed to the dispatcher. It is separate from lastEmitted because the
  // two belong to different steps under different locks; empty until the first recomputation,
  // which therefore queues whatever it finds.
  std::optional<std::pair<RobotHealth, RobotReadiness>> lastQueued TARVO_GUARDED_BY(statusLock);

  core::Mutex namedLock;
  // The setter and the cancel function of the child context for each name. setNamed adds entries
  // and reuses them, so a name keeps one contribution however often it is set.
  std::map<std::string, std::pair<types::SetRobotHealth, CancelFunc>> namedHealth TARVO_GUARDED_BY(namedLock);
  std::map<std::string, std::pair<types::SetRobotReadiness, CancelFunc>> namedReadiness TARVO_GUARDED_BY(namedLock);

  core::Mutex watcherLock;
  std::vector<std::shared_ptr<statusWatcher>> watchers TARVO_GUARDED_BY(watcherLock);
  std::optional<std::pair<RobotHealth, RobotReadiness>> lastEmitted TARVO_GUARDED_BY(watcherLock);

  types::PendingUpdateGroup statusChanged;
  types::PendingUpdateGroup contributorsChanged;

  // The status queue and its dispatcher; jobs use the members above.
  core::Serial dispatcher{"robot-status"};
  // The removers of contributions and watchers; their callbacks notify.
  core::DoneWatchers removers;
  // Clears everything when the component's context ends; unregistered first.
  CancelCallback onEnd;

  // Picks the table for a kind at compile time; the two vectors have different element types, so
  // the choice cannot be made by an ordinary branch. The reference must not be used after
  // statusLock is released.
  template <class V>
  auto& table() TARVO_REQUIRES(statusLock) {
    if constexpr (std::is_same_v<V, RobotHealth>) {
      return health;
    } else {
      return readiness;
    }
  }

  // Gives the largest value among entries whose context still runs, or 0 if there is none. Ended
  // entries are skipped here because their remover may not have run yet: with values 2, 3 and 1,
  // and the context of the 3 ended, the result is 2 even while the 3 is still in the table.
  template <class V, class Table>
  static std::uint32_t largestLive(const Table& t) {
    std::uint32_t best = 0;
    for (const auto& c : t) {
      if (!c->ctx.done()) {
        best = std::max(best, static_cast<std::uint32_t>(c->value));
      }
    }
    return best;
  }

  // The default of one kind: parsed, else the raw value parsed again, else 1.
  template <class V, class Parse>
  static std::uint32_t defaultOf(const std::optional<V>& parsed, const std::optional<nlohmann::json>& raw,
                                 Parse parse) {
    // A parsed default is taken as it is, even a 0; the fallback to 1 is reached when there is no
    // parsed value and the raw one is absent or does not parse.
    if (parsed) {
      return *parsed;
    }
    if (raw) {
      if (auto v = parse(*raw)) {
        return *v;
      }
    }
    return 1;
  }

  // Works out each kind on its own, so a live readiness of 2 can stand beside a default health of
  // 1. A largest value of 0 covers both an empty table and one where no live entry has an opinion.
  std::pair<RobotHealth, RobotReadiness> aggregate() const TARVO_REQUIRES_SHARED(statusLock) {
    std::uint32_t r = largestLive<RobotReadiness>(readiness);
    if (r == 0) {
      r = defaultOf(config.defaultReadiness, config.rawDefaultReadiness, types::ParseRobotReadiness);
    }
    std::uint32_t h = largestLive<RobotHealth>(health);
    if (h == 0) {
      h = defaultOf(config.defaultHealth, config.rawDefaultHealth, types::ParseRobotHealth);
    }
    return {static_cast<RobotHealth>(h), static_cast<RobotReadiness>(r)};
  }

  std::shared_ptr<RobotStatus> computeAggregateUnsafe() const TARVO_REQUIRES_SHARED(statusLock) {
    auto [h, r] = aggregate();
    return types::NewRobotStatus(h, r);
  }

  std::shared_ptr<RobotStatus> getRobotStatus() const {
    core::ReaderLock lock(statusLock);
    return computeAggregateUnsafe();
  }

  // Recomputes and queues the aggregate for the dispatcher. The queueing
  // happens under the status lock (the queue's put never waits) so that
  // aggregates reach the dispatcher in the order they were computed: queued
  // after the release, an older aggregate could overtake a newer one and be
  // the last the watchers hear. The watchers themselves are told on the
  // dispatcher's task, after every lock here is released.
  //
  // An aggregate equal to the one queued last is not queued: by the time the
  // dispatcher reached it, the last emitted status would equal it, and the
  // dispatcher would drop it. Most recomputations leave the aggregate as it
  // was, and so cost no job.
  void recomputeAndQueueUnsafe() TARVO_REQUIRES(statusLock) {
    // Once the component has ended, its contributions are removed too. Without this check, those
    // removals could queue a return to the defaults as if it were a real change.
    if (ctx.done()) {
      return;
    }
    const auto now = aggregate();
    if (lastQueued == now) {
      return;
    }
    // Recorded under the same lock as the comparison, so two setters that arrive at the same pair
    // queue it once.
    lastQueued = now;
    (void)dispatcher.Send([this, status = types::NewRobotStatus(now.first, now.second)] {
      dispatchStatusToWatchers(status);
    });
  }

  // Runs as a dispatcher job. The watcher list is copied under watcherLock and the sends happen
  // afterwards, so watchers may come and go during the loop; one that has ended meanwhile is
  // skipped.
  void dispatchStatusToWatchers(const std::shared_ptr<RobotStatus>& status) {
    std::vector<std::shared_ptr<statusWatcher>> copy;
    {
      core::MutexLock lock(watcherLock);
      std::pair<RobotHealth, RobotReadiness> now{status->Health(), status->Readiness()};
      // An empty lastEmitted counts as a change, so the first job is passed on whatever its pair.
      if (lastEmitted && *lastEmitted == now) {
        return;
      }
      lastEmitted = now;
      copy = watchers;
    }
    statusChanged.Set();
    for (const auto& w : copy) {
      if (ctx.done()) {
        return;
      }
      if (!w->ctx.done()) {
        (void)w->queue->send(w->ctx, status);  // unbounded: never waits
      }
    }
  }

  // Adds an entry for c and returns the setter that writes to it. The table and the setter share
  // the entry, and the table's share goes when c ends. No recomputation is needed for a new entry
  // to appear, but contributorsChanged is set since the snapshot has changed even at value 0.
  template <class V>
  std::function<void(V, const std::string&)> contribute(const Context& c, const std::string& name) {
    if (ctx.done()) {
      return [](V, const std::string&) {};
    }
    auto entry = std::make_shared<contributor<V>>(c, name);
    {
      core::WriterLock lock(statusLock);
      auto& t = table<V>();
      // One context holds at most one entry per kind. A replaced entry stays alive through its old
      // setter, but it is out of the table, so what that setter writes no longer counts.
      auto same = std::find_if(t.begin(), t.end(), [&](const auto& e) { return sameContext(e->ctx, c); });
      if (same != t.end()) {
        *same = entry;
      } else {
        t.push_back(entry);
      }
    }
    contributorsChanged.Set();
    // The entry is found by its address and not by its name, because different contexts may
    // contribute under the same name.
    removers.Watch(c, [this, key = entry.get()] {
      {
        core::WriterLock lock(statusLock);
        std::erase_if(table<V>(), [&](const auto& e) { return e.get() == key; });
        recomputeAndQueueUnsafe();
      }
      contributorsChanged.Set();
    });
    // Setters are handed to callers who may keep them longer than the manager lives. A strong
    // pointer would keep the whole state alive with them; the weak one turns late calls into
    // no-ops.
    std::weak_ptr<State> weak = weak_from_this();
    return [weak, entry](V value, const std::string& reason) {
      auto self = weak.lock();
      // Checked before the lock is taken, so a context may still end in between. The value is then
      // written but not counted, since largestLive looks at the context again.
      if (self == nullptr || entry->ctx.done() || self->ctx.done()) {
        return;
      }
      {
        core::WriterLock lock(self->statusLock);
        entry->value = value;
        entry->reason = reason;
        self->recomputeAndQueueUnsafe();
      }
      self->contributorsChanged.Set();
    };
  }

  template <class V>
  auto& named() TARVO_REQUIRES(namedLock) {
    if constexpr (std::is_same_v<V, RobotHealth>) {
      return namedHealth;
    } else {
      return namedReadiness;
    }
  }

  // Looks the name up under the named-handle lock (a new contribution under
  // a child of the component's context when absent) and calls its setter
  // after the lock.
  template <class V>
  void setNamed(const std::string& name, V value, const std::string& reason) {
    std::function<void(V, const std::string&)> setter;
    {
      core::MutexLock lock(namedLock);
      auto& m = named<V>();
      auto it = m.find(name);
      if (it == m.end()) {
        // Every name gets its own child context. Under the component's context itself, contribute
        // would take a second name for a replacement of the first.
        auto [child, cancel] = WithCancel(ctx);
        it = m.emplace(name, std::make_pair(contribute<V>(child, name), cancel)).first;
      }
      // Copied out so that the call below runs without namedLock; the setter takes statusLock and
      // sets a signal whose listeners are not known here.
      setter = it->second.first;
    }
    setter(value, reason);
  }

  // The component's context ended: contributions go, watchers end.
  void end() {
    {
      core::WriterLock lock(statusLock);
      health.clear();
      readiness.clear();
    }
    std::vector<std::shared_ptr<statusWatcher>> ended;
    {
      core::MutexLock lock(watcherLock);
      // The list is swapped out and cancelled after the lock is released, because the remover set
      // on each watcher's context takes watcherLock as well.
      ended.swap(watchers);
    }
    for (const auto& w : ended) {
      w->cancel();
    }
  }
};

StatusManager::StatusManager(const Context& ctx) : state_(std::make_shared<State>(ctx)) {
  // The callback holds the state by raw pointer, which is why the destructor has to unregister it
  // before the state can go.
  state_->onEnd = ctx.on_cancel([s = state_.get()] { s->end(); });
}

StatusManager::~StatusManager() {
  // What could still call into the state from outside goes first; setters
  // handed out hold it weakly.
  state_->onEnd.reset();
  state_->dispatcher.Finish();
}

types::SetRobotHealth StatusManager::ContributeHealth(const Context& ctx, const std::string& contributor) {
  return state_->contribute<RobotHealth>(ctx, contributor);
}

types::SetRobotReadiness StatusManager::ContributeReadiness(const Context& ctx, const std::string& contributor) {
  return state_->contribute<RobotReadiness>(ctx, contributor);
}

std::shared_ptr<RobotStatus> StatusManager::GetRobotStatus() { return state_->getRobotStatus(); }

// Registers the watcher and reads its starting status under watcherLock, the lock under which the
// dispatcher copies the list. Any dispatch that copies the list later therefore includes this
// watcher.
std::shared_ptr<StatusChannel> StatusManager::WatchRobotStatus(const Context& ctx) {
  State& s = *state_;
  auto [child, cancel] = WithCancel(ctx);
  auto queue = std::make_shared<StatusChannel>();
  queue->bind(child);
  auto w = std::make_shared<statusWatcher>(statusWatcher{child, cancel, queue});
  std::shared_ptr<RobotStatus> current;
  bool added = false;
  {
    core::MutexLock lock(s.watcherLock);
    // end() empties the list under this lock after the component's context is done. A new watcher
    // is therefore either in the list that end() cancels or turned away here, and in both cases
    // its stream ends.
    if (!s.ctx.done()) {
      s.watchers.push_back(w);
      added = true;
    }
    // Takes statusLock inside watcherLock. The reverse nesting must not be introduced:
    // recomputation holds statusLock and leaves watcherLock to the dispatcher's job.
    current = s.getRobotStatus();
  }
  if (!added) {
    cancel();
    return queue;
  }
  (void)queue->send(child, std::move(current));
  s.removers.Watch(child, [&s, key = w.get()] {
    core::MutexLock lock(s.watcherLock);
    std::erase_if(s.watchers, [&](const auto& e) { return e.get() == key; });
  });
  return queue;
}

void StatusManager::SetNamedHealth(const std::string& name, types::RobotHealth health, const std::string& reason) {
  state_->setNamed(name, health, reason);
}

void StatusManager::SetNamedReadiness(const std::string& name, types::RobotReadiness readiness,
                                      const std::string& reason) {
  state_->setNamed(name, readiness, reason);
}

// New defaults alter the aggregate just for a kind without a live value above 0, so watchers often
// hear nothing, while contributorsChanged is set on every call.
void StatusManager::ApplyStatusConfig(StatusConfig config) {
  {
    core::WriterLock lock(state_->statusLock);
    state_->config = std::move(config);
    state_->recomputeAndQueueUnsafe();
  }
  state_->contributorsChanged.Set();
}

StatusConfig StatusManager::Config() const {
  core::ReaderLock lock(state_->statusLock);
  return state_->config;
}

// Copies the live entries and the aggregate under one lock, so that the active flags match the
// values listed. The contexts are copied too, as the name lookup needs them after the release.
StatusContributors StatusManager::SnapshotStatusContributors() {
  State& s = *state_;
  std::vector<liveEntry> health;
  std::vector<liveEntry> readiness;
  std::pair<RobotHealth, RobotReadiness> agg;
  {
    core::ReaderLock lock(s.statusLock);
    agg = s.aggregate();
    for (const auto& c : s.readiness) {
      if (!c->ctx.done()) {
        readiness.push_back({c->ctx, c->id, c->value, c->reason});
      }
    }
    for (const auto& c : s.health) {
      if (!c->ctx.done()) {
        health.push_back({c->ctx, c->id, c->value, c->reason});
      }
    }
  }
  // The component names are looked up outside the lock: the registry may
  // call this manager under its own.
  auto records = [](const std::vector<liveEntry>& live, std::uint32_t aggregate) {
    std::vector<ContributorInfo> out;
    out.reserve(live.size());
    for (const auto& e : live) {
      std::shared_ptr<types::ComponentName> name;
      if (auto registry = dependency::FromContext(e.ctx)) {
        name = dependency::GetFromRegistry<types::ComponentName>(*registry);
      }
      // With values 0, 2 and 2 and an aggregate of 2, both 2s are active. The test against 0
      // matters when a configured default makes the aggregate itself 0: entries without an opinion
      // would otherwise be marked active.
      out.push_back({e.id, name != nullptr ? name->String() : std::string(), e.value, e.reason,
                     e.value != 0 && e.value == aggregate});
    }
    // Ids can repeat across contexts; the stable sort leaves such entries in table order, so the
    // output does not flicker between snapshots.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
  };
  return StatusContributors{records(health, agg.first), records(readiness, agg.second)};
}

types::PendingUpdateGroup& StatusManager::StatusChanged() { return state_->statusChanged; }
types::PendingUpdateGroup& StatusManager::ContributorsChanged() { return state_->contributorsChanged; }

void StatusManager::Wait() { state_->dispatcher.Finish(); }

nlohmann::ordered_json StatusJSON(const types::RobotStatus& status) {
  return nlohmann::ordered_json{{"health", static_cast<std::uint32_t>(status.Health())},
                        {"readiness", static_cast<std::uint32_t>(status.Readiness())}};
}

// The ordered JSON type writes keys in the order they are inserted, so the order of the
// assignments here is the order in the output text.
nlohmann::ordered_json ContributorsJSON(const StatusContributors& contributors) {
  auto list = [](const std::vector<ContributorInfo>& records) {
    if (records.empty()) {
      return nlohmann::ordered_json(nullptr);
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : records) {
      nlohmann::ordered_json rec = nlohmann::ordered_json::object();
      rec["id"] = r.id;
      rec["component"] = r.component;
      rec["value"] = r.value;
      rec["reason"] = r.reason;
      rec["active"] = r.active;
      out.push_back(std::move(rec));
    }
    return out;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["health"] = list(contributors.health);
  out["readiness"] = list(contributors.readiness);
  return out;
}

namespace {

// value stays null when the request lacks the key, and it is then up to the value parser to accept
// or refuse it.
struct setRequest {
  std::string id;
  nlohmann::json value;
  std::string reason;
};

// Shared by both request kinds; key names the member that holds the value. A null id or reason is
// treated like an absent one, so a null id ends in "id is required".
Result<setRequest> decodeSetRequest(const std::string& payload, const char* key) {
  setRequest req;
  auto parsed = canonical_json::Parse(payload);
  if (!parsed) {
    return Fail("failed to unmarshal request: {}", parsed.error().what());
  }
  const nlohmann::json& j = *parsed;
  // get throws when a member has the wrong type, as with an id of 5; the catch below turns that
  // into an ordinary failure.
  try {
    if (!j.is_object()) {
      return Fail("failed to unmarshal request: cannot unmarshal {} into an object", j.type_name());
    }
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
      req.id = it->get<std::string>();
    }
    if (auto it = j.find(key); it != j.end()) {
      req.value = *it;
    }
    if (auto it = j.find("reason"); it != j.end() && !it->is_null()) {
      req.reason = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail("failed to unmarshal request: {}", e.what());
  }
  if (req.id.empty()) {
    return Fail("id is required");
  }
  return req;
}

}  // namespace

// The value is parsed before the manager is touched, so a refused request does not even create an
// empty contribution under its id.
Status SetHealthFromRequest(StatusManager& manager, const std::string& payload) {
  auto req = decodeSetRequest(payload, "health");
  if (!req) return Fail(std::move(req.error()));
  auto health = types::ParseRobotHealth(req->value);
  if (!health) return Fail(std::move(health.error()));
  manager.SetNamedHealth(req->id, *health, req->reason);
  return {};
}

Status SetReadinessFromRequest(StatusManager& manager, const std::string& payload) {
  auto req = decodeSetRequest(payload, "readiness");
  if (!req) return Fail(std::move(req.error()));
  auto readiness = types::ParseRobotReadiness(req->value);
  if (!readiness) return Fail(std::move(readiness.error()));
  manager.SetNamedReadiness(req->id, *readiness, req->reason);
  return {};
}

}  // namespace tarvo::diag
