#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/components/int/diag-tenant/component.h"
#include "internal/components/int/diag-tenant/definition.h"

namespace tarvo::kinds::diag_tenant {
namespace {

using nlohmann::json;

TEST(DiagTenantSettings, StatusIsTheOnlySettingAndItsErrorsAreUnmarshalFailures) {
  auto none = ReadSettings(json::object());
  ASSERT_TRUE(none.has_value()) << none.error().what();
  EXPECT_FALSE(none->status.defaultReadiness.has_value());
  EXPECT_FALSE(none->status.defaultHealth.has_value());

  auto busy = ReadSettings(json{{"status", {{"defaultReadiness", "busy"}}}});
  ASSERT_TRUE(busy.has_value()) << busy.error().what();
  ASSERT_TRUE(busy->status.defaultReadiness.has_value());
  EXPECT_EQ(*busy->status.defaultReadiness, types::RobotReadinessBusy);

  struct Case {
    const char* name;
    json settings;
  };
  for (const Case& c : {Case{"not an object", json::array()},
                        Case{"status of the wrong type", json{{"status", "busy"}}},
                        Case{"polling rules of the wrong type", json{{"status", {{"polling", "often"}}}}}}) {
    auto read = ReadSettings(c.settings);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(std::string(read.error().what()).rfind("failed to unmarshal settings: ", 0), 0u)
        << c.name << ": " << read.error().what();
  }
}

TEST(DiagTenantDefinition, IsTheMandatoryDiagnosticsWithItsSettingsSchema) {
  auto definition = Definition();
  EXPECT_EQ(definition->ID(), "diag-tenant");
  auto factory = definition->Factory();
  EXPECT_TRUE(factory->Mandatory());
  types::ComponentConfig config;
  config.ID = "diag-tenant";
  config.Settings = std::make_shared<const json>(json{{"name", "another"}});
  EXPECT_EQ(factory->Name(config)->Name(), "diagnostics");

  auto schema = factory->Schema();
  ASSERT_NE(schema, nullptr);
  auto group = schema->ConfigGroups.find("agent-settings");
  ASSERT_NE(group, schema->ConfigGroups.end());
  EXPECT_EQ((*group->second)["$id"], "diag-tenant");
  const json& properties = (*group->second)["properties"];
  ASSERT_EQ(properties.size(), 1u) << properties.dump();
  EXPECT_TRUE(properties.contains("status"));
}

}  // namespace
}  // namespace tarvo::kinds::diag_tenant
