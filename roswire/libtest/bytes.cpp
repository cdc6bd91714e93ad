// The bytes test: run-time types against their known wire, JSON and
// schema forms.

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "roswire/libtest/rttest.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/wire.h"

namespace tarvo::ros::libtest::bytes {
namespace {

// Takes two digits at a time, so "f03f" gives the bytes 0xf0 and 0x3f. A lone last digit is
// ignored, and std::stoi throws if a pair does not start with a hex digit, so this suits fixed
// literals, not input from elsewhere.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The inverse of FromHex, in lower case, used to show bytes in failure messages.
std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xf0 is negative and would index before the table. The
    // cast makes it 240: 240 >> 4 is 15, giving 'f', and 240 & 0xF is 0, giving '0'.
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// Two JSON texts of one object: member order carries no meaning (the
// writer follows the definition, which lists "linear" first).
bool SameJSON(const std::string& a, const std::string& b) {
  Result<nlohmann::json> x = canonical_json::Parse(a);
  Result<nlohmann::json> y = canonical_json::Parse(b);
  // A text that does not parse makes the result false, even when both texts are the same.
  return x && y && *x == *y;
}

}  // namespace

// Message a is filled field by field, b from JSON, and c from the bytes of a; the results are then
// held against fixed forms. A missing definition or a failed conversion of a or b ends the test
// early, since the later checks would have nothing to compare.
void RTTest(TestHandle& t) {
  Result<DynamicMessageType> twist = NewDynamicMessageTypeLiteral("geometry_msgs/Twist");
  if (!twist) {
    t.Error("failed to get message definition; ", twist.error());
    return;
  }
  Result<DynamicMessageType> vector3 = NewDynamicMessageTypeLiteral("geometry_msgs/Vector3");
  if (!vector3) {
    t.Error("failed to get message definition; ", vector3.error());
    return;
  }
  const std::string half = FromHex("000000000000f03f00000000000000400000000000000840");
  // 48 hex digits are 24 bytes, the three 8-byte floats of one vector. A Twist is two vectors, so
  // 48 bytes are expected.
  const std::string expected = half + half;

  Result<std::string> schema = vector3->GenerateJSONSchema("/ros/", "testy");
  if (!schema) {
    t.Error("failed to get generate JSON schema; ", schema.error());
    return;
  }

  std::shared_ptr<DynamicMessage> a = twist->NewDynamicMessage();
  std::shared_ptr<DynamicMessage> b = twist->NewDynamicMessage();
  std::shared_ptr<DynamicMessage> c = twist->NewDynamicMessage();
  std::shared_ptr<DynamicMessage> v = vector3->NewDynamicMessage();
  v->Data()["x"] = JsonFloat64{1.0};
  v->Data()["y"] = JsonFloat64{2.0};
  v->Data()["z"] = JsonFloat64{3.0};
  // Both fields get the same vector, so the two halves of the wire form are equal and the
  // comparison does not depend on which field is written first.
  a->Data()["angular"] = v;
  a->Data()["linear"] = v;

  const std::string jsonText = R"({"angular":{"x":1,"y":2,"z":3},"linear":{"x":1,"y":2,"z":3}})";
  (void)b->UnmarshalJSON(jsonText);

  std::string aBytes;
  if (Status s = a->Serialize(aBytes); !s) {
    t.Error("failed to serialize message; ", s.error());
    return;
  }
  std::string bBytes;
  if (Status s = b->Serialize(bBytes); !s) {
    t.Error("failed to serialize message; ", s.error());
    return;
  }

  ByteReader reader(aBytes);
  if (Status s = c->Deserialize(reader); !s) {
    t.Error("failed to deserialize message; ", s.error());
  }

  const std::string cText = c->String();
  Result<std::string> aJSON = a->MarshalJSON();
  if (!aJSON) {
    t.Error("failed to marshal JSON; ", aJSON.error());
    return;
  }

  // Here "angular" comes before "linear", the reverse of the definition's order, and numbers have
  // five decimals. The text is compared exactly, so a change to either breaks the test.
  const std::string wantText =
      "geometry_msgs/Twist::map[angular:geometry_msgs/Vector3::map[x:1.00000 y:2.00000 z:3.00000] "
      "linear:geometry_msgs/Vector3::map[x:1.00000 y:2.00000 z:3.00000]]";
  const std::string wantSchema =
      R"({"$id":"/ros/testy","$schema":"http://json-schema.org/draft-07/schema#","properties":{"x":{"type":"number"},)"
      R"("y":{"type":"number"},"z":{"type":"number"}},"type":"object"})";
  // One chain, so at most one mismatch is reported here. The order matters: once the bytes of a
  // are known to equal the expected ones, comparing b with a also checks b against them.
  if (!SameJSON(*aJSON, jsonText)) {
    t.Error("marshalled JSON incorrect: " + *aJSON + " vs " + jsonText);
  } else if (aBytes != expected) {
    t.Error("Serialized Message incorrect: " + ToHex(aBytes) + " vs " + ToHex(expected));
  } else if (cText != wantText) {
    t.Error("Deserialized message incorrect: " + cText + " vs " + wantText);
  } else if (bBytes != aBytes) {
    t.Error("Unmarshalled message incorrect; ");
  } else if (*schema != wantSchema) {
    t.Error("JSON Schema information incorrect; ");
  }
}

}  // namespace tarvo::ros::libtest::bytes
