#include "internal/spot/client/data-acquisition/capture_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <jpeglib.h>
#include <tiffio.h>

namespace tarvo::spot::daq {
namespace {

namespace api = bosdyn::api;

google::protobuf::Struct StructOf(const std::string& json) {
  google::protobuf::Struct s;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &s).ok()) << json;
  return s;
}

api::Image Thermal(int cols, int rows, const std::vector<std::uint16_t>& values) {
  api::Image image;
  image.set_format(api::Image::FORMAT_RAW);
  image.set_pixel_format(api::Image::PIXEL_FORMAT_GREYSCALE_U16);
  image.set_cols(cols);
  image.set_rows(rows);
  std::string data;
  for (const std::uint16_t v : values) {
    data += static_cast<char>(v >> 8);
    data += static_cast<char>(v & 0xff);
  }
  image.set_data(data);
  return image;
}

TEST(CaptureFilesTest, FlattenedMetadata) {
  struct Case {
    const char* json;
    FileAttributes want;
  };
  const std::vector<Case> cases = {
      {R"({"v": "text"})", {{"n", "text"}}},
      {R"({"v": 0.1})", {{"n", "0.1"}}},
      {R"({"v": 1e21})", {{"n", "1000000000000000000000"}}},
      {R"({"v": 1e-7})", {{"n", "0.0000001"}}},
      {R"({"v": false})", {{"n", "false"}}},
      {R"({"v": [7]})", {{"n", "7"}}},
      {R"({"v": [[1, 2]]})", {{"n.0", "1"}, {"n.1", "2"}}},
      {R"({"v": {"a": {"b": "c"}, "l": ["x", "y"]}})", {{"n.a.b", "c"}, {"n.l.0", "x"}, {"n.l.1", "y"}}},
      {R"({"v": null})", {}},
      {R"({"v": []})", {}},
      {R"({"v": {}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    FileAttributes got;
    FlattenValue(StructOf(c.json).fields().at("v"), "n", got);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(MetadataAttributeName("__bm__site"), "site");
  EXPECT_EQ(MetadataAttributeName("site"), "spot-site");
}

TEST(CaptureFilesTest, PoseFromStructure) {
  struct Case {
    const char* json;
    std::string want_error;  // empty: the pose (1, 2, 3), (0, 0, 0, 1)
  };
  const std::vector<Case> cases = {
      {R"({"position": {"x": 1, "y": 2, "z": 3}, "orientation": {"x": 0, "y": 0, "z": 0, "w": 1}})", ""},
      {R"({"position": {"x": 1, "y": 2, "z": 3}, "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}})", ""},
      {R"({"position": {"x": 1, "y": 2}, "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}})",
       "error extracting z position"},
      {R"({"position": {"x": 1, "y": 2, "z": 3}, "rotation": {"x": 0, "y": 0, "z": 0}})",
       "error extracting w orientation"},
      {R"({"position": {"x": 1, "y": 2, "z": 3}})", "error extracting orientation"},
      {R"({"rotation": {"x": 0, "y": 0, "z": 0, "w": 1}})", "error extracting position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto pose = PoseFromStruct(StructOf(c.json));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(pose.has_value());
      EXPECT_EQ(pose.error().what(), c.want_error);
      continue;
    }
    ASSERT_TRUE(pose.has_value()) << pose.error().what();
    EXPECT_EQ(pose->position().z(), 3);
    EXPECT_EQ(pose->rotation().w(), 1);
  }
}

TEST(CaptureFilesTest, ThermalCSV) {
  auto csv = ConvertRawThermalImageToCSV(Thermal(2, 1, {2950, 2731}));
  ASSERT_TRUE(csv.has_value()) << csv.error().what();
  EXPECT_EQ(*csv, "21.850000,-0.050000,\n");
  // Rows top first; bytes beyond cols × rows are ignored.
  auto two_rows = ConvertRawThermalImageToCSV(Thermal(1, 2, {2731, 2741, 9999}));
  ASSERT_TRUE(two_rows.has_value());
  EXPECT_EQ(*two_rows, "-0.050000,\n0.950000,\n");
  auto short_data = ConvertRawThermalImageToCSV(Thermal(2, 2, {1, 2, 3}));
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().what().rfind("error decoding raw thermal image: error decoding pixel value: ", 0), 0U)
      << short_data.error().what();
}

TEST(CaptureFilesTest, ThermalJPEGAndTIFF) {
  const api::Image image = Thermal(3, 2, {2731, 2800, 2900, 3000, 3100, 3231});

  auto jpg = DecodeImageData(image, "jpg");
  ASSERT_TRUE(jpg.has_value()) << jpg.error().what();
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpg->data()), jpg->size());
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  jpeg_start_decompress(&d);
  EXPECT_EQ(d.output_width, 3U);
  EXPECT_EQ(d.output_height, 2U);
  EXPECT_EQ(d.output_components, 1);
  std::vector<unsigned char> pixels(6);
  for (unsigned row = 0; row < 2; ++row) {
    JSAMPROW p = pixels.data() + row * 3;
    jpeg_read_scanlines(&d, &p, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  // Coldest black, warmest white (within the JPEG's loss).
  EXPECT_LE(pixels.front(), 8);
  EXPECT_GE(pixels.back(), 247);

  auto tiff = DecodeImageData(image, "tiff");
  ASSERT_TRUE(tiff.has_value()) << tiff.error().what();
  char name[] = "/tmp/tarvo-thermal-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, tiff->data(), tiff->size()), static_cast<ssize_t>(tiff->size()));
  ::close(fd);
  TIFF* t = TIFFOpen(name, "r");
  ASSERT_NE(t, nullptr);
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint16_t bits = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
  EXPECT_EQ(w, 3U);
  EXPECT_EQ(h, 2U);
  EXPECT_EQ(bits, 16);
  std::vector<std::uint16_t> values(6);
  for (std::uint32_t row = 0; row < 2; ++row) {
    ASSERT_EQ(TIFFReadScanline(t, values.data() + row * 3, row, 0), 1);
  }
  TIFFClose(t);
  ::unlink(name);
  EXPECT_EQ(values, (std::vector<std::uint16_t>{2731, 2800, 2900, 3000, 3100, 3231}));

  api::Image rle = image;
  rle.set_format(api::Image::FORMAT_RLE);
  EXPECT_FALSE(DecodeImageData(rle, "csv").has_value());
}

TEST(CaptureFilesTest, FileNamesKeepOutSlashesAndNul) {
  EXPECT_EQ(FileNameOf("a_b_1", "jpg"), "a_b_1.jpg");
  EXPECT_EQ(FileNameOf("a_b_1", ""), "a_b_1.");
  EXPECT_EQ(FileNameOf("../../x_1", "/../y"), ".._.._x_1._.._y");
  EXPECT_EQ(FileNameOf(std::string("a\0b", 3), "c"), "a_b.c");
}

}  // namespace
}  // namespace tarvo::spot::daq
