/*
 * Checks that a message payload keeps its members in definition order in both JSON and CBOR, and
 * that a repeated request gives the same text.
 */
#include "roswire/ros/payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "roswire/ros/ros_test_util.h"

namespace tarvo::ros {
namespace {

class MessagePayload : public testutil::PackagePath {
 protected:
  // The names are out of alphabetical order, so an encoder that sorted members would put alpha
  // first and fail the comparison.
  MessagePayload() { Package("p", {{"msg/Order.msg", "string zeta\nint32 alpha\nfloat64[] mid\n"}}); }

  std::shared_ptr<DynamicMessage> Message() {
    Result<DynamicMessageType> type = NewDynamicMessageTypeLiteral("p/Order");
    EXPECT_TRUE(type) << type.error().what();
    auto msg = type->NewDynamicMessage();
    msg->Data()["zeta"] = std::string("z");
    msg->Data()["alpha"] = std::int32_t{-3};
    msg->Data()["mid"] = std::vector<JsonFloat64>{JsonFloat64{1.5}};
    return msg;
  }
};

TEST_F(MessagePayload, EncodesInDefinitionOrderForEveryCodec) {
  types::PayloadPtr payload = NewMessagePayload(Message());
  Result<types::Bytes> json = payload->Bytes(types::JSONPayloadCodec);
  ASSERT_TRUE(json) << json.error().what();
  EXPECT_EQ(*json, R"({"zeta":"z","alpha":-3,"mid":[1.5]})");
  Result<types::Bytes> again = payload->Bytes(types::JSONPayloadCodec);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *json);

  Result<types::Bytes> cbor = payload->Bytes(types::CBORPayloadCodec);
  ASSERT_TRUE(cbor) << cbor.error().what();
  // Decoded into ordered_json, since plain json would sort the members and its dump could not
  // match the text.
  const nlohmann::ordered_json decoded = nlohmann::ordered_json::from_cbor(*cbor);
  EXPECT_EQ(decoded.dump(), *json) << "CBOR keeps the members' order";
}

}  // namespace
}  // namespace tarvo::ros
