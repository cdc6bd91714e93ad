// The fixture of the radio services' end-to-end tests: the agent harness
// running the kind against the radio double over HTTPS, the double's "uci"
// object over a small UCI store of staged and committed values, and the
// calls and their outcomes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/doodlelabs-ubus/component.h"
#include "internal/doodlelabs/models/models.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/doodlelabs/radio_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::doodlelabs_ubus::e2e {

using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using tarvo::testing::RadioDouble;
using tarvo::testing::UbusAnswer;
using tarvo::testing::UbusReply;

constexpr char kSettingsInstance[] = "doodlelabs-ubus";
constexpr char kSenderRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";

// The radio's UCI store behind its "uci" object: a set stages, a commit
// makes one config's staged values the committed ones, a get reads the
// committed value.
class UciStore {
 public:
  void Serve(RadioDouble& radio) {
    radio.Handle("uci", "get", [this](const json& args) {
      core::MutexLock lock(mu_);
      const auto it = committed_.find(Key(args["config"], args["section"], args["option"]));
      return it == committed_.end() ? UbusReply{.code = 5, .data = std::nullopt}
                                    : UbusReply{.code = 0, .data = json{{"value", it->second}}};
    });
    radio.Handle("uci", "set", [this](const json& args) {
      core::MutexLock lock(mu_);
      for (const auto& [option, value] : args["values"].items()) {
        staged_[args["config"]][Key(args["config"], args["section"], option)] = value;
      }
      return UbusReply{};
    });
    radio.Handle("uci", "commit", [this](const json& args) {
      core::MutexLock lock(mu_);
      for (const auto& [key, value] : staged_[args["config"]]) {
        committed_[key] = value;
      }
      staged_.erase(args["config"].get<std::string>());
      return UbusReply{};
    });
  }
  void Put(const std::string& key, std::string value) {
    core::MutexLock lock(mu_);
    committed_[key] = std::move(value);
  }
  std::string Committed(const std::string& key) {
    core::MutexLock lock(mu_);
    const auto it = committed_.find(key);
    return it == committed_.end() ? "(unset)" : it->second;
  }

 private:
  static std::string Key(const json& config, const json& section, const std::string& option) {
    return config.get<std::string>() + "." + section.get<std::string>() + "." + option;
  }

  core::Mutex mu_;
  std::map<std::string, std::string> committed_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, std::string>> staged_ TARVO_GUARDED_BY(mu_);
};

// A call's last response: the outcome.
struct Outcome {
  types::CallableResultStatus status = types::CallableStatusFailed;
  std::string msg;
  json payload;
};

class RadioServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start({.kinds = {}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    auto radio = RadioDouble::Start();
    ASSERT_TRUE(radio.has_value()) << radio.error().what();
    radio_ = std::move(*radio);
    const auto& model = doodlelabs::models::Models().at(std::string(doodlelabs::models::ModelRM1700));
    radio_->SetLogin(model.DefaultUsername, model.DefaultPassword);
    store_.Serve(*radio_);
    store_.Put("wireless.radio0.txpower", "20");
    tarvo::testing::WriteFile(dir_.file("radio.pem"), radio_->caPEM());
  }
  void TearDown() override {
    agent_.reset();
    if (radio_ != nullptr) {
      EXPECT_TRUE(radio_->Violations().empty()) << radio_->Violations().front();
    }
  }

  // A radio whose link is up on 2450 XW channel 6 at 20 MHz and whose FES
  // configuration lists the 2450 XW and 2455 XW bands.
  void OnlineRadio() {
    ASSERT_TRUE(radio_->EnableExec());
    const auto& model = doodlelabs::models::Models().at(std::string(doodlelabs::models::ModelRM1700));
    radio_->SetFile(model.LinkStatusPath, R"({"oper_freq":2437,"oper_chan":6,"chan_width":"20"})");
    radio_->SetFile(model.PancakePath, R"({"Temperature":"41.5","VIN VOLTAGE":"244"})");
    radio_->SetFile(model.MACAddressPath, "00:30:1A:4F:AB:CD\n");
    radio_->SetProgram("fes_model.sh", "RM-1700\n");
    tarvo::testing::WriteFile(radio_->rootDir() + "/usr/share/.doodlelabs/fes/RM-1700",
                              "parent_model=RM-1700\nsub_model=\"RM-2450v4-2KM-XW\"\nsub_model=\"RM-2455v4-2KM-XW\"\n");
    store_.Put("system.@system[0].submodel", "RM-2450v4-2KM-XW");
    pollInterval_ = "2s";  // stale after 6 s: no slow poll makes it offline
  }
  // Until the device reader has the link and the bands.
  bool WaitOnline() {
    return Eventually([&] {
      const auto radio = tarvo::testing::FindInstance<C>(agent_->context(), kSettingsInstance);
      if (radio == nullptr || radio->reader() == nullptr) {
        return false;
      }
      const auto state = radio->reader()->state();
      return state.online && state.bands != nullptr && state.bands->size() == 2;
    });
  }
  // The band switching command's calls and the settle pauses so far.
  std::vector<std::string> SwitchCalls() {
    std::vector<std::string> out;
    for (const auto& call : radio_->ProgramCalls()) {
      if (call.starts_with("band_switching.sh") || call.starts_with("sleep")) {
        out.push_back(call);
      }
    }
    return out;
  }

  // Runs the kind; with a radio address unless withoutRadio.
  void Run(bool withoutRadio = false) {
    json settings = {{"model", "RM-1700"}, {"radioPollingInterval", pollInterval_}, {"telemetryInterval", "1h"}};
    if (!withoutRadio) {
      settings["radioIP"] = radio_->address();
      settings["caCertPath"] = dir_.file("radio.pem");
    }
    if (!wifi_.is_null()) {
      settings["wifi"] = wifi_;
    }
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                    {{"id", kSettingsInstance}, {"enabled", true}, {"settings", settings}}})
                    .has_value());
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kSenderRegister, 1, kTestWait));
    // The services are filed once the settings are read; "reboot" last.
    ASSERT_TRUE(Eventually([&] {
      const auto radio = tarvo::testing::FindInstance<C>(agent_->context(), kSettingsInstance);
      return radio != nullptr && !radio->serviceCatalogue().empty() && radio->serviceCatalogue().back() == "reboot";
    }));
    if (!withoutRadio) {
      // Logged in, so that no call is refused for want of a session and
      // sent again.
      ASSERT_TRUE(Eventually([&] {
        const auto radio = tarvo::testing::FindInstance<C>(agent_->context(), kSettingsInstance);
        return radio != nullptr && radio->ubus() != nullptr && !radio->ubus()->getSessionToken().empty();
      }));
    }
  }

  Outcome Call(const std::string& service, const std::string& payload) {
    auto responses = agent_->Call(kSettingsInstance, service, payload);
    EXPECT_TRUE(responses) << service << ": " << responses.error().what();
    if (!responses || responses->empty()) {
      return {};
    }
    const auto& last = responses->back();
    Outcome out{.status = last.Status, .msg = last.Msg, .payload = nullptr};
    if (last.Status == types::CallableStatusSuccess) {
      out.payload = json::parse(last.Payload);
    }
    return out;
  }
  // The success's payload, or the failure's text as a JSON string.
  json Answer(const std::string& service, const std::string& payload) {
    const Outcome out = Call(service, payload);
    return out.status == types::CallableStatusSuccess ? out.payload : json("failed: " + out.msg);
  }
  json View() { return Answer("pending-changes/view", "null"); }
  std::size_t Sent(const char* method) { return radio_->Calls("uci", method).size(); }

  tarvo::testing::TempDir dir_;
  std::unique_ptr<AgentHarness> agent_;
  std::unique_ptr<RadioDouble> radio_;
  UciStore store_;
  std::string pollInterval_ = "1h";
  // The "wifi" settings; none when null.
  json wifi_;
};

inline json MessageReply(const std::string& text) { return json{{"message", text}}; }

}  // namespace tarvo::kinds::doodlelabs_ubus::e2e
