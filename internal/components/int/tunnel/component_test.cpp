// The tunnel component's settings and lifecycle refusals, without a run.
#include "internal/components/int/tunnel/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::kinds::tunnel {
namespace {

using nlohmann::json;

types::v1::ComponentConfig Config(const json& settings) {
  return {.ID = kKind, .Enabled = true, .Settings = std::make_shared<const json>(settings)};
}

TEST(TunnelComponent, SettingsOfTheWrongTypeRefuseTheConfiguration) {
  const std::vector<json> refused = {
      {{"name", 5}},
      {{"logLevel", "debug"}},
      {{"clients", "none"}},
      {{"clients", {{"a", {{"port", 22}}}}}},
      {{"clients", {{"a", {{"address", json::array()}}}}}},
  };
  for (const auto& settings : refused) {
    C c;
    auto configured = c.SetConfig(Config(settings));
    ASSERT_FALSE(configured.has_value()) << settings.dump();
    EXPECT_TRUE(std::string(configured.error().what()).starts_with("failed to unmarshal config: ")) << settings.dump();
    EXPECT_FALSE(c.Start(Context::Background()).has_value()) << "started without a configuration";
  }
  C named;
  ASSERT_TRUE(named.SetConfig(Config({{"name", "t2"}, {"logLevel", 5}, {"unknown", true}})).has_value());
  EXPECT_EQ(named.InstanceName(), "t2");
  C plain;
  ASSERT_TRUE(plain.SetConfig(Config(json::object())).has_value());
  EXPECT_EQ(plain.InstanceName(), "tunnel");
}

TEST(TunnelComponent, AClientAddressOfTheWrongFormRefusesTheStart) {
  C c;
  ASSERT_TRUE(c.SetConfig(Config({{"clients",
                                   {{"good", {{"address", "127.0.0.1:22"}, {"port", "0"}}},
                                    {"bad", {{"address", "Host:22"}, {"port", "0"}}}}}}))
                  .has_value());
  auto started = c.Start(Context::Background());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(std::string(started.error().what()), "invalid address Host:22, expected <address>:<port>");
  EXPECT_EQ(c.State(), types::v1::ComponentFailed);
  EXPECT_EQ(c.StatusRecord(), R"({"clients":{},"hosts":{}})");
}

// The documents carry the instance name of the settings: "start"'s request
// is hidden and its response has no "hidden" member; "status" goes at the
// stop while "start" stays.
TEST(TunnelComponent, TheDocumentsOfAStartedTunnelUnderItsSettingsName) {
  C c;
  ASSERT_TRUE(c.SetConfig(Config({{"name", "t2"}})).has_value());
  ASSERT_TRUE(c.Start(Context::Background()).has_value());
  const auto start = c.GetCallableDefinition("start");
  ASSERT_TRUE(start.has_value());
  const json request = json::parse((*start)->Schema.RequestSchema);
  EXPECT_EQ(request["$id"], "/t2/start");
  EXPECT_EQ(request["hidden"], true);
  EXPECT_EQ(request["properties"]["candidates"],
            (json{{"type", "array"}, {"default", json::array()}, {"items", {{"type", "object"}}}}));
  const json response = json::parse((*start)->Schema.ResponseSchema);
  EXPECT_EQ(response["$id"], "/t2/start");
  EXPECT_FALSE(response.contains("hidden"));
  EXPECT_EQ(response["properties"]["sdp"], (json{{"type", "object"}}));
  // The whole documents, as the far robot's client reads them.
  EXPECT_EQ((*start)->Schema.RequestSchema,
            R"({"$id":"/t2/start","$schema":"https://json-schema.org/draft-07/schema#","hidden":true,)"
            R"("properties":{"address":{"default":"","type":"string"},)"
            R"("candidates":{"default":[],"items":{"type":"object"},"type":"array"},"sdp":{"type":"object"}},)"
            R"("type":"object"})");
  EXPECT_EQ((*start)->Schema.ResponseSchema,
            R"({"$id":"/t2/start","$schema":"https://json-schema.org/draft-07/schema#",)"
            R"("properties":{"candidates":{"default":[],"items":{"type":"object"},"type":"array"},)"
            R"("sdp":{"type":"object"}},"type":"object"})");
  const auto status = c.GetSourceDefinition("status");
  ASSERT_NE(status, nullptr);
  const json topic = json::parse(status->Schema());
  EXPECT_EQ(topic["$id"], "/t2/status");
  EXPECT_EQ(topic["hidden"], false);

  ASSERT_TRUE(c.Stop().has_value());
  EXPECT_EQ(c.GetSourceDefinition("status"), nullptr);
  EXPECT_TRUE(c.GetCallableDefinition("start").has_value());
}

}  // namespace
}  // namespace tarvo::kinds::tunnel
