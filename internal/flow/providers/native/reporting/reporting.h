// Mission reports: the record a flow keeps under "missionReport" in its
// blackboard while it reports a mission's progress ("reporting.*").
//
// The stored value is a MissionReport of MissionReportType(), immutable like
// every stored value: ReportFromValue gives a copy (its steps copies too), so
// changing it cannot change the stored report until it is stored again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "internal/flow/types/value.h"

namespace tarvo::flow::providers::native::reporting {

inline constexpr const char* kMissionReportKey = "missionReport";

struct Step {
  std::string Name;
  bool Succeeded = false;
  std::int64_t StepStartTime = 0;
  std::int64_t StepEndTime = 0;
  std::map<std::string, types::ValueMap> DataUUIDs;
  std::string StepUUID;
  std::string ErrorMsg;
  std::string ErrorID;
  types::ValueMap Metadata;

  void AddMetadata(const types::ValueMap& metadata);
  void AddDataUUID(const std::string& id, types::ValueMap metadata);
  // One flat object: the fields that are set, then the metadata entries at
  // the same level (replacing a field of the same key), keys ascending.
  Result<std::string> MarshalJSON() const;
};

struct MissionReport {
  std::string Name;
  std::vector<Step> Steps;
  bool Succeeded = false;
  std::int64_t MissionStartTime = 0;
  std::int64_t MissionEndTime = 0;
  std::string ErrorID;
  std::string ErrorMsg;
  std::vector<std::string> CurrentStepTracker;
  types::ValueMap Metadata;

  // Appends a new step (started now, with a fresh UUID) and makes it current.
  Status AddStep(const std::string& name, std::int64_t now);
  void AddMetadata(const types::ValueMap& metadata);
  // The innermost open step.
  Result<Step*> GetCurrentStep();
  void TrimCurrentStepTracker();
  // Keys in field order; "name", "steps" and "succeeded" always, the others
  // only when set.
  Result<std::string> MarshalJSON() const;
};

types::Type MissionReportType();
types::Value ReportValue(MissionReport report);
// A copy of the report a value holds, or null for another value.
std::unique_ptr<MissionReport> ReportFromValue(const types::Value& value);

}  // namespace tarvo::flow::providers::native::reporting
