#include "corelib-shared/v2/types/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "corelib-shared/v2/types/component_json.h"

namespace tarvo::types {
namespace {

TEST(ComponentConfig, ConfigName) {
  struct Case {
    nlohmann::json settings;  // null: no settings at all
    std::string want;
  };
  const Case cases[] = {
      {{{"name", 42}}, "files:files"},
      {{{"name", "files-2"}}, "files:files-2"},
      {{{"other", "x"}}, "files:files"},
      {nullptr, "files:files"},
  };
  for (const auto& c : cases) {
    ComponentConfig config;
    config.ID = "files";
    if (!c.settings.is_null()) {
      config.Settings = std::make_shared<const nlohmann::json>(c.settings);
    }
    auto name = config.ConfigName();
    EXPECT_EQ(name->String(), c.want) << c.settings.dump();
    EXPECT_EQ(name->ID(), "files");
  }
}

TEST(ComponentConfig, JSONLeavesOutManagerFields) {
  ComponentConfig config;
  config.ID = "files";
  config.Enabled = true;
  config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{{"name", "files-2"}, {"depth", 3}});
  config.AgentVersion = "1.2.3";
  config.Hash = 99;
  const nlohmann::json j = config;
  EXPECT_EQ(j, nlohmann::json::parse(R"({"id":"files","enabled":true,"settings":{"name":"files-2","depth":3}})"));

  const auto back = j.get<ComponentConfig>();
  EXPECT_EQ(back.ID, "files");
  EXPECT_TRUE(back.Enabled);
  ASSERT_NE(back.Settings, nullptr);
  EXPECT_EQ(*back.Settings, *config.Settings);
  EXPECT_EQ(back.AgentVersion, "");
  EXPECT_EQ(back.Hash, 0u);

  EXPECT_THROW(nlohmann::json::parse(R"({"id":"x","settings":[1]})").get<ComponentConfig>(), nlohmann::json::exception);
}

TEST(ComponentNames, Texts) {
  EXPECT_EQ(NewComponentName("files", "files")->String(), "files:files");
  auto n = NewComponentName("files", "files-2");
  EXPECT_EQ(n->ID(), "files");
  EXPECT_EQ(n->Name(), "files-2");

  EXPECT_EQ(NewTenant("p-alpha", "rover7", "")->String(), "rover7.p-alpha");
  auto t = NewTenant("p-alpha", "rover7", "arm");
  EXPECT_EQ(t->String(), "arm.rover7.p-alpha");
  EXPECT_EQ(t->Project(), "p-alpha");
  EXPECT_EQ(t->Callsign(), "rover7");
  EXPECT_EQ(t->Subsystem(), "arm");
}

const ErrorKind ErrDiskFull("disk full");

TEST(RecoverableError, KeepsTextHidesCause) {
  const Error cause(ErrDiskFull);
  const Error rec = NewRecoverableError(cause);
  EXPECT_EQ(rec.what(), "disk full");
  EXPECT_TRUE(rec.is(ErrRecoverable));
  EXPECT_FALSE(rec.is(ErrDiskFull));

  // Found through any error that wraps it.
  const Error outer = Error("failed to write", rec);
  EXPECT_EQ(outer.what(), "failed to write: disk full");
  EXPECT_TRUE(outer.is(ErrRecoverable));
  EXPECT_FALSE(outer.is(ErrDiskFull));

  // A wrapped chain keeps its whole text.
  const Error chained = NewRecoverableError(Error("failed to poll", Error("timeout")));
  EXPECT_EQ(chained.what(), "failed to poll: timeout");

  EXPECT_FALSE(Error("plain").is(ErrRecoverable));
  EXPECT_EQ(Error(ErrRecoverable).what(), "recoverable error");
}

}  // namespace
}  // namespace tarvo::types
