// The robot's inspection files beside the encoders they are made with, in one
// run: a 640 × 480 photograph written whole (BGR to RGB, JPEG at quality 100,
// 14 attributes, hidden then renamed) beside libjpeg compressing the same RGB
// pixels to memory alone; a 640 × 512 thermal picture written in its three
// formats (CSV, JPEG at 75 and uncompressed TIFF of its colour picture, each
// hidden then renamed with its attributes) beside libjpeg and libtiff
// encoding the same colour picture to memory alone. Each pair prints its
// rates and the time ratio "visual_inspection_to_jpeg_ratio" or
// "thermal_inspection_to_encoders_ratio".

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <stdlib.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "anymal_api_proto/subscription.pb.h"
#include "bench/beside_bare.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/anybotics/client/inspection_files.h"
#include "internal/shared/images/tiff_memory.h"

namespace {

namespace ap = anymal_api_proto;

// A directory of its own for the run's files, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-inspection-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it gets the string's own writable buffer.
    // If it fails, path_ stays empty: the benchmarks test for that before they write anything, and
    // the destructor then removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~Scratch() {
    // The error_code overload reports a failed removal through ec instead of throwing; an
    // exception leaving a destructor would end the process.
    std::error_code ec;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ec);
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Fills the fields that both kinds of inspection share. The caller then adds the visual or thermal
// part through mutable_measurement(), which returns this same submessage, so type and pose stay in
// place.
ap::InspectionEvent BaseEvent(ap::InspectionMeasurementType type) {
  ap::InspectionEvent event;
  event.mutable_timestamp()->set_value(1'766'000'000'123'456'789);
  event.set_asset_id("pump-3");
  event.mutable_metadata()->set_robot_name("anymal-d-042");
  event.mutable_metadata()->set_mission_id("tour-1");
  event.mutable_metadata()->set_mission_run_id("run-42");
  event.mutable_metadata()->set_mission_type(ap::MT_PREDEFINED);
  event.mutable_measurement()->set_type(type);
  auto* pose = event.mutable_measurement()->mutable_sensor_pose();
  pose->set_frame_id("map");
  pose->mutable_value()->mutable_position()->set_x(12.5f);
  pose->mutable_value()->mutable_position()->set_y(-3.25f);
  pose->mutable_value()->mutable_position()->set_z(0.75f);
  // With qx and qy left at zero this is a turn of 45 degrees about z: qz is sin(22.5°) and qw is
  // cos(22.5°).
  pose->mutable_value()->mutable_orientation()->set_qz(0.38268343f);
  pose->mutable_value()->mutable_orientation()->set_qw(0.9238795f);
  return event;
}

// libjpeg alone: the pixels to a JPEG in memory.
bool BareJPEG(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height, int components,
              J_COLOR_SPACE space, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // The standard handler ends the process on a fatal libjpeg error, so the calls below need no
  // checks of their own. It must be installed before jpeg_create_compress, which may already
  // report errors through it.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;  // NOLINT(google-runtime-int): the library's type
  // A null pointer and a zero size make the library allocate the buffer and grow it as needed. out
  // and size hold their final values only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // The defaults depend on in_color_space, so that is set first. They also reset the quality
  // tables, so the caller's quality has to be applied after this call.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the row.
    // At 640 pixels of 3 components the stride is 1,920 bytes, so row 2 starts at byte 3,840. The
    // cast is needed because the library takes non-const rows, though it only reads them.
    JSAMPROW row = const_cast<std::uint8_t*>(pixels.data()) + cinfo.next_scanline * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  benchmark::DoNotOptimize(out);
  // Destroying the compressor does not release the memory destination's buffer; it belongs to the
  // caller and came from malloc.
  std::free(out);  // NOLINT(cppcoreguidelines-no-malloc): allocated by the library
  return size > 0;
}

// libtiff alone: the RGBA pixels to an uncompressed TIFF in memory.
bool BareTIFF(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  // Declared before the TIFF handle and kept until the end, because closing the handle still
  // writes into it.
  tarvo::images::internal::TiffBuffer buffer;
  TIFF* tif = tarvo::images::internal::OpenTiffBuffer(buffer, "w");
  if (tif == nullptr) {
    return false;
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // One strip holds all rows, so a single write to strip 0 takes the whole picture: 640 × 512 × 4
  // = 1,310,720 bytes.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  // RGB accounts for three of the four samples; this declares the fourth as alpha that the colours
  // are not multiplied by.
  const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  const auto n = static_cast<tmsize_t>(rgba.size());
  // The call returns the number of bytes it took, or -1 on error, so only an exact match with n
  // counts as success.
  const bool ok = TIFFWriteEncodedStrip(tif, 0, const_cast<std::uint8_t*>(rgba.data()), n) == n;
  // Closing writes the directory and frees the handle, so it comes before the bytes are handed to
  // DoNotOptimize, and it also runs when the strip write failed.
  TIFFClose(tif);
  benchmark::DoNotOptimize(buffer.bytes.data());
  return ok;
}

void BM_AnymalVisualInspectionBesideJPEG(benchmark::State& state) {
  constexpr std::uint32_t kWidth = 640;
  constexpr std::uint32_t kHeight = 480;
  Scratch dir;
  if (dir.path().empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  ap::InspectionEvent event = BaseEvent(ap::IMT_VISUAL);
  auto* image = event.mutable_measurement()->mutable_visual()->mutable_image();
  image->set_width(kWidth);
  image->set_height(kHeight);
  image->set_encoding("bgr8");
  std::string bgr(static_cast<std::size_t>(kWidth) * kHeight * 3, '\0');
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 3;
      // Blue rises with x and green with y, each from 0 to 254 (639 * 255 / 640 = 254 in
      // integers). Red is a fine pattern between 96 and 159, so neighbouring pixels differ and the
      // JPEG has detail to encode.
      bgr[i] = static_cast<char>((x * 255) / kWidth);
      bgr[i + 1] = static_cast<char>((y * 255) / kHeight);
      bgr[i + 2] = static_cast<char>(((x ^ y) & 0x3F) + 96);
    }
  }
  image->set_data(bgr);
  // Converted once, outside the timing: the bare side starts from finished RGB pixels, while the
  // service side is handed the BGR event in each call.
  auto rgb = tarvo::anybotics::inspection::VisualRGB(*image);
  if (!rgb) {
    state.SkipWithError("the picture does not convert");
    return;
  }
  const tarvo::anybotics::InspectionFiles files(dir.path(), {}, tarvo::logging::Nop());
  const tarvo::Context ctx = tarvo::Context::Background();
  std::int64_t calls = 0;
  // One call of each side per iteration. The lambdas borrow files, event and rgb, all of which
  // outlive the loop.
  tarvo::bench::TimeServiceBesideBare(
      state, 1, calls, [&] { return files.HandleInspectionEvent(ctx, event).has_value(); },
      [&] { return BareJPEG(*rgb, kWidth, kHeight, 3, JCS_RGB, 100); });
  // The shared loop stores its ratio under a general name when it returns; it is copied here under
  // a name that tells this pair apart from the others.
  state.counters["visual_inspection_to_jpeg_ratio"] = state.counters["service_to_bare_time_ratio"];
}
BENCHMARK(BM_AnymalVisualInspectionBesideJPEG)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_AnymalThermalInspectionBesideEncoders(benchmark::State& state) {
  constexpr std::uint32_t kWidth = 640;
  constexpr std::uint32_t kHeight = 512;
  Scratch dir;
  if (dir.path().empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  ap::InspectionEvent event = BaseEvent(ap::IMT_THERMAL);
  auto* thermal = event.mutable_measurement()->mutable_thermal()->mutable_thermal_image();
  // At 0.04 K per count, the centre of the spot below is 8,800 counts or 352 K, and the top left
  // corner is 7,721 counts or 308.84 K.
  thermal->set_gain(0.04f);
  thermal->set_offset(-273.15f);
  auto* image = thermal->mutable_image();
  image->set_width(kWidth);
  image->set_height(kHeight);
  image->set_encoding("mono16");
  // A warm spot on a cooler background, in counts of 0.04 K.
  std::string data(static_cast<std::size_t>(kWidth) * kHeight * 2, '\0');
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const int dx = static_cast<int>(x) - 320;
      const int dy = static_cast<int>(y) - 256;
      // The excess over 7,300 falls with the squared distance from the centre and is halved at 256
      // pixels, where that square equals 65,536. The product 1500 * 65536 is 98,304,000 and fits
      // an int, and the largest result, 8,800, fits 16 bits.
      const auto v = static_cast<std::uint16_t>(7300 + 1500 * 65536 / (65536 + dx * dx + dy * dy));
      const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 2;
      // Low byte first: 8,800 is 0x2260 and is stored as 0x60, 0x22.
      data[i] = static_cast<char>(v & 0xFF);
      data[i + 1] = static_cast<char>(v >> 8);
    }
  }
  image->set_data(data);
  auto picture = tarvo::anybotics::inspection::DecodeThermal(*thermal);
  if (!picture) {
    state.SkipWithError("the thermal picture does not decode");
    return;
  }
  const tarvo::anybotics::InspectionFiles files(dir.path(), {"csv", "jpg", "tiff"}, tarvo::logging::Nop());
  const tarvo::Context ctx = tarvo::Context::Background();
  std::int64_t calls = 0;
  tarvo::bench::TimeServiceBesideBare(
      state, 1, calls, [&] { return files.HandleInspectionEvent(ctx, event).has_value(); },
      [&] {
        // The bare time is the sum of both encoders. The && skips the TIFF when the JPEG fails,
        // and either failure ends the run. JCS_EXT_RGBA is libjpeg-turbo's four-byte input format,
        // which is why components is 4 here.
        return BareJPEG(picture->rgba, kWidth, kHeight, 4, JCS_EXT_RGBA, 75) &&
               BareTIFF(picture->rgba, kWidth, kHeight);
      });
  state.counters["thermal_inspection_to_encoders_ratio"] = state.counters["service_to_bare_time_ratio"];
}
BENCHMARK(BM_AnymalThermalInspectionBesideEncoders)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
