// The subscribing side of a topic as a node's owner sees it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace tarvo::ros {

class Message;

// What a callback receives beside the message.
struct MessageEvent {
  // The publisher's "callerid".
  std::string PublisherName;
  // When the frame was read, on the wall clock.
  std::chrono::system_clock::time_point ReceiptTime;
  // The publisher's whole answer header, "topic" filled in with the
  // subscriber's topic when the publisher sent none; one per connection.
  std::shared_ptr<const std::map<std::string, std::string>> ConnectionHeader;
};

// A callback takes nothing, the message, or the message and its event.
using MessageCallback =
    std::variant<std::function<void()>, std::function<void(const std::shared_ptr<Message>&)>,
                 std::function<void(const std::shared_ptr<Message>&, const MessageEvent&)>>;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The publishers a connection was started for.
  virtual int GetNumPublishers() const = 0;
  // Stops receiving and unregisters at the master. Idempotent.
  virtual void Shutdown() = 0;
};

}  // namespace tarvo::ros
