/*
 * Runs the dish client over a gRPC channel against a DishDouble, which is told beforehand what to
 * answer for each kind of request. The fixture tests set an answer, make the call, then compare
 * the record's JSON, the error text or the request bytes the double recorded. Two tests use no
 * fixture: one feeds bad values straight into the records and encoders, the other dials the
 * default address. Deadlines are tested on a manual clock, so the five-second limit costs no real
 * waiting.
 */
#include "internal/starlink/dish/dish.h"

#include <gtest/gtest.h>
#include <grpcpp/support/status.h>

#include <cstdio>
#include <future>
#include <limits>
#include <string>

#include "corelib/core/manual_clock.h"
#include "internal/shared/grpcstatus/grpc_status.h"
#include "spacex/api/device/device.pb.h"
#include "testing/starlink/dish_double.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::starlink::dish {
namespace {

namespace api = SpaceX::API::Device;
using testing::DishDouble;
using testing::GrpcDouble;
using namespace std::chrono_literals;

// The error text of a result ("" on success).
template <typename T>
std::string ErrorText(const Result<T>& result) {
  // Both arms are std::string, so the text is copied out before a temporary result passed in is
  // gone.
  return result ? std::string() : std::string(result.error().what());
}

// gtest builds a new fixture for each test, so answers and recorded calls never carry over from
// one test to the next. Members are destroyed in reverse order: client_ goes before dish_, so the
// client is gone before its server.
class DishClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, which is why the tests use dish_ and
  // client_ without checking them.
  void SetUp() override {
    auto started = DishDouble::Start();
    ASSERT_TRUE(started) << started.error().what();
    dish_ = std::move(*started);
    // Success here shows only that the target was accepted; the first request is what opens the
    // connection.
    auto client = Dial(dish_->address());
    ASSERT_TRUE(client) << client.error().what();
    client_ = std::move(*client);
  }

  std::unique_ptr<DishDouble> dish_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

TEST_F(DishClientTest, StatusCopiesEveryFieldAndEncodesInFieldOrder) {
  api::Response answer;
  auto* s = answer.mutable_dish_get_status();
  s->mutable_device_info()->set_id("ut01");
  s->mutable_device_info()->set_hardware_version("rev4");
  s->mutable_device_info()->set_software_version("sw1");
  s->mutable_device_info()->set_country_code("DE");
  // The largest 64-bit value, 2^64 - 1: a detour through a signed integer or a double would change
  // its digits in the JSON.
  s->mutable_device_state()->set_uptime_s(18446744073709551615ULL);
  s->set_downlink_throughput_bps(1.5e6f);
  s->set_uplink_throughput_bps(2e5f);
  s->set_pop_ping_latency_ms(31.25f);
  // 0.1f widened to a double is 0.10000000149..., so the expected "0.1" below holds only if ToJSON
  // goes by the float's shortest text.
  s->set_pop_ping_drop_rate(0.1f);
  s->set_is_snr_above_noise_floor(true);
  s->set_seconds_to_first_nonempty_slot(0.3f);
  // A negative speed shows that the field stays signed all the way to the JSON.
  s->set_eth_speed_mbps(-1);
  s->set_boresight_azimuth_deg(-12.5f);
  s->set_boresight_elevation_deg(65.f);
  s->set_stow_requested(true);
  s->mutable_obstruction_stats()->set_fraction_obstructed(0.2f);
  s->mutable_obstruction_stats()->set_currently_obstructed(true);
  s->mutable_gps_stats()->set_gps_valid(true);
  // 2^32 - 1, which would come out as -1 if it passed through a signed 32-bit field.
  s->mutable_gps_stats()->set_gps_sats(4294967295U);
  s->mutable_alerts()->set_is_heating(true);
  s->mutable_alerts()->set_roaming(true);
  dish_->Answer(api::Request::kGetStatus, answer);

  auto status = client_->GetStatus(ctx_);
  ASSERT_TRUE(status) << status.error().what();
  // Comparing the whole text pins names, member order and the zeros of fields left unset, such as
  // snrPersistentlyLow. A new, renamed or moved member has to be changed here too.
  EXPECT_EQ(*EncodeJSON(ToJSON(*status)),
            R"({"deviceId":"ut01","hardwareVersion":"rev4","softwareVersion":"sw1","countryCode":"DE",)"
            R"("uptimeS":18446744073709551615,"downlinkThroughputBps":1500000.0,"uplinkThroughputBps":200000.0,)"
            R"("popPingLatencyMs":31.25,"popPingDropRate":0.1,"snrAboveNoiseFloor":true,"snrPersistentlyLow":false,)"
            R"("secondsToFirstNonemptySlot":0.3,"ethSpeedMbps":-1,"boresightAzimuthDeg":-12.5,)"
            R"("boresightElevationDeg":65.0,"stowRequested":true,)"
            R"("obstruction":{"currentlyObstructed":true,"fractionObstructed":0.2,"timeObstructed":0.0,)"
            R"("validS":0.0,"avgProlongedObstructionDurationS":0.0},"gps":{"valid":true,"sats":4294967295},)"
            R"("alerts":{"motorsStuck":false,"thermalThrottle":false,"thermalShutdown":false,)"
            R"("mastNotNearVertical":false,"unexpectedLocation":false,"slowEthernetSpeeds":false,"roaming":true,)"
            R"("installPending":false,"isHeating":true}})");
  // Read back as 32-bit floats, the encoded values are the dish's own.
  EXPECT_EQ(static_cast<float>(ToJSON(*status)["popPingDropRate"].get<double>()), 0.1f);
}

TEST_F(DishClientTest, AbsentSubMessagesReadAsZeros) {
  api::Response answer;
  answer.mutable_dish_get_status()->set_pop_ping_latency_ms(20.f);
  answer.mutable_dish_get_status()->set_eth_speed_mbps(1000);
  dish_->Answer(api::Request::kGetStatus, answer);
  api::Response history;
  // The downlink series is left out on purpose, while the other three get values; see the null
  // expected for it below.
  history.mutable_dish_get_history()->set_current(42);
  for (float v : {0.f, 0.5f, 1.f}) {
    history.mutable_dish_get_history()->add_pop_ping_drop_rate(v);
  }
  history.mutable_dish_get_history()->add_pop_ping_latency_ms(25.5f);
  history.mutable_dish_get_history()->add_uplink_throughput_bps(3.f);
  dish_->Answer(api::Request::kGetHistory, history);
  api::Response location;
  location.mutable_get_location()->set_sigma_m(3.5);
  location.mutable_get_location()->set_horizontal_speed_mps(1.25);
  location.mutable_get_location()->set_vertical_speed_mps(-0.5);
  dish_->Answer(api::Request::kGetLocation, location);
  api::Response info;
  // Calling the mutable accessor selects this body although nothing is set in it. The nested
  // device_info stays absent, which must read as empty texts and zeros and not as a missing
  // answer.
  info.mutable_get_device_info();
  dish_->Answer(api::Request::kGetDeviceInfo, info);

  auto status = client_->GetStatus(ctx_);
  ASSERT_TRUE(status) << status.error().what();
  // The tree is const, so operator[] cannot add a member: each name looked up here must already be
  // in the record's JSON.
  const auto tree = ToJSON(*status);
  EXPECT_EQ(tree["deviceId"], "");
  EXPECT_EQ(tree["uptimeS"], 0);
  EXPECT_EQ(tree["popPingLatencyMs"], 20.0);
  EXPECT_EQ(tree["ethSpeedMbps"], 1000);
  EXPECT_EQ(tree["gps"].dump(), R"({"valid":false,"sats":0})");
  EXPECT_EQ(tree["obstruction"]["fractionObstructed"], 0.0);

  auto h = client_->GetHistory(ctx_);
  ASSERT_TRUE(h) << h.error().what();
  // A series without samples encodes as null, not as [], and each series keeps its own length:
  // three drop rates beside one latency.
  EXPECT_EQ(*EncodeJSON(ToJSON(*h)),
            R"({"current":42,"popPingDropRate":[0.0,0.5,1.0],"popPingLatencyMs":[25.5],)"
            R"("downlinkThroughputBps":null,"uplinkThroughputBps":[3.0]})");

  auto l = client_->GetLocation(ctx_);
  ASSERT_TRUE(l) << l.error().what();
  EXPECT_EQ(*EncodeJSON(ToJSON(*l)),
            R"({"latitude":0.0,"longitude":0.0,"altitudeM":0.0,"sigmaM":3.5,"horizontalSpeedMps":1.25,)"
            R"("verticalSpeedMps":-0.5})");

  auto d = client_->GetDeviceInfo(ctx_);
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ(*EncodeJSON(ToJSON(*d)),
            R"({"id":"","hardwareVersion":"","softwareVersion":"","countryCode":"","generationNumber":0,"bootCount":0})");
}

TEST_F(DishClientTest, DiagnosticsAndDeviceInfoCopyTheirBodies) {
  api::Response answer;
  auto* g = answer.mutable_dish_get_diagnostics();
  g->set_id("ut01");
  g->set_stowed(true);
  g->mutable_alerts()->set_obstructed(true);
  g->mutable_location()->set_enabled(true);
  g->mutable_location()->set_latitude(47.5);
  g->mutable_location()->set_gps_time_s(1.5e9);
  g->mutable_alignment_stats()->set_desired_boresight_elevation_deg(0.7f);
  dish_->Answer(api::Request::kGetDiagnostics, answer);
  api::Response info;
  // Beyond the 32-bit range (about -2.1 billion), so a narrowing copy would show up in
  // generationNumber.
  info.mutable_get_device_info()->mutable_device_info()->set_generation_number(-9000000000LL);
  info.mutable_get_device_info()->mutable_device_info()->set_bootcount(-3);
  dish_->Answer(api::Request::kGetDeviceInfo, info);

  auto d = client_->GetDiagnostics(ctx_);
  ASSERT_TRUE(d) << d.error().what();
  // Only one alert, three location members and one angle were set; the others must appear with
  // their zero values, each under its own nested object.
  EXPECT_EQ(*EncodeJSON(ToJSON(*d)),
            R"({"id":"ut01","hardwareVersion":"","softwareVersion":"","stowed":true,)"
            R"("alerts":{"dishIsHeating":false,"dishThermalThrottle":false,"dishThermalShutdown":false,)"
            R"("powerSupplyThermalThrottle":false,"motorsStuck":false,"mastNotNearVertical":false,)"
            R"("slowEthernetSpeeds":false,"softwareInstallPending":false,"obstructed":true},)"
            R"("location":{"enabled":true,"latitude":47.5,"longitude":0.0,"altitudeM":0.0,)"
            R"("uncertaintyMetersValid":false,"uncertaintyMeters":0.0,"gpsTimeS":1500000000.0},)"
            R"("alignment":{"boresightAzimuthDeg":0.0,"boresightElevationDeg":0.0,)"
            R"("desiredBoresightAzimuthDeg":0.0,"desiredBoresightElevationDeg":0.7}})");
  auto i = client_->GetDeviceInfo(ctx_);
  ASSERT_TRUE(i) << i.error().what();
  EXPECT_EQ(ToJSON(*i)["generationNumber"], -9000000000LL);
  EXPECT_EQ(ToJSON(*i)["bootCount"], -3);
}

TEST_F(DishClientTest, AnAnswerOfAnotherKindNamesTheMissingMember) {
  // Every request is answered with a location body (the location request
  // with a status body).
  api::Response location;
  // Selects the body without filling it: the client must judge by which body is present, not by
  // its contents.
  location.mutable_get_location();
  api::Response status;
  status.mutable_dish_get_status();
  for (auto kind : {api::Request::kGetStatus, api::Request::kGetDeviceInfo, api::Request::kGetHistory,
                    api::Request::kGetDiagnostics}) {
    dish_->Answer(kind, location);
  }
  dish_->Answer(api::Request::kGetLocation, status);
  // The calls are wrapped in lambdas so that each runs inside the loop, next to the name its error
  // must carry.
  const std::pair<std::string, std::function<std::string()>> cases[] = {
      {"dish_get_status", [&] { return ErrorText(client_->GetStatus(ctx_)); }},
      {"get_device_info", [&] { return ErrorText(client_->GetDeviceInfo(ctx_)); }},
      {"dish_get_history", [&] { return ErrorText(client_->GetHistory(ctx_)); }},
      {"get_location", [&] { return ErrorText(client_->GetLocation(ctx_)); }},
      {"dish_get_diagnostics", [&] { return ErrorText(client_->GetDiagnostics(ctx_)); }},
  };
  for (const auto& [member, call] : cases) {
    // The gRPC call itself succeeded, so the text has no "Handle:" part, unlike the errors of
    // failed calls.
    EXPECT_EQ(call(), "starlink: response missing " + member);
  }
}

TEST_F(DishClientTest, AFailureStatusInsideTheAnswerIsNotRead) {
  api::Response answer;
  // This status is a field inside the answer; the gRPC call that carries it still ends as OK, and
  // that outcome is the one the client goes by.
  answer.mutable_status()->set_code(13);
  answer.mutable_status()->set_message("internal");
  answer.mutable_dish_get_status()->set_pop_ping_drop_rate(0.5f);
  dish_->Answer(api::Request::kGetStatus, answer);
  api::Response bare;
  // No body at all: the commands must succeed without looking for one, whereas the Get calls
  // require theirs.
  bare.mutable_status()->set_code(13);
  // Stow and Unstow are the same kind of request, so the kDishStow answer serves both calls below.
  for (auto kind : {api::Request::kReboot, api::Request::kDishStow}) {
    dish_->Answer(kind, bare);
  }
  auto status = client_->GetStatus(ctx_);
  ASSERT_TRUE(status) << status.error().what();
  EXPECT_EQ(status->PopPingDropRate, 0.5f);
  EXPECT_TRUE(client_->Reboot(ctx_));
  EXPECT_TRUE(client_->Stow(ctx_));
  EXPECT_TRUE(client_->Unstow(ctx_));
}

TEST_F(DishClientTest, CallFailuresKeepTheirGrpcStatus) {
  // Unavailable is a reboot's success only; any other code fails it too.
  dish_->Answer(api::Request::kReboot, GrpcDouble::Reply::Error(14, "going down"));
  // The same code 14 as for the reboot, so the different outcomes below come from the operation
  // alone.
  dish_->Answer(api::Request::kDishStow, GrpcDouble::Reply::Error(14, "going down"));
  dish_->Answer(api::Request::kGetStatus, GrpcDouble::Reply::Error(13, "broken"));
  EXPECT_TRUE(client_->Reboot(ctx_));
  const tarvo::Status stow = client_->Stow(ctx_);
  ASSERT_FALSE(stow);
  EXPECT_EQ(std::string(stow.error().what()), "starlink: Handle: rpc error: code = Unavailable desc = going down");
  // The code is also readable from the error itself, so callers need not parse the text.
  EXPECT_EQ(GrpcCodeOf(stow.error()), 14);
  auto status = client_->GetStatus(ctx_);
  ASSERT_FALSE(status);
  EXPECT_EQ(std::string(status.error().what()), "starlink: Handle: rpc error: code = Internal desc = broken");
  // Replaces the Unavailable answer set above for the same kind, so the second reboot meets code
  // 13.
  dish_->Answer(api::Request::kReboot, GrpcDouble::Reply::Error(13, "broken"));
  EXPECT_FALSE(client_->Reboot(ctx_));
}

TEST_F(DishClientTest, ACutConnectionIsAFailedCallButARebootsSuccess) {
  auto relay = testing::TcpRelay::Start(dish_->port());
  ASSERT_TRUE(relay) << relay.error().what();
  // This client goes through the relay instead of client_, so the test can break the connection
  // while the double keeps running.
  auto client = Dial((*relay)->address());
  ASSERT_TRUE(client) << client.error().what();
  api::Response empty;
  empty.mutable_dish_get_status();
  dish_->Answer(api::Request::kGetStatus, empty);
  // Reboot and stow have good answers waiting, so a failure after the cut comes from the
  // connection and not from the double.
  dish_->Answer(api::Request::kReboot, empty);
  dish_->Answer(api::Request::kDishStow, empty);
  // Opens the connection and proves the path through the relay before it is cut; without it the
  // cut would find no connection to break.
  ASSERT_TRUE((*client)->GetStatus(ctx_));
  (*relay)->Cut();
  EXPECT_TRUE((*client)->Reboot(ctx_));
  const tarvo::Status stow = (*client)->Stow(ctx_);
  ASSERT_FALSE(stow);
  // Only the prefix is compared, because the description after it comes from gRPC's transport.
  EXPECT_TRUE(std::string(stow.error().what()).starts_with("starlink: Handle: ")) << stow.error().what();
  EXPECT_EQ(GrpcCodeOf(stow.error()), 14);
}

TEST_F(DishClientTest, ADishHeldPastTheLimitGivesTheDeadlineErrorAndACancelledCallTheCancellation) {
  core::ScopedManualClock clock;
  api::Response empty;
  empty.mutable_dish_get_status();
  dish_->Answer(api::Request::kGetStatus, empty);
  // Far longer than the test ever advances the clock, so neither call can end by being answered.
  dish_->server().Delay(DishDouble::kHandle, 1h);
  auto call = std::async(std::launch::async, [&] { return client_->GetStatus(ctx_); });
  // The clock may move only once the request has reached the server. Advanced earlier, it could
  // run before the call had started its limit, which would then end later than the steps below
  // assume.
  ASSERT_TRUE(testing::Eventually([&] { return dish_->server().Held() == 1; }, testing::kTestWait));
  clock.Advance(kRequestLimit - 1ms);
  // At 4999 ms the call must still be open; the 50 ms of real time give a call that ends too early
  // the chance to show it.
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  // Completes exactly 5 s, the point at which the limit must strike.
  clock.Advance(1ms);
  auto status = call.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(std::string(status.error().what()),
            "starlink: Handle: rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  // The error answers both questions, whether it is the core deadline error and which gRPC code it
  // has, so both are checked.
  EXPECT_TRUE(status.error().is(core::ErrDeadlineExceeded)) << status.error().what();
  EXPECT_EQ(grpcstatus::GrpcCodeOf(status.error()), grpc::StatusCode::DEADLINE_EXCEEDED);

  // Ended by the caller instead: the caller's cancellation is the cause.
  auto [caller, cancel] = WithCancel(ctx_);
  auto cancelled = std::async(std::launch::async, [&, c = caller] { return client_->GetStatus(c); });
  // Calls still lists the first request, so a count of 2 means the second has arrived and the
  // cancellation meets a call in flight.
  ASSERT_TRUE(testing::Eventually([&] { return dish_->server().Calls(DishDouble::kHandle).size() == 2; },
                                  testing::kTestWait));
  cancel();
  auto ended = cancelled.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(std::string(ended.error().what()), "starlink: Handle: rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(ended.error().is(core::ErrCanceled)) << ended.error().what();
}

TEST(DishRecords, BadValuesFromTheDishNeitherCrashNorPassAsJson) {
  // A text that is not UTF-8 is written with U+FFFD; a number JSON cannot
  // carry fails the encoding (a service reports it as its failure).
  DeviceInfo info;
  // The byte 0xff never occurs in valid UTF-8.
  info.ID = "ut\xff";
  auto text = EncodeJSON(ToJSON(info));
  ASSERT_TRUE(text) << text.error().what();
  // The bytes ef bf bd are U+FFFD in UTF-8: one bad byte became one replacement character, and the
  // "ut" before it survived.
  EXPECT_TRUE(text->starts_with("{\"id\":\"ut\xef\xbf\xbd\",")) << *text;
  Diagnostics diagnostics;
  diagnostics.Location.Latitude = std::numeric_limits<double>::quiet_NaN();
  auto refused = EncodeJSON(ToJSON(diagnostics));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::string(refused.error().what()), "json: unsupported value: NaN or Inf");
  Status status;
  status.PopPingDropRate = std::numeric_limits<float>::infinity();
  // Building the value from an infinite number works; the failure comes when it is encoded.
  EXPECT_FALSE(NewRecordValue(ToJSON(status))->ToJSONValue());
}

TEST(DishDial, MakesNoConnection) {
  // Nothing listens at the default address outside a test's own namespace;
  // the dial must not try it, and a call then fails instead of hanging.
  auto client = Dial("");
  ASSERT_TRUE(client) << client.error().what();
  // Closing works although no request was ever made.
  EXPECT_TRUE((*client)->Close());
  const auto status = (*client)->GetStatus(Context::Background());
  ASSERT_FALSE(status);
  EXPECT_TRUE(std::string(status.error().what()).starts_with("starlink: Handle: ")) << status.error().what();
}

// The requests as an independent reader of the wire sees them.
std::string DecodeRaw(const std::string& bytes) {
  const testing::TempDir dir;
  const std::string path = dir.path() + "/request.bin";
  FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  std::string text;
  // Decoding raw uses no schema, so the output shows the field numbers actually sent. It needs
  // protoc on the PATH; without it the text stays empty and the comparisons fail.
  FILE* in = ::popen(("protoc --decode_raw < " + path).c_str(), "r");
  char buffer[256];
  // fgets takes at most 255 characters a time, so a longer line arrives in pieces and is joined
  // here.
  while (in != nullptr && std::fgets(buffer, sizeof buffer, in) != nullptr) {
    text += buffer;
  }
  if (in != nullptr) {
    ::pclose(in);
  }
  return text;
}

TEST_F(DishClientTest, RequestsCarryTheDishsFieldNumbers) {
  // An answer without a body makes the two Get calls fail, hence their ignored results; the double
  // has recorded the requests by then, and those are what is tested.
  api::Response empty;
  for (auto kind : {api::Request::kGetStatus, api::Request::kDishStow, api::Request::kGetDiagnostics}) {
    dish_->Answer(kind, empty);
  }
  (void)client_->GetStatus(ctx_);
  ASSERT_TRUE(client_->Unstow(ctx_));
  (void)client_->GetDiagnostics(ctx_);
  const auto calls = dish_->server().Calls(DishDouble::kHandle);
  // Must be an ASSERT, since the lines below index up to calls[2].
  ASSERT_EQ(calls.size(), 3u);
  // An empty sub-message prints as an empty text: the field number alone tells the dish which
  // operation is wanted.
  EXPECT_EQ(DecodeRaw(calls[0].requests.at(0)), "1004: \"\"\n");
  // Unstow differs from an empty request by its inner field 1, set to 1.
  EXPECT_EQ(DecodeRaw(calls[1].requests.at(0)), "2002 {\n  1: 1\n}\n");
  EXPECT_EQ(DecodeRaw(calls[2].requests.at(0)), "6000: \"\"\n");
}

}  // namespace
}  // namespace tarvo::kinds::starlink::dish
