/*
 * Takes each message from Send through Enqueue into the inbox of every matching entry, from which
 * Deliver passes it to the callback. subscribersLock_ guards the list of entries, entry->mu one
 * entry's queue and flags; where both are held, the list's lock is taken first. The busy flag
 * keeps an entry to one working task at a time. A context's end goes from Ended to Finish, on the
 * task already at work or on a new one, and Remove decides whether the Subber still has to be
 * told.
 */
#include "internal/components/int/telemetry-router-in/router.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::telemetry_router_in {
namespace {

struct Settings {
  std::string name;
};

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name),
  };
  return spec;
}

// The registry's URI builder with "msg" as the default scheme.
std::unique_ptr<types::TarvoURIBuilder> Builder(const Context& ctx) {
  // The registry's builder is shared, so the default scheme is set on a copy and other users of
  // the builder don't see the change.
  auto builder = dependency::Get<types::TarvoURIBuilder>(ctx)->Copy();
  builder->SetDefaultScheme(kDefaultScheme);
  return builder;
}

}  // namespace

Router::Router(const Context& ctx)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().Logs(
                                    "starting inward telemetry router...", "started inward telemetry router",
                                    "stopping inward telemetry router...", "stopped inward telemetry router")),
      registry_(dependency::FromContext(ctx)) {}

// Starts from a background context, so the lookups made with it don't depend on any caller's
// context. With the registry gone, UnsubscribeAll returns silently and Send fails.
std::optional<Context> Router::RegistryContext() const {
  auto registry = registry_.lock();
  if (registry == nullptr) {
    return std::nullopt;
  }
  return dependency::WithRegistry(Context::Background(), std::move(registry));
}

Router::~Router() {
  // The router's end ends every subscription still recorded; their ends,
  // started now, and the deliveries under way are joined before the members
  // they use go.
  std::vector<EntryPtr> entries;
  {
    const core::ReaderLock lock(subscribersLock_);
    // Copied because each cancel can start a Finish that erases from subscribers_ on another
    // thread while this loop still runs.
    entries = subscribers_;
  }
  for (const auto& entry : entries) {
    entry->cancel();
  }
  tasks_.stop();
}

Status Router::OnConfigure(const types::v1::ComponentConfig& config) {
  // An absent or empty name keeps the default instance name. With "local" the UID becomes
  // "telemetry-router-in:local", and the sender ids built from it change too.
  if (auto decoded = SettingsSpec().Read(config.Settings, Log); !decoded.name.empty()) {
    SetInstanceName(decoded.name);
  }
  return Ok();
}

Status Router::OnStart(const Context& /*ctx*/) { return Ok(); }

void Router::OnStop() {
  // Each local subscription is removed and withdrawn from the Subber by the
  // end its context's end starts; the others are removed here.
  {
    const core::WriterLock lock(subscribersLock_);
    for (const auto& entry : subscribers_) {
      // Cancelling under the writer lock can't deadlock: Ended takes only entry->mu on this
      // thread, and Remove, which needs this lock, runs later on a task.
      entry->cancel();
    }
    // Local entries must stay recorded here, since Finish withdraws from the Subber only when its
    // own Remove still finds the entry.
    std::erase_if(subscribers_, [](const EntryPtr& e) { return !e->local; });
  }
}

std::string Router::UID() { return GetUID().Str(); }

std::string Router::SenderID(const std::string& subscriber_id) { return UID() + "::" + subscriber_id; }

Status Router::Subscribe(const Context& ctx, const std::string& subscriber_id, const types::TarvoURI& uri,
                         types::TelemetryCallback cb) {
  auto registry = registry_.lock();
  if (registry == nullptr) {
    return Fail("failed to subscribe: the router's registry has ended");
  }
  // The caller's context may carry no registry, so the router's is added. The entry gets a cancel
  // of its own, which lets the router end it without touching the caller's context.
  auto [sub_ctx, cancel] = WithCancel(dependency::WithRegistry(ctx, std::move(registry)));
  auto builder = Builder(sub_ctx);
  auto entry = std::make_shared<Entry>();
  entry->subscriberName = subscriber_id;
  entry->addr = uri.Copy();
  entry->ctx = sub_ctx;
  entry->cancel = cancel;
  entry->cb = std::move(cb);

  if (builder->IsLocal(uri)) {
    auto local = uri.ToLocal();
    if (!local) {
      // Nothing is recorded or watched yet, so ending the new context is all the cleanup a refused
      // URI needs.
      cancel();
      return Fail(local.error());
    }
    entry->local = true;
    entry->source = *local;
    entry->senderID = SenderID(subscriber_id);
    {
      const core::WriterLock lock(subscribersLock_);
      // Recorded before the Subber hears of the source, so a message sent in response already
      // finds its entry.
      subscribers_.push_back(entry);
    }
    Log.trace("subscribing to local message directly", {{"source", uri.ToCanonical()}});
    dependency::Get<types::Subber>(sub_ctx)->Subscribe(entry->source, entry->senderID);
    // Watched after the Subber's Subscribe, so that its withdrawal comes after.
    Watch(entry);
    return Ok();
  }

  {
    const core::WriterLock lock(subscribersLock_);
    subscribers_.push_back(entry);
  }
  Watch(entry);
  dependency::group::GetAll<types::TelemetryReceiver>(sub_ctx)(
      [&](const std::shared_ptr<types::TelemetryReceiver>& receiver) {
        const std::string label = types::v1::ExtractUIDLabel(receiver);
        // A receiver that refuses is only logged: the others are still asked, and Subscribe
        // succeeds even if none accepts.
        if (auto s = receiver->Subscribe(sub_ctx, subscriber_id, uri, entry->cb); !s) {
          Log.error("unable to subscribe to receiver", {{"err", s.error()}, {"receiver", label}});
        } else {
          Log.trace("subscribed to non-local telemetry source", {{"receiver", label}});
        }
        return true;
      });
  return Ok();
}

void Router::UnsubscribeAll(const std::string& subscriber_id) {
  const auto reg_ctx = RegistryContext();
  if (!reg_ctx) {
    return;
  }
  // The Subber knows the subscriber by its sender id, while the receivers know it by the bare name
  // passed to them in Subscribe.
  dependency::Get<types::Subber>(*reg_ctx)->UnsubscribeAll(SenderID(subscriber_id));
  dependency::group::GetAll<types::TelemetryReceiver>(*reg_ctx)(
      [&](const std::shared_ptr<types::TelemetryReceiver>& receiver) {
        receiver->UnsubscribeAll(subscriber_id);
        return true;
      });
  std::vector<EntryPtr> removed;
  {
    const core::WriterLock lock(subscribersLock_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      if ((*it)->subscriberName == subscriber_id) {
        removed.push_back(std::move(*it));
        it = subscribers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // They end now rather than with the callers' contexts; finding their
  // entries gone, their ends withdraw nothing more.
  for (const auto& entry : removed) {
    entry->cancel();
  }
}

// Fails on a null message, when not started or when an endpoint can't be parsed; a message that
// nobody takes is logged and still returns Ok.
Status Router::Send(types::TelemetryMessagePtr message) {
  if (message == nullptr) {
    return Fail("send failed, received nil message");
  }
  if (State() != types::v1::ComponentStarted) {
    return Fail("can't route: not started");
  }
  const auto reg_ctx = RegistryContext();
  if (!reg_ctx) {
    return Fail("can't route: not started");
  }
  auto builder = Builder(*reg_ctx);
  const auto endpoints = message->Endpoints();
  // Each endpoint is parsed once per message, when an entry first needs it.
  std::vector<std::optional<Result<types::TarvoURI>>> parsed(endpoints.size());
  bool taken = false;
  {
    const core::ReaderLock lock(subscribersLock_);
    for (const auto& entry : subscribers_) {
      const types::TarvoURI subscribed = builder->Fill(entry->addr);
      for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if (!parsed[i]) {
          parsed[i] = builder->FromLocal(endpoints[i]);
        }
        const auto& endpoint = *parsed[i];
        if (!endpoint) {
          // Entries earlier in the list may already have the message queued, and they keep it.
          // With a good first endpoint and a bad second, an entry matching the first breaks out
          // before the second is read; the next entry that doesn't match the first gets here and
          // ends the routing.
          return Fail(Error(Fail(endpoint.error(), "outward telemetry router sent message with non-local address").error()),
                      "failed to route local message");
        }
        if (!endpoint->CouldFit(subscribed)) {
          if (Log.enabled(logging::Severity::kTrace)) {
            Log.trace("routing - skipping subscriber", {{"subscriber", entry->subscriberName},
                                                        {"addr.dst", entry->addr.ToCanonical()},
                                                        {"addr.src", endpoint->ToCanonical()}});
          }
          continue;
        }
        // An ended entry stays in the list until Finish has run on its task, so Send can still
        // meet it here.
        if (entry->ctx.done()) {
          Log.warn("ignoring local routing for cancelled subscription", {{"source", endpoint->ToCanonical()}});
          continue;
        }
        if (Log.enabled(logging::Severity::kTrace)) {
          Log.trace("routed local msg to subscriber", {{"source", endpoint->ToCanonical()}});
        }
        Enqueue(entry, message);
        taken = true;
        // Leaves the endpoint loop only: this entry has the message, and the next entry starts
        // again from the first endpoint.
        break;
      }
    }
  }
  if (!taken) {
    Log.warn("failed to route local message");
  }
  return Ok();
}

void Router::Enqueue(const EntryPtr& entry, const types::TelemetryMessagePtr& message) {
  std::uint64_t dropped = 0;
  bool start = false;
  {
    const core::MutexLock lock(entry->mu);
    if (entry->ended) {
      return;  // the subscription is ending
    }
    // With 1024 waiting, one goes and one comes, so the queue stays at 1024. The message already
    // in the callback has left the inbox and isn't counted.
    if (entry->inbox.size() >= kInboxCapacity) {
      // Full: the oldest waiting message makes room.
      entry->inbox.pop_front();
      dropped = 1;
    }
    entry->inbox.push_back(message);
    // Only the call that turns busy from false to true starts a task; otherwise the running one
    // will find the message in the inbox.
    start = !std::exchange(entry->busy, true);
    if (entry->lingering) {
      entry->changed.notify_one();
    }
  }
  if (start) {
    // The captured pointer keeps the entry alive for the task even after it has been erased from
    // the list.
    tasks_.spawn("inward-deliver", [this, entry](const Context& task) { Deliver(task, entry); });
  }
  if (dropped == 0) {
    return;
  }
  // fetch_add returns the count before the addition, so after 41 earlier drops this gives 42, the
  // entry's own total; dropped_ sums over all entries.
  const std::uint64_t total = entry->dropped.fetch_add(dropped) + dropped;
  dropped_.fetch_add(dropped);
  if (entry->suppress->DoWithTimeout("inbox-full", std::chrono::seconds(10))) {
    Log.warn("subscriber does not keep up; dropped oldest queued messages",
             {{"subscriber", entry->subscriberName}, {"source", entry->addr.ToCanonical()}, {"dropped", total}});
  }
}

void Router::Deliver(const Context& task, const EntryPtr& entry) {
  // The router's end ends the wait for the next message too.
  const CancelCallback wake = task.on_cancel([&entry] {
    // Taking mu keeps the notification from falling between the waiter's check of its condition
    // and its sleep, where it would be lost.
    const core::MutexLock lock(entry->mu);
    entry->changed.notify_all();
  });
  for (;;) {
    types::TelemetryMessagePtr message;
    {
      core::UniqueLock lock(entry->mu);
      const auto woken = [&]() TARVO_REQUIRES(entry->mu) {
        return !entry->inbox.empty() || entry->ended || entry->ctx.done() || task.done();
      };
      if (!woken()) {
        // Tells Enqueue and Ended that someone is waiting; while the task is in a callback they
        // skip the notification, as the condition is checked again before any wait.
        entry->lingering = true;
        lock.WaitFor(entry->changed, kDeliveryLinger, woken);
        entry->lingering = false;
      }
      if (entry->ended || entry->ctx.done()) {
        break;  // the end falls to this task, busy still set
      }
      if (entry->inbox.empty()) {
        // Cleared under the same lock that found the inbox empty. A later Enqueue therefore sees
        // busy unset and starts a new task, so no message is left without one.
        entry->busy = false;
        return;
      }
      message = std::move(entry->inbox.front());
      entry->inbox.pop_front();
    }
    // Runs without entry->mu, so Send can go on queueing for this entry however long the callback
    // takes.
    entry->cb(std::move(message));
  }
  Finish(*entry);
}

void Router::Watch(const EntryPtr& entry) {
  // The watcher holds the entry by shared pointer, so Ended can still use it after UnsubscribeAll
  // has erased it.
  watchers_.Watch(entry->ctx, [this, entry] { Ended(entry); });
}

void Router::Ended(const EntryPtr& entry) {
  // On the thread that ended the context: it starts the end at most, and
  // runs nothing of the subscriber's or the Subber's.
  bool start = false;
  {
    const core::MutexLock lock(entry->mu);
    entry->ended = true;
    // For an idle entry busy was false, so a task is started for Finish. If a delivery is under
    // way it was true, and that task sees ended and calls Finish itself; either way busy stays set
    // and no second task starts.
    start = !std::exchange(entry->busy, true);
    if (entry->lingering) {
      entry->changed.notify_one();
    }
  }
  if (start) {
    tasks_.spawn("inward-unsub", [this, entry](const Context&) { Finish(*entry); });
  }
}

void Router::Finish(Entry& entry) {
  {
    // Released before Remove takes subscribersLock_: Send takes the two locks in the opposite
    // order, and holding both here could deadlock.
    const core::MutexLock lock(entry.mu);
    entry.inbox.clear();
  }
  Log.trace("context cancelled for subscription", {{"source", entry.addr.ToCanonical()}});
  // Remove comes first for every entry, local or not. It returns false when UnsubscribeAll already
  // took the entry out, and the Subber isn't told again.
  if (Remove(&entry) && entry.local) {
    dependency::Get<types::Subber>(entry.ctx)->Unsubscribe(entry.source, entry.senderID);
  }
}

bool Router::Remove(const Entry* entry) {
  const core::WriterLock lock(subscribersLock_);
  // Matched by address, not by name, because one subscriber may have several entries and only the
  // ended one must go.
  const auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                               [&](const EntryPtr& e) { return e.get() == entry; });
  if (it == subscribers_.end()) {
    return false;
  }
  subscribers_.erase(it);
  return true;
}

// An entry whose context has ended is still listed until its running callback returns and Finish
// removes it.
std::vector<std::string> Router::Subscriptions() const {
  const core::ReaderLock lock(subscribersLock_);
  std::vector<std::string> out;
  for (const auto& e : subscribers_) {
    out.push_back(e->subscriberName + " " + e->addr.ToCanonical());
  }
  return out;
}

}  // namespace tarvo::kinds::telemetry_router_in
