// The node of one self-test: made from the process's arguments, shut down
// when the test ends. Not for use outside roswire/libtest.
#pragma once

#include <memory>
#include <string_view>

#include "corelib/core/error.h"
#include "roswire/libtest/rttest.h"
#include "roswire/ros/node.h"

namespace tarvo::ros::libtest {

class TestNode {
 public:
  // The node, or why it could not be made.
  static Result<TestNode> Make(std::string_view name) {
    Result<std::unique_ptr<Node>> made = newDefaultNode(name, ProcessArguments());
    if (!made) {
      return Fail(made.error());
    }
    return TestNode(std::move(*made));
  }
  TestNode(TestNode&&) = default;
  TestNode& operator=(TestNode&&) = delete;
  ~TestNode() {
    if (node_ != nullptr) {
      node_->Shutdown();
    }
  }
  Node& operator*() const { return *node_; }

 private:
  explicit TestNode(std::unique_ptr<Node> node) : node_(std::move(node)) {}
  std::unique_ptr<Node> node_;
};

}  // namespace tarvo::ros::libtest
