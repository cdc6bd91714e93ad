// The settings of "http-v2": every failure text with its recoverable mark,
// the instance name, the TLS switch, documents inline, from a file and
// downloaded, and where an API's credentials come from.
#include "internal/components/int/http-v2/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/component.h"
#include "internal/shared/http/test_server.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::http_v2 {
namespace {

using nlohmann::json;
namespace creds = config::helpers;

const json kV3 = json::parse(R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},
  "servers":[{"url":"http://device"}],"paths":{"/status":{"get":{"responses":{"200":{"description":"ok"}}}}}})");
const json kV2 = json::parse(R"({"swagger":"2.0","info":{"title":"t","version":"1"},"host":"device",
  "paths":{"/status":{"get":{"responses":{"200":{"description":"ok"}}}}}})");

class StoredCredentials final : public creds::Credentials {
 public:
  explicit StoredCredentials(creds::staticCredentials c) : c_(std::move(c)) {}
  std::optional<creds::DeviceCredentialACL> ACL() const override { return c_.ACL; }
  std::string ID() const override { return c_.ID; }
  std::string Key() const override { return c_.Key; }
  std::optional<creds::DeviceCredentialMeta> Meta() const override { return c_.Meta; }

 private:
  creds::staticCredentials c_;
};

// A credential store holding at most one record for every API: without
// one, the defaults the options give are used and reported as such.
CredentialsReader Store(std::optional<creds::staticCredentials> stored) {
  return [stored](const std::string&, std::vector<creds::CredentialsOption> options) {
    creds::CredentialsOptions o;
    for (const auto& opt : options) {
      opt(o);
    }
    if (stored) {
      return creds::CredentialsRead{std::make_shared<StoredCredentials>(*stored), Ok()};
    }
    if (o.defaults) {
      return creds::CredentialsRead{std::make_shared<StoredCredentials>(*o.defaults),
                                    Fail(creds::DefaultCredentialsUsedError())};
    }
    return creds::CredentialsRead{std::make_shared<StoredCredentials>(creds::staticCredentials{}),
                                  Fail(Error(creds::ErrCredentialsComponentAbsent))};
  };
}

struct Parsed {
  Result<Settings> settings;
  std::shared_ptr<logging::MemoryOutput> lines;
  std::vector<json> LinesWith(std::string_view msg) const { return testing::LogEntriesWith(*lines, msg); }
};

Parsed Parse(const json& settings, const CredentialsReader& reader = Store(std::nullopt)) {
  auto lines = std::make_shared<logging::MemoryOutput>();
  const logging::Logger log = logging::Logger().with_output(lines).with_level(logging::Severity::kTrace);
  return Parsed{parseSettings(Context::Background(), log, settings, reader), lines};
}

std::string WriteFile(const testing::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.path() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(HttpV2Settings, FailuresCarryTheirTextAndRecoverableMark) {
  testing::TempDir dir;
  const std::string garbage = WriteFile(dir, "garbage.json", "{not json");
  const std::string old = WriteFile(dir, "old.json", R"({"swagger":"1.2","paths":{}})");
  const std::string noversion = WriteFile(dir, "bad.json", R"({"openapi":"three","paths":{}})");
  const std::string badv2 = WriteFile(dir, "badv2.json", R"({"swagger":"2.0","paths":5})");
  const std::string badv3 = WriteFile(dir, "badv3.json", R"({"openapi":"3.0.0","paths":[]})");
  const std::string api = "failed to parse API definition for 'a'";
  struct Case {
    json settings;
    std::string want;  // the whole text, or its beginning when it ends with ": "
    bool recoverable;
  } cases[] = {
      {{{"skipVerifyTLS", "true"}}, "wrong type for config property 'skipVerifyTLS': expected a bool", false},
      {{{"apis", 1}}, "wrong type for config property 'apis': expected an object", false},
      {{{"apis", {{"a", "x"}}}}, "wrong type for config property 'apis.a'; expected an object", false},
      {{{"apis", {{"a", {{"spec", kV3}, {"pathParams", json::array()}}}}}},
       "wrong type for api property 'pathParams': expected an object", false},
      {{{"apis", {{"a", {{"spec", kV3}, {"pathParams", {{"id", {1}}}}}}}}},
       "failed to parse api property 'pathParams': ", false},
      {{{"apis", {{"a", {{"spec", kV3}, {"creds", "u:p"}}}}}}, "wrong type for api property 'creds': expected an object",
       false},
      {{{"apis", {{"a", {{"spec", kV3}, {"creds", {{"user", 1}}}}}}}}, "failed to parse api property 'creds': ", false},
      {{{"apis", {{"a", {{"pathParams", json::object()}}}}}}, "missing 'spec' property for config property 'apis.a'",
       false},
      {{{"apis", {{"a", {{"spec", 5}}}}}}, api + ": bad type; expected string or object", false},
      {{{"apis", {{"a", {{"spec", {{"x", 1}}}}}}}}, api + "; one or more errors were encountered building the API model",
       false},
      {{{"apis", {{"a", {{"spec", "ftp://h/doc.json"}}}}}}, api + ": expected URL w. HTTP(S) scheme", false},
      {{{"apis", {{"a", {{"spec", "http://[::1"}}}}}}, api + "; failed to parse string URL: ", false},
      {{{"apis", {{"a", {{"spec", dir.path() + "/missing.json"}}}}}}, api + "; failed to read file: ", true},
      {{{"apis", {{"a", {{"spec", garbage}}}}}}, api + "; failed to parse OpenAPI JSON into document model: ", true},
      {{{"apis", {{"a", {{"spec", old}}}}}}, api + "; '1.2.0' is unsupported OpenAPI version", true},
      {{{"apis", {{"a", {{"spec", noversion}}}}}}, api + "; bad OpenAPI version: ", true},
      {{{"apis", {{"a", {{"spec", badv2}}}}}}, api + ": one or more errors were encountered building the V2 API model",
       true},
      {{{"apis", {{"a", {{"spec", badv3}}}}}}, api + ": one or more errors were encountered building the V3 API model",
       true},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.settings);
    ASSERT_FALSE(parsed.settings) << c.settings.dump();
    const std::string got = parsed.settings.error().what();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(parsed.settings.error().is(types::ErrRecoverable), c.recoverable) << got;
  }
  EXPECT_EQ(Parse({{"apis", {{"a", {{"spec", badv2}}}}}}).LinesWith("error encountered while building HTTP API model").size(),
            1u);
}

TEST(HttpV2Settings, NameAndTLSSwitch) {
  for (const auto& [settings, name] : std::vector<std::pair<json, std::string>>{
           {json::object(), "http-v2"}, {{{"name", ""}}, "http-v2"}, {{{"name", 5}}, "http-v2"}, {{{"name", "dev"}}, "dev"}}) {
    auto parsed = Parse(settings);
    ASSERT_TRUE(parsed.settings) << parsed.settings.error().what();
    EXPECT_EQ(parsed.settings->Name, name) << settings.dump();
    ASSERT_TRUE(parsed.settings->TLS);
    EXPECT_FALSE(parsed.settings->TLS->SkipVerify);
    EXPECT_TRUE(parsed.settings->APIs.empty());
  }
  auto skip = Parse({{"skipVerifyTLS", true}});
  ASSERT_TRUE(skip.settings);
  EXPECT_TRUE(skip.settings->TLS->SkipVerify);
  const auto warned = skip.LinesWith("skipping TLS certificate verification; beware of MITM attacks");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
}

TEST(HttpV2Settings, InlineDocumentsBuildV3FirstThenV2) {
  auto parsed = Parse({{"apis", {{"three", {{"spec", kV3}}}, {"two", {{"spec", kV2}, {"pathParams", {{"id", {"1", "2"}}}}}}}}});
  ASSERT_TRUE(parsed.settings) << parsed.settings.error().what();
  const auto& apis = parsed.settings->APIs;
  ASSERT_EQ(apis.size(), 2u);
  EXPECT_TRUE(apis.at("three").V3 && !apis.at("three").V2);
  EXPECT_TRUE(apis.at("two").V2 && !apis.at("two").V3);
  EXPECT_EQ(apis.at("two").PathParams.at("id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(apis.at("three").SpecScheme.empty());
}

TEST(HttpV2Settings, DownloadsWithTheApiCredentialsAndRefusesBadAnswers) {
  http::testing::TestServer server;
  std::string authorization;
  server.server().Get("/doc.json", [&](const httplib::Request& req, httplib::Response& res) {
    authorization = req.get_header_value("Authorization");
    res.set_content(kV2.dump(), "application/json");
  });
  server.server().Get("/missing.json", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.server().Get("/endless.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string chunk(1 << 16, ' ');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  server.Start();
  auto parsed = Parse({{"apis", {{"a", {{"spec", server.url("/doc.json")}, {"creds", {{"USER", "u"}, {"Pass", "p"}}}}}}}});
  ASSERT_TRUE(parsed.settings) << parsed.settings.error().what();
  const auto& api = parsed.settings->APIs.at("a");
  EXPECT_TRUE(api.V2);
  EXPECT_EQ(api.SpecScheme, "http");
  EXPECT_EQ(api.SpecHost, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(authorization, "Basic dTpw");
  EXPECT_EQ(parsed.LinesWith("handling OpenAPI document").at(0)["version"], "2.0.0");

  auto missing = Parse({{"apis", {{"a", {{"spec", server.url("/missing.json")}}}}}});
  ASSERT_FALSE(missing.settings);
  EXPECT_EQ(missing.settings.error().what(),
            "failed to parse API definition for 'a'; failed to retrieve spec from endpoint: bad response from "
            "endpoint: 404 Not Found");
  EXPECT_TRUE(missing.settings.error().is(types::ErrRecoverable));

  // A document without end is read no further than the cap.
  auto endless = Parse({{"apis", {{"a", {{"spec", server.url("/endless.json")}}}}}});
  ASSERT_FALSE(endless.settings);
  EXPECT_EQ(endless.settings.error().what(),
            "failed to parse API definition for 'a'; failed to retrieve spec from endpoint: failed to read response: "
            "body larger than 64 MiB");
}

TEST(HttpV2Settings, CredentialsComeFromTheStoreBeforeTheSettings) {
  const std::string migrate =
      "using credentials from agent config for API; these should be migrated to device credentials";
  const std::string no_type = "fetched credentials for API, but no auth type metadata was attached";
  const json spec = {{"spec", kV3}};
  struct Case {
    std::string name;
    json creds;  // null: none in the settings
    std::optional<creds::staticCredentials> stored;
    std::optional<http_api::requests::APICreds> want;
    std::string warning;
  } cases[] = {
      {"store basic beats settings", {{"bearer", "t"}},
       creds::staticCredentials{.ID = "su", .Key = "sp", .ACL = std::nullopt, .Meta = creds::DeviceCredentialMeta{{"authType", "basic"}}},
       http_api::requests::APICreds{"su", "sp", ""}, ""},
      {"store token", nullptr,
       creds::staticCredentials{.ID = "x", .Key = "tok", .ACL = std::nullopt, .Meta = creds::DeviceCredentialMeta{{"authType", "token"}}},
       http_api::requests::APICreds{"", "", "tok"}, ""},
      {"store without auth type", nullptr, creds::staticCredentials{.ID = "x", .Key = "k"}, std::nullopt, no_type},
      {"user beats bearer", {{"User", "u"}, {"Bearer", "t"}}, std::nullopt, http_api::requests::APICreds{"u", "", ""},
       migrate},
      {"bearer alone", {{"BEARER", "t"}, {"other", 1}}, std::nullopt, http_api::requests::APICreds{"", "", "t"}, migrate},
      {"nothing anywhere", nullptr, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    json api = spec;
    if (!c.creds.is_null()) {
      api["creds"] = c.creds;
    }
    auto parsed = Parse({{"apis", {{"a", api}}}}, Store(c.stored));
    ASSERT_TRUE(parsed.settings) << c.name << ": " << parsed.settings.error().what();
    const auto& got = parsed.settings->APIs.at("a").Creds;
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->BasicUser, c.want->BasicUser) << c.name;
      EXPECT_EQ(got->BasicPass, c.want->BasicPass) << c.name;
      EXPECT_EQ(got->Bearer, c.want->Bearer) << c.name;
    }
    for (const auto& text : {migrate, no_type}) {
      EXPECT_EQ(parsed.LinesWith(text).size(), text == c.warning ? 1u : 0u) << c.name << ": " << text;
    }
  }
}

}  // namespace
}  // namespace tarvo::kinds::http_v2
