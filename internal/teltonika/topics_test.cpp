// The records of "wan", "gps" and "mobile" made from the router's answers:
// the join and order of the uplinks, the position's flag and count, the
// modem selection and the error codes, the poller's waits and the schemas.
#include "internal/teltonika/topics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/teltonika/mobile.h"

namespace tarvo::teltonika {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using teltonika::failoverIface;
using teltonika::ifaceStatus;

TEST(TeltonikaWan, JoinsSortsAndTakesTheFirstOnlineUplink) {
  const std::map<std::string, failoverIface> failover = {
      {"wan", {.up = true, .status = "online"}},
      {"mob1s1a1", {.up = true, .status = "online"}},
      {"wifi", {.up = false, .status = "offline"}},
      {"orphan", {.up = true, .status = "backup"}},
  };
  const std::vector<ifaceStatus> interfaces = {
      {.interface = "wan", .name = "WAN", .network_type = "wired", .metric = 5, .gwaddr = "192.168.1.1",
       .rx_bytes = 10, .tx_bytes = 20, .ipv4_address = {{.address = "192.168.1.2", .mask = 24}}},
      {.interface = "mob1s1a1", .name = "old", .metric = 99},
      {.interface = "mob1s1a1", .name = "Mobile", .network_type = "mobile", .metric = 3},
      {.interface = "wifi", .name = "WiFi", .network_type = "wifi", .metric = 1},
      {.interface = "lan", .name = "LAN", .metric = 0},
  };
  const WanStatus status = buildWanStatus(failover, interfaces);
  ASSERT_EQ(status.interfaces.size(), 4u) << "interfaces only in the list are left out";
  std::vector<std::string> order;
  for (const auto& i : status.interfaces) {
    order.push_back(i.id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"orphan", "wifi", "mob1s1a1", "wan"}));
  EXPECT_EQ(status.activeInterface, "mob1s1a1") << "the online uplink of the smaller metric";
  EXPECT_EQ(status.activeName, "Mobile");
  EXPECT_EQ(status.activeType, "mobile");
  const WanInterface& orphan = status.interfaces[0];
  EXPECT_EQ(orphan.name, "");
  EXPECT_EQ(orphan.metric, 0);
  EXPECT_TRUE(orphan.up);
  EXPECT_EQ(orphan.failoverStatus, "backup");
  const WanInterface& wan = status.interfaces[3];
  EXPECT_EQ(wan.ipv4, "192.168.1.2");
  EXPECT_EQ(wan.gateway, "192.168.1.1");
  EXPECT_EQ(wan.rxBytes, 10);
  EXPECT_EQ(wan.txBytes, 20);

  const WanStatus none = buildWanStatus({{"wifi", {.status = "offline"}}}, interfaces);
  EXPECT_EQ(none.activeInterface, "");
  EXPECT_EQ(none.activeName, "");
  EXPECT_EQ(none.interfaces.size(), 1u);
  const json empty = toJSON(buildWanStatus({}, interfaces));
  EXPECT_EQ(empty["interfaces"], json::array()) << "an empty array, never null";
}

TEST(TeltonikaGps, FixFromItsStatusAndSatellitesTruncated) {
  EXPECT_FALSE(gpsStatus({.fix_status = 0}).fix);
  EXPECT_TRUE(gpsStatus({.fix_status = 1}).fix);
  EXPECT_EQ(gpsStatus({.satellites = 7.9}).satellites, 7);
  const json j = toJSON(gpsStatus({.latitude = 54.6, .longitude = 25.2, .satellites = 3, .fix_status = 2}));
  EXPECT_EQ(j, json({{"fix", true}, {"latitude", 54.6}, {"longitude", 25.2}, {"satellites", 3}}));
}

// A reader that gives one scripted modem list or error.
class ModemList final : public teltonika::statusReader {
 public:
  Result<std::vector<teltonika::mobileModem>> answer = std::vector<teltonika::mobileModem>{};
  Result<std::map<std::string, failoverIface>> fetchFailover(const Context&) override { return Fail("unused"); }
  Result<teltonika::gpsData> fetchGPS(const Context&) override { return Fail("unused"); }
  Result<std::vector<ifaceStatus>> fetchInterfaces(const Context&) override { return Fail("unused"); }
  Result<std::vector<teltonika::mobileModem>> fetchMobileModems(const Context&) override { return answer; }
};

TEST(TeltonikaMobile, SelectsOneModemOrSaysWhyNot) {
  using M = teltonika::mobileModem;
  const M primary{.id = "1-1", .primary = true, .operator_ = "", .oper = "Oper"};
  const M other{.id = "2-1", .primary = false, .operator_ = "Op2"};
  const struct {
    std::vector<M> modems;
    std::string modemId;
    const char* selected;  // nullptr: the code
    const char* code;
  } cases[] = {
      {{primary, other}, "", "1-1", nullptr},
      {{primary, other}, "2-1", "2-1", nullptr},
      {{other}, "", "2-1", nullptr},
      {{other, M{.id = "3-1"}}, "", nullptr, "modem_ambiguous"},
      {{primary, M{.id = "3-1", .primary = true}}, "", nullptr, "modem_ambiguous"},
      {{}, "", nullptr, "modem_missing"},
      {{other}, "9-9", nullptr, "modem_missing"},
  };
  ModemList reader;
  const time::TimePoint earlier = time::Now() - 1h;
  for (const auto& c : cases) {
    reader.answer = c.modems;
    const MobileStatus s = collectMobile(Context::Background(), reader, c.modemId, earlier);
    if (c.selected != nullptr) {
      EXPECT_TRUE(s.available);
      EXPECT_EQ(s.status, "ok");
      EXPECT_EQ(s.modemId, c.selected);
      EXPECT_EQ(s.lastSuccessAt, s.observedAt);
      EXPECT_FALSE(s.errorCode.has_value());
    } else {
      EXPECT_FALSE(s.available) << c.code;
      EXPECT_EQ(s.status, "unavailable");
      EXPECT_EQ(s.errorCode, c.code);
      EXPECT_EQ(s.lastSuccessAt, earlier) << "carried over";
      EXPECT_FALSE(s.observedAt.has_value());
    }
  }
  reader.answer = std::vector<M>{primary};
  EXPECT_EQ(collectMobile(Context::Background(), reader, "", std::nullopt).operator_, "Oper");
  reader.answer = std::vector<M>{M{.id = "x", .primary = true}};
  const json j = json::parse(toJSON(collectMobile(Context::Background(), reader, "", std::nullopt)).dump());
  EXPECT_TRUE(j["operator"].is_null()) << "both names empty";
  EXPECT_TRUE(j["rssi"].is_null());
}

TEST(TeltonikaMobile, ErrorCodesInTheirOrder) {
  const struct {
    Error error;
    const char* code;
  } cases[] = {
      {Error("doGet: request", Error(core::ErrDeadlineExceeded)), "request_timeout"},
      {Error(teltonika::errAuthRetriesExhausted), "auth_failed"},
      {Error(teltonika::errUnauthorized), "auth_failed"},
      {Error(teltonika::errLoginFailed), "auth_failed"},
      {Error(teltonika::errRequestNotSuccessful), "invalid_response"},
      {Error("decode envelope", Error(teltonika::ErrJSONSyntax, "bad")), "invalid_response"},
      {Error("decode response data", Error(teltonika::ErrJSONType, "bad")), "invalid_response"},
      {Error(teltonika::errUnexpectedStatus), "transport_error"},
      {Error("doGet: request", Error("connection refused")), "transport_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mobileErrorCode(c.error), c.code) << c.error.what();
  }
}

TEST(TeltonikaMobile, RecordKeysInOrderAndFailuresSpacedOut) {
  MobileStatus s;
  s.attemptedAt = time::Now();
  const auto j = toJSON(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "status", "attemptedAt", "observedAt", "lastSuccessAt",
                                            "errorCode", "modemId", "operator", "technology", "connType", "band",
                                            "registration", "state", "simState", "imei", "rssi", "rsrp", "rsrq",
                                            "sinr", "activeSim", "temperature", "rxBytes", "txBytes"}));
  EXPECT_TRUE(j["attemptedAt"].get<std::string>().ends_with("Z")) << j["attemptedAt"];
  EXPECT_EQ(mobileWait(3s, 0), 3s);
  EXPECT_EQ(mobileWait(3s, 1), 10s);
  EXPECT_EQ(mobileWait(3s, 2), 20s);
  EXPECT_EQ(mobileWait(3s, 3), 30s);
  EXPECT_EQ(mobileWait(3s, 4), 30s);
}

}  // namespace
}  // namespace tarvo::teltonika
