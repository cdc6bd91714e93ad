/*
 * Keeps a progress report of one mission, with its steps, errors and metadata, as a value in the
 * flow's globals, and offers script functions that update it. A start call stores a fresh report;
 * later calls copy the stored one out, change the copy and store it again under one lock. Step
 * calls act on the step at the end of a tracker of open steps, so steps can nest. The report is
 * written as JSON through an encoder registered together with its opaque type.
 */
#include "internal/flow/providers/native/reporting/reporting.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "corelib-shared/time/clock.h"
#include "corelib/randomid/randomid.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/packages.h"
#include "internal/flow/types/json.h"

namespace tarvo::flow::providers::native {
namespace reporting {

using types::Value;
using types::ValueMap;

void Step::AddMetadata(const ValueMap& metadata) {
  for (const auto& [k, v] : metadata) {
    Metadata[k] = v;
  }
}

// Adding an id again replaces its earlier metadata; the two maps are not merged.
void Step::AddDataUUID(const std::string& id, ValueMap metadata) { DataUUIDs[id] = std::move(metadata); }

// Optional fields are left out while they hold their empty value, and a time of 0 counts as not
// set. A step that is still running therefore has stepStartTime but no stepEndTime.
Result<std::string> Step::MarshalJSON() const {
  ValueMap object;
  object["name"] = Value::Of(Name);
  object["succeeded"] = Value::Of(Succeeded);
  if (StepStartTime != 0) {
    object["stepStartTime"] = Value::Of(StepStartTime);
  }
  if (StepEndTime != 0) {
    object["stepEndTime"] = Value::Of(StepEndTime);
  }
  if (!DataUUIDs.empty()) {
    ValueMap data;
    for (const auto& [id, meta] : DataUUIDs) {
      data[id] = Value::MapOf(meta);
    }
    object["dataUUIDs"] = Value::MapOf(std::move(data));
  }
  if (!StepUUID.empty()) {
    object["uuid"] = Value::Of(StepUUID);
  }
  if (!ErrorMsg.empty()) {
    object["error"] = Value::Of(ErrorMsg);
  }
  if (!ErrorID.empty()) {
    object["errorID"] = Value::Of(ErrorID);
  }
  // Metadata goes in last and at the top level of the step's object, beside the built-in fields.
  // An entry with the key "name" thus takes the place of the step's own name in the output. The
  // mission's metadata differs: it sits under its own "metadata" key.
  for (const auto& [k, v] : Metadata) {
    object[k] = v;
  }
  return types::ToJSONText(Value::MapOf(std::move(object)));
}

// Starts a step and makes it the current one. The new id goes both into the step and onto the end
// of the tracker, which is how GetCurrentStep finds it again. The id is made first, so a failure
// there leaves the report unchanged.
Status MissionReport::AddStep(const std::string& name, std::int64_t now) {
  auto id = randomid::NewUUID();
  if (!id) {
    return Fail(id.error());
  }
  Step step;
  step.Name = name;
  step.StepStartTime = now;
  step.StepUUID = *id;
  Steps.push_back(std::move(step));
  CurrentStepTracker.push_back(*id);
  return Ok();
}

void MissionReport::AddMetadata(const ValueMap& metadata) {
  for (const auto& [k, v] : metadata) {
    Metadata[k] = v;
  }
}

// The current step is the last id in the tracker, matched against Steps by uuid. After starting A
// and then B the tracker is [A, B] and B is current; once B ends, A is current again. The returned
// pointer points into Steps, so adding a step can invalidate it.
Result<Step*> MissionReport::GetCurrentStep() {
  if (CurrentStepTracker.empty()) {
    return Fail("no current step initialized in report");
  }
  const std::string& current = CurrentStepTracker.back();
  for (Step& step : Steps) {
    if (step.StepUUID == current) {
      return &step;
    }
  }
  return Fail("no current step found matching current step uuid: {}", current);
}

// Closes the current step by dropping the last id; the step itself stays in Steps. An empty
// tracker is left as it is.
void MissionReport::TrimCurrentStepTracker() {
  if (!CurrentStepTracker.empty()) {
    CurrentStepTracker.pop_back();
  }
}

// Joins the text by hand, because each step already arrives as finished JSON and can be spliced
// into the array. A report named "m" with no steps, Succeeded false and the rest empty gives
// {"name":"m","steps":[],"succeeded":false}.
Result<std::string> MissionReport::MarshalJSON() const {
  auto text = [](const Value& v) { return types::ToJSONText(v); };
  std::string out = "{\"name\":" + *text(Value::Of(Name)) + ",\"steps\":[";
  for (std::size_t i = 0; i < Steps.size(); ++i) {
    auto step = Steps[i].MarshalJSON();
    if (!step) {
      return Fail(step.error());
    }
    out += (i == 0 ? "" : ",") + *step;
  }
  out += std::string("],\"succeeded\":") + (Succeeded ? "true" : "false");
  if (MissionStartTime != 0) {
    out += ",\"missionStartTime\":" + std::to_string(MissionStartTime);
  }
  if (MissionEndTime != 0) {
    out += ",\"missionEndTime\":" + std::to_string(MissionEndTime);
  }
  if (!ErrorID.empty()) {
    out += ",\"errorID\":" + *text(Value::Of(ErrorID));
  }
  if (!ErrorMsg.empty()) {
    out += ",\"error\":" + *text(Value::Of(ErrorMsg));
  }
  if (!CurrentStepTracker.empty()) {
    out += ",\"currentStepTracker\":" + *text(Value::StringListOf(CurrentStepTracker));
  }
  if (!Metadata.empty()) {
    // The values here come from scripts, so a failed encoding is passed on as the error of the
    // whole report.
    auto meta = text(Value::MapOf(Metadata));
    if (!meta) {
      return Fail(meta.error());
    }
    out += ",\"metadata\":" + *meta;
  }
  return out + "}";
}

types::Type MissionReportType() {
  // The report travels in the globals snapshot and the blackboard's
  // answers, so the JSON encoder learns its form with the type.
  static const types::Type type = [] {
    types::Type t = types::NewOpaqueType("*MissionReport", "ptr");
    types::RegisterOpaqueJSON(t, [](const void* report) {
      return static_cast<const MissionReport*>(report)->MarshalJSON();
    });
    return t;
  }();
  return type;
}

// The stored object is const: a change to the report means storing a new value, not editing the
// one that others may still hold.
Value ReportValue(MissionReport report) {
  return Value::OfOpaque(MissionReportType(), std::make_shared<const MissionReport>(std::move(report)));
}

// Returns a copy the caller owns and may edit freely, or null when the value does not yield a
// report of this type.
std::unique_ptr<MissionReport> ReportFromValue(const Value& value) {
  auto held = value.opaque<MissionReport>(MissionReportType());
  return held == nullptr ? nullptr : std::make_unique<MissionReport>(*held);
}

}  // namespace reporting

namespace {

using reporting::MissionReport;
using reporting::Step;
using types::Value;
using types::ValueMap;

// Nanoseconds since the clock's epoch as a whole number: 1.5 seconds becomes 1500000000.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now().time_since_epoch()).count();
}

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "mission_reporter"; }
  Status RegisterEntrypoints() override;

 private:
  // The report as stored, or why it cannot be read (wrapped once by the
  // caller, as every report function does).
  Result<MissionReport> Read() {
    auto value = Ld->GetGlobal(reporting::kMissionReportKey);
    if (!value) {
      return Fail(value.error(), "error getting mission report from blackboard");
    }
    // Without an earlier report_mission_start there is nothing to change, so the other report
    // functions fail here.
    if (value->absent()) {
      return Fail("mission report not initialized");
    }
    auto report = reporting::ReportFromValue(*value);
    if (report == nullptr) {
      return Fail("unable to extract mission report from blackboard");
    }
    return std::move(*report);
  }

  // One read-change-write of the stored report. Calls of one flow instance
  // are serialised, so parallel flow threads cannot lose each other's
  // changes.
  Status Change(const std::function<Status(MissionReport&)>& change) {
    const std::lock_guard lock(mu_);
    auto report = Read();
    if (!report) {
      return Fail(report.error(), "error getting mission report from blackboard");
    }
    // The change worked on a copy, so returning here leaves the stored report as it was, even if
    // the copy was already partly edited.
    if (Status s = change(*report); !s) {
      return s;
    }
    // The write happens with the lock still held; releasing it earlier would let another call read
    // the old report and overwrite this change.
    return Ld->SetGlobal(reporting::kMissionReportKey, reporting::ReportValue(std::move(*report)));
  }

  // A change of the current step.
  Status ChangeStep(const std::function<void(MissionReport&, Step&)>& change) {
    return Change([&](MissionReport& report) -> Status {
      auto step = report.GetCurrentStep();
      if (!step) {
        return Fail(step.error(), "error getting current step");
      }
      // The step reference points into the report passed beside it. A change may trim the tracker,
      // which leaves Steps alone, but must not use the reference after adding a step.
      change(report, **step);
      return Ok();
    });
  }

  // With an id, both the id and the message replace what the report held. Without one, the message
  // is put in front of the existing text and the old ErrorID stays: "upload failed" on top of
  // "timeout" gives "upload failed; timeout". An empty message without an id leaves the error
  // fields untouched, but the mission is still marked failed and given an end time.
  Status MissionFailure(const std::string& message, const std::string& id) {
    return Change([&](MissionReport& r) {
      r.Succeeded = false;
      if (!id.empty()) {
        r.ErrorID = id;
        r.ErrorMsg = message;
      } else if (!message.empty()) {
        r.ErrorMsg = message + "; " + r.ErrorMsg;
      }
      r.MissionEndTime = NowNanos();
      return Ok();
    });
  }

  // Ends the current step as failed and copies its error to the mission, so a later MissionFailure
  // without an id can add to that text. An empty id also clears the mission's earlier ErrorID. The
  // mission's Succeeded flag and end time are not touched, so the flow can carry on after a failed
  // step.
  Status StepError(const std::string& message, const std::string& id) {
    return ChangeStep([&](MissionReport& r, Step& s) {
      s.StepEndTime = NowNanos();
      s.Succeeded = false;
      s.ErrorMsg = message;
      s.ErrorID = id;
      r.ErrorMsg = message;
      r.ErrorID = id;
      r.TrimCurrentStepTracker();
    });
  }

  // Recursive: an update callback of the key (run by the write, on this
  // thread) may itself report: a wait node watching the report runs its flow
  // from that callback. It guards no member, only the read-change-write of
  // the stored report; the analysis has no recursive capability, so it stays
  // a std::recursive_mutex.
  std::recursive_mutex mu_;
};

Status Def::RegisterEntrypoints() {
  // Needs the object to be owned by a shared_ptr already, which the package factory sees to. The
  // handlers capture self and so keep the definition, with its mutex, alive as long as they exist.
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  std::vector<std::pair<const char*, NativeFunction>> fns;
  fns.emplace_back("reporting.report_mission_start", Native([self](const Context&, std::string name) -> Status {
                     // Takes the lock directly instead of going through Change, which fails when
                     // no report is stored yet. A second start replaces the earlier report
                     // together with its steps and metadata.
                     const std::lock_guard lock(self->mu_);
                     MissionReport report;
                     report.Name = std::move(name);
                     report.MissionStartTime = NowNanos();
                     return self->Ld->SetGlobal(reporting::kMissionReportKey, reporting::ReportValue(std::move(report)));
                   }));
  fns.emplace_back("reporting.report_mission_success", Native([self](const Context&) -> Status {
                     return self->Change([](MissionReport& r) {
                       r.Succeeded = true;
                       r.MissionEndTime = NowNanos();
                       // Errors copied up from failed steps are dropped from the mission here; the
                       // steps keep their own.
                       r.ErrorID.clear();
                       r.ErrorMsg.clear();
                       return Ok();
                     });
                   }));
  fns.emplace_back("reporting.report_mission_failure", Native([self](const Context&, std::string message) -> Status {
                     return self->MissionFailure(message, "");
                   }));
  fns.emplace_back("reporting.report_mission_failure_with_id",
                   Native([self](const Context&, std::string message, std::string id) -> Status {
                     return self->MissionFailure(message, id);
                   }));
  fns.emplace_back("reporting.report_step_start", Native([self](const Context&, std::string name) -> Status {
                     // The time is taken inside the change, after the lock is held, so waiting for
                     // another call does not count towards the step.
                     return self->Change([&](MissionReport& r) { return r.AddStep(name, NowNanos()); });
                   }));
  fns.emplace_back("reporting.report_step_success", Native([self](const Context&) -> Status {
                     return self->ChangeStep([](MissionReport& r, Step& s) {
                       s.StepEndTime = NowNanos();
                       s.Succeeded = true;
                       // Trimming makes the enclosing step current again, if there is one.
                       r.TrimCurrentStepTracker();
                     });
                   }));
  fns.emplace_back("reporting.report_step_error", Native([self](const Context&, std::string message) -> Status {
                     return self->StepError(message, "");
                   }));
  fns.emplace_back("reporting.report_step_error_with_id",
                   Native([self](const Context&, std::string message, std::string id) -> Status {
                     return self->StepError(message, id);
                   }));
  fns.emplace_back("reporting.report_step_data", Native([self](const Context&, std::string id) -> Status {
                     return self->ChangeStep([&](MissionReport&, Step& s) { s.AddDataUUID(id, {}); });
                   }));
  fns.emplace_back("reporting.report_step_data_with_meta",
                   Native([self](const Context&, std::string id, ValueMap meta) -> Status {
                     return self->ChangeStep([&](MissionReport&, Step& s) { s.AddDataUUID(id, meta); });
                   }));
  fns.emplace_back("reporting.report_step_metadata", Native([self](const Context&, ValueMap meta) -> Status {
                     return self->ChangeStep([&](MissionReport&, Step& s) { s.AddMetadata(meta); });
                   }));
  fns.emplace_back("reporting.report_step_metadata_pair",
                   Native([self](const Context&, std::string key, Value value) -> Status {
                     return self->ChangeStep([&](MissionReport&, Step& s) { s.AddMetadata({{key, value}}); });
                   }));
  fns.emplace_back("reporting.report_mission_metadata", Native([self](const Context&, ValueMap meta) -> Status {
                     return self->Change([&](MissionReport& r) {
                       r.AddMetadata(meta);
                       return Ok();
                     });
                   }));
  fns.emplace_back("reporting.report_mission_metadata_pair",
                   Native([self](const Context&, std::string key, Value value) -> Status {
                     return self->Change([&](MissionReport& r) {
                       r.AddMetadata({{key, value}});
                       return Ok();
                     });
                   }));
  for (auto& [name, fn] : fns) {
    // Registration stops at the first name that fails; those before it have already been handed
    // over.
    if (auto registered = RegisterCallable(nullptr, name, std::move(fn)); !registered) {
      return Fail(registered.error(), "error registering callable: {}", name);
    }
  }
  return Ok();
}

}  // namespace

// The factory makes a new Def on each call, so the lock is not shared between definitions.
NativePackage ReportingPackage() {
  return NativePackage{"mission_reporter", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native
