// A router over a FakeSocket of dock "D" and aircraft "A" with a
// RecordingComponent, for the tests of what the router feeds: the test
// delivers the dock's and the aircraft's reports and reads what was defined
// and sent. A fixture that wants time to stand still before the rig is built
// lists ManualClockFirst before SocketRig among its bases; a fixture of one
// property set derives from PropertiesRig.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/fake_socket_test_util.h"
#include "internal/dji/shared/recording_component_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::testing {

// A report of dock "D" carrying data.
inline nlohmann::json Message(nlohmann::json data) {
  return {{"tid", "t"}, {"bid", "b"}, {"timestamp", 1}, {"gateway", "D"}, {"data", std::move(data)}};
}

struct ManualClockFirst {
  ScopedManualClock clock;
};

struct SocketRig {
  SocketRig() : socket("D", "A") {
    auto made = router::New(cmpt, socket, nullptr);
    EXPECT_TRUE(made.has_value());
    router = *made;
  }

  // Whether the component has seen the event ("define <topic>", "remove
  // <topic>", ...).
  bool Has(const std::string& event) {
    for (const auto& e : cmpt->AllEvents()) {
      if (e == event) {
        return true;
      }
    }
    return false;
  }
  bool Defined(const std::string& topic) { return Has("define " + topic); }
  void Dock(nlohmann::json data) { socket.Deliver("thing/product/D/osd", Message(std::move(data))); }
  void DockState(nlohmann::json data) { socket.Deliver("thing/product/D/state", Message(std::move(data))); }
  void Aircraft(nlohmann::json data) { socket.Deliver("thing/product/A/osd", Message(std::move(data))); }
  // The values sent on exactly this topic, as JSON texts: the trees and the
  // ordered objects as the telemetry layer encodes them (a topic carries one
  // kind or the other, so each topic's values keep their order).
  std::vector<std::string> On(const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& sent : {cmpt->Sent(), cmpt->Objects()}) {
      for (const auto& [t, v] : sent) {
        if (t == topic) {
          out.push_back(v);
        }
      }
    }
    return out;
  }
  // How many sends went to topics under the prefix.
  std::size_t SentUnder(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& sent : {cmpt->Sent(), cmpt->Objects()}) {
      for (const auto& [t, v] : sent) {
        n += t.rfind(prefix, 0) == 0 ? 1 : 0;
      }
    }
    return n;
  }
  // Answers the next property set with the result for every field it sets;
  // gives the set's data, or null when the next publish is not a set.
  nlohmann::json AnswerSet(int result) {
    auto p = socket.NextPublished();
    if (!p || p->first != "thing/product/D/property/set") {
      return nullptr;
    }
    nlohmann::json data = p->second["data"];
    nlohmann::json reply = data;
    for (auto& [key, inner] : reply.items()) {
      if (inner.is_object()) {
        for (auto& [field, value] : inner.items()) {
          value = {{"result", result}};
        }
      } else {
        inner = {{"result", result}};
      }
    }
    socket.Deliver("thing/product/D/property/set_reply",
                   {{"tid", p->second["tid"]}, {"bid", p->second["bid"]}, {"gateway", "D"}, {"data", reply}});
    return data;
  }

  std::shared_ptr<RecordingComponent> cmpt = std::make_shared<RecordingComponent>();
  FakeSocket socket;
  std::shared_ptr<router::Router> router;
};

// A SocketRig under a manual clock with a property set P that the fixture
// builds into props and that runs on a task of its own until the fixture ends.
template <class P>
struct PropertiesRig : ManualClockFirst, SocketRig {
  ~PropertiesRig() { tasks.stop(); }
  // Runs the property set with run and waits until last_topic, the topic the
  // set defines last, is defined.
  void RunUntilDefined(void (P::*run)(const Context&), const std::string& last_topic) {
    tasks.spawn([p = props, run](const Context& c) { ((*p).*run)(c); });
    ASSERT_TRUE(::tarvo::testing::Eventually([&] { return Defined(last_topic); }));
  }

  std::shared_ptr<P> props;
  TaskGroup tasks{Context::Background()};
};

// Runs the manager of a fixture f (Start, tasks, status over a SocketRig)
// and checks the whole run: every topic defined once it has started,
// nothing sent before a reading, and once its task is stopped Start has
// returned Ok with every topic removed.
template <class Fixture>
void ExpectRunDefinesThenRemoves(Fixture& f, const std::vector<std::string>& topics) {
  f.Start();
  for (const auto& topic : topics) {
    EXPECT_TRUE(f.Has("define " + topic)) << topic;
  }
  EXPECT_TRUE(f.cmpt->Sent().empty()) << "nothing before the first reading";
  f.tasks.stop();
  ASSERT_TRUE(f.status.has_value());
  EXPECT_TRUE(f.status->has_value());
  for (const auto& topic : topics) {
    EXPECT_TRUE(f.Has("remove " + topic)) << topic;
  }
}

}  // namespace tarvo::dji::testing
