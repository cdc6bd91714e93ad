/*
 * Feeds byte streams to both machines and compares what reaches a Recorder with the frames that
 * went in. Rig ties a machine to its recorder and to a log kept in memory, so a test can check
 * both which frames came out and why one was dropped. Generated streams are cut into reads in
 * several ways, since a machine must carry its state from one read to the next. For u-blox streams
 * gpsd's tools give a second, independent opinion. The hand-built cases mostly put a good frame
 * after a bad one to show that the machine recovers.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/logging/memory_output.h"
#include "internal/gnss/framing.h"
#include "internal/gnss/framing_test_util.h"
#include "testing/gnss/gnss_test_util.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::gnss {
namespace {

using nlohmann::json;
using testutil::Bytes;
using testutil::Recorder;

// A machine of either kind with a recorder and a logger that keeps its lines.
struct Rig {
  // The default level records trace lines too; tests with long streams pass a higher one so that
  // lines about single bytes or frames are not kept.
  explicit Rig(bool septentrio, logging::Severity level = logging::Severity::kTrace)
      : out(std::make_shared<logging::MemoryOutput>()),
        log(logging::Nop().with_output(out).with_level(level)) {
    if (septentrio) {
      machine = std::make_unique<SeptentrioMachine>(log, recorder);
    } else {
      machine = std::make_unique<UbloxMachine>(log, recorder);
    }
  }
  void Feed(const std::vector<std::uint8_t>& bytes) { machine->Process(bytes); }
  // Counts only what the rig's level let through, so the level must admit the message being looked
  // for.
  std::size_t Lines(std::string_view msg) const { return testing::LogEntriesWith(*out, msg).size(); }

  // Declared before log, whose initializer uses it; members are built in the order of declaration.
  std::shared_ptr<logging::MemoryOutput> out;
  logging::Logger log;
  Recorder recorder;
  // Declared last and so destroyed first: the machine holds a reference to recorder, which must
  // outlive it. For the same reason a Rig must stay where it was built.
  std::unique_ptr<Machine> machine;
};

std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

// Every frame of a generated stream, in order, whether the stream comes in
// one read, one byte per read or in random pieces; each frame's bytes are
// the stream's own and its record holds what the frame was packed from.
void CheckGeneratedStream(const std::string& kind) {
  testing::TempDir dir;
  const auto generated = testing::gnss::Generate(kind, dir.path());
  // An empty stream would make the loops below pass without testing anything, so a generator that
  // failed to run has to stop the test here.
  ASSERT_FALSE(generated.bytes.empty()) << "testing/gnss/gnss_frames.py did not run";
  ASSERT_TRUE(generated.frames.is_array());
  // A fixed seed gives the same pieces on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const int split : {0, 1, 2}) {
    SCOPED_TRACE(split == 0 ? "one read" : split == 1 ? "one byte per read" : "random reads");
    Rig rig(kind == "septentrio", logging::Severity::kInfo);
    const std::span<const std::uint8_t> all(generated.bytes);
    std::size_t at = 0;
    while (at < all.size()) {
      // Random reads are 1 to 97 bytes long, never 0, so the loop always advances; the next line
      // trims the last one to what is left.
      std::size_t n = split == 0 ? all.size() : split == 1 ? 1 : 1 + random() % 97;
      n = std::min(n, all.size() - at);
      rig.machine->Process(all.subspan(at, n));
      at += n;
    }
    const auto& seen = rig.recorder.seen;
    // Must be an ASSERT: the loop indexes generated.frames by the positions in seen.
    ASSERT_EQ(seen.size(), generated.frames.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const json& want = generated.frames[i];
      SCOPED_TRACE(want.dump());
      EXPECT_EQ(seen[i].kind, want["kind"].get<std::string>());
      EXPECT_EQ(seen[i].name, want["name"].get<std::string>());
      const auto offset = want["offset"].get<std::size_t>();
      const auto length = want["length"].get<std::size_t>();
      // The expected bytes are cut from the stream itself at the generator's offset, which catches
      // a frame that starts or ends one byte off even when its record looks right.
      EXPECT_EQ(seen[i].bytes, std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(offset),
                                                         all.begin() + static_cast<std::ptrdiff_t>(offset + length)));
      // The generator gives data or a prefix only for some frames; the others are compared by
      // kind, name and bytes.
      if (want.contains("data")) {
        ASSERT_TRUE(seen[i].record.is_object()) << "handed on raw only";
        EXPECT_EQ(seen[i].record["data"], want["data"]);
      }
      if (want.contains("prefix")) {
        EXPECT_EQ(seen[i].record["id"], want["prefix"]);
      }
      if (want["kind"] == "sbf") {
        EXPECT_EQ(seen[i].record["header"]["length"], length);
        EXPECT_EQ(seen[i].record["timestamp"]["wnc"], 2300);
      }
    }
    // Both messages are counted because the helper serves both machines. A false start inside a
    // good stream would show up here.
    EXPECT_EQ(rig.Lines("verification failed for SBF message") + rig.Lines("verification failed for UBX message"), 0U);
  }
}

TEST(GnssFraming, EverySeptentrioFrameOfAGeneratedStreamInAnySplit) { CheckGeneratedStream("septentrio"); }
TEST(GnssFraming, EveryUbloxFrameOfAGeneratedStreamInAnySplit) { CheckGeneratedStream("ublox"); }

// The packets gpsd's packet lexer finds in a file, as "type/length": UBX is
// its type 11, NMEA 1, RTCM v3 18.
std::vector<std::string> GpsdsPackets(const std::string& path) {
  // The path goes to a shell in single quotes, so it must not contain one itself.
  const auto lexed = testing::gnss::Run("gpscat -p -t '" + path + "' 2>/dev/null");
  EXPECT_TRUE(lexed.ok) << "gpscat (gpsd-clients, scripts/install-deps) did not run";
  std::vector<std::string> theirs;
  std::istringstream lines(lexed.out);
  for (std::string line; std::getline(lines, line);) {
    // Takes the type from before " (" and the length from between "(" and "@". A line starting "11
    // (100@0):" has open = 2 and at = 7, so three characters are cut from position 4 and the
    // result is "11/100". Lines of another shape are skipped.
    const auto open = line.find(" (");
    const auto at = line.find('@');
    if (open != std::string::npos && at != std::string::npos && at > open && line.find(':') > at) {
      theirs.push_back(line.substr(0, open) + "/" + line.substr(open + 2, at - open - 2));
    }
  }
  return theirs;
}

// gpsd's packet lexer, which shares nothing with ours, frames the u-blox
// stream into the same packets.
TEST(GnssFraming, GpsdsLexerFindsTheSameFramesInTheUbloxStream) {
  testing::TempDir dir;
  const auto generated = testing::gnss::Generate("ublox", dir.path());
  ASSERT_FALSE(generated.bytes.empty());
  const std::vector<std::string> theirs = GpsdsPackets(dir.path() + "/ublox.bin");
  std::vector<std::string> ours;
  for (const auto& f : generated.frames) {
    const std::string kind = f["kind"];
    // Any kind other than ubx and nmea is taken as RTCM, which holds for the frames of a u-blox
    // stream.
    const std::string type = kind == "ubx" ? "11" : kind == "nmea" ? "1" : "18";
    ours.push_back(type + "/" + std::to_string(f["length"].get<std::size_t>()));
  }
  EXPECT_EQ(theirs, ours);

  // And gpsd's decoder reads the generated RTCM v3 frame as the station
  // record it was made as.
  for (const auto& f : generated.frames) {
    // A frame of 6 bytes is an RTCM frame without payload, so there is no message in it to decode.
    if (f["kind"] == "rtcm" && f["length"].get<std::size_t>() > 6) {
      // tail counts bytes from 1, hence the offset plus 1; head then cuts the stream at the
      // frame's end, so gpsdecode sees this one frame.
      const auto decoded = testing::gnss::Run(
          "tail -c +" + std::to_string(f["offset"].get<std::size_t>() + 1) + " '" + dir.path() +
          "/ublox.bin' | head -c " + std::to_string(f["length"].get<std::size_t>()) + " | gpsdecode -j");
      ASSERT_TRUE(decoded.ok);
      EXPECT_NE(decoded.out.find("\"type\":1005"), std::string::npos) << decoded.out;
      break;
    }
  }
}

// A UBX header whose length field is false (here the largest there is, with
// a checksum that does not match) must not swallow the frames after it: the
// completion count is compared in 16 bits, so 65,535 + 8 comes round to 7
// and the false message ends at its seventh byte. gpsd's lexer loses none of
// the frames after it either.
TEST(GnssFraming, AFalseLongUbxLengthLosesNoFrameAfterIt) {
  // The false message takes the first seven bytes. The eighth, a zero, then falls between frames
  // and is skipped.
  const std::vector<std::uint8_t> false_header = {0xb5, 0x62, 0x01, 0x07, 0xff, 0xff, 0x00, 0x00};
  std::vector<std::vector<std::uint8_t>> good;
  for (int i = 0; i < 200; ++i) {
    // Messages of 10 and 100 bytes alternate, 11,000 bytes in all. That is far less than 65,535,
    // so a machine that waited for the claimed length would hand on none of them. The payload byte
    // i makes the long messages differ, so a lost or swapped one is noticed.
    good.push_back(i % 2 == 0 ? testutil::UbxOf(0x05, 0x01, {0x06, 0x8a})
                              : testutil::UbxOf(0x01, 0x07, std::vector<std::uint8_t>(92, std::uint8_t(i))));
  }
  std::vector<std::uint8_t> stream = false_header;
  std::vector<std::string> want;
  for (const auto& g : good) {
    stream.insert(stream.end(), g.begin(), g.end());
    want.push_back("11/" + std::to_string(g.size()));
  }
  testing::TempDir dir;
  testing::WriteFile(dir.path() + "/false-length.bin", std::string(stream.begin(), stream.end()));
  std::vector<std::string> theirs;
  for (const auto& p : GpsdsPackets(dir.path() + "/false-length.bin")) {
    // Only UBX packets are compared, so whatever gpsd reports for the false header under another
    // type doesn't count.
    if (p.starts_with("11/")) {
      theirs.push_back(p);
    }
  }
  EXPECT_EQ(theirs, want) << "gpsd's lexer";

  Rig rig(false, logging::Severity::kInfo);
  rig.Feed(stream);
  ASSERT_EQ(rig.recorder.seen.size(), good.size());
  for (std::size_t i = 0; i < good.size(); ++i) {
    EXPECT_EQ(rig.recorder.seen[i].bytes, good[i]) << "frame " << i;
  }
  // One failure, for the false header; a second would mean that a good message was cut up as well.
  EXPECT_EQ(rig.Lines("verification failed for UBX message"), 1U);
}

TEST(GnssFraming, SeptentrioEdgeCases) {
  // The good block that follows most of the bad input below: 14 bytes of header and time stamp and
  // 82 of body make 96, a multiple of 4, so no padding is needed.
  const auto pvt = testutil::SbfBlockOf(4007, 2, std::vector<std::uint8_t>(82, 0));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stream;
    std::vector<std::string> frames;  // kind/name of each frame handed on
    const char* line;                 // a log message that must appear once
  };
  // Keeps the eight header bytes of the good block and overwrites the length. The CRC no longer
  // matches, but the length is refused before any CRC is computed.
  auto block_with_length = [&](std::uint16_t length) {
    auto b = pvt;
    b.resize(8);
    testutil::Put16(b, 6, length);
    return b;
  };
  auto bad_crc = pvt;
  // Byte 20 lies in the body, so the header and its length stay good and only the CRC comparison
  // can fail.
  bad_crc[20] ^= 0xff;
  const std::vector<Case> cases = {
      {"$T drops, and its bytes until the next start are unexpected", Concat({Bytes("$TEST"), pvt}),
       {"sbf/pvtgeodetic"}, nullptr},
      {"a length of 18 is refused at the eighth byte", Concat({block_with_length(18), pvt}), {"sbf/pvtgeodetic"},
       "block length is not a multiple of 4"},
      {"a length of 8 is refused at once, not after 65,536 more bytes", Concat({block_with_length(8), pvt}),
       {"sbf/pvtgeodetic"}, "block length is too short"},
      {"a length of 12 likewise", Concat({block_with_length(12), pvt}), {"sbf/pvtgeodetic"},
       "block length is too short"},
      {"a bad CRC drops the block only", Concat({bad_crc, pvt}), {"sbf/pvtgeodetic"},
       "verification failed for SBF message"},
      {"a block too short for its fields goes on raw only", testutil::SbfBlockOf(4007, 0, {}),
       {"sbf/pvtgeodetic"}, "SBF block too short for its fields"},
      {"a rejected NMEA sentence still goes on raw", Concat({Bytes("$GPGGA,1,2*00\r\n"), pvt}),
       {"nmea/GPGGA", "sbf/pvtgeodetic"}, "error occurred parsing NMEA sentence"},
      {"RTCM frames of payload 0 and 1023", Concat({testutil::RtcmOf(0), testutil::RtcmOf(1023), pvt}),
       {"rtcm/rtcm", "rtcm/rtcm", "sbf/pvtgeodetic"}, nullptr},
      {"the two-part ldi reply is handed on once, whole",
       Concat({Bytes("$R; ldi, DSK1\r\n  list\r\n---->"), Bytes("$-- more\r\n\nCOM1>"), pvt}),
       {"reply/ldi", "sbf/pvtgeodetic"}, nullptr},
      {"lstDiskInfo with blanks around the word", Bytes("$R; lstDiskInfo , DSK1\r\n\nUSB2>"), {"reply/ldi"},
       nullptr},
      {"the same reply to another command is dropped",
       Concat({Bytes("$R; setPVTMode, Static\r\n---->"), Bytes("$-- more\r\n\nCOM1>"), pvt}), {"sbf/pvtgeodetic"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each stream is sent whole and then byte by byte, with a new rig each time so that the log
    // counts start from zero.
    for (const bool bytewise : {false, true}) {
      Rig rig(true);
      if (bytewise) {
        for (const auto b : c.stream) {
          rig.machine->Process(std::span<const std::uint8_t>(&b, 1));
        }
      } else {
        rig.Feed(c.stream);
      }
      std::vector<std::string> got;
      for (const auto& s : rig.recorder.seen) {
        got.push_back(s.kind + "/" + s.name);
      }
      EXPECT_EQ(got, c.frames);
      // A null line means that the case expects no particular message, not that the log must be
      // empty.
      if (c.line != nullptr) {
        EXPECT_EQ(rig.Lines(c.line), 1U);
      }
    }
  }
  // The reply handed on holds both parts, headers and prompt included.
  Rig rig(true);
  rig.Feed(Concat({Bytes("$R; ldi, DSK1\r\n  list\r\n---->"), Bytes("$-- more\r\n\nCOM1>")}));
  ASSERT_EQ(rig.recorder.seen.size(), 1U);
  // The parts are joined with nothing between them, in the order they came.
  EXPECT_EQ(rig.recorder.seen[0].bytes, Bytes("$R; ldi, DSK1\r\n  list\r\n---->$-- more\r\n\nCOM1>"));
}

TEST(GnssFraming, UnexpectedBytesAreLoggedAtTheirLevelWithTheByte) {
  for (const bool septentrio : {true, false}) {
    SCOPED_TRACE(septentrio ? "septentrio" : "u-blox");
    // The two machines report a stray byte at different severities, Septentrio at debug and u-blox
    // at trace, so the rig is set to exactly the level under test.
    const auto level = septentrio ? logging::Severity::kDebug : logging::Severity::kTrace;
    Rig rig(septentrio, level);
    rig.Feed(Bytes("ab"));
    const auto lines = testing::LogEntries(*rig.out);
    // One line for each stray byte: neither 'a' nor 'b' starts a frame.
    ASSERT_EQ(lines.size(), 2U);
    // The message itself is empty; the text is in the error field, and the byte is logged as a
    // number, 97 for 'a'.
    EXPECT_EQ(lines[0]["err"], "unexpected byte delimiter");
    EXPECT_EQ(lines[0]["byte"], 'a');
    EXPECT_EQ(lines[0]["level"], septentrio ? "debug" : "trace");
    // One level up, nothing is written.
    Rig quiet(septentrio, septentrio ? logging::Severity::kInfo : logging::Severity::kDebug);
    quiet.Feed(Bytes("ab"));
    EXPECT_TRUE(quiet.out->lines().empty());
  }
}

TEST(GnssFraming, UbloxEdgeCases) {
  const auto ack = testutil::UbxOf(0x05, 0x01, {0x06, 0x8a});
  auto bad = ack;
  // Flips one bit of the last checksum byte, leaving length and payload as they were, so the
  // message is gathered in full and then refused.
  bad.back() ^= 0x01;
  // The payload announces three satellites but holds 12 bytes after its first eight, enough for
  // one. The checksum is good, so the message reaches the decoder and fails there.
  const auto sat_outrunning = testutil::UbxOf(0x01, 0x35, {0, 0, 0, 0, 1, 3, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stream;
    std::vector<std::string> frames;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"payload length 0 completes at 8 bytes", Concat({testutil::UbxOf(0x06, 0x8c, {}), ack}),
       {"ubx/6_140", "ubx/ackack"}, nullptr},
      {"an acknowledgement followed at once by RTCM", Concat({ack, testutil::RtcmOf(19), ack}),
       {"ubx/ackack", "rtcm/rtcm", "ubx/ackack"}, nullptr},
      {"0xB5 not followed by 0x62 is dropped with its second byte", Concat({Bytes("\xb5\xb5"), ack}),
       {"ubx/ackack"}, nullptr},
      {"a bad checksum drops the message only", Concat({bad, ack}), {"ubx/ackack"},
       "verification failed for UBX message"},
      {"NAV-SAT whose satellites outrun its payload goes on raw only", sat_outrunning, {"ubx/navsat"},
       "UBX message too short for its fields"},
      {"an NMEA sentence between messages", Concat({ack, Bytes("$GNTXT,01,01,02,hello*5C\r\n"), ack}),
       {"ubx/ackack", "nmea/GNTXT", "ubx/ackack"}, nullptr},
      // Lengths whose total wraps below the header's size end the message
      // as soon as the count meets them: 65,534 at the sixth byte, 65,535 at
      // the seventh.
      {"a false length of 65,534 ends at the header", Concat({{0xb5, 0x62, 0x01, 0x07, 0xfe, 0xff}, ack}),
       {"ubx/ackack"}, "verification failed for UBX message"},
      {"a false length of 65,535 ends one byte after it", Concat({{0xb5, 0x62, 0x01, 0x07, 0xff, 0xff, 0x00}, ack}),
       {"ubx/ackack"}, "verification failed for UBX message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(false);
    // Sent a byte at a time, so that a message completing on its sixth or seventh byte does so at
    // the end of a read, with the next frame still to come.
    for (const auto b : c.stream) {
      rig.machine->Process(std::span<const std::uint8_t>(&b, 1));
    }
    std::vector<std::string> got;
    for (const auto& s : rig.recorder.seen) {
      got.push_back(s.kind + "/" + s.name);
    }
    EXPECT_EQ(got, c.frames);
    if (c.line != nullptr) {
      EXPECT_EQ(rig.Lines(c.line), 1U);
    }
  }
}

// A "$" followed by binary data, or a reply that never reaches its prompt,
// is dropped at its cap with one line, and the next frame is found.
TEST(GnssFraming, GatheringIsBoundedAndTheNextFrameFound) {
  const auto pvt = testutil::SbfBlockOf(4007, 2, std::vector<std::uint8_t>(82, 0));
  {
    Rig rig(true);
    std::vector<std::uint8_t> endless = Bytes("$G");
    // Makes 4,196 bytes in total. The first 4,096 are gathered, the next one triggers the drop,
    // and the remaining 99 are skipped because 'x' starts no frame.
    endless.resize(kMaxNmeaSentence + 100, 'x');
    rig.Feed(Concat({endless, pvt}));
    EXPECT_EQ(rig.Lines("NMEA sentence longer than 4096 bytes; dropped"), 1U);
    ASSERT_EQ(rig.recorder.seen.size(), 1U);
    EXPECT_EQ(rig.recorder.seen[0].name, "pvtgeodetic");
  }
  {
    // The info level leaves out the debug line that each byte skipped after the drop would
    // otherwise write.
    Rig rig(true, logging::Severity::kInfo);
    std::vector<std::uint8_t> part = Bytes("$R; ldi, DSK1\r\n");
    // resize keeps the "$R; ldi" opening and fills up to 64 KiB, so each part starts as a reply of
    // its own.
    part.resize(64 * 1024, 'f');
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 20; ++i) {  // 20 parts of 64 KiB: past the 1 MiB cap
      stream.insert(stream.end(), part.begin(), part.end());
      // This ending saves the part in reply_ and begins another, so the cap is tested on the sum
      // of the parts rather than on a single frame.
      const auto more = Bytes("---->");
      stream.insert(stream.end(), more.begin(), more.end());
    }
    rig.Feed(Concat({stream, pvt}));
    // Each part is 65,541 bytes. Fifteen make 983,115, and the sixteenth would make 1,048,656, so
    // the drop comes inside it. The four parts after it are gathered afresh and stay well below
    // the cap, hence a single line.
    EXPECT_EQ(rig.Lines("command reply longer than 1048576 bytes; dropped"), 1U);
    // back() on an empty vector is undefined, so the test has to stop here if nothing was handed
    // on.
    ASSERT_FALSE(rig.recorder.seen.empty());
    EXPECT_EQ(rig.recorder.seen.back().name, "pvtgeodetic");
  }
}

}  // namespace
}  // namespace tarvo::gnss
