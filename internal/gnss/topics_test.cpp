// The GNSS topics of single epochs, fed through the framing machines as a
// receiver would send them: what each block and message publishes, in what
// order, and the ROS messages that an epoch's closing frame carries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "internal/gnss/conversions.h"
#include "internal/gnss/topics.h"
#include "internal/gnss/framing.h"
#include "internal/gnss/framing_test_util.h"
#include "testing/gnss/epochs.h"

namespace tarvo::gnss {
namespace {

using nlohmann::json;
namespace protocols = ::tarvo::gnss;
using namespace ::tarvo::testing::gnss;  // NOLINT: the frame builders

// Every publication, in order, with its value made as a subscriber would.
struct Sent {
  std::string topic;
  std::string schema;
  json value;         // a tree, or null for bytes
  std::string bytes;  // raw topics
};

// Runs make on every publication, so each value builder is exercised here even though a real sink
// would skip it without a subscriber. The schema is kept as the template it was given.
class RecordingSink final : public TopicSink {
 public:
  void Publish(const std::string& topic, std::string_view schema, const std::function<types::PayloadValue()>& make) override {
    Sent s{topic, std::string(schema), nullptr, ""};
    const types::PayloadValue v = make();
    if (const auto* tree = std::get_if<json>(&v)) {
      s.value = *tree;
    } else if (const auto* bytes = std::get_if<types::Bytes>(&v)) {
      s.bytes = *bytes;
    }
    sent.push_back(std::move(s));
  }
  std::vector<std::string> Topics() const {
    std::vector<std::string> out;
    for (const auto& s : sent) {
      out.push_back(s.topic);
    }
    return out;
  }
  std::vector<json> On(const std::string& topic) const {
    std::vector<json> out;
    for (const auto& s : sent) {
      if (s.topic == topic) {
        out.push_back(s.value);
      }
    }
    return out;
  }
  std::vector<Sent> sent;
};

// Member order matters: publisher is constructed with a reference to sink, and the machine with
// the publisher, so sink must be declared first and the machine last.
struct Rig {
  explicit Rig(bool septentrio) : publisher(sink, logging::Nop()) {
    if (septentrio) {
      machine = std::make_unique<protocols::SeptentrioMachine>(logging::Nop(), publisher);
    } else {
      machine = std::make_unique<protocols::UbloxMachine>(logging::Nop(), publisher);
    }
  }
  // Machine and publisher live as long as the rig, so a second Feed goes on with the sequence
  // numbers and state left by the first.
  void Feed(std::initializer_list<std::vector<std::uint8_t>> frames) {
    for (const auto& f : frames) {
      machine->Process(f);
    }
  }
  RecordingSink sink;
  Publisher publisher;
  std::unique_ptr<protocols::Machine> machine;
};


TEST(GnssTopics, ASeptentrioEpochPublishesItsSimplifiedTopicsAndOneFixPerPosCovGeodeticInSequence) {
  Rig rig(true);
  const double pi = std::numbers::pi;
  // The builder takes radians and the topics give degrees: pi/4 becomes 45 and pi/8 becomes 22.5.
  // Dop takes hundredths, so 150 becomes 1.5. PosCovGeodetic follows the PVT and time blocks
  // because the fix it publishes carries what those two left.
  rig.Feed({PVTGeodetic(pi / 4, pi / 8, 100.5, 6, 0x00020001), ReceiverTime(26, 12, 28, 15, 38, 24),
            PosCovGeodetic(GoodPosCov()), Dop(150)});

  // The PVT block's own topics first, then its parsed and raw forms.
  const auto topics = rig.sink.Topics();
  // Stops the test here if fewer were published, since begin() + 6 would then run past the end.
  ASSERT_GE(topics.size(), 6U);
  const std::vector<std::string> pvt(topics.begin(), topics.begin() + 6);
  EXPECT_EQ(pvt, (std::vector<std::string>{"parsed/position", "parsed/velocity", "parsed/status",
                                           "parsed/sbf/pvtgeodetic", "raw/sbf/pvtgeodetic", "raw/sbf"}));
  const json position = rig.sink.On("parsed/position").at(0);
  EXPECT_DOUBLE_EQ(position["latitude"].get<double>(), 45);
  EXPECT_DOUBLE_EQ(position["longitude"].get<double>(), 22.5);
  EXPECT_EQ(position["height"], 100.5);
  EXPECT_EQ(rig.sink.On("parsed/velocity").at(0), (json{{"north", 0.25}, {"east", -0.5}, {"up", 0.125}}));
  EXPECT_EQ(rig.sink.On("parsed/status").at(0)["mode"], "sbas");
  EXPECT_EQ(rig.sink.On("parsed/dop").at(0)["pdop"], 1.5);
  EXPECT_EQ(rig.sink.On("parsed/dop").at(0)["hdop"], 1.1);
  // The 4x4 matrix is symmetric and flattened by rows: elements 1 and 4 are both 0.5. The fix
  // below takes its upper left 3x3 block and drops the fourth row and column (0.375, 0.125, 2,
  // 16).
  EXPECT_EQ(rig.sink.On("parsed/covariance").at(0)["mat"],
            (json{1, 0.5, 0.75, 0.375, 0.5, 4, 0.25, 0.125, 0.75, 0.25, 9, 2, 0.375, 0.125, 2, 16}));
  const json time = rig.sink.On("parsed/time").at(0);
  EXPECT_EQ(time["nano"], std::int64_t{1798472304} * 1000000000);  // 2026-12-28T15:38:24Z
  EXPECT_EQ(time["gps"], (json{{"tow", 0x14991000}, {"wnc", 0x08fc}}));

  const auto fixes = rig.sink.On("ros/navsatfix");
  ASSERT_EQ(fixes.size(), 1U);
  const json& fix = fixes[0];
  EXPECT_EQ(fix["header"], (json{{"seq", 0}, {"stamp", {{"sec", 1798472304}, {"nsec", 0}}}, {"frame_id", "gps"}}));
  // In the ROS message, status 1 is an SBAS-augmented fix, here from PVT mode 6, and service 9 is
  // 8 + 1, Galileo and GPS. Covariance type 3 below says that the full matrix is known.
  EXPECT_EQ(fix["status"], (json{{"status", 1}, {"service", 9}}));
  EXPECT_DOUBLE_EQ(fix["latitude"].get<double>(), 45);
  EXPECT_EQ(fix["altitude"], 100.5);
  EXPECT_EQ(fix["position_covariance"], (json{1, 0.5, 0.75, 0.5, 4, 0.25, 0.75, 0.25, 9}));
  EXPECT_EQ(fix["position_covariance_type"], 3);

  // The next epoch's fix is numbered 1; a PosCovGeodetic alone carries the
  // fresh fix's values.
  rig.Feed({PosCovGeodetic(GoodPosCov())});
  const json next = rig.sink.On("ros/navsatfix").at(1);
  EXPECT_EQ(next["header"]["seq"], 1);
  // The zero stamp shows that the time of the previous fix is not carried over once that fix is
  // published; only the sequence number goes on.
  EXPECT_EQ(next["header"]["stamp"], (json{{"sec", 0}, {"nsec", 0}}));
  EXPECT_EQ(next["status"], (json{{"status", -1}, {"service", 0}}));
  EXPECT_EQ(next["latitude"], 0);
}

TEST(GnssTopics, AttitudeBlocksGiveTheirTopicsAndTheImuAndPoseInRadians) {
  Rig rig(true);
  // AttEuler comes before AttCovEuler since the fused message joins the orientation of the one
  // with the covariance of the other. Each sensor set starts with its type: 0 is acceleration, 1
  // is angular rate.
  rig.Feed({AttEuler(90, 0, 0, 4, 0), AttCovEuler({1, 4, 9, 0.5F, 0.25F, 0.125F}),
            ExtSensorMeas({{0, 0.5, -9.75, 0.25}, {1, 180, 0, -90}, {3, 1, 2, 3}})});

  const json att = rig.sink.On("parsed/atteuler").at(0);
  EXPECT_EQ(att, (json{{"yaw", 90},
                       {"pitch", 0},
                       {"roll", 0},
                       {"yawDot", -0.125},
                       {"pitchDot", 0.5},
                       {"rollDot", 0.25},
                       {"status", "heading, pitch, roll, aux antenna positions obtained with fixed ambiguities"}}));
  // The published schema names the rates in lower case, as the platform knows it.
  const auto schema = json::parse(rig.sink.sent.at(0).schema);
  EXPECT_TRUE(schema["properties"].contains("yawdot"));
  EXPECT_EQ(schema["$id"], "%[1]s");

  const json pose = rig.sink.On("ros/posestamped").at(0);
  // A turn of 90 degrees about z is the quaternion (0, 0, sin 45, cos 45), so z and w are both
  // about 0.7071.
  const double h = std::sqrt(0.5);
  EXPECT_NEAR(pose["pose"]["orientation"]["z"].get<double>(), h, 1e-12);
  EXPECT_NEAR(pose["pose"]["orientation"]["w"].get<double>(), h, 1e-12);
  EXPECT_EQ(pose["header"]["frame_id"], "pose");
  EXPECT_EQ(pose["header"]["seq"], 0);

  // The block lists the yaw, pitch and roll variances, then the yaw-pitch, yaw-roll and pitch-roll
  // terms, while the matrix runs roll, pitch, yaw. So the first input, 1, ends up last on the
  // diagonal, and the last input, 0.125, lands at elements 1 and 3.
  EXPECT_EQ(rig.sink.On("parsed/attcoveuler").at(0)["mat"], (json{9, 0.125, 0.25, 0.125, 4, 0.5, 0.25, 0.5, 1}));
  const json fused = rig.sink.On("ros/imu/fused").at(0);
  EXPECT_NEAR(fused["orientation"]["w"].get<double>(), h, 1e-12);
  // Variances are in degrees squared, so they scale by the square of pi/180, about 3.046e-4: 9
  // becomes about 0.00274.
  const double sq = std::pow(std::numbers::pi / 180, 2);
  EXPECT_NEAR(fused["orientation_covariance"][0].get<double>(), 9 * sq, 1e-15);
  EXPECT_NEAR(fused["orientation_covariance"][8].get<double>(), 1 * sq, 1e-15);
  EXPECT_EQ(fused["header"]["frame_id"], "imu");

  const json raw = rig.sink.On("ros/imu/raw").at(0);
  EXPECT_EQ(raw["linear_acceleration"], (json{{"x", 0.5}, {"y", -9.75}, {"z", 0.25}}));
  EXPECT_NEAR(raw["angular_velocity"]["x"].get<double>(), std::numbers::pi, 1e-12);
  EXPECT_NEAR(raw["angular_velocity"]["z"].get<double>(), -std::numbers::pi / 2, 1e-12);
  // This is the identity quaternion: the attitude sent earlier in the same feed reaches the fused
  // message and not the raw one.
  EXPECT_EQ(raw["orientation"], (json{{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}));
}

TEST(GnssTopics, DoNotUseValuesGiveZerosWhereTheRosFormsSaySo) {
  const float dnu = -2e10F;
  Rig rig(true);
  // The attitude block has one unusable angle and the acceleration set one unusable axis; the
  // first position covariance lacks a cross term, the second a variance. Error 0x05 is 0x01 and
  // 0x04 together, so the status text names both baselines.
  rig.Feed({AttEuler(dnu, 1, 2, 0, 0x05), AttCovEuler({dnu, dnu, dnu, dnu, dnu, dnu}),
            ExtSensorMeas({{0, 1, 2, dnu}, {1, 3, 4, 5}}), PosCovGeodetic({4, 1, 9, 16, dnu, 0, 0, 0, 0, 0}),
            PosCovGeodetic({4, 1, dnu, 16, 0, 0, 0, 0, 0, 0})});
  EXPECT_EQ(rig.sink.On("parsed/atteuler").at(0)["status"],
            "no attitude- main-aux1 and main-aux2 antenna baselines - not enough measurements");
  // All four components are zero, w included. That is not a rotation, so a reader can tell a
  // missing attitude from the identity, whose w is 1.
  EXPECT_EQ(rig.sink.On("ros/posestamped").at(0)["pose"]["orientation"],
            (json{{"x", 0}, {"y", 0}, {"z", 0}, {"w", 0}}));
  EXPECT_EQ(rig.sink.On("parsed/attcoveuler").at(0)["mat"], json(std::vector<double>(9, 0.0)));
  EXPECT_EQ(rig.sink.On("ros/imu/fused").at(0)["orientation_covariance"], json(std::vector<double>(9, 0.0)));
  EXPECT_EQ(rig.sink.On("ros/imu/fused").at(0)["orientation"], (json{{"x", 0}, {"y", 0}, {"z", 0}, {"w", 0}}));
  // Only z was unusable, yet x and y are zeroed too: the vector is taken whole or not at all.
  EXPECT_EQ(rig.sink.On("ros/imu/raw").at(0)["linear_acceleration"], (json{{"x", 0}, {"y", 0}, {"z", 0}}));
  // Type 2 means that the diagonal is known and the cross terms are not; with a variance itself
  // missing, the type falls to 0, unknown.
  EXPECT_EQ(rig.sink.On("ros/navsatfix").at(0)["position_covariance_type"], 2);
  EXPECT_EQ(rig.sink.On("ros/navsatfix").at(1)["position_covariance_type"], 0);
  // The 4x4 keeps what the block carried.
  EXPECT_EQ(rig.sink.On("parsed/covariance").at(0)["mat"][1], -2e10);
}

TEST(GnssTopics, ReceiverTimeNotAvailableHoldsNanosAtTheLimitAndStampsFromSeconds) {
  Rig rig(true);
  rig.Feed({ReceiverTime(-128, -128, -128, -128, -128, -128), PosCovGeodetic(GoodPosCov())});
  // Year 0 lies 62167219200 seconds before the epoch, about -6.2e19 ns, which is beyond the int64
  // minimum of about -9.2e18, so the value stays at that minimum. The stamp below keeps the true
  // seconds and so cannot come from the clamped nanoseconds.
  EXPECT_EQ(rig.sink.On("parsed/time").at(0)["nano"], std::numeric_limits<std::int64_t>::min());
  // Year 0, 1 January: 719528 days before the Unix epoch.
  EXPECT_EQ(rig.sink.On("ros/navsatfix").at(0)["header"]["stamp"],
            (json{{"sec", std::int64_t{-719528} * 86400}, {"nsec", 0}}));
}

TEST(GnssTopics, TheTextsOfPvtAndAttitudeModes) {
  struct Case {
    unsigned mode, error;
    std::string pvt;
  };
  for (const Case& c : std::vector<Case>{{0, 3, "no pvt available- dop too large (larger than 15)"},
                                         {0, 10, "no pvt available- ambiguities not fixed and user requested to "
                                                 "only output rtk-fixed positions"},
                                         {0, 11, "no pvt available"},
                                         {0x14, 0, "rtk-fixed"},  // bits 0 to 3 only
                                         {10, 0, "ppp"},
                                         {9, 0, "unknown"}}) {
    EXPECT_EQ(PVTModeText(c.mode, c.error), c.pvt) << c.mode << "/" << c.error;
  }
  // The error argument carries separate codes for the two baselines: 0x01 concerns main-aux1 and
  // 0x04 main-aux2. The value 0x02 adds no reason to the bare text.
  EXPECT_EQ(AttitudeStatusText(0, 0x04), "no attitude- main-aux2 antenna baseline - not enough measurements");
  EXPECT_EQ(AttitudeStatusText(0, 0x01), "no attitude- main-aux1 antenna baseline - not enough measurements");
  EXPECT_EQ(AttitudeStatusText(0, 0x02), "no attitude");
  EXPECT_EQ(AttitudeStatusText(5, 0), "unknown");
  // Bits 26 and 27 are both set and still give the single flag 1.
  EXPECT_EQ(ServiceBits(0x0C000000), 1);
  EXPECT_EQ(ServiceBits(0x100), 2);
  EXPECT_EQ(ServiceBits(0x40000000), 4);
  EXPECT_EQ(FixStatus(4), 0);
  EXPECT_EQ(FixStatus(0x10), -1);
}


TEST(GnssTopics, AUbloxEpochEndsInOneFixAndGivesTheSimplifiedTopics) {
  Rig rig(false);
  // NavEoe has to come last: it closes the epoch, and the fix it releases is made of what the
  // frames before it left.
  rig.Feed({NavStatus(4, 0x03, 0x80), NavHpPosLlh(), NavTimeUtc(0x07), NavVelNed(50), NavSat({3, 4}), NavEoe()});
  EXPECT_EQ(rig.sink.On("parsed/status").at(0)["mode"], "rtk-fixed");
  EXPECT_EQ(rig.sink.On("parsed/diffcorr").at(0), (json{{"mode", 0}, {"source", 0}}));
  EXPECT_EQ(rig.sink.On("parsed/velocity").at(0)["up"], -50);
  EXPECT_EQ(rig.sink.On("parsed/satellites").at(0),
            (json{{{"svid", 1}, {"azimuth", 200}, {"elevation", 30}, {"tracking", false}},
                  {{"svid", 2}, {"azimuth", 200}, {"elevation", 30}, {"tracking", true}}}));
  const auto fixes = rig.sink.On("ros/navsatfix");
  ASSERT_EQ(fixes.size(), 1U);
  EXPECT_EQ(fixes[0]["status"], (json{{"status", 0}, {"service", 0}}));
  EXPECT_DOUBLE_EQ(fixes[0]["latitude"].get<double>(), 45);
  // No covariance matrix was fed, so the nine elements hold -1, which no variance can be, instead
  // of zeros that would read as exact.
  EXPECT_EQ(fixes[0]["position_covariance"], json(std::vector<double>(9, -1.0)));
  EXPECT_EQ(fixes[0]["header"]["stamp"], (json{{"sec", 1798472304}, {"nsec", 0}}));
  // The simplified topics come before the message's parsed and raw forms.
  const auto topics = rig.sink.Topics();
  EXPECT_EQ(std::vector<std::string>(topics.begin(), topics.begin() + 5),
            (std::vector<std::string>{"parsed/status", "parsed/diffcorr", "parsed/ubx/navstatus", "raw/ubx/navstatus",
                                      "raw/ubx"}));

  // Without a valid UTC time, a 3D fix and no augmentation: no stamp, no fix.
  rig.Feed({NavStatus(3, 0x01, 0), NavTimeUtc(0x01), NavEoe()});
  const json second = rig.sink.On("ros/navsatfix").at(1);
  EXPECT_EQ(second["header"]["seq"], 1);
  EXPECT_EQ(second["header"]["stamp"], (json{{"sec", 0}, {"nsec", 0}}));
  EXPECT_EQ(second["status"]["status"], -1);
}

TEST(GnssTopics, RawAndParsedFormsOfNmeaRtcmAndTheCommandReply) {
  Rig rig(true);
  const std::string sentence = "$GPGGA,153824.00,4916.4500,N,12311.1200,W,1,08,0.9,545.4,M,46.9,M,,*75\r\n";
  // The characters between $ and * XOR to 4F, so the checksum 00 is wrong; the sentence still goes
  // out raw, but without a parsed topic.
  const std::string bad = "$GPXYZ,1,2*00\r\n";
  // The reply holds line breaks, a blank line and a $ in mid-line, and must still come out as one
  // publication that ends with the prompt.
  const std::string reply = "$R; ldi, DSK1\r\n  part one\r\n---->$-- part two\r\n\nCOM1>";
  rig.Feed({protocols::testutil::Bytes(sentence), protocols::testutil::Bytes(bad),
            protocols::testutil::RtcmOf(2), protocols::testutil::Bytes(reply)});
  EXPECT_EQ(rig.sink.Topics(),
            (std::vector<std::string>{"parsed/nmea/GPGGA", "raw/nmea/GPGGA", "raw/nmea", "raw/nmea/GPXYZ", "raw/nmea",
                                      "parsed/rtcmv3", "raw/rtcmOut", "logs/files"}));
  EXPECT_EQ(rig.sink.sent.at(1).bytes, sentence);
  EXPECT_EQ(rig.sink.sent.at(7).bytes, reply);
  EXPECT_EQ(rig.sink.On("parsed/rtcmv3").at(0)["header"]["messagelength"], 8);
}

}  // namespace
}  // namespace tarvo::gnss
