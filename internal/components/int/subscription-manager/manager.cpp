/*
 * Keeps a ledger of senders per source and turns it into subscriptions at producers. SubscribeFor
 * and Unsubscribe look at a source's second element: a component with advertiser state takes the
 * advertised path, anything else goes to the Sourcer whose root it names. Each ledger entry holds
 * a set of senders and a map of concrete keys to active or pending, and active_ mirrors the active
 * ones for quick lookup. FollowSourcers, run at start and then by the worker, notices Sourcers
 * that come, go or are replaced, and OnDefinitions completes or reverts entries as their
 * definitions change.
 */
#include "internal/components/int/subscription-manager/manager.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/glob/glob.h"
#include "internal/components/int/subscription-manager/source.h"

namespace tarvo::kinds::subscription_manager {

using namespace std::chrono_literals;
namespace v1 = types::v1;

SubscriptionManager::SubscriptionManager(const Context& ctx)
    : LifecycleComponent(kKind, v1::LifecycleOptions().Logs("starting subscription manager...", "",
                                                            "stopping subscription manager...",
                                                            "stopped subscription manager")),
      groupTasks_(Context::Background()) {
  // A child context lets OnStop and the destructor end the manager's work without cancelling the
  // context the creator passed in.
  auto [own, cancel] = WithCancel(ctx);
  ctx_ = own;
  cancel_ = cancel;
  // Captures the context rather than the manager, so a copy of route_ can outlive it. The router
  // is looked up for each message, not once here.
  route_ = [ctx = ctx_](const types::TelemetryMessagePtr& message) {
    dependency::Get<types::OutwardTelemetryRouter>(ctx)->RouteMessage(message);
  };
  SetComponentID(kKind);
  // The loop captures the job channel by shared pointer and never touches the manager itself; a
  // job that needs the manager brings its own reference. The loop ends when receive returns
  // nothing.
  worker_ = std::make_unique<Task>(Context::Background(), "subs-worker", [jobs = jobs_](const Context& c) {
    while (auto job = jobs->receive(c)) {
      (*job)();
    }
  });
}

SubscriptionManager::~SubscriptionManager() {
  // Cancelling comes first because the stops further down wait for work that ends only with this
  // context.
  cancel_();
  jobs_->close_discarding();
  {
    // The map is emptied under the lock, but the callbacks are destroyed after it is released,
    // since unregistering one can wait for a callback in progress on another thread.
    std::map<const void*, CancelCallback> watches;
    {
      const core::MutexLock lock(watchesLock_);
      watches.swap(watches_);
    }
  }
  StopTicks();
  worker_->stop();
  // Every group's context has ended with the manager's own: its callback
  // and its heartbeat passes return.
  groupTasks_.stop();
}

std::shared_ptr<types::TarvoURIBuilder> SubscriptionManager::Builder() const {
  return dependency::Get<types::TarvoURIBuilder>(ctx_);
}

// ---------------------------------------------------------------------------
// Lifecycle

Status SubscriptionManager::OnConfigure(const v1::ComponentConfig& config) {
  settings_ = SettingsSpec().Read(config.Settings, Log);
  if (!settings_.name.empty()) {
    SetInstanceName(settings_.name);
  }
  // Only chooses the log line. settings_ was already filled by the read above, and neither branch
  // assigns anything.
  if (config.Settings && config.Settings->is_object() && config.Settings->contains("definitionsTimeout") &&
      (*config.Settings)["definitionsTimeout"].is_number()) {
    Log.debug("setting definitionsTimeout for component", {{"id", kKind}, {"timeout", settings_.definitionsTimeout}});
  } else {
    Log.debug("could not read definitionsTimeout for component, setting default to 60s");
  }
  return Ok();
}

Status SubscriptionManager::OnStart(const Context& ctx) {
  // Makes a repeated start harmless to the old ticker's cancel callback, which holds a raw
  // pointer: it is unregistered before ticks_ is replaced below.
  StopTicks();
  // The two following rounds of each second (one with the report) run on
  // the worker; a tick that finds the last one still queued adds nothing.
  // A round holds the manager while it runs: a listener it calls may let go
  // of the last other reference, and the manager then goes once the round
  // is over, not in the middle of it.
  ticks_ = std::make_unique<Ticker>(1s, [this] {
    // At most one round waits in the queue. If a round takes 3 seconds, the first tick during it
    // queues the next one and the later ticks return here.
    if (tickQueued_.exchange(true)) {
      return;
    }
    // The job holds a weak reference, so a queued round does not keep the manager alive. This
    // needs the manager to be owned by a shared_ptr; otherwise lock() gives null and the round
    // does nothing.
    jobs_->send([self = weak_from_this()] {
      const auto manager = self.lock();
      if (manager == nullptr) {
        return;
      }
      // Cleared before the work, not after it, so that a tick arriving during this round can queue
      // the following one.
      manager->tickQueued_ = false;
      manager->FollowSourcers();
      manager->Instrumentation()->Endpoint(kReportTopic)->Sync(manager->Report());
      manager->FollowSourcers();
    });
  }, Ticker::Phase::kShared);
  ticksCtx_ = ctx;
  stopTicks_ = ctx.on_cancel([ticks = ticks_.get()] { ticks->stop(); });
  // The first pass runs on the caller's thread, so the Sourcers already in the group are known
  // before OnStart returns instead of a tick later.
  FollowSourcers();
  return Ok();
}

// Works before any start and when called twice: the ticker may be null, and a stopped one stays in
// ticks_ until the next OnStart replaces it.
void SubscriptionManager::StopTicks() {
  // Unregistering waits for a stop in progress on another thread.
  stopTicks_.reset();
  if (ticks_) {
    ticks_->stop();
  }
  ticksCtx_ = Context();
}

// Ends the contexts made from ctx_ but leaves the ledger, the worker and the ticker alone; the
// ticker ends with the context of OnStart or in the destructor.
void SubscriptionManager::OnStop() { cancel_(); }

// ---------------------------------------------------------------------------
// Subber

void SubscriptionManager::Subscribe(const std::string& source, const std::string& sender) {
  SubscribeFor(source, sender, /*retry=*/false);
}

bool SubscriptionManager::MemberLocked(const std::string& source, const std::string& sender) const {
  const auto it = subs_.find(source);
  return it != subs_.end() && it->second.senders.contains(sender);
}

// Chooses the path by whether the component has advertiser state at this moment. A malformed
// source, a "null" component or, on the advertised path, an unparsable URI returns without a
// ledger entry, so nothing is left pending for it.
void SubscriptionManager::SubscribeFor(const std::string& source, const std::string& sender, bool retry) {
  const auto component = SecondElement(source);
  if (!component) {
    Log.error("couldn't subscribe; malformed source", {{"source", source}});
    return;
  }
  if (*component == "null") {
    return;
  }
  if (auto state = AdvertiserOf(*component)) {
    auto uri = Builder()->FromLocal(source);
    if (!uri) {
      Log.warn("couldn't subscribe new-style; failed to parse URI", {{"source", source}, {"sender", sender}});
      return;
    }
    if (uri->Path.Topic.find('*') != std::string::npos) {
      SubscribeWildcard(state, *uri, source, sender, retry);
      return;
    }
    // An early exit only: the lock is released again before the join, so the sender can still
    // leave in between. RecordAdvertisedEntry checks once more, and its false result undoes the
    // join.
    if (retry) {
      const core::ReaderLock lock(ledgerLock_);
      if (!MemberLocked(source, sender)) {
        return;
      }
    }
    SubscribeAdvertised(state, *uri, source, sender);
    if (source.find('*') == std::string::npos && !RecordAdvertisedEntry(state, source, sender, retry)) {
      // The sender left while it was being joined: take it out again.
      (void)RemoveAdvertised(state, sender, &source);
    }
    return;
  }
  SubscribeSourcer(source, sender, retry);
}

void SubscriptionManager::Unsubscribe(const std::string& source, const std::string& sender) {
  const auto component = SecondElement(source);
  if (component) {
    if (auto state = AdvertiserOf(*component)) {
      // Out of the ledger before out of the topic: a retry of this
      // subscription under way (RetryDeferred) then finds the sender gone
      // when it records its join and takes the sender out again, instead of
      // recording a join made after the sender was taken out here.
      const auto leave = [&](const std::string& key) {
        // The lambda takes the write lock itself and drops it on return, so that the ledger lock
        // is not held while RemoveAdvertised runs between the two calls.
        const core::WriterLock lock(ledgerLock_);
        const auto it = subs_.find(key);
        if (it != subs_.end()) {
          it->second.senders.erase(sender);
          if (it->second.senders.empty()) {
            // Only the ledger and its index change here. Leaving the producer's side is the task
            // of RemoveAdvertised, unlike in UnsubscribeSourcerLocked, which calls the Sourcer.
            EraseEntry(it);
          }
        }
      };
      leave(source);
      const auto subscription = RemoveAdvertised(state, sender, &source);
      if (!subscription && source.find('*') == std::string::npos) {
        Log.warn("unsubscribe did not match any active subscription", {{"source", source}, {"sender", sender}});
      }
      // The group entry that was removed may have been made under a different source text than the
      // one given now, so the sender has to leave the ledger entry of that text too.
      if (subscription && *subscription != source) {
        leave(*subscription);
      }
      return;
    }
  }
  // Reached for a malformed source as well as for a component without advertiser state; an unknown
  // key is only logged.
  const core::WriterLock lock(ledgerLock_);
  UnsubscribeSourcerLocked(source, sender);
}

void SubscriptionManager::UnsubscribeAll(const std::string& sender) {
  Log.debug("handling unsubscribeAll op", {{"sender", sender}});
  // The states are copied out so that the advertisers lock is free before the ledger lock is
  // taken; the two must not be held together.
  std::vector<AdvertiserStatePtr> states;
  {
    const core::ReaderLock lock(advertisersLock_);
    for (const auto& [name, state] : advertisers_) {
      states.push_back(state);
    }
  }
  // Out of the ledger before out of the advertised topics, for the reason
  // Unsubscribe gives.
  {
    const core::WriterLock lock(ledgerLock_);
    // Keys are collected first because UnsubscribeSourcerLocked erases an entry whose last sender
    // leaves, which would invalidate the iterator of a loop over subs_.
    std::vector<std::string> keys;
    for (const auto& [key, entry] : subs_) {
      if (entry.senders.contains(sender)) {
        keys.push_back(key);
      }
    }
    for (const auto& key : keys) {
      UnsubscribeSourcerLocked(key, sender);
    }
  }
  for (const auto& state : states) {
    (void)RemoveAdvertised(state, sender, nullptr);
  }
}

// A miss in the advertised topics is not final: the ledger also knows pending subscriptions and
// those held by a Sourcer.
bool SubscriptionManager::IsSubscribed(const std::string& source, const std::string& sender) {
  if (const auto component = SecondElement(source)) {
    if (auto state = AdvertiserOf(*component); state && AdvertisedCheck(state, source, sender)) {
      return true;
    }
  }
  return LedgerCheck(source, sender);
}

namespace {

// Whether the senders of a ledger entry hold sender, itself or through a
// member with a detail ("id::detail").
bool Holds(const std::set<std::string>& members, const std::string& sender) {
  if (members.contains(sender)) {
    return true;
  }
  // Members with a detail sort right after the id itself.
  for (auto it = members.lower_bound(sender); it != members.end() && it->starts_with(sender); ++it) {
    // A shared prefix is not enough. For sender "ui" the walk also passes "ui-2", which sorts
    // before "ui::a", so each candidate is tested and a miss does not end the walk.
    if (SenderMatches(*it, sender)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<bool> SubscriptionManager::AreSubscribed(const std::vector<std::string>& sources,
                                                     const std::vector<std::string>& senders) {
  const std::size_t n = sources.size();
  // One row per sender, one column per source. With 3 sources and 2 senders, the answer for sender
  // 1 and source 2 is at 1 * 3 + 2 = 5, the last of 6.
  std::vector<bool> answers(n * senders.size(), false);
  // The advertised topics first, outside the ledger's lock, as IsSubscribed
  // asks them; the ledger then answers the pairs they did not.
  bool ledger = false;
  for (std::size_t e = 0; e < n; ++e) {
    AdvertiserStatePtr state;
    if (const auto component = SecondElement(sources[e])) {
      state = AdvertiserOf(*component);
    }
    for (std::size_t s = 0; s < senders.size(); ++s) {
      if (state && AdvertisedCheck(state, sources[e], senders[s])) {
        answers[s * n + e] = true;
      } else {
        ledger = true;
      }
    }
  }
  // When the advertised topics answered every pair, or either list is empty, the ledger lock is
  // not taken at all.
  if (!ledger) {
    return answers;
  }
  const core::ReaderLock lock(ledgerLock_);
  for (std::size_t e = 0; e < n; ++e) {
    VisitLedgerEntriesLocked(sources[e], [&](const SubInfo& entry) {
      for (std::size_t s = 0; s < senders.size(); ++s) {
        if (!answers[s * n + e] && Holds(entry.senders, senders[s])) {
          answers[s * n + e] = true;
        }
      }
    });
  }
  return answers;
}

// A pending subscription counts as held: the source's own entry is asked for its senders whatever
// its statuses say.
bool SubscriptionManager::LedgerCheck(const std::string& source, const std::string& sender) {
  bool held = false;
  const core::ReaderLock lock(ledgerLock_);
  VisitLedgerEntriesLocked(source, [&](const SubInfo& entry) { held = held || Holds(entry.senders, sender); });
  return held;
}

template <class Fn>
void SubscriptionManager::VisitLedgerEntriesLocked(const std::string& source, Fn&& fn) const {
  if (const auto own = subs_.find(source); own != subs_.end()) {
    fn(own->second);
  }
  const auto active = active_.find(source);
  if (active == active_.end()) {
    return;
  }
  for (const auto& key : active->second) {
    if (const auto it = subs_.find(key); it != subs_.end()) {
      fn(it->second);
    }
  }
}

// ---------------------------------------------------------------------------
// The ledger's statuses and their index

void SubscriptionManager::SetStatus(const std::string& ledger_key, SubInfo& entry, const std::string& key,
                                    bool active) {
  // Adds the status if the key is new. Writing to statuses directly instead of through this method
  // would leave active_ out of step.
  entry.statuses[key] = active;
  if (active) {
    active_[key].insert(ledger_key);
  } else if (const auto it = active_.find(key); it != active_.end()) {
    it->second.erase(ledger_key);
    // Empty sets are removed because AnyActive takes the mere presence of a key as proof that some
    // entry holds it active.
    if (it->second.empty()) {
      active_.erase(it);
    }
  }
}

void SubscriptionManager::EraseStatus(const std::string& ledger_key, SubInfo& entry, const std::string& key) {
  // Going through inactive first takes the key out of active_; erasing the status alone would
  // leave the index pointing at it.
  SetStatus(ledger_key, entry, key, false);
  entry.statuses.erase(key);
}

void SubscriptionManager::EraseEntry(std::map<std::string, SubInfo>::iterator it) {
  // The keys are copied since EraseStatus removes elements from the map being read. After this
  // method the iterator and any reference to the entry are dead.
  std::vector<std::string> keys;
  for (const auto& [key, active] : it->second.statuses) {
    keys.push_back(key);
  }
  for (const auto& key : keys) {
    EraseStatus(it->first, it->second, key);
  }
  subs_.erase(it);
}

bool SubscriptionManager::AnyActive(const std::string& key) const { return active_.contains(key); }

// ---------------------------------------------------------------------------
// The Sourcer way

std::shared_ptr<types::Sourcer> SubscriptionManager::SourcerOf(const std::string& root) {
  const core::ReaderLock lock(sourcesLock_);
  const auto it = sources_.find(root);
  // Returns an owning pointer, so the caller can use the Sourcer after the lock is released even
  // if FollowSourcers drops it meanwhile.
  return it == sources_.end() ? nullptr : it->second;
}

namespace {

types::TreelikeQuery PathQuery(nlohmann::json data) {
  types::TreelikeQuery query;
  query.Type = types::kTreelikeQueryByPath;
  query.Data = std::make_shared<const nlohmann::json>(std::move(data));
  return query;
}

// Every definition's path and, at every level, {path}/{child name}.
void Expand(const types::SourceDefinitionMap& definitions, const std::string& prefix, std::vector<std::string>& out,
            int level = 0) {
  for (const auto& [name, definition] : definitions) {
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    out.push_back(path);
    // The level limit bounds the recursion: level 0 gives paths of one name and level 64 gives
    // paths of 65, where it stops. A null definition is listed but has no children to follow.
    if (definition != nullptr && level < 64) {
      Expand(definition->Children(), path, out, level + 1);
    }
  }
}

std::string WithQuery(std::string key, const std::string& query) {
  // Without a query no "?" is added, so the key stays equal to the plain source text and lookups
  // by that text find it.
  if (!query.empty()) {
    key += "?" + query;
  }
  return key;
}

}  // namespace

// Asks the Sourcer for definitions, flattens them to full sources and filters those again. An
// unknown component and a pattern without a match both give an empty list, and SubscribeSourcer
// defers in either case.
std::vector<std::string> SubscriptionManager::MatchingSources(const types::TarvoURI& uri, const std::string& source) {
  std::vector<std::string> matches;
  const auto sourcer = SourcerOf(uri.Path.Component);
  if (sourcer == nullptr) {
    return matches;
  }
  const auto definitions = sourcer->GetSourceDefinitions(
      PathQuery({{"path", uri.Path.Topic}, {"depth", static_cast<double>(SourceDepth(source))}}));
  std::vector<std::string> paths;
  Expand(definitions, "", paths);
  const auto builder = Builder();
  const std::string root = sourcer->Root();
  for (const auto& path : paths) {
    std::string text = "/" + root + "/" + path;
    const auto parsed = builder->FromLocal(text);
    // Expand lists each level, so the parents of a matching definition come along too; this check
    // drops those that the topic pattern does not cover.
    if (parsed && parsed->Path.Component == uri.Path.Component && parsed->GlobTopic(uri.Path.Topic)) {
      matches.push_back(std::move(text));
    }
  }
  return matches;
}

void SubscriptionManager::SubscribeSourcer(const std::string& source, const std::string& sender, bool retry) {
  const core::WriterLock lock(ledgerLock_);
  // Checked under the same write lock that guards the rest of the method, so the sender cannot
  // leave between this check and the subscription.
  if (retry && !MemberLocked(source, sender)) {
    return;
  }
  Log.debug("handling subscribe op", {{"source", source}, {"sender", sender}});
  auto [it, created] = subs_.try_emplace(source);
  SubInfo& entry = it->second;
  // The sender is recorded before anything that can fail. An unparsable URI, an unknown Sourcer or
  // no match therefore leaves the entry in place, and OnDefinitions can complete one whose source
  // parses.
  const bool member = !entry.senders.insert(sender).second;
  // One active status is enough to return: the entry is already served, and a further sender needs
  // no call to the producer.
  if (std::any_of(entry.statuses.begin(), entry.statuses.end(), [](const auto& s) { return s.second; })) {
    if (member) {
      Log.debug("ignoring subscribe; sender already subscribed", {{"source", source}, {"sender", sender}});
    } else {
      Log.debug("adding sender to existing subscription", {{"sub", source}, {"source", source}, {"sender", sender}});
    }
    return;
  }
  if (!created) {
    Log.debug("retrying previously deferred subscription",
              {{"source", source}, {"sender", sender}, {"numSenders", entry.senders.size()}});
  }
  const auto uri = Builder()->FromLocal(source);
  if (!uri) {
    Log.warn("failed to convert subscription source to URI", {{"source", source}, {"sender", sender}});
    return;
  }
  const auto sourcer = SourcerOf(uri->Path.Component);
  const auto matches = MatchingSources(*uri, source);
  if (sourcer == nullptr || matches.empty()) {
    Log.warn("no matching schema found; deferring subscription", {{"source", source}, {"sender", sender}});
    return;
  }
  const std::string query = QueryText(source);
  // Cuts "/", the root and the next "/" off a key. For root "abc" the prefix is 3 + 2 = 5, so
  // "/abc/t" reaches the Sourcer as "t".
  const std::size_t prefix = sourcer->Root().size() + 2;
  for (const auto& match : matches) {
    const std::string key = WithQuery(match, query);
    // The producer is subscribed once per key, however many entries cover it. This entry is marked
    // active as well, so that it counts when another one leaves.
    if (AnyActive(key)) {
      SetStatus(source, entry, key, true);
      Log.debug("ignoring subscribe; another subscription already matches", {{"source", key}});
      continue;
    }
    // The std::min keeps substr from throwing when a key is shorter than the prefix.
    if (auto status = sourcer->Subscribe(key.substr(std::min(prefix, key.size()))); !status) {
      // The failed key is kept as pending, so the report shows it and the next definitions change
      // that lists it tries again.
      SetStatus(source, entry, key, false);
      Log.error("failed to subscribe to schema entry", {{"err", status.error()}, {"source", key}, {"sender", sender}});
    } else {
      SetStatus(source, entry, key, true);
      Log.debug("subscribed", {{"sub", source}, {"source", key}, {"sender", sender}});
    }
  }
}

void SubscriptionManager::UnsubscribeSourcerLocked(const std::string& source, const std::string& sender) {
  Log.debug("handling unsubscribe op", {{"source", source}, {"sender", sender}});
  const auto it = subs_.find(source);
  if (it == subs_.end()) {
    Log.debug("ignored obsolete unsubscribe", {{"source", source}, {"sender", sender}});
    return;
  }
  SubInfo& entry = it->second;
  if (!entry.senders.contains(sender)) {
    Log.debug("sender not subscribed to this source", {{"source", source}, {"sender", sender}});
    Log.debug("ignored obsolete unsubscribe", {{"source", source}, {"sender", sender}});
    return;
  }
  entry.senders.erase(sender);
  // The producer is left alone until the last sender goes.
  if (!entry.senders.empty()) {
    Log.debug("unsubscribed - senders left", {{"source", source}, {"sender", sender}, {"count", entry.senders.size()}});
    return;
  }
  for (const auto& [key, active] : entry.statuses) {
    if (!active) {
      continue;
    }
    // The leaving entry still lists its keys at this point and has to be excluded by name. Another
    // entry that lists the key, active or pending, keeps the producer's subscription.
    const bool shared = std::any_of(subs_.begin(), subs_.end(), [&](const auto& other) {
      return other.first != source && other.second.statuses.contains(key);
    });
    if (shared) {
      Log.debug("unsubscribed - source has other subscriptions", {{"source", source}, {"matching-source", key}});
      continue;
    }
    const std::string root(KeyComponent(key));
    // A Sourcer that is no longer known needs no call; the status is simply dropped with the entry
    // below.
    if (const auto sourcer = SourcerOf(root)) {
      sourcer->Unsubscribe(key.substr(std::min(root.size() + 2, key.size())));
    }
  }
  EraseEntry(it);
  // The source is still read after its entry is gone, so a caller must not pass a reference to the
  // entry's own map key; UnsubscribeAll passes copies.
  Log.debug("unsubscribed - no senders left", {{"source", source}, {"sender", sender}});
}

void SubscriptionManager::FollowSourcers() {
  std::vector<std::shared_ptr<types::Sourcer>> fresh;
  // Released outside the locks: the last reference to a component that left
  // may run its destructor.
  std::vector<std::shared_ptr<types::Sourcer>> gone;
  {
    const core::WriterLock ledger(ledgerLock_);
    const core::WriterLock sources(sourcesLock_);
    std::set<std::string> seen;
    dependency::group::GetAll<types::Sourcer>(ctx_)([&](const std::shared_ptr<types::Sourcer>& member)
                                                        TARVO_REQUIRES(sourcesLock_) {
      std::string root = member->Root();
      seen.insert(root);
      // Creates a null slot for a root seen for the first time, which then differs from the member
      // and makes it fresh. A different object under a known root is fresh too, and the old one
      // goes to gone.
      auto& known = sources_[root];
      if (known != member) {
        if (known != nullptr) {
          gone.push_back(known);
        }
        known = member;
        fresh.push_back(member);
      }
      return true;
    });
    for (auto it = sources_.begin(); it != sources_.end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      // Subscriptions outlive their producer: the statuses of a departed root turn pending instead
      // of being erased, and no Unsubscribe is sent to it.
      for (auto& [ledger_key, entry] : subs_) {
        std::vector<std::string> keys;
        for (const auto& [key, active] : entry.statuses) {
          if (KeyComponent(key) == it->first) {
            keys.push_back(key);
          }
        }
        for (const auto& key : keys) {
          SetStatus(ledger_key, entry, key, false);
        }
      }
      gone.push_back(std::move(it->second));
      it = sources_.erase(it);
    }
  }
  const auto query = PathQuery({{"path", "*"}});
  // Runs after both locks are released, because the listener leads to OnDefinitions, which takes
  // them itself.
  for (const auto& sourcer : fresh) {
    const std::weak_ptr<SubscriptionManager> self = weak_from_this();
    const std::weak_ptr<types::Sourcer> member = sourcer;
    // The sourcer is not taken as a strong reference here: it calls its
    // listeners from its own task, and a reference the listener held could
    // be the last one, ending the component on the very task that its stop
    // waits for. A stop elsewhere waits for the listener instead.
    types::Sourcer* raw = sourcer.get();
    auto listener = [self, member, raw](const std::string& /*key*/, const std::string& root,
                                        const std::optional<types::SourceDefinitionMap>& definitions) {
      const auto manager = self.lock();
      if (manager != nullptr && !member.expired()) {
        manager->OnDefinitions(raw, root, definitions);
      }
    };
    // Registering comes before reading, so a change between the two is not lost. The same
    // definitions may then arrive twice, which OnDefinitions has to cope with.
    sourcer->RegisterSourceDefinitionsCB(kKind, query, listener);
    const auto definitions = sourcer->GetSourceDefinitions(query);
    listener(kKind, sourcer->Root(), definitions);
  }
}

void SubscriptionManager::OnDefinitions(types::Sourcer* s, const std::string& root_text,
                                        const std::optional<types::SourceDefinitionMap>& definitions) {
  // Accepts the root with or without a leading slash; sources_ and the prefix below use the form
  // without it.
  const std::string root = root_text.starts_with('/') ? root_text.substr(1) : root_text;
  {
    const core::ReaderLock lock(sourcesLock_);
    const auto it = sources_.find(root);
    // Compares the object, not just the name: a late call from a Sourcer that has been replaced
    // under the same root must not change the ledger.
    if (it == sources_.end() || it->second.get() != s) {
      Log.debug("ignoring on sourcer change callback for stale sourcer.", {{"root", root}});
      return;
    }
  }
  const core::MutexLock listener(schemaCBLock_);
  const core::WriterLock lock(ledgerLock_);
  Log.trace("source changed definitions",
            {{"source", root}, {"numDefs", definitions ? definitions->size() : std::size_t{0}}});
  // Remembers, for this pass only, how the Subscribe of each key ended, so that further entries
  // covering the key share the result instead of calling the Sourcer again.
  std::map<std::string, bool> subscribed;
  std::set<std::string> unsubscribed;
  const std::string prefix = "/" + root + "/";
  const std::size_t own_prefix = s->Root().size() + 2;
  const auto builder = Builder();
  auto revert = [&](const std::string& ledger_key, SubInfo& entry, const std::string& key) TARVO_REQUIRES(ledgerLock_) {
    // If two entries hold the same key, the Sourcer gets one Unsubscribe, while the status is
    // erased from both.
    if (unsubscribed.insert(key).second) {
      s->Unsubscribe(key.substr(std::min(prefix.size(), key.size())));
    }
    EraseStatus(ledger_key, entry, key);
    Log.debug("reverting subscription to pending", {{"source", key}});
  };
  // Each definition's source parsed once, not once per subscription: a
  // sourcer of hundreds of topics meets hundreds of subscriptions here, all
  // under the ledger's lock.
  struct Defined {
    // These pointers refer into the definitions passed in, so a Defined must not be kept beyond
    // this call.
    const std::string* path;
    types::SourceDefinition* definition;
    std::string source;
    Result<types::TarvoURI> parsed;
  };
  std::vector<Defined> defined;
  if (definitions) {
    defined.reserve(definitions->size());
    for (const auto& [path, definition] : *definitions) {
      std::string g = prefix + path;
      auto parsed = builder->FromLocal(g);
      defined.push_back(Defined{&path, definition.get(), std::move(g), std::move(parsed)});
    }
  }
  for (auto& [ledger_key, entry] : subs_) {
    const auto uri = builder->FromLocal(ledger_key);
    if (!uri) {
      Log.warn("failed to convert subscription source to URI", {{"source", ledger_key}});
      continue;
    }
    const std::string query = QueryText(ledger_key);
    const std::int64_t depth = SourceDepth(ledger_key);
    // No value means that the root has lost its definitions altogether, and all of its keys
    // revert. An empty map is different: the loop over defined then has nothing to do and the
    // statuses stay.
    if (!definitions) {
      std::vector<std::string> keys;
      for (const auto& [key, active] : entry.statuses) {
        // The prefix ends in a slash, so for root "ab" the key "/abc/t" is not taken for one of
        // its own.
        if (key.starts_with(prefix)) {
          keys.push_back(key);
        }
      }
      for (const auto& key : keys) {
        revert(ledger_key, entry, key);
      }
      continue;
    }
    // The subscription's topic pattern, compiled once for all the
    // definitions rather than once for each (TarvoURI::GlobTopic); a
    // pattern that does not compile matches nothing, as there.
    std::optional<glob::Glob> topic;
    if (auto compiled = glob::Compile(uri->Path.Topic, "/")) {
      topic.emplace(std::move(*compiled));
    }
    for (const Defined& d : defined) {
      const std::string& path = *d.path;
      types::SourceDefinition* definition = d.definition;
      const std::string& g = d.source;
      const auto& parsed = d.parsed;
      if (!parsed) {
        Log.warn("unable to parse URI", {{"source", path}});
        continue;
      }
      const std::string key = WithQuery(g, query);
      // A null definition marks a path as withdrawn. A path that is merely absent from the map is
      // left as it is, so a change may list only some of the paths.
      if (definition == nullptr) {
        if (entry.statuses.contains(key)) {
          revert(ledger_key, entry, key);
        }
        continue;
      }
      // The subscription must reach at least as deep as the definition: with depth 2 it skips a
      // definition of depth 3 and accepts one of depth 2.
      if (parsed->Path.Component != uri->Path.Component || !topic || !topic->Match(parsed->Path.Topic) ||
          depth < definition->Depth()) {
        continue;
      }
      // Entered as pending before the attempt, so a failed Subscribe still leaves the key visible
      // in the entry.
      if (!entry.statuses.contains(key)) {
        SetStatus(ledger_key, entry, key, false);
        Log.debug("new source matching subscription pattern", {{"source", g}, {"subscription", ledger_key}});
      }
      Log.debug("completing deferred subscription", {{"source", key}});
      if (const auto done = subscribed.find(key); done != subscribed.end()) {
        if (done->second) {
          SetStatus(ledger_key, entry, key, true);
        }
        Log.trace("skipped duplicate resubscribe", {{"source", key}});
        continue;
      }
      // Also called for keys that are already active. A Sourcer that replaced another under the
      // same root gets its subscriptions this way, since FollowSourcers leaves those statuses
      // unchanged.
      const auto status = s->Subscribe(key.substr(std::min(own_prefix, key.size())));
      if (!status) {
        Log.error("failed to complete deferred subscription", {{"source", key}, {"err", status.error()}});
      } else {
        SetStatus(ledger_key, entry, key, true);
        Log.trace("successfully resubscribed", {{"source", key}});
      }
      subscribed[key] = status.has_value();
    }
  }
}

// ---------------------------------------------------------------------------
// The report

std::string SubscriptionManager::Report() {
  // One element per status for a plain source, for example "OK /a/t", a tab and "(to:x y)". "--"
  // marks pending and "**" a pattern.
  std::vector<std::string> elements;
  {
    const core::ReaderLock lock(ledgerLock_);
    for (const auto& [source, entry] : subs_) {
      std::string to = "(to:";
      bool first = true;
      for (const auto& sender : entry.senders) {
        to += (first ? "" : " ") + sender;
        first = false;
      }
      to += ")";
      if (source.find('*') == std::string::npos) {
        // No status yet means that no concrete key has been recorded, so the source itself is
        // listed as pending.
        if (entry.statuses.empty()) {
          elements.push_back("-- " + source + " " + to);
          continue;
        }
        for (const auto& [key, active] : entry.statuses) {
          std::string element = (active ? "OK " : "-- ") + key + "\t" + to;
          if (key != source) {
            element += " (on behalf of " + source + ")";
          }
          elements.push_back(std::move(element));
        }
        continue;
      }
      // A pattern and its statuses form a single element with line breaks inside, so that the sort
      // below cannot separate them.
      std::string element = "** " + source + "\t" + to;
      for (const auto& [key, active] : entry.statuses) {
        element += std::string("\n\t") + (active ? "OK " : "-- ") + key;
      }
      elements.push_back(std::move(element));
    }
  }
  // Called after the ledger lock is released, because the advertisers lock must not be taken under
  // it.
  ReportAdvertised(elements);
  // Makes the order independent of where an element came from. In byte order "**" precedes "--"
  // and "--" precedes "OK", so of the ledger's elements patterns come first, then pending sources,
  // then active ones.
  std::sort(elements.begin(), elements.end());
  std::string text;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    text += (i == 0 ? "" : "\n") + elements[i];
  }
  return text;
}

}  // namespace tarvo::kinds::subscription_manager
