/*
 * Checks the fMP4 reader from both ends: boxes assembled byte by byte in strings, and one real
 * clip that GStreamer makes once for a whole fixture. Small builders nest into each other, from
 * integers to boxes to a full moov or moof, so a case can bend one field and leave the rest well
 * formed. The Consume helpers run the stream parser and gather its status, fragments and warnings
 * in one value. What the parser hands out is then fed to the track reader, the sample reader and
 * the payload codecs, in the order a receiver would use them. Most tests walk a table in which an
 * empty error string stands for success.
 */
#include "internal/shared/message-types/mp4/mp4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/utility/utility.h"
#include "internal/shared/message-types/gst_test_util.h"
#include "internal/shared/message-types/mp4/boxes.h"
#include "testing/support/temp_dir.h"

namespace tarvo::mp4 {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---------------------------------------------------------------- box builders

std::string U16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Box fields are big-endian, so the high half goes first: U32(0x01020304) is U16(0x0102) then
// U16(0x0304), giving the bytes 01 02 03 04.
std::string U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v >> 16)) + U16(static_cast<std::uint16_t>(v)); }
std::string U64(std::uint64_t v) { return U32(static_cast<std::uint32_t>(v >> 32)) + U32(static_cast<std::uint32_t>(v)); }
std::string Zeros(std::size_t n) { return std::string(n, '\0'); }

// The size field counts its own 8-byte header, so Box("mdat", "one") declares 11 bytes. A payload
// given as a plain literal ends at its first NUL; callers with zero bytes inside must pass a
// std::string built with an explicit length.
std::string Box(std::string_view type, std::string_view payload = {}) {
  return U32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) + std::string(payload);
}

// Version takes one byte and flags the next three, so the top byte of the 32-bit flags is cut off
// with substr(1): flags 0x301 become 00 03 01. A flag above 0xFFFFFF would be lost silently.
std::string FullBox(std::string_view type, std::uint8_t version, std::uint32_t flags, std::string_view payload) {
  return Box(type, std::string(1, static_cast<char>(version)) + U32(flags).substr(1) + std::string(payload));
}

// Version 1 widens the two time fields before the id from 4 to 8 bytes, which moves the id from
// payload offset 12 to offset 20. A reader that ignores the version would pick up zeros instead of
// the id.
std::string Tkhd(std::uint32_t id, std::uint8_t version = 0) {
  return version == 0 ? FullBox("tkhd", 0, 7, Zeros(8) + U32(id) + Zeros(60))
                      : FullBox("tkhd", 1, 7, Zeros(16) + U32(id) + Zeros(64));
}

// As in Tkhd, the timescale sits at payload offset 12 in version 0 and 20 in version 1, because
// the two times before it double in width.
std::string Mdhd(std::uint32_t timescale, std::uint8_t version = 0) {
  return version == 0 ? FullBox("mdhd", 0, 0, Zeros(8) + U32(timescale) + Zeros(8))
                      : FullBox("mdhd", 1, 0, Zeros(16) + U32(timescale) + Zeros(12));
}

// The four-character handler type lies at payload offset 8, after version, flags and one 32-bit
// field. The explicit length of 5 keeps the NUL that ends the name.
std::string Hdlr(std::string_view handler) {
  return FullBox("hdlr", 0, 0, Zeros(4) + std::string(handler) + Zeros(12) + std::string("name\0", 5));
}

// Writes the H.264 decoder configuration: four fixed bytes, the length size, then the SPS list and
// the PPS list, with a 16-bit length before each entry. Inputs are not checked, so length_size
// must be 1 to 4 and there can be at most 31 SPS.
std::string AvcC(int length_size, const std::vector<std::string>& sps, const std::vector<std::string>& pps) {
  std::string body("\x01\x64\x00\x1f", 4);
  // The low two bits store the length size minus one and the other six are set, so 4 gives 0xFF
  // and 2 gives 0xFD.
  body += static_cast<char>(0xFC | (length_size - 1));
  // The SPS count has just the low five bits of its byte, with the upper three set: one SPS gives
  // 0xE1. The PPS count further down uses its whole byte.
  body += static_cast<char>(0xE0 | sps.size());
  for (const auto& s : sps) {
    body += U16(static_cast<std::uint16_t>(s.size())) + s;
  }
  body += static_cast<char>(pps.size());
  for (const auto& p : pps) {
    body += U16(static_cast<std::uint16_t>(p.size())) + p;
  }
  return Box("avcC", body);
}

// A video sample entry has 78 bytes of fixed fields before its child boxes. They are left zero
// here, so avcC starts 86 bytes into the entry once the 8-byte header is counted.
std::string SampleEntry(std::string_view type, std::string_view children) {
  return Box(type, Zeros(78) + std::string(children));
}

// Builds a track down to its sample description, with an entry count of 1. The handler and the
// sample entry are independent arguments, so a case can pair a "soun" handler with an avc1 entry
// and show that the handler alone rules a track out. The version goes to both tkhd and mdhd.
std::string Trak(std::uint32_t id, std::uint32_t timescale, std::string_view handler, std::string_view entry,
                 std::uint8_t version = 0) {
  const std::string stsd = FullBox("stsd", 0, 0, U32(1) + std::string(entry));
  return Box("trak", Tkhd(id, version) +
                         Box("mdia", Mdhd(timescale, version) + Hdlr(handler) +
                                         Box("minf", FullBox("vmhd", 0, 1, Zeros(8)) + Box("stbl", stsd))));
}

// An mvhd comes before the tracks, as in real files, so a reader has to step over a sibling box to
// reach the first trak.
std::string Moov(std::string_view traks) { return Box("moov", FullBox("mvhd", 0, 0, Zeros(96)) + std::string(traks)); }

// The length is given because the third byte is zero and would otherwise end the string after two
// bytes. kPPS has no zero byte and needs none.
const std::string kSPS("\x67\x64\x00\x1f\xac", 5);
const std::string kPPS = "\x68\xee\x3c\x80";

// The optional fields follow the track id in ascending order of their flag bits, and nothing ties
// the two together here: the caller must pass exactly the fields that flags announces.
std::string Tfhd(std::uint32_t id, std::uint32_t flags = 0, std::string_view fields = {}) {
  return FullBox("tfhd", 0, flags, U32(id) + std::string(fields));
}

std::string Moof(std::string_view trafs) { return Box("moof", FullBox("mfhd", 0, 0, U32(1)) + std::string(trafs)); }

// A length-prefixed (4 bytes) sample of one NAL unit.
std::string AvccSample(std::string_view nal) { return U32(static_cast<std::uint32_t>(nal.size())) + std::string(nal); }

using utility::HexEncode;
// Comparing hex text makes a mismatch readable in the test output, where raw box bytes would not
// be.
std::string Hex(std::string_view bytes) { return HexEncode(bytes); }

// Lists box types without descending into them. Returning false from the callback keeps the walk
// going, and the walk ends quietly at a malformed box, so a short list can also mean damaged
// input.
std::vector<std::string> TopLevel(std::string_view bytes) {
  std::vector<std::string> types;
  internal::walkBoxes(bytes, 0, [&](std::string_view type, std::string_view) {
    types.emplace_back(type);
    return false;
  });
  return types;
}

// Everything one run of the parser produced. The warnings stay empty when the overload taking a
// parser is used, since that one has no access to the log.
struct Consumed {
  Status status{};
  std::vector<FragmentPtr> fragments{};
  std::vector<std::string> warnings{};
};

// Takes the parser from the caller so that a test can feed several streams to the same one and
// watch the initialisation segment carry over.
Consumed Consume(FMP4StreamParser& parser, const std::string& stream, const Context& ctx = Context::Background()) {
  std::istringstream in(stream);
  Consumed out;
  out.status = parser.ConsumeStream(ctx, in, [&](FragmentPtr f) {
    out.fragments.push_back(std::move(f));
    return Ok();
  });
  return out;
}

// Uses a fresh parser whose log is captured from trace level up. The one line it may write is the
// dropped-moof warning; any other output, at any level, fails the test that called this.
Consumed Consume(const std::string& stream) {
  auto log = std::make_shared<logging::MemoryOutput>();
  FMP4StreamParser parser(logging::Nop().with_output(log).with_level(logging::Severity::kTrace));
  Consumed out = Consume(parser, stream);
  for (const auto& line : log->lines()) {
    const json j = json::parse(line);
    EXPECT_EQ(j["level"], "warn");
    EXPECT_EQ(j["msg"], "fmp4: expected mdat immediately after moof; skipping fragment");
    // "got" is the type of the box that stood where the mdat was expected, such as "moof" or
    // "free".
    out.warnings.push_back(j["got"]);
  }
  return out;
}

// ---------------------------------------------------------------- a real file

// A fragmented MP4 file made by GStreamer once for the suite: 30 frames of
// H.264 test video at 30 frames per second, a fragment every 200 ms.
class GStreamerFile : public ::testing::Test {
 protected:
  // Runs once for all tests of the fixture, since encoding is slow compared with reading. Without
  // the GStreamer launcher it returns with file_ unset, and SetUp then skips each test. If the
  // launch fails, the assertion leaves file_ unset too, but SetUp reports that as a failure
  // instead of a skip.
  static void SetUpTestSuite() {
    if (media_testing::GstLaunchMissing()) {
      return;
    }
    tarvo::testing::TempDir dir;
    const std::string path = dir / "clip.mp4";
    // 30 frames at 30 per second make one second of video, so 200 ms fragments come to about five.
    // The tests ask for no exact number, just for at least two, because the muxer decides where to
    // cut.
    const auto made = media_testing::GstLaunch(fmt::format(
        "videotestsrc num-buffers={} ! video/x-raw,width=64,height=48,framerate={}/1 ! "
        "x264enc key-int-max=10 ! h264parse ! mp4mux fragment-duration=200 ! filesink location='{}'",
        kFrames, kFramesPerSecond, path));
    ASSERT_TRUE(made);
    // The bytes are kept in memory because the directory object is local to this function, while
    // the tests run after it has returned.
    file_ = tarvo::testing::ReadFile(path);
  }
  static void TearDownTestSuite() { file_.reset(); }

  void SetUp() override {
    // The launcher is looked up before the file, so a machine without GStreamer gets a skip with
    // the reason and not the assertion below.
    if (auto missing = media_testing::GstLaunchMissing()) {
      GTEST_SKIP() << *missing;
    }
    ASSERT_TRUE(file_.has_value()) << "the suite's file was not made";
  }

  static constexpr int kFrames = 30;
  static constexpr int kFramesPerSecond = 30;
  static std::optional<std::string> file_;
};

std::optional<std::string> GStreamerFile::file_;

// The NAL units of an Annex B stream made of 4-byte start codes.
std::vector<std::string> NalUnits(std::string_view annexb) {
  std::vector<std::string> nals;
  const std::string_view start("\0\0\0\1", 4);
  std::size_t pos = 0;
  while (pos < annexb.size()) {
    EXPECT_EQ(annexb.substr(pos, 4), start) << "at " << pos;
    pos += 4;
    // Looking for the next start code is enough to find the end of a unit, because H.264 escapes
    // such zero runs inside a NAL unit with emulation prevention bytes. The last unit has no
    // successor and ends with the stream.
    std::size_t next = annexb.find(start, pos);
    if (next == std::string_view::npos) {
      next = annexb.size();
    }
    nals.emplace_back(annexb.substr(pos, next - pos));
    pos = next;
  }
  return nals;
}

// Proves that no byte is lost or shifted. The fragments must tile the file from the end of the
// moov onwards, each one starting where the last stopped, and all of them must carry the same
// initialisation segment.
TEST_F(GStreamerFile, StreamSplitsIntoFragmentsWithTheInitSegment) {
  const std::string& file = *file_;
  const auto types = TopLevel(file);
  ASSERT_GE(types.size(), 4u);
  ASSERT_EQ(types[0], "ftyp");
  ASSERT_EQ(types[1], "moov");
  const std::size_t moofs = static_cast<std::size_t>(std::count(types.begin(), types.end(), "moof"));
  ASSERT_GE(moofs, 2u);

  const Consumed c = Consume(file);
  ASSERT_TRUE(c.status) << c.status.error().what();
  EXPECT_THAT(c.warnings, IsEmpty());
  ASSERT_EQ(c.fragments.size(), moofs);

  // The size of the ftyp box at offset 0 is also the offset of the moov, so the second read gets
  // the moov's size. With an ftyp of 32 bytes, the moov size is read at offset 32 and added to 32.
  const std::size_t init_size = internal::ReadU32(file, 0) + internal::ReadU32(file, internal::ReadU32(file, 0));
  const std::string init = file.substr(0, init_size);
  std::size_t offset = init_size;
  for (const auto& f : c.fragments) {
    EXPECT_EQ(f->Init, init);
    EXPECT_EQ(TopLevel(f->Media), (std::vector<std::string>{"moof", "mdat"}));
    EXPECT_EQ(Hex(f->Media), Hex(file.substr(offset, f->Media.size())));
    offset += f->Media.size();
  }
  // The raw form of the first fragment is the file up to its first mdat.
  auto raw = c.fragments[0]->MarshalRaw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, file.substr(0, init_size + c.fragments[0]->Media.size()));
}

TEST_F(GStreamerFile, TrackInfoAndSamples) {
  const Consumed c = Consume(*file_);
  ASSERT_TRUE(c.status);
  ASSERT_FALSE(c.fragments.empty());

  auto info = ParseVideoTrackInfo(c.fragments[0]->Init);
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->LengthSize, 4);
  ASSERT_EQ(info->SPS.size(), 1u);
  ASSERT_EQ(info->PPS.size(), 1u);
  // The low five bits of a NAL unit's first byte hold its type: 7 is a sequence parameter set and
  // 8 a picture parameter set. A byte of 0x67, for instance, gives 7.
  EXPECT_EQ(info->SPS[0][0] & 0x1F, 7);
  EXPECT_EQ(info->PPS[0][0] & 0x1F, 8);
  ASSERT_GT(info->Timescale, 0u);
  // Without an exact division, frame_ticks would be rounded and the decode times below would drift
  // away from i * frame_ticks. A timescale of 3000 would give 100 ticks per frame.
  ASSERT_EQ(info->Timescale % kFramesPerSecond, 0u);
  const std::uint64_t frame_ticks = info->Timescale / kFramesPerSecond;

  std::vector<Sample> samples;
  // Goes through the fragments as a sender would: find the track id in the media, then extract
  // that track's samples with the length size learned from the initialisation segment.
  for (const auto& f : c.fragments) {
    auto id = MediaFragmentTrackID(f->Media);
    ASSERT_TRUE(id) << id.error().what();
    EXPECT_EQ(*id, info->TrackID);
    auto s = ExtractSamplesFromMedia(f->Media, *id, info->LengthSize);
    ASSERT_TRUE(s) << s.error().what();
    EXPECT_FALSE(s->empty());
    samples.insert(samples.end(), s->begin(), s->end());
  }
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    // The index runs across fragment borders, so this also checks that each fragment's base decode
    // time continues exactly where the previous fragment ended.
    EXPECT_EQ(samples[i].TFDT, i * frame_ticks);
    const auto nals = NalUnits(samples[i].AnnexB);
    ASSERT_FALSE(nals.empty());
    bool has_slice = false;
    for (const auto& nal : nals) {
      ASSERT_FALSE(nal.empty());
      const int type = nal[0] & 0x1F;
      // Types 1 and 5 are coded slices, of a non-IDR and an IDR picture. A sample may also carry
      // parameter sets or other units, so one slice among them is enough.
      has_slice = has_slice || type == 1 || type == 5;
    }
    EXPECT_TRUE(has_slice);
  }
  // A decoder can start just at an IDR picture (type 5), so the first sample of the clip has to
  // contain one.
  bool first_is_idr = false;
  for (const auto& nal : NalUnits(samples[0].AnnexB)) {
    first_is_idr = first_is_idr || (nal[0] & 0x1F) == 5;
  }
  EXPECT_TRUE(first_is_idr);
}

// Sends one real fragment through the raw and the JSON codec. Raw joins the two segments with no
// marker between them, so the reader of the raw form has to find them by their boxes; JSON keeps
// them apart under their own keys.
TEST_F(GStreamerFile, FragmentTravelsAsRawAndJSON) {
  const Consumed c = Consume(*file_);
  ASSERT_TRUE(c.status);
  ASSERT_FALSE(c.fragments.empty());
  const FragmentPtr& f = c.fragments[0];
  auto payload = types::NewValuePayload(types::PayloadValue(std::shared_ptr<const types::PayloadObject>(f)));

  auto raw = payload->Bytes(types::RawPayloadCodec);
  ASSERT_TRUE(raw) << raw.error().what();
  EXPECT_EQ(*raw, f->Init + f->Media);
  // Read back as raw bytes, the segments are found again.
  EXPECT_TRUE(ParseVideoTrackInfo(*raw));
  EXPECT_TRUE(MediaFragmentTrackID(raw->substr(f->Init.size())));

  auto text = payload->Bytes(types::JSONPayloadCodec);
  ASSERT_TRUE(text);
  auto received = types::NewEncodedPayload(*text, types::JSONPayloadCodec)->Value();
  ASSERT_TRUE(received);
  auto back = FragmentFromInterface(**received);
  ASSERT_TRUE(back) << back.error().what();
  ASSERT_NE(*back, nullptr);
  EXPECT_EQ((*back)->Init, f->Init);
  EXPECT_EQ((*back)->Media, f->Media);

  // An in-process fragment value is read through its JSON form.
  auto same = FragmentFromInterface(types::PayloadValue(std::shared_ptr<const types::PayloadObject>(f)));
  ASSERT_TRUE(same) << same.error().what();
  EXPECT_EQ((*same)->Media, f->Media);
}

// ---------------------------------------------------------------- the stream parser

TEST(FMP4Stream, SplitsBoxesIntoFragments) {
  // The parser splits on box type and size and does not look inside, so one-letter payloads are
  // enough. They differ from each other so that a mixed-up moov, moof or mdat shows in the
  // comparison.
  const std::string ftyp = Box("ftyp", "isom");
  const std::string ftyp2 = Box("ftyp", "mp42");
  const std::string moov = Box("moov", "A");
  const std::string moov2 = Box("moov", "B");
  const std::string moof = Box("moof", "1");
  const std::string mdat = Box("mdat", "one");
  const std::string moof2 = Box("moof", "2");
  const std::string mdat2 = Box("mdat", "two");
  struct Want {
    std::string init{};
    std::string media{};
  };
  struct Case {
    const char* name{};
    std::string stream{};
    std::vector<Want> fragments{};
    // The types of the boxes that followed a moof in place of its mdat, in stream order.
    std::vector<std::string> warnings{};
    std::string error{};  // empty: success
  };
  // Where the stream ends decides the outcome: inside an ordinary box it is a normal end and the
  // partial box is dropped, but after a moof it is an error. The limit is 64 MiB, or 67108864
  // bytes, so a declared 60 MiB is accepted and simply runs out of data, while 0xFFFFFFFF is
  // refused. In "moof followed by moof" the second moof is used up as the unexpected box, so the
  // mdat after it has no partner and is skipped.
  const std::vector<Case> cases = {
      {"two fragments share the init segment",
       ftyp + moov + moof + mdat + moof2 + mdat2,
       {{ftyp + moov, moof + mdat}, {ftyp + moov, moof2 + mdat2}}},
      {"fragment before any init segment", moof + mdat + ftyp + moov + moof2 + mdat2,
       {{"", moof + mdat}, {ftyp + moov, moof2 + mdat2}}},
      {"ftyp replaces, moov appends", ftyp + moov + ftyp2 + moov + moov2 + moof + mdat,
       {{ftyp2 + moov + moov2, moof + mdat}}},
      {"other boxes are skipped", Box("styp") + ftyp + Box("free", "xx") + moov + Box("sidx", "s") + moof + mdat,
       {{ftyp + moov, moof + mdat}}},
      {"mdat without moof is skipped", ftyp + moov + mdat + moof2 + mdat2, {{ftyp + moov, moof2 + mdat2}}},
      {"moof followed by moof drops both", ftyp + moov + moof + moof2 + mdat2 + moof + mdat,
       {{ftyp + moov, moof + mdat}},
       {"moof"}},
      {"moof followed by free", moof + Box("free") + moof2 + mdat2, {{"", moof2 + mdat2}}, {"free"}},
      {"empty stream", "", {}},
      {"ends inside a header", ftyp + moov + moof + mdat + std::string("\0\0", 2), {{ftyp + moov, moof + mdat}}},
      {"ends inside a payload", ftyp + moov + moof + mdat + Box("free", "12345").substr(0, 10),
       {{ftyp + moov, moof + mdat}}},
      {"declared size far beyond the stream", ftyp + U32(60u << 20) + "mdat" + "short", {}},
      {"ends right after a moof", ftyp + moof, {}, {}, "failed to read mdat after moof: EOF"},
      {"ends inside the box after a moof", ftyp + moof + mdat.substr(0, 10), {}, {},
       "failed to read mdat after moof: failed to read box payload: unexpected EOF"},
      {"size 4", ftyp + U32(4) + "free", {}, {},
       "error reading fMP4 box from stream: invalid fMP4 box: size field less than 8"},
      {"size 0 (to the end)", U32(0) + "mdat" + "rest", {}, {},
       "error reading fMP4 box from stream: invalid fMP4 box: size field less than 8"},
      {"size 1 (64-bit size)", U32(1) + "mdat" + U64(24) + "payload!", {}, {},
       "error reading fMP4 box from stream: invalid fMP4 box: size field less than 8"},
      {"size beyond the limit", U32(0xFFFFFFFF) + "mdat" + "x", {}, {},
       "error reading fMP4 box from stream: invalid fMP4 box: size 4294967295 exceeds the limit of 67108864 "
       "bytes"},
      {"invalid size after a moof", moof + U32(3) + "mdat", {}, {},
       "failed to read mdat after moof: invalid fMP4 box: size field less than 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Consumed got = Consume(c.stream);
    if (c.error.empty()) {
      EXPECT_TRUE(got.status) << got.status.error().what();
    } else {
      ASSERT_FALSE(got.status);
      EXPECT_EQ(got.status.error().what(), c.error);
    }
    // The counts must match before the loop indexes both lists, hence an assertion that stops the
    // test.
    ASSERT_EQ(got.fragments.size(), c.fragments.size());
    for (std::size_t i = 0; i < c.fragments.size(); ++i) {
      EXPECT_EQ(Hex(got.fragments[i]->Init), Hex(c.fragments[i].init)) << i;
      EXPECT_EQ(Hex(got.fragments[i]->Media), Hex(c.fragments[i].media)) << i;
    }
    EXPECT_EQ(got.warnings, c.warnings);
  }
}

// The initialisation segment belongs to the parser and outlives a call, so a second stream holding
// just a moov extends the first one. A fragment already handed out must keep its own bytes, or a
// consumer still holding it would see its Init change.
TEST(FMP4Stream, KeepsTheInitSegmentAcrossCallsAndFragmentsKeepTheirOwn) {
  FMP4StreamParser parser(logging::Nop());
  const std::string ftyp = Box("ftyp", "isom");
  const std::string moov = Box("moov", "A");
  const std::string media = Box("moof", "1") + Box("mdat", "one");
  Consumed first = Consume(parser, ftyp + moov + media);
  ASSERT_TRUE(first.status);
  ASSERT_EQ(first.fragments.size(), 1u);
  Consumed second = Consume(parser, Box("moov", "B") + media);
  ASSERT_TRUE(second.status);
  ASSERT_EQ(second.fragments.size(), 1u);
  EXPECT_EQ(first.fragments[0]->Init, ftyp + moov);  // not changed by the later moov
  EXPECT_EQ(second.fragments[0]->Init, ftyp + moov + Box("moov", "B"));
  EXPECT_EQ(parser.InitBytes(), second.fragments[0]->Init);
}

// Two fragments are queued but the handler runs once, which shows that its error ends the stream
// at that point and comes back unwrapped. The same parser is then used again, after its failure,
// with a context cancelled before the call, and must deliver nothing.
TEST(FMP4Stream, HandlerErrorAndContextEndTheStream) {
  const std::string media = Box("moof", "1") + Box("mdat", "one");
  auto parser = NewFMP4StreamParser(logging::Nop());
  std::istringstream in(media + media);
  int calls = 0;
  auto s = parser->ConsumeStream(Context::Background(), in, [&](FragmentPtr) {
    ++calls;
    return Status(Fail("handler says no"));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "handler says no");
  EXPECT_EQ(calls, 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Consumed cancelled = Consume(*parser, media, ctx);
  ASSERT_FALSE(cancelled.status);
  EXPECT_TRUE(cancelled.status.error().is(core::ErrCanceled));
  EXPECT_TRUE(cancelled.fragments.empty());
}

TEST(FMP4Stream, ReadFailureOfTheStreamIsAnError) {
  // A stream buffer that fails after the first box.
  class FailingBuf : public std::streambuf {
   public:
    explicit FailingBuf(std::string first) : first_(std::move(first)) {
      // The read area points into first_, the member, and not into the moved-from parameter. The
      // stream gets the first box from it and calls underflow once those 12 bytes are used up.
      setg(first_.data(), first_.data(), first_.data() + first_.size());
    }

   protected:
    // std::istream catches the exception and sets its bad bit, which is how a failing read differs
    // from a plain end of stream. The test expects an error here, where an end of stream between
    // boxes would be a success.
    int_type underflow() override { throw std::runtime_error("disk on fire"); }

   private:
    std::string first_;
  };
  FailingBuf buf(Box("ftyp", "isom"));
  std::istream in(&buf);
  FMP4StreamParser parser(logging::Nop());
  auto s = parser.ConsumeStream(Context::Background(), in, [](FragmentPtr) { return Ok(); });
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().what(), HasSubstr("error reading fMP4 box from stream: failed to read from stream"));
}

// ---------------------------------------------------------------- track info

// When a sample or fragment falls due after its base: the decode-time
// difference over the timescale, none before the base, and the largest
// duration past what nanoseconds hold (a sanitizer report when it overflowed).
TEST(FMP4DecodeTime, OffsetsFromTheBaseHoldAtTheLargestDuration) {
  using namespace std::chrono_literals;
  // The first row is 3000 ticks at 90000 a second, a thirtieth of a second, cut to whole
  // nanoseconds: 33333333. In the row with 1 << 40 ticks at a timescale of 1, about 1.1e12 seconds
  // would need 1.1e21 nanoseconds, past the 9.2e18 a signed 64-bit count holds, so the result is
  // held at the maximum.
  const struct {
    std::uint64_t tfdt, base;
    std::uint32_t timescale;
    std::chrono::nanoseconds want;
  } cases[] = {
      {93000, 90000, 90000, 33'333'333ns},
      {3000, 0, 90000, 33'333'333ns},
      {48000, 0, 48000, 1s},
      {12000 + 512, 12000, 1024, 500ms},
      {3000, 0, 0, 33'333'333ns},  // a timescale of 0 reads as 90000
      {90000, 0, 0, 1s},
      {100, 200, 90000, 0ns},  // before the base: due at once
      {200, 200, 90000, 0ns},
      {std::uint64_t{1} << 40, 0, 1, std::chrono::nanoseconds::max()},
      {~std::uint64_t{0}, 0, 1, std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tfdt);
    EXPECT_EQ(DecodeTimeOffset(c.tfdt, c.base, c.timescale), c.want);
  }
}

// A track qualifies by its "vide" handler and an avc1 or avc3 entry, so HEVC and audio tracks
// before it are passed over. Its decoder configuration is optional: a missing or damaged one still
// yields the track, with empty parameter sets.
TEST(FMP4TrackInfo, FindsTheFirstH264VideoTrack) {
  const std::string avc1 = SampleEntry("avc1", AvcC(4, {kSPS}, {kPPS}));
  struct Case {
    const char* name{};
    std::string init{};
    std::uint32_t track_id{};
    std::uint32_t timescale{};
    int length_size{};
    std::vector<std::string> sps{};
    std::vector<std::string> pps{};
  };
  // A damaged avcC is dropped as a whole. Both broken records hold 0xFD, which would mean two-byte
  // lengths, yet the expected length size stays at the default 4. The first of them promises an
  // SPS of 9 bytes and has one; the second ends before its PPS count. In the last row the track is
  // found through its second sample entry.
  const std::vector<Case> cases = {
      {"one avc1 track", Box("ftyp", "isom") + Moov(Trak(1, 90000, "vide", avc1)), 1, 90000, 4, {kSPS}, {kPPS}},
      {"hevc track first", Moov(Trak(1, 1000, "vide", SampleEntry("hvc1", "")) + Trak(2, 30000, "vide", avc1)), 2,
       30000, 4, {kSPS}, {kPPS}},
      {"audio track first", Moov(Trak(1, 48000, "soun", avc1) + Trak(3, 600, "vide", avc1)), 3, 600, 4, {kSPS},
       {kPPS}},
      {"avc3 with two-byte lengths and two SPS",
       Moov(Trak(9, 25, "vide", SampleEntry("avc3", AvcC(2, {kSPS, "\x67\x42"}, {kPPS})))), 9, 25, 2,
       {kSPS, "\x67\x42"}, {kPPS}},
      {"version 1 headers", Moov(Trak(0x01020304, 0x0A0B0C0D, "vide", avc1, 1)), 0x01020304, 0x0A0B0C0D, 4, {kSPS},
       {kPPS}},
      {"avc1 without avcC", Moov(Trak(4, 1000, "vide", SampleEntry("avc1", Box("btrt", Zeros(12))))), 4, 1000, 4, {},
       {}},
      {"truncated avcC", Moov(Trak(5, 1000, "vide", SampleEntry("avc1", Box("avcC", std::string("\x01\x64\x00\x1f\xfd\xe1\x00\x09\x67", 9))))),
       5, 1000, 4, {}, {}},
      {"avcC without numPPS", Moov(Trak(6, 1000, "vide", SampleEntry("avc1", Box("avcC", std::string("\x01\x64\x00\x1f\xfd\xe0", 6))))),
       6, 1000, 4, {}, {}},
      {"bad first stsd entry, avc1 second",
       Moov(Box("trak", Tkhd(7) + Box("mdia", Mdhd(50) + Hdlr("vide") +
                                                  Box("minf", Box("stbl", FullBox("stsd", 0, 0,
                                                                                  U32(2) + SampleEntry("mp4v", "") +
                                                                                      avc1)))))),
       7, 50, 4, {kSPS}, {kPPS}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = ParseVideoTrackInfo(c.init);
    ASSERT_TRUE(info) << info.error().what();
    EXPECT_EQ(info->TrackID, c.track_id);
    EXPECT_EQ(info->Timescale, c.timescale);
    EXPECT_EQ(info->LengthSize, c.length_size);
    EXPECT_EQ(info->SPS, c.sps);
    EXPECT_EQ(info->PPS, c.pps);
  }
}

// A track with an unreadable tkhd, mdhd or hdlr is passed over like one of the wrong kind, so
// these cases end in the same "no H264 video track" error as a moov without tracks. A moov whose
// declared size exceeds the bytes given counts as not found.
TEST(FMP4TrackInfo, Errors) {
  const std::string avc1 = SampleEntry("avc1", AvcC(4, {kSPS}, {kPPS}));
  const std::string good = Trak(1, 1000, "vide", avc1);
  struct Case {
    const char* name{};
    std::string init{};
    const char* error{};
  };
  const std::vector<Case> cases = {
      {"empty", "", "moov box not found in init bytes"},
      {"no moov", Box("ftyp", "isom") + Box("free"), "moov box not found in init bytes"},
      {"moov larger than the bytes", Moov(good).substr(0, 40), "moov box not found in init bytes"},
      {"no tracks", Moov(""), "no H264 video track found in moov"},
      {"only audio", Moov(Trak(1, 1000, "soun", avc1)), "no H264 video track found in moov"},
      {"only hevc", Moov(Trak(1, 1000, "vide", SampleEntry("hvc1", ""))), "no H264 video track found in moov"},
      {"short hdlr", Moov(Box("trak", Tkhd(1) + Box("mdia", Mdhd(1) + Box("hdlr", std::string("\0\0\0\0vi", 6))))),
       "no H264 video track found in moov"},
      {"short tkhd",
       Moov(Box("trak", FullBox("tkhd", 0, 0, Zeros(4)) +
                            Box("mdia", Mdhd(1) + Hdlr("vide") +
                                            Box("minf", Box("stbl", FullBox("stsd", 0, 0, U32(1) + avc1)))))),
       "no H264 video track found in moov"},
      {"short mdhd",
       Moov(Box("trak", Tkhd(1) + Box("mdia", FullBox("mdhd", 1, 0, Zeros(8)) + Hdlr("vide") +
                                                  Box("minf", Box("stbl", FullBox("stsd", 0, 0, U32(1) + avc1)))))),
       "no H264 video track found in moov"},
      {"no stbl", Moov(Box("trak", Tkhd(1) + Box("mdia", Mdhd(1) + Hdlr("vide") + Box("minf")))),
       "no H264 video track found in moov"},
      {"sample entry shorter than its fields", Moov(Trak(1, 1000, "vide", Box("avc1", Zeros(10)))), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = ParseVideoTrackInfo(c.init);
    // The empty error marks the one row that succeeds: an avc1 entry of 10 bytes is too short to
    // hold child boxes, but its type still identifies the track, so the defaults apply.
    if (*c.error == '\0') {
      ASSERT_TRUE(info) << info.error().what();
      EXPECT_EQ(info->LengthSize, 4);
      continue;
    }
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().what(), c.error);
  }
}

// ---------------------------------------------------------------- samples

TEST(FMP4Samples, TrackIDOfTheFirstTrackFragment) {
  EXPECT_EQ(MediaFragmentTrackID(Moof(Box("traf", Tfhd(42))) + Box("mdat")).value(), 42u);
  struct Case {
    const char* name{};
    std::string media{};
    const char* error{};
  };
  // The rows fail one level deeper each time: moof, traf, tfhd, then the id itself. The short tfhd
  // has its version and flags but ends before the track id.
  const std::vector<Case> cases = {
      {"no moof", Box("mdat", "x"), "moof box not found in media bytes"},
      {"no traf", Moof("") + Box("mdat"), "traf box not found in moof"},
      {"no tfhd", Moof(Box("traf", Box("tfdt", Zeros(8)))), "tfhd box missing or too short"},
      {"short tfhd", Moof(Box("traf", Box("tfhd", Zeros(4)))), "tfhd box missing or too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = MediaFragmentTrackID(c.media);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().what(), c.error);
  }
}

// A trun with the data-offset flag, sizes and durations per sample.
std::string TrunWithOffset(std::uint32_t offset, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& samples,
                           std::uint32_t extra_flags = 0) {
  // The sample count and data offset come first, then the optional first-sample flags, then one
  // record per sample. This order is fixed by the box format, and a field may be present just when
  // its flag is set.
  std::string body = U32(static_cast<std::uint32_t>(samples.size())) + U32(offset);
  if (extra_flags & 0x4) {
    body += U32(0x02000000);
  }
  // Each record is duration, size and, with 0x800, a composition time offset. Per-sample flags
  // (0x400) would belong between the last two and are not written, so extra_flags must not contain
  // that bit.
  for (const auto& [duration, size] : samples) {
    body += U32(duration) + U32(size);
    if (extra_flags & 0x800) {
      body += U32(0);
    }
  }
  // 0x301 combines the data offset (0x1), per-sample durations (0x100) and per-sample sizes
  // (0x200), which are the fields written above in any case.
  return FullBox("trun", 0, 0x301 | extra_flags, body);
}

// A moof whose trun data offset points at the start of the mdat payload that
// directly follows it.
std::string MediaSegment(const std::string& before_trun, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& samples,
                         const std::string& data, std::uint32_t extra_flags = 0) {
  // The offset counts from the start of the moof and so depends on the moof's own size. A first
  // build with offset 0 measures it; the real value has the same width, so the size does not
  // change. With a bare Tfhd(1) and one sample the moof is 76 bytes, and adding 8 for the mdat
  // header gives 84.
  const std::string probe = Moof(Box("traf", before_trun + TrunWithOffset(0, samples, extra_flags)));
  const auto offset = static_cast<std::uint32_t>(probe.size() + 8);
  return Moof(Box("traf", before_trun + TrunWithOffset(offset, samples, extra_flags))) + Box("mdat", data);
}

// Sets both optional trun fields, so a reader that skips neither would take sizes from the wrong
// place. The base time of 1 << 40 needs the 64-bit tfdt. The second sample starts 512 ticks later,
// the first one's duration, and holds two NAL units that each get their own start code.
TEST(FMP4Samples, ExtractsSamplesAsAnnexB) {
  const std::string a = AvccSample("\x65\x88\x84");
  const std::string b = AvccSample("\x41\x9a") + AvccSample("\x06\x05");
  const std::string data = a + b;
  const std::string tfdt = FullBox("tfdt", 1, 0, U64(1ull << 40));
  const std::string media = MediaSegment(Tfhd(1) + tfdt, {{512, static_cast<std::uint32_t>(a.size())},
                                                           {256, static_cast<std::uint32_t>(b.size())}},
                                         data, 0x4 | 0x800);
  auto samples = ExtractSamplesFromMedia(media, 1, 4);
  ASSERT_TRUE(samples) << samples.error().what();
  ASSERT_EQ(samples->size(), 2u);
  EXPECT_EQ((*samples)[0].TFDT, 1ull << 40);
  EXPECT_EQ(Hex((*samples)[0].AnnexB), "00000001658884");
  EXPECT_EQ((*samples)[1].TFDT, (1ull << 40) + 512);
  EXPECT_EQ(Hex((*samples)[1].AnnexB), "00000001419a000000010605");
}

TEST(FMP4Samples, Cases) {
  const std::string s1 = AvccSample("\x65\x01");
  const std::string s2 = AvccSample("\x41\x02\x03");
  // n1 is 6 and n2 is 7: four bytes of length plus the NAL unit.
  const auto n1 = static_cast<std::uint32_t>(s1.size());
  const auto n2 = static_cast<std::uint32_t>(s2.size());
  struct Case {
    const char* name{};
    std::string media{};
    std::uint32_t track{};
    std::vector<std::pair<std::uint64_t, std::string>> samples{};  // decode time, Annex B hex
    std::string error{};
  };
  const std::string tfdt0 = FullBox("tfdt", 0, 0, U32(1000));
  // Running out of data ends the list quietly: a sample of 8 bytes with 7 left is dropped, and a
  // count of 0xFFFFFFFF yields the two samples that fit. A bad NAL length inside a sample fails
  // the whole call instead. Where the trun has no record for a sample, the tfhd defaults step in:
  // the second sample starts at 9, the first one's duration, and takes the default size of 6. The
  // offset 0xFFFFFFF0 is read as -16 and moved up to the start of the data.
  const std::vector<Case> cases = {
      {"tfdt v0", MediaSegment(Tfhd(1) + tfdt0, {{10, n1}, {10, n2}}, s1 + s2), 1,
       {{1000, "000000016501"}, {1010, "00000001410203"}}},
      {"no tfdt starts at 0", MediaSegment(Tfhd(1), {{10, n1}}, s1), 1, {{0, "000000016501"}}},
      {"unreadable tfdt starts at 0", MediaSegment(Tfhd(1) + FullBox("tfdt", 1, 0, U32(5)), {{10, n1}}, s1), 1,
       {{0, "000000016501"}}},
      {"sample past the mdat ends the list", MediaSegment(Tfhd(1), {{10, n1}, {10, n2 + 1}}, s1 + s2), 1,
       {{0, "000000016501"}}},
      {"size 0 ends the list", MediaSegment(Tfhd(1), {{10, n1}, {10, 0}, {10, n2}}, s1 + s2), 1,
       {{0, "000000016501"}}},
      {"second traf is the wanted track",
       Moof(Box("traf", Tfhd(1) + FullBox("trun", 0, 0x200, U32(1) + U32(n1))) +
            Box("traf", Tfhd(2) + FullBox("trun", 0, 0x200, U32(1) + U32(n2)))) +
           Box("mdat", s2),
       2, {{0, "00000001410203"}}},
      {"defaults from tfhd",
       Moof(Box("traf", Tfhd(3, 0x1 | 0x2 | 0x8 | 0x10, U64(0) + U32(1) + U32(7) + U32(n1)) +
                            FullBox("trun", 0, 0, U32(2)))) +
           Box("mdat", s1 + s1),
       3, {{0, "000000016501"}, {7, "000000016501"}}},
      {"records past the trun fall back to the defaults",
       Moof(Box("traf", Tfhd(3, 0x8 | 0x10, U32(5) + U32(n1)) + FullBox("trun", 0, 0x300, U32(2) + U32(9) + U32(n1)))) +
           Box("mdat", s1 + s1),
       3, {{0, "000000016501"}, {9, "000000016501"}}},
      {"negative data offset reads from the start",
       Moof(Box("traf", Tfhd(1) + FullBox("trun", 0, 0x201, U32(1) + U32(0xFFFFFFF0) + U32(n1)))) + Box("mdat", s1),
       1, {{0, "000000016501"}}},
      {"data offset beyond the mdat gives no samples",
       Moof(Box("traf", Tfhd(1) + FullBox("trun", 0, 0x201, U32(1) + U32(0x7FFFFFFF) + U32(n1)))) + Box("mdat", s1),
       1, {}},
      {"huge sample count ends with the data",
       Moof(Box("traf", Tfhd(1, 0x10, U32(n1)) + FullBox("trun", 0, 0, U32(0xFFFFFFFF)))) + Box("mdat", s1 + s1), 1,
       {{0, "000000016501"}, {0, "000000016501"}}},
      {"traf without trun is passed over", Moof(Box("traf", Tfhd(1))) + Box("mdat", s1), 1, {},
       "no traf found for track_id 1 in moof"},
      {"trun with offset flag too short is passed over",
       Moof(Box("traf", Tfhd(1) + FullBox("trun", 0, 1, U32(1)))) + Box("mdat", s1), 1, {},
       "no traf found for track_id 1 in moof"},
      {"other track only", MediaSegment(Tfhd(1), {{10, n1}}, s1), 2, {}, "no traf found for track_id 2 in moof"},
      {"no moof", Box("mdat", s1), 1, {}, "moof box not found in media bytes"},
      {"no mdat", Moof(Box("traf", Tfhd(1))), 1, {}, "mdat box not found in media bytes"},
      {"truncated NAL", MediaSegment(Tfhd(1), {{10, 6}}, U32(9) + "\x65\x01"), 1, {},
       "AVCC data truncated at NAL unit (pos=4 nalLen=9 avccLen=6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = ExtractSamplesFromMedia(c.media, c.track, 4);
    if (!c.error.empty()) {
      ASSERT_FALSE(samples);
      EXPECT_EQ(samples.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(samples) << samples.error().what();
    std::vector<std::pair<std::uint64_t, std::string>> got;
    for (const auto& s : *samples) {
      got.emplace_back(s.TFDT, Hex(s.AnnexB));
    }
    EXPECT_EQ(got, c.samples);
  }
}

// The length size is passed straight to the converter here, which allows values outside 1 to 4
// that the track reader does not produce; 0 and 5 must be refused.
TEST(FMP4Samples, ConvertAVCCToAnnexB) {
  struct Case {
    std::string in{};
    int length_size{};
    std::string out_hex{};
    std::string error{};
  };
  // Input that already begins with a start code comes back unchanged, whatever the length size: 00
  // 00 01 65 88 read with four-byte lengths would claim 357 bytes. A unit of length zero is left
  // out, so 00 02 aa bb 00 00 00 01 cc with two-byte lengths gives two units, not three. One
  // leftover byte is too short for a two-byte length and is an error.
  const std::vector<Case> cases = {
      {std::string("\0\0\0\x02\x65\x88", 6), 4, "000000016588", ""},
      {std::string("\0\0\0\x05\x65\x88", 6), 4, "", "AVCC data truncated at NAL unit (pos=4 nalLen=5 avccLen=6)"},
      {std::string("\0\0\x01\x65\x88", 5), 4, "0000016588", ""},
      {std::string("\0\0\0\x01\x65", 5), 2, "0000000165", ""},
      {std::string("\x00\x02\xaa\xbb\x00\x00\x00\x01\xcc", 9), 2, "00000001aabb00000001cc", ""},
      {std::string("\x02\xaa\xbb\x00\x01\xcc", 6), 1, "00000001aabb00000001cc", ""},
      {std::string("\x00\x00\x02\xaa\xbb", 5), 3, "00000001aabb", ""},
      {std::string("\x00\x02\xaa\xbb\x00", 5), 2, "", "AVCC data truncated at length field"},
      {"", 4, "", ""},
      {"\x01\x02", 0, "", "unsupported AVCC length size: 0"},
      {"\x01\x02", 5, "", "unsupported AVCC length size: 5"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    auto out = internal::convertAVCCToAnnexB(c.in, c.length_size);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().what();
    EXPECT_EQ(Hex(*out), c.out_hex);
  }
}

// A size of 7 cannot cover the 8-byte header, so the walk has no way to find the next box and
// stops; the valid "dddd" behind it is not reported. A size past the end, or fewer bytes left than
// a header needs, ends it in the same way.
TEST(FMP4Boxes, WalkStopsAtInvalidSizes) {
  const std::string bytes = Box("aaaa") + Box("bbbb", "x") + U32(7) + "cccc" + Box("dddd");
  EXPECT_THAT(TopLevel(bytes), ElementsAre("aaaa", "bbbb"));
  EXPECT_THAT(TopLevel(Box("aaaa") + U32(100) + "bbbb"), ElementsAre("aaaa"));
  EXPECT_THAT(TopLevel(Box("aaaa") + std::string("\0\0\0", 3)), ElementsAre("aaaa"));
  std::vector<std::string> seen;
  // A start offset past the end must visit nothing and not read out of range.
  internal::walkBoxes(Box("aaaa"), 1000, [&](std::string_view type, std::string_view) {
    seen.emplace_back(type);
    return false;
  });
  EXPECT_THAT(seen, IsEmpty());
  // The search starts at 8 to step over the moov's own header, and the result is the whole child
  // box with its header, not just its payload.
  EXPECT_EQ(internal::findChildBox(Box("moov", Box("free") + Box("trak", "t")), 8, "trak"), Box("trak", "t"));
}

// ---------------------------------------------------------------- the fragment payload

TEST(FMP4Fragment, Forms) {
  // The media bytes are 00 FF: a zero byte that would cut a C string short and a byte that is not
  // valid UTF-8. They show that each form carries binary data intact.
  const Fragment f("init", std::string("\x00\xff", 2));
  EXPECT_EQ(f.MarshalRaw().value(), std::string("init\x00\xff", 6));
  EXPECT_EQ(Fragment("", "media").MarshalRaw().value(), "media");

  auto json_bytes = types::JSONPayloadCodec->Marshal(
      types::PayloadValue(std::shared_ptr<const types::PayloadObject>(std::make_shared<Fragment>(f))));
  ASSERT_TRUE(json_bytes);
  EXPECT_EQ(json::parse(*json_bytes), json::parse(R"({"init": "aW5pdA==", "media": "AP8="})"));
  auto empty = types::JSONPayloadCodec->Marshal(
      types::PayloadValue(std::shared_ptr<const types::PayloadObject>(std::make_shared<Fragment>())));
  ASSERT_TRUE(empty);
  // Empty fields become null rather than an empty string, and both keys are still present.
  EXPECT_EQ(json::parse(*empty), json::parse(R"({"init": null, "media": null})"));

  auto cbor_bytes = types::CBORPayloadCodec->Marshal(
      types::PayloadValue(std::shared_ptr<const types::PayloadObject>(std::make_shared<Fragment>(f))));
  ASSERT_TRUE(cbor_bytes);
  types::PayloadValue decoded;
  ASSERT_TRUE(types::CBORPayloadCodec->Unmarshal(*cbor_bytes, &decoded));
  const json& tree = std::get<json>(decoded);
  // CBOR has a byte string type, so the media arrives as binary and needs no base64 decoding,
  // unlike in the JSON form.
  ASSERT_TRUE(tree["media"].is_binary());
  EXPECT_THAT(tree["media"].get_binary(), ElementsAre(0x00, 0xff));
}

// Separates no fragment from an empty one. No value or null succeeds with a null pointer, while a
// map without usable fields gives a fragment whose segments are empty. Unknown keys such as
// "other" are ignored.
TEST(FMP4Fragment, FromInterface) {
  auto parse = [](std::string_view text) { return types::PayloadValue(json::parse(text)); };
  struct Case {
    const char* name{};
    types::PayloadValue value{};
    // Set when the call should succeed and yet return a null pointer; init and media are then not
    // compared.
    bool none{};
    std::string init{};
    std::string media{};
    std::string error{};
  };
  const std::vector<Case> cases = {
      {"nothing", types::PayloadValue(), true},
      {"null", parse("null"), true},
      {"map", parse(R"({"init": "aW5pdA==", "media": "AP8=", "other": 1})"), false, "init", std::string("\0\xff", 2)},
      {"null and absent fields", parse(R"({"init": null})"), false, "", ""},
      {"init a number", parse(R"({"init": 5})"), false, "", "", "init: field \"init\" is not a string: number"},
      {"media bad base64", parse(R"({"media": "A"})"), false, "", "",
       "media: field \"media\" base64 decode: illegal base64 data at input byte 0"},
      {"number", parse("3"), false, "", "", "expected map[string]any, got number"},
      {"list", parse("[1]"), false, "", "", "expected map[string]any, got array"},
      {"bytes", types::PayloadValue(types::Bytes("xyz")), false, "", "", "expected map[string]any, got bytes"},
      {"object", types::PayloadValue(std::shared_ptr<const types::PayloadObject>(std::make_shared<Fragment>("i", "m"))),
       false, "i", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = FragmentFromInterface(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(f) << f.error().what();
    // This has to come before the field checks, because a successful result may hold a null
    // pointer that must not be dereferenced.
    if (c.none) {
      EXPECT_EQ(*f, nullptr);
      continue;
    }
    ASSERT_NE(*f, nullptr);
    EXPECT_EQ((*f)->Init, c.init);
    EXPECT_EQ((*f)->Media, c.media);
  }
}

}  // namespace
}  // namespace tarvo::mp4
