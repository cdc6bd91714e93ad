// The robot's body lease, as the robot double serves it: one lease on
// "body", which a TakeLease takes from whoever holds it (the agent, or an
// operator's tablet that the test lets take it), and which only its holder
// may retain and return.
//
//   auto lease = LeaseModel::Install(*robot);
//   ... the agent takes, retains and returns the lease ...
//   lease->TabletTakes();          // the agent's next retention is refused
//   EXPECT_EQ(lease->Holder(), "tablet");
//
// Every TakeLease starts a new robot number (the first of the sequence) and
// names its taker; a RetainLease or ReturnLease of a lease whose sequence is
// older than the newest the double has seen for the current robot number,
// or of another robot number, is refused with the status kRefused (a number
// the lease schema does not name). A lease is older than another when, at
// the first level where they differ, its number is smaller. Thread-safe; it lives as long as the
// handlers it installs (they share it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bosdyn::api {
class Lease;
}  // namespace bosdyn::api

namespace tarvo::testing {

class RobotDouble;

class LeaseModel {
 public:
  // The status of a refused retention or return.
  static constexpr int kRefused = 7;
  // The client name the double gives a TakeLease.
  static constexpr const char* kAgentName = "agent";
  static constexpr const char* kTabletName = "tablet";

  // Serves LeaseService on robot through handlers.
  static std::shared_ptr<LeaseModel> Install(RobotDouble& robot);

  // An operator's tablet takes the lease.
  void TabletTakes();
  // Whether TakeLease is answered with a status other than OK (kRefused).
  void RefuseTakes(bool refuse);

  // The robot's check of a lease a service is called with: whether it is
  // the holder's current lease, not older than any lease used so far (a
  // lease and its subleases are not older than one another); a newer one
  // is the newest from then on. Services that take a lease check it here
  // (for example MissionRunnerModel::FollowLease).
  bool Use(const bosdyn::api::Lease& lease);

  // The holder's name ("" when nobody holds the lease).
  std::string Holder() const;
  // The newest sequence seen for the current robot number.
  std::vector<std::uint32_t> Newest() const;
  // Retentions accepted since the last take.
  int Retained() const;
  int Returned() const;

  struct State;
  explicit LeaseModel(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::testing
