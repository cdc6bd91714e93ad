/*
 * Checks how command items turn into definitions: which fields carry over, how the target is
 * completed from the agent's identity, and which items are dropped. Item builds a small item that
 * loads, and Load runs LoadDefinitions on a set of them for one fixed agent with the log kept in
 * memory. The tests then compare the resulting map with the lines logged. No executor is needed.
 */
#include "internal/components/int/command-executor/definitions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"

namespace tarvo::kinds::command_executor {
namespace {

using nlohmann::json;

json Item(std::string id, std::string type, std::string target) {
  return {{"id", std::move(id)},
          {"schemaVersion", 1},
          {"type", std::move(type)},
          {"settings", {{"target", std::move(target)}}}};
}

// One load's result beside its log, because a dropped item shows only as an absent key and an
// error line. The output exists from construction, so Logged also works when the load returned
// nothing.
struct Loaded {
  std::optional<Definitions> definitions;
  std::shared_ptr<logging::MemoryOutput> lines = std::make_shared<logging::MemoryOutput>();
  std::size_t Logged(std::string_view msg) const { return tarvo::testing::LogEntriesWith(*lines, msg).size(); }
};

Loaded Load(const json& items) {
  Loaded out;
  auto builder = types::NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"});
  out.definitions = LoadDefinitions(items, *builder, logging::Logger().with_output(out.lines).with_level(logging::Severity::kTrace));
  return out;
}

TEST(CommandDefinitionsTest, AFullItemBecomesItsDefinitionWithTheTargetFilledFromTheAgent) {
  json item = Item("dock", "callService", "/docking/dock");
  item["name"] = "Dock";
  item["settings"]["payloadTemplate"] = "`{\"speed\":${$params.speed}}`";
  item["settings"]["payloadMeta"] = {{"k", "v"}};
  item["settings"]["requiresClockSync"] = true;
  // One parameter of each type. Only label has no default, so the empty string expected for it
  // below comes from the loader.
  item["parameters"] = {{"speed", {{"type", "number"}, {"default", 0.5}}},
                        {"label", {{"type", "string"}}},
                        {"count", {{"type", "integer"}, {"default", 3}}}};
  // The outer keys a and b are not the ids: the definitions are keyed by id, so the lookups below
  // use dock and wave.
  auto loaded = Load({{"a", item}, {"b", Item("wave", "sendMessage", "/arm/wave")}});
  ASSERT_TRUE(loaded.definitions.has_value());
  ASSERT_EQ(loaded.definitions->size(), 2u);
  const auto& dock = *loaded.definitions->at("dock");
  EXPECT_EQ(dock.name, "Dock");
  EXPECT_EQ(dock.action, kCallService);
  EXPECT_EQ(dock.target.Scheme, "svc");
  EXPECT_EQ(dock.target.Path.Project, "p-alpha");
  EXPECT_EQ(dock.target.Path.Callsign, "rover7");
  EXPECT_EQ(dock.target.Path.Component, "docking");
  EXPECT_EQ(dock.target.Path.Topic, "dock");
  EXPECT_EQ(dock.meta.at("k"), "v");
  EXPECT_TRUE(dock.requireSync);
  EXPECT_EQ(std::get<double>(dock.params.at("speed").defaultValue), 0.5);
  EXPECT_EQ(std::get<std::string>(dock.params.at("label").defaultValue), "");
  EXPECT_EQ(std::get<std::int64_t>(dock.params.at("count").defaultValue), 3);
  const auto& wave = *loaded.definitions->at("wave");
  EXPECT_EQ(wave.action, kSendMessage);
  EXPECT_EQ(wave.target.Scheme, "ctl") << "each item sets its own scheme";
  EXPECT_EQ(wave.payloadTemplate, "");
}

TEST(CommandDefinitionsTest, BadItemsAreLeftOutAndTheirSiblingsLoad) {
  struct Case {
    json item;
    std::string log;
  };
  // A good item with only its version changed, so the version is the one reason to refuse it.
  json version2 = Item("v2", "callService", "/a/b");
  version2["schemaVersion"] = 2;
  json object_param = Item("objects", "callService", "/a/b");
  object_param["parameters"] = {{"shape", {{"type", "object"}}}};
  const std::vector<Case> cases = {
      {Item("", "callService", "/a/b"), "bad config; empty command id"},
      {version2, "bad config; unsupported command schema version"},
      {Item("odd", "callTelemetry", "/a/b"), "bad config; unsupported action type callTelemetry for command odd"},
      {Item("untargeted", "callService", ""), "bad config; empty target for command untargeted"},
      {Item("bad", "callService", "a"), "bad config; invalid target for command bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    // A json object keeps its keys sorted, so "bad" stands before "good": a loader that gave up at
    // the first bad item would lose the good one.
    auto loaded = Load({{"bad", c.item}, {"good", Item("ok", "callService", "/a/b")}});
    ASSERT_TRUE(loaded.definitions.has_value());
    EXPECT_EQ(loaded.definitions->size(), 1u);
    EXPECT_TRUE(loaded.definitions->contains("ok"));
    EXPECT_EQ(loaded.Logged(c.log), 1u);
  }
  auto loaded = Load({{"x", object_param}});
  ASSERT_EQ(loaded.definitions->size(), 1u) << "an unknown parameter type leaves the command without it";
  EXPECT_TRUE(loaded.definitions->at("objects")->params.empty());
  EXPECT_EQ(loaded.Logged("bad config; invalid parameter type for command objects"), 1u);

  // An array gives no map at all, while an empty object gives an empty map. Executor::Reload
  // depends on this difference: the first keeps the old definitions, the second clears them.
  auto not_object = Load(json::array());
  EXPECT_FALSE(not_object.definitions.has_value());
  EXPECT_EQ(not_object.Logged("couldn't get items from config"), 1u);
  EXPECT_TRUE(Load(json::object()).definitions->empty());
}

}  // namespace
}  // namespace tarvo::kinds::command_executor
