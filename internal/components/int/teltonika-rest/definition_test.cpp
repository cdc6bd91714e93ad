// The kind's factory line: the settings and credentials groups it publishes.
#include "internal/components/int/teltonika-rest/definition.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/teltonika/settings.h"

namespace tarvo::kinds::teltonika_rest {
namespace {

using teltonika::kFactoryPassword;

// The kind publishes the schemas of both groups it reads: its settings (still
// without the factory password) and the device login's group.
TEST(TeltonikaSettings, TheKindPublishesItsSettingsAndCredentialsGroups) {
  const auto factory = Definition()->Factory();
  const auto schema = factory->Schema();
  ASSERT_NE(schema, nullptr);
  ASSERT_EQ(schema->ConfigGroups.size(), 2u);
  const auto& settings = schema->ConfigGroups.at("agent-settings");
  ASSERT_NE(settings, nullptr);
  const std::string text = settings->dump();
  for (const char* expected : {"\"address\"", "\"pollInterval\"", "\"2s\""}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
  }
  EXPECT_EQ(text.find(kFactoryPassword), std::string::npos) << text;
  const auto& credentials = schema->ConfigGroups.at("credentials");
  ASSERT_NE(credentials, nullptr);
  EXPECT_EQ(credentials->value("type", ""), "object") << credentials->dump();
}

}  // namespace
}  // namespace tarvo::kinds::teltonika_rest
