// The dynamic-message test: a run-time std_msgs/String published and
// received back by the same node through the master.

#include <atomic>
#include <thread>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "roswire/libtest/rttest.h"
#include "roswire/libtest/test_node.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/node.h"

namespace tarvo::ros::libtest::dynamicmessage {

// A second thread publishes and spins the node while this one waits for the first text to arrive.
// Another publisher on "/chatter" can make the test fail, since the first text received is the one
// compared.
void RTTest(TestHandle& t) {
  Result<TestNode> made = TestNode::Make("/roswire");
  if (!made) {
    t.Error("error instantiating node; ", made.error());
    return;
  }
  Node& node = **made;

  Result<DynamicMessageType> type = NewDynamicMessageTypeLiteral("std_msgs/String");
  if (!type) {
    t.Error("error creating dynamic message type: ", type.error());
    return;
  }
  const auto shared = std::make_shared<const DynamicMessageType>(*type);
  std::shared_ptr<DynamicMessage> message = type->NewDynamicMessage();
  // Stored as a std::string because the subscriber's callback asks for exactly that alternative; a
  // text held as another type would be skipped there and end in the timeout.
  message->Data()["data"] = std::string("hello world");

  Result<std::shared_ptr<Publisher>> pub = node.NewPublisher("/chatter", shared);
  if (!pub) {
    t.Error("failed to make publisher with dynamic message type");
    return;
  }
  // One slot: a text that finds it full is dropped.
  auto received = std::make_shared<core::Channel<std::string>>(1);
  (void)node.NewSubscriber("/chatter", shared,
                           std::function<void(const std::shared_ptr<Message>&)>([received](const std::shared_ptr<Message>& m) {
                             // A null message or one of another type gives a null pointer here and
                             // is ignored.
                             const auto* dm = dynamic_cast<const DynamicMessage*>(m.get());
                             if (dm == nullptr) {
                               return;
                             }
                             const auto it = dm->Data().find("data");
                             if (it != dm->Data().end()) {
                               if (const auto* text = std::get_if<std::string>(&it->second)) {
                                 (void)received->try_send(*text);
                               }
                             }
                           }));

  std::atomic<bool> stop{false};
  // Publishes over and over, as a message sent before the subscription has connected may reach
  // nobody. The lambda holds this function's locals by reference, so no return may be added
  // between here and the join.
  std::thread publishing([&] {
    while (!stop.load() && node.OK()) {
      (*pub)->Publish(*message);
      node.SpinOnce();
    }
  });
  // Bounds the wait to 500 ms, connecting included; receive then gives no value.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(500));
  std::optional<std::string> got = received->receive(ctx);
  if (!got) {
    t.Error("timeout waiting for rx");
  } else if (*got != "hello world") {
    t.Error("rx mismatch:", *got, "vs", "hello world");
  }
  // The flag must be set before the join, or the loop would run on while the node is OK. The join
  // comes before the node and the publisher are destroyed, and a std::thread destroyed while still
  // joinable would end the process.
  stop.store(true);
  publishing.join();
}

}  // namespace tarvo::ros::libtest::dynamicmessage
