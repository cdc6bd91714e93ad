// The dock's and the aircraft's maintenance and weather reports as they
// appear in their OSD data, for tests that publish them through the dock
// double. Every value is a JSON value, so that a test can send a text, a
// boolean, null or DJI's 65535 where the dock sends a number.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::dji::testing {

// One element of the dock's "maintain_status_array".
nlohmann::json DockMaintainRecord(nlohmann::json state, nlohmann::json type, nlohmann::json time,
                                  nlohmann::json work_sorties);
// One element of the aircraft's "maintain_status_array".
nlohmann::json AircraftMaintainRecord(nlohmann::json state, nlohmann::json type, nlohmann::json time,
                                      nlohmann::json flight_sorties, nlohmann::json flight_time);
// {"maintain_status": {"maintain_status_array": [records...]}}.
nlohmann::json MaintainStatus(std::vector<nlohmann::json> records);
// {"drone_battery_maintenance_info": fields}, the fields being any of
// "maintenance_state" and "maintenance_time_left".
nlohmann::json BatteryMaintenance(nlohmann::json fields);

// The dock's weather readings; a null field is left out of the message.
struct DockWeather {
  nlohmann::json rainfall = nullptr;
  nlohmann::json wind_speed = nullptr;
  nlohmann::json environment_temperature = nullptr;
  nlohmann::json temperature = nullptr;
  nlohmann::json humidity = nullptr;
  nlohmann::json drone_in_dock = nullptr;
};
nlohmann::json DockWeatherOsd(const DockWeather& w);
// The aircraft's: "wind_speed" in tenths of the dock's unit and
// "wind_direction"; a null field is left out.
nlohmann::json AircraftWeatherOsd(nlohmann::json wind_speed, nlohmann::json wind_direction = nullptr);

}  // namespace tarvo::dji::testing
