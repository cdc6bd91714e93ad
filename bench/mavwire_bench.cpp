// MAVLink payloads decoded into dynamic messages of the run-time dialect,
// beside the same payloads decoded into fixed structures written for their
// messages (little-endian loads at fixed offsets). The payloads are those of
// node-mavlink's recording mavlink-v2-3412-packets.bin (installed by
// scripts/install-deps): all of them for the first figure, and for the
// comparison those of its two most frequent messages, ATTITUDE_TARGET and
// ATTITUDE. Both sides are warmed up untimed and take turns at going first.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "mavwire/fuzz_util.h"
#include "mavwire/parser.h"
#include "testing/support/peer_cache.h"

namespace {

using namespace tarvo::mavwire;

// The fixed decoders cover these two ids alone, so the filter in Fixture and the branch in
// DecodeFixed must change together with them.
constexpr std::uint32_t kAttitudeTarget = 83;
constexpr std::uint32_t kAttitude = 30;

// Payload bytes as they came off the wire. MAVLink 2 drops trailing zero bytes, so the vector can
// be shorter than the message's full length.
struct Payload {
  std::uint32_t id;
  std::vector<std::uint8_t> bytes;
};

// Serves a byte vector in pieces of whatever size the parser asks for. Once everything is consumed
// it returns 0 rather than an error, and keeps doing so.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  tarvo::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    // pos_ never passes the end, so the unsigned subtraction cannot wrap.
    const std::size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class NoWriter final : public Writer {
 public:
  tarvo::Status Write(std::span<const std::uint8_t>) override { return tarvo::Ok(); }
};

// The recording's MAVLink 2 payloads of the ids the dialect knows.
std::vector<Payload> RecordedPayloads(const DialectRT& dialect) {
  const std::string path =
      tarvo::testing::PeerCacheDir() + "/mavlink-peers/node_modules/node-mavlink/examples/mavlink-v2-3412-packets.bin";
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. If the file
  // cannot be opened, the vector is empty and so is the result, which the benchmarks report as a
  // missing recording.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  BytesReader reader(std::move(bytes));
  NoWriter writer;
  // No dialect is set here; the loop below takes only messages that arrive as MessageRaw, whose
  // content is still undecoded.
  ParserConf conf;
  // The parser gets plain pointers, so reader and writer are declared before it and outlive it.
  conf.Reader = &reader;
  conf.Writer = &writer;
  conf.OutVersion = Version::V2;
  conf.OutSystemId = 1;
  auto parser = NewParser(std::move(conf));
  std::vector<Payload> out;
  for (;;) {
    auto frame = (*parser)->Read();
    if (!frame) {
      // A ParserError costs one frame and reading goes on; any other error, including the one
      // expected at the end of the bytes, is the loop's only way out.
      if (frame.error().is(ParserError)) {
        continue;
      }
      break;
    }
    const auto* raw = dynamic_cast<const MessageRaw*>((*frame)->GetMessage().get());
    // Keeping known ids only is what lets DecodeDynamic dereference MessageById without a check.
    if (raw != nullptr && (*frame)->GetVersion() == 2 && dialect.MessageById(raw->Id) != nullptr) {
      out.push_back({raw->Id, raw->Content});
    }
  }
  return out;
}

// Builds the value by shifts, so the result does not depend on the host's byte order: bytes 01 02
// 00 00 give 0x0201, or 513. Only 1-byte and 4-byte types work; for another size bit_cast does not
// compile, as U would differ in size.
template <class T>
T LoadLE(const std::uint8_t* p) {
  using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint8_t>;
  U u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    u = static_cast<U>(u | static_cast<U>(static_cast<U>(p[i]) << (8 * i)));
  }
  return std::bit_cast<T>(u);
}

// Fields follow wire order, but the struct is filled one by one, not copied whole: the wire form
// takes 37 bytes, while alignment pads the struct beyond that.
struct AttitudeTarget {
  std::uint32_t time_boot_ms;
  std::array<float, 4> q;
  float body_roll_rate, body_pitch_rate, body_yaw_rate, thrust;
  std::uint8_t type_mask;
};

struct Attitude {
  std::uint32_t time_boot_ms;
  float roll, pitch, yaw, rollspeed, pitchspeed, yawspeed;
};

// A MAVLink 2 payload, zero-extended to the message's full length.
template <std::size_t N>
std::array<std::uint8_t, N> Extended(const std::vector<std::uint8_t>& payload) {
  // The zero fill restores the trimmed bytes: an ATTITUDE_TARGET whose type_mask is 0 arrives with
  // at most 36 bytes, and p[36] then reads 0. Bytes beyond N are ignored.
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), payload.data(), std::min(payload.size(), N));
  return out;
}

AttitudeTarget DecodeAttitudeTarget(const std::vector<std::uint8_t>& payload) {
  const auto p = Extended<37>(payload);
  AttitudeTarget m{};
  m.time_boot_ms = LoadLE<std::uint32_t>(&p[0]);
  for (std::size_t i = 0; i < 4; ++i) {
    // The last element, q[3], starts at 4 + 12 = 16 and ends at 20, where body_roll_rate begins.
    m.q[i] = LoadLE<float>(&p[4 + 4 * i]);
  }
  m.body_roll_rate = LoadLE<float>(&p[20]);
  m.body_pitch_rate = LoadLE<float>(&p[24]);
  m.body_yaw_rate = LoadLE<float>(&p[28]);
  m.thrust = LoadLE<float>(&p[32]);
  m.type_mask = p[36];
  return m;
}

Attitude DecodeAttitude(const std::vector<std::uint8_t>& payload) {
  const auto p = Extended<28>(payload);
  Attitude m{};
  m.time_boot_ms = LoadLE<std::uint32_t>(&p[0]);
  m.roll = LoadLE<float>(&p[4]);
  m.pitch = LoadLE<float>(&p[8]);
  m.yaw = LoadLE<float>(&p[12]);
  m.rollspeed = LoadLE<float>(&p[16]);
  m.pitchspeed = LoadLE<float>(&p[20]);
  m.yawspeed = LoadLE<float>(&p[24]);
  return m;
}

// Members initialize in declaration order, and each uses the one before it: all needs dialect, two
// filters all. Reordering them would read unbuilt members.
struct Fixture {
  std::shared_ptr<const DialectRT> dialect = fuzzutil::CommonDialect();
  std::vector<Payload> all = RecordedPayloads(*dialect);
  std::vector<Payload> two = [this] {
    std::vector<Payload> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [](const Payload& p) { return p.id == kAttitudeTarget || p.id == kAttitude; });
    return out;
  }();
};

const Fixture& Recorded() {
  // Built once, on the first call, and shared by both benchmarks; each calls this before its timed
  // loop, so parsing the recording is not measured.
  static const Fixture f;
  return f;
}

std::size_t DecodeDynamic(const DialectRT& dialect, const std::vector<Payload>& payloads) {
  std::size_t fields = 0;
  for (const Payload& p : payloads) {
    auto m = dialect.MessageById(p.id)->Decode(p.bytes, true);
    // Summing the field counts gives the caller a result to keep alive. The cast is unchecked and
    // relies on the dialect decoding to DynamicMessage.
    fields += static_cast<const DynamicMessage&>(**m).Fields.size();
    benchmark::DoNotOptimize(m);
  }
  return fields;
}

std::size_t DecodeFixed(const std::vector<Payload>& payloads) {
  std::size_t n = 0;
  for (const Payload& p : payloads) {
    if (p.id == kAttitudeTarget) {
      auto m = DecodeAttitudeTarget(p.bytes);
      // Keeps the compiler from discarding a decode whose fields nobody reads.
      benchmark::DoNotOptimize(m);
    } else {
      // Every id other than ATTITUDE_TARGET is taken for ATTITUDE, so pass the filtered list, not
      // the whole recording.
      auto m = DecodeAttitude(p.bytes);
      benchmark::DoNotOptimize(m);
    }
    ++n;
  }
  return n;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_MavlinkDecodeRecording(benchmark::State& state) {
  const Fixture& f = Recorded();
  if (f.all.empty()) {
    state.SkipWithError("the recording is missing: run scripts/install-deps");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(DecodeDynamic(*f.dialect, f.all));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.all.size()));
  state.counters["payloads"] = static_cast<double>(f.all.size());
}
BENCHMARK(BM_MavlinkDecodeRecording)->Unit(benchmark::kMicrosecond);

void BM_MavlinkDynamicBesideFixed(benchmark::State& state) {
  const Fixture& f = Recorded();
  if (f.two.empty()) {
    state.SkipWithError("the recording is missing: run scripts/install-deps");
    return;
  }
  DecodeDynamic(*f.dialect, f.two);
  DecodeFixed(f.two);
  double dynamic_s = 0;
  double fixed_s = 0;
  bool dynamic_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const auto start = std::chrono::steady_clock::now();
      // Runs each side once per iteration. With dynamic_first true, side 0 is dynamic; after the
      // flip, side 0 is fixed and side 1 dynamic, which evens out any advantage of position.
      if ((side == 0) == dynamic_first) {
        benchmark::DoNotOptimize(DecodeDynamic(*f.dialect, f.two));
        dynamic_s += Seconds(start);
      } else {
        benchmark::DoNotOptimize(DecodeFixed(f.two));
        fixed_s += Seconds(start);
      }
    }
    dynamic_first = !dynamic_first;
  }
  const double decoded = static_cast<double>(state.iterations()) * static_cast<double>(f.two.size());
  state.counters["payloads"] = static_cast<double>(f.two.size());
  // Seconds to nanoseconds per payload: 0.002 s over 10,000 payloads gives 200.
  state.counters["dynamic_ns_per_payload"] = dynamic_s * 1e9 / decoded;
  state.counters["fixed_ns_per_payload"] = fixed_s * 1e9 / decoded;
  // Above 1 means the dynamic decode is slower; 0 stands for no measured fixed time.
  state.counters["dynamic_to_fixed_decode_ratio"] = fixed_s > 0 ? dynamic_s / fixed_s : 0;
}
BENCHMARK(BM_MavlinkDynamicBesideFixed)->Unit(benchmark::kMicrosecond);

}  // namespace
