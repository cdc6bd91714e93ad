/*
 * Checks the JSON reading and writing of the ROS records, as text and as trees, and their
 * conversions to the transform library's types. Records are built in place or by small fixture
 * helpers. Writing is compared with whole literal strings, so that key order and number forms
 * count, and reading is compared with field values. A shared helper sends records through write,
 * read and write again. No state is shared between the tests, so they can run in any order.
 */
#include "internal/shared/ros-types/ros_types.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/shared/ros-types/ros_types_json.h"

namespace tarvo::ros_types {
namespace {

// Writes the record, reads the text back and compares by the record's own operator==, printing the
// JSON on a mismatch. An ASSERT here leaves only this helper, so a test that calls it several
// times goes on with its next record.
template <class T>
void ExpectRoundTrip(const T& record) {
  auto text = MarshalJSON(record);
  ASSERT_TRUE(text) << text.error().what();
  auto back = UnmarshalJSON<T>(*text);
  ASSERT_TRUE(back) << back.error().what() << "\n" << *text;
  EXPECT_TRUE(*back == record) << *text;
  // Writing what was read gives the same text.
  auto again = MarshalJSON(*back);
  // The second text comparison sees what == cannot, such as -0 turning into 0, since the two
  // doubles compare equal but are spelled differently.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

// All three fields differ from their zero values, so one dropped on the way through JSON shows up
// as a mismatch.
Header SomeHeader() { return Header{.Seq = 42, .Stamp = Time{1700000000, 250000000}, .FrameId = "base_link"}; }

// Gives -1, -0.5, 0, 0.5 up to 3. The values all differ, so swapped elements are noticed, and
// multiples of 0.5 are exact in binary, which keeps the expected text short.
std::array<double, 9> Nine() {
  std::array<double, 9> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.5 * static_cast<double>(i) - 1;
  return a;
}

// Taken as a 6x6 matrix row by row, the steps of 7 from 0 to 35 are its diagonal. The 1e-9 entries
// bring very small numbers into the round trip.
std::array<double, 36> ThirtySix() {
  std::array<double, 36> a{};
  a[0] = a[7] = a[14] = 0.01;
  a[21] = a[28] = a[35] = 1e-9;
  return a;
}

// ---------------------------------------------------------------------------
// Time

TEST(RosTimeTest, ReadsSecondsOrObject) {
  struct Case {
    const char* json;
    Time want;
  };
  // A negative number of seconds is cut toward zero and both parts carry the sign: -1.5 is -1 s
  // and -500000000 ns, which add up to -1.5. In the last row, doubles near 8.6e18 lie 1024 apart,
  // so a whole second can be up to 512 ns off.
  const std::vector<Case> cases = {
      {"1.5", {1, 500000000}},
      {"-1.5", {-1, -500000000}},
      {"0", {0, 0}},
      {"2", {2, 0}},
      {"0.000000001", {0, 1}},
      {R"({"sec":12,"nsec":7})", {12, 7}},
      {R"({"sec":-3})", {-3, 0}},
      {R"({"nsec":5,"other":true})", {0, 5}},
      {"null", {0, 0}},
      // 8599992261 s is 8599992260999999488 ns in double arithmetic; the
      // seconds come out as the next whole second and the rest as −512 ns.
      {"8599992261", {8599992261, -512}},
  };
  for (const auto& c : cases) {
    auto t = UnmarshalJSON<Time>(c.json);
    ASSERT_TRUE(t) << c.json << ": " << t.error().what();
    EXPECT_EQ(*t, c.want) << c.json;
  }
}

// A signed 64-bit integer ends near 9.22e18, so 1e10 s, or 1e19 ns, is refused, while the
// 8599992261 s of the test above, about 8.6e18 ns, still fits.
TEST(RosTimeTest, ReadErrorsAndWriting) {
  // 1e10 s is beyond the nanoseconds a signed 64-bit integer holds.
  for (const char* bad : {R"("12")", "[1]", R"({"sec":1.5})", R"({"sec":"1"})", "true", "1e10", "{"}) {
    EXPECT_FALSE(UnmarshalJSON<Time>(bad)) << bad;
  }
  // Negative nanoseconds are written as they stand, not shifted into the range from 0 to
  // 999999999, so a time read from -1.5 keeps its two parts.
  auto text = MarshalJSON(Time{-1, -500000000});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"sec":-1,"nsec":-500000000})");
  // A header's stamp read from seconds is written as the object.
  auto header = UnmarshalJSON<Header>(R"({"seq":3,"stamp":1.25,"frame_id":"map"})");
  ASSERT_TRUE(header);
  EXPECT_EQ(*MarshalJSON(*header), R"({"seq":3,"stamp":{"sec":1,"nsec":250000000},"frame_id":"map"})");
}

// ---------------------------------------------------------------------------
// Writing

TEST(RosJSONTest, CreatePoseStampedMessage) {
  auto text = MarshalJSON(CreatePoseStampedMessage());
  ASSERT_TRUE(text);
  // Whole doubles come out as 0 and 1, not as the 0.0 and 1.0 that nlohmann's own dump gives
  // floating-point values.
  EXPECT_EQ(*text,
            R"({"header":{"seq":0,"stamp":{"sec":0,"nsec":0},"frame_id":"pose"},)"
            R"("pose":{"position":{"x":0,"y":0,"z":0},"orientation":{"x":0,"y":0,"z":0,"w":1}}})");
}

TEST(RosJSONTest, AbsentRecordsAndListsAreNull) {
  EXPECT_EQ(*MarshalJSON(PoseStamped{}), R"({"header":null,"pose":null})");
  EXPECT_EQ(*MarshalJSON(Path{}), R"({"header":null,"poses":null})");
  // An empty list is present and becomes [], while an unset one becomes null; readers can tell the
  // two apart.
  EXPECT_EQ(*MarshalJSON(Path{.Header = std::nullopt, .Poses = std::vector<PoseStamped>{}}),
            R"({"header":null,"poses":[]})");
  EXPECT_EQ(*MarshalJSON(Transform{}), R"({"translation":null,"rotation":null})");
  EXPECT_EQ(*MarshalJSON(LaserScan{}),
            R"({"header":null,"angle_min":0,"angle_max":0,"angle_increment":0,"time_increment":0,)"
            R"("scan_time":0,"range_min":0,"range_max":0,"ranges":null,"intensities":null})");
}

// Compares the full text, because parsing it into nlohmann::json would sort the keys and hide a
// wrong order.
TEST(RosJSONTest, FieldOrderAndNumberForms) {
  NavSatFix fix;
  fix.Header = SomeHeader();
  // Status is an int8, a character type in C++, and must still be written as the number -1.
  fix.Status = NavSatStatus{.Status = -1, .Service = 1};
  fix.Latitude = 47.3769;
  fix.Longitude = 8.5417;
  fix.Altitude = 408.25;
  fix.PositionCovariance = Nine();
  fix.PositionCovarianceType = 2;
  EXPECT_EQ(*MarshalJSON(fix),
            R"({"header":{"seq":42,"stamp":{"sec":1700000000,"nsec":250000000},"frame_id":"base_link"},)"
            R"("status":{"status":-1,"service":1},"latitude":47.3769,"longitude":8.5417,"altitude":408.25,)"
            R"("position_covariance":[-1,-0.5,0,0.5,1,1.5,2,2.5,3],"position_covariance_type":2})");

  // Singles are written in their own shortest form, not the double's.
  LaserScan scan;
  scan.AngleMin = -1.57f;
  // Widened to double, 0.1f is 0.10000000149011612; the text must say 0.1.
  scan.AngleIncrement = 0.1f;
  scan.RangeMax = 30.f;
  // Elements of several kinds must pass through unchanged. The inner object is given as b, a but
  // expected as a, b, since nlohmann::json keeps object keys sorted.
  scan.Ranges = std::make_shared<const nlohmann::json>(nlohmann::json::parse(R"([1.5,null,"inf",{"b":1,"a":2}])"));
  scan.Intensities = std::vector<float>{0.3f, 100.f};
  EXPECT_EQ(*MarshalJSON(scan),
            R"({"header":null,"angle_min":-1.57,"angle_max":0,"angle_increment":0.1,"time_increment":0,)"
            R"("scan_time":0,"range_min":0,"range_max":30,"ranges":[1.5,null,"inf",{"a":2,"b":1}],)"
            R"("intensities":[0.3,100]})");
}

// nlohmann's dump turns NaN and infinities into null, which would read back as zero, so writing
// has to fail instead. Covers a double member and a float inside a list.
TEST(RosJSONTest, NonFiniteNumbersCannotBeWritten) {
  NavSatFix fix;
  fix.Latitude = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(MarshalJSON(fix));
  LaserScan scan;
  scan.Intensities = std::vector<float>{std::numeric_limits<float>::infinity()};
  EXPECT_FALSE(MarshalJSON(scan));
}

// ---------------------------------------------------------------------------
// Point clouds

TEST(RosPointCloudTest, DataIsBase64AndMetaDropsIt) {
  PC2 cloud;
  // Data holds the raw bytes; base64 exists only in the JSON. The length is passed explicitly so
  // that the string does not depend on a terminating zero. Bytes 1, 2, 3 split into the 6-bit
  // groups 0, 16, 8, 3, which are the letters A, Q, I, D.
  cloud.Data = std::string("\x01\x02\x03", 3);
  cloud.Fields = std::vector<PointField>{{"x", 0, 7, 1}, {"y", 4, 7, 1}};
  cloud.Header = SomeHeader();
  cloud.Height = 1;
  cloud.Is_dense = true;
  cloud.Point_step = 8;
  // A row is 8 bytes but Data has 3, and the cloud still round-trips: reading and writing do not
  // hold the data to the stated layout.
  cloud.Row_step = 8;
  cloud.Width = 1;
  auto text = MarshalJSON(cloud);
  ASSERT_TRUE(text);
  const auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["data"], "AQID");
  // The parsed tree has lost the key order, so the raw text is checked. rfind with position 0 can
  // match only at the start, which makes it a prefix test.
  EXPECT_EQ(text->rfind(R"({"data":"AQID","fields":[{"name":"x","offset":0,"datatype":7,"count":1},)", 0), 0u) << *text;
  ExpectRoundTrip(cloud);

  const PC2Meta meta = cloud.Meta();
  auto meta_text = MarshalJSON(meta);
  ASSERT_TRUE(meta_text);
  // Removing "data" from the cloud's tree leaves what the metadata must give, so a field that
  // Meta() fails to copy shows up here.
  nlohmann::json without_data = j;
  without_data.erase("data");
  EXPECT_EQ(nlohmann::json::parse(*meta_text), without_data);
  EXPECT_EQ(meta_text->rfind(R"({"fields":)", 0), 0u) << *meta_text;

  EXPECT_EQ(MarshalJSON(PC2{}).value().substr(0, 12), R"({"data":null)");
  // The character * is outside the base64 alphabet, so the whole read fails.
  EXPECT_FALSE(UnmarshalJSON<PC2>(R"({"data":"AQI*"})"));
  // Read as a list of byte values too; anything but bytes is refused.
  auto listed = UnmarshalJSON<PC2>(R"({"data":[1,2,3]})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Data, cloud.Data);
  // Just outside a byte at both ends (256 and -1), a fraction, a null element, and a value that is
  // neither text nor list.
  for (const char* bad : {R"({"data":[1,256]})", R"({"data":[-1]})", R"({"data":[1.5]})", R"({"data":[null]})",
                          R"({"data":7})"}) {
    EXPECT_FALSE(UnmarshalJSON<PC2>(bad)) << bad;
  }
  auto empty = UnmarshalJSON<PC2>(R"({"data":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Data, std::string());
}

// ---------------------------------------------------------------------------
// Round trips of every kind of record

TEST(RosJSONTest, RoundTrips) {
  // Records compare doubles exactly, so 0.7071067811865476 must be written with enough digits to
  // give the same double again.
  const Pose pose{.Position = Point{1, -2, 3.5}, .Orientation = Quaternion{0, 0, 0.7071067811865476, 0.7071067811865476}};
  const PoseStamped stamped{.Header = SomeHeader(), .Pose = pose};

  ExpectRoundTrip(stamped);
  // The empty Pose is written with null members inside the list and must come back as an element,
  // not vanish.
  ExpectRoundTrip(PoseArray{.Header = SomeHeader(), .Poses = std::vector<Pose>{pose, Pose{}}});
  ExpectRoundTrip(Path{.Header = SomeHeader(), .Poses = std::vector<PoseStamped>{stamped, PoseStamped{}}});
  ExpectRoundTrip(Odometry{.Header = SomeHeader(),
                           .Child_frame_id = "base_link",
                           .Pose = PoseWithCovariance{.Pose = pose, .Covariance = ThirtySix()},
                           .Twist = TwistWithCovariance{.Twist = Twist{.Linear = Vector3{0.5, 0, 0},
                                                                       .Angular = Vector3{0, 0, -0.1}},
                                                        .Covariance = ThirtySix()}});
  ExpectRoundTrip(TransformsMessage{.Transforms = std::vector<TransformStamped>{
                                        {.Header = SomeHeader(),
                                         .ChildFrameId = "camera",
                                         .Transform = Transform{.Translation = transform::Vector3{0.1, 0.2, 0.3},
                                                                .Rotation = transform::Quaternion{0, 0, 0, 1}}},
                                        {}}});
  // These members are the transform library's own types, not this namespace's Vector3 and
  // Quaternion. The orientation's squared length is 0.95, so a reader that normalised it would
  // break the comparison.
  ExpectRoundTrip(Imu{.Header = SomeHeader(),
                      .Orientation = transform::Quaternion{0.1, 0.2, 0.3, 0.9},
                      .OrientationCovariance = Nine(),
                      .AngularVelocity = transform::Vector3{0.01, -0.02, 0.03},
                      .AngularVelocityCovariance = Nine(),
                      .LinearAcceleration = transform::Vector3{0, 0, 9.81},
                      .LinearAccelerationCovariance = Nine()});
  ExpectRoundTrip(NavSatFix{.Header = SomeHeader(),
                            .Status = NavSatStatus{.Status = 2, .Service = 15},
                            .Latitude = -33.8688,
                            .Longitude = 151.2093,
                            .Altitude = 58,
                            .PositionCovariance = Nine(),
                            .PositionCovarianceType = 3});
  ExpectRoundTrip(GeoPoseStamped{.Header = SomeHeader(),
                                 .Pose = GeoPose{.Position = GeoPoint{47.1, 8.2, 400},
                                                 .Orientation = Quaternion{0, 0, 0, 1}}});
  ExpectRoundTrip(PolygonStamped{.Header = SomeHeader(),
                                 .Polygon = GeoPolygon{.Points = std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}}});
  LaserScan scan;
  scan.Header = SomeHeader();
  scan.AngleMin = -2.35619f;
  scan.AngleMax = 2.35619f;
  scan.AngleIncrement = 0.0043633f;
  scan.TimeIncrement = 1.7e-5f;
  scan.ScanTime = 0.025f;
  scan.RangeMin = 0.02f;
  scan.RangeMax = 30;
  // The record read back holds its own JSON list behind another pointer, so this passes only
  // because LaserScan compares Ranges by value.
  scan.Ranges = std::make_shared<const nlohmann::json>(nlohmann::json::parse(R"([0.5,1.25,null,"NaN"])"));
  scan.Intensities = std::vector<float>{1.5f, 2.25f};
  ExpectRoundTrip(scan);
  // Cells are signed bytes and go out as a list of numbers, -1 included.
  ExpectRoundTrip(OccupancyGrid{.Data = std::vector<std::int8_t>{-1, 0, 100, 50},
                                .Header = SomeHeader(),
                                .MapMetaData = MapMetaData{.MapLoadTime = Time{5, 6},
                                                           .Resolution = 0.05f,
                                                           .Width = 2,
                                                           .Height = 2,
                                                           .Origin = pose}});
}

// ---------------------------------------------------------------------------
// Reading

TEST(RosJSONTest, ReadsMissingKeysAsZeroAndIgnoresUnknownOnes) {
  // Unknown keys are skipped at both levels. The position is present with y and z at zero, while
  // the orientation, never mentioned, stays unset.
  auto pose = UnmarshalJSON<PoseStamped>(R"({"pose":{"position":{"x":1},"extra":[1,2]},"unknown":"x"})");
  ASSERT_TRUE(pose) << pose.error().what();
  EXPECT_FALSE(pose->Header);
  ASSERT_TRUE(pose->Pose);
  EXPECT_EQ(pose->Pose->Position, (Point{1, 0, 0}));
  EXPECT_FALSE(pose->Pose->Orientation);

  // An empty object makes the pose present with a zero covariance, unlike null or a missing key,
  // which leave header and twist unset.
  auto odom = UnmarshalJSON<Odometry>(R"({"header":null,"child_frame_id":null,"pose":{}})");
  ASSERT_TRUE(odom) << odom.error().what();
  EXPECT_FALSE(odom->Header);
  EXPECT_EQ(odom->Child_frame_id, "");
  ASSERT_TRUE(odom->Pose);
  EXPECT_EQ(odom->Pose->Covariance, (std::array<double, 36>{}));
  EXPECT_FALSE(odom->Twist);

  auto grid = UnmarshalJSON<OccupancyGrid>(R"({"data":[],"info":{"width":3}})");
  ASSERT_TRUE(grid);
  // Must come before empty(), which may only be called on a list that is present.
  ASSERT_TRUE(grid->Data);
  EXPECT_TRUE(grid->Data->empty());
  EXPECT_EQ(grid->MapMetaData->Width, 3u);
}

TEST(RosJSONTest, ReadErrors) {
  struct Case {
    const char* name;
    // Each row reads a different record type, so the read is done while the table is built and
    // only its success is kept.
    bool read;
  };
  // The range rows lie beyond 127 for int8 (200 and 128), 65535 for uint16 (70000) and about
  // 3.4e38 for float (1e40). A list of 3 cannot fill the 9 covariance values, and a bad member
  // deep inside a list element fails the whole read.
  const std::vector<Case> cases = {
      {"malformed", UnmarshalJSON<PoseStamped>(R"({"header":)").has_value()},
      {"not an object", UnmarshalJSON<PoseStamped>("[1]").has_value()},
      {"text for a number", UnmarshalJSON<Point>(R"({"x":"1"})").has_value()},
      {"negative unsigned", UnmarshalJSON<Header>(R"({"seq":-1})").has_value()},
      {"fraction for an integer", UnmarshalJSON<Header>(R"({"seq":1.5})").has_value()},
      {"int8 out of range", UnmarshalJSON<NavSatStatus>(R"({"status":200})").has_value()},
      {"uint16 out of range", UnmarshalJSON<NavSatStatus>(R"({"service":70000})").has_value()},
      {"short covariance", UnmarshalJSON<NavSatFix>(R"({"position_covariance":[1,2,3]})").has_value()},
      {"ranges not a list", UnmarshalJSON<LaserScan>(R"({"ranges":5})").has_value()},
      {"float32 out of range", UnmarshalJSON<MapMetaData>(R"({"resolution":1e40})").has_value()},
      {"grid value out of range", UnmarshalJSON<OccupancyGrid>(R"({"data":[1,128]})").has_value()},
      {"list element of the wrong kind", UnmarshalJSON<Path>(R"({"poses":[{"pose":7}]})").has_value()},
      {"flag", UnmarshalJSON<PC2Meta>(R"({"is_dense":1})").has_value()},
      {"library vector", UnmarshalJSON<Imu>(R"({"angular_velocity":{"x":true}})").has_value()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.read) << c.name;
  }
  auto seq = UnmarshalJSON<Header>(R"({"seq":-1})");
  ASSERT_FALSE(seq);
  // The message names the JSON key, not the C++ field, along with the offending value and the
  // expected type.
  EXPECT_EQ(seq.error().what(), "cannot unmarshal number -1 into seq of type uint32");
}

TEST(RosJSONTest, TreeForms) {
  const PoseStamped p = CreatePoseStampedMessage();
  const nlohmann::ordered_json tree = ToJSON(p);
  EXPECT_EQ(tree["header"]["frame_id"], "pose");
  PoseStamped back;
  // Converting to nlohmann::json sorts the keys; this does no harm, as members are found by key.
  // The target is a fresh zero record, as FromJSON expects.
  ASSERT_TRUE(FromJSON(nlohmann::json(tree), back));
  EXPECT_EQ(back, p);
  EXPECT_FALSE(FromJSON(nlohmann::json("text"), back));
}

// ---------------------------------------------------------------------------
// Conversions to the maths types

TEST(RosConversionTest, PoseToMatrix) {
  // A quaternion holds half the angle, so sin and cos of pi/4 give a quarter turn about z.
  const Pose quarter{.Position = Point{1, 2, 3}, .Orientation = Quaternion{0, 0, std::sin(std::numbers::pi / 4), std::cos(std::numbers::pi / 4)}};
  auto m = quarter.ToMatrix4();
  ASSERT_TRUE(m);
  // Rotation comes first: (1, 0, 0) turns to (0, 1, 0), then adding (1, 2, 3) gives (1, 3, 3).
  // Translating first would give (-2, 2, 3). The tolerance covers rounding in sin and cos.
  const transform::Vector3 moved = m->MulVec3(transform::Vector3{1, 0, 0});
  EXPECT_NEAR(moved.X, 1, 1e-12);
  EXPECT_NEAR(moved.Y, 3, 1e-12);
  EXPECT_NEAR(moved.Z, 3, 1e-12);

  const transform::Matrix4 identity = transform::Vector3{1, 2, 3}.Matrix4();
  // (0, 0, 0, 2) is normalised to the identity; (0, 0, 0, 0) stays zero,
  // whose rotation block is the identity as well.
  for (const Quaternion& q : {Quaternion{0, 0, 0, 2}, Quaternion{0, 0, 0, 0}}) {
    auto r = Pose{.Position = Point{1, 2, 3}, .Orientation = q}.ToMatrix4();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, identity);
  }

  auto no_position = Pose{.Position = std::nullopt, .Orientation = Quaternion{0, 0, 0, 1}}.ToMatrix4();
  ASSERT_FALSE(no_position);
  EXPECT_EQ(no_position.error().what(), "pose has no position");
  // Point{} is a present position at the origin, so only the missing orientation can cause the
  // failure.
  auto no_orientation = Pose{.Position = Point{}, .Orientation = std::nullopt}.ToMatrix4();
  ASSERT_FALSE(no_orientation);
  EXPECT_EQ(no_orientation.error().what(), "pose has no orientation");
}

// Exact comparison is right here because the components are carried over without arithmetic; the
// quaternion is not of unit length and must not be normalised.
TEST(RosConversionTest, PointsVectorsAndQuaternions) {
  EXPECT_EQ((Point{1, 2, 3}).ToMatrix4(), (transform::Vector3{1, 2, 3}).Matrix4());
  EXPECT_EQ((Point{1, 2, 3}).ToTransformVector3(), (transform::Vector3{1, 2, 3}));
  EXPECT_EQ((Vector3{-1, 0.5, 2}).ToTransformVector3(), (transform::Vector3{-1, 0.5, 2}));
  EXPECT_EQ((Quaternion{0.1, 0.2, 0.3, 0.4}).ToTransformQuaternion(), (transform::Quaternion{0.1, 0.2, 0.3, 0.4}));
}

}  // namespace
}  // namespace tarvo::ros_types
