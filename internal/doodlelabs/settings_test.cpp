// The radio kind's settings: the failures that refuse them, the defaults of
// the intervals and of the Wi-Fi station, the trust settings and the
// manufacturer's login that the published schema does not show.
#include "internal/doodlelabs/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/doodlelabs/models/models.h"

namespace tarvo::doodlelabs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Wraps a literal in the shared pointer to const that ParseSettings takes.
std::shared_ptr<const json> Settings(json j) { return std::make_shared<const json>(std::move(j)); }

// Each document holds a single bad member, so a case that parses points at the one reader that let
// it through.
TEST(DoodleLabsSettings, AWrongTypeOrAnUnusableDurationFailsTheSettings) {
  // The doubled braces make an object of one pair. The last two cases split the fingerprint rule:
  // "ab:cd" is too short and has a separator, while 64 times 'g' has the right length but no
  // hexadecimal digits.
  const json refused[] = {
      {{"radioIP", 5}},
      {{"model", true}},
      {{"radioPollingInterval", "soon"}},
      {{"telemetryInterval", json::array()}},
      {{"wifi", "wlan0"}},
      {{"wifi", {{"scanTimeout", "later"}}}},
      {{"wifi", {{"fairSignalDbm", "-70"}}}},
      {{"defaultPassword", 1}},
      {{"certificateFingerprint", "ab:cd"}},
      {{"certificateFingerprint", std::string(64, 'g')}},
  };
  for (const json& settings : refused) {
    auto parsed = ParseSettings(Settings(settings));
    ASSERT_FALSE(parsed.has_value()) << settings.dump();
    // The prefix ends in a colon and a space, so the bare fallback message without a problem would
    // fail here.
    EXPECT_TRUE(parsed.error().what().starts_with("failed to unmarshal settings: ")) << parsed.error().what();
  }
  // A fault inside the nested object must still name the outer member, or the operator could not
  // tell where "device" belongs.
  auto wifi = ParseSettings(Settings({{"wifi", {{"device", 3}}}}));
  ASSERT_FALSE(wifi.has_value());
  EXPECT_NE(wifi.error().what().find("wifi"), std::string::npos) << wifi.error().what();
}

// Intervals are checked after effectiveInterval, since parsing alone leaves them at zero or below;
// the Wi-Fi values are checked straight from the parsed settings.
TEST(DoodleLabsSettings, IntervalsAndTheWifiDefaults) {
  const struct {
    json value;
    std::chrono::nanoseconds effective;
  } intervals[] = {{nullptr, 2500ms}, {0, 2500ms}, {"-1s", 2500ms}, {"4s", 4s}, {1000000000, 1s}, {"", 2500ms}};
  for (const auto& c : intervals) {
    json settings = json::object();
    // A null in the table means the key is left out, not that a JSON null is sent. A bare number
    // counts nanoseconds, so 1000000000 is 1 s.
    if (!c.value.is_null()) {
      settings["radioPollingInterval"] = c.value;
    }
    auto parsed = ParseSettings(Settings(settings));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
    EXPECT_EQ(effectiveInterval(parsed->radioPollingInterval), c.effective) << c.value.dump();
    // telemetryInterval is not set in any round, so this also shows that the two intervals do not
    // affect each other.
    EXPECT_EQ(effectiveInterval(parsed->telemetryInterval), 2500ms);
  }

  // An unknown key is ignored and does not refuse the settings, and without "wifi" the optional
  // stays empty instead of holding defaults.
  auto none = ParseSettings(Settings({{"radioIP", "10.0.0.5"}, {"unknown", {1, 2}}}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->radioIP, "10.0.0.5");
  EXPECT_FALSE(none->wifi.has_value());

  // Covers both ways to a default: fairSignalDbm is an explicit 0, while scanTimeout and
  // pathTarget are missing.
  auto defaults = ParseSettings(Settings({{"wifi", {{"device", "wlan1"}, {"fairSignalDbm", 0}}}}));
  ASSERT_TRUE(defaults.has_value()) << defaults.error().what();
  ASSERT_TRUE(defaults->wifi.has_value());
  EXPECT_EQ(defaults->wifi->device, "wlan1");
  EXPECT_EQ(defaults->wifi->fairSignalDbm, -70);
  EXPECT_EQ(defaults->wifi->scanTimeout, 30s);
  EXPECT_EQ(defaults->wifi->pathTarget, "8.8.8.8");

  auto given = ParseSettings(
      Settings({{"wifi", {{"scanTimeout", "10s"}, {"fairSignalDbm", -65}, {"pathTarget", "10.0.0.1"}}}}));
  ASSERT_TRUE(given.has_value()) << given.error().what();
  // A missing device has no default to fall back on and is not refused.
  EXPECT_EQ(given->wifi->device, "");
  EXPECT_EQ(given->wifi->scanTimeout, 10s);
  EXPECT_EQ(given->wifi->fairSignalDbm, -65);
  EXPECT_EQ(given->wifi->pathTarget, "10.0.0.1");
}

TEST(DoodleLabsSettings, TheManufacturersLoginIsADefaultThatTheSchemaDoesNotShow) {
  // The expected password is taken from the model table, so the test need not repeat it.
  const auto& model = doodlelabs::models::Models().at(std::string(doodlelabs::models::ModelRM1700));
  auto parsed = ParseSettings(Settings(json::object()));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->defaultUsername, "user");
  EXPECT_EQ(parsed->defaultPassword, model.DefaultPassword);
  auto schema = SettingsSpec().Schema("doodlelabs-ubus");
  ASSERT_NE(schema, nullptr);
  const std::string text = schema->Render();
  // The whole rendered text is searched, so the password would be found in any part of the schema.
  // The loop below then proves that the property itself is still published.
  EXPECT_EQ(text.find(model.DefaultPassword), std::string::npos) << text;
  for (const char* key : {"defaultPassword", "certificateFingerprint", "caCertPath", "fairSignalDbm"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  }

  // 32 + 32 characters make the 64 digits, in mixed case; the value must come back exactly as
  // given, without case folding.
  const std::string pin = std::string(32, 'a') + std::string(32, 'F');
  auto pinned = ParseSettings(Settings({{"certificateFingerprint", pin}, {"caCertPath", "/etc/radio.pem"}}));
  ASSERT_TRUE(pinned.has_value()) << pinned.error().what();
  EXPECT_EQ(pinned->certificateFingerprint, pin);
  EXPECT_EQ(pinned->caCertPath, "/etc/radio.pem");
}

}  // namespace
}  // namespace tarvo::doodlelabs
