// "doodlelabs-ubus" end to end on the agent harness: the component manager
// runs the kind against the radio double over HTTPS, whose shell commands run
// under BusyBox's ash; the platform double subscribes to the radio's topics
// and receives them through the telemetry sender, and the radio login comes
// from the "credentials" group or, while it holds none, from the
// manufacturer's login.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/components/int/doodlelabs-ubus/component.h"
#include "internal/doodlelabs/settings.h"
#include "internal/doodlelabs/models/models.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/doodlelabs/radio_double.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::doodlelabs_ubus {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using tarvo::testing::RadioDouble;
using tarvo::testing::UbusAnswer;
using tarvo::testing::UbusReply;

// An open stream on this method tells Push that the telemetry sender has reached the platform
// double.
constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kInstance[] = "doodlelabs-ubus";
// The component manager's key for the instance, used to ask for its state and errors; settings,
// credentials and topics go by kInstance instead.
constexpr char kKey[] = "doodlelabs-ubus:doodlelabs-ubus";
// The double serves kLinkStatusFile under this path, so the "linkstatus" checks hold only while
// the model reads the same one.
constexpr char kLinkStatus[] = "/tmp/linkstate_current.json";

// Numbers, numeric texts, {} and null side by side, as the radio writes them;
// the same mesh peer twice.
constexpr char kLinkStatusFile[] =
    R"({"noise":"-95","oper_freq":5180,"oper_chan":null,"chan_width":"20","activity":{},"lna_status":"1",
        "sysinfo":{"freemem":1000,"localtime":1700000000},
        "sta_stats":[{"mac":"aa:bb:cc:00:00:09","rssi":-60,"rssi_ant":[-61,-62],"pl_ratio":"0.25","mcs":7}],
        "mesh_stats":[{"orig_address":"00:30:1a:00:00:01","tq":200,"hop_status":"direct","last_seen_msecs":40},
                      {"orig_address":"00:30:1a:00:00:02","tq":150,"hop_status":"indirect","last_seen_msecs":100},
                      {"orig_address":"00:30:1a:00:00:01","tq":190,"hop_status":"direct","last_seen_msecs":60}]})";

// One neighbour heard over two interfaces: the better link is kept.
constexpr char kOriginators[] =
    R"([B.A.T.M.A.N. adv 2023.1, MainIF/MAC: wlan0/00:30:1a:4f:ab:cd (bat0/aa:bb:cc:dd:ee:ff BATMAN_IV)]
   Originator        last-seen (#/255) Nexthop           [outgoingIF]
   00:30:1a:00:00:01    1.500s   (180) 00:30:1a:00:00:01 [      eth0]
 * 00:30:1A:00:00:01    0.0405s   (200) 00:30:1a:00:00:01 [     wlan0]
   00:30:1a:00:00:02    0.100s   (150) 00:30:1a:00:00:01 [     wlan0]
)";

// Default login and file paths come from the model table, so the tests follow it when it changes.
// at() throws if the model is missing.
const doodlelabs::models::DeviceModel& Model() {
  return doodlelabs::models::Models().at(std::string(doodlelabs::models::ModelRM1700));
}

// Gives each test a running agent and one radio double. A test pushes settings, which starts the
// component, then subscribes on the platform double and compares what arrives there with the files
// and programs set in StartRadio.
class DoodleLabsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cooldown of one second lets a recoverable failure be retried within a test's waiting
    // time.
    auto started = AgentHarness::Start({.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(1s)}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    ASSERT_NO_FATAL_FAILURE(radio_ = StartRadio(false));
    // caCertPath takes a file, so the double's root is written out for Settings to name.
    tarvo::testing::WriteFile(dir_.file("radio.pem"), radio_->caPEM());
  }
  void TearDown() override {
    // The agent goes first, so the component has stopped before the radio's violations are read
    // and the radio is closed.
    agent_.reset();
    if (radio_ != nullptr) {
      // The text after the check is evaluated only when the check fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(radio_->Violations().empty()) << radio_->Violations().front();
    }
    radio_.reset();
  }

  // A radio with the manufacturer's login, its files, its programs and its
  // Wi-Fi station.
  static std::unique_ptr<RadioDouble> StartRadio(bool unnamedCertificate) {
    auto started = RadioDouble::Start(unnamedCertificate);
    EXPECT_TRUE(started.has_value()) << started.error().what();
    if (!started) {
      return nullptr;
    }
    auto radio = std::move(*started);
    EXPECT_TRUE(radio->EnableExec());
    radio->SetLogin(Model().DefaultUsername, Model().DefaultPassword);
    radio->SetFile(kLinkStatus, kLinkStatusFile);
    // Both readings are texts. "41.5" is expected back as the number 41.5, while "244" is a raw
    // reading that has to arrive converted, as 12.08.
    radio->SetFile(Model().PancakePath, R"({"Temperature":"41.5","VIN VOLTAGE":"244"})");
    // Upper case and a trailing newline on purpose: "radio_mac" must come out as
    // 00:30:1a:4f:ab:cd.
    radio->SetFile(Model().MACAddressPath, "00:30:1A:4F:AB:CD\n");
    radio->SetProgram("fes_model.sh", "RM-1700\n");
    tarvo::testing::WriteFile(radio->rootDir() + "/usr/share/.doodlelabs/fes/RM-1700",
                              "parent_model=RM-1700\nsub_model=\"RM-2450v4-2KM-XW\"\n");
    // batctl answers by its first argument: "o" lists the originators, "if" the interfaces whose
    // addresses are set below.
    radio->SetProgramFor("batctl", "o", kOriginators);
    radio->SetProgramFor("batctl", "if", "wlan0: active\neth0: active\n");
    radio->SetInterfaceAddress("wlan0", "00:30:1A:4F:AB:CD");
    radio->SetInterfaceAddress("eth0", "00:00:00:00:00:00");  // no usable address
    // The route leaves by wlan1, the same device Settings names for Wi-Fi, and is expected as
    // "active_path".
    radio->SetProgram("ip", "8.8.8.8 via 10.0.0.1 dev wlan1 src 10.0.0.2 uid 0\n");
    // No bitrate is given, so the Wi-Fi record has a field that must be null rather than 0.
    radio->Handle("iwinfo", "info", [](const json&) {
      return UbusReply{.code = 0, .data = json{{"ssid", "fleet"}, {"frequency", 5180}, {"channel", 36}, {"signal", -60}}};
    });
    radio->Handle("iwinfo", "assoclist", [](const json&) {
      return UbusReply{.code = 0, .data = json{{"results", json::array({{{"mac", "AA:BB:CC:00:00:01"}}})}}};
    });
    return radio;
  }

  // The intervals are short so that polls and messages come quickly: about four polls and ten
  // telemetry ticks a second.
  json Settings(json extra = json::object()) const {
    json settings = {{"radioIP", radio_->address()},
                     {"caCertPath", dir_.file("radio.pem")},
                     {"model", "RM-1700"},
                     {"radioPollingInterval", "250ms"},
                     {"telemetryInterval", "100ms"},
                     {"wifi", {{"device", "wlan1"}, {"scanTimeout", "10s"}}}};
    // update replaces whole top-level members, so an extra "wifi" object drops the default device
    // and scan timeout instead of merging with them.
    settings.update(extra);
    return settings;
  }
  // The telemetry sender is pushed along with the radio, as nothing would reach the platform
  // without it. A failed ASSERT leaves this helper only, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void Push(const json& settings) {
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                    {{"id", kInstance}, {"enabled", true}, {"settings", settings}}})
                    .has_value());
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }
  bool Subscribe(const std::vector<std::string>& topics) {
    return tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kInstance, topics);
  }
  std::vector<json> Received(const std::string& topic) {
    return tarvo::testing::ReceivedOn(agent_->platform(), kInstance, topic);
  }
  json Last(const std::string& topic, const std::function<bool(const json&)>& accept) {
    return tarvo::testing::WaitForLast(agent_->platform(), kInstance, topic, accept);
  }
  Status PushCredentials(const json& radio, const std::string& version) {
    json entries = json::object();
    // A null login pushes the group without an entry for this instance, which is how a test takes
    // the stored login away.
    if (!radio.is_null()) {
      entries[kInstance] = {{"radio", radio}};
    }
    return agent_->PushGroup("credentials", {{"credentials", {{"credentials", entries}}}}, version);
  }
  // Waits for a login of the user; true when one came.
  bool WaitForLoginOf(const std::string& username) {
    return Eventually([&] {
      // Looks at the logins since the radio started, so it proves something new only for a user
      // who has not logged in before. For a user who returns, count the logins first.
      for (const auto& call : radio_->Calls("session", "login")) {
        if (call.args.value("username", "") == username) {
          return true;
        }
      }
      return false;
    });
  }

  tarvo::testing::TempDir dir_;
  // Members would be destroyed with radio_ before agent_, the wrong way round for a component that
  // is still polling; TearDown therefore resets them by hand.
  std::unique_ptr<AgentHarness> agent_;
  std::unique_ptr<RadioDouble> radio_;
};

// Takes one instance through three settings: none at all, a model without an address, and a "wifi"
// object whose device is empty.
TEST_F(DoodleLabsEndToEnd, SettingsWithoutAModelFailForGoodAndWithoutAnAddressSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Push(json::object()));
  std::string error;
  // The run fails some time after the push, and the instance may not exist yet, so both cases read
  // as an empty error and are tried again.
  ASSERT_TRUE(Eventually([&] {
    auto instance = agent_->Instance(kKey);
    error = instance ? instance->LastError : std::string();
    return !error.empty();
  }));
  EXPECT_EQ(error, R"(unknown radio model: ""; supported models: RM-1700)");

  ASSERT_NO_FATAL_FAILURE(Push({{"model", "RM-1700"}, {"telemetryInterval", "50ms"}, {"wifi", {{"device", "wlan1"}}}}));
  ASSERT_TRUE(agent_->WaitForState(kKey, "running"));
  ASSERT_TRUE(agent_->WaitForLogged({"no radioIP configured; radio telemetry will not be available"}));
  ASSERT_TRUE(Subscribe({"online", "radio_ip", "wifi_link"}));
  const auto definitions = agent_->SourceDefinitions(kInstance);
  // Topics are declared from the settings alone, so all nine exist without a radio, "wifi_link"
  // because a device is named.
  for (const char* topic : {"online", "radio_ip", "radio_mac", "linkstatus", "board_status", "neighbors",
                            "hard_interfaces", "main_if", "wifi_link"}) {
    EXPECT_TRUE(definitions.contains(topic)) << topic;
  }
  // The documents whole: the built ones in draft-07 with "hidden", the
  // records' in draft-04 with their members in the Part's order.
  const std::pair<const char*, std::string> documents[] = {
      {"online",
       R"({"$id":"/doodlelabs-ubus/online","$schema":"https://json-schema.org/draft-07/schema#","default":)"
       R"(false,"hidden":false,"type":"boolean"})"},
      {"radio_ip",
       R"({"$id":"/doodlelabs-ubus/radio_ip","$schema":"https://json-schema.org/draft-07/schema#","default)"
       R"(":"","hidden":false,"type":"string"})"},
      {"radio_mac",
       R"({"$id":"/doodlelabs-ubus/radio_mac","$schema":"https://json-schema.org/draft-07/schema#","defaul)"
       R"(t":"","hidden":false,"type":"string"})"},
      {"main_if",
       R"({"$id":"/doodlelabs-ubus/main_if","$schema":"https://json-schema.org/draft-07/schema#","default")"
       R"(:"","hidden":false,"type":"string"})"},
      {"hard_interfaces",
       R"({"$id":"/doodlelabs-ubus/hard_interfaces","$schema":"https://json-schema.org/draft-07/schema#",")"
       R"(additionalProperties":{"default":"","type":"string"},"hidden":false,"type":"object"})"},
      {"linkstatus",
       R"({"$id":"/doodlelabs-ubus/linkstatus","$schema":"http://json-schema.org/draft-04/schema#","type":)"
       R"("object","properties":{"noise":{"type":"number"},"oper_freq":{"type":"integer"},"oper_chan":{"ty)"
       R"(pe":"integer"},"chan_width":{"type":"integer"},"activity":{"type":"integer"},"lna_status":{"type)"
       R"(":"integer"},"mesh_peers":{"type":"array","items":{"type":"string"}},"mesh_stats":{"type":"objec)"
       R"(t","additionalProperties":{"type":"object","properties":{"tq":{"type":"integer"},"hop_status":{")"
       R"(type":"string"},"last_seen_msecs":{"type":"integer"}}}},"sta_stats":{"type":"object","additional)"
       R"(Properties":{"type":"object","properties":{"inactive":{"type":"integer"},"rssi":{"type":"integer)"
       R"("},"rssi_ant":{"type":"array","items":{"type":"integer"}},"pl_ratio":{"type":"number"},"tx_packe)"
       R"(ts":{"type":"integer"},"tx_bytes":{"type":"integer"},"tx_retries":{"type":"integer"},"tx_failed")"
       R"(:{"type":"integer"},"mcs":{"type":"integer"}}}},"sysinfo":{"type":"object","properties":{"freeme)"
       R"(m":{"type":"integer"},"localtime":{"type":"integer"},"cpu_load":{"type":"array","items":{"type":)"
       R"("integer"}}}}}})"},
      {"board_status",
       R"({"$id":"/doodlelabs-ubus/board_status","$schema":"http://json-schema.org/draft-04/schema#","type)"
       R"(":"object","properties":{"temperature":{"type":"number"},"input_voltage":{"type":"number"}}})"},
      {"neighbors",
       R"({"$id":"/doodlelabs-ubus/neighbors","$schema":"http://json-schema.org/draft-04/schema#","type":")"
       R"(object","additionalProperties":{"type":"object","properties":{"direct_tq":{"type":"integer"},"la)"
       R"(st_seen_msecs":{"type":"integer"},"outgoing_if":{"type":"string"}}}})"},
      {"wifi_link",
       R"({"$id":"/doodlelabs-ubus/wifi_link","$schema":"http://json-schema.org/draft-04/schema#","type":")"
       R"(object","properties":{"device":{"type":"string"},"associated":{"type":"boolean"},"ssid":{"type":)"
       R"(["string","null"]},"ap_mac":{"type":["string","null"]},"signal_dbm":{"type":["integer","null"]},)"
       R"("signal_avg_dbm":{"type":["integer","null"]},"noise_dbm":{"type":["integer","null"]},"snr_db":{")"
       R"(type":["integer","null"]},"quality":{"type":["integer","null"]},"quality_max":{"type":["integer")"
       R"(,"null"]},"bitrate_kbits":{"type":["integer","null"]},"bitrate_rx_kbits":{"type":["integer","nul)"
       R"(l"]},"bitrate_tx_kbits":{"type":["integer","null"]},"tx_retries":{"type":["integer","null"]},"tx)"
       R"(_failed":{"type":["integer","null"]},"connected_time_s":{"type":["integer","null"]},"inactive_ms)"
       R"(":{"type":["integer","null"]},"channel":{"type":["integer","null"]},"frequency_mhz":{"type":["in)"
       R"(teger","null"]},"band":{"type":["integer","null"]},"htmode":{"type":["string","null"]},"txpower_)"
       R"(dbm":{"type":["integer","null"]},"active_path":{"type":["string","null"]}}})"},
  };
  for (const auto& [topic, document] : documents) {
    ASSERT_TRUE(definitions.contains(topic)) << topic;
    // Compared as text and not as parsed JSON, so the order of members and the spacing count too.
    EXPECT_EQ(definitions.at(topic)->Schema(), document) << topic;
  }
  // parseConfig returns on the missing address before it reads the login, so the line about
  // missing credentials must not appear.
  EXPECT_EQ(agent_->Logged({"device credentials not found"}), 0u) << "no credentials are read";
  // Ten telemetry periods: a message could only have come from a loop that
  // sends without a radio.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Received("online").empty());
  EXPECT_TRUE(Received("radio_ip").empty());

  // A "wifi" object without a device: no "wifi_link" topic.
  ASSERT_NO_FATAL_FAILURE(Push({{"model", "RM-1700"}, {"wifi", {{"device", ""}}}}));
  std::shared_ptr<C> radio;
  // The instance of the previous push may still be found for a while; the empty Wi-Fi device tells
  // the new one from it. The definition is asked for before settings() is read, and that order
  // matters while the run is still parsing.
  ASSERT_TRUE(Eventually([&] {
    radio = tarvo::testing::FindInstance<C>(agent_->context(), kInstance);
    // The topics are defined once the settings are read, "main_if" last.
    return radio != nullptr && radio->GetSourceDefinition("main_if") != nullptr && radio->settings().wifi.has_value() &&
           radio->settings().wifi->device.empty();
  }));
  EXPECT_EQ(radio->GetSourceDefinition("wifi_link"), nullptr);
  // The source is a topic with its query, and the refusal repeats it whole.
  auto refused = radio->Subscribe("wifi_link?int=1s");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "cant subscribe, no such source wifi_link?int=1s");
  // A declared topic accepts subscribers although there is no radio to fill it.
  EXPECT_TRUE(radio->Subscribe("linkstatus?int=1s").has_value());
  EXPECT_TRUE(radio->CheckSubscriber("linkstatus?int=1s"));
  // A name that was never filed leaves a log line and must not disturb the subscription made
  // above.
  radio->Unsubscribe("never-filed");
  EXPECT_TRUE(agent_->WaitForLogged({"can't unsubscribe; not subscribed", "never-filed"}));
  EXPECT_TRUE(radio->CheckSubscriber("linkstatus?int=1s"));
}

// One long sequence on one radio: default login, the value of every topic, a stored login, its
// removal, an oversized answer and at last silence. Later steps compare with link from the first
// polls, so their order matters.
TEST_F(DoodleLabsEndToEnd, APolledRadioReachesThePlatformWithTheFactoryThenTheStoredLogin) {
  ASSERT_NO_FATAL_FAILURE(Push(Settings()));
  // No credentials group has been pushed yet, so the component has to fall back to the model's
  // login.
  ASSERT_TRUE(agent_->WaitForLogged({"device credentials not found; using manufacturer defaults"}));
  ASSERT_TRUE(WaitForLoginOf(Model().DefaultUsername));
  EXPECT_EQ(agent_->Logged({Model().DefaultPassword}), 0u) << "the password is never logged";
  ASSERT_TRUE(Subscribe({"online", "radio_ip", "radio_mac", "linkstatus", "board_status", "neighbors",
                         "hard_interfaces", "main_if", "wifi_link"}));
  const auto component = tarvo::testing::FindInstance<C>(agent_->context(), kInstance);
  ASSERT_NE(component, nullptr);
  ASSERT_NE(component->ubus(), nullptr);
  EXPECT_EQ(component->ubus()->httpClient().timeout, std::chrono::seconds(5));
  EXPECT_EQ(component->ubus()->uciHTTPClient().timeout, std::chrono::seconds(30));
  EXPECT_EQ(component->ubus()->scanHTTPClient().timeout, std::chrono::seconds(40)) << "the scan's 10 s and 30 s more";

  // Waits for true because a tick before the first good poll may report false.
  EXPECT_EQ(Last("online", [](const json& v) { return v == true; }), true);
  EXPECT_EQ(Last("radio_ip", [](const json& v) { return v.is_string(); }), radio_->address());
  EXPECT_EQ(Last("radio_mac", [](const json& v) { return v.is_string(); }), "00:30:1a:4f:ab:cd");
  const json link = Last("linkstatus", [](const json& v) { return v.is_object(); });
  ASSERT_TRUE(link.is_object());
  // The mixed forms in the file all end as numbers: the text "-95" as -95, "20" as 20, and both
  // null and {} as 0.
  EXPECT_EQ(link["noise"], -95);
  EXPECT_EQ(link["oper_freq"], 5180);
  EXPECT_EQ(link["oper_chan"], 0);
  EXPECT_EQ(link["chan_width"], 20);
  EXPECT_EQ(link["activity"], 0);
  EXPECT_EQ(link["lna_status"], 1);
  // The list of peers keeps the repeated address, three entries in all, while the statistics are
  // keyed by address and hold one entry for it, the later with tq 190 instead of 200.
  EXPECT_EQ(link["mesh_peers"], json({"00:30:1a:00:00:01", "00:30:1a:00:00:02", "00:30:1a:00:00:01"}));
  EXPECT_EQ(link["mesh_stats"]["00:30:1a:00:00:01"]["tq"], 190) << "the later entry of an address counts";
  EXPECT_EQ(link["sta_stats"]["aa:bb:cc:00:00:09"]["rssi_ant"], json({-61, -62}));
  EXPECT_EQ(link["sta_stats"]["aa:bb:cc:00:00:09"]["pl_ratio"], 0.25);
  // The file's "sysinfo" has no "cpu_load", and the missing list is sent as null, not as an empty
  // one.
  EXPECT_TRUE(link["sysinfo"]["cpu_load"].is_null());
  // The raw text is needed here: parsed JSON treats -95 and -95.0 as equal and does not show the
  // order of members.
  const auto texts = tarvo::testing::ReceivedTextsOn(agent_->platform(), kInstance, "linkstatus");
  EXPECT_TRUE(texts.back().starts_with(R"({"noise":-95.0,"oper_freq":5180,"oper_chan":0,)")) << texts.back();

  // A positive voltage is awaited so that a record sent before the first good reading is passed
  // over.
  EXPECT_EQ(Last("board_status", [](const json& v) { return v.is_object() && v.value("input_voltage", 0.0) > 0; }),
            json({{"temperature", 41.5}, {"input_voltage", 12.08}}));
  // Of the two lines for the first neighbour the one with 200 beats 180, and its 0.0405 s, or 40.5
  // ms, is rounded to 41. The address is lowered to one spelling. The second originator, whose
  // next hop is another node, is not in the result.
  EXPECT_EQ(Last("neighbors", [](const json& v) { return v.is_object() && !v.empty(); }),
            json({{"00:30:1a:00:00:01", {{"direct_tq", 200}, {"last_seen_msecs", 41}, {"outgoing_if", "wlan0"}}}}));
  // eth0 is active, but its all-zero address keeps it out.
  EXPECT_EQ(Last("hard_interfaces", [](const json& v) { return v.is_object(); }),
            json({{"wlan0", "00:30:1a:4f:ab:cd"}}));
  EXPECT_EQ(Last("main_if", [](const json& v) { return v.is_string(); }), "wlan0");
  const json wifi = Last("wifi_link", [](const json& v) { return v.is_object(); });
  ASSERT_TRUE(wifi.is_object());
  EXPECT_EQ(wifi["device"], "wlan1");
  EXPECT_EQ(wifi["ssid"], "fleet");
  // The access point's address keeps the radio's upper case, unlike "radio_mac".
  EXPECT_EQ(wifi["ap_mac"], "AA:BB:CC:00:00:01");
  EXPECT_EQ(wifi["active_path"], "wlan1");
  EXPECT_TRUE(wifi["bitrate_kbits"].is_null());
  const auto calls = radio_->ProgramCalls();
  // Settings gives no path target, so this call shows the default one in use.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ip route get 8.8.8.8"), calls.end());

  // Stored credentials: used from the next login on.
  radio_->SetLogin("ops", "s3cret");
  ASSERT_TRUE(PushCredentials({{"id", "ops"}, {"key", "s3cret"}}, "2"));
  ASSERT_TRUE(agent_->WaitForLogged({"radio credentials updated from device store"}));
  // The open session would otherwise go on working and no new login would be needed; expiring it
  // makes the component use the stored one.
  radio_->ExpireSessions();
  ASSERT_TRUE(WaitForLoginOf("ops"));
  EXPECT_EQ(radio_->Calls("session", "login").back().args.value("password", ""), "s3cret");

  // Removed again: the manufacturer's login comes back without a line.
  radio_->SetLogin(Model().DefaultUsername, Model().DefaultPassword);
  ASSERT_TRUE(PushCredentials(nullptr, "3"));
  // The manufacturer's user has logged in before, so the count before the expiry is what tells the
  // new login from the old ones.
  const std::size_t logins = radio_->Calls("session", "login").size();
  radio_->ExpireSessions();
  ASSERT_TRUE(Eventually([&] {
    const auto all = radio_->Calls("session", "login");
    return all.size() > logins && all.back().args.value("username", "") == Model().DefaultUsername;
  }));
  // Taking the entry away is a normal change: it must count neither as a failed reload nor as a
  // lost login, which would end the run.
  EXPECT_EQ(agent_->Logged({"failed to reload radio credentials"}), 0u);
  EXPECT_EQ(agent_->Logged({"radio credentials became unavailable"}), 0u);

  // An answer of 64 MiB is refused once 16 MiB have come: one failed read,
  // and the records keep their last good values.
  const std::string big =
      R"({"jsonrpc":"2.0","id":1,"result":[0,{"data":")" + std::string(std::size_t{64} << 20, 'x') + R"("}]})";
  // One scripted answer spoils a single read; the reads after it get the usual files again.
  radio_->Script("file", "read", {UbusAnswer{.body = big}});
  // The limit in the message is 16 × 1,048,576 = 16,777,216 bytes.
  ASSERT_TRUE(agent_->WaitForLogged({"read response: the body is larger than 16777216 bytes"}));
  const std::size_t before = Received("linkstatus").size();
  // Two more messages after the refusal was logged make sure the record compared is a fresh one
  // and not one already on its way.
  ASSERT_TRUE(Eventually([&] { return Received("linkstatus").size() >= before + 2; }));
  EXPECT_EQ(Received("linkstatus").back(), link);
  EXPECT_EQ(Last("board_status", [](const json& v) { return v.is_object(); })["input_voltage"], 12.08);

  // A radio that stops answering is offline three periods after its last
  // good poll: only "online", "radio_ip" and "radio_mac" are sent then.
  std::vector<UbusAnswer> refusals(400, UbusAnswer{.reply = {.code = 4, .data = std::nullopt}});
  radio_->Script("file", "read", refusals);
  ASSERT_EQ(Last("online", [](const json& v) { return v == false; }), false);
  // Counting can start here: the tick that sent false returned before it reached "linkstatus", so
  // no such message of that tick can follow.
  const std::size_t links = Received("linkstatus").size();
  const std::size_t addresses = Received("radio_ip").size();
  // The address is still sent while offline, so three more of them prove that the loop ran on and
  // left the records out by choice.
  ASSERT_TRUE(Eventually([&] { return Received("radio_ip").size() >= addresses + 3; }));
  EXPECT_EQ(Received("linkstatus").size(), links) << "the radio's records pause while it is offline";
}

// Covers both ways to trust the radio, first a root that does not fit and then a pinned
// fingerprint, and uses the second radio to check which threads the component holds.
TEST_F(DoodleLabsEndToEnd, TheRadioIsTrustedByItsRootOrByItsPinnedCertificate) {
  // A root that did not sign the radio's certificate: the handshake fails
  // before any request, so no password reaches the radio.
  const auto other = tarvo::testing::MakeTestCert();
  tarvo::testing::WriteFile(dir_.file("other.pem"), other.cert_pem);
  ASSERT_NO_FATAL_FAILURE(Push(Settings({{"caCertPath", dir_.file("other.pem")}})));
  // The login is tried in the background, so its failure is awaited before the requests are
  // counted; zero would prove nothing earlier.
  ASSERT_TRUE(agent_->WaitForLogged({"initial radio login failed (will retry on demand)"}));
  EXPECT_EQ(radio_->RequestCount(), 0u);

  // A radio whose self-signed certificate names no address: its fingerprint
  // admits it, without any roots.
  auto pinned = StartRadio(/*unnamedCertificate=*/true);
  ASSERT_NE(pinned, nullptr);
  json settings = Settings({{"radioIP", pinned->address()}, {"certificateFingerprint", pinned->certificateSHA256()}});
  // Without the root file the fingerprint alone has to admit the radio.
  settings.erase("caCertPath");
  ASSERT_NO_FATAL_FAILURE(Push(settings));
  ASSERT_TRUE(Subscribe({"online", "board_status"}));
  EXPECT_EQ(Last("online", [](const json& v) { return v == true; }), true);
  EXPECT_EQ(Last("board_status", [](const json& v) { return v.is_object() && v.value("input_voltage", 0.0) > 0; })["input_voltage"], 12.08);
  // TearDown looks at radio_ only, so this second radio is checked here.
  EXPECT_TRUE(pinned->Violations().empty());

  // The login worker ends once its login is done, and no thread is held
  // between polls; none stays after the component stops.
  const auto named = [](std::string_view name) {
    return tarvo::testing::ThreadsNamed([name](std::string_view n) { return n == name; });
  };
  EXPECT_TRUE(Eventually([&] { return named("doodlelabs-auth") == 0; }));
  // Seen first above zero and then at zero, which shows that the thread comes and goes with a
  // poll. A poll is short, so both states are waited for.
  EXPECT_TRUE(Eventually([&] { return named("radio-poll") > 0; })) << "a poll runs on a thread of that name";
  EXPECT_TRUE(Eventually([&] { return named("radio-poll") == 0; }));
  ASSERT_TRUE(agent_->PushSettings({{{"id", kInstance}, {"enabled", false}, {"settings", settings}}}, "3").has_value());
  // The component has to be gone before the reads are counted, or a last poll could still add one.
  ASSERT_TRUE(agent_->WaitForGone(kKey));
  const std::size_t polls = pinned->Calls("file", "read").size();
  EXPECT_EQ(named("doodlelabs-auth") + named("radio-poll"), 0u);
  agent_.reset();  // the component stops before its radio does
  EXPECT_EQ(pinned->Calls("file", "read").size(), polls) << "no poll after the stop";
}

// The stored login turns bad while the component runs; the callback given in readRadioCredentials
// then has to end the run with that cause.
TEST_F(DoodleLabsEndToEnd, ACredentialsGroupThatCannotBeReadEndsTheRunAsRecoverable) {
  ASSERT_NO_FATAL_FAILURE(Push(Settings()));
  // Waits for a running component, so the bad group hits a live run and not the start.
  ASSERT_TRUE(agent_->WaitForState(kKey, "running"));
  // A number as the id and a list as the key: an entry that is present but cannot be read, unlike
  // a removed one, which falls back to the manufacturer's login.
  ASSERT_TRUE(PushCredentials({{"id", 5}, {"key", json::array()}}, "2"));
  ASSERT_TRUE(agent_->WaitForLogged({"radio credentials became unavailable; stopping component for restart"}));
  std::string error;
  ASSERT_TRUE(Eventually([&] {
    auto instance = agent_->Instance(kKey);
    error = instance ? instance->LastError : std::string();
    // A counted retry shows that the manager took the error as recoverable.
    return instance && instance->Retries >= 1;
  }));
  // Only the start is compared, as the rest is the text of the underlying read error.
  EXPECT_TRUE(error.starts_with("radio credentials became unavailable: ")) << error;
}

}  // namespace
}  // namespace tarvo::kinds::doodlelabs_ubus
