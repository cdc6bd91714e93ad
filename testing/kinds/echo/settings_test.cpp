/*
 * Feeds a table of configurations to the settings declaration, comparing the values read and the
 * warnings logged, and then checks that the definition publishes a schema made from that
 * declaration.
 */
#include "testing/kinds/echo/settings.h"
#include "testing/kinds/echo/definition.h"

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
  // Built from the struct's own initializers, so the rows also fail if the declaration's defaults
  // drift away from them.
  const Settings defaults;
  // A whole number is taken as nanoseconds, so 2000000000 reads as 2s, while 1.5 is invalid. A
  // null prefix counts as missing, which is why that row expects one warning, for the interval,
  // and "both invalid" expects two.
  const std::vector<Case> cases = {
      {"no settings", nullptr, defaults, 0},
      {"not an object", json::array({1}), defaults, 0},
      {"unknown keys", {{"logLevel", 5}, {"name", "e1"}}, defaults, 0},
      {"both", {{"prefix", "> "}, {"interval", "250ms"}}, {"> ", 250ms}, 0},
      {"zero interval", {{"interval", "0s"}}, defaults, 0},
      {"negative interval", {{"interval", "-3s"}}, defaults, 0},
      {"prefix not text", {{"prefix", 7}, {"interval", "2s"}}, {"", 2s}, 1},
      {"interval unreadable", {{"prefix", "p"}, {"interval", "soon"}}, {"p", 1s}, 1},
      {"interval in nanoseconds", {{"interval", 2000000000}}, {"", 2s}, 0},
      {"interval a fraction", {{"interval", 1.5}}, defaults, 1},
      {"null prefix, interval not text", {{"prefix", nullptr}, {"interval", true}}, defaults, 1},
      {"both invalid", {{"prefix", 1.5}, {"interval", "5 parsecs"}}, defaults, 2},
  };
  for (const auto& c : cases) {
    // A new output for each row keeps the warnings of earlier rows out of its count.
    auto output = std::make_shared<logging::MemoryOutput>();
    const auto read = SettingsSpec().Read(c.settings, logging::Nop().with_output(output).with_level(logging::Severity::kTrace));
    EXPECT_EQ(read, c.expected) << c.name;
    EXPECT_EQ(output->count("invalid setting, using its default"), c.warnings) << c.name;
  }
}

}  // namespace
}  // namespace tarvo::kinds::echo

namespace tarvo::kinds::echo {
namespace {

// The kind's published schema is the declaration's: a setting added to the
// declaration appears in it with its type and default.
TEST(EchoSettingsTest, TheKindsSchemaComesFromTheSameDeclaration) {
  const auto schema = Definition()->Factory()->Schema();
  // Fatal, because the lines below dereference the schema.
  ASSERT_NE(schema, nullptr);
  ASSERT_EQ(schema->ConfigGroups.count("agent-settings"), 1u);
  const auto& doc = *schema->ConfigGroups.at("agent-settings");
  ASSERT_TRUE(doc.is_object()) << doc;
  const auto text = doc.dump();
  // The quotes are part of each search text, so only whole JSON strings match; "1s" shows the
  // interval's default written as a duration.
  for (const char* expected : {"\"prefix\"", "\"interval\"", "\"1s\""}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
  }
}

}  // namespace
}  // namespace tarvo::kinds::echo
