// The publish/subscribe test: the connect callback sends to the one
// subscriber that connected, and a later message's event names the node
// itself as its publisher; once without and once with a namespace.

#include <chrono>
#include <mutex>

#include "roswire/libtest/rttest.h"
#include "roswire/libtest/test_node.h"
#include "roswire/libtest/std_msgs_string.h"
#include "roswire/ros/node.h"

namespace tarvo::ros::libtest::pubsub {
namespace {

// How long one run waits for its two messages.
constexpr auto kRunLimit = std::chrono::seconds(10);

// What the callbacks and the loop share.
struct Shared {
  std::mutex mu;
  int phase = 1;
  std::string received;
  std::string publisherName;
  String outgoing;
};

bool OurTopic(const std::string& topic) { return topic == "/roswiremessage" || topic == "/ns/roswiremessage"; }

void Run(TestHandle& t, const std::string& nodeName) {
  Result<TestNode> made = TestNode::Make(nodeName);
  if (!made) {
    t.Error(made.error());
    return;
  }
  Node& node = **made;

  auto shared = std::make_shared<Shared>();
  const SubscriberCallback onConnect = [shared](const std::shared_ptr<SingleSubscriberPublisher>& ssp) {
    std::lock_guard lock(shared->mu);
    if (!OurTopic(ssp->GetTopic())) {
      shared->received = "onConnect";
    }
    shared->outgoing.Data = "First Subscriber";
    ssp->Publish(shared->outgoing);
    shared->phase = 2;
  };
  const SubscriberCallback onDisconnect = [shared](const std::shared_ptr<SingleSubscriberPublisher>& ssp) {
    std::lock_guard lock(shared->mu);
    if (!OurTopic(ssp->GetTopic())) {
      shared->received = "onDisconnect";
    } else {
      shared->received.clear();
    }
  };
  const MessageCallback onMessage = std::function<void(const std::shared_ptr<Message>&, const MessageEvent&)>(
      [shared](const std::shared_ptr<Message>& m, const MessageEvent& event) {
        const auto* text = dynamic_cast<const String*>(m.get());
        std::lock_guard lock(shared->mu);
        shared->received = text != nullptr ? text->Data : std::string();
        shared->publisherName = event.PublisherName;
      });

  const std::string topic = "roswiremessage";
  const auto until = std::chrono::steady_clock::now() + kRunLimit;
  // One subscription a phase: a repeated one would only add its callback
  // again.
  bool subscribed = false;
  while (node.OK()) {
    if (std::chrono::steady_clock::now() >= until) {
      break;
    }
    node.SpinOnce();
    int phase = 0;
    {
      std::lock_guard lock(shared->mu);
      phase = shared->phase;
    }
    Result<std::shared_ptr<Publisher>> pub = Fail("no publisher");
    if (phase == 1) {
      pub = node.NewPublisherWithCallbacks(topic, MsgStringPtr(), onConnect, onDisconnect);
    } else {
      pub = node.NewPublisher(topic, MsgStringPtr());
      if (pub) {
        String message;
        {
          std::lock_guard lock(shared->mu);
          shared->outgoing.Data = "Second Subscriber";
          message = shared->outgoing;
        }
        (*pub)->Publish(message);
      }
    }
    if (!pub) {
      t.Error("NewPublisher failed; ", pub.error());
      return;
    }
    if (!subscribed) {
      (void)node.NewSubscriber(topic, MsgStringPtr(), onMessage);
      subscribed = true;
    }
    std::string received;
    std::string publisherName;
    {
      std::lock_guard lock(shared->mu);
      received = shared->received;
      publisherName = shared->publisherName;
    }
    if (received.empty()) {
      continue;
    }
    if (received == "First Subscriber") {
      node.RemoveSubscriber(topic);
      node.RemovePublisher(topic);
      subscribed = false;
      // Handled: the disconnect callback clears it too, but after its own
      // delay, and a second removal would take away the new endpoints.
      std::lock_guard lock(shared->mu);
      if (shared->received == "First Subscriber") {
        shared->received.clear();
      }
      continue;
    }
    if (received == "Second Subscriber") {
      if (publisherName != node.QualifiedName()) {
        t.Error("Wrong message event", publisherName);
      }
      return;
    }
    t.Error("Failed callback", received);
    return;
  }
  t.Error("Node test failed");
}

}  // namespace

void RTTest(TestHandle& t) {
  Run(t, "/roswire");
  Run(t, "/ns/roswire");
}

}  // namespace tarvo::ros::libtest::pubsub
