// The version gate of the Spot services and the redial rule.
#include "testing/kinds/spot-host/gates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "bosdyn/api/robot_id.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"

namespace tarvo::kinds::spot_host {
namespace {

using namespace std::chrono_literals;

// Returns an optional so that a table row can also hold nullopt, the robot that reports no
// version.
std::optional<bosdyn::api::SoftwareVersion> Version(int major, int minor, int patch) {
  bosdyn::api::SoftwareVersion v;
  v.set_major_version(major);
  v.set_minor_version(minor);
  v.set_patch_level(patch);
  return v;
}

TEST(VersionGate, OnlyTheFanServiceNeedsThreeTwoZero) {
  struct Case {
    std::optional<bosdyn::api::SoftwareVersion> robot;
    bool fan_offered;
  };
  // 3.10.0 would fail if versions were compared as text, where "3.10" sorts before "3.2". 2.9.9
  // and 4.0.0 show that the major number outranks the others.
  for (const auto& c : {Case{Version(3, 1, 9), false}, Case{Version(3, 2, 0), true}, Case{Version(3, 10, 0), true},
                        Case{Version(2, 9, 9), false}, Case{Version(4, 0, 0), true}, Case{std::nullopt, false}}) {
    const auto* robot = c.robot ? &*c.robot : nullptr;
    const std::string text = robot ? robot->ShortDebugString() : "none";
    auto out = std::make_shared<logging::MemoryOutput>();
    // A new output for each row keeps the entry counts below per row, and the level must be debug
    // because the gate logs nothing higher.
    const auto log = logging::Root().with_output(out).with_level(logging::Severity::kDebug);
    EXPECT_EQ(ServiceMeetsMinimumVersion("power/fan/setPower", robot, log), c.fan_offered) << text;
    EXPECT_TRUE(ServiceMeetsMinimumVersion("time/syncTime", robot, log)) << text;
    EXPECT_TRUE(ServiceMeetsMinimumVersion("directory/listServices", robot, log)) << text;
    // Only the listed service logs its check.
    const auto checked = testing::LogEntriesWith(*out, "versioning required for callable");
    // Three services were checked above, but just one entry may appear.
    ASSERT_EQ(checked.size(), 1u) << text;
    EXPECT_EQ(checked[0].value("serviceName", ""), "power/fan/setPower");
    EXPECT_EQ(checked[0].value("minimumVersion", ""), "3.2.0");
    EXPECT_EQ(testing::LogEntriesWith(*out, c.fan_offered ? "versioning requirements met for callable"
                                                          : "versioning requirements not met for callable")
                  .size(),
              1u)
        << text;
  }
}

// The gate reads no clock of its own, so the steps pass exact times and the test never sleeps.
TEST(RedialGate, AtMostOneRedialPerMinuteCountedFromTheStartAndTheLastAcceptedOne) {
  const time::TimePoint start{std::chrono::hours(1000)};
  RedialGate gate(start);
  struct Step {
    std::chrono::milliseconds at;
    bool accepted;
  };
  // The steps share one gate and depend on their order. 60 s is accepted and becomes the last
  // redial, so 119.999 s is 1 ms short and 120 s passes. The second 300 s is refused because no
  // time has passed since the first.
  for (const Step& s : {Step{59s, false}, Step{60s, true}, Step{61s, false}, Step{90s, false}, Step{119999ms, false},
                        Step{120s, true}, Step{300s, true}, Step{300s, false}}) {
    EXPECT_EQ(gate.Accept(start + s.at), s.accepted) << s.at.count() << " ms";
  }
}

}  // namespace
}  // namespace tarvo::kinds::spot_host
