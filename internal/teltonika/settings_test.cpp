// The kind's settings: the poll interval's forms and limits, the refusals of
// a wrong type, and the factory password kept out of the published schema.
#include "internal/teltonika/settings.h"

#include <string>

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

namespace tarvo::teltonika {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::shared_ptr<const json> Settings(json j) { return std::make_shared<const json>(std::move(j)); }

TEST(TeltonikaSettings, PollIntervalTakesEitherFormAndItsLimits) {
  const struct {
    json settings;
    std::chrono::nanoseconds effective;
  } cases[] = {
      {json::object(), 2s},
      {{{"pollInterval", 0}}, 2s},
      {{{"pollInterval", -5}}, 2s},
      {{{"pollInterval", "-1s"}}, 2s},
      {{{"pollInterval", "100ms"}}, 250ms},
      {{{"pollInterval", "250ms"}}, 250ms},
      {{{"pollInterval", "3s"}}, 3s},
      {{{"pollInterval", 3000000000}}, 3s},
      {{{"pollInterval", ""}}, 2s},
  };
  for (const auto& c : cases) {
    auto parsed = ParseSettings(Settings(c.settings));
    ASSERT_TRUE(parsed.has_value()) << c.settings.dump() << ": " << parsed.error().what();
    EXPECT_EQ(effectivePollInterval(parsed->pollInterval), c.effective) << c.settings.dump();
  }
}

TEST(TeltonikaSettings, AWrongTypeFailsTheSettings) {
  for (const json& settings : {json{{"address", 5}}, json{{"modemId", true}}, json{{"pollInterval", "soon"}},
                               json{{"pollInterval", json::array()}}, json{{"defaultPassword", 1}},
                               json{{"certificateFingerprint", 7}}, json{{"certificateFingerprint", "ab:cd"}},
                               json{{"certificateFingerprint", std::string(63, 'a') + "g"}}}) {
    auto parsed = ParseSettings(Settings(settings));
    ASSERT_FALSE(parsed.has_value()) << settings.dump();
    EXPECT_TRUE(parsed.error().what().starts_with("failed to unmarshal settings: ")) << parsed.error().what();
  }
  auto extra = ParseSettings(Settings({{"address", "10.0.0.1"}, {"unknown", {1, 2}}}));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->address, "10.0.0.1");
  const std::string pin = std::string(32, 'a') + std::string(32, 'F');
  auto pinned = ParseSettings(Settings({{"certificateFingerprint", pin}}));
  ASSERT_TRUE(pinned.has_value()) << pinned.error().what();
  EXPECT_EQ(pinned->certificateFingerprint, pin);
}

TEST(TeltonikaSettings, TheFactoryLoginIsADefaultThatTheSchemaDoesNotShow) {
  auto parsed = ParseSettings(Settings(json::object()));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->defaultUsername, kFactoryUsername);
  EXPECT_EQ(parsed->defaultPassword, kFactoryPassword);
  auto schema = SettingsSpec().Schema("teltonika-rest");
  ASSERT_NE(schema, nullptr);
  const std::string text = schema->Render();
  EXPECT_EQ(text.find(kFactoryPassword), std::string::npos) << text;
  EXPECT_NE(text.find("defaultPassword"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvo::teltonika
