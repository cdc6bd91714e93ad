#include "lacework/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvo::lacework {
namespace {

namespace v1 = ::lacework::v1;

TEST(LaceworkJSON, RequestsAreReadWithKeysInAnyCaseAndNumericCodesOnly) {
  auto read = OpRequestFromJSON(R"({"OpCode": 9, "PATH": "/a", "target": 1, "args": {"dest": "/b"}, "extra": [1]})");
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(read->opcode(), v1::MV);
  EXPECT_EQ(read->path(), "/a");
  EXPECT_EQ(read->target(), v1::OpRequest::SERVER);
  EXPECT_EQ(read->args().at("dest"), "/b");

  for (const char* refused : {R"({"opcode": "INFO"})", R"({"args": {"n": 1}})", "not json", "[1]",
                              R"({"path": 5})", R"({"opcode": 1.5})"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(OpRequestFromJSON(refused));
  }
  auto empty = OpRequestFromJSON("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->opcode(), v1::NOP);
  EXPECT_TRUE(empty->args().empty());
}

TEST(LaceworkJSON, WrittenFormsUseNumbersAndLeaveZeroFieldsOut) {
  v1::OpResult result;
  result.mutable_request()->set_opcode(v1::INFO);
  result.set_err(v1::ERR_OTHER);
  result.mutable_result()->set_type(v1::ResourceData::SAS);
  auto doc = nlohmann::json::parse(ToJSON(result));
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"request": {"opcode": 1}, "err": 254, "result": {"type": 32}})"));

  v1::RxStatus::ChunkDesc whole;
  whole.set_size(-1);
  EXPECT_EQ(whole.ByteSizeLong(), 11u);  // no "from"; -1 as a ten-byte varint
  v1::OpResult other;
  other.set_err(v1::ERR_OTHER);
  EXPECT_EQ(other.ByteSizeLong(), 3u);  // 254 takes two bytes

  EXPECT_EQ(OpcodeText(18), "18");
  EXPECT_EQ(OpcodeText(1), "INFO");
  EXPECT_EQ(ErrnoText(254), "ERR_OTHER");
  EXPECT_EQ(ErrnoText(9), "9");
}

}  // namespace
}  // namespace tarvo::lacework
