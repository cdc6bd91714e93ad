#include "internal/shared/hwinventory/hwinventory.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "corelib/strings/strings.h"
#include "internal/shared/hwinventory/files.h"

namespace tarvo::hwinventory {
namespace {

namespace fs = std::filesystem;

using files::ReadTrimmed;
using files::Sorted;

// A mount point as mountinfo writes it: blanks, tabs, line feeds and
// backslashes as three octal digits after a backslash.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// "major:minor" to the first mount point of the device.
std::map<std::string, std::string> Mounts(const Roots& roots) {
  std::map<std::string, std::string> mounts;
  std::ifstream in(roots.proc + "/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountpoint;
    if (fields >> id >> parent >> device >> root >> mountpoint) {
      mounts.emplace(device, Unescape(mountpoint));
    }
  }
  return mounts;
}

using files::Number;

bool Excluded(const std::string& name) {
  static const char* const kExcluded[] = {"uevent",          "async",          "control", "modalias",
                                          "driver_override", "autosuspend_delay_ms"};
  return std::find(std::begin(kExcluded), std::end(kExcluded), name) != std::end(kExcluded) ||
         name.starts_with("runtime_");
}

// One sensor's attributes, attribute name to its trimmed text.
using Attributes = std::map<std::string, std::string>;

class SensorReader {
 public:
  SensorReader(const std::string& sensor, const Attributes& attributes) : sensor_(sensor), attributes_(attributes) {}

  std::string Text(const std::string& attribute) const {
    auto found = attributes_.find(attribute);
    return found == attributes_.end() ? std::string() : found->second;
  }
  bool Flag(const std::string& attribute) const {
    auto found = attributes_.find(attribute);
    return found != attributes_.end() && found->second != "0";
  }
  // The attribute's integer, 0 when absent; a text that does not parse
  // fails the scan.
  Result<std::int64_t> Integer(const std::string& attribute) const {
    auto found = attributes_.find(attribute);
    if (found == attributes_.end()) {
      return 0;
    }
    if (auto n = Number<std::int64_t>(found->second)) {
      return *n;
    }
    return Fail("{}_{}: not a number: {}", sensor_, attribute, found->second);
  }
  Result<double> Scaled(const std::string& attribute, double divisor) const {
    auto n = Integer(attribute);
    if (!n) {
      return Fail(std::move(n.error()));
    }
    return static_cast<double>(*n) / divisor;
  }

 private:
  const std::string& sensor_;
  const Attributes& attributes_;
};

// The record of one sensor by its kind; nothing for a name of no kind.
Result<std::optional<nlohmann::ordered_json>> Sensor(const std::string& name, const Attributes& attributes) {
  const SensorReader r(name, attributes);
  nlohmann::ordered_json record = {{"Name", name}};
  std::optional<Error> failed;
  auto number = [&](const char* key, Result<double> value) {
    if (!value) {
      failed = value.error();
      return;
    }
    record[key] = *value;
  };
  auto integer = [&](const char* key, Result<std::int64_t> value) {
    if (!value) {
      failed = value.error();
      return;
    }
    record[key] = *value;
  };
  if (name.starts_with("curr")) {
    record["Label"] = r.Text("label");
    record["Alarm"] = r.Flag("alarm");
    number("Input", r.Scaled("input", 1000));
    number("Maximum", r.Scaled("max", 1000));
    number("Critical", r.Scaled("crit", 1000));
  } else if (name.starts_with("intrusion")) {
    record["Alarm"] = r.Flag("alarm");
  } else if (name.starts_with("in")) {
    record["Label"] = r.Text("label");
    record["Alarm"] = r.Flag("alarm");
    record["Beep"] = r.Flag("beep");
    number("Input", r.Scaled("input", 1000));
    number("Maximum", r.Scaled("max", 1000));
  } else if (name.starts_with("fan")) {
    record["Alarm"] = r.Flag("alarm");
    record["Beep"] = r.Flag("beep");
    integer("Input", r.Integer("input"));
    integer("Minimum", r.Integer("min"));
  } else if (name.starts_with("power")) {
    number("Average", r.Scaled("average", 1000000));
    auto interval = r.Integer("average_interval");
    integer("AverageInterval", interval ? Result<std::int64_t>(*interval * 1000000) : interval);
    record["Battery"] = r.Flag("is_battery");
    record["ModelNumber"] = r.Text("model_number");
    record["OEMInfo"] = r.Text("oem_info");
    record["SerialNumber"] = r.Text("serial_number");
  } else if (name.starts_with("temp")) {
    record["Label"] = r.Text("label");
    record["Alarm"] = r.Flag("alarm");
    record["Beep"] = r.Flag("beep");
    integer("Type", r.Integer("type"));
    number("Input", r.Scaled("input", 1000));
    number("High", r.Scaled("max", 1000));
    number("Critical", r.Scaled("crit", 1000));
    record["CriticalAlarm"] = r.Flag("crit_alarm");
  } else {
    return std::optional<nlohmann::ordered_json>();
  }
  if (failed) {
    return Fail(std::move(*failed));
  }
  return std::optional<nlohmann::ordered_json>(std::move(record));
}

// Every file below dir, links not followed, into the device's name and
// its sensors' attributes.
void Walk(const fs::path& dir, std::string& name, std::map<std::string, Attributes>& sensors) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec || fs::is_symlink(status) || Excluded(file)) {
      continue;
    }
    if (fs::is_directory(status)) {
      Walk(it->path(), name, sensors);
      continue;
    }
    if (file == "name") {
      name = ReadTrimmed(it->path()).value_or("");
      continue;
    }
    const auto underscore = file.find('_');
    if (underscore == std::string::npos || underscore == 0) {
      continue;
    }
    if (auto text = ReadTrimmed(it->path())) {
      sensors[file.substr(0, underscore)][file.substr(underscore + 1)] = *text;
    }
  }
}

}  // namespace

Result<std::vector<Disk>> BlockDevices(const Roots& roots) {
  const fs::path block = roots.sys + "/block";
  std::error_code ec;
  if (!fs::is_directory(block, ec)) {
    return Fail("no block devices under {}", block.string());
  }
  const auto mounts = Mounts(roots);
  std::vector<Disk> disks;
  for (const auto& name : Sorted(block)) {
    Disk disk{.name = name, .partitions = {}};
    for (const auto& entry : Sorted(block / name)) {
      if (!fs::exists(block / name / entry / "partition", ec)) {
        continue;
      }
      Partition partition{.name = entry, .mountpoint = ""};
      if (auto dev = ReadTrimmed(block / name / entry / "dev")) {
        if (auto found = mounts.find(*dev); found != mounts.end()) {
          partition.mountpoint = found->second;
        }
      }
      disk.partitions.push_back(std::move(partition));
    }
    disks.push_back(std::move(disk));
  }
  return disks;
}

Result<nlohmann::ordered_json> ScanHWMon(const Roots& roots) {
  const fs::path hwmon = roots.sys + "/class/hwmon";
  nlohmann::ordered_json chips = nlohmann::ordered_json::array();
  std::map<std::string, int> seen;
  for (const auto& entry : Sorted(hwmon)) {
    std::string name;
    std::map<std::string, Attributes> sensors;
    // The class's entries are links to the devices: follow this one.
    std::error_code ec;
    const fs::path device = fs::canonical(hwmon / entry, ec);
    Walk(ec ? hwmon / entry : device, name, sensors);
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const auto& [sensor, attributes] : sensors) {  // std::map: byte order
      auto record = Sensor(sensor, attributes);
      if (!record) {
        return Fail(std::move(record.error()), "{}", entry);
      }
      if (*record) {
        records.push_back(std::move(**record));
      }
    }
    chips.push_back({{"Name", fmt::format("{}-{:02}", name, seen[name]++)}, {"Sensors", std::move(records)}});
  }
  return chips;
}

}  // namespace tarvo::hwinventory
