#include "internal/components/component-manager/agent-components/agent_components.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/components/component-manager/manager_test_util.h"

namespace tarvo::agent_components {
namespace {

using component_manager::testutil::CreateWorker;
using component_manager::testutil::Item;
using component_manager::testutil::Legacy;
using component_manager::testutil::Tenant;
using factory::DefinitionPtr;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

std::vector<std::string> IDs(const std::vector<DefinitionPtr>& definitions) {
  std::vector<std::string> ids;
  for (const auto& definition : definitions) {
    ids.push_back(definition->ID());
  }
  return ids;
}

TEST(AgentComponentsTest, SetsAreAppendedInTableOrder) {
  auto kind = [](const char* id) { return factory::BaseDefinition(id, CreateWorker); };
  auto all = AppendSets({kind("a1"), kind("a2")}, {kind("linux")}, {kind("posix")}, {kind("e1"), kind("e2")});
  EXPECT_THAT(IDs(all), ElementsAre("a1", "a2", "linux", "posix", "e1", "e2"));
  EXPECT_THAT(IDs(AppendSets({kind("a1")}, {}, {}, {})), ElementsAre("a1"));
}

TEST(AgentComponentsTest, FillingStopsAtTheFirstNameTaken) {
  auto filled = FillRegistry({factory::BaseDefinition("tcp", CreateWorker),
                              factory::SingletonDefinition("map", CreateWorker),
                              factory::BaseV1Definition("tcp", [] { return std::make_shared<Legacy>(); })},
                             {});
  ASSERT_FALSE(filled.has_value());
  EXPECT_EQ(filled.error().what(), "component tcp already registered");
}

TEST(AgentComponentsTest, EachRegistryHasItsOwnOneInstanceLimits) {
  Tenant tenant;
  const std::vector<DefinitionPtr> table = {factory::MandatoryDefinition("core", CreateWorker),
                                            factory::SingletonDefinition("flow-engine", CreateWorker)};
  auto agent = FillRegistry(table, {factory::WithBlacklist({"core"})});
  auto child = FillRegistry(table, {});
  ASSERT_TRUE(agent.has_value());
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ((*agent)->GetAllowed(), (std::set<std::string>{"flow-engine"}));
  EXPECT_EQ((*child)->GetMandatory(), (std::set<std::string>{"core"}));

  // One "flow-engine" through each, each at once.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE((*agent)->Create(tenant.InstanceContext(Item("flow-engine"))).has_value());
  EXPECT_TRUE((*child)->Create(tenant.InstanceContext(Item("flow-engine"))).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(AgentComponentsTest, TheAgentsTableFillsARegistry) {
  // Every kind of this build's table, each under its own name once.
  auto registry = GetFactoryRegistry({});
  ASSERT_TRUE(registry.has_value());
  const auto ids = IDs(AgentComponents());
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  for (const auto& id : ids) {
    EXPECT_TRUE((*registry)->Contains(id)) << id;
  }
  EXPECT_EQ((*registry)->GetAllowed().size(), ids.size());
}

}  // namespace
}  // namespace tarvo::agent_components
