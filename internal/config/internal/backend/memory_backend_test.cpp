#include "internal/config/internal/backend/memory_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

namespace tarvo::config::backend {
namespace {

using json = nlohmann::json;

class MemoryBackendTest : public ::testing::Test {
 protected:
  std::atomic<int> changes{0};
  std::shared_ptr<ConfigBackend> backend =
      NewMemoryBackend("memory", {BackendWithCallback([this](const Context&) { ++changes; })});
  std::shared_ptr<types::Config> config = backend->Config();
};

TEST_F(MemoryBackendTest, ReadingsOfEachKind) {
  ASSERT_TRUE(config->Set("", json{{"yes", true},
                                   {"one", 1},
                                   {"big", 5000000000LL},
                                   {"pi", 3.9},
                                   {"word", "True"},
                                   {"num", "-42"},
                                   {"dec", "2.5"},
                                   {"nul", nullptr},
                                   {"obj", {{"t", "x"}, {"n", 2}}}}));
  struct Case {
    std::string key;
    bool b;
    int i;
    std::int64_t i64;
    double f;
  };
  const std::vector<Case> cases = {
      {"yes", true, 0, 0, 0},
      {"one", false, 1, 1, 1},  // a number is never a boolean here
      {"big", false, 0, 5000000000LL, 5e9},
      {"pi", false, 3, 3, 3.9},
      {"word", true, 0, 0, 0},
      {"num", false, -42, -42, -42},
      {"dec", false, 0, 0, 2.5},
      {"nul", false, 0, 0, 0},
      {"absent", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config->Bool(c.key), c.b) << c.key;
    EXPECT_EQ(config->Int(c.key), c.i) << c.key;
    EXPECT_EQ(config->Int64(c.key), c.i64) << c.key;
    EXPECT_DOUBLE_EQ(config->Float64(c.key), c.f) << c.key;
  }
  EXPECT_FALSE(config->Exists("nul"));
  EXPECT_FALSE(config->Exists("absent"));
  EXPECT_TRUE(config->Exists("obj.t"));
  EXPECT_EQ(config->StringMap("obj"), (std::map<std::string, std::string>{{"t", "x"}, {"n", "2"}}));
  EXPECT_EQ(config->String("pi"), "3.9");
  EXPECT_EQ(config->Get("obj.n"), 2);
}

TEST_F(MemoryBackendTest, WritesReplaceWithoutMerging) {
  ASSERT_TRUE(config->Set("a", "text"));
  ASSERT_TRUE(config->Set("a.b", 1));
  EXPECT_EQ(config->Get("a"), json({{"b", 1}}));

  ASSERT_TRUE(config->Set("a", json{{"c", 2}}));
  EXPECT_EQ(config->Get("a"), json({{"c", 2}}));

  ASSERT_TRUE(config->Set("", 5));  // not an object: the root stays
  EXPECT_EQ(config->Get(""), json({{"a", {{"c", 2}}}}));
  ASSERT_TRUE(config->Replace("", json{{"z", 0}}));
  EXPECT_EQ(config->Get(""), json({{"z", 0}}));
  EXPECT_TRUE(config->Persist());
}

TEST_F(MemoryBackendTest, UnmarshalErrors) {
  ASSERT_TRUE(config->Set("k", json{{"x", 1}}));
  ASSERT_TRUE(config->Set("n", nullptr));
  json seen;
  EXPECT_TRUE(config->Unmarshal("k", [&](const json& v) -> Status {
    seen = v;
    return Ok();
  }));
  EXPECT_EQ(seen, json({{"x", 1}}));

  auto absent = config->Unmarshal("n", [](const json&) -> Status { return Ok(); });
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().what(), "config key doesn't exist: n");

  auto bad = config->Unmarshal("k", [](const json&) -> Status { return Fail("wrong type"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "unable to unmarshal config key k: wrong type");
}

TEST_F(MemoryBackendTest, EveryPushedDocumentIsApplied) {
  const auto modified = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const json items = {{"i", 1}};
  for (int round = 1; round <= 2; ++round) {
    auto applied = backend->ApplyRemoteConfig(Context(), "p", "v", "u", modified, items);
    ASSERT_TRUE(applied);
    EXPECT_TRUE(*applied);
    EXPECT_EQ(changes.load(), round);
  }
  EXPECT_EQ(config->Get(""), json({{"configgroup", "memory"},
                                   {"profile", "p"},
                                   {"version", "v"},
                                   {"username", "u"},
                                   {"dateupdated", 1700000000123LL},
                                   {"configitems", items}}));
}

TEST(MemoryBackendOptionsTest, OnlyTheCallbackOptionApplies) {
  const std::vector<std::pair<ConfigBackendOption, std::string>> refused = {
      {BackendWithFilePath("/tmp"), "config group backend does not support WithFilePath()"},
      {BackendWithEnvvars("TARVO_"), "config group backend does not support WithEnvvars()"},
      {BackendWithPflags(nullptr), "config group backend does not support WithPflags()"},
      {BackendWithDefaults(json::object()), "config group backend does not support WithDefaults()"},
      {BackendWithReadOnly(), "config group backend does not support WithReadOnly()"},
  };
  std::vector<ConfigBackendOption> all;
  for (const auto& [option, text] : refused) {
    all.push_back(option);
  }
  // The constructor skips what it cannot apply and never fails, even unnamed.
  auto backend = NewMemoryBackend("", all);
  EXPECT_EQ(backend->Group(), "");
  for (const auto& [option, text] : refused) {
    auto applied = option(*backend);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().what(), text);
  }
  EXPECT_TRUE(BackendWithCallback([](const Context&) {})(*backend));
}

// A backend with no capability at all.
class BareBackend final : public ConfigBackend {
 public:
  Result<bool> ApplyRemoteConfig(const Context&, std::string_view, std::string_view, std::string_view,
                                 std::chrono::system_clock::time_point, const json&) override {
    return false;
  }
  std::shared_ptr<types::Config> Config() override { return nullptr; }
  std::string Group() override { return "bare"; }
  Status SafeWriteToFile() override { return Ok(); }
};

TEST(BackendOptionsTest, EachOptionNeedsItsCapability) {
  BareBackend bare;
  auto refused = BackendWithCallback([](const Context&) {})(bare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "config group backend does not support WithCallback()");
}

TEST(MemoryBackendDeathTest, SafeWriteToFileIsAFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto backend = NewMemoryBackend("m", {});
  EXPECT_DEATH((void)backend->SafeWriteToFile(), "SafeWriteToFile\\(\\) should not be called for in-memory backend");
}

}  // namespace
}  // namespace tarvo::config::backend
