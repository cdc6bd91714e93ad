#include "internal/webrtc/server_def.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvo::webrtc {
namespace {

TEST(ServerDefs, TheBuiltInListNeedsADeployedHost) {
  EXPECT_TRUE(DefaultServerDefs("", "secret").empty());
  const auto servers = DefaultServerDefs("relay.example", "secret");
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0],
            (ServerDef{.Urls = {"turn:relay.example:443?transport=udp", "turn:relay.example:443?transport=tcp"},
                       .User = "turn-user",
                       .Password = "secret"}));
  EXPECT_EQ(servers[1], (ServerDef{.Urls = {"stun:relay.example:443"}}));
  EXPECT_EQ(servers[2], (ServerDef{.Urls = {"stuns:relay.example:443"}, .User = "turn-user", .Password = "secret"}));
  const auto ice = ToICEServers(servers);
  ASSERT_EQ(ice.size(), 3u);
  EXPECT_EQ(ice[0].URLs, servers[0].Urls);
  EXPECT_EQ(ice[0].Username, "turn-user");
  EXPECT_EQ(ice[0].Credential, "secret");
}

TEST(ServerDefs, TheSettingsListIsReadOrRefusedWithWhatDoesNotFit) {
  const auto read = ServerDefsFromJSON(nlohmann::json::parse(
      R"([{"urls": ["stun:a:1", "turn:b:2"], "user": "u", "password": "p", "other": 1}, {"urls": null}, {}])"));
  ASSERT_TRUE(read.has_value()) << read.error().what();
  EXPECT_EQ(*read, (std::vector<ServerDef>{{.Urls = {"stun:a:1", "turn:b:2"}, .User = "u", .Password = "p"}, {}, {}}));
  EXPECT_TRUE(ServerDefsFromJSON(nullptr)->empty());
  const std::pair<const char*, const char*> refused[] = {
      {R"({"urls": []})", "json: cannot unmarshal object into a list of servers"},
      {R"(["stun:a:1"])", "json: cannot unmarshal string into a server object"},
      {R"([{"urls": "stun:a:1"}])", R"(json: cannot unmarshal string into field "urls" of type array)"},
      {R"([{"urls": [1]}])", "json: cannot unmarshal number into a server URL"},
      {R"([{"user": 7}])", R"(json: cannot unmarshal number into field "user" of type string)"},
      {R"([{}, {"password": false}])", R"(json: cannot unmarshal boolean into field "password" of type string)"},
  };
  for (const auto& [text, error] : refused) {
    const auto result = ServerDefsFromJSON(nlohmann::json::parse(text));
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().what(), error) << text;
  }
}

TEST(ServerDefs, URLsInTheStacksForm) {
  struct Case {
    const char* url;
    const char* want;  // null: refused
  } cases[] = {
      {"stun:127.0.0.1:3478", "stun://127.0.0.1:3478"},
      {"turn:relay.example:443?transport=tcp", "turn://u%40x:p%3Aw%2F@relay.example:443?transport=tcp"},
      {"turns:relay.example:443", "turns://u%40x:p%3Aw%2F@relay.example:443"},
      {"stuns:relay.example:443", nullptr},
      {"http://relay.example", nullptr},
      {"turn:", nullptr},
      {"relay.example", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = ICEServerURL(c.url, "u@x", "p:w/");
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(ICEServerURL("stuns:relay.example:443", "", "").error().is(ErrUnsupportedICEServer));
}

}  // namespace
}  // namespace tarvo::webrtc
