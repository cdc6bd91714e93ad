// The Wi-Fi station link read through "iwinfo" from the radio double: the
// two calls and their arguments, the failures of each.
#include "internal/doodlelabs/ubus/wifi_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "testing/doodlelabs/radio_double.h"
#include "testing/support/temp_dir.h"
#include "testing/support/log_entries.h"

namespace tarvo::doodlelabs {
namespace {

using nlohmann::json;
using testing::RadioDouble;
using testing::UbusReply;

// The same pair that SetUp gives to SetLogin, so that doLogin is accepted.
class Login final : public credentialsProvider {
 public:
  std::string ID() const override { return "user"; }
  std::string Key() const override { return "secret"; }
};

// Each test starts with a client already logged in and with handlers for a full link: one station
// answer and one peer. The scan has no handler here, so the scan test installs its own.
class WifiTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RadioDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    radio_ = std::move(*started);
    radio_->SetLogin("user", "secret");
    // The logger writes to out_ at debug level because the failed peer read is reported only
    // there.
    client_ = std::make_unique<ubusClient>(radio_->address(), std::make_shared<Login>(), radioPaths{},
                                           logging::Nop().with_output(out_).with_level(logging::Severity::kDebug),
                                           ubusTrust{.rootCAsPEM = radio_->caPEM()});
    ASSERT_TRUE(client_->doLogin(Context::Background()));
    transport_ = std::make_unique<wifiTransport>(*client_);
    radio_->Handle("iwinfo", "info", [](const json&) {
      // The null bitrate and the empty htmode stand among good values so that the link test can
      // show both ending up absent.
      return UbusReply{.code = 0,
                       .data = json{{"ssid", "fleet"}, {"frequency", 5180}, {"channel", 36}, {"signal", -60},
                                    {"noise", -95}, {"bitrate", nullptr}, {"htmode", ""}}};
    });
    radio_->Handle("iwinfo", "assoclist", [](const json&) {
      return UbusReply{.code = 0,
                       .data = json{{"results", json::array({{{"mac", "AA:BB:CC:00:00:01"},
                                                              {"signal_avg", -61},
                                                              {"tx", {{"rate", 780000}, {"retries", 2}}}}})}}};
    });
  }
  void TearDown() override {
    if (radio_ != nullptr) {
      EXPECT_TRUE(radio_->Violations().empty()) << radio_->Violations().front();
    }
  }

  // Shared between the logger and the test, which reads the entries back from it.
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  // transport_ refers to *client_, so it is declared after it and destroyed first.
  std::unique_ptr<RadioDouble> radio_;
  std::unique_ptr<ubusClient> client_;
  std::unique_ptr<wifiTransport> transport_;
};

TEST_F(WifiTransport, TheLinkIsTheStationAndItsFirstPeer) {
  auto link = transport_->readWifiLink(Context::Background(), "wlan1");
  ASSERT_TRUE(link) << link.error().what();
  EXPECT_EQ(link->device, "wlan1");
  EXPECT_TRUE(link->associated);
  EXPECT_EQ(link->band, 5);
  // Signal less noise: -60 - (-95) = 35. The band above it has no key of its own in the answer
  // either; 5 goes with the frequency 5180.
  EXPECT_EQ(link->snr_db, 35);
  EXPECT_FALSE(link->bitrate_kbits.has_value()) << "null stays absent";
  EXPECT_FALSE(link->htmode.has_value());
  EXPECT_EQ(link->ap_mac, "AA:BB:CC:00:00:01");
  EXPECT_EQ(link->bitrate_tx_kbits, 780000);
  EXPECT_EQ(link->tx_retries, 2);
  const auto calls = radio_->Calls();
  // The login from SetUp is the first of the three, so the reads sit at 1 and 2, the station
  // before its peers.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].method, "info");
  EXPECT_EQ(calls[2].method, "assoclist");
  EXPECT_EQ(calls[1].args, json({{"device", "wlan1"}}));
  EXPECT_EQ(calls[2].args, json({{"device", "wlan1"}}));
}

TEST_F(WifiTransport, APeerListFailureOnlyNullsThePeerFields) {
  // The call succeeds but "results" is a string, so the failure comes from decoding and not from
  // the radio's status code.
  radio_->Script("iwinfo", "assoclist", {{.reply = {.code = 0, .data = json{{"results", "none"}}}}});
  auto link = transport_->readWifiLink(Context::Background(), "wlan1");
  ASSERT_TRUE(link) << link.error().what();
  EXPECT_TRUE(link->associated);
  // True if even one of the three were present, so this single check covers them all.
  EXPECT_FALSE(link->ap_mac || link->signal_avg_dbm || link->bitrate_tx_kbits);
  const auto logged = testing::LogEntriesWith(*out_, "assoclist read failed; peer fields will be null");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].value("device", ""), "wlan1");
  // Only the label is compared, which shows that the error came through callIwinfo; the rest is
  // the decoder's own text.
  EXPECT_TRUE(logged[0].value("error", "").starts_with("iwinfo assoclist: failed to parse result: "))
      << logged[0].dump();
}

// The three cases fail at different stages: the status code, the decoding of a field, and an
// answer with no result. The last one has an error code that is not treated as a refused session,
// so it is returned at once and not retried.
TEST_F(WifiTransport, AStationFailureIsTheLinksFailure) {
  const struct {
    testing::UbusAnswer answer;
    const char* error;
  } cases[] = {
      {{.reply = {.code = 4, .data = std::nullopt}}, "iwinfo info failed with error code 4"},
      {{.reply = {.code = 0, .data = json{{"signal", "-60"}}}},
       "iwinfo info: failed to parse result: cannot read JSON string as integer \"signal\""},
      {{.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000}})"}, "iwinfo info: nil result"},
  };
  for (const auto& c : cases) {
    radio_->Script("iwinfo", "info", {c.answer});
    auto link = transport_->readWifiLink(Context::Background(), "wlan1");
    ASSERT_FALSE(link) << c.error;
    EXPECT_EQ(link.error().what(), c.error);
  }
  // A failed station read returns before the peers are asked for.
  EXPECT_TRUE(radio_->Calls("iwinfo", "assoclist").empty());
}

TEST_F(WifiTransport, AScanListsTheAccessPointsInTheRadiosOrder) {
  radio_->Handle("iwinfo", "scan", [](const json&) {
    return UbusReply{.code = 0,
                     .data = json{{"results", json::array({{{"ssid", "fleet"}, {"bssid", "02:00:00:00:00:01"},
                                                            {"mhz", 2412}, {"signal", -50}},
                                                           {{"bssid", "02:00:00:00:00:02"}, {"band", 5},
                                                            {"signal", nullptr}}})}}};
  });
  // A refused session is logged in again and the scan sent once more; the
  // wait before it counts in the scan's time.
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Makes the radio refuse the token from SetUp, so the first scan has to go through the retry.
  radio_->ExpireSessions();
  std::optional<Result<wifiScan>> scan;
  // The read blocks on the manual clock, so it needs its own thread while this one moves the time.
  std::jthread scanner([&, c = ctx] { scan = transport_->readWifiScan(c, "wlan1"); });
  ASSERT_TRUE(clock.WaitForArmed(start + kTokenRetryWait));
  // Started only after the refusal: the worker logs in when it starts, and an earlier start could
  // give the scan a valid session and leave nothing to retry.
  ASSERT_TRUE(client_->startAuthWorker(ctx));
  // The scan is sent again once the clock moves, so a token has to be in place before that.
  ASSERT_TRUE(testing::Eventually([&] { return !client_->getSessionToken().empty(); }));
  clock.Advance(kTokenRetryWait);
  scanner.join();
  cancel();
  client_->waitAuthWorker();
  ASSERT_TRUE(*scan) << scan->error().what();
  // The single Advance is the only time that passes, so the duration is the retry wait itself,
  // with nothing added by the real speed of the test.
  EXPECT_EQ((*scan)->DurationMs, 1500);
  const auto& entries = (*scan)->entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ssid, "fleet");
  EXPECT_EQ(entries[0].mhz, 2412);
  EXPECT_FALSE(entries[1].ssid.has_value()) << "no SSID stays absent";
  EXPECT_EQ(entries[1].bssid, "02:00:00:00:00:02");
  EXPECT_EQ(entries[1].band, 5);
  EXPECT_FALSE(entries[1].signal.has_value());
  const auto scans = radio_->Calls("iwinfo", "scan");
  // The refused scan and the one sent after the new login.
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[1].args, json({{"device", "wlan1"}}));

  // The nested braces of the second answer make an array holding one object, so the failure is
  // found in an access point's field and not in the list.
  const struct {
    testing::UbusAnswer answer;
    const char* error;
  } failures[] = {
      {{.reply = {.code = 7, .data = std::nullopt}}, "iwinfo scan failed with error code 7"},
      {{.reply = {.code = 0, .data = json{{"results", {{{"bssid", 1}}}}}}},
       "iwinfo scan: failed to parse result: cannot read JSON number as string \"bssid\""},
  };
  // The manual clock is still in force and nothing moves it any more, so neither answer may lead
  // to a retry wait. The context is a new one because the other was cancelled.
  for (const auto& c : failures) {
    radio_->Script("iwinfo", "scan", {c.answer});
    auto failed = transport_->readWifiScan(Context::Background(), "wlan1");
    ASSERT_FALSE(failed) << c.error;
    EXPECT_EQ(failed.error().what(), c.error);
  }
}

}  // namespace
}  // namespace tarvo::doodlelabs
