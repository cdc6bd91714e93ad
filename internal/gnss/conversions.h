// The conversions behind the simplified and ROS-shaped GNSS topics: the
// texts of the PVT and attitude modes, the position and attitude covariance
// matrices of SBF blocks, their ROS forms and the orientation quaternion.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "corelib/transform/transform.h"
#include "internal/gnss/sbf.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::gnss {

// SBF's do-not-use value of a floating-point field.
inline constexpr double kDoNotUse = -2e10;

// The PVT mode (bits 0 to 3 of Mode) as text; for mode 0 by the error code.
std::string PVTModeText(unsigned mode, unsigned error);
// The AttEuler mode as text; for mode 0 by the two baselines' error codes
// (Error bits 0 and 1: main-aux1; bits 2 and 3: main-aux2).
std::string AttitudeStatusText(unsigned mode, unsigned error);

// The PosCovGeodetic block's data as the 4x4 matrix of longitude, latitude,
// height and clock bias, row by row, do-not-use values kept.
std::array<double, 16> PosCovariance4x4(const nlohmann::json& data);
// The AttCovEuler block's data as the 3x3 matrix of roll, pitch and heading,
// row by row, each do-not-use value 0.
std::array<double, 9> AttCovariance3x3(const nlohmann::json& data);

// The upper-left 3x3 of the position covariance (east, north, up) and its
// type: 0 unknown when a variance is do-not-use, 2 diagonal known when a
// covariance is, else 3 known.
struct RosCovariance {
  std::array<double, 9> values{};
  std::uint8_t type = 0;
};
RosCovariance RosPositionCovariance(const std::array<double, 16>& m);

// The orientation of yaw, pitch and roll in radians; (0, 0, 0, 0) when any
// of them is the do-not-use value.
transform::Quaternion YawPitchRollToQuaternion(double yaw, double pitch, double roll);

// The fix's service bits of a PVT block's SignalInfo: 1 GPS, 2 GLONASS,
// 4 BeiDou, 8 Galileo.
std::uint16_t ServiceBits(std::uint32_t signal_info);
// The fix status of a PVT mode: -1 no fix (0), 1 augmented (6), else 0.
std::int8_t FixStatus(unsigned mode);

// A library time as a ROS stamp; nanoseconds since the Unix epoch held at the
// 64-bit limits (a "not available" receiver time is year 0).
ros_types::Time Stamp(const ::tarvo::gnss::UnixTime& t);
std::int64_t UnixNanos(const ::tarvo::gnss::UnixTime& t);

}  // namespace tarvo::gnss
