/*
 * Pins down the JSON form that ValueForm gives protobuf messages, as exact text, and checks that a
 * payload around such a message keeps that form. The first test runs a table of closures, each
 * building a message of its own and dumping it. The second sends one message through
 * NewProtoPayload and compares the JSON bytes, the CBOR bytes and the generic value with a single
 * expected text.
 */
#include "internal/shared/message-types/proto-fields/proto_fields.h"

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "anymal_api_proto/control.pb.h"
#include "anymal_api_proto/subscription.pb.h"
#include "corelib-shared/v2/types/payload.h"

namespace {

namespace ap = anymal_api_proto;
using tarvo::protofields::NewProtoPayload;
using tarvo::protofields::ValueForm;

std::string Json(const google::protobuf::Message& m) { return ValueForm(m).dump(); }

// Each case builds one message and gives its exact JSON text: member order,
// number forms and left-out zero values all show in the text.
TEST(ProtoFieldsValueForm, ExactTexts) {
  struct Case {
    const char* name;
    std::function<std::string()> json;
    const char* want;
  };
  const Case cases[] = {
      {"zero fields left out, a present empty message kept",
       [] {
         ap::ConnectionEvent e;
         // Calling mutable_timestamp() marks the message field as present without setting anything
         // in it, hence the {} in the text.
         e.mutable_timestamp();
         e.set_anymal_name("");
         e.set_connected(ap::CS_DISCONNECTED);
         return Json(e);
       },
       R"({"timestamp":{}})"},
      {"declaration order, enumerations as numbers, 64-bit integers whole",
       [] {
         // Set in the reverse of the expected order, so the text shows that member order does not
         // follow the setters.
         ap::ConnectionEvent e;
         e.set_connected(ap::CS_CONNECTED);
         e.set_anymal_name("dog");
         // The value lies above 2^53, so a pass through a double would change its last digits.
         e.mutable_timestamp()->set_value(1'700'000'000'123'456'789);
         return Json(e);
       },
       R"({"timestamp":{"value":1700000000123456789},"anymal_name":"dog","connected":2})"},
      {"an unknown enumeration value is its number",
       [] {
         ap::ConnectionEvent e;
         e.set_connected(static_cast<ap::ConnectionState>(7));
         return Json(e);
       },
       R"({"connected":7})"},
      {"floats in their shortest 32-bit form, lists in order",
       [] {
         ap::AnymalStateEvent e;
         auto* j = e.add_joints();
         j->set_name("LF_HAA");
         // Widened to a double, 0.1f would print as 0.10000000149011612; the text must be 0.1.
         j->set_position(0.1f);
         e.add_joints()->set_position(-2.5f);
         return Json(e);
       },
       R"({"joints":[{"name":"LF_HAA","position":0.1},{"position":-2.5}]})"},
      {"a oneof as its upper-camel group and member",
       [] {
         ap::AnymalStateEvent e;
         e.add_payload_states()->mutable_inspection()->mutable_light()->set_intensity(0.75f);
         return Json(e);
       },
       R"({"payload_states":[{"Payload":{"Inspection":{"light":{"intensity":0.75}}}}]})"},
      {"a chosen oneof member is written even when empty; bytes as padded base64",
       [] {
         ap::InspectionEvent e;
         e.set_asset_id("pump-3");
         auto* m = e.mutable_measurement();
         m->set_type(ap::IMT_VISUAL);
         // The length is passed because the literal starts with a zero byte, which would end a C
         // string. Three of the four bytes encode as AP8Q, the last one as IA==.
         m->mutable_visual()->mutable_image()->set_data(std::string("\x00\xff\x10\x20", 4));
         // Selects the oneof member without setting a field in it; which member was chosen is
         // information, so the text keeps it as {}.
         e.add_interpretations()->mutable_thermal();
         return Json(e);
       },
       R"({"asset_id":"pump-3","measurement":{"type":2,"MeasurementOneof":{"Visual":{"image":{"data":"AP8QIA=="}}}},)"
       R"("interpretations":[{"InterpretationOneof":{"Thermal":{}}}]})"},
      {"a float or double that is not finite is null",
       [] {
         ap::AnymalPhysicalConditionEvent e;
         e.mutable_battery_state()->mutable_voltage()->set_measurement(-1);
         // NaN is not equal to zero, so the field is written, and JSON has no number for it.
         e.mutable_main_body_state()->mutable_relative_humidity()->set_measurement(
             std::numeric_limits<double>::quiet_NaN());
         ap::JointState j;
         j.set_position(std::numeric_limits<float>::infinity());
         return Json(e) + Json(j);
       },
       R"({"battery_state":{"voltage":{"measurement":-1.0}},"main_body_state":{"relative_humidity":{"measurement":null}}})"
       R"({"position":null})"},
      {"a map is an object keyed by its key text; a duration is {seconds, nanos}",
       [] {
         google::protobuf::Struct s;
         (*s.mutable_fields())["speed"].set_number_value(1.5);
         google::protobuf::Duration d;
         // seconds stays zero and is left out like the other zero fields, which leaves
         // {"nanos":5}.
         d.set_nanos(5);
         return Json(s) + Json(d);
       },
       R"({"fields":{"speed":{"Kind":{"NumberValue":1.5}}}}{"nanos":5})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.json(), c.want) << c.name;
  }
}

// Through a payload: the JSON codec gives the value form as text, CBOR the
// same members in the same order, and the generic value the same tree.
TEST(ProtoFieldsValueForm, PayloadCodecsAgree) {
  auto status = std::make_shared<ap::ControlStatus>();
  status->mutable_timestamp()->set_value(42);
  status->mutable_lease()->set_client_name("Brindlemoor-Agent");
  status->mutable_lease()->set_client_type(ap::CACT_SOFTWARE_WITHOUT_OPERATOR);
  // Set before protective_stop but expected after it, so here too the order cannot come from the
  // setters.
  status->set_user_interaction_mode(ap::UIM_MANUAL);
  status->mutable_protective_stop()->set_is_engaged(true);
  const std::string want =
      R"({"timestamp":{"value":42},"lease":{"client_name":"Brindlemoor-Agent","client_type":2},)"
      R"("protective_stop":{"is_engaged":true},"user_interaction_mode":2})";

  tarvo::types::PayloadPtr payload = tarvo::types::NewValuePayload(NewProtoPayload(status));
  auto json = payload->Bytes(tarvo::types::JSONPayloadCodec);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, want);

  auto cbor = payload->Bytes(tarvo::types::CBORPayloadCodec);
  ASSERT_TRUE(cbor.has_value());
  // ordered_json keeps the members in the order the CBOR holds them; plain json would sort the
  // keys and hide a difference.
  EXPECT_EQ(nlohmann::ordered_json::from_cbor(*cbor).dump(), want);

  auto value = tarvo::types::NewValuePayload(NewProtoPayload(status))->Value();
  ASSERT_TRUE(value.has_value());
  const auto& object = std::get<std::shared_ptr<const tarvo::types::PayloadObject>>(**value);
  auto tree = object->ToJSONValue();
  ASSERT_TRUE(tree.has_value());
  // Plain json objects are sorted by key, so this compares members and values but not their order.
  EXPECT_EQ(*tree, nlohmann::json::parse(want));
}

}  // namespace
