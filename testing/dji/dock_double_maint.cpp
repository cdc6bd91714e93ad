/*
 * Builds the JSON fragments a test puts into OSD data: maintenance records with their wrapper,
 * battery maintenance and weather readings. No state is kept between calls. The record builders
 * keep every argument, null included, while the weather builders go through Put, which drops
 * nulls.
 */
#include "testing/dji/dock_double_maint.h"

#include <utility>

namespace tarvo::dji::testing {

using nlohmann::json;

namespace {

// A reading of 0 or false is not null and is still written; a null leaves no key at all.
void Put(json& out, const char* key, const json& value) {
  if (!value.is_null()) {
    out[key] = value;
  }
}

}  // namespace

json DockMaintainRecord(json state, json type, json time, json work_sorties) {
  return json{{"state", std::move(state)},
              {"last_maintain_type", std::move(type)},
              {"last_maintain_time", std::move(time)},
              {"last_maintain_work_sorties", std::move(work_sorties)}};
}

json AircraftMaintainRecord(json state, json type, json time, json flight_sorties, json flight_time) {
  return json{{"state", std::move(state)},
              {"last_maintain_type", std::move(type)},
              {"last_maintain_time", std::move(time)},
              {"last_maintain_flight_sorties", std::move(flight_sorties)},
              {"last_maintain_flight_time", std::move(flight_time)}};
}

json MaintainStatus(std::vector<json> records) {
  // Starting from an array matters when records is empty: a default json would stay null and the
  // report would carry null instead of [].
  json array = json::array();
  for (json& r : records) {
    array.push_back(std::move(r));
  }
  json status = json::object();
  status["maintain_status_array"] = std::move(array);
  json out = json::object();
  out["maintain_status"] = std::move(status);
  return out;
}

json BatteryMaintenance(json fields) {
  json out = json::object();
  out["drone_battery_maintenance_info"] = std::move(fields);
  return out;
}

json DockWeatherOsd(const DockWeather& w) {
  json out = json::object();
  Put(out, "rainfall", w.rainfall);
  Put(out, "wind_speed", w.wind_speed);
  Put(out, "environment_temperature", w.environment_temperature);
  Put(out, "temperature", w.temperature);
  Put(out, "humidity", w.humidity);
  Put(out, "drone_in_dock", w.drone_in_dock);
  return out;
}

// With wind_speed 35 and the default direction the result is {"wind_speed": 35}; with both null it
// is an empty object, not null.
json AircraftWeatherOsd(json wind_speed, json wind_direction) {
  json out = json::object();
  Put(out, "wind_speed", wind_speed);
  Put(out, "wind_direction", wind_direction);
  return out;
}

}  // namespace tarvo::dji::testing
