// The mesh radio's services through the agent beside the bare ubus calls
// they stand for, against the same HTTPS radio double, in one run each:
// "txpower/set" with commit through the inward service router (the setter,
// its lock, the pending set, the "uci" "set" and "uci" "commit" calls)
// beside those two calls sent by the HTTP client alone; and "uci/get"
// through the router (the checks and the radio's uci run in the double's
// tree) beside the same "file" "exec" call sent by the HTTP client alone.
// Counters: the calls a second of each side, setter_to_bare_ubus_ratio and
// uci_get_to_bare_exec_ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bench/beside_bare.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/strings/strings.h"
#include "internal/components/int/doodlelabs-ubus/component.h"
#include "internal/doodlelabs/models/models.h"
#include "internal/doodlelabs/ubus/client.h"
#include "internal/shared/http/client.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/doodlelabs/radio_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo {
namespace {

using nlohmann::json;
using testing::RadioDouble;
using testing::UbusReply;

constexpr char kInstance[] = "doodlelabs-ubus";
constexpr int kPerIteration = 20;

// The agent running the radio kind against the double, and a bare HTTP
// client of the double's ubus endpoint with the kind's own session.
class RadioAgent {
 public:
  Status Start() {
    auto radio = RadioDouble::Start();
    if (!radio) {
      return Fail(std::move(radio.error()));
    }
    radio_ = std::move(*radio);
    if (auto exec = radio_->EnableExec(); !exec) {
      return exec;
    }
    const auto& model = doodlelabs::models::Models().at(std::string(doodlelabs::models::ModelRM1700));
    radio_->SetLogin(model.DefaultUsername, model.DefaultPassword);
    radio_->Handle("uci", "set", [](const json&) { return UbusReply{}; });
    radio_->Handle("uci", "commit", [](const json&) { return UbusReply{}; });
    radio_->SetUci("wireless.radio0.txpower", {"20"});
    testing::WriteFile(dir_.file("radio.pem"), radio_->caPEM());
    auto agent = testing::AgentHarness::Start();
    if (!agent) {
      return Fail(std::move(agent.error()));
    }
    agent_ = std::move(*agent);
    agent_->RegisterIdentity("token-1");
    const json settings = {{"model", "RM-1700"},
                           {"radioIP", radio_->address()},
                           {"caCertPath", dir_.file("radio.pem")},
                           {"radioPollingInterval", "1h"},
                           {"telemetryInterval", "1h"}};
    if (auto pushed = agent_->PushSettings({{{"id", kInstance}, {"enabled", true}, {"settings", settings}}}); !pushed) {
      return pushed;
    }
    const bool ready = testing::Eventually([&] {
      const auto c = testing::FindInstance<kinds::doodlelabs_ubus::C>(agent_->context(), kInstance);
      if (c == nullptr || c->ubus() == nullptr || c->ubus()->getSessionToken().empty() ||
          c->serviceCatalogue().size() < 41) {
        return false;
      }
      session_ = c->ubus()->getSessionToken();
      return true;
    });
    if (!ready) {
      return Fail("the radio component did not log in");
    }
    http::ClientSettings client;
    client.MaxIdleConnections = 1;
    client.IdleConnectionTimeout = std::chrono::seconds(5);
    client.FollowRedirects = false;
    client.TLS.RootCAsPEM = radio_->caPEM();
    bare_ = std::make_unique<http::Client>(client);
    basic_ = "Basic " + strings::Base64Encode(model.DefaultUsername + ":" + model.DefaultPassword);
    return Ok();
  }

  // One call through the inward service router; true when it ends in
  // success.
  bool Routed(const std::string& service, const std::string& payload) {
    types::TarvoURI endpoint;
    endpoint.Path = {.Project = testing::AgentHarness::kProject,
                     .Callsign = agent_->callsign(),
                     .Component = kInstance,
                     .Topic = service};
    auto request = std::make_shared<types::DefaultCallableRequest>(
        std::make_shared<types::TarvoURI>(std::move(endpoint)), payload, fmt::format("tx-{}", ++tx_),
        std::map<std::string, std::string>{}, time::Now());
    auto answers = dependency::Get<types::InwardServiceRouter>(agent_->context())->RouteInward(agent_->context(), request);
    if (!answers) {
      return false;
    }
    bool ok = false;
    while (auto answer = (*answers)->receive(agent_->context())) {
      ok = answer->Status == types::CallableStatusSuccess;
    }
    return ok;
  }

  // One ubus call sent by the HTTP client alone; true when the radio
  // answered with status 0.
  bool Bare(const std::string& object, const std::string& method, nlohmann::ordered_json args) {
    doodlelabs::jsonRPCRequest envelope;
    envelope.id = ++bareID_;
    envelope.params = nlohmann::ordered_json::array({session_, object, method, std::move(args)});
    auto request = http::NewRequest("POST", "https://" + radio_->address() + "/ubus",
                                    std::make_shared<http::StringReader>(doodlelabs::marshalRequest(envelope)));
    if (!request) {
      return false;
    }
    request->Headers.Set("Content-Type", "application/json");
    request->Headers.Set("Authorization", basic_);
    auto response = bare_->Do(Context::Background(), *request);
    if (!response) {
      return false;
    }
    auto body = http::ReadAll(*response->Body);
    if (!body) {
      return false;
    }
    const json answer = json::parse(*body, nullptr, false);
    return answer.is_object() && answer.contains("result") && answer["result"].is_array() &&
           !answer["result"].empty() && answer["result"][0] == 0;
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<RadioDouble> radio_;
  std::unique_ptr<testing::AgentHarness> agent_;
  std::unique_ptr<http::Client> bare_;
  std::string session_;
  std::string basic_;
  std::uint64_t tx_ = 0;
  std::uint64_t bareID_ = 1000000;
};

void BM_TxpowerSetBesideBareUbus(benchmark::State& state) {
  RadioAgent radio;
  if (auto started = radio.Start(); !started) {
    state.SkipWithError(started.error().what().c_str());
    return;
  }
  std::int64_t calls = 0;
  const auto routed = [&] { return radio.Routed("txpower/set", R"({"txpower": 20})"); };
  const auto bare = [&] {
    nlohmann::ordered_json set;
    set["config"] = "wireless";
    set["section"] = "radio0";
    set["values"] = {{"txpower", "20"}};
    nlohmann::ordered_json commit;
    commit["config"] = "wireless";
    return radio.Bare("uci", "set", std::move(set)) && radio.Bare("uci", "commit", std::move(commit));
  };
  // Both connections up before timing.
  if (!routed() || !bare()) {
    state.SkipWithError("a first call failed");
    return;
  }
  bench::TimeServiceBesideBare(state, kPerIteration, calls, routed, bare);
  state.counters["setter_to_bare_ubus_ratio"] = state.counters["service_to_bare_time_ratio"];
}
BENCHMARK(BM_TxpowerSetBesideBareUbus)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UciGetBesideBareExec(benchmark::State& state) {
  RadioAgent radio;
  if (auto started = radio.Start(); !started) {
    state.SkipWithError(started.error().what().c_str());
    return;
  }
  std::int64_t calls = 0;
  const auto routed = [&] { return radio.Routed("uci/get", R"({"path": "wireless.radio0.txpower"})"); };
  const auto bare = [&] {
    nlohmann::ordered_json exec;
    exec["command"] = "uci";
    exec["params"] = {"get", "wireless.radio0.txpower"};
    return radio.Bare("file", "exec", std::move(exec));
  };
  if (!routed() || !bare()) {
    state.SkipWithError("a first call failed");
    return;
  }
  bench::TimeServiceBesideBare(state, kPerIteration, calls, routed, bare);
  state.counters["uci_get_to_bare_exec_ratio"] = state.counters["service_to_bare_time_ratio"];
}
BENCHMARK(BM_UciGetBesideBareExec)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarvo
