/*
 * Turns one JSON configuration into the settings an instance holds. A static spec decodes the JSON
 * onto a copy of the held settings, so absent keys fall back to the old values; Configure then
 * applies the rules that span several keys. Success replaces the held settings in one move at the
 * end, while a missing required key returns early and leaves only what was written to them up to
 * there.
 */
#include "internal/anybotics/settings.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::anybotics {

namespace {

using settings::Policy;

// A thermal output format as stored ("jpeg" is "jpg"); none for a word that
// is not one.
std::optional<std::string> ThermalFormat(std::string_view word) {
  if (word == "csv" || word == "jpg" || word == "tiff") {
    return std::string(word);
  }
  if (word == "jpeg") {
    return std::string("jpg");
  }
  return std::nullopt;
}

template <class Builder>
Builder Quiet(Builder builder) {
  return std::move(builder).OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent);
}

}  // namespace

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name).OnInvalid(Policy::kSilent),
      settings::String("address", &Settings::address)
          .Describe("The robot's gRPC target, host and port.")
          .Required()
          .Unlogged(),
      settings::String("robotName", &Settings::robot_name)
          .Describe("The robot's name on its API.")
          .Required()
          .Unlogged(),
      Quiet(settings::String("certPath", &Settings::cert_path).Describe("The PEM client certificate file.")),
      Quiet(settings::String("keyPath", &Settings::key_path).Describe("The PEM private key of the client certificate.")),
      Quiet(settings::String("caCertPath", &Settings::ca_cert_path)
                .Describe("PEM roots the robot's server certificate is checked against.")),
      Quiet(settings::String("uploadDataDirectory", &Settings::upload_data_directory)
                .Describe("Where inspection data is written.")),
      Quiet(settings::String("thermalImageType", &Settings::thermal_image_type)
                .Describe("One output format of thermal measurements: csv, jpg, jpeg or tiff.")),
      Quiet(settings::StringList("thermalImageTypes", &Settings::thermal_image_type_list)
                .Lenient()
                .Describe("Output formats of thermal measurements.")),
      Quiet(settings::Bool("isSimulation", &Settings::is_simulation)
                .Describe("Plain text to a simulated robot.")),
  };
  return spec;
}

Status Configure(const nlohmann::json& given, Settings& held, const logging::Logger& log) {
  static const nlohmann::json kNone = nlohmann::json::object();
  Settings start = held;
  // Cleared in both: in the copy so that an absent key decodes to empty, and in the held settings
  // so that an early return drops the old directory too.
  start.upload_data_directory.clear();
  held.upload_data_directory.clear();
  // Input that is not an object, such as null or a list, is read as an empty one and so fails on
  // the missing address.
  const auto decoded = SettingsSpec().DecodeOnto(given.is_object() ? given : kNone, std::move(start));
  const Settings& read = decoded.value;
  // Read in order, up to the first missing required key.
  if (decoded.given("name") && !read.name.empty()) {
    held.name = read.name;
  }
  if (!decoded.given("address")) {
    return Fail("missing address in anymal settings");
  }
  held.address = read.address;
  if (!decoded.given("robotName")) {
    return Fail("missing robotName in anymal settings");
  }
  Settings next = read;
  // An empty given name must not win: with "a" held and "" given, the decoded name is "" and this
  // puts "a" back.
  next.name = held.name;
  // An unsupported single word is no error: "bmp" falls through to the list, and without a list
  // the formats held before stay.
  if (decoded.given("thermalImageType") && ThermalFormat(read.thermal_image_type)) {
    next.thermal_image_types = {*ThermalFormat(read.thermal_image_type)};
  } else if (decoded.given("thermalImageTypes")) {
    next.thermal_image_types.clear();
    for (const std::string& word : read.thermal_image_type_list) {
      if (auto format = ThermalFormat(word)) {
        next.thermal_image_types.push_back(std::move(*format));
      }
    }
    if (next.thermal_image_types.empty()) {
      log.warn("unsupported thermal image type; using default",
               {{"thermalImageTypes", logging::RawJson{canonical_json::LenientDump(given.at("thermalImageTypes"))}},
                {"default", "tiff"}});
      next.thermal_image_types = {"tiff"};
    }
  }
  // Warns only when this configuration sets the flag itself; a value kept from an earlier one is
  // not announced again.
  if (decoded.given("isSimulation") && read.is_simulation) {
    log.warn("simulation mode enabled");
  }
  held = std::move(next);
  return Ok();
}

}  // namespace tarvo::anybotics
