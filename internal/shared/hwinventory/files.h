// Small readers of the files under /sys and /proc that the inventory and
// the sensor scan share.
#pragma once

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "corelib/strings/strings.h"

namespace tarvo::hwinventory::files {

// The file's text with the white space around it removed; nothing when it
// cannot be read (missing, or shown to root alone).
inline std::optional<std::string> ReadTrimmed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return std::string(strings::Trim(text.str()));
}

// The names of the entries of dir, sorted; none when it cannot be listed.
inline std::vector<std::string> Sorted(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The whole text as a number in the base, nothing otherwise.
template <class N>
std::optional<N> Number(std::string_view text, int base = 10) {
  N n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace tarvo::hwinventory::files
