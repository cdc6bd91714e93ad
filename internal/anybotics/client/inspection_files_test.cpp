// The inspection files: what each measurement becomes on disk, its
// attributes, and the inspection stream that writes them before publishing.
#include "internal/anybotics/client/inspection_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "anymal_api_proto/subscription.pb.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/logging/memory_output.h"
#include "internal/anybotics/client/client_test_util.h"
#include "internal/shared/images/images_test_util.h"
#include "testing/anybotics/robot_double.h"
#include "testing/support/sha256.h"
#include "testing/support/temp_dir.h"

namespace tarvo::anybotics {
namespace {

namespace ap = anymal_api_proto;
namespace fs = std::filesystem;
using testing::AnymalDouble;
using testing::Eventually;
using Stream = AnymalDouble::Stream;

// Takes int so that tests can list byte values above 127, which would be a narrowing error in a
// list of signed char.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) {
    out += static_cast<char>(v);
  }
  return out;
}

// Raw thermal values as the robot sends them: little-endian 16-bit.
std::string Mono16(const std::vector<std::int16_t>& values) {
  std::string out;
  for (const std::int16_t v : values) {
    // Made unsigned before splitting, so a negative value gives its two's complement bytes: -200
    // is 0xFF38 and is sent as 38 FF.
    const auto u = static_cast<std::uint16_t>(v);
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// An event with all its metadata but no measurement data, so tests can also use it as it is for
// the case of missing data. The pose is set in the 32-bit fields, and qw = 1 makes EventAttributes
// choose those.
ap::InspectionEvent Event(const std::string& asset, std::int64_t at, ap::InspectionMeasurementType type) {
  ap::InspectionEvent event;
  event.mutable_timestamp()->set_value(at);
  event.set_asset_id(asset);
  event.mutable_metadata()->set_robot_name("dog");
  event.mutable_metadata()->set_mission_id("m-1");
  event.mutable_metadata()->set_mission_run_id("run-7");
  event.mutable_metadata()->set_mission_type(ap::MT_AD_HOC);
  event.mutable_measurement()->set_type(type);
  auto* pose = event.mutable_measurement()->mutable_sensor_pose();
  pose->set_frame_id("odom");
  pose->mutable_value()->mutable_position()->set_x(1.5F);
  pose->mutable_value()->mutable_position()->set_y(300.15F);
  pose->mutable_value()->mutable_orientation()->set_qw(1);
  return event;
}

// The size is not checked against the number of raw values, which lets tests build images whose
// data is too short.
ap::InspectionEvent Thermal(const std::string& asset, std::int64_t at, const std::vector<std::int16_t>& raw,
                            int width, int height, float gain, float offset) {
  ap::InspectionEvent event = Event(asset, at, ap::IMT_THERMAL);
  auto* thermal = event.mutable_measurement()->mutable_thermal()->mutable_thermal_image();
  thermal->set_gain(gain);
  thermal->set_offset(offset);
  thermal->mutable_image()->set_width(width);
  thermal->mutable_image()->set_height(height);
  thermal->mutable_image()->set_encoding("mono16");
  thermal->mutable_image()->set_data(Mono16(raw));
  return event;
}

// A failed listing is recorded with the path but does not stop the test; the comparisons that
// follow then report what they got.
std::map<std::string, std::string> Attributes(const std::string& path) {
  files::ExtendedAttributes listed = files::ExtendedAttributeList(path);
  EXPECT_TRUE(listed.status) << path;
  return listed.values;
}

// The names in the directory, hidden ones included.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted to be compared with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh fixture and so its own directory, which lets tests check the complete
// list of names in it.
class InspectionFilesTest : public ::testing::Test {
 protected:
  // Checked up front because each file that is written carries extended attributes. A fatal
  // failure here keeps the test body from running, so the message names the real reason.
  void SetUp() override { ASSERT_EQ(testing::UserAttributeSupport(dir_.path()), 0) << "no user attributes here"; }
  InspectionFiles Files(std::vector<std::string> formats) {
    return InspectionFiles(dir_.path(), std::move(formats), logging::Nop());
  }

  testing::TempDir dir_;
};

TEST(InspectionAttributes, TheEventsFourteenAndThePoseRule) {
  // The pose has qw = 1, so the first round reads the 32-bit fields. The value 300.15 has no exact
  // float and shows that the text is the shortest that identifies it.
  ap::InspectionEvent event = Event("pump-3", 17, ap::IMT_VISUAL);
  auto got = inspection::EventAttributes(event);
  const std::map<std::string, std::string> want = {
      {"asset-id", "pump-3"},   {"frame-id", "odom"},       {"x", "1.5"},
      {"y", "300.15"},          {"z", "0"},                 {"qx", "0"},
      {"qy", "0"},              {"qz", "0"},                {"qw", "1"},
      {"timestamp", "17"},      {"anymal-mission-id", "m-1"}, {"anymal-mission-run-id", "run-7"},
      {"anymal-mission-type", "MT_AD_HOC"}, {"anymal-robot-name", "dog"}};
  EXPECT_EQ(got, want);

  // An orientation of 32-bit zeros: all seven from the 64-bit fields; an
  // empty frame is the map's.
  auto* value = event.mutable_measurement()->mutable_sensor_pose()->mutable_value();
  // The only nonzero 32-bit component goes to 0, which switches the whole pose to the 64-bit
  // fields.
  value->mutable_orientation()->set_qw(0);
  value->mutable_position()->set_x_double(10.000000000000002);
  value->mutable_position()->set_z_double(-2.25);
  value->mutable_orientation()->set_qz_double(0.7071067811865476);
  value->mutable_orientation()->set_qw_double(0.7071067811865476);
  event.mutable_measurement()->mutable_sensor_pose()->set_frame_id("");
  got = inspection::EventAttributes(event);
  EXPECT_EQ(got["frame-id"], "map");
  EXPECT_EQ(got["x"], "10");
  // The 32-bit y is still 300.15, but y_double was not set. Getting 0 proves that position follows
  // orientation and the two widths are not mixed field by field.
  EXPECT_EQ(got["y"], "0");
  EXPECT_EQ(got["z"], "-2.25");
  // The 64-bit value has 16 digits, while eight are enough to identify the nearest float.
  EXPECT_EQ(got["qz"], "0.70710677");
  EXPECT_EQ(got["qw"], "0.70710677");
  // Small numbers are written out in full, with no exponent.
  EXPECT_EQ(inspection::NumberText(1e-7), "0.0000001");
}

TEST(InspectionVisual, BGRBytesBecomeRGBPixelsAndShortOrImpossibleImagesAreRefused) {
  ap::Image image;
  image.set_width(2);
  image.set_height(1);
  image.set_encoding("rgb8");  // ignored, like the step
  image.set_step(99);
  // Two pixels in BGR order. The encoding above claims RGB, so the swapped result shows that the
  // claim has no effect.
  image.set_data(Bytes({10, 20, 30, 40, 50, 60}));
  auto rgb = inspection::VisualRGB(image);
  ASSERT_TRUE(rgb.has_value()) << rgb.error().what();
  EXPECT_EQ(*rgb, (std::vector<std::uint8_t>{30, 20, 10, 60, 50, 40}));

  struct Case {
    const char* name;
    int width;
    int height;
    std::size_t bytes;
  };
  // Each case is aimed at one check. Four pixels need 12 bytes and get 11. The two negatives
  // multiply to 6 pixels, for which 18 bytes would be enough, so the sign must be what refuses
  // them. The last product is 2^32, which would wrap to 0 in 32 bits and then match the empty
  // data.
  for (const Case& c : {Case{"one byte short", 2, 2, 11}, Case{"negative width", -2, -3, 18},
                        Case{"beyond 32 bits", 65536, 65536, 0}}) {
    SCOPED_TRACE(c.name);
    image.set_width(c.width);
    image.set_height(c.height);
    image.set_data(std::string(c.bytes, '\x01'));
    auto refused = inspection::VisualRGB(image);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().what(), "insufficient raw image data");
  }
}

TEST(InspectionThermal, LevelsTemperaturesAndTheColourMap) {
  // Copied into a value on purpose: the event is a temporary that dies at the end of this
  // statement, and a reference into it would dangle.
  ap::ThermalImage thermal = Thermal("a", 1, {100, 200}, 2, 1, 0.1F, 0).measurement().thermal().thermal_image();
  auto picture = inspection::DecodeThermal(thermal);
  ASSERT_TRUE(picture.has_value()) << picture.error().what();
  // With a range of 100, raw 100 gives 0 and raw 200 gives 100 * 255 / 100 = 255.
  EXPECT_EQ(picture->levels, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(inspection::NumberText(picture->temperature_min), "10");
  EXPECT_EQ(inspection::NumberText(picture->temperature_max), "20");
  // The two ends of the colour map as RGBA: dark blue for level 0 and red for level 255.
  EXPECT_EQ(picture->rgba, (std::vector<std::uint8_t>{0, 0, 128, 255, 255, 0, 0, 255}));

  // One value everywhere: level 0, no division by the empty range.
  thermal.mutable_image()->set_data(Mono16({-5, -5}));
  picture = inspection::DecodeThermal(thermal);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->levels, (std::vector<std::uint8_t>{0, 0}));

  // A span wider than 16-bit arithmetic holds keeps its levels in order.
  thermal.mutable_image()->set_width(3);
  thermal.mutable_image()->set_data(Mono16({-30000, 0, 30000}));
  picture = inspection::DecodeThermal(thermal);
  ASSERT_TRUE(picture.has_value());
  // The span is 60000, more than a 16-bit integer holds. The middle value is 30000 * 255 / 60000 =
  // 127.5, cut to 127.
  EXPECT_EQ(picture->levels, (std::vector<std::uint8_t>{0, 127, 255}));
  EXPECT_EQ(inspection::NumberText(picture->temperature_min), "-3000");

  // The colour map at the edges of its four ranges.
  const std::vector<std::uint8_t> levels = {0, 31, 32, 95, 96, 159, 160, 223, 224, 255};
  auto rgba = inspection::JetColorMap(levels, 10, 1);
  ASSERT_TRUE(rgba.has_value());
  // Worked out by hand from the step of 3.9375 with fractions cut off: level 31 is 128 + 122.06,
  // giving 250, and level 223 is 255 - 248.06, giving 6.
  const std::array<std::array<int, 3>, 10> want = {{{0, 0, 128},
                                                    {0, 0, 250},
                                                    {0, 0, 255},
                                                    {0, 248, 255},
                                                    {0, 255, 255},
                                                    {248, 255, 7},
                                                    {255, 255, 0},
                                                    {255, 6, 0},
                                                    {255, 0, 0},
                                                    {255, 0, 0}}};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    SCOPED_TRACE(static_cast<int>(levels[i]));
    EXPECT_EQ((std::array<int, 4>{(*rgba)[4 * i], (*rgba)[4 * i + 1], (*rgba)[4 * i + 2], (*rgba)[4 * i + 3]}),
              (std::array<int, 4>{want[i][0], want[i][1], want[i][2], 255}));
  }
  // Ten levels cannot fill a picture of 3 x 3, and one level too many is refused just as too few
  // would be.
  auto miscounted = inspection::JetColorMap(levels, 3, 3);
  ASSERT_FALSE(miscounted.has_value());
  EXPECT_EQ(miscounted.error().what(), "invalid image data length; expected: 9, got: 10");
}

TEST(InspectionThermal, OnlyWholeMono16ImagesDecode) {
  // Three values for a picture that needs four.
  ap::ThermalImage thermal = Thermal("a", 1, {1, 2, 3}, 2, 2, 1, 0).measurement().thermal().thermal_image();
  auto short_data = inspection::DecodeThermal(thermal);
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().what(), "error converting image to int array");
  thermal.mutable_image()->set_width(-1);
  EXPECT_FALSE(inspection::DecodeThermal(thermal).has_value());
  // The width is still -1 here, so the error about the encoding shows that the encoding is looked
  // at first.
  thermal.mutable_image()->set_encoding("16UC1");
  auto other = inspection::DecodeThermal(thermal);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().what(), "unsupported image encoding: 16UC1");
}

TEST(InspectionThermal, TheCSVHoldsTheRawValuesAndNamesWhatFailed) {
  ap::ThermalImage thermal = Thermal("a", 1, {100, -200}, 2, 1, 0.5F, 1).measurement().thermal().thermal_image();
  auto csv = inspection::ThermalCSV(thermal);
  ASSERT_TRUE(csv.has_value()) << csv.error().what();
  // Each value is raw * gain + offset: 100 * 0.5 + 1 = 51 and -200 * 0.5 + 1 = -99. A comma
  // follows every value, the last of a row included.
  EXPECT_EQ(*csv, "51.000000,-99.000000,\n");

  thermal.mutable_image()->set_height(2);  // two rows, one row of data
  auto short_data = inspection::ThermalCSV(thermal);
  ASSERT_FALSE(short_data.has_value());
  // Both layers appear in the text: the step that failed, then the cause from reading the values.
  EXPECT_EQ(short_data.error().what(), "error converting image to array: error converting image to int array");
}

TEST(InspectionAudio, HeaderFieldsAndRefusedShapes) {
  ap::AudioData audio;
  // The smallest shape that is accepted, one byte per frame, makes the byte rate equal the
  // sampling rate.
  audio.set_channels(1);
  audio.set_depth(8);
  audio.set_sampling_rate(8000);
  audio.set_data("abcde");
  auto wav = inspection::WaveFile(audio);
  ASSERT_TRUE(wav.has_value()) << wav.error().what();
  // RIFF size, byte rate, block align, bits, data size; then the data.
  EXPECT_EQ(*wav, std::string("RIFF") + Bytes({41, 0, 0, 0}) + "WAVEfmt " + Bytes({16, 0, 0, 0, 1, 0, 1, 0}) +
                      Bytes({0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0}) + "data" + Bytes({5, 0, 0, 0}) +
                      "abcde");

  struct Case {
    std::uint32_t channels;
    std::uint32_t depth;
    const char* text;
  };
  // Two channels of 4 bits still make a frame of one whole byte, so the depth itself has to be
  // checked. A depth of 4 or 0 would otherwise lead to a division by zero, as depth / 8 is 0 for
  // both.
  for (const Case& c : {Case{3, 16, "unsupported number of channels: 3"}, Case{0, 16, "unsupported number of channels: 0"},
                        Case{2, 4, "unsupported audio depth: 4"}, Case{1, 0, "unsupported audio depth: 0"}}) {
    SCOPED_TRACE(c.text);
    audio.set_channels(c.channels);
    audio.set_depth(c.depth);
    auto refused = inspection::WaveFile(audio);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().what(), c.text);
  }
}

TEST_F(InspectionFilesTest, AStereoClipIsAWaveFileThatPythonReads) {
  ap::InspectionEvent event = Event("mic", 5, ap::IMT_AUDITIVE);
  auto* audio = event.mutable_measurement()->mutable_auditive()->mutable_audio();
  audio->set_channels(2);
  audio->set_depth(16);
  audio->set_sampling_rate(44100);
  // 4000 bytes are 1000 frames of 2 channels with 2 bytes each.
  std::string data(4000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Because 7 is odd, the low byte runs through all 256 values before it repeats, so NUL and
    // newline bytes are covered as well.
    data[i] = static_cast<char>(i * 7);
  }
  audio->set_data(data);
  // The format list concerns thermal pictures, so an empty one does not keep the recording from
  // being written.
  ASSERT_TRUE(Files({}).HandleInspectionEvent(Context::Background(), event));
  const std::string path = dir_ / "mic_5.wav";
  // The event's own attributes and no thermal ones.
  EXPECT_EQ(Attributes(path).size(), 14u);
  // Python's wave module reads the header independently of the code under test, and the hash of
  // the frames shows whether a sample byte was changed, lost or added.
  const std::string command =
      "python3 -c 'import sys, wave, hashlib\n"
      "w = wave.open(sys.argv[1])\n"
      "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), "
      "hashlib.sha256(w.readframes(w.getnframes())).hexdigest())' " +
      path;
  // Holding the pipe with its closing function means it is closed even when an ASSERT below leaves
  // the test early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_NE(pipe, nullptr);
  std::array<char, 256> line{};
  ASSERT_NE(std::fgets(line.data(), line.size(), pipe.get()), nullptr);
  const std::string want_hash = testing::Sha256Hex(data);
  // Channels, bytes per sample, sampling rate and frames, then the hash. The newline is there
  // because fgets keeps it.
  EXPECT_EQ(std::string(line.data()), "2 2 44100 1000 " + want_hash + "\n");
}

TEST_F(InspectionFilesTest, ThermalFormatsInTheirOrderShareOneAttributeMap) {
  // The JPEG comes before the CSV: it has no gain and offset; the CSV after
  // it has them, and so would any format after the CSV.
  ap::InspectionEvent event = Thermal("tank", 9, {100, 200, 150, 100}, 2, 2, 0.1F, 1.5F);
  ASSERT_TRUE(Files({"jpg", "csv"}).HandleInspectionEvent(Context::Background(), event));
  // The listing includes hidden names, so an exact match also shows that no temporary file stayed
  // behind.
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"tank_9.csv", "tank_9.jpg"}));
  auto jpg = Attributes(dir_ / "tank_9.jpg");
  // The event's 14 attributes and the two temperatures.
  EXPECT_EQ(jpg.size(), 16u);
  EXPECT_EQ(jpg.count("thermal-gain"), 0u);
  // Raw 100 and 200 are the extremes: 100 * 0.1 + 1.5 = 11.5 and 200 * 0.1 + 1.5 = 21.5.
  EXPECT_EQ(jpg["thermal-temp-min"], "11.5");
  EXPECT_EQ(jpg["thermal-temp-max"], "21.5");
  auto csv = Attributes(dir_ / "tank_9.csv");
  // The same map, now with gain and offset added to the 16.
  EXPECT_EQ(csv.size(), 18u);
  EXPECT_EQ(csv["thermal-gain"], "0.1");
  EXPECT_EQ(csv["thermal-offset"], "1.5");
  // Two rows of two values, each row ending in its own newline; raw 150 gives 16.5.
  EXPECT_EQ(testing::ReadFile(dir_ / "tank_9.csv"), "11.500000,21.500000,\n16.500000,11.500000,\n");
  auto decoded = images::testutil::DecodeJPEG(testing::ReadFile(dir_ / "tank_9.jpg"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 2u);
  EXPECT_EQ(decoded->components, 3);
}

TEST_F(InspectionFilesTest, ThePhotographIsAJPEGOfTheBGRPixels) {
  ap::InspectionEvent event = Event("gauge", 3, ap::IMT_VISUAL);
  auto* image = event.mutable_measurement()->mutable_visual()->mutable_image();
  // 16 x 8 pixels, two flat halves: (B, G, R) = (10, 20, 200) left, (250, 128, 0) right.
  std::string data;
  // Each half is 8 x 8 pixels, the size of a JPEG block, so the luminance of one colour does not
  // share a block with the other.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      data += x < 8 ? Bytes({10, 20, 200}) : Bytes({250, 128, 0});
    }
  }
  image->set_width(16);
  image->set_height(8);
  image->set_encoding("bgr8");
  image->set_data(data);
  // The thermal format "csv" has no effect on a photograph, which becomes a JPEG.
  ASSERT_TRUE(Files({"csv"}).HandleInspectionEvent(Context::Background(), event));
  EXPECT_EQ(Attributes(dir_ / "gauge_3.jpg").size(), 14u);
  auto decoded = images::testutil::DecodeJPEG(testing::ReadFile(dir_ / "gauge_3.jpg"));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->components, 3);
  // Looks at the first row only, which is enough because all rows are the same.
  const auto at = [&](int x, int c) { return static_cast<int>(decoded->pixels[static_cast<std::size_t>(3 * x + c)]); };
  // One column well inside each half, away from the border between 7 and 8. JPEG is lossy, hence
  // the tolerance of 8, while swapped red and blue would be off by 190 or more.
  for (const auto& [x, r, g, b] : {std::array<int, 4>{2, 200, 20, 10}, std::array<int, 4>{13, 0, 128, 250}}) {
    EXPECT_NEAR(at(x, 0), r, 8);
    EXPECT_NEAR(at(x, 1), g, 8);
    EXPECT_NEAR(at(x, 2), b, 8);
  }
}

TEST_F(InspectionFilesTest, FailuresWriteNothingUnderAFinalName) {
  struct Case {
    const char* name;
    ap::InspectionEvent event;
    const char* text;
  };
  // Valid apart from its metadata, so decoding and encoding succeed and the failure comes as late
  // as the writing.
  ap::InspectionEvent huge_name = Thermal("p", 1, {1}, 1, 1, 1, 0);
  // An attribute value beyond what the kernel sets fails after the hidden
  // file was made.
  huge_name.mutable_metadata()->set_robot_name(std::string(70000, 'r'));
  ap::InspectionEvent not_mono = Thermal("p", 2, {1}, 1, 1, 1, 0);
  not_mono.mutable_measurement()->mutable_thermal()->mutable_thermal_image()->mutable_image()->set_encoding("rgb8");
  // The full texts are compared, which pins down each layer of wrapping and its order. In the
  // visual case the size is 0 x 0, which passes the pixel count with no data needed and is refused
  // by the JPEG encoder.
  const Case cases[] = {
      {"unsafe asset", Thermal("../x", 1, {1}, 1, 1, 1, 0), R"(error saving inspection data to disk: unsafe asset id: "../x")"},
      {"dot asset", Thermal("..", 1, {1}, 1, 1, 1, 0), R"(error saving inspection data to disk: unsafe asset id: "..")"},
      {"video", Event("cam", 1, ap::IMT_VIDEO),
       "error saving inspection data to disk: unsupported inspection measurement type: IMT_VIDEO"},
      {"thermal of another encoding", not_mono,
       "error saving inspection data to disk: error handling thermal inspection event: error saving thermal image: "
       "error decoding thermal image: unsupported image encoding: rgb8"},
      {"visual without data", Event("cam", 4, ap::IMT_VISUAL),
       "error saving inspection data to disk: error handling visual inspection event: error saving visual image: "
       "error encoding jpg: empty image: 0 x 0"},
      {"auditive without data", Event("mic", 4, ap::IMT_AUDITIVE),
       "error saving inspection data to disk: error handling auditive inspection event: unsupported number of "
       "channels: 0"},
  };
  const InspectionFiles files = Files({"csv", "tiff"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status handled = files.HandleInspectionEvent(Context::Background(), c.event);
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().what(), c.text);
    // Hidden names are listed too, so this also rules out leftovers. The directory is shared by
    // all cases, and a file from one would fail the next.
    EXPECT_TRUE(Names(dir_.path()).empty());
  }
  // Compared by a part of the text, unlike the cases above, because the rest of the message is not
  // fixed by this test.
  Status attribute = files.HandleInspectionEvent(Context::Background(), huge_name);
  ASSERT_FALSE(attribute);
  EXPECT_NE(std::string(attribute.error().what()).find("error writing geolocated thermal image: error writing file attributes"),
            std::string::npos)
      << attribute.error().what();
  EXPECT_TRUE(Names(dir_.path()).empty());
  // The id "../x" would have led to the parent directory, which the listing above does not cover.
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()).parent_path() / "x_1.csv"));

  // A directory that cannot be written (a regular file in its path, which
  // root cannot write below either).
  testing::WriteFile(dir_ / "plain", "");
  const InspectionFiles blocked(dir_ / "plain/upload", {"csv"}, logging::Nop());
  Status unwritable = blocked.HandleInspectionEvent(Context::Background(), Thermal("p", 1, {1}, 1, 1, 1, 0));
  ASSERT_FALSE(unwritable);
  EXPECT_NE(std::string(unwritable.error().what()).find("error creating hidden file"), std::string::npos);
  // The file made by the test itself is the only name left.
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"plain"});

  // An empty format list writes nothing and succeeds.
  EXPECT_TRUE(Files({}).HandleInspectionEvent(Context::Background(), not_mono));
}

TEST_F(InspectionFilesTest, TheInspectionStreamWritesTheFilesThenPublishesEveryEvent) {
  auto robot = AnymalDouble::Start({});
  ASSERT_TRUE(robot) << robot.error().what();
  // Passing no certificates makes the client run as in simulation. The function replaces the
  // fixture's default format "tiff" before the client is made. As the later local, running is
  // destroyed before robot, so the polling thread ends while the double still exists.
  testutil::Running running((*robot)->address(), nullptr, [&](ClientConfig& config) {
    config.upload_data_directory = dir_.path();
    config.thermal_image_types = {"csv", "tiff"};
  });
  // Events are pushed only once the stream is open, since each push below expects to reach exactly
  // one stream.
  ASSERT_TRUE(Eventually([&] { return (*robot)->OpenStreams(Stream::kInspection) == 1; }));

  // A refused event first: nothing written, still published, the stream goes on.
  ASSERT_EQ((*robot)->Push(Stream::kInspection, Thermal("../x", 16, {1}, 1, 1, 1, 0)), 1u);
  ASSERT_EQ((*robot)->Push(Stream::kInspection, Thermal("pump-3", 17, {100, 200}, 2, 1, 0.1F, 0)), 1u);
  // Files are written before their event is published, so after the second publication they can be
  // checked without further waiting. Two publications also show that the refused event was not
  // dropped.
  ASSERT_TRUE(Eventually([&] { return running.published.On("inspection/event").size() == 2; }));
  // Exactly one of the two events was logged as failed, and the next line ties it to the asset id.
  EXPECT_EQ(running.out->count("error handling inspection event"), 1u);
  EXPECT_EQ(running.out->count("unsafe asset id"), 1u);
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()).parent_path() / "x_16.csv"));
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"pump-3_17.csv", "pump-3_17.tiff"}));
  for (const char* name : {"pump-3_17.csv", "pump-3_17.tiff"}) {
    SCOPED_TRACE(name);
    auto attributes = Attributes(dir_ / name);
    // Both files have 14 + 2 + 2 attributes: CSV and TIFF each carry gain and offset as well as
    // the temperatures.
    EXPECT_EQ(attributes.size(), 18u);
    EXPECT_EQ(attributes["asset-id"], "pump-3");
    EXPECT_EQ(attributes["thermal-temp-min"], "10");
    EXPECT_EQ(attributes["thermal-temp-max"], "20");
    EXPECT_EQ(attributes["thermal-gain"], "0.1");
    EXPECT_EQ(attributes["thermal-offset"], "0");
  }
  EXPECT_EQ(testing::ReadFile(dir_ / "pump-3_17.csv"), "10.000000,20.000000,\n");
  auto tiff = images::testutil::DecodeTIFF(testing::ReadFile(dir_ / "pump-3_17.tiff"));
  ASSERT_TRUE(tiff.has_value()) << tiff.error().what();
  EXPECT_EQ(tiff->width, 2u);
  EXPECT_EQ(tiff->height, 1u);
  EXPECT_EQ(tiff->samples, 4);
  EXPECT_EQ(tiff->bits, 8);
  EXPECT_EQ(tiff->compression, 1);  // none
  // The file is uncompressed, so the pixels can be compared byte for byte: the coldest value in
  // dark blue and the warmest in red, both opaque.
  EXPECT_EQ(tiff->rows, Bytes({0, 0, 128, 255, 255, 0, 0, 255}));
}

}  // namespace
}  // namespace tarvo::anybotics
