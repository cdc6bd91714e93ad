#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dji/functions/json_fields.h"
#include "internal/dji/functions/wayline/wayline.h"
#include "internal/dji/object-storage/objectstorage.h"
#include "internal/dji/shared/whole_number.h"

namespace tarvo::dji::wayline {

namespace internal {
extern const std::pair<std::int64_t, std::string_view> kBreakReasons[];
extern const std::size_t kBreakReasonCount;
}  // namespace internal

using nlohmann::json;

namespace {

using fields::Read;

template <class T>
void ReadOptional(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return;
  }
  out = it->get<T>();
}

void RequireObject(const json& j, const char* what) {
  if (!j.is_object()) {
    throw json::type_error::create(302, std::string(what) + " must be an object", &j);
  }
}

const std::map<std::int64_t, std::string_view>& ReasonTable() {
  static const std::map<std::int64_t, std::string_view> table = [] {
    std::map<std::int64_t, std::string_view> m;
    for (std::size_t i = 0; i < internal::kBreakReasonCount; ++i) {
      m.emplace(internal::kBreakReasons[i].first, internal::kBreakReasons[i].second);
    }
    return m;
  }();
  return table;
}

// The platform's forms, built as a JSON tree (J = json) or as an ordered
// object (J = ordered_json) with the same members in the same order.
template <class J>
J BreakpointJson(const Breakpoint& b) {
  return J{{"index", b.Index}, {"state", b.State}, {"progress", b.Progress}, {"waylineId", b.WaylineId}};
}

template <class J>
J StopBreakpointJson(const StopBreakpoint& b) {
  J j = BreakpointJson<J>(b);
  j["latitude"] = b.Latitude;
  j["longitude"] = b.Longitude;
  j["altitude"] = b.Altitude;
  j["breakReason"] = J{{"code", b.BreakReason.Code}, {"msg", b.BreakReason.Msg}};
  j["yaw"] = b.Yaw;
  return j;
}

template <class J>
J FlightParamsJson(const FlightParams& p) {
  return J{{"rthHeight", p.RthHeight},
           {"rcLostActionType", p.RcLostActionType},
           {"disableRcLostAction", p.DisableRcLostAction},
           {"disableRtkPrecision", p.DisableRtkPrecision},
           {"disableAreasRefresh", p.DisableAreasRefresh}};
}

template <class J>
J FileJson(const File& f) {
  J j = J::object();
  j["md5"] = f.MD5;
  if (f.Data && !f.Data->empty()) {
    j["data"] = *f.Data;
  }
  return j;
}

// The members a stored start request and a flight's info share.
template <class J, class Mission>
void PutMission(J& j, const Mission& r) {
  j["flightParams"] = r.FlightParams ? FlightParamsJson<J>(*r.FlightParams) : J(nullptr);
  j["wpmlFile"] = r.WpmlFile ? FileJson<J>(*r.WpmlFile) : J(nullptr);
  if (r.CustomFlightAreas) {
    j["customFlightAreas"] = FileJson<J>(*r.CustomFlightAreas);
  }
  if (r.StartBreakpoint) {
    j["startBreakpoint"] = BreakpointJson<J>(*r.StartBreakpoint);
  }
  if (!r.VideoLenses.empty()) {
    j["videoLenses"] = r.VideoLenses;
  }
  if (!r.PhotoLenses.empty()) {
    j["photoLenses"] = r.PhotoLenses;
  }
}

template <class J>
J StartRequestJson(const StartFlightRequest& r) {
  J j = J::object();
  j["flightId"] = r.FlightId;
  if (!r.FlightIdPrefix.empty()) {
    j["flightIdPrefix"] = r.FlightIdPrefix;
  }
  PutMission(j, r);
  return j;
}

template <class J>
J ResultJson(const FlightResult& r) {
  J j = J{{"flightId", r.FlightId},
          {"error", J{{"code", r.Error.Code}, {"msg", r.Error.Msg}}},
          {"mediaCount", r.MediaCount}};
  if (r.StopBreakpoint) {
    j["stopBreakpoint"] = StopBreakpointJson<J>(*r.StopBreakpoint);
  }
  return j;
}

void ReadBreakpoint(const json& j, Breakpoint& b) {
  Read(j, "index", b.Index);
  Read(j, "state", b.State);
  Read(j, "progress", b.Progress);
  Read(j, "waylineId", b.WaylineId);
}

}  // namespace

void to_json(json& j, const Config& c) {
  j = json{{"bucketName", c.BucketName},
           {"objectPrefix", c.ObjectPrefix},
           {"objectExpiryDays", c.ObjectExpiryDays},
           {"urlExpirySeconds", c.UrlExpirySeconds}};
}

void to_json(json& j, const FlightParams& p) { j = FlightParamsJson<json>(p); }

void from_json(const json& j, FlightParams& p) {
  RequireObject(j, "flight parameters");
  p = FlightParams{};
  Read(j, "rthHeight", p.RthHeight);
  Read(j, "rcLostActionType", p.RcLostActionType);
  Read(j, "disableRcLostAction", p.DisableRcLostAction);
  Read(j, "disableRtkPrecision", p.DisableRtkPrecision);
  Read(j, "disableAreasRefresh", p.DisableAreasRefresh);
}

int RcLostExitActionCode(std::string_view action) {
  if (action == "rth") return 0;
  if (action == "hover") return 1;
  if (action == "land") return 2;
  return -1;
}

void to_json(json& j, const File& f) { j = FileJson<json>(f); }

void from_json(const json& j, File& f) {
  RequireObject(j, "a file");
  f = File{};
  Read(j, "md5", f.MD5);
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    f.Data = it->get<std::string>();
  }
}

void to_json(json& j, const FileEndpoint& e) { j = json{{"url", e.URL}, {"fingerprint", e.Fingerprint}}; }

void to_json(json& j, const Breakpoint& b) { j = BreakpointJson<json>(b); }

void from_json(const json& j, Breakpoint& b) {
  RequireObject(j, "a breakpoint");
  b = Breakpoint{};
  ReadBreakpoint(j, b);
}

void to_json(json& j, const DjiBreakpoint& b) {
  j = json{{"index", b.Index}, {"state", b.State}, {"progress", b.Progress}, {"wayline_id", b.WaylineId}};
}

void from_json(const json& j, DjiStopBreakpoint& b) {
  RequireObject(j, "a breakpoint");
  b = DjiStopBreakpoint{};
  Read(j, "index", b.Index);
  Read(j, "state", b.State);
  Read(j, "progress", b.Progress);
  Read(j, "wayline_id", b.WaylineId);
  Read(j, "break_reason", b.BreakReason);
  Read(j, "latitude", b.Latitude);
  Read(j, "longitude", b.Longitude);
  Read(j, "height", b.Height);
  Read(j, "attitude_head", b.AttitudeHead);
}

void to_json(json& j, const StopBreakpoint& b) { j = StopBreakpointJson<json>(b); }

void from_json(const json& j, StopBreakpoint& b) {
  RequireObject(j, "a breakpoint");
  b = StopBreakpoint{};
  ReadBreakpoint(j, b);
  Read(j, "latitude", b.Latitude);
  Read(j, "longitude", b.Longitude);
  Read(j, "altitude", b.Altitude);
  if (auto it = j.find("breakReason"); it != j.end() && it->is_object()) {
    Read(*it, "code", b.BreakReason.Code);
    Read(*it, "msg", b.BreakReason.Msg);
  }
  Read(j, "yaw", b.Yaw);
}

tarvo::Result<std::int64_t> ToDjiBreakpointState(std::string_view state) {
  if (state == "segment") return 0;
  if (state == "waypoint") return 1;
  return Fail("invalid breakpoint state: {}", json(std::string(state)).dump());
}

tarvo::Result<std::string> ToBreakpointState(std::int64_t state) {
  if (state == 0) return std::string("segment");
  if (state == 1) return std::string("waypoint");
  return Fail("unknown breakpoint state: {}", state);
}

tarvo::Result<std::optional<DjiBreakpoint>> ToDjiBreakpoint(const std::optional<Breakpoint>& b) {
  if (!b) {
    return std::optional<DjiBreakpoint>();
  }
  auto state = ToDjiBreakpointState(b->State);
  if (!state) {
    return Fail(std::move(state.error()));
  }
  return std::optional<DjiBreakpoint>(
      DjiBreakpoint{.Index = b->Index, .State = *state, .Progress = b->Progress, .WaylineId = b->WaylineId});
}

tarvo::Result<std::optional<StopBreakpoint>> ToBreakpoint(const std::optional<DjiStopBreakpoint>& b,
                                                          const logging::Logger& log) {
  if (!b) {
    return std::optional<StopBreakpoint>();
  }
  auto state = ToBreakpointState(b->State);
  if (!state) {
    return Fail(std::move(state.error()));
  }
  StopBreakpoint out;
  out.Index = b->Index;
  out.State = *state;
  out.Progress = b->Progress;
  out.WaylineId = b->WaylineId;
  out.Latitude = b->Latitude;
  out.Longitude = b->Longitude;
  out.Altitude = b->Height;
  out.BreakReason = ToBreakReason(b->BreakReason, log);
  out.Yaw = b->AttitudeHead;
  return std::optional<StopBreakpoint>(std::move(out));
}

BreakReason ToBreakReason(std::int64_t code, const logging::Logger& log) {
  if (auto text = BreakReasonText(code)) {
    return {.Code = code, .Msg = std::string(*text)};
  }
  log.warn("unknown break reason code", {{"code", code}});
  return {.Code = code, .Msg = "Unknown break reason"};
}

const std::vector<std::int64_t>& BreakReasonCodes() {
  static const std::vector<std::int64_t> codes = [] {
    std::vector<std::int64_t> v;
    for (std::size_t i = 0; i < internal::kBreakReasonCount; ++i) {
      v.push_back(internal::kBreakReasons[i].first);
    }
    return v;
  }();
  return codes;
}

std::optional<std::string_view> BreakReasonText(std::int64_t code) {
  const auto& table = ReasonTable();
  if (auto it = table.find(code); it != table.end()) {
    return it->second;
  }
  return std::nullopt;
}

tarvo::Status FlightError::ToError() const {
  if (Code == 0) {
    return Ok();
  }
  return Fail("DJI returned an error: {}", Msg);
}

void to_json(json& j, const FlightResult& r) { j = ResultJson<json>(r); }

nlohmann::ordered_json OrderedForm(const FlightResult& r) { return ResultJson<nlohmann::ordered_json>(r); }

void from_json(const json& j, FlightResult& r) {
  RequireObject(j, "a flight result");
  r = FlightResult{};
  Read(j, "flightId", r.FlightId);
  if (auto it = j.find("error"); it != j.end() && it->is_object()) {
    Read(*it, "code", r.Error.Code);
    Read(*it, "msg", r.Error.Msg);
  }
  Read(j, "mediaCount", r.MediaCount);
  ReadOptional(j, "stopBreakpoint", r.StopBreakpoint);
}

void to_json(json& j, const StartFlightRequest& r) { j = StartRequestJson<json>(r); }

nlohmann::ordered_json OrderedForm(const StartFlightRequest& r) {
  return StartRequestJson<nlohmann::ordered_json>(r);
}

void from_json(const json& j, StartFlightRequest& r) {
  RequireObject(j, "the start request");
  r = StartFlightRequest{};
  Read(j, "flightId", r.FlightId);
  Read(j, "flightIdPrefix", r.FlightIdPrefix);
  ReadOptional(j, "flightParams", r.FlightParams);
  ReadOptional(j, "wpmlFile", r.WpmlFile);
  ReadOptional(j, "customFlightAreas", r.CustomFlightAreas);
  ReadOptional(j, "startBreakpoint", r.StartBreakpoint);
  Read(j, "videoLenses", r.VideoLenses);
  Read(j, "photoLenses", r.PhotoLenses);
}

void from_json(const json& j, ContinueFlightRequest& r) {
  RequireObject(j, "the continue request");
  r = ContinueFlightRequest{};
  Read(j, "flightIdNew", r.FlightIdNew);
  Read(j, "flightIdPrevious", r.FlightIdPrevious);
}

void from_json(const json& j, FlightInfoRequest& r) {
  RequireObject(j, "the info request");
  r = FlightInfoRequest{};
  Read(j, "flightId", r.FlightId);
  Read(j, "includeWpmlData", r.IncludeWpmlData);
  Read(j, "includeCustomFlightAreas", r.IncludeCustomFlightAreas);
}

namespace {

template <class J>
J InfoJson(const FlightInfo& i) {
  J j = J::object();
  j["flightId"] = i.FlightId;
  PutMission(j, i);
  j["error"] = J{{"code", i.Error.Code}, {"msg", i.Error.Msg}};
  j["mediaCount"] = i.MediaCount;
  if (i.StopBreakpoint) {
    j["stopBreakpoint"] = StopBreakpointJson<J>(*i.StopBreakpoint);
  }
  return j;
}

}  // namespace

void to_json(json& j, const FlightInfo& i) { j = InfoJson<json>(i); }

nlohmann::ordered_json OrderedForm(const FlightInfo& i) { return InfoJson<nlohmann::ordered_json>(i); }

std::string Progress::Print() const {
  return fmt::format("{}. {} ({} %, {} waypoints)", Step, jobs::StepString(Step), Percent, Waypoint);
}

nlohmann::ordered_json OrderedForm(const Progress& p) {
  return nlohmann::ordered_json{{"flightId", p.FlightId},
                                {"status", std::string(jobs::String(p.Status))},
                                {"step", {{"code", p.Step}, {"msg", std::string(jobs::StepString(p.Step))}}},
                                {"percent", p.Percent},
                                {"waypoint", p.Waypoint}};
}

void to_json(json& j, const Progress& p) { j = json(OrderedForm(p)); }

std::optional<Progress> EventProgressData::GetProgress() const {
  if (!Output) {
    return std::nullopt;
  }
  return Progress{.FlightId = Output->FlightId,
                  .Status = Output->JobStatus,
                  .Step = Output->CurrentStep,
                  .Percent = Output->Percent,
                  .Waypoint = Output->CurrentWaypointIndex};
}

tarvo::Result<std::optional<FlightResult>> EventProgressData::GetResult(const logging::Logger& log) const {
  if (!Result) {
    return std::optional<FlightResult>();
  }
  FlightResult r;
  r.Error = FlightError{.Code = *Result, .Msg = jobs::ResultString(*Result)};
  if (Output) {
    r.FlightId = Output->FlightId;
    r.MediaCount = Output->MediaCount;
    auto stop = ToBreakpoint(Output->Breakpoint, log);
    if (!stop) {
      return Fail(std::move(stop.error()));
    }
    r.StopBreakpoint = std::move(*stop);
  }
  return std::optional<FlightResult>(std::move(r));
}

tarvo::Result<EventProgressData> ParseEventProgressData(std::string_view data) {
  const json j = json::parse(data, nullptr, false);
  if (!j.is_object()) {
    return Fail("the event data is not a JSON object");
  }
  EventProgressData out;
  try {
    if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) {
        return Fail("\"result\" is not an integer");
      }
      auto whole = shared::WholeNumber<jobs::Result>(*it);
      if (!whole) {
        return Fail(whole.error(), "\"result\"");
      }
      out.Result = *whole;
    }
    if (auto it = j.find("output"); it != j.end() && !it->is_null()) {
      RequireObject(*it, "\"output\"");
      EventProgressOutput o;
      if (auto s = it->find("status"); s != it->end() && !s->is_null()) {
        if (!s->is_string()) {
          return Fail("\"status\" is not a string");
        }
        o.JobStatus = jobs::StatusFromString(s->get<std::string>());
      }
      if (auto p = it->find("progress"); p != it->end() && p->is_object()) {
        Read(*p, "current_step", o.CurrentStep);
        Read(*p, "percent", o.Percent);
      }
      if (auto e = it->find("ext"); e != it->end() && e->is_object()) {
        Read(*e, "current_waypoint_index", o.CurrentWaypointIndex);
        Read(*e, "media_count", o.MediaCount);
        Read(*e, "track_id", o.TrackId);
        Read(*e, "flight_id", o.FlightId);
        ReadOptional(*e, "break_point", o.Breakpoint);
      }
      out.Output = std::move(o);
    }
  } catch (const json::exception& e) {
    return Fail("{}", e.what());
  }
  return out;
}

std::string FlightIdFromFlightRequestObjectKey(std::string_view key, std::string_view prefix) {
  return objectstorage::JsonObjectName(key, prefix, "task/");
}

}  // namespace tarvo::dji::wayline
