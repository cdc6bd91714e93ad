// A u-blox receiver's stream (NAV-SAT with 40 satellites, NAV-HPPOSLLH,
// NAV-DOP, NMEA GGA and RMC sentences, RTCM 1077 frames) framed and decoded
// into records by the u-blox machine, beside the bare check pass over the
// same bytes: the UBX Fletcher sums, the NMEA checksums and the RTCM
// CRC-24Q, at offsets known in advance. Both are warmed up untimed and take
// turns at going first.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "internal/gnss/framing.h"
#include "internal/gnss/framing_test_util.h"

namespace {

namespace gnss = tarvo::gnss;
namespace testutil = tarvo::gnss::testutil;

// Locates one frame by its position in Stream::bytes. An offset stays valid while that vector
// grows, which a pointer would not.
struct Frame {
  char kind;  // 'u' UBX, 'n' NMEA, 'r' RTCM
  std::size_t offset;
  std::size_t length;
};

// Works bit by bit, highest bit first, in a 24-bit register. Each byte enters at bits 16 to 23;
// when a shift carries a one into bit 24, the XOR with the polynomial, whose own bit 24 is set,
// clears it again.
std::uint32_t Crc24q(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  for (const auto b : bytes) {
    crc ^= static_cast<std::uint32_t>(b) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) {
        crc ^= 0x1864CFB;
      }
    }
  }
  return crc & 0xFFFFFF;
}

// The checksum is the XOR of the characters between '$' and '*', both excluded, written as two
// uppercase hex digits: a sum of 0x4A becomes "4A".
std::vector<std::uint8_t> Nmea(const std::string& body) {
  std::uint8_t sum = 0;
  for (const char ch : body) {
    sum ^= static_cast<std::uint8_t>(ch);
  }
  static const char* hex = "0123456789ABCDEF";
  const std::string s = "$" + body + "*" + hex[sum >> 4] + hex[sum & 15] + "\r\n";
  return {s.begin(), s.end()};
}

// The header's length field is 0xc8, the 200 payload bytes that follow. The CRC covers header and
// payload, 203 bytes, and is appended high byte first, for a frame of 206 bytes.
std::vector<std::uint8_t> Rtcm1077() {
  std::vector<std::uint8_t> f = {0xd3, 0x00, 0xc8};
  for (int i = 0; i < 200; ++i) {
    f.push_back(static_cast<std::uint8_t>(i * 37));
  }
  // 1077 is 0x435: 0x43 carries its upper eight bits and the high nibble of 0x50 the last four.
  // Both bytes must be in place before the CRC is taken.
  f[3] = 0x43;  // message number 1077 in the first 12 bits
  f[4] = 0x50;
  const auto crc = Crc24q(f);
  f.push_back(static_cast<std::uint8_t>(crc >> 16));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc));
  return f;
}

// The frames lie in stream order and cover the bytes without gaps, so their number is also the
// number a complete decode must reach.
struct Stream {
  std::vector<std::uint8_t> bytes;
  std::vector<Frame> frames;
};

Stream MakeStream(int epochs) {
  // The sixth byte is the satellite count and must agree with the 40 blocks of 12 bytes appended
  // below: 8 + 40 * 12 = 488 payload bytes.
  std::vector<std::uint8_t> sat = {0, 0, 0, 0, 1, 40, 0, 0};
  for (int i = 0; i < 40; ++i) {
    sat.insert(sat.end(), {static_cast<std::uint8_t>(i % 7), static_cast<std::uint8_t>(i + 1), 40, 30, 100, 0, 0xf1,
                           0xff, 0x1f, 0, 0, 0});
  }
  const auto nav_sat = testutil::UbxOf(0x01, 0x35, sat);
  const auto hp = testutil::UbxOf(0x01, 0x14, std::vector<std::uint8_t>(36, 7));
  const auto dop = testutil::UbxOf(0x01, 0x04, std::vector<std::uint8_t>(18, 9));
  const auto gga = Nmea("GPGGA,153824.00,4916.4500,N,12311.1200,W,1,08,0.9,545.4,M,46.9,M,,");
  const auto rmc = Nmea("GNRMC,153824.00,A,4916.45,N,12311.12,W,0.5,54.7,281226,,,A");
  const auto rtcm = Rtcm1077();
  Stream s;
  auto add = [&](char kind, const std::vector<std::uint8_t>& f) {
    // The offset is the size before the insertion, so the frame has to be recorded first.
    s.frames.push_back({kind, s.bytes.size(), f.size()});
    s.bytes.insert(s.bytes.end(), f.begin(), f.end());
  };
  for (int i = 0; i < epochs; ++i) {
    add('u', nav_sat);
    add('u', hp);
    add('u', dop);
    add('n', gga);
    add('n', rmc);
    add('r', rtcm);
  }
  return s;
}

// A UBX or NMEA frame counts only if it came with a decoded record, so one that was framed but not
// decoded shows up as missing. RTCM frames count whether or not they bring JSON.
class Counter : public gnss::FrameConsumer {
 public:
  void OnSbf(const gnss::SbfBlock&, const gnss::FrameBytes&) override { ++frames; }
  void OnUbx(const gnss::UbxMessage& m, const gnss::FrameBytes&) override { frames += m.record ? 1 : 0; }
  void OnNmea(const gnss::NmeaFrame& s) override { frames += s.record ? 1 : 0; }
  void OnRtcm(const gnss::RtcmHeader&, const std::shared_ptr<const nlohmann::json>&,
              const gnss::FrameBytes&) override {
    ++frames;
  }
  void OnCommandReply(const gnss::FrameBytes&) override { ++frames; }
  std::size_t frames = 0;
};

// Bytes per second of the machine over the stream; 0 when a frame was lost.
double Decode(const Stream& s) {
  // Counter and machine are new for each call, so no parser state or count carries over from an
  // earlier pass.
  Counter counter;
  gnss::UbloxMachine machine(tarvo::logging::Nop(), counter);
  const auto start = std::chrono::steady_clock::now();
  machine.Process(s.bytes);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return counter.frames == s.frames.size() ? static_cast<double>(s.bytes.size()) / took.count() : 0;
}

// Bytes per second of the checks alone; 0 when one failed.
double Check(const Stream& s) {
  std::size_t good = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& f : s.frames) {
    const std::span<const std::uint8_t> b(s.bytes.data() + f.offset, f.length);
    if (f.kind == 'u') {
      std::uint8_t x = 0;
      std::uint8_t y = 0;
      // The sums skip the two sync bytes and stop before the two checksum bytes: in a 10-byte
      // frame, i runs from 2 to 7. The casts keep both sums modulo 256.
      for (std::size_t i = 2; i + 2 < b.size(); ++i) {
        x = static_cast<std::uint8_t>(x + b[i]);
        y = static_cast<std::uint8_t>(y + x);
      }
      good += x == b[b.size() - 2] && y == b[b.size() - 1];
    } else if (f.kind == 'n') {
      std::uint8_t sum = 0;
      std::size_t i = 1;
      // Starts after '$' and has no bound of its own; it relies on the '*' that Nmea puts into
      // each sentence.
      for (; b[i] != '*'; ++i) {
        sum ^= b[i];
      }
      // Handles digits and uppercase letters, the only ones Nmea writes: 'B' gives 11.
      const auto digit = [](std::uint8_t c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
      good += sum == digit(b[i + 1]) * 16 + digit(b[i + 2]);
    } else {
      const std::uint32_t crc = Crc24q(b.first(b.size() - 3));
      good += crc == ((std::uint32_t{b[b.size() - 3]} << 16) | (b[b.size() - 2] << 8) | b[b.size() - 1]);
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Keeps the count observable, so the checks cannot be optimised away.
  benchmark::DoNotOptimize(good);
  return good == s.frames.size() ? static_cast<double>(s.bytes.size()) / took.count() : 0;
}

void BM_GnssDecodeBesideChecksums(benchmark::State& state) {
  // 2000 epochs of six frames make 12,000 frames.
  const Stream s = MakeStream(2000);
  (void)Decode(s);  // warm-up, untimed
  (void)Check(s);
  double decode = 0;
  double check = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 4; ++turn) {
      if (turn % 2 == 0) {
        decode += Decode(s);
        check += Check(s);
      } else {
        check += Check(s);
        decode += Decode(s);
      }
      ++rounds;
    }
  }
  // This is the mean of the rates of the four turns. A pass that returned 0 still counts as a
  // turn: three at 400 MB/s and one failed give 300.
  decode /= rounds;
  check /= rounds;
  state.counters["decode_MB_per_s"] = decode / 1e6;
  state.counters["checksum_MB_per_s"] = check / 1e6;
  state.counters["gnss_decode_to_checksum_ratio"] = check > 0 ? decode / check : 0;
}
// One iteration is enough, as the repetition happens in the turns inside it.
BENCHMARK(BM_GnssDecodeBesideChecksums)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
