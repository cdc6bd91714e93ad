/*
 * Drives the parser through in-memory streams and checks what it writes, what it reads back, and
 * which error text it gives. Most tests pair a byte source and a recording sink with one parser,
 * write messages with it, and feed the recorded bytes, whole or damaged, to the parser of a second
 * pair. Sequence numbers and the signature time window are state inside a parser, so a test that
 * needs a fresh start builds a new pair. Frames that need a chosen timestamp are assembled by
 * hand, where the checksum has to be set before the signature.
 */
#include "mavwire/parser.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corelib/core/manual_clock.h"
#include "mavwire/frame.h"
#include "mavwire/test_util.h"

namespace tarvo::mavwire {
namespace {

using testutil::Common;
using Bytes = std::vector<std::uint8_t>;

// A kind of its own, so a test can tell a failure of the byte source from ParserError and from the
// end of the stream.
const ErrorKind ErrSourceBroken("source broken");

// Hands out the bytes given, at most `chunk` per call, then ends (or fails).
class BytesReader final : public Reader {
 public:
  // The default of 7 bytes is less than a MAVLink 2 header (10 bytes), so the parser has to join
  // several reads for one frame: the 21 bytes of a signed-off-by-nobody heartbeat take at least
  // three.
  explicit BytesReader(Bytes bytes = {}, std::size_t chunk = 7) : bytes_(std::move(bytes)), chunk_(chunk) {}
  void Append(const Bytes& more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  bool fail_at_end = false;
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    // Once the bytes are used up this is 0, which the parser reports as ErrEndOfStream. The
    // failure comes only then, so the bytes before it are still delivered.
    const std::size_t n = std::min({chunk_, buffer.size(), bytes_.size() - pos_});
    if (n == 0 && fail_at_end) {
      return Fail(ErrSourceBroken);
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class RecordingWriter final : public Writer {
 public:
  // One entry per Write call, not one joined buffer: tests count the entries to see that a message
  // goes out in a single write and that a refused one writes nothing.
  std::vector<Bytes> writes;
  Status Write(std::span<const std::uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    return Ok();
  }
  Bytes All() const {
    Bytes out;
    for (const auto& w : writes) {
      out.insert(out.end(), w.begin(), w.end());
    }
    return out;
  }
};

Key TestKey(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return Key(bytes);
}

// The parser is given the addresses of the reader and writer beside it, so a Pair has to stay
// where it was built. The parser is declared last and so is destroyed first, while both are still
// alive.
struct Pair {
  BytesReader reader;
  RecordingWriter writer;
  std::unique_ptr<Parser> parser;

  explicit Pair(ParserConf conf = {}, bool with_dialect = true) {
    conf.Reader = &reader;
    conf.Writer = &writer;
    if (with_dialect) {
      conf.D = Common();
    }
    // Only values left out are filled in, so a test names just the setting it is about. The reader
    // and writer are replaced in any case.
    if (conf.OutVersion == Version::kNotGiven) {
      conf.OutVersion = Version::V2;
    }
    if (conf.OutSystemId == 0) {
      conf.OutSystemId = 5;
    }
    // A constructor cannot use the ASSERT macros, which return from the function. On failure the
    // parser stays null and the test is marked failed here.
    auto p = NewParser(std::move(conf));
    if (!p) {
      ADD_FAILURE() << p.error().what();
      return;
    }
    parser = std::move(*p);
  }
};

// custom_mode is not named in the JSON and goes out as 0, which is why the expected texts below
// hold "custom_mode":0.
std::shared_ptr<Message> Heartbeat() {
  auto hb = *Common()->CreateMessageByName("HEARTBEAT");
  EXPECT_TRUE(hb->UnmarshalJSON(R"({"type":2,"autopilot":3,"base_mode":81,"system_status":4,"mavlink_version":3})"));
  return std::shared_ptr<Message>(std::move(hb));
}

// Frames written by one parser.
Bytes Written(ParserConf conf, const std::vector<std::shared_ptr<Message>>& messages) {
  // A new parser per call, so the frames start at sequence number 0. An empty conf gives unsigned
  // MAVLink 2 frames from system 5.
  Pair p(std::move(conf));
  for (const auto& m : messages) {
    EXPECT_TRUE(p.parser->WriteMessage(m));
  }
  return p.writer.All();
}

std::string JSONOf(const Frame& f) {
  // The cast tells a decoded message from one kept as bytes: a MessageRaw gives null here and so
  // "raw".
  const auto* dm = dynamic_cast<const DynamicMessage*>(f.GetMessage().get());
  return dm == nullptr ? "raw" : *dm->MarshalJSON();
}

// Calls NewParser directly, since Pair would fill in the very values that are left out. Each of
// the first four cases lacks one required setting; the last has them all but asks for signing with
// V1 frames, which have no room for a signature.
TEST(NewParser, Checks) {
  BytesReader r;
  RecordingWriter w;
  struct Case {
    ParserConf conf;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({ParserConf{.Writer = &w, .OutVersion = Version::V2, .OutSystemId = 1}, "Reader not provided"});
  cases.push_back({ParserConf{.Reader = &r, .OutVersion = Version::V2, .OutSystemId = 1}, "Writer not provided"});
  cases.push_back({ParserConf{.Reader = &r, .Writer = &w, .OutSystemId = 1}, "OutVersion not provided"});
  cases.push_back({ParserConf{.Reader = &r, .Writer = &w, .OutVersion = Version::V2}, "SystemId must be >= 1"});
  cases.push_back({ParserConf{.Reader = &r, .Writer = &w, .OutVersion = Version::V1, .OutSystemId = 1,
                              .OutKey = TestKey(1)},
                   "OutKey requires V2 frames"});
  for (Case& c : cases) {
    auto p = NewParser(std::move(c.conf));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().what(), c.error);
  }
}

TEST(Parser, WritesAndReadsBothVersions) {
  for (const Version version : {Version::V2, Version::V1}) {
    Pair p(ParserConf{.OutVersion = version, .OutSystemId = 7});
    ASSERT_TRUE(p.parser->WriteMessage(Heartbeat()));
    ASSERT_EQ(p.writer.writes.size(), 1u);
    const Bytes& frame = p.writer.writes[0];
    if (version == Version::V1) {
      // MAVLink 1 adds 6 header bytes and 2 checksum bytes to the payload. The payload is 4 bytes
      // of custom_mode and five single bytes.
      ASSERT_EQ(frame.size(), 8u + 9u);
      EXPECT_EQ(frame[0], 0xFE);
      EXPECT_EQ(frame[4], 1);  // component 0 became 1
    } else {
      EXPECT_EQ(frame[0], 0xFD);
      EXPECT_EQ(frame[1], 9);  // custom_mode is 0 but the last byte is not
      EXPECT_EQ(frame[6], 1);
    }
    // This parser's own output settings are V2 and system 5, yet it takes a V1 frame from system
    // 7: the Out settings do not limit what is read.
    Pair r;
    r.reader.Append(frame);
    auto got = r.parser->Read();
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ((*got)->GetVersion(), version == Version::V1 ? 1 : 2);
    EXPECT_EQ((*got)->GetSequenceId(), 0);
    EXPECT_EQ((*got)->GetSystemId(), 7);
    EXPECT_EQ((*got)->GetComponentId(), 1);
    EXPECT_EQ(JSONOf(**got),
              R"({"autopilot":3,"base_mode":81,"custom_mode":0,"mavlink_version":3,"system_status":4,"type":2})");
    // The end right after the frame shows that the parser consumed exactly its bytes.
    auto end = r.parser->Read();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(ErrEndOfStream));
  }
}

TEST(Parser, SequenceNumbersWrapAndAreUsedUpOnFailure) {
  Pair p(ParserConf{.OutVersion = Version::V1});
  // A V1 header has one byte for the message id, so 300 does not fit.
  auto big = *Common()->CreateMessageById(300);
  auto refused = p.parser->WriteMessage(std::shared_ptr<Message>(std::move(big)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "cannot send a message with an id > 0xFF and a V1 frame");
  auto bad = *Common()->CreateMessageByName("HEARTBEAT");
  // The field is a uint8_t, and a value held as int32_t is refused even though 1 would fit.
  bad->Fields.insert_or_assign("type", Value(std::int32_t{1}));
  EXPECT_FALSE(p.parser->WriteMessage(std::shared_ptr<Message>(std::move(bad))));
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(p.parser->WriteMessage(Heartbeat()));
  }
  ASSERT_EQ(p.writer.writes.size(), 256u);
  EXPECT_EQ(p.writer.writes[0][2], 2);  // two numbers went to the refused messages
  // Write i carries (i + 2) mod 256: 253 gives 255, and 254 wraps to 0.
  EXPECT_EQ(p.writer.writes[253][2], 255);
  EXPECT_EQ(p.writer.writes[254][2], 0);
}

TEST(Parser, WriteRefusals) {
  Pair p;
  EXPECT_EQ(p.parser->WriteMessage(nullptr).error().what(), "message is nil");
  Pair raw_only(ParserConf{}, false);
  EXPECT_EQ(raw_only.parser->WriteMessage(Heartbeat()).error().what(),
            "message cannot be encoded since dialect is nil");
  // The message is well formed in its own dialect. What counts is whether the writing parser's
  // dialect has the id, and the raw message with the same id is refused alike.
  auto other = testutil::DialectFromXML("<mavlink><messages><message id=\"77777\" name=\"X\"/></messages></mavlink>");
  auto x = other->CreateMessageById(77777);
  EXPECT_EQ(p.parser->WriteMessage(std::shared_ptr<Message>(std::move(*x))).error().what(),
            "message cannot be encoded since it is not in the dialect");
  EXPECT_EQ(p.parser->WriteMessage(std::make_shared<MessageRaw>(77777, Bytes{1})).error().what(),
            "message cannot be encoded since it is not in the dialect");

  // Flag 1 marks a frame as signed, so it promises a signature block, but the Signature pointer is
  // null.
  FrameV2 unsigned_but_flagged;
  unsigned_but_flagged.IncompatibilityFlag = 1;
  unsigned_but_flagged.Message = std::make_shared<MessageRaw>(0, Bytes{1});
  EXPECT_EQ(p.parser->WriteFrame(unsigned_but_flagged).error().what(), "signed frame without signature");
  FrameV1 huge;
  // The payload length travels in one byte, so 255 is the longest and 256 is refused.
  huge.Message = std::make_shared<MessageRaw>(0, Bytes(256, 1));
  EXPECT_FALSE(p.parser->WriteFrame(huge));
  EXPECT_TRUE(p.writer.writes.empty());
}

TEST(Parser, RawMessageIsFilledWithAChecksumForTheNewHeader) {
  Pair p;
  // The payload in wire order: custom_mode in four bytes, then type 2, autopilot 3, base_mode 81,
  // system_status 4 and mavlink_version 3. The reader has the dialect and would refuse a wrong
  // checksum, so getting the values back proves the one filled in.
  Bytes payload = {0, 0, 0, 0, 2, 3, 81, 4, 3};
  ASSERT_TRUE(p.parser->WriteMessage(std::make_shared<MessageRaw>(0, payload)));
  Pair r;
  r.reader.Append(p.writer.All());
  auto got = r.parser->Read();
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(JSONOf(**got),
            R"({"autopilot":3,"base_mode":81,"custom_mode":0,"mavlink_version":3,"system_status":4,"type":2})");
}

TEST(Parser, ProtocolFaultsAndWhatTheyConsume) {
  const Bytes hb = Written({}, {Heartbeat()});
  Pair r(ParserConf{}, true);
  // Neither byte is a magic byte. Each costs one read and one error, and the frame after them is
  // still found.
  r.reader.Append({0x00, 0x55});
  r.reader.Append(hb);
  // Flags 0x02: the header goes, the payload's first byte is read as magic.
  Bytes flagged = hb;
  flagged[2] = 0x02;
  r.reader.Append(flagged);
  Bytes corrupt = hb;
  // Offset 12 is the third payload byte, after the 10 header bytes. Length and id stay intact, so
  // only the checksum can show the damage.
  corrupt[12] ^= 0x01;
  r.reader.Append(corrupt);
  r.reader.Append(hb);

  std::vector<std::string> seen;
  for (;;) {
    auto got = r.parser->Read();
    // A ParserError is a fault in the data and reading goes on after it; any other error ends the
    // loop.
    if (!got && !got.error().is(ParserError)) {
      EXPECT_TRUE(got.error().is(ErrEndOfStream)) << got.error().what();
      break;
    }
    seen.push_back(got ? "frame " + JSONOf(**got) : got.error().what());
  }
  const std::string frame =
      R"(frame {"autopilot":3,"base_mode":81,"custom_mode":0,"mavlink_version":3,"system_status":4,"type":2})";
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[0], "unrecognized magic byte: 0");
  EXPECT_EQ(seen[1], "unrecognized magic byte: 55");
  EXPECT_EQ(seen[2], frame);
  EXPECT_EQ(seen[3], "unknown incompatibility flag (2)");
  // The payload and checksum bytes of the flagged frame, one by one (none is
  // a magic byte here), then the corrupted frame and the good one.
  std::size_t i = 4;
  while (i < seen.size() && seen[i].starts_with("unrecognized magic byte: ")) {
    ++i;
  }
  // The flag fault used up the 10 header bytes, which leaves 9 of payload and 2 of checksum. With
  // one error for each, i goes from 4 to 15, and two more entries make 17.
  EXPECT_EQ(i, 4u + 9u + 2u);
  ASSERT_EQ(seen.size(), i + 2);
  // The good frame comes directly after this error, so a frame with a wrong checksum is consumed
  // whole, unlike the flagged one.
  EXPECT_TRUE(seen[i].starts_with("wrong checksum (expected ")) << seen[i];
  EXPECT_TRUE(seen[i].ends_with(", id=0)")) << seen[i];
  EXPECT_EQ(seen[i + 1], frame);
}

TEST(Parser, UnknownIdsAndNoDialectGiveRawFramesUnchecked) {
  Bytes hb = Written({}, {Heartbeat()});
  hb[hb.size() - 1] ^= 0xFF;  // a wrong checksum
  // The checksum also covers a CRC extra byte that comes from the message definition. Without a
  // dialect it cannot be checked, so the altered frame is returned.
  Pair none(ParserConf{}, false);
  none.reader.Append(hb);
  auto got = none.parser->Read();
  ASSERT_TRUE(got) << got.error().what();
  const auto* raw = dynamic_cast<const MessageRaw*>((*got)->GetMessage().get());
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Id, 0u);
  EXPECT_EQ(raw->Content.size(), 9u);

  // Id 99999 is not in the common set.
  Bytes unknown = {0xFD, 1, 0, 0, 0, 1, 1, 0x9F, 0x86, 0x01, 0x42, 0x12, 0x34};
  Pair common;
  common.reader.Append(unknown);
  auto u = common.parser->Read();
  ASSERT_TRUE(u) << u.error().what();
  // The id is three bytes, low byte first: 9F 86 01 is 0x01869F, or 99999. The checksum is stored
  // the same way, so 12 34 reads as 0x3412.
  EXPECT_EQ((*u)->GetMessage()->GetId(), 99999u);
  EXPECT_EQ((*u)->GetChecksum(), 0x3412);
}

TEST(Parser, SourceErrorsPassThroughUnchanged) {
  Bytes hb = Written({}, {Heartbeat()});
  // Six bytes end inside the 10-byte header, so the source fails while the parser is waiting for
  // the rest of a frame.
  hb.resize(6);
  Pair r;
  r.reader.Append(hb);
  r.reader.fail_at_end = true;
  auto got = r.parser->Read();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrSourceBroken));
  EXPECT_FALSE(got.error().is(ParserError));
}

// A signed frame with the given timestamp, made by hand.
Bytes SignedFrame(std::uint64_t timestamp, const Key& key, std::uint8_t seq = 0) {
  FrameV2 f;
  f.IncompatibilityFlag = 1;
  f.SequenceId = seq;
  f.SystemId = 1;
  f.ComponentId = 1;
  f.Message = std::make_shared<MessageRaw>(0, Bytes{0, 0, 0, 0, 2, 3, 81, 4, 3});
  // 50 is the CRC extra of HEARTBEAT. The checksum covers the header, so the flag and ids are set
  // before it; the signature covers the checksum, so it comes last.
  f.Checksum = *FrameChecksum(f, 50);
  f.SignatureLinkId = 9;
  f.SignatureTimestamp = timestamp;
  f.Signature = std::make_shared<Signature>(*FrameSignature(f, key));
  // This parser has no key. WriteFrame sends the checksum and signature as they are set, so the
  // chosen timestamp goes out unchanged.
  Pair p;
  EXPECT_TRUE(p.parser->WriteFrame(f));
  return p.writer.All();
}

// What a UDP server admits a new sender with: a whole frame that a parser of
// the same dialect and key takes, anywhere in the bytes.
TEST(HoldsFrame, AWholeFrameTheParserTakesAnywhereInTheBytes) {
  const Bytes hb = Written({}, {Heartbeat()});
  const Key key = TestKey(7);
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  Bytes corrupt = hb;
  corrupt[12] ^= 0x01;
  // A magic byte whose "frame" claims more bytes than follow, with a whole
  // frame inside them.
  const Bytes long_claim = {0xFD, 200, 0, 0, 0, 1, 1, 0, 0, 0};
  struct Case {
    std::string name;
    Bytes bytes;
    bool with_key;
    bool holds;
  };
  // The long claim needs 10 + 200 + 2 = 212 bytes and only 31 are there. Giving up at that point
  // would miss the heartbeat inside, so the search has to go on from later bytes. The signed cases
  // carry timestamp 1, which passes because a first frame has no earlier one to be measured
  // against.
  const std::vector<Case> cases = {
      {"a frame", hb, false, true},
      {"junk, then a frame", join({Bytes(40, 0x55), hb}), false, true},
      {"a claim cut short, a frame inside it", join({long_claim, hb}), false, true},
      {"junk only", Bytes(40, 0x55), false, false},
      {"nothing", {}, false, false},
      {"a frame cut short", Bytes(hb.begin(), hb.end() - 1), false, false},
      {"a wrong checksum", corrupt, false, false},
      {"unsigned where a key is asked for", hb, true, false},
      {"signed with the key", SignedFrame(1, key), true, true},
      {"signed with another key", SignedFrame(1, TestKey(8)), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HoldsFrame(c.bytes, Common(), c.with_key ? std::optional<Key>(key) : std::nullopt), c.holds) << c.name;
  }
}

TEST(Parser, Signing) {
  const Key key = TestKey(0x42);
  // Holds the wall clock still, so the timestamp put in the signature can be worked out exactly
  // below.
  ScopedManualClock clock;
  const Bytes signed_hb = Written(ParserConf{.OutSignatureLinkId = 3, .OutKey = key}, {Heartbeat()});
  // MAVLink counts signature time in units of 10 microseconds from the start of 2015, so
  // nanoseconds are divided by 10000: one second is 100,000 units.
  const auto since2015 = clock.wall_now().time_since_epoch() - std::chrono::seconds(1420070400);
  const std::uint64_t want_ts =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since2015).count()) / 10000;
  // The signature block adds 13 bytes: one for the link id, six for the timestamp and six for the
  // signature.
  ASSERT_EQ(signed_hb.size(), 12u + 9u + 13u);
  EXPECT_EQ(signed_hb[2], 1);

  Pair good(ParserConf{.InKey = key});
  good.reader.Append(signed_hb);
  auto got = good.parser->Read();
  ASSERT_TRUE(got) << got.error().what();
  const auto& f = dynamic_cast<const FrameV2&>(**got);
  EXPECT_TRUE(f.IsSigned());
  EXPECT_EQ(f.SignatureLinkId, 3);
  EXPECT_EQ(f.SignatureTimestamp, want_ts);
  ASSERT_NE(f.Signature, nullptr);
  // Written again as it stands: the received checksum and signature, the
  // message encoded again.
  Pair again;
  ASSERT_TRUE(again.parser->WriteFrame(f));
  // The new parser has no key and its own system id, so equal bytes also show that WriteFrame
  // applies none of the Out settings.
  EXPECT_EQ(again.writer.All(), signed_hb);

  // Read without a key: returned with its signature block, unchecked.
  Pair unchecked;
  unchecked.reader.Append(signed_hb);
  auto u = unchecked.parser->Read();
  ASSERT_TRUE(u);
  EXPECT_EQ(*dynamic_cast<const FrameV2&>(**u).Signature, *f.Signature);

  struct Case {
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Written(ParserConf{.OutKey = TestKey(0x43)}, {Heartbeat()}), "wrong signature"},
      {Written({}, {Heartbeat()}), "signature required but packet is not signed"},
      {Written(ParserConf{.OutVersion = Version::V1}, {Heartbeat()}), "signature required but packet is not v2"},
  };
  // A new parser for each case, so no earlier timestamp plays a part; the valid frame is queued
  // behind the refused one.
  for (const Case& c : cases) {
    Pair r(ParserConf{.InKey = key});
    r.reader.Append(c.bytes);
    r.reader.Append(signed_hb);
    auto bad = r.parser->Read();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().what(), c.error);
    EXPECT_TRUE(bad.error().is(ParserError));
    // The whole frame went: the next one reads.
    EXPECT_TRUE(r.parser->Read());
  }
}

TEST(Parser, SignatureTimestampWindow) {
  const Key key = TestKey(7);
  struct Step {
    std::uint64_t ts;
    bool accepted;
  };
  // A frame may be up to 1,000,000 units (10 seconds) behind the newest accepted one. After
  // 5,000,000, the value 4,000,000 just passes and does not lower the newest, so 3,999,999 fails;
  // 5,000,001 then moves the limit and 4,000,000 fails too. In the last run 2^48 + 10 arrives as
  // 10, so 9 is only one unit behind.
  const std::vector<std::vector<Step>> runs = {
      // The first frame is accepted whatever its time; then the window.
      {{5'000'000, true}, {4'000'000, true}, {3'999'999, false}, {5'000'001, true}, {4'000'000, false}},
      // While the newest is below 1,000,000 nothing is too old.
      {{999'999, true}, {0, true}, {1'500'000, true}, {499'999, false}, {500'000, true}},
      // Only the low 48 bits travel, and the signature covers those.
      {{(std::uint64_t{1} << 48) + 10, true}, {9, true}},
  };
  for (const auto& run : runs) {
    // One parser reads the whole run, because the newest timestamp is kept in it.
    Pair r(ParserConf{.InKey = key});
    for (const Step& s : run) {
      r.reader.Append(SignedFrame(s.ts, key));
    }
    for (const Step& s : run) {
      auto got = r.parser->Read();
      if (s.accepted) {
        // GoogleTest evaluates the streamed text only when the check fails, so error() is not
        // called on a good result.
        EXPECT_TRUE(got) << s.ts << ": " << got.error().what();
        if (got) {
          EXPECT_EQ(dynamic_cast<const FrameV2&>(**got).SignatureTimestamp, s.ts & ((std::uint64_t{1} << 48) - 1));
        }
      } else {
        ASSERT_FALSE(got) << s.ts;
        EXPECT_EQ(got.error().what(), "signature timestamp is too old");
      }
    }
  }
}

TEST(Frame, LayoutsCloneAndSignature) {
  const Key key = TestKey(1);
  FrameV2 f;
  f.Message = std::make_shared<MessageRaw>(0, Bytes{});
  f.Checksum = *FrameChecksum(f, 50);
  EXPECT_FALSE(f.IsSigned());
  Pair p;
  ASSERT_TRUE(p.parser->WriteFrame(f));
  EXPECT_EQ(p.writer.writes.back().size(), 12u);
  f.IncompatibilityFlag = 1;
  // The checksum covers the flag that was just changed, so the earlier value no longer fits; the
  // signature is then made over the new one.
  f.Checksum = *FrameChecksum(f, 50);
  f.Signature = std::make_shared<Signature>(*FrameSignature(f, key));
  EXPECT_TRUE(f.IsSigned());
  ASSERT_TRUE(p.parser->WriteFrame(f));
  EXPECT_EQ(p.writer.writes.back().size(), 25u);

  auto clone = f.Clone();
  auto& c = dynamic_cast<FrameV2&>(*clone);
  c.SequenceId = 99;
  EXPECT_EQ(f.SequenceId, 0);
  // A clone copies the header fields but shares the message and signature objects, so a change
  // made inside either one would show in both frames.
  EXPECT_EQ(c.Message.get(), f.Message.get());
  EXPECT_EQ(c.Signature.get(), f.Signature.get());

  // An event reads through its frame.
  FrameV1 received;
  received.SequenceId = 4;
  received.SystemId = 5;
  received.ComponentId = 6;
  received.Message = std::make_shared<MessageRaw>(7, Bytes{});
  const EventFrame event{std::make_shared<FrameV1>(received), nullptr};
  EXPECT_EQ(event.GetSeq(), 4);
  EXPECT_EQ(event.SystemId(), 5);
  EXPECT_EQ(event.ComponentId(), 6);
  EXPECT_EQ(event.Message()->GetId(), 7u);

  // WriteFrame writes the checksum it is given.
  FrameV1 v1;
  v1.Message = std::make_shared<MessageRaw>(1, Bytes{});
  v1.Checksum = 0xBEEF;
  ASSERT_TRUE(p.parser->WriteFrame(v1));
  // An empty payload leaves 6 header bytes and the checksum, low byte first. The component id
  // stays 0 here, while WriteMessage turns 0 into 1.
  EXPECT_EQ(p.writer.writes.back(), (Bytes{0xFE, 0, 0, 0, 0, 1, 0xEF, 0xBE}));
}

}  // namespace
}  // namespace tarvo::mavwire
