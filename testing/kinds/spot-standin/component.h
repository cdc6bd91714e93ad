// The kind "spot-standin" for tests: a stand-in for the Spot component (run
// it under the instance name "spot") that answers the nine services an
// Autowalk run uses, with their request forms and refusal texts:
//
//   "estop/register", "lease/acquire"        no payload read
//   "autowalk/compile", "autowalk/load"      {"walk": base64 of a walk in wire form}
//   "autowalk/startAutowalk"                 no payload
//   "docking/getDockingState"                {"dock_state": {"status": 1 docked / 3 undocked}}
//   "docking/undock"                         no payload; the robot is then undocked
//   "docking/dock"                           a non-empty JSON object; the robot is then docked
//   "graphnav/localizeToNearestFiducial"     no payload
//
// and "test/mark", for a flow to mark a point of its run: it answers once
// the test has released it (one token on marks per call). Every call is recorded in order with its payload, every walk
// it is given is decoded, and a test may refuse a service with a cause or
// hold it until the call's context ends.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::spot_standin {

inline constexpr const char* kKind = "spot-standin";

struct Record {
  struct Call {
    std::string service;
    std::string payload;
  };
  core::Mutex mu;
  std::vector<Call> calls TARVO_GUARDED_BY(mu);
  // The wire form of every walk compiled or loaded, in order, with the
  // service that got it.
  std::vector<Call> walks TARVO_GUARDED_BY(mu);
  bool docked TARVO_GUARDED_BY(mu) = false;
  // Services refused with the cause given.
  std::map<std::string, std::string> refuse TARVO_GUARDED_BY(mu);
  // A service that waits for its call's context to end, and how many calls
  // wait in it now.
  std::string hold TARVO_GUARDED_BY(mu);
  int holding TARVO_GUARDED_BY(mu) = 0;
  // One token lets one "test/mark" call answer.
  const std::shared_ptr<core::Channel<int>> marks = std::make_shared<core::Channel<int>>();

  std::vector<std::string> Services() {
    const core::MutexLock lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      out.push_back(c.service);
    }
    return out;
  }
  std::vector<Call> Walks() {
    const core::MutexLock lock(mu);
    return walks;
  }
  void Clear() {
    const core::MutexLock lock(mu);
    calls.clear();
    walks.clear();
  }
  void SetDocked(bool d) {
    const core::MutexLock lock(mu);
    docked = d;
  }
  void Refuse(const std::string& service, std::string cause) {
    const core::MutexLock lock(mu);
    refuse[service] = std::move(cause);
  }
  void Hold(std::string service) {
    const core::MutexLock lock(mu);
    hold = std::move(service);
  }
  int Holding() {
    const core::MutexLock lock(mu);
    return holding;
  }
};

factory::DefinitionPtr Definition(std::shared_ptr<Record> record);

}  // namespace tarvo::kinds::spot_standin
