/*
 * Checks the RTP reader and writer against fixed byte strings, against each other and against the
 * GStreamer parse. Packets are spelled in hex, turned into bytes by Unhex and given to ParseRTP;
 * results are compared field by field, or written again with MarshalRTP and compared as hex so
 * that a mismatch prints readably. The tests share helpers but no state, so their order does not
 * matter. The last one takes its packets from a real GStreamer sender and is skipped where the
 * tool for that is missing.
 */
#include "internal/shared/message-types/rtp/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "corelib/utility/utility.h"
#include "internal/shared/message-types/rtp/rtp_test_util.h"
#include "internal/shared/message-types/rtp/wire_internal.h"

namespace tarvo::rtp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using utility::HexEncode;
std::string Hex(std::string_view bytes) { return HexEncode(bytes); }

// Reads two digits per byte, so spaces or other separators are not allowed, and an odd digit at
// the end is dropped: "abc" gives the single byte 0xab. Adjacent literals in the tests are joined
// before they get here, so their split points need not fall on byte borders.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The smallest useful packet, which MarshalRTP accepts as it is. The tests change one part of it,
// so a different outcome comes from that part.
WirePacket Basic() {
  WirePacket p;
  p.header.version = 2;
  p.header.payload_type = 96;
  p.header.sequence_number = 0x1234;
  p.header.timestamp = 0xDEADBEEF;
  p.header.ssrc = 0x01020304;
  // The length is given because the third byte is zero and would end a C string after two bytes.
  p.payload = std::string("\x65\x88\x00\xff", 4);
  return p;
}

// Leaves padding_size out; a caller that cares about it has to compare the written bytes as well.
void ExpectSamePacket(const WirePacket& a, const WirePacket& b) {
  EXPECT_EQ(a.header.version, b.header.version);
  EXPECT_EQ(a.header.padding, b.header.padding);
  EXPECT_EQ(a.header.extension, b.header.extension);
  EXPECT_EQ(a.header.marker, b.header.marker);
  EXPECT_EQ(a.header.payload_type, b.header.payload_type);
  EXPECT_EQ(a.header.sequence_number, b.header.sequence_number);
  EXPECT_EQ(a.header.timestamp, b.header.timestamp);
  EXPECT_EQ(a.header.ssrc, b.header.ssrc);
  EXPECT_EQ(a.header.csrc, b.header.csrc);
  EXPECT_EQ(a.header.extension_profile, b.header.extension_profile);
  // Guards the indexing below. A failed ASSERT leaves this helper only, so the calling test goes
  // on.
  ASSERT_EQ(a.header.extensions.size(), b.header.extensions.size());
  for (std::size_t i = 0; i < a.header.extensions.size(); ++i) {
    EXPECT_EQ(a.header.extensions[i].id, b.header.extensions[i].id);
    EXPECT_EQ(a.header.extensions[i].payload, b.header.extensions[i].payload);
  }
  EXPECT_EQ(a.payload, b.payload);
}

// Each packet is written, read, and written once more. The second write covers what
// ExpectSamePacket does not compare, such as the padding size.
TEST(RTPWire, MarshalThenParseKeepsEveryField) {
  struct Case {
    const char* name{};
    WirePacket packet{};
  };
  std::vector<Case> cases;
  cases.push_back({"plain", Basic()});
  {
    WirePacket p = Basic();
    p.header.marker = true;
    p.header.csrc = {1, 0xFFFFFFFF, 3};
    cases.push_back({"marker and contributing sources", p});
  }
  {
    WirePacket p = Basic();
    p.header.extension = true;
    p.header.extension_profile = kOneByteExtensionProfile;
    // The limits of the one-byte form: its four-bit length field stores the size less one, so 1
    // and 16 bytes are the extremes, and 14 is the highest usable id. The ids are out of order to
    // show that the order is kept.
    p.header.extensions = {{1, "a"}, {14, std::string(16, 'x')}, {3, "abc"}};
    cases.push_back({"one-byte extensions", p});
  }
  {
    WirePacket p = Basic();
    p.header.extension = true;
    p.header.extension_profile = 0x1003;  // two-byte with application bits
    // The two-byte form has a whole byte each for id and length, so 255 bytes, no bytes and ids
    // above 14 all fit.
    p.header.extensions = {{200, std::string(255, 'y')}, {7, ""}};
    cases.push_back({"two-byte extensions", p});
  }
  {
    WirePacket p = Basic();
    p.header.extension = true;
    p.header.extension_profile = 0x0001;
    // Under a profile that is neither form the block has no elements of its own. It is held as one
    // entry with id 0, and its size has to be whole 32-bit words, here two.
    p.header.extensions = {{0, "12345678"}};
    cases.push_back({"other profile", p});
  }
  {
    WirePacket p = Basic();
    p.header.padding = true;
    // Written as six zero bytes and then the count 7, which includes itself.
    p.padding_size = 7;
    cases.push_back({"padding", p});
  }
  {
    WirePacket p = Basic();
    p.payload.clear();
    cases.push_back({"empty payload", p});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = MarshalRTP(c.packet);
    ASSERT_TRUE(bytes) << bytes.error().what();
    auto parsed = ParseRTP(*bytes);
    ASSERT_TRUE(parsed) << parsed.error().what();
    ExpectSamePacket(c.packet, *parsed);
    auto again = MarshalRTP(*parsed);
    ASSERT_TRUE(again);
    EXPECT_EQ(Hex(*again), Hex(*bytes));
  }
}

TEST(RTPWire, ParsesTheFixedHeaderBitByBit) {
  // V=2 P=0 X=0 CC=1, M=1 PT=111, seq 0xfffe, ts 1, ssrc 0xcafebabe, csrc 7.
  auto p = ParseRTP(Unhex("81effffe00000001cafebabe00000007" "aabb"));
  ASSERT_TRUE(p) << p.error().what();
  // The first byte 0x81 is 10 0 0 0001 in bits: version 2, no padding, no extension, one
  // contributing source.
  EXPECT_EQ(p->header.version, 2);
  EXPECT_TRUE(p->header.marker);
  // The second byte 0xef has the marker as its top bit; the other seven bits are 0x6f, which is
  // 111.
  EXPECT_EQ(p->header.payload_type, 111);
  EXPECT_EQ(p->header.sequence_number, 0xfffe);
  EXPECT_EQ(p->header.timestamp, 1u);
  EXPECT_EQ(p->header.ssrc, 0xcafebabeu);
  EXPECT_THAT(p->header.csrc, ElementsAre(7u));
  EXPECT_EQ(p->payload, "\xaa\xbb");
}

TEST(RTPWire, ReadsExtensionElementsAroundPaddingAndStopsAtId15) {
  // One-byte block of 3 words: id 1 (2 bytes), two padding bytes, id 2 (1
  // byte), then id 15, after which nothing is read.
  auto p = ParseRTP(Unhex("90600001000000020000000" "3" "bede0003" "11aabb00" "0020cc" "f0" "ffffffff" "99"));
  ASSERT_TRUE(p) << p.error().what();
  // An element's first byte has the id in the high half and the size less one in the low half:
  // 0x11 is id 1 with two bytes, 0x20 is id 2 with one.
  EXPECT_THAT(p->header.GetExtensionIDs(), ElementsAre(1, 2));
  EXPECT_EQ(p->header.GetExtension(1), "\xaa\xbb");
  EXPECT_EQ(p->header.GetExtension(2), "\xcc");
  // The payload starts after the three words that the block declares, although reading of elements
  // stopped at id 15 in the second word.
  EXPECT_EQ(p->payload, "\x99");

  // Two-byte block: a padding byte, id 9 with 0 bytes, id 10 with 3 bytes.
  auto q = ParseRTP(Unhex("906000010000000200000003" "10000003" "00090000" "0a03ddeeff" "000000" "77"));
  ASSERT_TRUE(q) << q.error().what();
  EXPECT_THAT(q->header.GetExtensionIDs(), ElementsAre(9, 10));
  // An element of no bytes is still present: the result is an empty string, not a missing value.
  EXPECT_EQ(q->header.GetExtension(9), "");
  EXPECT_EQ(q->header.GetExtension(10), "\xdd\xee\xff");
}

TEST(RTPWire, DuplicateIdsKeepTheFirstPayload) {
  auto p = ParseRTP(Unhex("906000010000000200000003" "bede0002" "20bb10aa" "10cc2000" "00"));
  ASSERT_TRUE(p) << p.error().what();
  // The block holds id 2 (bb), id 1 (aa), id 1 (cc), id 2 (00). Ids are listed in the order of
  // their first appearance, and the later two elements are dropped rather than merged.
  EXPECT_THAT(p->header.GetExtensionIDs(), ElementsAre(2, 1));
  EXPECT_EQ(p->header.GetExtension(1), "\xaa");
  EXPECT_EQ(p->header.GetExtension(2), "\xbb");
  EXPECT_EQ(p->header.extensions.size(), 2u);
}

// A bad element does not make the packet fail. The elements before it are kept, and the rest of
// the block is ignored.
TEST(RTPWire, AnElementRunningPastItsBlockEndsTheExtensions) {
  struct Case {
    const char* name{};
    std::string hex{};
    std::vector<std::uint8_t> ids{};
  };
  // Each block is one word. 0x3f announces 16 bytes for id 3 where three or one are left; 07 as
  // the last byte has no room for its length byte; 0705 announces five bytes where two are left.
  const std::vector<Case> cases = {
      {"one-byte element past its block", "906000010000000200000003" "bede0001" "3faabbcc", {}},
      {"one-byte: good element, then one past the block", "906000010000000200000003" "bede0001" "10aa3fbb", {1}},
      {"two-byte length past its block", "906000010000000200000003" "10000001" "000000" "07", {}},
      {"two-byte data past its block", "906000010000000200000003" "10000001" "0705aabb", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseRTP(Unhex(c.hex));
    ASSERT_TRUE(p) << p.error().what();
    // The bit stays set even where no element could be read, so the packet is written again with
    // an extension header.
    EXPECT_TRUE(p->header.extension);
    EXPECT_EQ(p->header.GetExtensionIDs(), c.ids);
    // What was read is written again as a well-formed block.
    auto bytes = MarshalRTP(*p);
    ASSERT_TRUE(bytes) << bytes.error().what();
    auto again = ParseRTP(*bytes);
    ASSERT_TRUE(again) << again.error().what();
    EXPECT_EQ(again->header.GetExtensionIDs(), c.ids);
    // Compared with the first write and not with the received bytes, since the broken tail is not
    // written back.
    EXPECT_EQ(Hex(MarshalRTP(*again).value()), Hex(*bytes));
  }
}

TEST(RTPWire, RefusesMalformedPackets) {
  struct Case {
    const char* name{};
    std::string hex{};
    const char* error{};
  };
  const char* past_the_end = "run past its end";
  // The counts are chosen to overrun. 0x83 announces three sources, 12 bytes, where four follow.
  // With 0xa0 or 0xb0 the last byte is the padding count: 05 against a payload of two bytes or
  // one, and 0c, which is 12, against no payload at all.
  const std::vector<Case> cases = {
      {"empty", "", "RTP packet of 0 bytes is shorter than the 12-byte header"},
      {"eleven bytes", "8060000100000002000000", "shorter than the 12-byte header"},
      {"version 1", "406000010000000200000003", "unsupported RTP version 1"},
      {"version 0", "006000010000000200000003", "unsupported RTP version 0"},
      {"version 3", "c06000010000000200000003", "unsupported RTP version 3"},
      {"csrc past the end", "836000010000000200000003" "00000001", past_the_end},
      {"fifteen csrc, none there", "8f6000010000000200000003", past_the_end},
      {"extension header missing", "90600001000000020000000300", past_the_end},
      {"extension block past the end", "906000010000000200000003" "bede0002" "11aabb00", past_the_end},
      {"extension block of 65535 words", "906000010000000200000003" "bedeffff" "11aabb00", past_the_end},
      {"padding past the payload", "a06000010000000200000003" "aa05", past_the_end},
      {"padding into the extension", "b06000010000000200000003" "bede0001" "10aa0000" "05", past_the_end},
      {"padding into the header", "a0600001000000020000000c", past_the_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseRTP(Unhex(c.hex));
    // Ends the test on a packet that was accepted, because error() below is meant for a refused
    // one.
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().what(), HasSubstr(c.error));
  }
}

// Packets without a header extension are read without GStreamer: what is
// read, and what is refused with which message, is what GStreamer's parse
// gives, for edge cases and for random headers, contributing source counts,
// lengths and padding counts.
TEST(RTPWire, PacketsWithoutAnExtensionReadAsGStreamerReadsThem) {
  std::vector<std::string> packets = {
      Unhex("806000010000000200000003"),                      // the header alone
      Unhex("a06000010000000200000000"),                      // padding bit, count 0 in the header's last byte
      Unhex("a06000010000000200000001"),                      // count 1 reaching into the header
      Unhex("a06000010000000200000003" "aabb02"),             // count 2 inside the payload
      Unhex("a06000010000000200000003" "aabb03"),             // count 3 = the whole payload
      Unhex("a06000010000000200000003" "aabb04"),             // count 4 one past the payload
      Unhex("8f6000010000000200000003" + std::string(120, 'a')),  // fifteen sources exactly
      Unhex("af6000010000000200000003" + std::string(120, 'a') + "01"),
      Unhex("ffff" "ffffffffffffffffffff" "ff"),
      Unhex("80c7000100000002000000030000"),             // marker with payload type 71
      Unhex("80c8000100000002000000030000"),             // 200 to 204 are RTCP packet types
      Unhex("80cc000100000002000000030000"),
      Unhex("80cd000100000002000000030000"),
      Unhex("8048000100000002000000030000"),             // 72 without the marker is RTP
  };
  // The fixed seed gives the same packets on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    // From 12 to 91 bytes: never below the fixed header, but often too short for the contributing
    // sources announced.
    std::string bytes(12 + random() % 80, '\0');
    for (auto& b : bytes) {
      b = static_cast<char>(random());
    }
    // The mask 0x2F keeps the padding bit and the source count and clears the version and
    // extension bits; 0x80 then sets version 2. For example, 0xff becomes 0xaf.
    bytes[0] = static_cast<char>(0x80 | (bytes[0] & 0x2F));  // version 2, no extension
    packets.push_back(std::move(bytes));
  }
  int read = 0;
  for (const auto& bytes : packets) {
    SCOPED_TRACE(Hex(bytes));
    auto ours = ParseRTP(bytes);
    auto theirs = internal::ParseRTPWithGStreamer(bytes);
    // The two parses must agree on accepting the packet. When they differ, the message printed is
    // the error of the one that refused.
    ASSERT_EQ(ours.has_value(), theirs.has_value()) << (ours ? theirs.error().what() : ours.error().what());
    if (!ours) {
      EXPECT_EQ(ours.error().what(), theirs.error().what());
      continue;
    }
    ++read;
    const WireHeader& a = ours->header;
    const WireHeader& b = theirs->header;
    EXPECT_EQ(std::tie(a.version, a.padding, a.extension, a.marker, a.payload_type, a.sequence_number, a.timestamp,
                       a.ssrc, a.csrc, a.extension_profile),
              std::tie(b.version, b.padding, b.extension, b.marker, b.payload_type, b.sequence_number, b.timestamp,
                       b.ssrc, b.csrc, b.extension_profile));
    // The elements are not part of the comparison above, so they are checked here: without the
    // extension bit there must be none.
    EXPECT_TRUE(a.extensions.empty());
    EXPECT_EQ(Hex(ours->payload), Hex(theirs->payload));
    EXPECT_EQ(ours->padding_size, theirs->padding_size);
  }
  // Both kinds of outcome were compared, not only refusals.
  EXPECT_GT(read, 1000);
  EXPECT_LT(read, static_cast<int>(packets.size()));
}

TEST(RTPWire, PaddingIsStrippedFromThePayload) {
  auto p = ParseRTP(Unhex("a06000010000000200000003" "aabb" "000003"));
  ASSERT_TRUE(p) << p.error().what();
  // The last byte, 3, counts the two zeros and itself, so three bytes are taken off the end.
  EXPECT_EQ(p->payload, "\xaa\xbb");
  EXPECT_EQ(p->padding_size, 3);
  // A padding count of 0 pads nothing; written again, the packet has one
  // byte of padding, and zeros before the count.
  auto zero = ParseRTP(Unhex("a06000010000000200000003" "aa00"));
  ASSERT_TRUE(zero) << zero.error().what();
  EXPECT_TRUE(zero->header.padding);
  // The final zero is the padding count and, as it takes nothing off, also stays in the payload.
  // Writing then adds a count byte of 01 behind it.
  EXPECT_EQ(zero->payload, std::string("\xaa\x00", 2));
  EXPECT_EQ(Hex(MarshalRTP(*zero).value()), "a06000010000000200000003" "aa00" "01");
  p->padding_size = 4;
  EXPECT_EQ(Hex(MarshalRTP(*p).value()), "a06000010000000200000003" "aabb" "00000004");
}

// The first SetExtension on a fresh header chooses the profile from the id and size; later calls
// have to fit the profile already chosen.
TEST(RTPWire, SetExtensionPicksAProfileAndReplacesById) {
  WireHeader h;
  ASSERT_TRUE(h.SetExtension(3, "ab"));
  EXPECT_TRUE(h.extension);
  EXPECT_EQ(h.extension_profile, kOneByteExtensionProfile);
  ASSERT_TRUE(h.SetExtension(4, "c"));
  ASSERT_TRUE(h.SetExtension(3, "xyz"));
  // Setting id 3 again changed its value in place, so it still comes before id 4.
  EXPECT_THAT(h.GetExtensionIDs(), ElementsAre(3, 4));
  EXPECT_EQ(h.GetExtension(3), "xyz");

  // Too big or an id out of range for the one-byte profile: refused, unchanged.
  EXPECT_FALSE(h.SetExtension(5, std::string(17, 'x')));
  EXPECT_FALSE(h.SetExtension(15, "a"));
  EXPECT_FALSE(h.SetExtension(0, "a"));
  EXPECT_THAT(h.GetExtensionIDs(), ElementsAre(3, 4));

  struct Choice {
    std::uint8_t id{};
    std::size_t size{};
    bool ok{};
    std::uint16_t profile{};
  };
  // Both sides of each limit: 16 bytes stay in the one-byte form and 17 move to the two-byte form,
  // as do id 15 and an empty value, which a size stored less one cannot express. 256 bytes exceed
  // the two-byte form's length byte, and id 0 fits neither.
  for (const Choice c : {Choice{14, 16, true, kOneByteExtensionProfile}, Choice{1, 17, true, kTwoByteExtensionProfile},
                         Choice{15, 1, true, kTwoByteExtensionProfile}, Choice{200, 0, true, kTwoByteExtensionProfile},
                         Choice{1, 256, false, 0}, Choice{0, 4, false, 0}}) {
    // The cast prints the id as a number; a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(::testing::Message() << "id " << int(c.id) << " size " << c.size);
    WireHeader fresh;
    EXPECT_EQ(fresh.SetExtension(c.id, std::string(c.size, 'z')).has_value(), c.ok);
    EXPECT_EQ(fresh.extension, c.ok);
    EXPECT_EQ(fresh.extension_profile, c.profile);
  }

  WireHeader other;
  other.extension = true;
  // With the bit set beforehand the profile is kept. Being neither element form, it takes id 0
  // alone, and three bytes are refused because they are not a whole word.
  other.extension_profile = 0x0042;
  EXPECT_FALSE(other.SetExtension(1, "abcd"));
  EXPECT_FALSE(other.SetExtension(0, "abc"));
  ASSERT_TRUE(other.SetExtension(0, "abcd"));
  ASSERT_TRUE(other.SetExtension(0, "efgh"));
  EXPECT_THAT(other.GetExtensionIDs(), ElementsAre(0));
  EXPECT_EQ(other.GetExtension(0), "efgh");
}

// The getters follow the extension bit, not the list: entries put there by hand stay unseen until
// the bit is set.
TEST(RTPWire, ExtensionsAreHiddenWhileTheBitIsClear) {
  WireHeader h;
  h.extensions = {{1, "a"}};
  EXPECT_TRUE(h.GetExtensionIDs().empty());
  EXPECT_FALSE(h.GetExtension(1));
}

// Each value is one past what its field holds: four bits count at most 15 sources, seven bits a
// payload type up to 127, two bits a version up to 3. Id 15 would fit its four bits but ends a
// one-byte block.
TEST(RTPWire, MarshalRefusesWhatTheWireCannotHold) {
  WirePacket many = Basic();
  many.header.csrc.assign(16, 1);
  EXPECT_FALSE(MarshalRTP(many));
  WirePacket pt = Basic();
  pt.header.payload_type = 128;
  EXPECT_FALSE(MarshalRTP(pt));
  WirePacket version = Basic();
  version.header.version = 4;
  EXPECT_FALSE(MarshalRTP(version));
  WirePacket ext = Basic();
  ext.header.extension = true;
  ext.header.extension_profile = kOneByteExtensionProfile;
  ext.header.extensions = {{15, "a"}};
  EXPECT_FALSE(MarshalRTP(ext));
}

TEST(RTPWire, TwoByteElementsOfNoBytesAreWrittenReadably) {
  // Found by the fuzz target. GStreamer neither reads nor appends after a
  // two-byte element of no bytes whose header ends the block (it would drop
  // the id 2 below, or write the id 1 over the id 47), so a word of padding
  // follows such an element.
  struct Case {
    const char* name{};
    std::string block_hex{};  // the extension header and block as received
    std::vector<std::uint8_t> ids{};
    std::string written_hex{};  // the extension header and block as written
  };
  // In the first block ids 9 and 2 are empty, and after two padding bytes 0x87 announces 16 bytes
  // that are not there, so reading ends. In the second, ids 255, 47 and 1 are empty, a padding
  // byte follows, and the final 02 has no length byte.
  const std::vector<Case> cases = {
      {"the last element ends the block", "10000002" "0900020000008710", {9, 2}, "10000002" "0900020000000000"},
      {"an element in the middle fills a word", "10000002" "ff002f0001000002", {255, 47, 1},
       "10000002" "ff002f0001000000"},
  };
  // 0x91 sets the extension bit and announces one contributing source, the 0x87 at the end.
  const std::string fixed = "9160ffff0000000100000002" "00000087";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseRTP(Unhex(fixed + c.block_hex + "bb0a"));
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->header.GetExtensionIDs(), c.ids);
    auto bytes = MarshalRTP(*p);
    ASSERT_TRUE(bytes) << bytes.error().what();
    EXPECT_EQ(Hex(*bytes), fixed + c.written_hex + "bb0a");
    auto again = ParseRTP(*bytes);
    ASSERT_TRUE(again) << again.error().what();
    EXPECT_EQ(again->header.GetExtensionIDs(), c.ids);
    // A second write must not add another word of padding, or a packet would grow each time it is
    // passed on.
    EXPECT_EQ(Hex(MarshalRTP(*again).value()), Hex(*bytes));
  }
}

// Packets from a real sender must survive reading and writing byte for byte.
TEST(RTPWire, GStreamerPacketsParseAndMarshalToTheSameBytes) {
  if (auto missing = media_testing::GstLaunchMissing()) {
    GTEST_SKIP() << *missing;
  }
  const auto packets = testutil::GStreamerH264Packets(5);
  ASSERT_GT(packets.size(), 5u);
  std::size_t markers = 0;
  std::uint16_t previous_twcc = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    auto p = ParseRTP(packets[i]);
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->header.version, 2);
    EXPECT_EQ(p->header.payload_type, 96);
    EXPECT_FALSE(p->payload.empty());
    markers += p->header.marker ? 1 : 0;
    ASSERT_TRUE(p->header.extension);
    EXPECT_EQ(p->header.extension_profile, kOneByteExtensionProfile);
    auto twcc = p->header.GetExtension(5);
    ASSERT_TRUE(twcc);
    ASSERT_EQ(twcc->size(), 2u);
    // The value is big-endian. Each char goes through std::uint8_t first, since a signed char such
    // as 0xff would otherwise widen to -1 and spoil the upper bits.
    const auto seq = static_cast<std::uint16_t>((static_cast<std::uint8_t>((*twcc)[0]) << 8) |
                                                static_cast<std::uint8_t>((*twcc)[1]));
    if (i > 0) {
      // The sum is computed as an int, so it is cut back to 16 bits: 65535 is followed by 0.
      EXPECT_EQ(seq, static_cast<std::uint16_t>(previous_twcc + 1));
    }
    previous_twcc = seq;
    auto again = MarshalRTP(*p);
    ASSERT_TRUE(again) << again.error().what();
    EXPECT_EQ(Hex(*again), Hex(packets[i]));
  }
  EXPECT_EQ(markers, 5u);  // one per frame
}

}  // namespace
}  // namespace tarvo::rtp
