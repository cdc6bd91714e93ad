// One poll round of the mesh radio's device reader: the link status of 64
// stations and 64 mesh peers, the board status and "batctl o" of 64
// originators, read through the ubus client (its session, deadline and
// 16 MiB bound), decoded and cached, beside the same ubus requests sent by
// the HTTP client alone without decoding, against the same HTTPS radio
// double, in one run, alternately. The bare side replays exactly the calls
// the round made (the hard-interface script of every 12th round included).
// The counters give both means and radio_poll_to_bare_requests_ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench/beside_bare.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/strings/strings.h"
#include "internal/doodlelabs/models/models.h"
#include "internal/doodlelabs/reader/reader.h"
#include "internal/doodlelabs/ubus/client.h"
#include "internal/doodlelabs/ubus/readers.h"
#include "internal/shared/http/client.h"
#include "testing/doodlelabs/radio_double.h"
#include "testing/support/temp_dir.h"

namespace {

namespace doodlelabs = tarvo::doodlelabs;
using nlohmann::json;
using tarvo::testing::RadioDouble;

// The pair must equal the one given to SetLogin and the one encoded in the bare requests' Basic
// header, or one side would present a different login.
class Login final : public doodlelabs::credentialsProvider {
 public:
  std::string ID() const override { return "user"; }
  std::string Key() const override { return "bench"; }
};

// Some numbers are deliberately JSON strings (noise, chan_width, lna_status, pl_ratio) and others
// plain numbers, so decoding meets both forms. Over the 64 stations rssi cycles from -60 to -79,
// and the peers' tq falls from 200 to 137.
std::string LinkStatusFile() {
  json stations = json::array();
  json peers = json::array();
  for (int i = 0; i < 64; ++i) {
    stations.push_back({{"mac", fmt::format("aa:bb:cc:00:00:{:02x}", i)}, {"inactive", 10}, {"rssi", -60 - i % 20},
                        {"rssi_ant", {-61, -62}}, {"pl_ratio", "0.25"}, {"tx_packets", 123456}, {"tx_bytes", 98765432},
                        {"tx_retries", 12}, {"tx_failed", 1}, {"mcs", 7}});
    peers.push_back({{"orig_address", fmt::format("00:30:1a:00:01:{:02x}", i)}, {"tq", 200 - i},
                     {"hop_status", i % 2 == 0 ? "direct" : "indirect"}, {"last_seen_msecs", 40 + i}});
  }
  return json{{"noise", "-95"}, {"oper_freq", 2455}, {"oper_chan", 6}, {"chan_width", "20"}, {"activity", 30},
              {"lna_status", "1"}, {"sysinfo", {{"freemem", 100000}, {"localtime", 1700000000}, {"cpu_load", {1, 2, 3}}}},
              {"sta_stats", stations}, {"mesh_stats", peers}}
      .dump();
}

// Describes the same 64 peers as the mesh_stats above, with equal addresses, quality and last-seen
// times. Even entries are their own next hop, matching "direct"; odd ones go through
// 00:30:1a:00:01:00. Entry 63 ends in 3f, was last seen 0.103s ago and has quality 137.
std::string Originators() {
  std::string out =
      "[B.A.T.M.A.N. adv 2023.1, MainIF/MAC: wlan0/00:30:1a:4f:ab:cd (bat0/aa:bb:cc:dd:ee:ff BATMAN_IV)]\n"
      "   Originator        last-seen (#/255) Nexthop           [outgoingIF]\n";
  for (int i = 0; i < 64; ++i) {
    const std::string orig = fmt::format("00:30:1a:00:01:{:02x}", i);
    const std::string hop = i % 2 == 0 ? orig : "00:30:1a:00:01:00";
    out += fmt::format(" * {}    0.{:03}s   ({}) {} [     wlan0]\n", orig, 40 + i, 200 - i, hop);
  }
  return out;
}

void BM_RadioPollVsBareRequests(benchmark::State& state) {
  auto started = RadioDouble::Start();
  if (!started) {
    state.SkipWithError(started.error().what().c_str());
    return;
  }
  RadioDouble& radio = **started;
  if (auto exec = radio.EnableExec(); !exec) {
    state.SkipWithError(exec.error().what().c_str());
    return;
  }
  // The double's files and the client's paths both come from this model, so the two sides cannot
  // disagree on where a file lies.
  const auto& model = doodlelabs::models::Models().at(std::string(doodlelabs::models::ModelRM1700));
  radio.SetLogin("user", "bench");
  radio.SetFile(model.LinkStatusPath, LinkStatusFile());
  radio.SetFile(model.PancakePath, R"({"Temperature":"41.5","VIN VOLTAGE":"244"})");
  radio.SetFile(model.MACAddressPath, "00:30:1A:4F:AB:CD\n");
  radio.SetProgram("fes_model.sh", "RM-1700\n");
  tarvo::testing::WriteFile(radio.rootDir() + "/usr/share/.doodlelabs/fes/RM-1700",
                            "parent_model=RM-1700\nsub_model=\"RM-2450v4-2KM-XW\"\n");
  radio.SetProgramFor("batctl", "o", Originators());
  radio.SetProgramFor("batctl", "if", "wlan0: active\n");
  radio.SetInterfaceAddress("wlan0", "00:30:1A:4F:AB:CD");

  const tarvo::Context ctx = tarvo::Context::Background();
  // Trusts the double's own CA certificate, as the bare clients do through RootCAsPEM below.
  doodlelabs::ubusClient client(radio.address(), std::make_shared<Login>(),
                                {.linkStatusPath = model.LinkStatusPath,
                                 .macAddressPath = model.MACAddressPath,
                                 .pancakePath = model.PancakePath},
                                tarvo::logging::Nop(), {.rootCAsPEM = radio.caPEM(), .certificateSHA256 = ""});
  // Logs in before any timing, and a failure here skips the benchmark with its own message.
  if (auto ok = client.doLogin(ctx); !ok) {
    state.SkipWithError(ok.error().what().c_str());
    return;
  }
  // readers is built on client, and reader holds plain pointers to readers, so the three must be
  // declared in this order to be destroyed in the reverse one.
  doodlelabs::radioReaders readers(client);
  doodlelabs::deviceReader reader({.statusReader = &readers,
                                   .boardReader = &readers,
                                   .infoReader = &readers,
                                   .executor = &readers,
                                   .wifiReader = nullptr},
                                  model, std::chrono::seconds(1), tarvo::logging::Nop());

  tarvo::http::ClientSettings settings;
  settings.MaxIdleConnections = 1;
  settings.IdleConnectionTimeout = std::chrono::seconds(5);
  settings.FollowRedirects = false;
  settings.TLS.RootCAsPEM = radio.caPEM();
  // Two clients, as the ubus client has: one for reads, one for commands.
  tarvo::http::Client bare(settings);
  tarvo::http::Client bareExec(settings);
  const std::string url = "https://" + radio.address() + "/ubus";
  const std::string basic = "Basic " + tarvo::strings::Base64Encode("user:bench");
  // Incremented before use, so the first bare request has id 1000001 and no two bare requests
  // share an id.
  std::uint64_t bareID = 1000000;

  // Set by either lambda and never cleared, so one bad round, warm-up included, discards the whole
  // run.
  bool failed = false;
  // Filled by through_reader and replayed by through_bare, so a reader round has to come before
  // the first bare one.
  std::vector<tarvo::testing::UbusCall> round;
  auto through_reader = [&] {
    // The double's call log keeps growing, so the round is the part added since this count: with
    // 10 calls before and 15 after, the last 5 are replayed. Both reads of the log lie outside the
    // timed span.
    const std::size_t before = radio.Calls().size();
    const auto start = std::chrono::steady_clock::now();
    reader.poll(ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    const auto calls = radio.Calls();
    round.assign(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    const auto s = reader.state();
    // Guards against timing a poll that gave up early, which would look fast: the device must be
    // online with neighbours, and at least three calls must have reached the double.
    failed = failed || !s.online || s.neighbors == nullptr || s.neighbors->empty() || round.size() < 3;
    return std::chrono::duration<double, std::micro>(took).count();
  };
  // The calls of the round just made, sent again as they went; the answers
  // are read whole and not decoded.
  auto through_bare = [&] {
    // The span includes building and serializing each request, not just the exchange, since the
    // reader's side pays for that too.
    const auto start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (const auto& call : round) {
      doodlelabs::jsonRPCRequest envelope;
      envelope.id = ++bareID;
      // The parameters go in the order session, object, method, arguments. The session is the one
      // the reader's call carried, so the bare side needs no login of its own.
      envelope.params = nlohmann::ordered_json::array({call.session, call.object, call.method, call.args});
      auto request = tarvo::http::NewRequest("POST", url,
                                             std::make_shared<tarvo::http::StringReader>(doodlelabs::marshalRequest(envelope)));
      if (!request) {
        // A request that fails is noted and the replay goes on; the time it yields is thrown away
        // with the run at the end.
        failed = true;
        continue;
      }
      request->Headers.Set("Content-Type", "application/json");
      request->Headers.Set("Authorization", basic);
      // Command calls take the second client, so reads and commands keep separate connections here
      // too.
      auto response = (call.object == "file" && call.method == "exec" ? bareExec : bare).Do(ctx, *request);
      if (!response) {
        failed = true;
        continue;
      }
      auto body = tarvo::http::ReadAll(*response->Body);
      // A body that could not be read adds nothing, and a replay without a single byte of answer
      // counts as failed below.
      bytes += body ? body->size() : 0;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    failed = failed || bytes == 0;
    benchmark::DoNotOptimize(bytes);
    return std::chrono::duration<double, std::micro>(took).count();
  };
  // The MAC and the bands read, both connections up before timing.
  through_reader();
  // The bare round that follows replays this second poll, not the first, so one-time reads are
  // left out of it.
  through_reader();
  through_bare();

  // Both lambdas return microseconds and time themselves, so the log copying and checks in
  // through_reader stay out of the sums.
  const auto sums = tarvo::bench::SumBesideBare(state, through_reader, through_bare);
  // Checked only after the run because the lambdas just record a failure; returning here keeps
  // means of broken rounds from being reported.
  if (failed) {
    state.SkipWithError("a poll round or a bare request failed");
    return;
  }
  tarvo::bench::ReportMeansBesideBare(state, sums, "radio_poll_us", "bare_requests_us",
                                      "radio_poll_to_bare_requests_ratio");
}
BENCHMARK(BM_RadioPollVsBareRequests)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
