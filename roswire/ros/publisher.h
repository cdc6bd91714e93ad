// The publishing side of a topic as a node's owner sees it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corelib/core/error.h"
namespace tarvo::ros {

class Message;
class MessageType;

// Publishes to one subscriber of a topic: given to a publisher's connect and
// disconnect callbacks.
class SingleSubscriberPublisher {
 public:
  virtual ~SingleSubscriberPublisher() = default;
  // The subscriber's caller id.
  virtual std::string GetSubscriberName() const = 0;
  virtual std::string GetTopic() const = 0;
  // Sends msg to this subscriber alone, waiting while 10 of its messages
  // wait to be sent; a message that does not serialize is not sent.
  virtual void Publish(const Message& msg) = 0;
};

using SubscriberCallback = std::function<void(const std::shared_ptr<SingleSubscriberPublisher>&)>;

class Publisher {
 public:
  virtual ~Publisher() = default;
  // The connections taken in and not yet ended, from any thread.
  virtual int GetNumSubscribers() const = 0;
  // As TryPublish, without the result.
  virtual void Publish(const Message& msg) = 0;
  // Stops serving: the listener closes, the topic is unregistered at the
  // master and every subscriber's connection ends. Idempotent.
  virtual void Shutdown() = 0;
  // Serializes msg once and hands it to every subscriber, waiting while 10
  // messages wait to be handed over. After Shutdown messages are dropped.
  virtual Status TryPublish(const Message& msg) = 0;
};

}  // namespace tarvo::ros
