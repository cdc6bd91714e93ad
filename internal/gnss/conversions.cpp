/*
 * Turns decoded receiver fields into the text, matrices, quaternion, bit flags and timestamps that
 * GNSS topics carry. The functions are stateless and depend only on their arguments, so they need
 * no set-up. Only the position covariance takes two steps: the 4x4 matrix is built from JSON with
 * its do-not-use markers intact, then reduced to 3x3 with a type derived from those markers.
 * Elsewhere a marker is replaced at once, by zero in the attitude matrix and by an all-zero
 * quaternion for the orientation.
 */
#include "internal/gnss/conversions.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tarvo::gnss {

std::string PVTModeText(unsigned mode, unsigned error) {
  // Only the low four bits select the text, so 0x14 reads as mode 4, "rtk-fixed"; the error code
  // matters for mode 0 alone.
  switch (mode & 0x0f) {
    case 0:
      switch (error) {
        case 1: return "no pvt available- not enough measurements";
        case 2: return "no pvt available- not enough ephemerides available";
        case 3: return "no pvt available- dop too large (larger than 15)";
        case 4: return "no pvt available- sum of squared residuals too large";
        case 5: return "no pvt available- no convergence";
        case 6: return "no pvt available- not enough measurements after outlier rejection";
        case 7: return "no pvt available- position output prohibited due to export laws";
        case 8: return "no pvt available- not enough differential corrections available";
        case 9: return "no pvt available- base station coordinates unavailable";
        case 10:
          return "no pvt available- ambiguities not fixed and user requested to only output rtk-fixed positions";
        default: return "no pvt available";
      }
    case 1: return "standalone";
    case 2: return "differential";
    case 3: return "fixed";
    case 4: return "rtk-fixed";
    case 5: return "rtk-float";
    case 6: return "sbas";
    case 7: return "moving-rtk-fixed";
    case 8: return "moving-rtk-float";
    case 10: return "ppp";
    default: return "unknown";
  }
}

std::string AttitudeStatusText(unsigned mode, unsigned error) {
  // The mode is compared whole here, without a mask, so any higher bit set gives "unknown".
  switch (mode) {
    case 0: {
      // Only code 1 in a two-bit field counts as too few measurements. Error 5 (binary 0101) names
      // both baselines, 4 names main-aux2 alone, and 2 gives the plain "no attitude".
      const bool aux1 = (error & 0x03) == 1;
      const bool aux2 = ((error >> 2) & 0x03) == 1;
      if (aux1 && aux2) {
        return "no attitude- main-aux1 and main-aux2 antenna baselines - not enough measurements";
      }
      if (aux1) {
        return "no attitude- main-aux1 antenna baseline - not enough measurements";
      }
      if (aux2) {
        return "no attitude- main-aux2 antenna baseline - not enough measurements";
      }
      return "no attitude";
    }
    case 1: return "heading, pitch (roll = 0), aux antenna positions obtained with float ambiguities";
    case 2: return "heading, pitch (roll = 0), aux antenna positions obtained with fixed ambiguities";
    case 3: return "heading, pitch, roll, aux antenna positions obtained with float ambiguities";
    case 4: return "heading, pitch, roll, aux antenna positions obtained with fixed ambiguities";
    default: return "unknown";
  }
}

std::array<double, 16> PosCovariance4x4(const nlohmann::json& d) {
  // A missing key or a non-numeric value makes the JSON library throw, so a partial block never
  // yields a matrix.
  const auto v = [&](const char* key) { return d.at(key).get<double>(); };
  return {v("cov_lonlon"), v("cov_latlon"), v("cov_lonhgt"), v("cov_lonb"),   //
          v("cov_latlon"), v("cov_latlat"), v("cov_lathgt"), v("cov_latb"),   //
          v("cov_lonhgt"), v("cov_lathgt"), v("cov_hgthgt"), v("cov_hb"),     //
          v("cov_lonb"),   v("cov_latb"),   v("cov_hb"),     v("cov_bb")};
}

std::array<double, 9> AttCovariance3x3(const nlohmann::json& d) {
  const auto v = [&](const char* key) {
    const double x = d.at(key).get<double>();
    // The marker is matched exactly; after this a zero can mean either unavailable or truly zero.
    return x == kDoNotUse ? 0.0 : x;
  };
  return {v("cov_rollroll"), v("cov_pitchroll"), v("cov_headroll"),    //
          v("cov_pitchroll"), v("cov_pitchpitch"), v("cov_headpitch"),  //
          v("cov_headroll"), v("cov_headpitch"), v("cov_headhead")};
}

RosCovariance RosPositionCovariance(const std::array<double, 16>& m) {
  RosCovariance out;
  // Drops the fourth row and column, the clock bias terms. Markers are copied too, so readers must
  // consult the type before using a value.
  out.values = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
  // Indices 0, 5 and 10 are the diagonal. The next test reads just the upper triangle (1, 2, 6),
  // which relies on the input being symmetric.
  if (m[0] == kDoNotUse || m[5] == kDoNotUse || m[10] == kDoNotUse) {
    out.type = 0;
  } else if (m[1] == kDoNotUse || m[2] == kDoNotUse || m[6] == kDoNotUse) {
    out.type = 2;
  } else {
    out.type = 3;
  }
  return out;
}

transform::Quaternion YawPitchRollToQuaternion(double yaw, double pitch, double roll) {
  // This must see the raw marker: a caller that scales degrees to radians first would change it
  // and the test would miss. The all-zero result is not a valid rotation, which keeps it distinct
  // from the identity.
  if (yaw == kDoNotUse || pitch == kDoNotUse || roll == kDoNotUse) {
    return {0, 0, 0, 0};
  }
  const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
  const double cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
  const double cr = std::cos(roll / 2), sr = std::sin(roll / 2);
  // Yaw is applied about Z, pitch about Y, roll about X. A yaw of pi/2 alone gives Z and W of
  // about 0.707, with X and Y zero.
  return {.X = sr * cp * cy - cr * sp * sy,
          .Y = cr * sp * cy + sr * cp * sy,
          .Z = cr * cp * sy - sr * sp * cy,
          .W = cr * cp * cy + sr * sp * sy};
}

std::uint16_t ServiceBits(std::uint32_t signal_info) {
  std::uint16_t service = 0;
  // Each mask gathers one constellation's signal bits, which need not be adjacent. For example,
  // 0x00020101 sets bits 0, 8 and 17 and returns 1 + 2 + 8 = 11. Bits outside the four masks are
  // ignored.
  if ((signal_info & 0x3fU) != 0 || (signal_info & 0x0c0000c0U) != 0) {
    service |= 1;
  }
  if ((signal_info & 0x1f00U) != 0) {
    service |= 2;
  }
  if ((signal_info & 0x70006000U) != 0) {
    service |= 4;
  }
  if ((signal_info & 0x7a0000U) != 0) {
    service |= 8;
  }
  return service;
}

std::int8_t FixStatus(unsigned mode) {
  switch (mode & 0x0f) {
    case 0: return -1;
    case 6: return 1;
    default: return 0;
  }
}

ros_types::Time Stamp(const ::tarvo::gnss::UnixTime& t) { return {t.seconds, t.nanos}; }

std::int64_t UnixNanos(const ::tarvo::gnss::UnixTime& t) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kGiga = 1000000000;
  // Tested by division before multiplying, since signed overflow is undefined. Subtracting the
  // nanoseconds first leaves room for the later addition: 9223372036 s with 854775807 ns still
  // fits exactly, one nanosecond more clamps.
  if (t.seconds > (kMax - t.nanos) / kGiga) {
    return kMax;
  }
  // Division truncates toward zero, so the bound is -9223372035 and anything lower clamps.
  if (t.seconds < kMin / kGiga + 1) {
    return kMin;
  }
  return t.seconds * kGiga + t.nanos;
}

}  // namespace tarvo::gnss
