/*
 * Checks the values a dialect derives from message definitions: field order, payload sizes,
 * CRC_EXTRA, lookups, JSON Schema and the CRC itself. Tests on the common set go through the
 * dialect returned by Common(), while the others write or pass small XML documents so that a
 * single rule stands out. ASSERT guards come before results are dereferenced, so a failed lookup
 * ends the test instead of crashing it.
 */
#include "mavwire/dialect.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mavwire/test_util.h"

namespace tarvo::mavwire {
namespace {

using testutil::Common;
using testutil::DialectFromXML;

// Reads the names straight from Msg.Fields, which NewDialectRT has sorted in place, so the result
// is the order on the wire and not that of the XML.
std::vector<std::string> WireOrder(const DialectMessageRT& m) {
  std::vector<std::string> out;
  for (const auto& f : m.Msg.Fields) {
    out.push_back(f.OriginalName);
  }
  return out;
}

TEST(Dialect, CommonSetMessages) {
  ASSERT_TRUE(Common());
  EXPECT_EQ(Common()->GetVersion(), 3u);
  struct Case {
    std::uint32_t id;
    std::string name;
    int crc;
    std::size_t normal, extended;
    std::vector<std::string> order;  // empty: not checked
  };
  // STATUSTEXT shows the sort rules: severity and text both have 1-byte elements and keep document
  // order, giving 1 + 50 = 51 bytes, while the 2-byte id stays behind them because it is an
  // extension, and with chunk_seq brings the total to 54. In PARAM_VALUE the 16-character param_id
  // follows the 2-byte fields, since only its element size counts.
  const std::vector<Case> cases = {
      {0, "HEARTBEAT", 50, 9, 9,
       {"custom_mode", "type", "autopilot", "base_mode", "system_status", "mavlink_version"}},
      {24, "GPS_RAW_INT", 24, 30, 52, {}},
      {39, "MISSION_ITEM", 254, 37, 38, {}},
      {253, "STATUSTEXT", 83, 51, 54, {"severity", "text", "id", "chunk_seq"}},
      {22, "PARAM_VALUE", 220, 25, 25, {"param_value", "param_count", "param_index", "param_id", "param_type"}},
  };
  for (const Case& c : cases) {
    const DialectMessageRT* m = Common()->MessageById(c.id);
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->Msg.OriginalName, c.name);
    EXPECT_EQ(m->GetCRCExtra(), c.crc) << c.name;
    EXPECT_EQ(m->GetSizeNormal(), c.normal) << c.name;
    EXPECT_EQ(m->GetSizeExtended(), c.extended) << c.name;
    if (!c.order.empty()) {
      EXPECT_EQ(WireOrder(*m), c.order) << c.name;
    }
  }
  // GPS_RAW_INT's extension fields follow the others in document order.
  const auto order = WireOrder(*Common()->MessageById(24));
  // These six fields account for the gap between the two sizes above: five of 4 bytes and one of 2
  // make 22, which is 52 - 30.
  EXPECT_EQ(std::vector<std::string>(order.end() - 6, order.end()),
            (std::vector<std::string>{"alt_ellipsoid", "h_acc", "v_acc", "vel_acc", "hdg_acc", "yaw"}));
  // The one extension field, a single byte, explains 38 against 37.
  EXPECT_EQ(WireOrder(*Common()->MessageById(39)).back(), "mission_type");
}

// Every message against the table an independent script computed from the
// published rules ("id name crc_extra size_v1 size_v2").
TEST(Dialect, EveryCommonMessageAgreesWithTheIndependentTable) {
  std::ifstream in(std::string(TARVO_MAVWIRE_TESTDATA) + "/common_crc_extra.txt");
  ASSERT_TRUE(in);
  std::string line;
  std::size_t rows = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::uint32_t id = 0;
    std::string name;
    // Read as an int because extracting into an 8-bit type would take one character instead of a
    // number.
    int crc = 0;
    std::size_t v1 = 0, v2 = 0;
    // Each line must hold all five values; a blank line or a heading in the table would fail here.
    ASSERT_TRUE(row >> id >> name >> crc >> v1 >> v2) << line;
    const DialectMessageRT* m = Common()->MessageById(id);
    ASSERT_NE(m, nullptr) << line;
    EXPECT_EQ(m->Msg.OriginalName, name);
    EXPECT_EQ(m->GetCRCExtra(), crc) << name;
    EXPECT_EQ(m->GetSizeNormal(), v1) << name;
    EXPECT_EQ(m->GetSizeExtended(), v2) << name;
    ++rows;
  }
  // The loop only finds rows that the dialect lacks or disagrees with. Comparing the counts also
  // catches messages that the table lacks.
  EXPECT_EQ(rows, Common()->Messages().size());
}

// Both files define id 7, and NewDialectRT keeps the last definition it meets, so this also
// depends on XMLToFields listing the included file's definitions before those of the main file.
TEST(Dialect, MainFileWinsOverItsIncludeForTheSameId) {
  tarvo::testing::TempDir dir;
  tarvo::testing::WriteFile(dir / "inc.xml", "<mavlink><messages><message id=\"7\" name=\"FROM_INCLUDE\"/>"
                                              "</messages></mavlink>");
  tarvo::testing::WriteFile(dir / "main.xml", "<mavlink><include>inc.xml</include><messages>"
                                               "<message id=\"7\" name=\"FROM_MAIN\"/></messages></mavlink>");
  auto defs = libgen::XMLToFields(dir / "main.xml", {dir.path()});
  ASSERT_TRUE(defs) << defs.error().what();
  auto d = NewDialectRT(0, std::move(defs->definitions));
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->MessageById(7)->Msg.OriginalName, "FROM_MAIN");
  // One entry shows that the earlier definition was replaced and not kept beside the later one.
  EXPECT_EQ((*d)->Messages().size(), 1u);
}

TEST(Dialect, CreateMessages) {
  auto byName = Common()->CreateMessageByName("HEARTBEAT");
  ASSERT_TRUE(byName);
  EXPECT_EQ((*byName)->GetId(), 0u);
  // A new message carries no values, not even zeros for the fields of its definition.
  EXPECT_TRUE((*byName)->Fields.empty());
  auto wrongCase = Common()->CreateMessageByName("heartbeat");
  ASSERT_FALSE(wrongCase);
  EXPECT_EQ(wrongCase.error().what(), "message with name heartbeat does not exist in this dialectRT");
  auto byId = Common()->CreateMessageById(253);
  ASSERT_TRUE(byId);
  EXPECT_EQ((*byId)->GetName(), "STATUSTEXT");
  auto unknown = Common()->CreateMessageById(123456);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "message with id=123456 does not exist in this dialectRT");
  // Through the Dialect interface an unknown id gives null, where CreateMessageById gives an
  // error.
  EXPECT_EQ(Common()->getMsgById(123456), nullptr);
}

// 32 elements of 8 bytes make 256, the smallest payload that is refused. The reader accepts the
// definition; the limit is applied when the dialect is built.
TEST(Dialect, OversizedPayloadIsRefused) {
  tarvo::testing::TempDir dir;
  tarvo::testing::WriteFile(dir / "d.xml", "<mavlink><messages><message id=\"1\" name=\"BIG\">"
                                            "<field type=\"uint64_t[32]\" name=\"a\"/></message></messages>"
                                            "</mavlink>");
  auto defs = libgen::XMLToFields(dir / "d.xml", {});
  ASSERT_TRUE(defs);
  auto d = NewDialectRT(0, std::move(defs->definitions));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().what(), "payload of message BIG is 256 bytes; MAVLink allows 255");
}

TEST(Dialect, JSONSchema) {
  auto statustext = Common()->MessageById(253)->GenerateJSONSchema("/mavlink", "STATUSTEXT");
  ASSERT_TRUE(statustext);
  // Compares the exact text, so it also pins the sorted keys and the absence of spaces. The
  // properties come out alphabetically, not in wire order.
  EXPECT_EQ(*statustext,
            R"({"$id":"/mavlink/STATUSTEXT","$schema":"http://json-schema.org/draft-07/schema#",)"
            R"("properties":{"chunk_seq":{"type":"integer"},"id":{"type":"integer"},)"
            R"("severity":{"type":"integer"},"text":{"type":"string"}},"type":"object"})");

  // One field for each shape of property: bytes as a string, arrays of numbers and of integers,
  // and a plain number. Together they take 200 + 16 + 4 + 8 = 228 bytes, which stays under the
  // payload limit.
  auto d = DialectFromXML(
      "<mavlink><messages><message id=\"1\" name=\"M\">"
      "<field type=\"uint8_t[200]\" name=\"bytes\"/><field type=\"float[4]\" name=\"q\"/>"
      "<field type=\"int16_t[2]\" name=\"i\"/><field type=\"double\" name=\"d\"/></message></messages></mavlink>");
  ASSERT_TRUE(d);
  auto schema = d->MessageById(1)->GenerateJSONSchema("base//x/", "../M");
  ASSERT_TRUE(schema);
  // Parsed before comparing, so the checks below do not depend on key order or spacing.
  const auto json = nlohmann::json::parse(*schema);
  // The joined path is also normalised: the doubled slash collapses and ".." removes "x", leaving
  // "base/M".
  EXPECT_EQ(json["$id"], "base/M");
  EXPECT_EQ(json["properties"]["bytes"], nlohmann::json::parse(R"({"type":"string"})"));
  EXPECT_EQ(json["properties"]["q"], nlohmann::json::parse(R"({"type":"array","items":{"type":"number"}})"));
  EXPECT_EQ(json["properties"]["i"], nlohmann::json::parse(R"({"type":"array","items":{"type":"integer"}})"));
  EXPECT_EQ(json["properties"]["d"], nlohmann::json::parse(R"({"type":"number"})"));
}

// "123456789" is the customary check input for CRC algorithms, and 0x6F91 is the published result
// for this variant. A failure here explains wrong CRC_EXTRA values and frame checksums elsewhere.
TEST(Crc16, CheckValue) {
  Crc16 crc;
  crc.Accumulate(std::string_view("123456789"));
  EXPECT_EQ(crc.Value(), 0x6F91);
}

}  // namespace
}  // namespace tarvo::mavwire
