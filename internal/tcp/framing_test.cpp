/*
 * Feeds hand-built byte sequences through the two frame parsers and checks which frames come out,
 * then checks how setting keys become address tables. Valid frames are kept as constants, and the
 * cases splice, cut or alter them to place a fault at a known byte. Each run of bytes goes through
 * a new parser, so no state passes from one case to the next. Most cases compare addresses alone,
 * which is enough to tell which frames were completed and which were lost; the decoded fields are
 * checked separately.
 */
#include "internal/tcp/framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvo::tcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order with nothing between them, as a stream would deliver them.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// address 5, counter 7, value 1.0
const Bytes kHcbf = {0xFE, 0x05, 0x07, 0x80, 0x00, 0x00, 0x80, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// address 9, counter 1, value -2.0
const Bytes kHcbf2 = {0xFE, 0x09, 0x01, 0x80, 0x00, 0x00, 0x00, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::vector<HcbfFrame> Hcbf(const Bytes& bytes) {
  HcbfParser parser;
  std::vector<HcbfFrame> frames;
  ParseAll(parser, bytes, [&](const HcbfFrame& f) { frames.push_back(f); });
  return frames;
}

TEST(TcpHcbf, FramesAreCutByTheStateMachine) {
  Bytes broken_end = kHcbf;
  broken_end.resize(12);  // four 0xFF, then the next frame's 0xFE breaks the end marker
  Bytes fe_in_data = kHcbf;
  // Byte 2 is the counter and byte 7 the last byte of the float. The second change puts six FF in
  // a row, yet the end marker still starts at byte 8 because data is counted by position.
  fe_in_data[2] = 0xFE;
  fe_in_data[7] = 0xFF;
  Bytes bad_check = kHcbf;
  bad_check[3] = 0x81;

  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::uint8_t> addresses;  // of the frames completed, in order
  };
  const std::vector<Case> cases = {
      {"one frame", kHcbf, {5}},
      {"noise before the first marker", Cat({{0x00, 0xFF, 0x12}, kHcbf, kHcbf2}), {5, 9}},
      {"0xFE and 0xFF inside the data are data", Cat({fe_in_data, kHcbf2}), {5, 9}},
      // The 0xFE that breaks the marker is consumed, so the frame it opened
      // is lost too; decoding resumes at the 0xFE after it.
      {"a short end marker loses the next frame", Cat({broken_end, kHcbf, kHcbf2}), {9}},
      {"a byte other than 0xFF in the end marker", Cat({Bytes(kHcbf.begin(), kHcbf.end() - 1), {0x00}, kHcbf2}), {9}},
      {"a bad check byte still completes a frame", Cat({bad_check, kHcbf2}), {5, 9}},
      {"a frame cut short", Bytes(kHcbf.begin(), kHcbf.end() - 1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> got;
    // The frames arrive in stream order, so comparing the vectors checks order as well as loss.
    for (const auto& f : Hcbf(c.bytes)) got.push_back(f.address);
    EXPECT_EQ(got, c.addresses);
  }

  auto frames = Hcbf(Cat({fe_in_data, bad_check}));
  ASSERT_EQ(frames.size(), 2u);
  // The value is not compared here: with byte 7 changed its bits are 0xFF800000, negative
  // infinity.
  EXPECT_EQ(frames[0].counter, 0xFE);
  EXPECT_EQ(frames[0].check, kHcbfGoodCheck);
  EXPECT_EQ(frames[1].check, 0x81);
  frames = Hcbf(Cat({kHcbf, kHcbf2}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].counter, 7);
  EXPECT_EQ(frames[0].value, 1.0f);
  EXPECT_EQ(frames[1].value, -2.0f);
}

// Serves as both the opening and the closing marker, so neighbouring frames need it once between
// them.
const Bytes kMark = {0xFF, 0xFF, 0xFF, 0xFF};
// address 42, hours word 10 (5 hours), 1000000 us, value 10.0
const Bytes kPwbfData = {0x00, 0x2A, 0x00, 0x0A, 0x00, 0x0F, 0x42, 0x40, 0x41, 0x20, 0x00, 0x00};
// address 0x0102, hours word 7 (3 hours), 1 us, value 0.5
const Bytes kPwbfData2 = {0x01, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x3F, 0x00, 0x00, 0x00};

std::vector<PwbfFrame> Pwbf(const Bytes& bytes) {
  PwbfParser parser;
  std::vector<PwbfFrame> frames;
  ParseAll(parser, bytes, [&](const PwbfFrame& f) { frames.push_back(f); });
  return frames;
}

TEST(TcpPwbf, FramesShareTheirMarkers) {
  // The smallest complete input: 4 marker bytes, 12 of data and 4 more of marker make the 20 bytes
  // of a frame.
  auto one = Pwbf(Cat({kMark, kPwbfData, kMark}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].address, 42);
  EXPECT_EQ(one[0].hours, 5);
  EXPECT_EQ(one[0].microseconds, 1000000u);
  EXPECT_EQ(one[0].value, 10.0f);

  auto two = Pwbf(Cat({kMark, kPwbfData, kMark, kPwbfData2, kMark}));  // 4 + 16 * 2 bytes
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].address, 0x0102);
  EXPECT_EQ(two[1].hours, 3);  // the word's lowest bit is ignored
  EXPECT_EQ(two[1].microseconds, 1u);
  EXPECT_EQ(two[1].value, 0.5f);

  // The first 00 breaks the end marker at its third byte and the second is skipped as noise, so a
  // full marker must follow before the next frame.
  Bytes broken = Cat({kMark, kPwbfData, {0xFF, 0xFF, 0x00, 0x00}});
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::uint16_t> addresses;
  };
  // In the case of frames with their own markers, the extra 4 marker bytes and the first 8 of
  // kPwbfData2 fill the 12 data places. The end marker is then expected at 0x3F, which resets the
  // parser, and the last marker opens a frame that gets no data.
  const std::vector<Case> cases = {
      {"noise before the marker", Cat({{0x01, 0xFF, 0x02}, kMark, kPwbfData, kMark}), {42}},
      // The extra marker is read as the next frame's data, whose end then
      // falls on the real data and fails.
      {"frames each in their own markers", Cat({kMark, kPwbfData, kMark, kMark, kPwbfData2, kMark}), {42}},
      {"a broken end marker drops the frame", Cat({broken, kMark, kPwbfData2, kMark}), {0x0102}},
      {"a fifth 0xFF is the first address byte", Cat({kMark, {0xFF}, Bytes(kPwbfData.begin() + 1, kPwbfData.end()), kMark}),
       {0xFF2A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint16_t> got;
    for (const auto& f : Pwbf(c.bytes)) got.push_back(f.address);
    EXPECT_EQ(got, c.addresses);
  }
}

TEST(TcpAddressTable, KeysAreNumbersWithBasePrefixesCutToTheAddressWidth) {
  const std::map<std::string, std::string> keys = {
      {"0x0A", "ten"},  {"256", "zero"}, {"0b1_1", "three"}, {"017", "fifteen"},
      {"10", "also ten"}, {"pump", "x"}, {"1__0", "y"},      {"", "z"},
  };
  // At 8 bits "256" is cut to 0, while "017" is octal 15 and "0b1_1" is 3.
  auto hcbf = BuildAddressTable(keys, 8);
  EXPECT_EQ(hcbf.topics, (std::map<std::uint32_t, std::string>{{10, "ten"}, {0, "zero"}, {3, "three"}, {15, "fifteen"}}));
  std::vector<std::string> invalid;
  for (const auto& [key, why] : hcbf.invalid) {
    invalid.push_back(key);
    // Checks that a reason is given, without fixing its wording.
    EXPECT_FALSE(why.what().empty());
  }
  // The bad keys come out in the map's byte order, not in the order written above.
  EXPECT_EQ(invalid, (std::vector<std::string>{"", "1__0", "pump"}));
  // "0x0A" comes before "10" in byte order, so it names address 10.
  EXPECT_EQ(hcbf.duplicates, (std::vector<std::pair<std::string, std::string>>{{"0x0A", "10"}}));

  // At 16 bits "65536" wraps to 0 while "256" now fits. "0o17" and "0xF" both mean 15, and the
  // first wins because 'o' sorts before 'x'.
  auto pwbf = BuildAddressTable({{"65536", "zero"}, {"256", "two five six"}, {"0o17", "a"}, {"0xF", "b"}}, 16);
  EXPECT_EQ(pwbf.topics, (std::map<std::uint32_t, std::string>{{0, "zero"}, {256, "two five six"}, {15, "a"}}));
  EXPECT_EQ(pwbf.duplicates, (std::vector<std::pair<std::string, std::string>>{{"0o17", "0xF"}}));

  EXPECT_EQ(TopicFor(hcbf, 10), "ten");
  // An address without a key still gets a topic, so its frames can be told apart from those of
  // other unnamed addresses.
  EXPECT_EQ(TopicFor(hcbf, 5), "unknown/5");
  EXPECT_EQ(TopicFor(pwbf, 4242), "unknown/4242");
}

}  // namespace
}  // namespace tarvo::tcp
