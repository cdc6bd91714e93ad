/*
 * Turns a stream's call metadata into its caller's identity, builds the keys and records of
 * transactions, and works on the two shared maps. A new call goes through getInfoFromContext,
 * MakeTxid and NewTransactionRecord, then FindReceiver for its routing; an answer comes back
 * through HandToTransaction, which finds the record by key and leaves the sending to
 * HandToResponse. Functions whose names end in Locked take no lock themselves and rely on their
 * caller to hold the right one.
 */
#include "placemat/service-gateway/tables.h"

#include <utility>
#include <vector>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/types/uri.h"

namespace tarvo::placemat::service_gateway {

namespace {

// The key's one value; nothing when it is absent or given more than once.
std::optional<std::string> SingleValue(const ctxmeta::Metadata& md, std::string_view key) {
  const std::vector<std::string>* values = md.Values(key);
  if (values == nullptr || values->size() != 1) {
    return std::nullopt;
  }
  // Copied out of md, so the result stays valid after the metadata is gone.
  return values->front();
}

}  // namespace

Result<CallContext> getInfoFromContext(const Context& ctx) {
  std::optional<ctxmeta::Metadata> md = ctxmeta::FromIncomingContext(ctx);
  if (!md) {
    return Fail("unable to get metadata from incoming context");
  }
  CallContext call;
  // The keys are checked in a fixed order and the first bad one decides the error: with all three
  // absent the caller reads "no callsign passed to server". A single empty string still counts as
  // a value.
  if (auto v = SingleValue(*md, ctxmeta::kCallsignKey)) {
    call.callsign = std::move(*v);
  } else {
    return Fail("no callsign passed to server");
  }
  if (auto v = SingleValue(*md, ctxmeta::kProjectIDKey)) {
    call.project = std::move(*v);
  } else {
    return Fail("no project id passed to server");
  }
  if (auto v = SingleValue(*md, ctxmeta::kSubsystemKey)) {
    call.subsystem = std::move(*v);
  } else {
    return Fail("no subsystem passed to server");
  }
  return call;
}

txid MakeTxid(const pb::ServiceCallUID* uid, std::string_view project) {
  txid key{.projectID = std::string(project)};
  if (uid != nullptr) {
    key.version = uid->version();
    // A uid with no hash set keeps its version and leaves the hash empty, so two such uids of the
    // same version and project give equal keys.
    if (uid->content_case() == pb::ServiceCallUID::kHash) {
      key.hash = uid->hash();
    }
  }
  return key;
}

std::shared_ptr<liveTransactionRecord> NewTransactionRecord(const ::uri::v1::TarvoURI& target) {
  types::v1::TarvoURI uri{
      .Scheme = ::uri::v1::TarvoURIScheme_Name(target.scheme()),
      .Authority = target.authority(),
      .Path = {.Project = target.path().project(),
               .Callsign = target.path().callsign(),
               .Subsystem = target.path().subsystem(),
               .Component = target.path().component(),
               .Topic = target.path().topic()},
  };
  auto record = std::make_shared<liveTransactionRecord>();
  record->endpoint = uri.ToCanonical();
  record->project = target.path().project();
  record->callsign = target.path().callsign();
  record->subsystem = target.path().subsystem();
  record->started = time::v1::Now();
  return record;
}

// Descends one map per level and stops at the first miss. missingLevel views a string literal, so
// it stays valid in the returned value; missingValue is a copy because the argument's text may not
// live as long.
ReceiverLookup Tables::FindReceiverLocked(std::string_view project, std::string_view callsign,
                                          std::string_view subsystem) const {
  auto p = connectedReceivers.find(project);
  if (p == connectedReceivers.end()) {
    return {.missingLevel = "project", .missingValue = std::string(project)};
  }
  auto c = p->second.find(callsign);
  if (c == p->second.end()) {
    return {.missingLevel = "callsign", .missingValue = std::string(callsign)};
  }
  auto s = c->second.find(subsystem);
  if (s == c->second.end()) {
    return {.missingLevel = "subsystem", .missingValue = std::string(subsystem)};
  }
  return {.record = s->second};
}

ReceiverLookup Tables::FindReceiver(std::string_view project, std::string_view callsign, std::string_view subsystem) {
  core::ReaderLock lock(connectedReceiversLock);
  // The lock ends with this call, but the returned shared_ptr keeps the record alive even if its
  // entry is removed right afterwards.
  return FindReceiverLocked(project, callsign, subsystem);
}

void Tables::InsertReceiverLocked(const CallContext& key, std::shared_ptr<connectedReceiverRecord> record) {
  // Creates the outer maps as needed and overwrites an entry already there; the replaced record
  // lives on only while others still hold it.
  connectedReceivers[key.project][key.callsign][key.subsystem] = std::move(record);
}

void Tables::RemoveReceiverLocked(const CallContext& key, const connectedReceiverRecord* own) {
  auto p = connectedReceivers.find(key.project);
  if (p == connectedReceivers.end()) {
    return;
  }
  auto c = p->second.find(key.callsign);
  if (c == p->second.end()) {
    return;
  }
  auto s = c->second.find(key.subsystem);
  if (s == c->second.end() || s->second.get() != own) {
    return;
  }
  c->second.erase(s);
  // The inner map is checked before the outer one, since dropping a callsign may be what empties
  // its project. Removing p1/rover/arm as the last entry drops "rover" and then "p1".
  if (c->second.empty()) {
    p->second.erase(c);
  }
  if (p->second.empty()) {
    connectedReceivers.erase(p);
  }
}

void Tables::RemoveHungUpReceiver(const CallContext& key, const connectedReceiverRecord* own) {
  // Taking the lock here would block against the party that holds it while it waits for this
  // stream.
  RemoveReceiverLocked(key, own);
}

void Tables::ListReceivers(std::optional<std::string_view> project, pb::ReceiverRecords& out) {
  core::ReaderLock lock(connectedReceiversLock);
  for (const auto& [name, callsigns] : connectedReceivers) {
    // An empty project name is still a filter and matches just a project of that name; only an
    // absent one lists them all.
    if (project && name != *project) {
      continue;
    }
    for (const auto& [callsign, subsystems] : callsigns) {
      for (const auto& [subsystem, record] : subsystems) {
        pb::ReceiverRecord* listed = out.add_records();
        listed->set_project(name);
        listed->set_callsign(callsign);
        listed->set_subsystem(subsystem);
        listed->set_metric(record->metric);
      }
    }
  }
}

AnswerHandOver Tables::HandToTransaction(const txid& key, ResponseMessage message, std::chrono::milliseconds limit) {
  // Held through the whole wait, so the channel cannot be closed in the middle of a send. Other
  // readers carry on meanwhile, while a writer may wait up to limit.
  core::ReaderLock lock(liveTransactionsLock);
  auto it = liveTransactions.find(key);
  if (it == liveTransactions.end()) {
    return AnswerHandOver::kNoTransaction;
  }
  return HandToResponse(*it->second->response, Context::Background(), std::move(message), limit)
             ? AnswerHandOver::kHanded
             : AnswerHandOver::kNobodyListening;
}

bool HandToResponse(Channel<ResponseMessage>& response, const Context& parent, ResponseMessage message,
                    std::chrono::milliseconds limit) {
  // An ended parent refuses the message even when a reader is ready for it.
  if (parent.done()) {
    return false;
  }
  // A refusal here (the caller's queue has ended) is refused again below,
  // at once.
  if (response.try_send(message)) {
    return true;
  }
  auto [bounded, cancel] = WithTimeout(parent, limit);
  const bool handed = response.send(bounded, std::move(message));
  cancel();
  return handed;
}

bool Tables::CloseOutLocked(const txid& key) {
  auto it = liveTransactions.find(key);
  if (it == liveTransactions.end()) {
    return false;
  }
  // Closed before the erase, which invalidates the iterator and may release the last reference to
  // the record.
  it->second->response->close();
  liveTransactions.erase(it);
  return true;
}

}  // namespace tarvo::placemat::service_gateway
