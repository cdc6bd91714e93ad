/*
 * Keeps a ledger of which owner defined which control, service, topic or subscriber callback, so
 * that it can all be taken back per owner. An Add method notes the name through remember and then
 * calls the virtual method that does the registering; RemoveAll and RemoveTopic drop the entries
 * and call the matching removals. The ledger is guarded by mu_ and holds a pair of kind and name
 * at most once over all owners. The virtual methods are called with mu_ released.
 */
#include "internal/shared/integration/face.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tarvo::integration {

void Face::SendTelemetryObject(const std::string& topic, std::shared_ptr<const tarvo::types::PayloadObject> value) {
  if (!value || !CheckForTopicSubscribers(topic)) {
    return;
  }
  // Built only after the subscriber check, so a topic nobody listens to costs no encoding. A value
  // that fails to encode is dropped without a report.
  auto tree = value->ToJSONValue();
  if (!tree) {
    return;
  }
  SendTelemetry(topic, *tree);
}

void Face::AddControl(Owner owner, const std::string& topic, ControlCallback callback) {
  remember(owner, Kind::kControl, topic);
  DefineControl(topic, std::move(callback));
}

void Face::AddService(Owner owner, const std::string& name, bool hidden,
                      std::shared_ptr<const schema::JsonType> request,
                      std::shared_ptr<const schema::JsonType> response, ServiceCallback callback) {
  remember(owner, Kind::kService, name);
  DefineService(name, hidden, std::move(request), std::move(response), std::move(callback));
}

void Face::AddTopic(Owner owner, const std::string& topic, bool hidden) {
  remember(owner, Kind::kTopic, topic);
  DefineTelemetry(topic, hidden);
}

void Face::AddTopic(Owner owner, const std::string& topic, bool hidden,
                    const std::shared_ptr<const schema::JsonType>& schema) {
  remember(owner, Kind::kTopic, topic);
  DefineTelemetry(topic, hidden, schema);
}

void Face::AddDraftTopic(Owner owner, const std::string& topic, bool hidden, std::string_view draft,
                         const std::shared_ptr<const schema::JsonType>& schema) {
  remember(owner, Kind::kTopic, topic);
  DefineDraftTelemetry(topic, hidden, draft, schema);
}

void Face::RememberTopic(Owner owner, const std::string& topic) { remember(owner, Kind::kTopic, topic); }

void Face::RemoveTopic(Owner owner, const std::string& topic) {
  {
    const core::MutexLock lock(mu_);
    auto it = owned_.find(owner);
    // erase_if gives the number of entries it took out: 0 means this owner does not hold the
    // topic, and the return keeps RemoveTelemetry from taking down one that another owner holds.
    if (it == owned_.end() ||
        std::erase_if(it->second, [&](const Entry& e) { return e.kind == Kind::kTopic && e.name == topic; }) == 0) {
      return;
    }
    if (it->second.empty()) {
      owned_.erase(it);
    }
  }
  RemoveTelemetry(topic);
}

void Face::AddSubscribersCallback(Owner owner, const std::string& name, SubscriberCallback callback) {
  if (!callback) {
    // An empty callback removes the name: nothing is left to undo.
    const core::MutexLock lock(mu_);
    for (auto& [o, entries] : owned_) {
      std::erase_if(entries, [&](const Entry& e) { return e.kind == Kind::kSubscribersCallback && e.name == name; });
    }
  } else {
    remember(owner, Kind::kSubscribersCallback, name);
  }
  RegisterSubscribersCallback(name, std::move(callback));
}

void Face::RemoveAll(Owner owner) {
  std::vector<Entry> entries;
  {
    const core::MutexLock lock(mu_);
    auto it = owned_.find(owner);
    if (it == owned_.end()) {
      return;
    }
    // Moved out before the erase destroys the vector; the loop below then works on a local list
    // that later registrations cannot change.
    entries = std::move(it->second);
    owned_.erase(it);
  }
  // Outside the lock: a removal may call back into the component. The latest
  // first, as a run takes down what it built.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    undo(*it);
  }
}

void Face::remember(Owner owner, Kind kind, const std::string& name) {
  const core::MutexLock lock(mu_);
  // Searches all owners, since another may hold the name. If A holds only topic x and B defines x,
  // A's list becomes empty and A is erased, then B gets the entry. The list of the new owner
  // itself is kept even when empty, as push_back fills it next. A name defined again also moves to
  // the end, so RemoveAll undoes it earlier.
  for (auto it = owned_.begin(); it != owned_.end();) {
    std::erase_if(it->second, [&](const Entry& e) { return e.kind == kind && e.name == name; });
    it = it->second.empty() && it->first != owner ? owned_.erase(it) : std::next(it);
  }
  owned_[owner].push_back(Entry{kind, name});
}

void Face::undo(const Entry& entry) {
  switch (entry.kind) {
    case Kind::kControl:
      RemoveControl(entry.name);
      return;
    case Kind::kService:
      RemoveService(entry.name);
      return;
    case Kind::kTopic:
      RemoveTelemetry(entry.name);
      return;
    case Kind::kSubscribersCallback:
      RegisterSubscribersCallback(entry.name, nullptr);
      return;
  }
}

void Face::AddServiceDocuments(Owner owner, const std::string& name, std::string request, std::string response,
                               ServiceCallback callback) {
  remember(owner, Kind::kService, name);
  DefineServiceDocuments(name, std::move(request), std::move(response), std::move(callback));
}

void Face::AddTopicDocument(Owner owner, const std::string& topic, const std::string& document) {
  remember(owner, Kind::kTopic, topic);
  DefineTelemetryDocument(topic, document);
}

}  // namespace tarvo::integration
