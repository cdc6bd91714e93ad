// The decoding of the camera services' parameters: reals, whole numbers,
// lens lists and records with members matched without regard to case.
#include "internal/dji/functions/cameras/services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::dji::cameras {
namespace {

struct IntegerCase {
  std::string payload;
  bool ok;
  std::int64_t want;
};

TEST(CameraServiceParams, IntegersRefuseFractionsExponentsAndTexts) {
  const std::vector<IntegerCase> cases = {
      {"7", true, 7},      {"-3", true, -3},  {"null", true, 0},      {"1.5", false, 0},
      {"1e2", false, 0},   {"2.0", false, 0}, {"\"4\"", false, 0},    {"[1]", false, 0},
      {"true", false, 0},  {"{", false, 0},   {"18446744073709551615", false, 0},
  };
  for (const auto& c : cases) {
    auto got = decodeIntegerParam(c.payload);
    ASSERT_EQ(got.has_value(), c.ok) << c.payload;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.payload;
    } else {
      EXPECT_EQ(got.error().what().rfind("failed to unmarshal request: ", 0), 0u) << got.error().what();
    }
  }
}

TEST(CameraServiceParams, RealsTakeFractionsAndNullAsZero) {
  EXPECT_EQ(*decodeNumberParam("4.5"), 4.5);
  EXPECT_EQ(*decodeNumberParam("1e1"), 10.0);
  EXPECT_EQ(*decodeNumberParam("null"), 0.0);
  auto text = decodeNumberParam("\"4\"");
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().what().find("cannot unmarshal string"), std::string::npos) << text.error().what();
}

TEST(CameraServiceParams, LensListsAreWholeNumbersAndNullIsNoList) {
  auto two = decodeLensListParam("[3, 2]");
  ASSERT_TRUE(two.has_value());
  ASSERT_TRUE(two->has_value());
  EXPECT_EQ(**two, (std::vector<Lens>{Lens::kZoom, Lens::kWide}));
  auto empty = decodeLensListParam("[]");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  auto none = decodeLensListParam("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  for (const char* bad : {"[2.5]", "[\"wide\"]", "2", "{}"}) {
    EXPECT_FALSE(decodeLensListParam(bad).has_value()) << bad;
  }
}

TEST(CameraServiceParams, RecordsMatchMembersWithoutCaseAndDefaultToZero) {
  auto p = decodePositionParam(R"({"Latitude": 1, "longitude": 2, "other": "x"})");
  ASSERT_TRUE(p.has_value()) << p.error().what();
  EXPECT_EQ(*p, (property::Position{.Latitude = 1, .Longitude = 2, .Altitude = 0}));
  // The later of two members that name the same key wins.
  auto last = decodePositionParam(R"({"altitude": 1, "ALTITUDE": 5})");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Altitude, 5);
  auto drag = decodeDragSpeedParam(R"({"PITCHSPEED": 2.5, "yawspeed": null})");
  ASSERT_TRUE(drag.has_value());
  EXPECT_EQ(drag->PitchSpeed, 2.5);
  EXPECT_EQ(drag->YawSpeed, 0);
  auto aim = decodeAimPointParam("null");
  ASSERT_TRUE(aim.has_value());
  EXPECT_EQ(aim->X, 0);
  EXPECT_FALSE(decodeAimPointParam(R"({"x": "1"})").has_value());
  EXPECT_FALSE(decodeAimPointParam("[1, 2]").has_value());
}

}  // namespace
}  // namespace tarvo::dji::cameras
