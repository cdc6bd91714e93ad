// Helpers of the configuration tests: files and a flag set, beside the shared
// temporary directories, scoped environment variables and bounded waits.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/temp_dir.h"
#include "internal/config/internal/backend/backend.h"

namespace tarvo::config::testing {

using tarvo::testing::Eventually;
using tarvo::testing::ScopedEnv;
using tarvo::testing::TempDir;

inline void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

inline std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A flag set of given flags.
class FakeFlagSet : public backend::FlagSet {
 public:
  struct Flag {
    std::string name;
    nlohmann::json value;
    bool changed = false;
  };
  explicit FakeFlagSet(std::vector<Flag> flags) : flags_(std::move(flags)) {}
  void VisitAll(const std::function<void(std::string_view, const nlohmann::json&, bool)>& visit) const override {
    for (const auto& f : flags_) {
      visit(f.name, f.value, f.changed);
    }
  }

 private:
  std::vector<Flag> flags_;
};

}  // namespace tarvo::config::testing
