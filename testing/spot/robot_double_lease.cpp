/*
 * Plays the robot's side of a single "body" lease. A take, by the agent's call or by the tablet,
 * starts a new robot number, and the retain, return and Use paths then pass the presented lease
 * through one shared check. That check also remembers the newest sequence seen, so accepting a
 * lease on one path can make an older one fail on another. The handlers and the model share one
 * State, guarded by its mutex.
 */
#include "testing/spot/robot_double_lease.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bosdyn/api/lease.pb.h"
#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {

// After the first take, newest begins with robot_number: Take sets it so, and Current accepts only
// sequences that start with that number.
struct LeaseModel::State {
  core::Mutex mu;
  std::uint32_t robot_number TARVO_GUARDED_BY(mu) = 0;
  std::string holder TARVO_GUARDED_BY(mu);
  std::vector<std::uint32_t> newest TARVO_GUARDED_BY(mu);
  int retained TARVO_GUARDED_BY(mu) = 0;
  int returned TARVO_GUARDED_BY(mu) = 0;
  bool refuse_takes TARVO_GUARDED_BY(mu) = false;

  // Needs no consent from the present holder. After a second take newest is {2}, so leases
  // starting with 1 are refused from then on. Only the retained count restarts; returned runs on.
  void Take(const std::string& name) TARVO_REQUIRES(mu) {
    ++robot_number;
    holder = name;
    newest = {robot_number};
    retained = 0;
  }

  // Whether lease is the current lease, not older than any use seen; a
  // newer one becomes the newest. A lease is older than another when, at the
  // first level where they differ, its number is smaller; a lease and its
  // subleases are not older than one another.
  bool Current(const bosdyn::api::Lease& lease) TARVO_REQUIRES(mu) {
    // The holder test also covers the time before any take, when robot_number is 0 and a sequence
    // starting with 0 would otherwise match.
    if (holder.empty() || lease.resource() != "body" || lease.sequence_size() == 0 ||
        lease.sequence(0) != robot_number) {
      return false;
    }
    const std::vector<std::uint32_t> seq(lease.sequence().begin(), lease.sequence().end());
    // Stops at the first difference or at the end of the shorter sequence. With newest {3,2}:
    // {3,1} is refused, {3,4} is accepted and becomes newest, {3} is accepted but leaves newest
    // alone, and {3,2,1} is accepted as a sublease and becomes newest.
    const auto [mine, seen] = std::mismatch(seq.begin(), seq.end(), newest.begin(), newest.end());
    if (mine != seq.end() && seen != newest.end()) {
      if (*mine < *seen) {
        return false;
      }
      newest = seq;
    } else if (seen == newest.end()) {
      newest = seq;
    }
    return true;
  }
};

std::shared_ptr<LeaseModel> LeaseModel::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  robot.Handle("/bosdyn.api.LeaseService/TakeLease", [state](const RobotDouble::Call& call) {
    bosdyn::api::TakeLeaseRequest request;
    (void)call.Request(request);
    bosdyn::api::TakeLeaseResponse response;
    const core::MutexLock held(state->mu);
    // A refused take changes nothing, so the present holder keeps the lease.
    if (state->refuse_takes || request.resource() != "body") {
      response.set_status(static_cast<bosdyn::api::TakeLeaseResponse::Status>(kRefused));
      return RobotDouble::Reply::Of(response);
    }
    state->Take(kAgentName);
    response.set_status(bosdyn::api::TakeLeaseResponse::STATUS_OK);
    auto* lease = response.mutable_lease();
    lease->set_resource("body");
    lease->set_epoch("epoch-1");
    lease->add_sequence(state->robot_number);
    lease->add_client_names(kAgentName);
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.LeaseService/RetainLease", [state](const RobotDouble::Call& call) {
    bosdyn::api::RetainLeaseRequest request;
    (void)call.Request(request);
    bosdyn::api::RetainLeaseResponse response;
    const core::MutexLock held(state->mu);
    // Not a pure test: retaining with a newer sequence also advances newest.
    if (state->Current(request.lease())) {
      ++state->retained;
      response.mutable_lease_use_result()->set_status(bosdyn::api::LeaseUseResult::STATUS_OK);
    } else {
      response.mutable_lease_use_result()->set_status(static_cast<bosdyn::api::LeaseUseResult::Status>(kRefused));
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.LeaseService/ReturnLease", [state](const RobotDouble::Call& call) {
    bosdyn::api::ReturnLeaseRequest request;
    (void)call.Request(request);
    bosdyn::api::ReturnLeaseResponse response;
    const core::MutexLock held(state->mu);
    if (state->Current(request.lease())) {
      ++state->returned;
      // With no holder, checks fail until the next take, so returning the same lease twice counts
      // once. robot_number is kept, so the next take still gets a fresh number.
      state->holder.clear();
      response.set_status(bosdyn::api::ReturnLeaseResponse::STATUS_OK);
    } else {
      response.set_status(static_cast<bosdyn::api::ReturnLeaseResponse::Status>(kRefused));
    }
    return RobotDouble::Reply::Of(response);
  });
  // The handlers captured their own copies of the pointer, so moving this one away is harmless.
  return std::make_shared<LeaseModel>(std::move(state));
}

bool LeaseModel::Use(const bosdyn::api::Lease& lease) {
  const core::MutexLock held(state_->mu);
  return state_->Current(lease);
}

void LeaseModel::TabletTakes() {
  const core::MutexLock held(state_->mu);
  // Goes straight to Take, so RefuseTakes does not hold the tablet back.
  state_->Take(kTabletName);
}

void LeaseModel::RefuseTakes(bool refuse) {
  const core::MutexLock held(state_->mu);
  state_->refuse_takes = refuse;
}

std::string LeaseModel::Holder() const {
  const core::MutexLock held(state_->mu);
  return state_->holder;
}

std::vector<std::uint32_t> LeaseModel::Newest() const {
  const core::MutexLock held(state_->mu);
  return state_->newest;
}

int LeaseModel::Retained() const {
  const core::MutexLock held(state_->mu);
  return state_->retained;
}

// Counts over the model's whole life, unlike Retained.
int LeaseModel::Returned() const {
  const core::MutexLock held(state_->mu);
  return state_->returned;
}

}  // namespace tarvo::testing
