#include "testing/kinds/echo/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"

namespace tarvo::kinds::echo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(EchoSettingsTest, ValuesAreReadAndInvalidOnesDefaultedWithAWarning) {
  struct Case {
    const char* name;
    json settings;
    Settings expected;
    std::size_t warnings;
  };
  const Settings defaults;
  const std::vector<Case> cases = {
      {"no settings", nullptr, defaults, 0},
      {"not an object", json::array({1}), defaults, 0},
      {"unknown keys", {{"logLevel", 5}, {"name", "e1"}}, defaults, 0},
      {"both", {{"prefix", "> "}, {"interval", "250ms"}}, {"> ", 250ms}, 0},
      {"zero interval", {{"interval", "0s"}}, defaults, 0},
      {"negative interval", {{"interval", "-3s"}}, defaults, 0},
      {"prefix not text", {{"prefix", 7}, {"interval", "2s"}}, {"", 2s}, 1},
      {"interval unreadable", {{"prefix", "p"}, {"interval", "soon"}}, {"p", 1s}, 1},
      {"interval a number", {{"interval", 5}}, defaults, 1},
      {"both invalid", {{"prefix", nullptr}, {"interval", true}}, defaults, 2},
  };
  for (const auto& c : cases) {
    auto output = std::make_shared<logging::MemoryOutput>();
    const auto read = ReadSettings(c.settings, logging::Nop().with_output(output).with_level(logging::Severity::kTrace));
    EXPECT_EQ(read, c.expected) << c.name;
    std::size_t warnings = 0;
    for (const auto& line : output->lines()) {
      warnings += line.find("invalid setting, using its default") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
}

}  // namespace
}  // namespace tarvo::kinds::echo
