// "teltonika-rest" end to end on the agent harness: the component manager
// runs the kind against the router double over HTTPS, the platform double
// subscribes to its topics and receives the router's uplinks, position and
// modem through the telemetry sender, and the router login comes from the
// "credentials" group or, while it holds none, from the factory login.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/components/int/teltonika-rest/definition.h"
#include "internal/teltonika/settings.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/temp_dir.h"
#include "testing/teltonika/router_double.h"

namespace tarvo::kinds::teltonika_rest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using tarvo::testing::RouterAnswer;
using tarvo::testing::RouterDouble;
using teltonika::kFactoryPassword;
using teltonika::kFactoryUsername;

// Push waits for an open stream on this method, so that a subscription sent afterwards finds a
// telemetry sender connected.
constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
// The instance bears the name of its kind, hence the doubled "teltonika-rest:teltonika-rest" in
// the state lookups.
constexpr char kInstance[] = "teltonika-rest";
constexpr char kFailover[] = "/api/failover/status";
constexpr char kModems[] = "/api/modems/status";

// Starts a fresh agent and a fresh router double for each test and fills the router with data
// whose odd spots (numbers as text, an empty operator, an interface that is down) the tests check
// after conversion.
class TeltonikaEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The short cooldown lets a failed run be retried within the tests' waits; the reload test
    // needs to see a retry.
    auto started = AgentHarness::Start({.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(1s)}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    auto router = RouterDouble::Start();
    ASSERT_TRUE(router.has_value()) << router.error().what();
    router_ = std::move(*router);
    // Settings() names this file as the root certificate, so it has to exist before the first
    // push.
    tarvo::testing::WriteFile(dir_.file("router.pem"), router_->caPEM());
    router_->SetData(kFailover, R"({"wan":{"up":true,"status":"online"},"mob1s1a1":{"up":true,"status":"online"},
        "wifi":{"up":false,"status":"offline"}})");
    // The metrics decide the expected order and the active uplink: wifi 1, mob1s1a1 3, wan 10. The
    // wifi is down, so mob1s1a1 is the active one; lan has the lowest metric but no failover
    // entry, and the record leaves it out.
    router_->SetData("/api/interfaces/status", R"([{"interface":"wan","name":"WAN","network_type":"wired","metric":10,
        "ipv4-address":[{"address":"192.0.2.10","mask":24}],"gwaddr":"192.0.2.1","rx_bytes":5,"tx_bytes":6},
        {"interface":"mob1s1a1","name":"Mobile","network_type":"mobile","metric":3},
        {"interface":"wifi","name":"WiFi","metric":1},{"interface":"lan","name":"LAN","metric":0}])");
    // Text and numbers are mixed on purpose: latitude "54.68" has to arrive as 54.68, satellites
    // "7.9" as 7 and fix_status "1" as a true fix.
    router_->SetData("/api/gps/position/status",
                     R"({"latitude":"54.68","longitude":25.27,"satellites":"7.9","fix_status":"1"})");
    // The empty operator has to give way to oper, "N/A" has to become null and the text "1234" the
    // number 1234.
    router_->SetData(kModems, R"([{"id":"1-1","primary":true,"operator":"","oper":"Tele","rssi":"N/A",
        "rsrp":-95,"rxbytes":"1234","ntype":"LTE"}])");
  }
  // The agent goes first, so that the component stops while its router can still answer.
  void TearDown() override {
    agent_.reset();
    router_.reset();
  }

  // Members of extra replace those of the same name. The 250 ms interval keeps the waits for a
  // poll short.
  json Settings(json extra = json::object()) const {
    json settings = {{"address", router_->address()}, {"caCertPath", dir_.file("router.pem")}, {"pollInterval", "250ms"}};
    settings.update(extra);
    return settings;
  }
  // A failed assertion in here only leaves this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Push(const json& settings) {
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                    {{"id", kInstance}, {"enabled", true}, {"settings", settings}}})
                    .has_value());
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }
  // The subscriptions wait in the advertiser until the topics are there.
  bool Subscribe(const std::vector<std::string>& topics) {
    std::vector<std::string> sources;
    for (const auto& t : topics) {
      // Adds the delivery parameters to the topic: "wan" becomes
      // "/teltonika-rest/wan?dqp=FIFO&ttl=1m", while a topic that already has a query is continued
      // with "&".
      sources.push_back(std::string("/") + kInstance + "/" + t + (t.find('?') == std::string::npos ? "?" : "&") +
                        "dqp=FIFO&ttl=1m");
    }
    return agent_->platform().PushTelemetryConfig("subscribe", sources).has_value();
  }
  std::vector<json> Received(const std::string& topic) {
    return tarvo::testing::ReceivedOn(agent_->platform(), kInstance, topic);
  }
  // A null router pushes the group without an entry for the instance, which removes a login stored
  // earlier. The version has to differ from push to push; the tests count it up from "2".
  Status PushCredentials(const json& router, const std::string& version) {
    json entries = json::object();
    if (!router.is_null()) {
      entries[kInstance] = {{"router", router}};
    }
    return agent_->PushGroup("credentials", {{"credentials", {{"credentials", entries}}}}, version);
  }

  // Declared first and so destroyed last: the certificate file outlasts the agent that is
  // configured with its path.
  tarvo::testing::TempDir dir_;
  std::unique_ptr<AgentHarness> agent_;
  std::unique_ptr<RouterDouble> router_;
};

// The listing gives each topic's document under the instance, not hidden,
// with its record's members: the uplinks and their interfaces, the
// position, and the modem's members (each text, number or null) with the
// ones a record always has required.
TEST_F(TeltonikaEndToEnd, TheListingGivesEachTopicsDocument) {
  ASSERT_NO_FATAL_FAILURE(Push(Settings()));
  json listing;
  // The topics appear some time after the push, so the listing is asked for until it holds all
  // three. Parsing without exceptions turns an unreadable answer into another attempt instead of a
  // thrown error.
  ASSERT_TRUE(Eventually([&] {
    auto listed = agent_->Call(kInstance, "getTelemetry", R"({"query":{"type":1}})");
    if (!listed || listed->empty()) {
      return false;
    }
    listing = json::parse(listed->back().Payload, nullptr, false);
    return listing.is_object() && listing.size() == 3;
  }));
  // The schema is a JSON document carried as text inside the listing, hence the second parse.
  const auto document = [&](const std::string& topic) { return json::parse(listing.at(topic).at("schema").get<std::string>()); };
  for (const char* topic : {"mobile", "wan", "gps"}) {
    SCOPED_TRACE(topic);
    const json doc = document(topic);
    EXPECT_EQ(doc.at("$id"), std::string("/teltonika-rest/") + topic);
    EXPECT_EQ(doc.at("$schema"), "https://json-schema.org/draft-07/schema#");
    EXPECT_EQ(doc.at("hidden"), false);
    EXPECT_EQ(doc.at("type"), "object");
  }
  const json text = {{"type", "string"}, {"default", ""}};
  const json integer = {{"type", "integer"}, {"default", 0}};
  const json wan = document("wan").at("properties");
  EXPECT_EQ(wan.at("activeInterface"), text);
  EXPECT_EQ(wan.at("activeName"), text);
  EXPECT_EQ(wan.at("activeType"), text);
  EXPECT_EQ(wan.at("interfaces").at("items").at("properties"),
            (json{{"id", text}, {"name", text}, {"type", text}, {"metric", integer},
                  {"up", {{"type", "boolean"}, {"default", false}}}, {"failoverStatus", text}, {"ipv4", text},
                  {"gateway", text}, {"rxBytes", integer}, {"txBytes", integer}}));
  // The three active members and the interface list, and nothing else.
  EXPECT_EQ(wan.size(), 4u);
  EXPECT_EQ(document("gps").at("properties"),
            (json{{"fix", {{"type", "boolean"}, {"default", false}}},
                  {"latitude", {{"type", "number"}, {"default", 0}}},
                  {"longitude", {{"type", "number"}, {"default", 0}}},
                  {"satellites", integer}}));
  const json mobile = document("mobile");
  // As many members as there are required names below: a record carries every key, and a value the
  // modem did not give is null rather than absent.
  EXPECT_EQ(mobile.at("properties").size(), 23u);
  EXPECT_EQ(mobile.at("properties").at("status"), (json{{"enum", {"ok", "unavailable"}}}));
  EXPECT_EQ(mobile.at("properties").at("operator").at("type"), (json{"string", "null"}));
  EXPECT_EQ(mobile.at("properties").at("rssi").at("type"), (json{"number", "null"}));
  EXPECT_EQ(mobile.at("properties").at("rxBytes").at("type"), (json{"integer", "null"}));
  // The order counts here: the two members that tell whether the rest is usable come first, as
  // they do in the emitted text.
  EXPECT_EQ(mobile.at("required").at(0), "available");
  EXPECT_EQ(mobile.at("required").at(1), "status");
  EXPECT_EQ(mobile.at("required").size(), 23u);
}

TEST_F(TeltonikaEndToEnd, NoAddressAdvertisesNothingAndTheRunEndsWithItsCancellation) {
  ASSERT_NO_FATAL_FAILURE(Push(json::object()));
  ASSERT_TRUE(agent_->WaitForState("teltonika-rest:teltonika-rest", "running"));
  // Waiting for this line first gives the absence checks below their meaning: the component has by
  // then read its settings and chosen to go without a client.
  ASSERT_TRUE(agent_->WaitForLogged({"no address configured; router telemetry will not be available"}));
  auto listed = agent_->Call(kInstance, "getTelemetry", R"({"query":{"type":1}})");
  ASSERT_TRUE(listed.has_value()) << listed.error().what();
  ASSERT_FALSE(listed->empty());
  for (const char* topic : {"mobile", "wan", "gps"}) {
    EXPECT_EQ(listed->back().Payload.find(std::string("/teltonika-rest/") + topic), std::string::npos)
        << listed->back().Payload;
  }
  // With a blank address parseConfig returns before it reads the login, so even the notice about
  // missing credentials must not appear.
  EXPECT_EQ(agent_->Logged({"device credentials not found"}), 0u) << "no credentials are read";
  ASSERT_TRUE(agent_
                  ->PushSettings({{{"id", kInstance}, {"enabled", false}, {"settings", json::object()}}})
                  .has_value());
  // A disabled instance may be gone from the manager or still be listed in another state; both
  // count as stopped.
  ASSERT_TRUE(Eventually([&] {
    auto instance = agent_->Instance("teltonika-rest:teltonika-rest");
    return !instance || instance->State != "running";
  }));
  auto instance = agent_->Instance("teltonika-rest:teltonika-rest");
  EXPECT_TRUE(!instance || instance->LastError.empty()) << instance->LastError;
  // The run ended with the manager's cancellation, which it takes as a
  // stop without error.
  EXPECT_EQ(agent_->Logged({"component stopped as expected; but reported an error"}), 0u);
}

TEST_F(TeltonikaEndToEnd, WanAndGpsReachThePlatformWithTheFactoryThenTheStoredLogin) {
  ASSERT_NO_FATAL_FAILURE(Push(Settings()));
  // No credentials group has been pushed yet, so the first login has to be made with the factory
  // values.
  ASSERT_TRUE(agent_->WaitForLogged({"device credentials not found; using manufacturer defaults"}));
  ASSERT_TRUE(router_->WaitForLogins(1));
  EXPECT_EQ(router_->Logins()[0].username, kFactoryUsername);
  EXPECT_EQ(router_->Logins()[0].password, kFactoryPassword);
  EXPECT_TRUE(router_->Logins()[0].wellFormed);

  ASSERT_TRUE(Subscribe({"wan", "gps"}));
  const json wan = tarvo::testing::WaitForLast(agent_->platform(), kInstance, "wan",
                                               [](const json& v) { return v.is_object(); });
  ASSERT_TRUE(wan.is_object()) << "no wan record reached the platform";
  // Metric 3 beats the wan's 10, and the wifi's 1 does not count because that uplink is down.
  EXPECT_EQ(wan["activeInterface"], "mob1s1a1");
  EXPECT_EQ(wan["activeName"], "Mobile");
  ASSERT_EQ(wan["interfaces"].size(), 3u);
  // Sorted by metric: wifi (1), mob1s1a1 (3), wan (10).
  EXPECT_EQ(wan["interfaces"][0]["id"], "wifi");
  EXPECT_EQ(wan["interfaces"][2]["ipv4"], "192.0.2.10");
  const json gps = tarvo::testing::WaitForLast(agent_->platform(), kInstance, "gps",
                                               [](const json& v) { return v.is_object(); });
  EXPECT_EQ(gps, json({{"fix", true}, {"latitude", 54.68}, {"longitude", 25.27}, {"satellites", 7}}));

  // A stored login is used from the next login on.
  ASSERT_TRUE(PushCredentials({{"id", "ops"}, {"key", "s3cret word"}}, "2"));
  ASSERT_TRUE(agent_->WaitForLogged({"router credentials updated from device store"}));
  // Counted before the tokens expire, so the next login is the one at index logins: with one login
  // so far, the wait is for two and the check reads entry 1.
  std::size_t logins = router_->Logins().size();
  router_->ExpireTokens();
  ASSERT_TRUE(router_->WaitForLogins(logins + 1));
  EXPECT_EQ(router_->Logins()[logins].username, "ops");
  EXPECT_EQ(router_->Logins()[logins].password, "s3cret word");

  // Removed again, the defaults come back without a word.
  ASSERT_TRUE(PushCredentials(nullptr, "3"));
  logins = router_->Logins().size();
  // The removal leaves no log line to wait for, so the tokens are expired again and again until a
  // new login carries the factory name. The count keeps an earlier login from passing for the new
  // one.
  ASSERT_TRUE(Eventually([&] {
    router_->ExpireTokens();
    return router_->Logins().size() > logins && router_->Logins().back().username == kFactoryUsername;
  }));
  EXPECT_EQ(agent_->Logged({"router credentials became unavailable"}), 0u);
  // Neither the change of login nor its removal may restart the component.
  EXPECT_EQ(agent_->Instance("teltonika-rest:teltonika-rest")->Retries, 0u);
  EXPECT_EQ(agent_->Logged({kFactoryPassword}), 0u) << "the password is never logged";
  EXPECT_EQ(agent_->Logged({"s3cret word"}), 0u);
}

TEST_F(TeltonikaEndToEnd, FailedPollsAreLoggedOncePerStreakAndTheMobileRecordSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(Push(Settings()));
  ASSERT_TRUE(router_->WaitForLogins(1));
  // Scripted before the subscription, since polling starts only with a subscriber. Two server
  // errors and an unreadable body make one streak of three failures; after them the router gives
  // its normal data again.
  router_->Script(kFailover, {{.status = 500}, {.status = 500}, {.status = 200, .body = "not json"}});
  router_->Script(kModems, {{.status = 200, .body = RouterDouble::Envelope(false, "[]")}});
  ASSERT_TRUE(Subscribe({"wan", "mobile"}));
  const json wan = tarvo::testing::WaitForLast(agent_->platform(), kInstance, "wan",
                                               [](const json& v) { return v.is_object(); });
  ASSERT_TRUE(wan.is_object());
  ASSERT_TRUE(agent_->WaitForLogged({"teltonika poll recovered", "\"topic\":\"wan\""}));
  // Three failed polls, of two different kinds, still make a single line.
  EXPECT_EQ(agent_->Logged({"teltonika poll started failing", "\"topic\":\"wan\""}), 1u);
  EXPECT_EQ(agent_->Logged({"teltonika poll recovered"}), 1u);

  // The envelope's refusal is one record with its code, then the next
  // attempt (10 s later) succeeds; every key is there.
  // The refusal's record, wherever it is among those received: on a loaded
  // machine the next attempt's may have come already.
  json failed;
  ASSERT_TRUE(Eventually([&] {
    for (const json& v : tarvo::testing::ReceivedOn(agent_->platform(), kInstance, "mobile")) {
      if (v.is_object() && v.contains("available") && v["available"] == false) {
        failed = v;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(failed["available"], false);
  EXPECT_EQ(failed["errorCode"], "invalid_response");
  // No attempt has succeeded yet, so there is no time to give.
  EXPECT_TRUE(failed["lastSuccessAt"].is_null());
  EXPECT_EQ(failed.size(), 23u);
  json ok;
  // The wait has to outlast the 10 s pause before the next modem attempt, hence a limit of its
  // own.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto records = Received("mobile");
        if (!records.empty() && records.back().value("available", false)) {
          ok = records.back();
        }
        return ok.is_object();
      },
      30s))
      << "no successful mobile record";
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_EQ(ok["modemId"], "1-1");
  EXPECT_EQ(ok["operator"], "Tele");
  EXPECT_TRUE(ok["rssi"].is_null());
  EXPECT_EQ(ok["rxBytes"], 1234);
  // A successful record is its own latest success, so both times are the same.
  EXPECT_EQ(ok["lastSuccessAt"], ok["observedAt"]);
  // Compared as raw text because a parsed json object sorts its keys and would hide the order they
  // were sent in.
  const auto texts = tarvo::testing::ReceivedTextsOn(agent_->platform(), kInstance, "mobile");
  EXPECT_TRUE(texts.back().starts_with(R"({"available":true,"status":"ok","attemptedAt":)")) << texts.back();
}

TEST_F(TeltonikaEndToEnd, APinnedFingerprintAdmitsARouterCertificateThatNamesNoHost) {
  // A second router with a certificate of its own; the fixture's router only lends its digest as
  // the wrong one.
  auto started = RouterDouble::Start(/*unnamedCertificate=*/true);
  ASSERT_TRUE(started.has_value()) << started.error().what();
  std::unique_ptr<RouterDouble> pinned = std::move(*started);
  pinned->SetData("/api/gps/position/status", R"({"latitude":1.5,"longitude":2.5,"satellites":4,"fix_status":1})");

  // Another certificate's digest: the handshake fails, so the login never
  // reaches the router and no password leaves the agent.
  ASSERT_NO_FATAL_FAILURE(
      Push({{"address", pinned->address()}, {"certificateFingerprint", router_->certificateSHA256()}}));
  // The failed login is only a warning to the run, so the mismatch shows in the log and not as the
  // end of the component.
  ASSERT_TRUE(agent_->WaitForLogged(
      {"teltonika: initial login failed", "does not match the configured certificate fingerprint"}));
  EXPECT_TRUE(pinned->Logins().empty());

  // The router's own digest, in upper case, without any roots.
  std::string digest = pinned->certificateSHA256();
  // Upper case shows that the digest's letter case does not matter. The cast to unsigned char is
  // needed because toupper is undefined for negative values.
  for (char& c : digest) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  ASSERT_NO_FATAL_FAILURE(Push({{"address", pinned->address()}, {"certificateFingerprint", digest}}));
  ASSERT_TRUE(pinned->WaitForLogins(1));
  ASSERT_TRUE(Subscribe({"gps"}));
  const json gps = tarvo::testing::WaitForLast(agent_->platform(), kInstance, "gps",
                                               [](const json& v) { return v.is_object(); });
  ASSERT_TRUE(gps.is_object());
  EXPECT_EQ(gps["latitude"], 1.5);
  EXPECT_EQ(gps["satellites"], 4);
  // The local router is destroyed at the end of this body, before TearDown would stop the agent.
  agent_.reset();  // the component stops before its router does
}

TEST_F(TeltonikaEndToEnd, AReloadErrorEndsTheRunAsRecoverable) {
  ASSERT_NO_FATAL_FAILURE(Push(Settings()));
  ASSERT_TRUE(agent_->WaitForState("teltonika-rest:teltonika-rest", "running"));
  // An entry that is there but has no text in either member is an error, unlike a removed entry,
  // which brings the factory login back.
  ASSERT_TRUE(PushCredentials({{"id", 5}, {"key", json::array()}}, "2"));
  ASSERT_TRUE(agent_->WaitForLogged({"router credentials became unavailable; stopping component for restart"}));
  std::string error;
  ASSERT_TRUE(Eventually([&] {
    // The error is copied on every pass, so the text checked below comes from the same look at the
    // instance that showed the retry.
    auto instance = agent_->Instance("teltonika-rest:teltonika-rest");
    error = instance ? instance->LastError : std::string();
    return instance && instance->Retries >= 1;
  }));
  // The cause handed to stopWith has to come out as the run's error, not as a plain cancellation.
  EXPECT_TRUE(error.starts_with("router credentials became unavailable: ")) << error;
}

}  // namespace
}  // namespace tarvo::kinds::teltonika_rest
