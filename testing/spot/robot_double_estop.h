// The robot's E-Stop system, as the robot double serves it.
//
// The robot holds one active configuration (a list of endpoint slots, each
// with a role and its timeouts) and the endpoints registered into it. Motors
// may run only while every slot of the active configuration has a registered
// endpoint whose last valid check-in is within its timeout and asked for
// ESTOP_LEVEL_NONE; a check-in at ESTOP_LEVEL_CUT, or a missed timeout, cuts
// motor power. A check-in is valid when its response is the bitwise
// complement of the last challenge the double gave that endpoint; every
// check-in gets a new challenge. Times are on the steady clock, so a test's
// manual clock moves them.
//
//   auto estop = EstopModel::Install(*robot);
//   estop->SetConfig({{"PDB_rooted", 9s, 13s}});
//   ... the agent registers and checks in ...
//   EXPECT_TRUE(estop->MotorsMayRun());
//
// Answers follow the robot's rules: a configuration write while motor power
// is on is STATUS_MOTORS_ON; a registration or deregistration naming another
// configuration is STATUS_CONFIG_MISMATCH; one whose target endpoint is not
// the one holding the slot is STATUS_ENDPOINT_MISMATCH; a check-in of an
// unknown endpoint is STATUS_ENDPOINT_UNKNOWN. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/core/clock.h"

namespace tarvo::testing {

class RobotDouble;

class EstopModel {
 public:
  struct Slot {
    std::string role;
    std::chrono::seconds timeout{9};
    std::chrono::seconds cut_power_timeout{13};
  };
  struct Endpoint {
    std::string unique_id;
    std::string role;
    std::string name;
  };

  static std::shared_ptr<EstopModel> Install(RobotDouble& robot);

  // Replaces the active configuration (none when slots is empty and
  // active is false); every registered endpoint is dropped.
  void SetConfig(const std::vector<Slot>& slots, bool active = true);
  std::string ConfigId() const;
  std::vector<Slot> Config() const;
  // Registers an endpoint of another operator under role, checking in once
  // at ESTOP_LEVEL_NONE now; gives its unique id.
  std::string RegisterOther(const std::string& role, const std::string& name);
  // Whether motor power is on (a configuration write is then refused).
  void SetMotorsPowered(bool on);

  std::vector<Endpoint> Endpoints() const;
  bool MotorsMayRun() const;
  // Valid check-ins at ESTOP_LEVEL_CUT received so far.
  int CutCheckIns() const;
  // Called (without the model's lock) on each valid check-in at
  // ESTOP_LEVEL_CUT.
  void OnCut(std::function<void()> observer);

  struct State;
  explicit EstopModel(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::testing
