/*
 * Publishes what the receivers' decoders hand over: the raw bytes of a message, its decoded record
 * where there is one, and for chosen SBF and UBX messages simplified JSON and ROS messages. The
 * ROS fix, pose and fused IMU message are gathered in members across several messages: each
 * handler fills in its fields, and a closing one publishes and resets. For the fix that is SBF
 * 5906 or UBX 0x61, for the pose SBF 5938, for the fused IMU SBF 5939. Arrival order therefore
 * matters: a field that comes after the closing message goes into the next publication.
 */
#include "internal/gnss/topics.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <numbers>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/float_text.h"
#include "internal/gnss/conversions.h"
#include "internal/gnss/sbf.h"
#include "internal/shared/ros-types/ros_types_json.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::gnss {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace protocols = ::tarvo::gnss;

constexpr double kDegreesPerRadian = 180 / std::numbers::pi;
constexpr double kRadiansPerDegree = std::numbers::pi / 180;

// Schema building blocks, in the order the published documents carry them.
ordered_json Type(const char* type) { return ordered_json{{"type", type}}; }
ordered_json Object(ordered_json properties) {
  return ordered_json{{"type", "object"}, {"properties", std::move(properties)}};
}
ordered_json Of(const char* type, std::initializer_list<const char*> names) {
  ordered_json properties = ordered_json::object();
  for (const char* name : names) {
    properties[name] = Type(type);
  }
  return properties;
}
// Takes a by value and changes the copy. New keys go after a's own; a key both have keeps its
// place in a and takes b's value.
ordered_json Merge(ordered_json a, const ordered_json& b) {
  for (const auto& [k, v] : b.items()) {
    a[k] = v;
  }
  return a;
}
ordered_json Numbers(int n) {
  return ordered_json{{"type", "array"}, {"items", Type("number")}, {"minItems", n}, {"maxItems", n}};
}
// The document of a topic: "$id" the placeholder of the topic's address.
std::string Template(ordered_json properties) {
  return canonical_json::LenientDump(ordered_json{{"$id", "%[1]s"},
                      {"$schema", schema::kDraft07},
                      {"type", "object"},
                      {"properties", std::move(properties)}});
}

ordered_json RosHeader() {
  return Object({{"seq", Type("integer")},
                 {"stamp", Object(Of("integer", {"sec", "nsec"}))},
                 {"frame_id", Type("string")}});
}

// Defines a function whose text is built on the first call and kept until the program ends, so the
// string_view the publish methods pass on stays valid. Braces do not protect commas in a macro
// argument, so a property list must stay inside the parentheses of Template(...).
#define GNSS_SCHEMA(name, properties)            \
  const std::string& name() {                    \
    static const std::string text = (properties); \
    return text;                                 \
  }

GNSS_SCHEMA(EmptySchema, Template(ordered_json::object()))
GNSS_SCHEMA(ParsedSbfSchema,
            Template({{"header", Object(Of("integer", {"sync1", "sync2", "crc", "id", "length"}))},
                      {"timestamp", Object(Of("integer", {"tow", "wnc"}))},
                      {"data", Type("object")}}))
GNSS_SCHEMA(ParsedUbxSchema,
            Template({{"header", Object(Of("integer", {"synca", "syncb", "class", "id", "length"}))},
                      {"footer", Object(Of("integer", {"cka", "ckb"}))},
                      {"data", Type("object")}}))
GNSS_SCHEMA(ParsedNmeaSchema,
            Template({{"id", Type("string")}, {"data", ordered_json{{"type", {"array", "string"}}}}}))
GNSS_SCHEMA(ParsedRtcmSchema,
            Template({{"header",
                       Object(Of("integer", {"preamble", "reserved", "messagelength", "messagenumber"}))},
                      {"data", Type("array")}}))
GNSS_SCHEMA(DopSchema, Template(Of("number", {"pdop", "tdop", "hdop", "vdop", "hpl", "vpl"})))
GNSS_SCHEMA(PositionSchema, Template(Of("number", {"latitude", "longitude", "height"})))
GNSS_SCHEMA(VelocitySchema, Template(Of("number", {"north", "east", "up"})))
GNSS_SCHEMA(StatusSchema, Template(Of("string", {"mode"})))
GNSS_SCHEMA(SatellitesSchema,
            Template({{"satellites",
                       {{"type", "array"},
                        {"items", Object(Of("integer", {"svid", "freqnr", "azimuth", "elevation", "riseset",
                                                        "satelliteinfo"}))}}}}))
GNSS_SCHEMA(DiffCorrSchema, Template(Of("integer", {"mode", "source"})))
GNSS_SCHEMA(RtcmDatumSchema, Template(Merge(Of("string", {"sourcecrs", "targetcrs"}),
                                            Of("integer", {"datum", "heighttype", "qualityind"}))))
GNSS_SCHEMA(BatteriesSchema,
            Template({{"extsupply", Type("integer")},
                      {"batteries",
                       {{"type", "array"},
                        {"items",
                         Object(Of("integer", {"chargelevel", "status", "remainingtime", "voltage", "current"}))}}}}))
GNSS_SCHEMA(CovarianceSchema, Template({{"mat", Numbers(16)}}))
GNSS_SCHEMA(TimeSchema, Template({{"nano", Type("number")}, {"gps", Object(Of("integer", {"tow", "wnc"}))}}))
GNSS_SCHEMA(AttEulerSchema, Template(Merge(Of("number", {"yaw", "pitch", "roll", "yawdot", "pitchdot", "rolldot"}),
                                           Of("string", {"status"}))))
GNSS_SCHEMA(AttCovEulerSchema, Template({{"mat", Numbers(9)}}))
GNSS_SCHEMA(BaseStationSchema, Template(Merge(Of("integer", {"basestationid", "basetype", "source", "datum"}),
                                              Of("number", {"x", "y", "z"}))))
GNSS_SCHEMA(NavSatFixSchema,
            Template({{"header", RosHeader()},
                      {"status", Object(Of("integer", {"status", "service"}))},
                      {"latitude", Type("number")},
                      {"longitude", Type("number")},
                      {"altitude", Type("number")},
                      {"position_covariance", Numbers(9)},
                      {"position_covariance_type", Type("integer")}}))
// The orientation's fourth member is published as "qw", while the messages
// carry it as "w": both kept as the platform's readers know them.
GNSS_SCHEMA(ImuSchema, Template({{"header", RosHeader()},
                                 {"orientation", Object(Of("number", {"x", "y", "z", "qw"}))},
                                 {"orientation_covariance", Numbers(9)},
                                 {"angular_velocity", Object(Of("number", {"x", "y", "z"}))},
                                 {"angular_velocity_covariance", Numbers(9)},
                                 {"linear_acceleration", Object(Of("number", {"x", "y", "z"}))},
                                 {"linear_acceleration_covariance", Numbers(9)}}))
GNSS_SCHEMA(PoseStampedSchema,
            Template({{"header", RosHeader()},
                      {"pose", Object({{"position", Object(Of("number", {"x", "y", "z"}))},
                                       {"orientation", Object(Of("number", {"x", "y", "z", "w"}))}})}}))

#undef GNSS_SCHEMA

double Num(const json& d, const char* key) { return d.at(key).get<double>(); }
// Throws when the key is absent, so the handlers below need a complete record; OnSbf and OnUbx
// therefore skip them when the record is null.
unsigned Uint(const json& d, const char* key) { return d.at(key).get<unsigned>(); }

// The GPS time of a block's time stamp.
ros_types::Time BlockTime(const json& record) {
  // The week and the milliseconds in it: wnc 1 with tow 1000 is one second past midnight on 13
  // January 1980. No leap seconds are taken off, unlike the UTC fields block 5914 supplies for the
  // fix.
  const json& ts = record.at("timestamp");
  return Stamp(protocols::ConvertGPSTimestampToDateTime(ts.at("tow").get<std::uint32_t>(),
                                                        ts.at("wnc").get<std::uint16_t>()));
}

// A vector of three values, or the zero vector when any is do-not-use.
transform::Vector3 Vector(double x, double y, double z, double scale) {
  // The marker is compared before scaling, since a marker multiplied by the degree factor would no
  // longer match. One missing axis clears the other two as well.
  if (x == kDoNotUse || y == kDoNotUse || z == kDoNotUse) {
    return {};
  }
  return {x * scale, y * scale, z * scale};
}

ros_types::Header RosHeaderOf(const char* frame) { return ros_types::Header{0, ros_types::Time{}, frame}; }

}  // namespace

// The state the fix starts from and returns to after each publication: status -1 is ROS's no fix,
// and service 0 names no satellite system. Without the reset, a position or stamp from an earlier
// epoch could appear in a later fix.
ros_types::NavSatFix FreshNavSatFix() {
  ros_types::NavSatFix fix;
  fix.Header = RosHeaderOf("gps");
  fix.Status = ros_types::NavSatStatus{-1, 0};
  return fix;
}

// (0, 0, 0, 1) is the quaternion of no rotation. Raw IMU messages go out with it, as block 4050
// sets just the angular velocity and the acceleration.
ros_types::Imu FreshImu() {
  ros_types::Imu imu;
  imu.Header = RosHeaderOf("imu");
  imu.Orientation = transform::Quaternion{0, 0, 0, 1};
  imu.AngularVelocity = transform::Vector3{};
  imu.LinearAcceleration = transform::Vector3{};
  return imu;
}

Publisher::Publisher(TopicSink& sink, logging::Logger log)
    : sink_(sink),
      log_(std::move(log)),
      navSatFix_(FreshNavSatFix()),
      imuRaw_(FreshImu()),
      imuFused_(FreshImu()),
      poseStamped_(ros_types::CreatePoseStampedMessage()) {}

// The lambda holds a reference to the local value and moves from it, so it must run before Publish
// returns and can deliver the full value once.
void Publisher::publishJson(const std::string& topic, std::string_view schema, json value) {
  sink_.Publish(topic, schema, [&value] { return types::PayloadValue(std::move(value)); });
}

void Publisher::publishRecord(const std::string& topic, std::string_view schema,
                              const std::shared_ptr<const json>& record) {
  sink_.Publish(topic, schema, [&record] { return types::PayloadValue(json(*record)); });
}

void Publisher::publishBytes(const std::string& topic, const protocols::FrameBytes& bytes) {
  sink_.Publish(topic, EmptySchema(),
                [&bytes] { return types::PayloadValue(types::Bytes(bytes->begin(), bytes->end())); });
}

template <class T>
void Publisher::publishRos(const std::string& topic, std::string_view schema, const T& message) {
  // Refers to a member message that the handlers reset right after this call, so the lambda has to
  // run inside Publish for the sink to get the gathered values.
  sink_.Publish(topic, schema, [&message] { return types::PayloadValue(json(ros_types::ToJSON(message))); });
}

// A nonzero code is logged at debug level and nothing more: the calling handler goes on and uses
// the block's values.
void Publisher::errorCode(const json& data, std::string_view text) {
  if (const unsigned code = Uint(data, "error"); code != 0) {
    log_.debug("", {{logging::kErrorFieldName, text}, {"error-code", code}});
  }
}

// A null record, from a block too short for its fields, leaves only the raw topics to be
// published. Otherwise the order is simplified and ROS topics, the decoded record, then the raw
// bytes under the block's name and under the common topic.
void Publisher::OnSbf(const protocols::SbfBlock& block, const protocols::FrameBytes& bytes) {
  if (block.record != nullptr) {
    sbfBlock(block.number, *block.record);
    publishRecord("parsed/sbf/" + block.name, ParsedSbfSchema(), block.record);
  }
  publishBytes("raw/sbf/" + block.name, bytes);
  publishBytes("raw/sbf", bytes);
}

// Numbers not listed do nothing here; their record still goes out through OnSbf. Cases that pass d
// on whole rely on the decoder's keys instead of picking fields.
void Publisher::sbfBlock(std::uint16_t number, const json& record) {
  const json& d = record.at("data");
  switch (number) {
    case 4001: {
      // These come as integers in hundredths, so 123 is divided in float to 1.23, then turned into
      // a double.
      const auto hundredth = [&](const char* key) {
        return strings::ShortestFloatAsDouble(static_cast<float>(Uint(d, key)) / 100.0F);
      };
      publishJson("parsed/dop", DopSchema(),
                  {{"pdop", hundredth("pdop")},
                   {"tdop", hundredth("tdop")},
                   {"hdop", hundredth("hdop")},
                   {"vdop", hundredth("vdop")},
                   {"hpl", Num(d, "hpl")},
                   {"vpl", Num(d, "vpl")}});
      break;
    }
    case 4006:
      errorCode(d, "error code detected in PVTCartesian");
      // Held until block 5938 adds the orientation and publishes the pose; nothing goes out here.
      poseStamped_.Pose->Position = ros_types::Point{Num(d, "x"), Num(d, "y"), Num(d, "z")};
      break;
    case 4007: {
      errorCode(d, "error code detected in PVTGeodetic");
      const unsigned mode = Uint(d, "mode");
      navSatFix_.Status = ros_types::NavSatStatus{FixStatus(mode), ServiceBits(d.at("signalinfo").get<std::uint32_t>())};
      // Radians in the record, degrees in the fix and in the position topic: 0.5 becomes about
      // 28.648. The fix itself waits for block 5906, while the position, velocity and status
      // topics go out at once.
      navSatFix_.Latitude = Num(d, "latitude") * kDegreesPerRadian;
      navSatFix_.Longitude = Num(d, "longitude") * kDegreesPerRadian;
      navSatFix_.Altitude = Num(d, "height");
      publishJson("parsed/position", PositionSchema(),
                  {{"latitude", Num(d, "latitude") * kDegreesPerRadian},
                   {"longitude", Num(d, "longitude") * kDegreesPerRadian},
                   {"height", Num(d, "height")}});
      publishJson("parsed/velocity", VelocitySchema(),
                  {{"north", Num(d, "vn")}, {"east", Num(d, "ve")}, {"up", Num(d, "vu")}});
      publishJson("parsed/status", StatusSchema(), {{"mode", PVTModeText(mode, Uint(d, "error"))}});
      break;
    }
    case 4012:
      publishJson("parsed/satellites", SatellitesSchema(), d);
      break;
    case 4049:
      publishJson("parsed/rtcmdatum", RtcmDatumSchema(), d);
      break;
    case 4050: {
      imuRaw_.Header->Seq = imuRawSeq_;
      imuRaw_.Header->Stamp = BlockTime(record);
      // A type that the block does not carry leaves its vector at the zeros of FreshImu; a type
      // that occurs twice keeps the last one.
      for (const auto& m : d.at("measurements")) {
        const json& v = m.at("measurement");
        switch (m.at("type").get<unsigned>()) {
          case 0:
            imuRaw_.LinearAcceleration =
                Vector(Num(v, "accelertionx"), Num(v, "accelertiony"), Num(v, "accelertionz"), 1);
            break;
          case 1:
            // Degrees per second on the wire, radians per second in ROS.
            imuRaw_.AngularVelocity = Vector(Num(v, "angularratex"), Num(v, "angularratey"),
                                             Num(v, "angularratez"), kRadiansPerDegree);
            break;
          default:
            break;
        }
      }
      publishRos("ros/imu/raw", ImuSchema(), imuRaw_);
      ++imuRawSeq_;
      imuRaw_ = FreshImu();
      break;
    }
    case 4083:
      publishJson("parsed/batteries", BatteriesSchema(), d);
      break;
    // Closes the SBF fix: position and status from block 4007 and the stamp from 5914 must already
    // be in navSatFix_, or the message goes out with FreshNavSatFix's values in their place. The
    // 16 values go to the covariance topic and are reduced to ROS's form for the fix.
    case 5906: {
      errorCode(d, "error code detected in PosCovGeodetic");
      const auto m = PosCovariance4x4(d);
      publishJson("parsed/covariance", CovarianceSchema(), {{"mat", m}});
      const RosCovariance ros = RosPositionCovariance(m);
      navSatFix_.PositionCovariance = ros.values;
      navSatFix_.PositionCovarianceType = ros.type;
      navSatFix_.Header->Seq = navSatFixSeq_++;
      publishRos("ros/navsatfix", NavSatFixSchema(), navSatFix_);
      navSatFix_ = FreshNavSatFix();
      break;
    }
    case 5914: {
      // Read as signed, since -128 is the receiver's mark for a field not available and the
      // conversion looks for that value.
      const auto i8 = [&](const char* key) { return d.at(key).get<std::int8_t>(); };
      const protocols::UnixTime t = protocols::ConvertReceiverTimeToDateTime(
          i8("utcyear"), i8("utcmonth"), i8("utcday"), i8("utchour"), i8("utcmin"), i8("utcsec"));
      navSatFix_.Header->Stamp = Stamp(t);
      publishJson("parsed/time", TimeSchema(), {{"nano", UnixNanos(t)}, {"gps", record.at("timestamp")}});
      break;
    }
    case 5919:
      publishJson("parsed/diffcorr", DiffCorrSchema(), d);
      break;
    case 5938: {
      publishJson("parsed/atteuler", AttEulerSchema(),
                  {{"yaw", Num(d, "heading")},
                   {"pitch", Num(d, "pitch")},
                   {"roll", Num(d, "roll")},
                   {"yawDot", Num(d, "headingdot")},
                   {"pitchDot", Num(d, "pitchdot")},
                   {"rollDot", Num(d, "rolldot")},
                   {"status", AttitudeStatusText(Uint(d, "mode"), Uint(d, "error"))}});
      // Degrees on the wire; the quaternion takes radians, after the
      // do-not-use test, so that a missing angle still gives (0, 0, 0, 0).
      const auto radians = [&](const char* key) {
        const double deg = Num(d, key);
        return deg == kDoNotUse ? kDoNotUse : deg * kRadiansPerDegree;
      };
      const transform::Quaternion q = YawPitchRollToQuaternion(radians("heading"), radians("pitch"), radians("roll"));
      const ros_types::Time when = BlockTime(record);
      // The fused IMU message takes the same quaternion and stamp but is not sent here; its
      // covariance comes with block 5939, which publishes it.
      imuFused_.Header->Seq = imuFusedSeq_;
      imuFused_.Header->Stamp = when;
      imuFused_.Orientation = q;
      poseStamped_.Header->Seq = poseStampedSeq_;
      poseStamped_.Header->Stamp = when;
      poseStamped_.Pose->Orientation = ros_types::Quaternion{q.X, q.Y, q.Z, q.W};
      // Sends the position block 4006 left since the last pose, then resets; without a new 4006
      // the next pose has the position CreatePoseStampedMessage gives.
      publishRos("ros/posestamped", PoseStampedSchema(), poseStamped_);
      ++poseStampedSeq_;
      poseStamped_ = ros_types::CreatePoseStampedMessage();
      break;
    }
    case 5939: {
      const auto m = AttCovariance3x3(d);
      publishJson("parsed/attcoveuler", AttCovEulerSchema(), {{"mat", m}});
      // Square degrees on the wire, square radians in ROS.
      for (std::size_t i = 0; i < m.size(); ++i) {
        // A variance scales with the square of the unit, so the factor is applied twice: 4 square
        // degrees become about 0.00122 square radians. The topic above has already been given the
        // unconverted values.
        imuFused_.OrientationCovariance[i] = m[i] * kRadiansPerDegree * kRadiansPerDegree;
      }
      // Without a block 5938 since the last publication, this goes out with FreshImu's identity
      // orientation and zero stamp.
      publishRos("ros/imu/fused", ImuSchema(), imuFused_);
      ++imuFusedSeq_;
      imuFused_ = FreshImu();
      break;
    }
    case 5949:
      publishJson("parsed/basestation", BaseStationSchema(), d);
      break;
    default:
      break;
  }
}

void Publisher::OnUbx(const protocols::UbxMessage& message, const protocols::FrameBytes& bytes) {
  if (message.record != nullptr) {
    // The ids in the two functions below are those of class 0x01; the same id in another class is
    // a different message, so the class is tested first.
    if (message.message_class == 0x01) {
      const json& d = message.record->at("data");
      ubxSimplified(message.id, d);
      ubxRos(message.id, d);
    }
    publishRecord("parsed/ubx/" + message.name, ParsedUbxSchema(), message.record);
  }
  publishBytes("raw/ubx/" + message.name, bytes);
  publishBytes("raw/ubx", bytes);
}

void Publisher::ubxSimplified(std::uint8_t id, const json& d) {
  switch (id) {
    case 0x03: {  // NAV-STATUS
      const unsigned flags = Uint(d, "flags");
      // Bits 6 and 7 of flags2: 0x40 gives 1 and 0x80 gives 2. The tests below run from weakest to
      // strongest and a later match overwrites an earlier one, so flags 0x03 with flags2 0x80 ends
      // as "rtk-fixed".
      const unsigned carrier = (Uint(d, "flags2") >> 6) & 0x03;
      std::string mode = "no pvt available";
      if ((flags & 0x01) != 0) {
        mode = "standalone";
      }
      if ((flags & 0x02) != 0) {
        mode = "differential";
      }
      if (carrier == 1) {
        mode = "rtk-float";
      }
      if (carrier == 2) {
        mode = "rtk-fixed";
      }
      publishJson("parsed/status", StatusSchema(), {{"mode", mode}});
      if ((flags & 0x02) != 0) {
        publishJson("parsed/diffcorr", DiffCorrSchema(), {{"mode", 0U}, {"source", 0U}});
      }
      break;
    }
    case 0x04:  // NAV-DOP
      publishJson("parsed/dop", DopSchema(),
                  {{"hpl", 0.0},
                   {"vpl", 0.0},
                   {"pdop", Num(d, "pdop")},
                   {"tdop", Num(d, "tdop")},
                   {"hdop", Num(d, "hdop")},
                   {"vdop", Num(d, "vdop")}});
      break;
    case 0x12:  // NAV-VELNED, in centimetres per second as carried
      // Down is positive on the wire, so the sign turns: veld 12 is published as up -12.
      publishJson("parsed/velocity", VelocitySchema(),
                  {{"north", Num(d, "veln")}, {"east", Num(d, "vele")}, {"up", -Num(d, "veld")}});
      break;
    case 0x14:  // NAV-HPPOSLLH
      publishJson("parsed/position", PositionSchema(),
                  {{"latitude", Num(d, "latitude")}, {"longitude", Num(d, "longitude")}, {"height", Num(d, "height")}});
      break;
    case 0x35: {  // NAV-SAT
      json satellites = json::array();
      for (const auto& s : d.at("satellites")) {
        // Tracking is judged from the low three bits of flags: 0x17 holds 7 and counts, 0x13 holds
        // 3 and does not.
        satellites.push_back({{"svid", Uint(s, "svid")},
                              {"azimuth", Num(s, "azimuth")},
                              {"elevation", Num(s, "elevation")},
                              {"tracking", (s.at("flags").get<std::uint32_t>() & 0x07) >= 4}});
      }
      publishJson("parsed/satellites", SatellitesSchema(), std::move(satellites));
      break;
    }
    default:
      break;
  }
}

void Publisher::ubxRos(std::uint8_t id, const json& d) {
  switch (id) {
    case 0x03:  // NAV-STATUS
      // Status 0, a fix, needs both gpsfix 4 and bit 0 of flags; any other pair gives -1. The cast
      // is there because the choice is an int, which braces would refuse to narrow.
      navSatFix_.Status = ros_types::NavSatStatus{
          static_cast<std::int8_t>(Uint(d, "gpsfix") == 4 && (Uint(d, "flags") & 0x01) != 0 ? 0 : -1), 0};
      break;
    case 0x14:  // NAV-HPPOSLLH
      navSatFix_.Latitude = Num(d, "latitude");
      navSatFix_.Longitude = Num(d, "longitude");
      navSatFix_.Altitude = Num(d, "height");
      // This message brings no covariance into the fix, so the matrix holds -1 and the type is 0,
      // ROS's unknown.
      navSatFix_.PositionCovariance.fill(-1.0);
      navSatFix_.PositionCovarianceType = 0;
      break;
    case 0x21:  // NAV-TIMEUTC
      if ((Uint(d, "validityflags") & 0x02) != 0) {
        const std::chrono::sys_days day = std::chrono::year(static_cast<int>(Uint(d, "year"))) /
                                          std::chrono::month(Uint(d, "month")) / std::chrono::day(Uint(d, "day"));
        // Whole days since 1970 times 86400, plus the time of day: 2 January 1970 at 01:02:03
        // gives 86400 + 3723 = 90123. The sum is 64-bit, as the days' seconds alone pass 32 signed
        // bits in 2038.
        const std::int64_t seconds = std::int64_t{day.time_since_epoch().count()} * 86400 +
                                     std::int64_t{Uint(d, "hour")} * 3600 + std::int64_t{Uint(d, "minute")} * 60 +
                                     Uint(d, "second");
        navSatFix_.Header->Stamp = ros_types::Time{seconds, 0};
      } else {
        navSatFix_.Header->Stamp = ros_types::Time{};
      }
      break;
    case 0x61:  // NAV-EOE
      // The end of the epoch closes the fix, whatever parts arrived. The counter is the one SBF
      // block 5906 uses, so both protocols share one sequence.
      navSatFix_.Header->Seq = navSatFixSeq_++;
      publishRos("ros/navsatfix", NavSatFixSchema(), navSatFix_);
      navSatFix_ = FreshNavSatFix();
      break;
    default:
      break;
  }
}

void Publisher::OnNmea(const protocols::NmeaFrame& sentence) {
  // The machine has logged a sentence its parser refused; its name is then
  // the sentence's own.
  if (sentence.record) {
    publishRecord("parsed/nmea/" + sentence.name, ParsedNmeaSchema(), *sentence.record);
  }
  publishBytes("raw/nmea/" + sentence.name, sentence.bytes);
  publishBytes("raw/nmea", sentence.bytes);
}

// One decoded and one raw topic serve every message number, so the header goes unused. The record
// is dereferenced without a test and must not be null.
void Publisher::OnRtcm(const protocols::RtcmHeader& /*header*/, const std::shared_ptr<const json>& record,
                       const protocols::FrameBytes& bytes) {
  publishRecord("parsed/rtcmv3", ParsedRtcmSchema(), record);
  publishBytes("raw/rtcmOut", bytes);
}

void Publisher::OnCommandReply(const protocols::FrameBytes& reply) { publishBytes("logs/files", reply); }

}  // namespace tarvo::gnss
