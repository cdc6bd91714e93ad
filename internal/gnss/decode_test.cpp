/*
 * Builds frames byte by byte, runs them through the SBF and UBX decoders and compares the JSON
 * records with values worked out by hand. Append and Put lay out a body, then Sbf or Ubx wraps it
 * into a complete frame and returns what the decoder made of it. A null result means the decoder
 * gave no record, which is how a layout that doesn't fit shows up here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/gnss/framing_test_util.h"
#include "internal/gnss/sbf.h"
#include "internal/gnss/ubx.h"

namespace tarvo::gnss {
namespace {

using nlohmann::json;

void Append(std::vector<std::uint8_t>& out, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}
// The type argument sets the field's width, so a call with an integer literal must name it:
// Put<std::uint16_t>(pvt, 77) appends 4D 00, while a bare 77 would append the four bytes of an
// int.
template <class T>
void Put(std::vector<std::uint8_t>& out, T v) {
  Append(out, &v, sizeof(v));  // little-endian on the machines we run on
}

json Sbf(std::uint16_t number, std::uint8_t revision, const std::vector<std::uint8_t>& body) {
  const auto block = testutil::SbfBlockOf(number, revision, body);
  const auto decoded = DeserializeSBFData(block);
  return decoded.record ? (*decoded.record)["data"] : json();
}

// Returns the whole record, not just its data as Sbf does, because tests here also read the
// footer. The checksum is given the payload's length, not the message's.
json Ubx(std::uint8_t cls, std::uint8_t id, const std::vector<std::uint8_t>& payload) {
  const auto m = testutil::UbxOf(cls, id, payload);
  EXPECT_TRUE(IsValidChecksum(m, static_cast<std::uint16_t>(payload.size())));
  const auto decoded = DeserializeUBXData(m);
  return decoded.record ? *decoded.record : json();
}

TEST(GnssSbf, RevisionsFillOnlyTheFieldsTheyCarry) {
  std::vector<std::uint8_t> pvt(71, 0);  // the fields of revision 0
  pvt.push_back(1);                      // NrBases
  Put<std::uint16_t>(pvt, 77);           // PPPInfo
  Put<std::uint16_t>(pvt, 20);           // Latency
  Put<std::uint16_t>(pvt, 150);          // HAccuracy
  Put<std::uint16_t>(pvt, 250);          // VAccuracy
  pvt.push_back(3);                      // Misc
  struct Case {
    std::uint8_t revision;
    int nrbases, pppinfo, latency, misc;
  };
  // The same 81 bytes are decoded at each revision, so only the revision number can explain a
  // difference. A field that the revision doesn't carry stays in the record as 0 although its
  // bytes are there: latency is 0 at revision 1 and 20 at revision 2.
  for (const Case c : {Case{0, 0, 0, 0, 0}, Case{1, 1, 77, 0, 0}, Case{2, 1, 77, 20, 3}}) {
    SCOPED_TRACE(static_cast<int>(c.revision));
    const json data = Sbf(4007, c.revision, pvt);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data["nrbases"], c.nrbases);
    EXPECT_EQ(data["pppinfo"], c.pppinfo);
    EXPECT_EQ(data["latency"], c.latency);
    EXPECT_EQ(data["misc"], c.misc);
    EXPECT_TRUE(data.contains("vaccuracy") && data.contains("latitude") && data.contains("vu"));
  }
  // BatteryStatus revision 0 leaves every battery's voltage and current at 0,
  // even where the bytes are there.
  std::vector<std::uint8_t> battery = {1, 8, 1, 0, 0, 0, 90, 1, 0x10, 0x0e, 0x10, 0x41, 0x24, 0xfa};
  // The last six bytes are three little-endian values: 10 0E is 3600, 10 41 is 0x4110, and 24 FA
  // is 0xFA24, which read as signed 16 bits is -1500.
  const json rev0 = Sbf(4083, 0, battery);
  const json rev1 = Sbf(4083, 1, battery);
  EXPECT_EQ(rev0["batteries"][0]["voltage"], 0);
  EXPECT_EQ(rev0["batteries"][0]["current"], 0);
  EXPECT_EQ(rev1["batteries"][0]["voltage"], 0x4110);
  EXPECT_EQ(rev1["batteries"][0]["current"], -1500);
  EXPECT_EQ(rev0["batteries"][0]["remainingtime"], 3600);
}

TEST(GnssSbf, SubBlocksAreStridedByTheirLengthAndUnknownBlocksKeepTheirBody) {
  // SatVisibility with SBLength 10: two bytes more than each entry is read.
  std::vector<std::uint8_t> vis = {2, 10};
  // FD FF is -3 as a signed little-endian value. The two 0xEE bytes are the surplus: a decoder
  // stepping by 8 instead of 10 would read 0xEE as the second satellite's svid, not 9.
  for (std::uint8_t sv : {7, 9}) {
    vis.insert(vis.end(), {sv, 0, 100, 0, 0xfd, 0xff, 1, 2, 0xee, 0xee});
  }
  const json data = Sbf(4012, 0, vis);
  ASSERT_EQ(data["satellites"].size(), 2U);
  EXPECT_EQ(data["satellites"][1]["svid"], 9);
  EXPECT_EQ(data["satellites"][1]["elevation"], -3);

  // N x SBLength beyond the block: raw only.
  EXPECT_TRUE(Sbf(4012, 0, {200, 8}).is_null());

  // Three body bytes after the 14 of header and time stamp make 17, which is padded to 20, hence
  // three zero bytes in the data.
  const auto block = testutil::SbfBlockOf(4321, 3, {1, 2, 3});
  const auto unknown = DeserializeSBFData(block);
  EXPECT_EQ(unknown.name, "4321");
  EXPECT_EQ(unknown.revision, 3);
  ASSERT_TRUE(unknown.record);
  EXPECT_EQ((*unknown.record)["data"], "AQIDAAAA");  // the body and its padding: 01 02 03 00 00 00
}

TEST(GnssSbf, SinglePrecisionAndWireTextAreWrittenAsThePlatformReadsThem) {
  std::vector<std::uint8_t> dop = {12, 0, 150, 0, 90, 0, 110, 0, 130, 0};
  Put<float>(dop, 1.1F);
  Put<float>(dop, 0.3F);
  const json data = Sbf(4001, 0, dop);
  auto text = canonical_json::Encode(data);
  ASSERT_TRUE(text);
  // Widening 1.1F to double without care would print as 1.10000002384..., so this holds the
  // encoder's text to the shortest form of the single-precision value.
  EXPECT_NE(text->find("\"hpl\":1.1,"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"vpl\":0.3}"), std::string::npos) << *text;

  std::vector<std::uint8_t> datum(64, 0);
  datum[0] = 'W';
  datum[1] = 0xff;  // not UTF-8
  datum.insert(datum.end(), {1, 2, 3});
  const json d = Sbf(4049, 0, datum);
  // The invalid byte becomes U+FFFD, three bytes in UTF-8, and the zero bytes after it stay in the
  // string.
  EXPECT_EQ(d["sourcecrs"].get<std::string>().substr(0, 4), "W\xef\xbf\xbd");
  EXPECT_EQ(d["sourcecrs"].get<std::string>().size(), 34U);  // 32 bytes, one of them now three
  EXPECT_TRUE(canonical_json::Encode(d));
}

TEST(GnssSbf, TimeConversions) {
  struct Gps {
    std::uint32_t tow;
    std::uint16_t wnc;
    UnixTime want;
  };
  // 315964800 is the GPS epoch, 6 January 1980, in Unix seconds. Week 1 adds 604800 and 1500 ms
  // add 1.5 s, giving 316569601 and 500000000 ns; no leap seconds are taken off.
  for (const auto& c : {Gps{1500, 1, {316569601, 500000000}}, Gps{0, 0, {315964800, 0}},
                        // The 33rd century: past what 64-bit nanoseconds hold.
                        Gps{604799999, 65535, {315964800 + 65535LL * 604800 + 604799, 999000000}}}) {
    EXPECT_EQ(ConvertGPSTimestampToDateTime(c.tow, c.wnc), c.want);
  }
  struct Rx {
    std::int8_t y, mo, d, h, mi, s;
    std::int64_t want;
  };
  // The year counts from 2000, so 26 is 2026 and -100 is 1900. A year of -128 gives year 0 instead
  // of 1872, and -128 in the other fields has the same result as month 1, day 1 and time 0.
  for (const auto& c : {
           Rx{26, 12, 28, 15, 38, 24, 1798472304},
           Rx{0, 1, 1, 0, 0, 0, 946684800},
           Rx{-128, 1, 1, 0, 0, 0, -62167219200},  // year 0
           Rx{-128, -128, -128, -128, -128, -128, -62167219200},
           Rx{24, 13, 1, 0, 0, 0, 1735689600},  // month 13 of 2024 is January 2025
           Rx{-100, 1, 1, 0, 0, 0, -2208988800},
       }) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.mo) + "-" + std::to_string(c.d));
    EXPECT_EQ(ConvertReceiverTimeToDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s), (UnixTime{c.want, 0}));
  }
}

TEST(GnssUbx, ScalesCombinationsAndLayouts) {
  std::vector<std::uint8_t> dop(4, 0);
  // Hundredths, after four bytes of time: 125 becomes 1.25, and 65535 shows that the fields are
  // unsigned.
  for (std::uint16_t v : {125, 99, 110, 1, 0, 65535, 7}) {
    Put(dop, v);
  }
  const json d = Ubx(0x01, 0x04, dop)["data"];
  EXPECT_EQ(d["gdop"], 1.25);
  EXPECT_EQ(d["pdop"], 0.99);
  EXPECT_EQ(d["tdop"], 1.1);
  EXPECT_EQ(d["vdop"], 0.01);
  EXPECT_EQ(d["ndop"], 655.35);

  struct Hp {
    std::int8_t lat_hp;
    double latitude;
  };
  // The coarse latitude 10 is 1e-6 degrees and the fine part counts 1e-9, so 50 adds 5e-8. Heights
  // combine likewise: 2000 mm and 5 tenths give 2.0005 m, 1000 mm and -5 tenths give 0.9995 m.
  for (const Hp c : {Hp{50, 1.05e-6}, Hp{-50, 0.95e-6}, Hp{0, 1e-6}}) {
    std::vector<std::uint8_t> hp = {0, 0, 0, 0};
    Put<std::uint32_t>(hp, 1000);
    for (std::int32_t v : {0, 10, 2000, 1000}) {
      Put(hp, v);
    }
    for (std::int8_t v : {std::int8_t{0}, c.lat_hp, std::int8_t{5}, std::int8_t{-5}}) {
      Put(hp, v);
    }
    Put<std::uint32_t>(hp, 145);
    Put<std::uint32_t>(hp, 230);
    const json r = Ubx(0x01, 0x14, hp)["data"];
    EXPECT_DOUBLE_EQ(r["latitude"].get<double>(), c.latitude);
    EXPECT_DOUBLE_EQ(r["height"].get<double>(), 2.0005);
    EXPECT_DOUBLE_EQ(r["heightabovemeansealevel"].get<double>(), 0.9995);
    EXPECT_EQ(r["horizontalaccuracy"], 0.0145);
    EXPECT_EQ(r["verticalaccuracy"], 0.023);
  }

  // NAV-SAT with no satellites: the footer is at offset 14.
  const json sat = Ubx(0x01, 0x35, {1, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_TRUE(sat["data"]["satellites"].empty());
  // Six header bytes and eight payload bytes precede the checksum.
  const auto sat_bytes = testutil::UbxOf(0x01, 0x35, {1, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(sat["footer"]["cka"], sat_bytes[14]);

  // MON-SPAN with two blocks reads 4 + 2 x 272 bytes.
  std::vector<std::uint8_t> span = {0, 2, 0, 0};
  // Only the added bytes become 0x41; the block count of 2 in the first four stays.
  span.resize(4 + 2 * 272, 0x41);
  const json mon = Ubx(0x0A, 0x31, span);
  ASSERT_EQ(mon["data"]["rfblocks"].size(), 2U);
  EXPECT_EQ(mon["data"]["rfblocks"][1]["spectrum"].get<std::string>().size(), 344U);  // base64 of 256 bytes
  EXPECT_EQ(mon["footer"]["cka"], testutil::UbxOf(0x0A, 0x31, span)[4 + 2 * 272 + 6]);

  // Outside the table: named by class and ID, the payload's bytes as data.
  const json other = Ubx(0x06, 0x8B, {1, 2, 3});
  // Class and ID are written in decimal, so 0x8B is 139.
  EXPECT_EQ(DeserializeUBXData(testutil::UbxOf(0x06, 0x8B, {1, 2, 3})).name, "6_139");
  EXPECT_EQ(other["data"], "AQID");
  const auto empty = testutil::UbxOf(0x06, 0x8B, {});
  const json none = Ubx(0x06, 0x8B, {});
  EXPECT_EQ(none["data"], "");
  EXPECT_EQ(none["footer"]["cka"], empty[6]);
  EXPECT_EQ(none["footer"]["ckb"], empty[7]);

  // A checksum over a message shorter than its length says is no checksum.
  auto cut = testutil::UbxOf(0x05, 0x01, {6, 1});
  // Nine of the ten bytes remain, so the second checksum byte is missing.
  cut.pop_back();
  EXPECT_FALSE(IsValidChecksum(cut, 2));
}

}  // namespace
}  // namespace tarvo::gnss
