// The component's lifecycle outside the agent: the state rules and their
// texts, refused settings that leave it unconfigured, what a start defines
// and a stop takes back, and a restart's fresh link.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/components/int/gnss/component.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::gnss {
namespace {

using nlohmann::json;
using types::v1::ComponentState;

types::v1::ComponentConfig Config(const json& settings) {
  types::v1::ComponentConfig c;
  c.ID = kKind;
  c.Settings = std::make_shared<const json>(settings);
  return c;
}

// The acknowledgement of an "rtcmIn" with three bytes.
types::ControlAck RtcmIn(C& c) {
  types::ControlAck got;
  (void)c.HandleControl(
      types::NewControlMessageAtTimeFromTopic("\"AAEC\"", {}, {}, "robot.p/rover/rtcmIn", "tx-1"),
      [&](const types::ControlAck* ack) {
        got = *ack;
        return Status(Ok());
      });
  return got;
}

// No type: accepted, and every open fails; nothing is dialled.
const json kNoType = {{"name", "rover"}, {"protocol", "ubx"}, {"endpoint", {{"address", "127.0.0.1:1"}}}};

TEST(GnssComponent, TheStateRulesAndTheirTexts) {
  C c;
  c.SetLog(logging::Nop());
  EXPECT_EQ(c.Stop().error().what(), "attempted to stop component which is not started");
  EXPECT_EQ(c.Start(Context::Background()).error().what(),
            "attempted to start component without configuration loaded");
  EXPECT_EQ(c.State(), types::v1::ComponentFailed);

  // Configurable while failed; a refused configuration leaves it unconfigured
  // and the one before unused.
  ASSERT_TRUE(c.SetConfig(Config(kNoType)).has_value());
  EXPECT_EQ(c.SetConfig(Config({{"protocol", "SBF"}})).error().what(),
            "'protocol' is invalid; supported values are 'sbf' and 'ubx'");
  EXPECT_EQ(c.Start(Context::Background()).error().what(),
            "attempted to start component without configuration loaded");

  ASSERT_TRUE(c.SetConfig(Config(kNoType)).has_value());
  EXPECT_EQ(c.InstanceName(), "rover");
  ASSERT_TRUE(c.Start(Context::Background()).has_value());
  EXPECT_EQ(c.State(), types::v1::ComponentStarted);
  EXPECT_EQ(c.Start(Context::Background()).error().what(), "attempted to start component which is already started");
  EXPECT_EQ(c.SetConfig(Config(kNoType)).error().what(), "attempted to load configuration while started");
  const auto first = c.Session();
  ASSERT_NE(first, nullptr);
  // No link: the correction is refused with the cause.
  const types::ControlAck refused = RtcmIn(c);
  EXPECT_EQ(refused.Message, "failed to write data to port: no open connection to the GNSS device");
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Stage, "final");
  EXPECT_EQ(refused.TxID, "tx-1");

  // Started: the two built-in services and "passthrough" with its documents.
  const auto passthrough = c.GetCallableDefinition("passthrough");
  ASSERT_TRUE(passthrough.has_value());
  EXPECT_EQ(json::parse((*passthrough)->Schema.RequestSchema),
            (json{{"$id", "/rover/passthrough"},
                  {"$schema", "https://json-schema.org/draft-07/schema#"},
                  {"hidden", false},
                  {"type", "object"},
                  {"properties", {{"message", {{"type", {"array", "string"}}}}}}}));
  EXPECT_EQ(json::parse((*passthrough)->Schema.ResponseSchema),
            (json{{"$id", "/rover/passthrough"},
                  {"$schema", "https://json-schema.org/draft-07/schema#"},
                  {"type", "object"},
                  {"properties", json::object()}}));
  EXPECT_TRUE(c.GetCallableDefinition("getServices").has_value());
  EXPECT_TRUE(c.GetCallableDefinition("getTelemetry").has_value());

  ASSERT_TRUE(c.Stop().has_value());
  EXPECT_EQ(c.State(), types::v1::ComponentStopped);
  EXPECT_EQ(c.Session(), nullptr);
  EXPECT_EQ(c.Stop().error().what(), "attempted to stop component which is not started");
  // "passthrough" stays defined; "rtcmIn" goes with the other handlers.
  EXPECT_TRUE(c.GetCallableDefinition("passthrough").has_value());
  EXPECT_EQ(RtcmIn(c).Message, "missing controllable handler");
  // A restart runs a session of its own.
  ASSERT_TRUE(c.Start(Context::Background()).has_value());
  EXPECT_NE(c.Session(), first);
  ASSERT_TRUE(c.Stop().has_value());
}

// "passthrough" as the platform reads it: its two documents as written, and
// its answers. A payload that is no JSON, no base64 text or no list of bytes
// is refused with its cause; one that carries no bytes writes nothing and
// succeeds; bytes with no link open are refused for the link. Once stopped
// (the service stays), every payload is refused for the link alone.
TEST(GnssComponent, PassthroughPublishesItsDocumentsAndAnswersWithItsTexts) {
  C c;
  c.SetLog(logging::Nop());
  ASSERT_TRUE(c.SetConfig(Config(kNoType)).has_value());
  ASSERT_TRUE(c.Start(Context::Background()).has_value());
  const auto passthrough = c.GetCallableDefinition("passthrough");
  ASSERT_TRUE(passthrough.has_value());
  EXPECT_EQ((*passthrough)->Schema.RequestSchema,
            R"({"$id":"/rover/passthrough","$schema":"https://json-schema.org/draft-07/schema#","hidden":false,)"
            R"("type":"object","properties":{"message":{"type":["array","string"]}}})");
  EXPECT_EQ((*passthrough)->Schema.ResponseSchema,
            R"({"$id":"/rover/passthrough","$schema":"https://json-schema.org/draft-07/schema#","type":"object",)"
            R"("properties":{}})");

  const std::string unlinked = "failed to write data to port: no open connection to the GNSS device";
  // The JSON reader's own text for a payload it cannot read.
  const auto reader_text = [](std::string_view payload) {
    const auto read = canonical_json::Parse(payload);
    return read ? std::string("a payload the reader reads") : "failed to write data to port: " + read.error().what();
  };
  struct Case {
    std::string payload;
    std::string refusal;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"not json", reader_text("not json")},
      {"", reader_text("")},
      {R"("A")", "failed to write data to port: illegal base64 data at input byte 0"},
      {R"({"message":5})", "failed to write data to port: 'message' should be a base64 text or an array of byte values"},
      {R"({"message":null})",
       "failed to write data to port: 'message' should be a base64 text or an array of byte values"},
      {R"({"message":[1,256]})",
       "failed to write data to port: 'message' should be a base64 text or an array of byte values from 0 to 255"},
      {R"({"message":[-1]})",
       "failed to write data to port: 'message' should be a base64 text or an array of byte values from 0 to 255"},
      {R"({"message":[1.5]})",
       "failed to write data to port: 'message' should be a base64 text or an array of byte values from 0 to 255"},
      {R"({"message":["a"]})",
       "failed to write data to port: 'message' should be a base64 text or an array of byte values from 0 to 255"},
      {R"({"message":"A"})", "failed to write data to port: illegal base64 data at input byte 0"},
      {R"("AAEC")", unlinked},
      {R"({"message":"AAEC"})", unlinked},
      {R"({"message":[0,255],"other":1})", unlinked},
      // No bytes: nothing to write, so no link is needed.
      {"5", ""},
      {"null", ""},
      {"[1,2]", ""},
      {"true", ""},
      {"{}", ""},
      {R"({"other":"AAEC"})", ""},
      {R"({"message":[]})", unlinked},
      {R"({"message":""})", unlinked},
  };
  const auto call = [&](const std::string& payload) {
    return embedded_types::testutil::CallOnce(c, Context::Background(),
                                              embedded_types::testutil::Request("rover", "passthrough", payload));
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.payload);
    const types::CallableResponse got = call(k.payload);
    EXPECT_EQ(got.Msg, k.refusal);
    EXPECT_EQ(got.Status, k.refusal.empty() ? types::CallableStatusSuccess : types::CallableStatusFailed);
    EXPECT_EQ(got.Payload, "");
  }
  ASSERT_TRUE(c.Stop().has_value());
  for (const std::string payload : {"not json", R"("A")", R"({"message":5})", "5"}) {
    SCOPED_TRACE(payload);
    const types::CallableResponse got = call(payload);
    EXPECT_EQ(got.Status, types::CallableStatusFailed);
    EXPECT_EQ(got.Msg, unlinked);
  }
}

TEST(GnssComponent, SubscriptionsNeedAStartedComponentAndADefinedTopic) {
  C c;
  c.SetLog(logging::Nop());
  ASSERT_TRUE(c.SetConfig(Config(kNoType)).has_value());
  EXPECT_EQ(c.Subscribe("parsed/dop").error().what(), "can't subscribe; component not started: gnss");
  ASSERT_TRUE(c.Start(Context::Background()).has_value());
  EXPECT_EQ(c.Subscribe("parsed/dop?int=1s").error().what(), "cant subscribe, no such source parsed/dop?int=1s");
  ASSERT_TRUE(c.Stop().has_value());
}

}  // namespace
}  // namespace tarvo::kinds::gnss
