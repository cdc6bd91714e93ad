// What a component kind offers the device code it wires: telemetry topics,
// platform services and control handlers it defines and removes for it,
// telemetry sending, platform subscriptions and named loggers. Topic and
// service names are relative to the component, which places them under its
// own name.
//
// A feature registers what it offers under itself as the owner and takes it
// all back with one call when it stops:
//
//   void Cover::Start(integration::Face& face) {
//     face.AddService(this, "system/cover/open", false, nullptr, nullptr, OpenCallback());
//     face.AddTopic(this, "system/cover/state", false);
//   }
//   void Cover::Stop(integration::Face& face) { face.RemoveAll(this); }
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"

namespace tarvo::schema {
class JsonType;
}

namespace tarvo::integration {

// Called for each platform call of a defined service with the call's
// context, its request (payload and transaction id) and the stream of its
// responses, which the callback ends (closes) when done.
using ServiceCallback = tarvo::types::CallableHandler;
// Called with each control message of a defined control topic.
using ControlCallback = std::function<Status(const std::shared_ptr<tarvo::types::ControlMessage>& message)>;
// Called with a subscriber source and true when it has just subscribed, false
// when it has just unsubscribed.
using SubscriberCallback = std::function<void(const std::string& source, bool subscribed)>;

// Whoever registers: a feature passes `this`.
using Owner = const void*;

class Face {
 public:
  Face() = default;
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;
  virtual ~Face() = default;

  // True when the platform has at least one subscriber for the topic.
  virtual bool CheckForTopicSubscribers(std::string_view topic) = 0;
  // True when exactly that subscriber source is registered for its topic.
  virtual bool CheckSubscriber(std::string_view source) = 0;
  // Registers the control handler of the topic, replacing an earlier one.
  virtual void DefineControl(const std::string& topic, ControlCallback callback) = 0;
  // Registers a platform service; an absent schema is the empty one.
  virtual void DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                             std::shared_ptr<const schema::JsonType> response, ServiceCallback callback) = 0;
  // Registers a telemetry topic.
  virtual void DefineTelemetry(const std::string& topic, bool hidden) = 0;
  // Registers a telemetry topic whose document has the schema its Part
  // gives (null: the open object). A face that publishes no topic documents
  // registers it as DefineTelemetry does, which is the default.
  virtual void DefineTelemetry(const std::string& topic, bool hidden,
                               const std::shared_ptr<const schema::JsonType>& /*schema*/) {
    DefineTelemetry(topic, hidden);
  }
  // Registers a telemetry topic whose document its Part writes in a draft
  // of its own (DraftTopicDocument, documents.h). A face that publishes no
  // topic documents registers it as DefineTelemetry does, which is the
  // default.
  virtual void DefineDraftTelemetry(const std::string& topic, bool hidden, std::string_view /*draft*/,
                                    const std::shared_ptr<const schema::JsonType>& /*schema*/) {
    DefineTelemetry(topic, hidden);
  }
  virtual std::string GetCallsign() = 0;
  // The component's logger with "sub-component" = name (its own for "").
  virtual logging::Logger GetLogger(std::string_view name) = 0;
  virtual std::string GetProjectID() = 0;
  // Every registered subscriber source of every topic.
  virtual std::vector<std::string> GetSubscribers() = 0;
  // The query of a subscriber source; nothing when it does not parse.
  virtual std::optional<tarvo::types::QueryMap> QueryFromSource(std::string_view source) = 0;
  // Stores the callback under the name; an empty callback removes the name.
  virtual void RegisterSubscribersCallback(const std::string& name, SubscriberCallback callback) = 0;
  virtual void RemoveControl(const std::string& topic) = 0;
  virtual void RemoveService(const std::string& name) = 0;
  virtual void RemoveTelemetry(const std::string& topic) = 0;
  // Sends the value (a JSON value; null for none) on the topic when somebody
  // subscribes to it; otherwise drops it. Never reports a failure.
  virtual void SendTelemetry(const std::string& topic, const nlohmann::json& value) = 0;
  // Sends an object (encoded by the telemetry layer only for a subscriber,
  // in its own member order) on the topic when somebody subscribes to it.
  // By default its JSON tree goes through SendTelemetry.
  virtual void SendTelemetryObject(const std::string& topic, std::shared_ptr<const tarvo::types::PayloadObject> value);
  // Sends a message the device code made itself (its payload, metadata and
  // creation time as they are) on the topic, to whoever subscribes to it. A
  // face that carries no such messages drops it, which is the default.
  virtual void SendTelemetryMessage(const std::string& /*topic*/, const tarvo::types::TelemetryMessagePtr& /*message*/) {}
  // Sends the message make gives on the topic when somebody subscribes to
  // it; make is not called for nobody. By default through
  // SendTelemetryMessage.
  virtual void SendLazyTelemetryMessage(const std::string& topic,
                                        const std::function<tarvo::types::TelemetryMessagePtr()>& make) {
    if (CheckForTopicSubscribers(topic)) {
      SendTelemetryMessage(topic, make());
    }
  }
  // Registers a platform service whose request and response documents are
  // the texts as they stand: documents a device's own definitions give, or
  // the form its Part has and the face does not write. A face that
  // publishes no documents registers it as DefineService does with the
  // empty schemas, which is the default.
  virtual void DefineServiceDocuments(const std::string& name, std::string /*request*/, std::string /*response*/,
                                      ServiceCallback callback) {
    DefineService(name, false, nullptr, nullptr, std::move(callback));
  }
  // Registers a telemetry topic whose document is the text as it stands, a
  // whole document the device's definitions or a recording write. A face
  // that publishes no topic documents registers it as an open topic, which
  // is the default.
  virtual void DefineTelemetryDocument(const std::string& topic, const std::string& /*document*/) {
    DefineTelemetry(topic, false);
  }
  // The topic of a subscriber source; nothing when it does not parse.
  virtual std::optional<std::string> TopicFromSource(std::string_view source) = 0;

  // The same definitions, remembered under their owner. Defining a name
  // again (under any owner) moves it to the latest owner, so that an earlier
  // owner's RemoveAll leaves what somebody else now holds.
  void AddControl(Owner owner, const std::string& topic, ControlCallback callback);
  void AddService(Owner owner, const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                  std::shared_ptr<const schema::JsonType> response, ServiceCallback callback);
  void AddTopic(Owner owner, const std::string& topic, bool hidden);
  void AddTopic(Owner owner, const std::string& topic, bool hidden, const std::shared_ptr<const schema::JsonType>& schema);
  // A topic whose document is in its Part's own draft (DefineDraftTelemetry).
  void AddDraftTopic(Owner owner, const std::string& topic, bool hidden, std::string_view draft,
                     const std::shared_ptr<const schema::JsonType>& schema);
  void AddSubscribersCallback(Owner owner, const std::string& name, SubscriberCallback callback);
  // A service and a topic with their whole documents (DefineServiceDocuments,
  // DefineTelemetryDocument), remembered as the others. Defining a topic
  // again gives it the new document.
  void AddServiceDocuments(Owner owner, const std::string& name, std::string request, std::string response,
                           ServiceCallback callback);
  void AddTopicDocument(Owner owner, const std::string& topic, const std::string& document);
  // Removes everything the owner defined, the latest definition first, and
  // forgets the owner. Nothing happens for an owner with no definitions.
  void RemoveAll(Owner owner);
  // Removes one topic the owner defined and forgets it, so that a kind whose
  // topics come and go (units a server lists) holds only those it has.
  // Nothing happens for a topic the owner does not hold.
  void RemoveTopic(Owner owner, const std::string& topic);

 protected:
  // Notes a topic a face defines in a form of its own (an advertisement)
  // under the owner, as AddTopic does: RemoveAll and RemoveTopic take it
  // back through RemoveTelemetry.
  void RememberTopic(Owner owner, const std::string& topic);

 private:
  enum class Kind { kControl, kService, kTopic, kSubscribersCallback };
  struct Entry {
    Kind kind;
    std::string name;
  };
  // Notes the entry under the owner, taking it from any other owner.
  void remember(Owner owner, Kind kind, const std::string& name);
  void undo(const Entry& entry);

  core::Mutex mu_;
  std::map<Owner, std::vector<Entry>> owned_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::integration
