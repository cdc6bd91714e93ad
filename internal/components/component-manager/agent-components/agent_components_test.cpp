#include "internal/components/component-manager/agent-components/agent_components.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/components/component-manager/agent-components/table.h"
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

// What keeps the table and the kind folders from matching: a folder without
// a line, a kind listed more than once, a line whose kind is not named as its
// folder. Empty when every folder has exactly one line.
std::vector<std::string> Mismatches(const std::vector<std::string>& kinds, const std::vector<std::string>& folders) {
  std::map<std::string, int> lines;
  for (const auto& kind : kinds) {
    ++lines[kind];
  }
  std::vector<std::string> found;
  for (const auto& folder : std::set<std::string>(folders.begin(), folders.end())) {
    if (!lines.contains(folder)) {
      found.push_back(folder + ": no line in the table");
    }
  }
  for (const auto& [kind, count] : lines) {
    if (count > 1) {
      found.push_back(fmt::format("{}: {} lines", kind, count));
    }
    if (std::find(folders.begin(), folders.end(), kind) == folders.end()) {
      found.push_back(kind + ": no folder of that name");
    }
  }
  return found;
}

TEST(AgentComponentsTest, TableAndFoldersMismatchesAreNamed) {
  struct Case {
    std::vector<std::string> kinds;
    std::vector<std::string> folders;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"gnss", "shell"}, {"shell", "gnss"}, {}},
      {{"gnss"}, {"gnss", "shell"}, {"shell: no line in the table"}},
      {{"gnss", "shell", "gnss"}, {"gnss", "shell"}, {"gnss: 2 lines"}},
      {{"gnss", "shell-v2"}, {"gnss", "shell"}, {"shell: no line in the table", "shell-v2: no folder of that name"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mismatches(c.kinds, c.folders), c.expected) << ::testing::PrintToString(c.kinds);
  }
}

TEST(AgentComponentsTest, TheAgentsTableFillsARegistry) {
  // Every kind folder of this build has exactly one line in the table, each
  // line's definition bears its folder's name, and the registry holds them
  // all, each once.
  const auto ids = IDs(AgentComponents());
  const auto folders = table::KindFolders();
  EXPECT_THAT(Mismatches(ids, folders), ::testing::IsEmpty());
  auto registry = GetFactoryRegistry({});
  ASSERT_TRUE(registry.has_value()) << registry.error().what();
  for (const auto& id : ids) {
    EXPECT_TRUE((*registry)->Contains(id)) << id;
  }
  EXPECT_EQ((*registry)->GetAllowed().size(), folders.size());
}

}  // namespace
}  // namespace tarvo::agent_components
