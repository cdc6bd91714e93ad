// The settings of an "mqtt" instance: defaults, null retention, refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/mqtt/settings.h"

namespace tarvo::kinds::mqtt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(SettingsTest, DefaultsNullRetentionAndRefusals) {
  auto empty = SettingsSpec().ReadChecked(json::object());
  ASSERT_TRUE(empty.has_value());
  const Settings defaults = WithDefaults(*empty);
  EXPECT_EQ(defaults.name, "mqtt");
  EXPECT_EQ(defaults.url, "mqtt://127.0.0.1:1883");
  EXPECT_EQ(defaults.subscribe, std::vector<std::string>{"#"});
  // Without the key the optional is engaged and holds the defaults, so the cache is on unless it
  // is switched off.
  EXPECT_EQ(defaults.retention, Retention{});
  EXPECT_EQ(defaults.topicPrefix, "");
  EXPECT_EQ(defaults.maxPacketSize, 4u << 20);

  // Blank values are accepted by the spec and replaced only by WithDefaults, which must lead to
  // the same struct as an empty map.
  auto blank = SettingsSpec().ReadChecked(json{{"name", ""}, {"url", ""}, {"subscribe", json::array()}});
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(WithDefaults(*blank), defaults);

  auto off = SettingsSpec().ReadChecked(json{{"retention", nullptr}});
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->retention, std::nullopt);

  // A partial object keeps the defaults of the keys it leaves out, checked in both directions.
  auto partial = SettingsSpec().ReadChecked(json{{"retention", {{"ttl", "10m"}}}});
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->retention, (Retention{.enabled = true, .ttl = 10min}));
  auto disabled = SettingsSpec().ReadChecked(json{{"retention", {{"enabled", false}}}});
  EXPECT_EQ(disabled->retention, (Retention{.enabled = false, .ttl = 0s}));

  // 0 and 268435456 lie one step outside the accepted range of 1 to 268435455. The ttl "soon"
  // fails in the nested spec, so it also shows that ReadRetention passes a nested problem on.
  for (const json& bad : {json{{"name", 5}}, json{{"subscribe", "#"}}, json{{"retention", {{"ttl", "soon"}}}},
                          json{{"retention", 3}}, json{{"maxPacketSize", 0}}, json{{"maxPacketSize", 268435456}},
                          json{{"maxPacketSize", "1MB"}}}) {
    auto refused = SettingsSpec().ReadChecked(bad);
    ASSERT_FALSE(refused.has_value()) << bad.dump();
    // The colon and space matter: the fallback error without a cause would not have them.
    EXPECT_TRUE(std::string(refused.error().what()).starts_with("failed to unmarshal settings: ")) << bad.dump();
  }
}

}  // namespace
}  // namespace tarvo::kinds::mqtt
