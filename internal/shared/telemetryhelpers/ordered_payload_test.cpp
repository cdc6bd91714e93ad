#include "internal/shared/telemetryhelpers/ordered_payload.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarvo::telemetryhelpers {
namespace {

using nlohmann::ordered_json;

// Members written out of name order, nested, so that a sorted encoding shows.
ordered_json Record() {
  ordered_json inner = ordered_json::object();
  inner["z"] = 1;
  inner["a"] = "x";
  ordered_json out = ordered_json::object();
  out["status"] = "ok";
  out["inner"] = std::move(inner);
  out["list"] = ordered_json::array({3, 1});
  out["available"] = true;
  return out;
}

TEST(OrderedPayload, BothCodecsKeepTheWrittenOrderAndTheValueIsTheSameTree) {
  auto payload = types::NewValuePayload(NewOrderedPayload(Record()));

  auto text = payload->Bytes(types::JSONPayloadCodec);
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_EQ(*text, R"({"status":"ok","inner":{"z":1,"a":"x"},"list":[3,1],"available":true})");

  auto cbor = payload->Bytes(types::CBORPayloadCodec);
  ASSERT_TRUE(cbor) << cbor.error().what();
  EXPECT_EQ(ordered_json::from_cbor(*cbor).dump(), *text);

  const auto object = NewOrderedPayload(Record());
  auto tree = object->ToJSONValue();
  ASSERT_TRUE(tree) << tree.error().what();
  EXPECT_EQ(*tree, nlohmann::json::parse(*text));
  EXPECT_EQ(tree->dump(), R"({"available":true,"inner":{"a":"x","z":1},"list":[3,1],"status":"ok"})");
}

// Texts from a host or a device need not be UTF-8: the record still goes out,
// with U+FFFD for the bytes that are not, and NaN as null.
TEST(OrderedPayload, JSONTextIsLenientAboutBadBytesAndNaN) {
  ordered_json record = ordered_json::object();
  record["name"] = std::string("eth\xff" "0");
  record["load"] = std::numeric_limits<double>::quiet_NaN();
  auto text = types::NewValuePayload(NewOrderedPayload(std::move(record)))->Bytes(types::JSONPayloadCodec);
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_EQ(*text, "{\"name\":\"eth\xEF\xBF\xBD" "0\",\"load\":null}");
}

}  // namespace
}  // namespace tarvo::telemetryhelpers
