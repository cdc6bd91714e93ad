// Run-time self-tests of the ROS library against the robot's live ROS
// environment: message types built at run time with their wire, JSON and
// schema forms; a publish/subscribe round trip of a run-time type; the
// parameter server; and the publishers' connect callbacks and message
// events, with and without a node namespace.
//
//   ros::libtest::TestHandle t;
//   ros::libtest::bytes::RTTest(t);
//   if (t.Failed()) { ... t.Failures() ... }
//
// The tests that need a node make their own, from the process's command
// line (and the ROS environment), with interrupt handling on, and shut it
// down before they return. Outcomes are only recorded in the handle.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"

namespace tarvo::ros::libtest {

class TestHandle {
 public:
  // Records a failure: the values in their text form, joined with single
  // spaces. The test goes on unless it stops itself.
  template <class... Values>
  void Error(const Values&... values) {
    std::string text;
    (Append(text, values), ...);
    Record(std::move(text));
  }
  // Records a failure from a format.
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Record(fmt::format(format, std::forward<Args>(args)...));
  }
  bool Failed() const;
  // What was recorded, in order.
  std::vector<std::string> Failures() const;

 private:
  template <class V>
  static void Append(std::string& text, const V& value) {
    if (!text.empty()) {
      text += ' ';
    }
    if constexpr (std::is_same_v<V, core::Error>) {
      text += value.what();
    } else {
      text += fmt::format("{}", value);
    }
  }
  void Record(std::string text);

  mutable core::Mutex mu_;
  std::vector<std::string> failures_ TARVO_GUARDED_BY(mu_);
};

// The process's own arguments, without the program's name: what the tests
// give their nodes.
std::vector<std::string> ProcessArguments();

namespace bytes {
// The wire, JSON and schema forms of geometry_msgs/Twist and Vector3; no
// network.
void RTTest(TestHandle& t);
}  // namespace bytes

namespace dynamicmessage {
// std_msgs/String built at run time, published on "/chatter" and received
// back by the same node "/roswire" within 500 ms.
void RTTest(TestHandle& t);
}  // namespace dynamicmessage

namespace params {
// HasParam, SearchParam and GetParam of "/rosdistro"; setting, reading
// back and deleting "/test_param". Every step runs.
void RTTest(TestHandle& t);
}  // namespace params

namespace pubsub {
// The connect callback and message events through the compiled
// std_msgs/String, first as "/roswire", then as "/ns/roswire".
void RTTest(TestHandle& t);
}  // namespace pubsub

}  // namespace tarvo::ros::libtest
