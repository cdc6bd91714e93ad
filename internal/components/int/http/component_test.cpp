// The "http" component's lifecycle: a refused configuration leaves it
// unconfigured with the sources read before the fault, subscriptions refused
// while not running and to an undefined source, and the stop rules.
#include "internal/components/int/http/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvo::kinds::http {
namespace {

using nlohmann::json;

types::v1::ComponentConfig Config(json settings) {
  types::v1::ComponentConfig config;
  config.ID = kKind;
  config.Settings = std::make_shared<const json>(std::move(settings));
  return config;
}

json Source() { return {{"address", "http://127.0.0.1:1/x"}, {"interval", 60000}}; }

TEST(HttpComponent, ARefusedConfigurationKeepsEarlierSourcesAndCannotStart) {
  C c;
  c.SetLog(logging::Nop());
  ASSERT_TRUE(c.SetConfig(Config({{"sources", {{"a", Source()}}}})).has_value());
  auto refused = c.SetConfig(Config({{"sources", {{"b", Source()}, {"c", json{{"address", 1}}}}}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().what().find("source 'address' property should be string"), std::string::npos)
      << refused.error().what();
  EXPECT_EQ(c.Sources().size(), 2u);  // "a" from before, "b" read before the fault
  auto start = c.Start(Context::Background());
  ASSERT_FALSE(start.has_value());
  EXPECT_NE(start.error().what().find("attempted to start component without configuration loaded"), std::string::npos)
      << start.error().what();
  EXPECT_EQ(c.State(), types::v1::ComponentFailed);
}

TEST(HttpComponent, SubscriptionsOnlyWhileRunningAndToDefinedSources) {
  C c;
  c.SetLog(logging::Nop());
  ASSERT_TRUE(c.SetConfig(Config({{"name", "web"}, {"sources", {{"temp", Source()}}}})).has_value());
  auto early = c.Subscribe("temp");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().what(), "can't subscribe; component not started: http");

  ASSERT_TRUE(c.Start(Context::Background()).has_value());
  EXPECT_EQ(c.State(), types::v1::ComponentStarted);
  EXPECT_FALSE(c.Start(Context::Background()).has_value());  // already running
  auto unknown = c.Subscribe("nope?int=5");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "can't subscribe; no such source: nope?int=5");
  // A subscription that takes needs the agent's registry: the end-to-end
  // test makes them.

  ASSERT_TRUE(c.Stop().has_value());
  EXPECT_EQ(c.State(), types::v1::ComponentStopped);
  EXPECT_EQ(c.GetSourceDefinition("temp"), nullptr);
  auto again = c.Stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().what().find("attempted to stop component which is not started"), std::string::npos)
      << again.error().what();
}

}  // namespace
}  // namespace tarvo::kinds::http
