// Control messages: each one published on its topic through a publisher
// made on demand and kept while it publishes.
#include <utility>

#include "internal/components/int/ros/component.h"

namespace tarvo::kinds::ros {

namespace {

// Gives the failure twice, as a final negative ack and as the result's error. The text is copied
// into the ack before the error is moved away.
embedded_types::ControllableResult Refuse(Error error) {
  auto ack = std::make_shared<types::ControlAck>();
  ack->Message = error.what();
  ack->Success = false;
  ack->Stage = std::string(types::kControlAckStageFinal);
  return {ack, std::move(error)};
}

}  // namespace

// Metadata, endpoint, type and payload are all checked before the publisher table is touched, so a
// malformed message neither makes a publisher nor removes one.
embedded_types::ControllableResult C::cbHandleControl(const std::shared_ptr<types::ControlMessage>& message) {
  const std::map<std::string, std::string> meta = message->Meta();
  const auto typeIt = meta.find("ros.type");
  if (typeIt == meta.end()) {
    return Refuse(Error("missing ros type metadata in ros control message"));
  }
  const std::string rosType = typeIt->second;
  Result<std::string> local = message->Endpoint()->ToLocal();
  if (!local) {
    return Refuse(Error("couldn't parse local endpoint", local.error()));
  }
  std::string topic = *local;
  const std::string own = "/" + InstanceName() + "/";
  // Removes the instance's own segment wherever it occurs: for an instance "r1", "/r1/cmd_vel"
  // becomes "cmd_vel", a relative name. Each search starts again at the front, so a segment formed
  // by an erase goes too.
  for (auto at = topic.find(own); at != std::string::npos; at = topic.find(own)) {
    topic.erase(at, own.size());
  }
  Result<roslib::DynamicMessageType> type = roslib::NewDynamicMessageTypeLiteral(rosType);
  if (!type) {
    return Refuse(Error("could not instantiate ros.type"));
  }
  std::shared_ptr<roslib::DynamicMessage> msg = type->NewDynamicMessage();
  if (Status filled = msg->UnmarshalJSON(message->Payload()); !filled) {
    return Refuse(Error("couldn't unmarshal payload", filled.error()));
  }
  std::shared_ptr<roslib::Node> n = node();
  if (n == nullptr) {
    return Refuse(Error("failed to create ROS publisher", Error("component not started")));
  }
  std::shared_ptr<roslib::Publisher> publisher;
  {
    const core::WriterLock lock(publishersLock_);
    if (const auto it = publishers_.find(topic); it != publishers_.end()) {
      // A publisher is tied to one message type. The same type reuses it; another type removes it
      // from node and table, and publisher stays null so that the next step makes a new one.
      if (it->second.typ == rosType) {
        publisher = it->second.p;
      } else {
        n->RemovePublisher(topic);
        Log.info("removing old publisher", {{"topic", topic}, {"type", it->second.typ}});
        publishers_.erase(it);
      }
    }
  }
  if (publisher == nullptr) {
    auto made = n->NewPublisher(topic, std::make_shared<roslib::DynamicMessageType>(*type));
    if (!made) {
      return Refuse(Error("failed to create ROS publisher", made.error()));
    }
    publisher = *made;
    Log.info("creating new publisher", {{"topic", topic}, {"type", rosType}});
    {
      const core::WriterLock lock(publishersLock_);
      publishers_[topic] = FixedLifePublisher{publisher, rosType, time::Now()};
    }
    // Only a message that had to make its publisher waits, and a delay of 0 skips the wait.
    // publishersLock_ is not held meanwhile, so other control messages go on.
    if (settings_.delayNewPubs > std::chrono::milliseconds(0) && !run().wait_for(settings_.delayNewPubs)) {
      // Subscribers connect to the new publisher before its first message;
      // a stop of the instance ends the wait, and the message goes nowhere.
      return Refuse(Error("failed to create ROS publisher", Error("component stopped")));
    }
  }
  // A message that cannot be written is refused, not answered "ok".
  if (Status published = publisher->TryPublish(*msg); !published) {
    return Refuse(published.error());
  }
  {
    const core::WriterLock lock(publishersLock_);
    // The lock was free during the publishing, so the entry may have been removed or replaced by
    // now. The time is renewed only if the entry still holds the publisher used here.
    if (const auto it = publishers_.find(topic); it != publishers_.end() && it->second.p == publisher) {
      it->second.t = time::Now();
    }
  }
  auto ack = std::make_shared<types::ControlAck>();
  ack->Message = "ok";
  ack->Success = true;
  ack->Stage = std::string(types::kControlAckStageFinal);
  return {ack, std::nullopt};
}

}  // namespace tarvo::kinds::ros
