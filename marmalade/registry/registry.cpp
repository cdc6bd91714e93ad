/*
 * Keeps the gateway's live senders by project and callsign and its receivers by project and
 * subscriber id, each map under its registry's lock. Removal looks the entry up, stops it with the
 * lock released, then locks again and erases it if it is still the same object. A sender that
 * registers under a taken callsign is refused while the old one is stopped, and a later attempt
 * waits for that one to leave. The rest decides from a call's metadata how its sender is made.
 */
#include "marmalade/registry/registry.h"

#include <algorithm>
#include <utility>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/logging/ctxlogging.h"
#include "corelib/semver/semver.h"

namespace tarvo::marmalade::registry {

const ErrorKind ErrSenderExists("sender already registered");
const ErrorKind ErrLimitReached("project has reached the receiver limit");

SenderRegistry::SenderRegistry(const Context& ctx) : ctx_(ctx), stops_(ctx, "sender-stop") {}

// Waits for the stops that Add started in the background, so none of them outlives the registry.
SenderRegistry::~SenderRegistry() { stops_.wait(); }

// Succeeds only if the callsign is free, perhaps after a wait. If a sender holds it, that sender
// is told to stop and the newcomer still gets ErrSenderExists, so the client has to register
// again. The entry itself is erased by Remove, not here.
Status SenderRegistry::Add(const Context& ctx, std::shared_ptr<RegisteredSender> sender) {
  const auto log = logging::Extract(ctx);
  log.info("Add new sender to sub manager");
  const std::string project = sender->ProjectID();
  const std::string callsign = sender->Callsign();
  std::shared_ptr<RegisteredSender> old;
  {
    core::UniqueLock lock(lock_);
    if (StoppingLocked(project, callsign)) {
      log.info("Waiting for the stopped sender to leave.");
      // The wait gives up the lock, so Remove can erase the entry and signal. It ends early if the
      // callsign is free or already held by a new sender that is not stopping, which is why the
      // map is looked up afresh below.
      lock.WaitFor(removed_, kLeaveLimit,
                   [&]() TARVO_REQUIRES(lock_) { return !StoppingLocked(project, callsign); });
    }
    auto& callsigns = senders_[project];
    const auto it = callsigns.find(callsign);
    if (it == callsigns.end()) {
      callsigns.emplace(callsign, Entry{.sender = std::move(sender)});
      return Ok();
    }
    // Still true here means that kLeaveLimit ran out before the old sender left.
    if (it->second.stopping) {
      log.warn("Sender already exists and has not left since it was stopped.");
      return Fail(ErrSenderExists);
    }
    // Set under the lock, so the next newcomer waits for this sender instead of stopping it a
    // second time.
    it->second.stopping = true;
    old = it->second.sender;
  }
  log.warn("Sender already exists, stopping the old one.");
  // The stop may wait for the old registration's write to end: never on the
  // newcomer's call, never under the lock.
  const auto spawned = stops_.spawn([old, ctx](const Context&) { old->Stop(ctx); });
  if (!spawned) {
    log.error("failed to start stopping the old sender", {{"error", spawned.error().what()}});
    old->Stop(ctx);
  }
  return Fail(ErrSenderExists);
}

// With only set, removes the sender just if it is that very object, so a registration that ends
// late cannot take out its successor under the same callsign. An unknown callsign is a no-op.
void SenderRegistry::Remove(const Context& ctx, const std::string& projectID, const std::string& callsign,
                            const RegisteredSender* only) {
  const auto sender = Get(projectID, callsign);
  if (!sender || (only != nullptr && sender.get() != only)) {
    return;
  }
  auto [spanCtx, span] = StartSpan(ctx, "RemoveSender", {.attributes = {{"projectID", projectID}, {"callsign", callsign}}});
  // Called without the lock, as a stop may take a while and would hold up every other user of the
  // registry. The map may change meanwhile, hence the second lookup.
  sender->Stop(spanCtx);
  {
    const core::MutexLock lock(lock_);
    const auto project = senders_.find(projectID);
    if (project != senders_.end()) {
      const auto it = project->second.find(callsign);
      // Only the sender that was stopped: a Remove that lost a race with
      // another leaves what that one did alone.
      if (it != project->second.end() && it->second.sender == sender) {
        project->second.erase(it);
        // Wakes the Add calls waiting for a callsign. Those waiting for another one check their
        // condition and go on waiting.
        removed_.notify_all();
      }
      // Dropping an empty project keeps it out of GetProjectCallsignMap.
      if (project->second.empty()) {
        senders_.erase(project);
      }
    }
  }
  span->End();
}

// The returned pointer shares ownership, so the sender stays alive even if it is removed right
// after. A sender that is being stopped is still returned until it is erased.
std::shared_ptr<RegisteredSender> SenderRegistry::Get(const std::string& projectID, const std::string& callsign) {
  const core::MutexLock lock(lock_);
  const auto project = senders_.find(projectID);
  if (project == senders_.end()) {
    return nullptr;
  }
  const auto it = project->second.find(callsign);
  return it == project->second.end() ? nullptr : it->second.sender;
}

// The caller must hold lock_. An unknown project or callsign counts as not stopping, which is what
// ends the wait in Add once the entry is gone.
bool SenderRegistry::StoppingLocked(const std::string& projectID, const std::string& callsign) const {
  const auto project = senders_.find(projectID);
  if (project == senders_.end()) {
    return false;
  }
  const auto it = project->second.find(callsign);
  return it != project->second.end() && it->second.stopping;
}

std::size_t SenderRegistry::Count() {
  const core::MutexLock lock(lock_);
  std::size_t n = 0;
  for (const auto& [project, callsigns] : senders_) {
    n += callsigns.size();
  }
  return n;
}

std::map<std::string, std::vector<std::string>> SenderRegistry::GetProjectCallsignMap() {
  const core::MutexLock lock(lock_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [project, callsigns] : senders_) {
    auto& list = out[project];
    for (const auto& [callsign, entry] : callsigns) {
      list.push_back(callsign);
    }
  }
  return out;
}

ReceiverRegistry::ReceiverRegistry(const Context& ctx, int maxReceiversPerProject)
    : ctx_(ctx), maxReceiversPerProject_(maxReceiversPerProject) {}

Status ReceiverRegistry::Add(const Context& /*ctx*/, std::shared_ptr<RegisteredReceiver> receiver) {
  const std::string project = receiver->ProjectID();
  const std::string id = receiver->SubscriberID();
  const core::MutexLock lock(lock_);
  // The map comes into being with the first Add; until then GetReceiverSubscriptionIDs answers
  // "nil", and after the last removal an empty string.
  if (!receivers_) {
    receivers_.emplace();
  }
  auto& ids = (*receivers_)[project];
  // A limit of zero or less means no limit. With a limit of 2, the third Add for a project fails.
  // The size is checked before the id, so at the limit an id that is already present is refused
  // too; below it, the newcomer replaces the old entry.
  if (maxReceiversPerProject_ > 0 && ids.size() >= static_cast<std::size_t>(maxReceiversPerProject_)) {
    return Fail(ErrLimitReached);
  }
  ids[id] = std::move(receiver);
  return Ok();
}

void ReceiverRegistry::Remove(const Context& ctx, const std::string& projectID, const std::string& subscriberID) {
  const auto receiver = Get(projectID, subscriberID);
  if (!receiver) {
    return;
  }
  auto [spanCtx, span] = StartSpan(ctx, "RemoveReceiver", {.attributes = {{"subscriberID", subscriberID}}});
  const auto log = logging::Extract(ctx);
  log.info("Removing receiver from registry...", {{"projectID", projectID}, {"subscriberID", subscriberID}});
  receiver->Stop(spanCtx);
  {
    const core::MutexLock lock(lock_);
    // receivers_ needs no check here: Get found a receiver, so the map exists, and removals empty
    // it without resetting it.
    const auto project = receivers_->find(projectID);
    if (project != receivers_->end()) {
      const auto it = project->second.find(subscriberID);
      // A receiver that replaced this one under the same id stays.
      if (it != project->second.end() && it->second == receiver) {
        project->second.erase(it);
      }
      if (project->second.empty()) {
        receivers_->erase(project);
      }
    }
  }
  log.info("Removed receiver from registry", {{"projectID", projectID}, {"subscriberID", subscriberID}});
  span->End();
}

std::shared_ptr<RegisteredReceiver> ReceiverRegistry::Get(const std::string& projectID,
                                                          const std::string& subscriberID) {
  const core::MutexLock lock(lock_);
  if (!receivers_) {
    return nullptr;
  }
  const auto project = receivers_->find(projectID);
  if (project == receivers_->end()) {
    return nullptr;
  }
  const auto it = project->second.find(subscriberID);
  return it == project->second.end() ? nullptr : it->second;
}

std::size_t ReceiverRegistry::Count() {
  const core::MutexLock lock(lock_);
  std::size_t n = 0;
  if (receivers_) {
    for (const auto& [project, ids] : *receivers_) {
      n += ids.size();
    }
  }
  return n;
}

std::map<std::string, std::size_t> ReceiverRegistry::GetProjectCountMap() {
  const core::MutexLock lock(lock_);
  std::map<std::string, std::size_t> out;
  if (receivers_) {
    for (const auto& [project, ids] : *receivers_) {
      out[project] = ids.size();
    }
  }
  return out;
}

// Lists the ids of all projects together, sorted and in brackets: ids "b" and "a" give "[a],[b]".
std::string ReceiverRegistry::GetReceiverSubscriptionIDs() {
  std::vector<std::string> ids;
  {
    const core::MutexLock lock(lock_);
    if (!receivers_) {
      return "nil";
    }
    for (const auto& [project, byID] : *receivers_) {
      for (const auto& [id, receiver] : byID) {
        ids.push_back("[" + id + "]");
      }
    }
  }
  std::ranges::sort(ids);
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) {
      out += ",";
    }
    out += id;
  }
  return out;
}

// Tells whether a sender of this version gets its subscriptions first. An empty version or one
// containing "dev" does, one that does not parse does not, and otherwise the threshold itself and
// anything above it do: "0.0.12" yields true, "0.0.10" false.
bool RequestSendSubsFirst(std::string_view version) {
  if (version.empty() || version.find("dev") != std::string_view::npos) {
    return true;
  }
  const auto parsed = semver::Parse(version);
  if (!parsed) {
    return false;
  }
  static const semver::Version threshold = semver::Parse("0.0.11-8862").value();
  return semver::Compare(*parsed, threshold) >= 0;
}

// The constructor runs only once both project and callsign are known; if both are missing, the
// error is the project's.
Result<std::shared_ptr<RegisteredSender>> SimpleSenderFactory::New(const Context& ctx, const SenderConstructor& make,
                                                                   const std::vector<std::string>& /*sources*/) {
  auto project = ctxmeta::GetProjectIDFromIncoming(ctx);
  if (!project) {
    return Fail(project.error());
  }
  auto callsign = ctxmeta::GetCallsignFromIncoming(ctx);
  if (!callsign) {
    return Fail(callsign.error());
  }
  const bool sendSubsFirst = RequestSendSubsFirst(ctxmeta::GetVersionFromIncoming(ctx));
  return make(ctx, *project, *callsign, sendSubsFirst, false, ctxmeta::GetTraceIDFromIncoming(ctx));
}

}  // namespace tarvo::marmalade::registry
