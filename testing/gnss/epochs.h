// Single frames of GNSS receivers for the tests, built field by field from
// the published layouts: the SBF blocks and UBX messages of one navigation
// epoch, with values a test chooses (a latitude of pi/4, a do-not-use
// covariance), and the two epochs the end-to-end tests send.
#pragma once

#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "internal/gnss/framing_test_util.h"

namespace tarvo::testing::gnss {

using ::tarvo::gnss::testutil::SbfBlockOf;
using ::tarvo::gnss::testutil::UbxOf;

// A little-endian body.
struct Body {
  // The type alone decides how many bytes are appended, with no padding, so callers spell it out
  // wherever a literal would deduce another: Put<std::uint16_t>(1234) adds d2 04, while Put(1234)
  // would add four bytes. The bytes are copied in host order, so the body is little-endian on a
  // little-endian host.
  template <class T>
  Body& Put(T v) {
    const auto at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &v, sizeof(T));
    return *this;
  }
  std::vector<std::uint8_t> bytes;
};

// Latitude and longitude are in radians, the height in metres.
inline std::vector<std::uint8_t> PVTGeodetic(double lat, double lon, double height, std::uint8_t mode, std::uint32_t signal) {
  Body b;
  b.Put<std::uint8_t>(mode).Put<std::uint8_t>(0).Put(lat).Put(lon).Put(height);
  // These are floats except 0.5, which has no F and takes eight bytes. Adding the suffix would
  // shift each later field by four.
  b.Put(47.5F).Put(0.25F).Put(-0.5F).Put(0.125F).Put(90.5F).Put(0.5).Put(-0.75F);
  b.Put<std::uint8_t>(0).Put<std::uint8_t>(0).Put<std::uint8_t>(17).Put<std::uint8_t>(1);
  b.Put<std::uint16_t>(1234).Put<std::uint16_t>(150).Put(signal).Put<std::uint8_t>(0);
  return SbfBlockOf(4007, 0, b.bytes);
}

// The year is two digits in a signed byte, as 26 in SeptentrioEpoch().
inline std::vector<std::uint8_t> ReceiverTime(std::int8_t year, std::int8_t month, std::int8_t day, std::int8_t hour,
                                       std::int8_t minute, std::int8_t second) {
  Body b;
  b.Put(year).Put(month).Put(day).Put(hour).Put(minute).Put(second).Put<std::int8_t>(18).Put<std::uint8_t>(2);
  return SbfBlockOf(5914, 0, b.bytes);
}

// latlat, lonlon, hgthgt, bb, latlon, lathgt, latb, lonhgt, lonb, hb.
inline std::vector<std::uint8_t> PosCovGeodetic(std::vector<float> cov) {
  // Values go out in the order given and their number is not checked: the ten of GoodPosCov() make
  // a body of 2 + 40 = 42 bytes, and a shorter vector makes a shorter block.
  Body b;
  b.Put<std::uint8_t>(4).Put<std::uint8_t>(0);
  for (const float c : cov) {
    b.Put(c);
  }
  return SbfBlockOf(5906, 0, b.bytes);
}

inline std::vector<std::uint8_t> AttEuler(float heading, float pitch, float roll, std::uint16_t mode, std::uint8_t error) {
  Body b;
  // On the wire the error comes before the mode, the reverse of the parameters.
  b.Put<std::uint8_t>(9).Put(error).Put(mode).Put<std::uint16_t>(0);
  b.Put(heading).Put(pitch).Put(roll).Put(0.5F).Put(0.25F).Put(-0.125F);
  return SbfBlockOf(5938, 0, b.bytes);
}

// headhead, pitchpitch, rollroll, headpitch, headroll, pitchroll.
inline std::vector<std::uint8_t> AttCovEuler(std::vector<float> cov) {
  // Six values are expected, for a body of 2 + 24 = 26 bytes; the count is not checked here
  // either.
  Body b;
  b.Put<std::uint8_t>(0).Put<std::uint8_t>(0);
  for (const float c : cov) {
    b.Put(c);
  }
  return SbfBlockOf(5939, 0, b.bytes);
}

// One set of an ExtSensorMeas block; type tells the reader what the three values measure.
struct Measurement {
  std::uint8_t type;
  double x, y, z;
};
inline std::vector<std::uint8_t> ExtSensorMeas(const std::vector<Measurement>& sets) {
  Body b;
  // The second byte is the size of one set: four single bytes and three doubles, 4 + 24 = 28. It
  // must change with the loop below, or a reader that steps by it loses its place. The count is
  // one byte, so at most 255 sets fit.
  b.Put<std::uint8_t>(static_cast<std::uint8_t>(sets.size())).Put<std::uint8_t>(28);
  for (const auto& m : sets) {
    b.Put<std::uint8_t>(0).Put<std::uint8_t>(2).Put(m.type).Put<std::uint8_t>(0).Put(m.x).Put(m.y).Put(m.z);
  }
  return SbfBlockOf(4050, 0, b.bytes);
}

// pdop is in hundredths, so 150 stands for 1.50.
inline std::vector<std::uint8_t> Dop(std::uint16_t pdop) {
  Body b;
  b.Put<std::uint8_t>(12).Put<std::uint8_t>(0).Put(pdop).Put<std::uint16_t>(90).Put<std::uint16_t>(110);
  b.Put<std::uint16_t>(130).Put(1.5F).Put(2.25F);
  return SbfBlockOf(4001, 0, b.bytes);
}


// A position covariance with every value usable.
inline std::vector<float> GoodPosCov() { return {4, 1, 9, 16, 0.5F, 0.25F, 0.125F, 0.75F, 0.375F, 2}; }

inline std::vector<std::uint8_t> NavStatus(std::uint8_t gpsfix, std::uint8_t flags, std::uint8_t flags2) {
  Body b;
  // The fixed 0 sits between flags and flags2; the body is 16 bytes.
  b.Put<std::uint32_t>(1000).Put(gpsfix).Put(flags).Put<std::uint8_t>(0).Put(flags2).Put<std::uint32_t>(5).Put<std::uint32_t>(6);
  return UbxOf(0x01, 0x03, b.bytes);
}
inline std::vector<std::uint8_t> NavTimeUtc(std::uint8_t valid) {
  Body b;
  // The nanoseconds are signed, and -1200 puts the true time just before the full second, a case a
  // reader must handle by borrowing from the seconds.
  b.Put<std::uint32_t>(1000).Put<std::uint32_t>(25).Put<std::int32_t>(-1200).Put<std::uint16_t>(2026);
  b.Put<std::uint8_t>(12).Put<std::uint8_t>(28).Put<std::uint8_t>(15).Put<std::uint8_t>(38).Put<std::uint8_t>(24).Put(valid);
  return UbxOf(0x01, 0x21, b.bytes);
}
inline std::vector<std::uint8_t> NavHpPosLlh() {
  Body b;
  b.Put<std::uint8_t>(0).Put<std::uint16_t>(0).Put<std::uint8_t>(0).Put<std::uint32_t>(1000);
  // Longitude comes before latitude, both in 1e-7 degrees: 8 and 45 degrees, the latter the pi/4
  // of SeptentrioEpoch(). The heights are in millimetres, 56 m above the ellipsoid and 9 m above
  // sea level, so the geoid lies 47 m up.
  b.Put<std::int32_t>(80000000).Put<std::int32_t>(450000000).Put<std::int32_t>(56000).Put<std::int32_t>(9000);
  b.Put<std::int8_t>(0).Put<std::int8_t>(0).Put<std::int8_t>(0).Put<std::int8_t>(0).Put<std::uint32_t>(1).Put<std::uint32_t>(2);
  return UbxOf(0x01, 0x14, b.bytes);
}
// Velocities are in cm/s and down is positive, so 50 means sinking at 0.5 m/s.
inline std::vector<std::uint8_t> NavVelNed(std::int32_t veld) {
  Body b;
  b.Put<std::uint32_t>(1000).Put<std::int32_t>(120).Put<std::int32_t>(-35).Put(veld);
  // The ground speed 125 matches north 120 and east -35 (14400 + 1225 = 125 squared). Both speeds
  // are fixed and do not follow veld.
  b.Put<std::uint32_t>(130).Put<std::uint32_t>(125).Put<std::int32_t>(0).Put<std::uint32_t>(20).Put<std::uint32_t>(0);
  return UbxOf(0x01, 0x12, b.bytes);
}
// Each flags word adds one satellite of 12 bytes, numbered from 1, behind a header of 8 bytes: {3,
// 4} gives satellites 1 and 2 and a body of 32 bytes.
inline std::vector<std::uint8_t> NavSat(std::vector<std::uint32_t> flags) {
  Body b;
  b.Put<std::uint32_t>(1000).Put<std::uint8_t>(1).Put(static_cast<std::uint8_t>(flags.size())).Put<std::uint16_t>(0);
  std::uint8_t svid = 1;
  for (const auto f : flags) {
    b.Put<std::uint8_t>(0).Put(svid++).Put<std::uint8_t>(40).Put<std::int8_t>(30).Put<std::int16_t>(200);
    b.Put<std::int16_t>(0).Put(f);
  }
  return UbxOf(0x01, 0x35, b.bytes);
}
// e8 03 is 1000 in little-endian, the same time of week the other NAV messages here carry. Change
// them together, or a reader that matches on it sees different epochs.
inline std::vector<std::uint8_t> NavEoe() { return UbxOf(0x01, 0x61, {0xe8, 0x03, 0, 0}); }

// One Septentrio epoch: PVTGeodetic at pi/4 north, ReceiverTime, PosCovGeodetic,
// AttEuler, AttCovEuler, ExtSensorMeas and DOP (a wire PDOP of 150).
inline std::vector<std::uint8_t> SeptentrioEpoch() {
  std::vector<std::uint8_t> out;
  // The blocks follow one another with no bytes between them, as on a receiver's stream.
  for (const auto& f : {PVTGeodetic(std::numbers::pi / 4, std::numbers::pi / 8, 100.5, 6, 0x00020001),
                        ReceiverTime(26, 12, 28, 15, 38, 24), PosCovGeodetic(GoodPosCov()), AttEuler(90, 0, 0, 4, 0),
                        AttCovEuler({1, 4, 9, 0.5F, 0.25F, 0.125F}),
                        ExtSensorMeas({{0, 0.5, -9.75, 0.25}, {1, 180, 0, -90}}), Dop(150)}) {
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// One u-blox epoch ending in NAV-EOE.
inline std::vector<std::uint8_t> UbloxEpoch() {
  std::vector<std::uint8_t> out;
  // NavEoe() must stay last: it marks the epoch as complete, and what came after it would belong
  // to the next one.
  for (const auto& f : {NavStatus(4, 0x03, 0x80), NavHpPosLlh(), NavTimeUtc(0x07), NavVelNed(50), NavSat({3, 4}),
                        NavEoe()}) {
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

}  // namespace tarvo::testing::gnss
