// What the GNSS tests share: a consumer that records every frame a machine
// hands on, and builders of single frames for the edge cases.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/gnss/framing.h"
#include "internal/gnss/sbf.h"

namespace tarvo::gnss::testutil {

struct Seen {
  std::string kind;  // sbf, ubx, nmea, rtcm, reply
  std::string name;
  std::vector<std::uint8_t> bytes;
  nlohmann::json record;  // null when the frame came raw only
  std::string error;      // the NMEA parser's error
};

class Recorder : public FrameConsumer {
 public:
  void OnSbf(const SbfBlock& block, const FrameBytes& bytes) override {
    seen.push_back({"sbf", block.name, *bytes, block.record ? *block.record : nlohmann::json(), ""});
  }
  void OnUbx(const UbxMessage& message, const FrameBytes& bytes) override {
    seen.push_back({"ubx", message.name, *bytes, message.record ? *message.record : nlohmann::json(), ""});
  }
  void OnNmea(const NmeaFrame& sentence) override {
    Seen s{"nmea", sentence.name, *sentence.bytes, nullptr, ""};
    if (sentence.record) {
      s.record = **sentence.record;
    } else {
      s.error = sentence.record.error().what();
    }
    seen.push_back(std::move(s));
  }
  void OnRtcm(const RtcmHeader&, const std::shared_ptr<const nlohmann::json>& record,
              const FrameBytes& bytes) override {
    seen.push_back({"rtcm", "rtcm", *bytes, *record, ""});
  }
  void OnCommandReply(const FrameBytes& reply) override { seen.push_back({"reply", "ldi", *reply, nullptr, ""}); }

  std::vector<Seen> seen;
};

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// An SBF block of number and revision around body, padded to a multiple of
// 4 (or to `length` when given), with its CRC.
inline std::vector<std::uint8_t> SbfBlockOf(std::uint16_t number, std::uint8_t revision,
                                            const std::vector<std::uint8_t>& body, std::size_t length = 0) {
  std::vector<std::uint8_t> b = {'$', '@', 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0x99, 0x14, 0xfc, 0x08};
  // Room first: GCC 12 at -O3 warns of the growing insert (a false
  // -Warray-bounds) in the release build of the benchmarks.
  b.reserve(b.size() + body.size() + 4 + length);
  b.insert(b.end(), body.begin(), body.end());
  if (length == 0) {
    length = b.size() + (4 - b.size() % 4) % 4;
  }
  b.resize(length, 0);
  Put16(b, 4, static_cast<std::uint16_t>(number | (revision << 13)));
  Put16(b, 6, static_cast<std::uint16_t>(length));
  Put16(b, 2, SbfCrc()(std::span<const std::uint8_t>(b).subspan(4)));
  return b;
}

// A UBX message with its checksum.
inline std::vector<std::uint8_t> UbxOf(std::uint8_t cls, std::uint8_t id, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> m;
  m.reserve(payload.size() + 8);
  for (const std::uint8_t b : {std::uint8_t{0xb5}, std::uint8_t{0x62}, cls, id,
                               static_cast<std::uint8_t>(payload.size()),
                               static_cast<std::uint8_t>(payload.size() >> 8)}) {
    m.push_back(b);
  }
  m.insert(m.end(), payload.begin(), payload.end());
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  for (std::size_t i = 2; i < m.size(); ++i) {
    a = static_cast<std::uint8_t>(a + m[i]);
    b = static_cast<std::uint8_t>(b + a);
  }
  m.push_back(a);
  m.push_back(b);
  return m;
}

// An RTCM v3 frame of payload_length zero bytes (its CRC bytes are zero: the
// machines check none).
inline std::vector<std::uint8_t> RtcmOf(std::size_t payload_length) {
  std::vector<std::uint8_t> f = {0xd3, static_cast<std::uint8_t>((payload_length >> 8) & 0x03),
                                 static_cast<std::uint8_t>(payload_length)};
  f.resize(payload_length + 6, 0);
  return f;
}

}  // namespace tarvo::gnss::testutil
