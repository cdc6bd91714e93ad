/*
 * Turns compiled captures into files on disk that carry their pose, time, metadata and alert data
 * as file attributes. CaptureWriter goes through the captures, has each image decoded into the
 * wanted formats, and hands the bytes to WriteToDisk, which settles the name, gathers the
 * attributes and writes. A failure is logged and does not stop the remaining files. The free
 * functions convert protobuf values, poses and thermal pixels and keep no state, and the writer's
 * own methods shown here are const. Attributes are given up before the file itself is.
 */
#include "internal/spot/client/data-acquisition/capture_files.h"

#include <linux/limits.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "corelib-shared/files/files.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/float_text.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/shared/geolocate/geolocate.h"
#include "internal/shared/images/images.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot::daq {

namespace pb = google::protobuf;

// Flattened metadata numbers and pose coordinates both take their text from here, so a change of
// format alters both.
std::string NumberText(double value) { return strings::FixedNumberText(value); }

// Walks the value recursively and writes one attribute per leaf, with the path joined by dots. For
// name "a" and the value {"b": [1, 2], "c": [3]} it sets "a.b.0", "a.b.1" and "a.c". An empty
// struct or list sets nothing, and a name already in out is overwritten.
void FlattenValue(const pb::Value& value, const std::string& name, FileAttributes& out) {
  switch (value.kind_case()) {
    case pb::Value::kStringValue:
      out[name] = value.string_value();
      return;
    case pb::Value::kNumberValue:
      out[name] = NumberText(value.number_value());
      return;
    case pb::Value::kBoolValue:
      out[name] = value.bool_value() ? "true" : "false";
      return;
    case pb::Value::kStructValue:
      for (const auto& [key, field] : value.struct_value().fields()) {
        FlattenValue(field, name + "." + key, out);
      }
      return;
    case pb::Value::kListValue: {
      const auto& list = value.list_value().values();
      // A list of one takes the list's own name without an index, so the attribute "a" becomes
      // "a.0" and "a.1" once the list has a second element.
      if (list.size() == 1) {
        FlattenValue(list[0], name, out);
        return;
      }
      for (int i = 0; i < list.size(); ++i) {
        FlattenValue(list[i], fmt::format("{}.{}", name, i), out);
      }
      return;
    }
    // A null value, or one with no kind set, leaves no attribute at all rather than an empty one.
    default:
      return;
  }
}

// Keys with the agent's prefix get back the name that follows it; other keys are marked with
// "spot-", so a key "x" becomes "spot-x" and stays apart from the pose attribute "x".
std::string MetadataAttributeName(std::string_view key) {
  if (key.starts_with(kAgentMetadataPrefix)) {
    return std::string(key.substr(kAgentMetadataPrefix.size()));
  }
  return "spot-" + std::string(key);
}

namespace {

// Returns a pointer into s, good only while s lives and is not changed. A missing key and a value
// of another kind both give null.
const pb::Struct* StructField(const pb::Struct& s, const std::string& key) {
  const auto it = s.fields().find(key);
  if (it == s.fields().end() || it->second.kind_case() != pb::Value::kStructValue) {
    return nullptr;
  }
  return &it->second.struct_value();
}

// Only a real number counts: a numeric string gives nullopt, while a stored 0 is returned as a
// value.
std::optional<double> NumberField(const pb::Struct& s, const std::string& key) {
  const auto it = s.fields().find(key);
  if (it == s.fields().end() || it->second.kind_case() != pb::Value::kNumberValue) {
    return std::nullopt;
  }
  return it->second.number_value();
}

}  // namespace

// Accepts the rotation under "orientation" or, when that is missing or not a struct, under
// "rotation". All seven numbers must be present: a missing one is an error naming the component
// and is not taken as zero. The quaternion is copied as it stands, without being normalised.
Result<bosdyn::api::SE3Pose> PoseFromStruct(const pb::Struct& pose) {
  const pb::Struct* orientation = StructField(pose, "orientation");
  if (orientation == nullptr) {
    orientation = StructField(pose, "rotation");
  }
  if (orientation == nullptr) {
    return Fail("error extracting orientation");
  }
  const pb::Struct* position = StructField(pose, "position");
  if (position == nullptr) {
    return Fail("error extracting position");
  }
  bosdyn::api::SE3Pose out;
  // Each key is paired with its setter, so one loop can read, check and store a component and name
  // it in the error.
  const std::array<std::pair<const char*, void (bosdyn::api::Vec3::*)(double)>, 3> axes = {
      {{"x", &bosdyn::api::Vec3::set_x}, {"y", &bosdyn::api::Vec3::set_y}, {"z", &bosdyn::api::Vec3::set_z}}};
  for (const auto& [axis, set] : axes) {
    const auto v = NumberField(*position, axis);
    if (!v) {
      return Fail("error extracting {} position", axis);
    }
    (out.mutable_position()->*set)(*v);
  }
  const std::array<std::pair<const char*, void (bosdyn::api::Quaternion::*)(double)>, 4> parts = {
      {{"x", &bosdyn::api::Quaternion::set_x},
       {"y", &bosdyn::api::Quaternion::set_y},
       {"z", &bosdyn::api::Quaternion::set_z},
       {"w", &bosdyn::api::Quaternion::set_w}}};
  for (const auto& [part, set] : parts) {
    const auto v = NumberField(*orientation, part);
    if (!v) {
      return Fail("error extracting {} orientation", part);
    }
    (out.mutable_rotation()->*set)(*v);
  }
  return out;
}

namespace {

// The raw 16-bit values of a thermal image (tenths of a kelvin), row after
// row; bytes beyond cols × rows values are ignored.
Result<std::vector<std::uint16_t>> RawThermalValues(const bosdyn::api::Image& image) {
  if (image.pixel_format() != bosdyn::api::Image::PIXEL_FORMAT_GREYSCALE_U16) {
    return Fail("unsupported pixel format for raw thermal image: {}",
                EnumText(bosdyn::api::Image::PixelFormat_descriptor(), image.pixel_format()));
  }
  // Negative sizes become 0 before the cast, which would otherwise turn -1 into a huge count. The
  // factors are 32-bit sizes, so their product fits in 64 bits.
  const std::uint64_t cols = image.cols() > 0 ? static_cast<std::uint64_t>(image.cols()) : 0;
  const std::uint64_t rows = image.rows() > 0 ? static_cast<std::uint64_t>(image.rows()) : 0;
  const std::uint64_t count = cols * rows;
  const std::string& data = image.data();
  // Whole values are counted, so an odd last byte does not help: a 2 × 2 image needs 8 bytes, and
  // 7 bytes fail with "after 3 of 4 values". Checking before the vector is made also keeps its
  // size within what the data holds.
  if (data.size() / 2 < count) {
    return Fail(Error(fmt::format("unexpected end of data after {} of {} values", data.size() / 2, count)),
                "error decoding pixel value");
  }
  std::vector<std::uint16_t> values(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // The high byte comes first. The casts matter because plain char may be signed and would
    // extend its sign into the sum. The bytes 0x0B 0xB8 give 3000, which is 300.0 K or 26.85 °C.
    const auto hi = static_cast<unsigned char>(data[2 * i]);
    const auto lo = static_cast<unsigned char>(data[2 * i + 1]);
    values[i] = static_cast<std::uint16_t>((hi << 8) | lo);
  }
  return values;
}

double Celsius(std::uint16_t tenths_kelvin) { return static_cast<double>(tenths_kelvin) / 10.0 - 273.15; }

// JPEG of a thermal image: 8-bit greyscale, the image's own coldest value
// black and its warmest white, linear between (an image of one temperature
// is all black). The temperatures themselves are in the CSV and TIFF files.
Result<std::string> ThermalJPEG(std::uint32_t cols, std::uint32_t rows, const std::vector<std::uint16_t>& values) {
  // Without pixels values is empty, and values[0] below would read past its end.
  if (cols == 0 || rows == 0) {
    return Fail("empty raw thermal image");
  }
  std::uint16_t lo = values[0];
  std::uint16_t hi = values[0];
  for (const std::uint16_t v : values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  std::vector<unsigned char> grey(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The scale belongs to this one image, so equal greys in two files need not mean equal
    // temperatures. With lo 2900 and hi 3100, a value of 3000 gives 127.5, which rounds to 128.
    // The test for hi == lo avoids a division by zero.
    grey[i] = hi == lo ? 0 : static_cast<unsigned char>(std::lround(255.0 * (values[i] - lo) / (hi - lo)));
  }

  auto jpg = images::EncodeJPEG(grey, {.width = cols, .height = rows}, images::JpegPixels::kGrey8, 95);
  if (!jpg) {
    return Fail(std::move(jpg.error()), "error encoding thermal jpeg");
  }
  return std::move(*jpg);
}

// TIFF of a thermal image: one 16-bit greyscale sample per pixel holding the
// raw value unchanged (tenths of a kelvin), so the file keeps every
// temperature exactly.
Result<std::string> ThermalTIFF(std::uint32_t cols, std::uint32_t rows, const std::vector<std::uint16_t>& values) {
  if (cols == 0 || rows == 0) {
    return Fail("empty raw thermal image");
  }
  auto tiff = images::EncodeTIFFGrey16(values, {.width = cols, .height = rows});
  if (!tiff) {
    return Fail(std::move(tiff.error()), "error encoding thermal tiff");
  }
  return std::move(*tiff);
}

}  // namespace

// Keeps the row order of the pixels, one temperature in degrees Celsius for each, and passes a
// decoding error on without a prefix of its own.
Result<std::vector<double>> DecodeRawThermalImage(const bosdyn::api::Image& image) {
  auto values = RawThermalValues(image);
  if (!values) {
    return Fail(std::move(values.error()));
  }
  std::vector<double> temperatures;
  temperatures.reserve(values->size());
  for (const std::uint16_t v : *values) {
    temperatures.push_back(Celsius(v));
  }
  return temperatures;
}

// Writes one line per image row. An image without pixels gives an empty text here, where the JPEG
// and TIFF conversions report an error.
Result<std::string> ConvertRawThermalImageToCSV(const bosdyn::api::Image& image) {
  auto temperatures = DecodeRawThermalImage(image);
  if (!temperatures) {
    return Fail(std::move(temperatures.error()), "error decoding raw thermal image");
  }
  const auto cols = static_cast<std::size_t>(std::max(image.cols(), 0));
  std::string csv;
  std::array<char, 64> cell;
  for (std::size_t i = 0; i < temperatures->size(); ++i) {
    // Each cell ends in a comma, the last of a row included: 3000 becomes "26.850000,". The widest
    // text a 16-bit value can give is "6280.350000,", well within the buffer. A negative result
    // from snprintf appends nothing.
    const int n = std::snprintf(cell.data(), cell.size(), "%f,", (*temperatures)[i]);
    csv.append(cell.data(), static_cast<std::size_t>(std::max(n, 0)));
    // cols can be 0 only when there are no temperatures, and then the loop body never runs, so
    // this never divides by zero.
    if ((i + 1) % cols == 0) {
      csv += '\n';
    }
  }
  return csv;
}

// A JPEG image is returned as it came, whatever the extension; for a raw image the extension
// selects the conversion.
Result<std::string> DecodeImageData(const bosdyn::api::Image& image, std::string_view extension) {
  if (image.format() == bosdyn::api::Image::FORMAT_JPEG) {
    return image.data();
  }
  if (image.format() != bosdyn::api::Image::FORMAT_RAW) {
    return Fail("unsupported image format: {}", EnumText(bosdyn::api::Image::Format_descriptor(), image.format()));
  }
  if (extension == "csv") {
    return ConvertRawThermalImageToCSV(image);
  }
  // An unknown type is turned down before the pixels are decoded, and after this only "jpg" and
  // "tiff" remain for the choice at the end.
  if (extension != "jpg" && extension != "tiff") {
    return Fail("unsupported thermal image type: {}", extension);
  }
  auto values = RawThermalValues(image);
  if (!values) {
    return Fail(std::move(values.error()), "error decoding raw thermal image");
  }
  // The same clamp as in RawThermalValues, so that cols × rows agrees with the number of values
  // handed to the encoders.
  const auto cols = static_cast<std::uint32_t>(std::max(image.cols(), 0));
  const auto rows = static_cast<std::uint32_t>(std::max(image.rows(), 0));
  return extension == "jpg" ? ThermalJPEG(cols, rows, *values) : ThermalTIFF(cols, rows, *values);
}

// Makes a single path component: the key "a/b" with "jpg" becomes "a_b.jpg". The extension is
// cleaned as well, and an empty one still leaves the dot at the end.
std::string FileNameOf(std::string_view data_key, std::string_view extension) {
  std::string name = std::string(data_key) + "." + std::string(extension);
  for (char& c : name) {
    if (c == '/' || c == '\0') {
      c = '_';
    }
  }
  return name;
}

void AddAlertDataAttributes(const bosdyn::api::AlertData& alert, FileAttributes& attributes) {
  attributes["spot-alert-source"] = alert.source();
  attributes["spot-alert-title"] = alert.title();
  attributes["spot-alert-severity"] = EnumText(bosdyn::api::AlertData::SeverityLevel_descriptor(), alert.severity());
  // The additional fields come after the three fixed ones, so a field called "title" replaces the
  // title set above.
  for (const auto& [key, value] : alert.additional_data().fields()) {
    // Text that is not empty is stored as it is; an empty string and every other kind go through
    // TextForm.
    if (value.kind_case() == pb::Value::kStringValue && !value.string_value().empty()) {
      attributes["spot-alert-" + key] = value.string_value();
    } else {
      attributes["spot-alert-" + key] = TextForm(value);
    }
  }
}

// The thermal types are file extensions, and a raw image gives one file for each of them. The
// sourcer may be null, in which case alerts are not published.
CaptureWriter::CaptureWriter(std::string target_directory, std::vector<std::string> thermal_image_types,
                             std::shared_ptr<SpotSourcer> sourcer, logging::Logger log)
    : target_directory_(std::move(target_directory)),
      thermal_image_types_(std::move(thermal_image_types)),
      sourcer_(std::move(sourcer)),
      log_(std::move(log)) {}

// Returns the actions with at least one file that could not be written. A decoding error is only
// logged and does not add its action.
std::set<std::string> CaptureWriter::WriteCompiledResultsToDisk(const Context& ctx, const CompiledByAction& captures,
                                                                const FileAttributes& attributes) const {
  std::set<std::string> failed;
  for (const auto& [action, capture] : captures) {
    for (const auto& [key, image] : capture.images) {
      std::vector<std::string> extensions;
      // JPEG images give one file and raw ones a file per thermal type. Any other format leaves
      // the list empty, so the image is passed over.
      if (image.format() == bosdyn::api::Image::FORMAT_JPEG) {
        extensions = {"jpg"};
      } else if (image.format() == bosdyn::api::Image::FORMAT_RAW) {
        extensions = thermal_image_types_;
      }
      for (const std::string& extension : extensions) {
        auto bytes = DecodeImageData(image, extension);
        if (!bytes) {
          log_.error("error decoding image data", {{"dataID", key}, {"err", bytes.error()}});
          continue;
        }
        if (auto written = WriteToDisk(ctx, capture, attributes, key, *bytes, extension); !written) {
          log_.error("error writing image to disk", {{"dataID", key}, {"err", written.error()}});
          failed.insert(action);
        }
      }
    }
    for (const auto& [key, data] : capture.data) {
      std::string_view extension = data.file_extension();
      // Both ".txt" and "txt" have to end up as "key.txt", since FileNameOf adds a dot itself.
      // Only one leading dot is removed.
      if (extension.starts_with('.')) {
        extension.remove_prefix(1);
      }
      if (auto written = WriteToDisk(ctx, capture, attributes, key, data.data(), extension); !written) {
        log_.error("error writing data to disk", {{"dataID", key}, {"err", written.error()}});
        failed.insert(action);
      }
    }
  }
  return failed;
}

namespace {

// Why the file writer would refuse the attribute; empty when it takes it.
std::string RefusalOf(const std::string& key, const std::string& value) {
  if (filehelpers::IsFileAttributeReserved(key)) {
    return "reserved attribute name";
  }
  // The limit applies to the name as stored, so the length is measured with the prefix the files
  // library may add, while the reserved check above uses the bare key.
  if (files::AddExtendedAttributeKeyPrefixIfNecessary(key).size() > XATTR_NAME_MAX) {
    return "attribute name too long";
  }
  if (value.size() > XATTR_SIZE_MAX) {
    return "attribute value too long";
  }
  return {};
}

// The longest base name a file in directory may have: what its file system
// takes, less the "." of the hidden name the file is written under first.
std::size_t NameLimitOf(const std::filesystem::path& directory) {
  long limit = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 on an error or when there is no limit, and a limit of 1 would leave nothing
  // after the subtraction. Both fall back to NAME_MAX, 255 on Linux, which makes the result 254.
  if (limit <= 1) {
    limit = NAME_MAX;
  }
  return static_cast<std::size_t>(limit) - 1;
}

// A name longer than limit bytes, cut to fit: its beginning (never in the
// middle of a UTF-8 sequence), "-", 16 hex digits of a 64-bit FNV-1a hash of
// the whole name, and the extension when there is room for it. The same name
// is always cut the same way, and names that differ only past the cut stay
// apart.
std::string ShortenedFileName(const std::string& name, std::string_view extension, std::size_t limit) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : name) {
    // The cast keeps bytes above 0x7F from being sign-extended, and the product is meant to wrap
    // at 64 bits. Any change to the hash gives the same capture a different file name.
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  // Padding with zeros makes the suffix 17 bytes long for every hash, which the length sums below
  // rely on.
  const std::string suffix = fmt::format("-{:016x}", hash);
  std::string tail = suffix;
  // The strict comparison leaves room for at least one byte of the name when the extension is
  // kept.
  if (suffix.size() + 1 + extension.size() < limit) {
    tail += "." + std::string(extension);
  }
  // For limit 254 and "jpg" the tail is 17 + 1 + 3 = 21 bytes, so 233 bytes of the name are kept.
  // name is longer than limit, so name[keep] is always inside it.
  std::size_t keep = limit > tail.size() ? limit - tail.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
    --keep;  // name[keep] continues a sequence begun before it
  }
  return name.substr(0, keep) + tail;
}

// The attributes a file keeps when the file system refuses some of the rest:
// its time and pose, all small.
bool IsPlaceAttribute(const std::string& key) {
  // These names must match the ones WriteToDisk sets for pose and time; a name missing here would
  // be left out of the reduced first write.
  static const std::set<std::string> kPlace = {"timestamp", "frame-id", "x", "y", "z", "qx", "qy", "qz", "qw"};
  return kPlace.contains(key);
}

}  // namespace

// Attributes are layered and later ones win: the caller's, then pose and time, then the capture's
// metadata, then alert data. Ok means the file exists, though some attributes may have been
// dropped on the way with a warning.
Status CaptureWriter::WriteToDisk(const Context& ctx, const CompiledData& capture, const FileAttributes& attributes,
                                  std::string_view data_key, std::string_view bytes, std::string_view extension) const {
  const logging::Logger log = log_.with({{"dataID", std::string(data_key)}});
  FileAttributes attrs = attributes;
  std::string name = FileNameOf(data_key, extension);
  std::filesystem::path directory = std::filesystem::path(target_directory_).lexically_normal();
  // Normalising keeps the trailing slash of "dir/". Without this step the parent of the finished
  // path, "dir", would differ from directory and the check below would refuse every file.
  if (!directory.has_filename() && directory.has_parent_path()) {
    directory = directory.parent_path();  // "dir/" names "dir"
  }
  // Shortening comes before the path check, so the check sees the name that is really used.
  if (const std::size_t limit = NameLimitOf(directory); name.size() > limit) {
    std::string shortened = ShortenedFileName(name, extension, limit);
    log.info("file name too long for the file system; shortened", {{"fileName", shortened}});
    name = std::move(shortened);
  }
  const std::filesystem::path path = directory / name;
  // The name is built from the caller's action and group names and the
  // robot's channel, data name and extension: it must name a file directly
  // in the target directory, never one beside or above it.
  if (name == "." || name == ".." || path.filename() != name || path.parent_path() != directory) {
    return Fail("file name {} leaves the target directory {}", name, target_directory_);
  }

  if (capture.seedPose) {
    const auto& r = capture.seedPose->rotation();
    // A quaternion of four zeros, which is also what an unset protobuf rotation reads as,
    // describes no rotation, so the whole pose is left out, position included.
    if (r.x() != 0 || r.y() != 0 || r.z() != 0 || r.w() != 0) {
      const auto& p = capture.seedPose->position();
      attrs["frame-id"] = "seed";
      attrs["x"] = NumberText(p.x());
      attrs["y"] = NumberText(p.y());
      attrs["z"] = NumberText(p.z());
      attrs["qx"] = NumberText(r.x());
      attrs["qy"] = NumberText(r.y());
      attrs["qz"] = NumberText(r.z());
      attrs["qw"] = NumberText(r.w());
    }
  }
  attrs["timestamp"] = capture.timestampCapture;
  for (const auto& [key, value] : capture.metadata) {
    attrs[key] = value;
  }
  if (capture.alertData) {
    log.info("alert data detected", {{"alertData", TextForm(*capture.alertData)}});
    // Has to run before the filter below, so that the alert attributes are checked too. The
    // message goes out before the file is written, and each file of the capture sends one with its
    // own name.
    AddAlertDataAttributesAndPublish(path.string(), *capture.alertData, log, attrs);
  }
  // An attribute the file writer refuses would fail the whole file, and the
  // cursor has moved past the capture: drop it and keep the file.
  for (auto it = attrs.begin(); it != attrs.end();) {
    if (std::string why = RefusalOf(it->first, it->second); !why.empty()) {
      log.warn("dropping file attribute the file writer refuses", {{"attribute", it->first}, {"reason", why}});
      // erase returns the next element; the erased iterator itself must not be advanced.
      it = attrs.erase(it);
    } else {
      ++it;
    }
  }

  std::istringstream content{std::string(bytes)};
  auto written = geolocate::WriteFile(ctx, path.string(), content, attrs);
  if (written) {
    return Ok();
  }
  // A file system may refuse attributes that the kernel's limits allow (ext4
  // keeps all of a file's attributes in one block), and the download has
  // moved past the capture: keep the file with its time and pose, then give
  // it each other attribute the file system still takes.
  FileAttributes place;
  for (const auto& [key, value] : attrs) {
    if (IsPlaceAttribute(key)) {
      place.emplace(key, value);
    }
  }
  // With nothing left to leave out, a second attempt would only repeat the same write.
  if (place.size() == attrs.size()) {
    return Fail(std::move(written.error()), "error writing geolocated file");
  }
  log.warn("file attributes refused; writing the file with its time and pose first", {{"err", written.error()}});
  // The first attempt may have read content to its end, so the retry gets a stream of its own.
  std::istringstream again{std::string(bytes)};
  if (auto kept = geolocate::WriteFile(ctx, path.string(), again, place); !kept) {
    // The error of the first attempt is the one returned; the retry's own error is not reported.
    return Fail(std::move(written.error()), "error writing geolocated file");
  }
  for (const auto& [key, value] : attrs) {
    if (IsPlaceAttribute(key)) {
      continue;
    }
    // Attributes are set one at a time, so one that is refused costs only itself and the loop goes
    // on with the others.
    if (auto set = files::ExtendedAttributeSet(path.string(), key, value, filehelpers::IsFileAttributeReserved);
        !set) {
      log.warn("file attribute refused by the file system; the file is kept without it",
               {{"attribute", key}, {"err", set.error()}});
    }
  }
  return Ok();
}

// Adds the alert's attributes whether or not there is a sourcer; only the message depends on one.
void CaptureWriter::AddAlertDataAttributesAndPublish(const std::string& path, const bosdyn::api::AlertData& alert,
                                                     const logging::Logger& log, FileAttributes& attributes) const {
  AddAlertDataAttributes(alert, attributes);
  std::string additional;
  // Starts as an empty object and is replaced only by a parsed object, so "additional_data" is an
  // object in the message even when the conversion fails.
  nlohmann::json additional_json = nlohmann::json::object();
  if (pb::util::MessageToJsonString(alert.additional_data(), &additional).ok()) {
    auto parsed = canonical_json::ParseOrDiscarded(additional);
    if (parsed.is_object()) {
      additional_json = std::move(parsed);
    }
  } else {
    log.warn("error converting alert additional data to json");
  }
  // Only the base name is sent, taken from the final path, so a shortened name appears here just
  // as it does on disk.
  nlohmann::json message = {
      {"source", alert.source()},
      {"title", alert.title()},
      {"additional_data", std::move(additional_json)},
      {"severity", EnumText(bosdyn::api::AlertData::SeverityLevel_descriptor(), alert.severity())},
      {"filename", std::filesystem::path(path).filename().string()},
  };
  if (sourcer_ != nullptr) {
    sourcer_->SendPlainValue(kAlertTopic, message);
  }
}

}  // namespace tarvo::spot::daq
