/*
 * Turns one inspection event into files on disk. HandleInspectionEvent checks the asset id, builds
 * the attributes and a base path, and hands the measurement to the writer for its type. That
 * writer has the free functions in the inspection namespace turn the protobuf data into bytes,
 * then passes the bytes and attributes to WriteGeolocated. The decoding functions keep no state
 * and check the sizes the robot claims against the data it sent before they index into it. Errors
 * travel up as results, and most layers add their own text in front of the cause.
 */
#include "internal/anybotics/client/inspection_files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <spanstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "anymal_api_proto/common.pb.h"
#include "anymal_api_proto/subscription.pb.h"
#include "corelib/strings/float_text.h"
#include "corelib/strings/quote.h"
#include "internal/anybotics/client/call.h"
#include "internal/shared/images/images.h"
#include "internal/shared/thermal/thermal.h"

namespace tarvo::anybotics {

namespace ap = anymal_api_proto;
using internal::EnumName;

namespace inspection {

// The narrowing to float comes first, so noise from double arithmetic drops out: 100 * 0.1F is
// about 10.0000001 as a double and becomes "10".
std::string NumberText(double value) { return strings::PlainNumberText(static_cast<float>(value)); }

// One choice of width covers the whole pose, so position and orientation come from the same set of
// fields.
geolocate::Attributes EventAttributes(const ap::InspectionEvent& event) {
  const ap::Pose& pose = event.measurement().sensor_pose();
  const ap::Position& p = pose.value().position();
  const ap::Orientation& q = pose.value().orientation();
  // The robot gives both widths; an orientation of 32-bit zeros means it
  // filled in the 64-bit fields only.
  std::array<float, 7> v = {p.x(), p.y(), p.z(), q.qx(), q.qy(), q.qz(), q.qw()};
  // A valid rotation has a quaternion of length 1, so four zeros cannot be a real orientation.
  // Position alone could not decide this, because 0, 0, 0 is a valid place. When the test holds,
  // the 32-bit position is dropped too, even if it was set.
  if (q.qx() == 0 && q.qy() == 0 && q.qz() == 0 && q.qw() == 0) {
    v = {static_cast<float>(p.x_double()),  static_cast<float>(p.y_double()),  static_cast<float>(p.z_double()),
         static_cast<float>(q.qx_double()), static_cast<float>(q.qy_double()), static_cast<float>(q.qz_double()),
         static_cast<float>(q.qw_double())};
  }
  const ap::MissionMetaData& mission = event.metadata();
  // The keys are the names under which the values are stored with the file, so renaming one
  // changes what readers of the attributes find. An empty frame id is stored as "map".
  return {
      {"asset-id", event.asset_id()},
      {"frame-id", pose.frame_id().empty() ? "map" : pose.frame_id()},
      {"x", NumberText(v[0])},
      {"y", NumberText(v[1])},
      {"z", NumberText(v[2])},
      {"qx", NumberText(v[3])},
      {"qy", NumberText(v[4])},
      {"qz", NumberText(v[5])},
      {"qw", NumberText(v[6])},
      {"timestamp", std::to_string(event.timestamp().value())},
      {"anymal-mission-id", mission.mission_id()},
      {"anymal-mission-run-id", mission.mission_run_id()},
      {"anymal-mission-type", EnumName(mission.mission_type())},
      {"anymal-robot-name", mission.robot_name()},
  };
}

namespace {

// The pixel count of an image the robot describes: none for a negative width
// or height or a count beyond a 32-bit signed integer.
std::optional<std::size_t> PixelCount(const ap::Image& image) {
  // The signs are checked before multiplying, because two negatives give a positive count: -2 x -3
  // would pass as 6 pixels.
  if (image.width() < 0 || image.height() < 0) {
    return std::nullopt;
  }
  // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits, and then even empty
  // data would look long enough.
  const std::int64_t count = static_cast<std::int64_t>(image.width()) * image.height();
  if (count > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(count);
}

}  // namespace

// The result holds exactly width x height x 3 bytes. An image of zero pixels gives an empty vector
// and no error here; refusing it is left to the encoder.
Result<std::vector<std::uint8_t>> VisualRGB(const ap::Image& image) {
  const std::optional<std::size_t> count = PixelCount(image);
  const std::string& data = image.data();
  // Dividing the data size rounds down, so a partial last pixel does not count: 11 bytes hold 3
  // whole pixels and are too few for a 2 x 2 image. Data beyond the last pixel is ignored.
  if (!count || data.size() / 3 < *count) {
    return Fail("insufficient raw image data");
  }
  std::vector<std::uint8_t> rgb(*count * 3);
  // Swaps the first and third byte of each pixel: 10, 20, 30 becomes 30, 20, 10.
  for (std::size_t i = 0; i < *count; ++i) {
    rgb[3 * i] = static_cast<std::uint8_t>(data[3 * i + 2]);
    rgb[3 * i + 1] = static_cast<std::uint8_t>(data[3 * i + 1]);
    rgb[3 * i + 2] = static_cast<std::uint8_t>(data[3 * i]);
  }
  return rgb;
}

Result<std::vector<std::uint8_t>> JetColorMap(const std::vector<std::uint8_t>& levels, std::uint32_t width,
                                              std::uint32_t height) {
  // Widened before multiplying so that a large width and height cannot wrap to a small number that
  // happens to match.
  const std::uint64_t want = static_cast<std::uint64_t>(width) * height;
  if (levels.size() != want) {
    return Fail("invalid image data length; expected: {}, got: {}", want, levels.size());
  }
  // The change of a colour channel per level. Over a ramp of 64 levels the last one is 63 steps
  // in, and 63 * 3.9375 = 248.06 is cut to 248, so the ramp stops short of 255 and the next range
  // starts at the full value.
  constexpr double kStep = 3.9375;
  std::vector<std::uint8_t> rgba(levels.size() * 4);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const int level = levels[i];
    int r = 0;
    int g = 0;
    int b = 0;
    // Blue alone rises from 128 at level 0 to 250 at level 31.
    if (level < 32) {
      b = static_cast<int>(128 + kStep * level);
    } else if (level < 96) {
      // Blue stays full while green rises from 0 at level 32 to 248 at level 95.
      g = static_cast<int>((level - 32) * kStep);
      b = 255;
    } else if (level < 160) {
      // Red rises as blue falls by the same amount, so the two add up to 255: level 159 gives red
      // 248 and blue 7.
      r = static_cast<int>((level - 96) * kStep);
      g = 255;
      b = 255 - r;
    } else {
      r = 255;
      // Green falls from 255 at level 160 to 6 at level 223. From 224 on it is held at 0, since
      // the formula would go below zero further up (about -119 at level 255) and the cast to 8
      // bits would wrap that to a bright green.
      g = level < 224 ? static_cast<int>(255 - (level - 160) * kStep) : 0;
    }
    rgba[4 * i] = static_cast<std::uint8_t>(r);
    rgba[4 * i + 1] = static_cast<std::uint8_t>(g);
    rgba[4 * i + 2] = static_cast<std::uint8_t>(b);
    // Full alpha makes each pixel opaque.
    rgba[4 * i + 3] = 255;
  }
  return rgba;
}

// The width × height 16-bit signed little-endian values of a thermal image.
Result<std::vector<std::int16_t>> RawValues(const ap::Image& image) {
  const std::optional<std::size_t> count = PixelCount(image);
  const std::string& data = image.data();
  // An odd last byte does not count as a value: 5 bytes hold 2 values.
  if (!count || data.size() / 2 < *count) {
    return Fail("error converting image to int array");
  }
  std::vector<std::int16_t> raw(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    // The step through unsigned char matters where char is signed. Without it a low byte of 0xC8
    // would widen to 0xFFC8 and overwrite the high byte, turning 200 into -56.
    const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(data[2 * i]));
    const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(data[2 * i + 1]));
    // Joined as unsigned and then reread as signed: 0x38 and 0xFF make 0xFF38, which is -200.
    raw[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return raw;
}

// Reads the raw values itself and does not look at the encoding; in WriteThermal, DecodeThermal
// has checked that before this is called.
Result<std::string> ThermalCSV(const ap::ThermalImage& thermal) {
  auto raw = RawValues(thermal.image());
  if (!raw) {
    return Fail(std::move(raw.error()), "error converting image to array");
  }
  // The casts to unsigned keep their values because RawValues has already refused a negative width
  // or height.
  thermal::ThermalData data{.Values = std::vector<double>(raw->begin(), raw->end()),
                            .Gain = thermal.gain(),
                            .Offset = thermal.offset(),
                            .Width = static_cast<std::uint32_t>(thermal.image().width()),
                            .Height = static_cast<std::uint32_t>(thermal.image().height())};
  auto csv = thermal::ConvertThermalDataToCSV(&data);
  if (!csv) {
    return Fail(std::move(csv.error()), "error processing thermal image to CSV");
  }
  return csv;
}

// The encoding is checked before the size, so an image wrong in both ways is reported for its
// encoding.
Result<ThermalPicture> DecodeThermal(const ap::ThermalImage& thermal) {
  const ap::Image& image = thermal.image();
  if (image.encoding() != "mono16") {
    return Fail("unsupported image encoding: {}", image.encoding());
  }
  auto raw = RawValues(image);
  if (!raw) {
    return Fail(std::move(raw.error()));
  }
  // Taken before the values are moved into the result, after which raw no longer holds them.
  const std::size_t count = raw->size();
  ThermalPicture out;
  out.width = static_cast<std::uint32_t>(image.width());
  out.height = static_cast<std::uint32_t>(image.height());
  out.raw = std::move(*raw);
  std::int32_t min = 32767;
  std::int32_t max = -32767;
  // For an empty vector minmax_element returns the end iterator, which must not be dereferenced.
  if (!out.raw.empty()) {
    const auto [lo, hi] = std::minmax_element(out.raw.begin(), out.raw.end());
    min = *lo;
    max = *hi;
  }
  // In 32-bit arithmetic: a span of more than 32,767 counts would wrap in 16
  // bits. The product comes before the division so that the warmest value
  // gets exactly 255.
  const std::int32_t range = max - min;
  out.levels.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t offset = out.raw[i] - min;
    // The fraction is cut off, not rounded: values -30000, 0 and 30000 give 0, 127 (from 127.5)
    // and 255. If all values are equal the range is 0, and level 0 avoids a division by zero.
    out.levels[i] = range == 0 ? 0 : static_cast<std::uint8_t>(static_cast<std::int32_t>(offset * 255.0 / range));
  }
  const double gain = thermal.gain();
  // Uses the same raw * gain + offset rule for both ends: raw 100 with gain 0.1 and offset 1.5 is
  // 11.5.
  out.temperature_min = min * gain + thermal.offset();
  out.temperature_max = max * gain + thermal.offset();
  auto rgba = JetColorMap(out.levels, out.width, out.height);
  if (!rgba) {
    return Fail(std::move(rgba.error()), "error applying jet color map");
  }
  out.rgba = std::move(*rgba);
  return out;
}

// Checks that the sizes fit the header's fields, then writes a 44-byte header followed by the
// samples as they came.
Result<std::string> WaveFile(const ap::AudioData& audio) {
  const std::uint32_t channels = audio.channels();
  if (channels != 1 && channels != 2) {
    return Fail("unsupported number of channels: {}", channels);
  }
  const std::uint64_t depth = audio.depth();
  // The bytes of one frame, that is one sample for each channel: 2 channels of 16 bits give 4, and
  // at 44100 Hz a byte rate of 176400. The sums are done in 64 bits so the limits below are tested
  // on unwrapped values.
  const std::uint64_t block_align = channels * depth / 8;
  const std::uint64_t byte_rate = audio.sampling_rate() * block_align;
  // A depth below 8 must stop here, because depth / 8 would be 0 and the frame count below divides
  // by it.
  if (depth < 8 || block_align > std::numeric_limits<std::uint16_t>::max() ||
      byte_rate > std::numeric_limits<std::uint32_t>::max()) {
    return Fail("unsupported audio depth: {}", depth);
  }
  const std::string& data = audio.data();
  // 4000 bytes of 16-bit stereo are 4000 / 2 / 2 = 1000 frames, and so a data size of 4000.
  const std::uint64_t frames = data.size() / channels / (depth / 8);
  const std::uint64_t data_size = frames * channels * depth / 8;
  // The RIFF size counts everything after its own field: 4 bytes of "WAVE", 24 of the format chunk
  // and 8 of the data chunk's header make 36, plus the samples. That sum has to fit in 32 bits.
  if (36 + data_size > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(Error("recording too long"), "error writing audio data to wav");
  }
  std::string out;
  out.reserve(44 + data.size());
  // Writes the lowest byte first whatever the host's byte order, as RIFF requires: 8000 becomes 40
  // 1F 00 00 in hex.
  const auto u32 = [&out](std::uint64_t v) {
    for (int i = 0; i < 4; ++i) {
      out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
  };
  const auto u16 = [&out](std::uint64_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  out += "RIFF";
  u32(36 + data_size);
  // The form type "WAVE" and the chunk id "fmt ", whose trailing space is part of the id.
  out += "WAVEfmt ";
  // The length of the PCM format fields that follow, 2 + 2 + 4 + 4 + 2 + 2 bytes. Their order is
  // fixed by the format.
  u32(16);
  u16(1);  // PCM
  u16(channels);
  u32(audio.sampling_rate());
  u32(byte_rate);
  u16(block_align);
  u16(depth);
  out += "data";
  u32(data_size);
  out += data;
  return out;
}

}  // namespace inspection

namespace {

// An asset id names the files: it must be one plain name in the upload
// directory, never a path out of it.
bool IsPlainName(std::string_view name) {
  // A NUL is refused because system calls take paths as C strings and would cut the name off
  // there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The stream reads the caller's bytes in place without copying them. The explicit length lets
// binary content with NUL bytes through whole.
Status WriteGeolocated(const Context& ctx, const std::string& path, std::string_view bytes,
                       const geolocate::Attributes& attributes) {
  std::ispanstream content(std::span<const char>(bytes.data(), bytes.size()));
  return geolocate::WriteFile(ctx, path, content, attributes);
}

}  // namespace

InspectionFiles::InspectionFiles(std::string upload_directory, std::vector<std::string> thermal_formats,
                                 logging::Logger log)
    : upload_directory_(std::move(upload_directory)),
      thermal_formats_(std::move(thermal_formats)),
      log_(std::move(log)) {}

Status InspectionFiles::HandleInspectionEvent(const Context& ctx, const ap::InspectionEvent& event) const {
  const auto failed = [](Error cause) { return Fail(std::move(cause), "error saving inspection data to disk"); };
  // Comes before any path is built from the id. The id is quoted in the error so that odd
  // characters in it stay visible.
  if (!IsPlainName(event.asset_id())) {
    return failed(Errorf("unsafe asset id: {}", strings::QuoteText(event.asset_id())));
  }
  const geolocate::Attributes attributes = inspection::EventAttributes(event);
  // The path without an extension, which each writer adds: asset pump-3 at time 17 gives
  // pump-3_17. Two events with the same asset, time and type therefore lead to the same names.
  const std::string base =
      (std::filesystem::path(upload_directory_) / fmt::format("{}_{}", event.asset_id(), event.timestamp().value()))
          .string();
  const ap::InspectionMeasurement& measurement = event.measurement();
  Status written;
  switch (measurement.type()) {
    case ap::IMT_THERMAL:
      if (written = WriteThermal(ctx, base, measurement.thermal().thermal_image(), attributes); !written) {
        return failed(written.error().wrap("error handling thermal inspection event"));
      }
      break;
    case ap::IMT_VISUAL:
      if (written = WriteVisual(ctx, base, measurement.visual().image(), attributes); !written) {
        return failed(written.error().wrap("error handling visual inspection event"));
      }
      break;
    case ap::IMT_AUDITIVE:
      if (written = WriteAudio(ctx, base, measurement.auditive().audio(), attributes); !written) {
        return failed(written.error().wrap("error handling auditive inspection event"));
      }
      break;
    // Other types, such as video, are an error and leave no file.
    default:
      return failed(Error("unsupported inspection measurement type: " + EnumName(measurement.type())));
  }
  log_.info("successfully saved inspection event data", {{"type", EnumName(measurement.type())}});
  return Ok();
}

Status InspectionFiles::WriteVisual(const Context& ctx, const std::string& base, const ap::Image& image,
                                    const geolocate::Attributes& attributes) const {
  const auto failed = [](Error cause) { return Fail(std::move(cause), "error saving visual image"); };
  auto rgb = inspection::VisualRGB(image);
  if (!rgb) {
    return failed(std::move(rgb.error()));
  }
  // Follows the call to VisualRGB, which refuses negative sizes, so the casts cannot turn one into
  // a huge width.
  const images::Size size{.width = static_cast<std::uint32_t>(image.width()),
                          .height = static_cast<std::uint32_t>(image.height())};
  auto jpg = images::EncodeJPEG(*rgb, size, images::JpegPixels::kRGB8, 100);
  if (!jpg) {
    return failed(jpg.error().wrap("error encoding jpg"));
  }
  if (auto s = WriteGeolocated(ctx, base + ".jpg", *jpg, attributes); !s) {
    return failed(s.error().wrap("error writing geolocated jpg file"));
  }
  return Ok();
}

// Takes the attributes by value because it adds thermal entries to its own copy; the caller's map
// stays as it was.
Status InspectionFiles::WriteThermal(const Context& ctx, const std::string& base, const ap::ThermalImage& thermal,
                                     geolocate::Attributes attributes) const {
  const auto failed = [](Error cause) { return Fail(std::move(cause), "error saving thermal image"); };
  // Decoded once, for the first format, and shared by the others.
  std::optional<inspection::ThermalPicture> picture;
  // With no formats configured the loop does not run, so the image is not even decoded and the
  // call succeeds.
  for (const std::string& format : thermal_formats_) {
    const std::string path = base + "." + format;
    log_.info("saving thermal image...", {{"file", path}});
    // Decoding happens for CSV too, since the temperature attributes come from the picture. An
    // image that is not mono16 thus fails in any format.
    if (!picture) {
      auto decoded = inspection::DecodeThermal(thermal);
      if (!decoded) {
        return failed(decoded.error().wrap("error decoding thermal image"));
      }
      picture = std::move(*decoded);
    }
    const images::Size size{.width = picture->width, .height = picture->height};
    // A JPEG does not add gain and offset itself. The map lives across the loop, though, so a JPEG
    // listed after a CSV or TIFF carries the entries they added.
    bool with_gain = true;
    Result<std::string> bytes;
    if (format == "csv") {
      bytes = inspection::ThermalCSV(thermal);
      if (!bytes) {
        return failed(bytes.error().wrap("error writing thermal image to csv"));
      }
    } else if (format == "jpg") {
      with_gain = false;
      bytes = images::EncodeJPEG(picture->rgba, size, images::JpegPixels::kRGBA8, 75);
      if (!bytes) {
        return failed(bytes.error().wrap("error encoding image to jpeg"));
      }
    } else {
      // Reached by "tiff" and by any unknown name; the file's extension is still the name as
      // configured.
      bytes = images::EncodeTIFFRGBA8(picture->rgba, size);
      if (!bytes) {
        return failed(bytes.error().wrap("error encoding image to tiff"));
      }
    }
    if (with_gain) {
      attributes["thermal-gain"] = inspection::NumberText(thermal.gain());
      attributes["thermal-offset"] = inspection::NumberText(thermal.offset());
    }
    attributes["thermal-temp-min"] = inspection::NumberText(picture->temperature_min);
    attributes["thermal-temp-max"] = inspection::NumberText(picture->temperature_max);
    if (auto s = WriteGeolocated(ctx, path, *bytes, attributes); !s) {
      return failed(s.error().wrap("error writing geolocated thermal image"));
    }
    log_.info("thermal image saved", {{"file", path}});
  }
  return Ok();
}

Status InspectionFiles::WriteAudio(const Context& ctx, const std::string& base, const ap::AudioData& audio,
                                   const geolocate::Attributes& attributes) const {
  auto wav = inspection::WaveFile(audio);
  if (!wav) {
    // Passed on without extra text, so the message goes straight from the auditive event to the
    // reason, such as an unsupported number of channels.
    return Fail(std::move(wav.error()));
  }
  if (auto s = WriteGeolocated(ctx, base + ".wav", *wav, attributes); !s) {
    return Fail(s.error(), "error writing geolocated audio file");
  }
  return Ok();
}

}  // namespace tarvo::anybotics
