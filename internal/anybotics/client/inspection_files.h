// The files of the robot's inspections: each inspection event the robot
// reports (a photograph, a thermal picture or a sound recording taken at an
// asset) becomes files in the upload directory, named after the asset and the
// event's time, with the asset, the sensor's pose and the mission as extended
// attributes:
//
//   <dir>/pump-3_17.jpg                 a photograph (JPEG at quality 100)
//   <dir>/pump-3_17.csv, .jpg, .tiff    a thermal picture, in the configured
//                                       formats and their order
//   <dir>/pump-3_17.wav                 a sound recording
//
// Each file is written under its hidden name and shown under its own only
// once whole and with every attribute set, so no file keeps its final name
// half-written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/geolocate/geolocate.h"

namespace anymal_api_proto {
class AudioData;
class Image;
class InspectionEvent;
class ThermalImage;
}  // namespace anymal_api_proto

namespace tarvo::anybotics {

class InspectionFiles {
 public:
  // thermal_formats: "csv", "jpg" and "tiff" (any other name counts as
  // "tiff"), written in this order.
  InspectionFiles(std::string upload_directory, std::vector<std::string> thermal_formats, logging::Logger log);

  // Writes the event's files. Fails with "error saving inspection data to
  // disk" and the cause; the formats of a thermal picture before a failing one
  // stay written.
  Status HandleInspectionEvent(const Context& ctx, const anymal_api_proto::InspectionEvent& event) const;

 private:
  Status WriteVisual(const Context& ctx, const std::string& base, const anymal_api_proto::Image& image,
                     const geolocate::Attributes& attributes) const;
  Status WriteThermal(const Context& ctx, const std::string& base, const anymal_api_proto::ThermalImage& thermal,
                      geolocate::Attributes attributes) const;
  Status WriteAudio(const Context& ctx, const std::string& base, const anymal_api_proto::AudioData& audio,
                    const geolocate::Attributes& attributes) const;

  std::string upload_directory_;
  std::vector<std::string> thermal_formats_;
  logging::Logger log_;
};

namespace inspection {

// A number as the attributes hold it: fixed point, the fewest digits that
// identify it as a 32-bit float (1.5, 300.15; 10.000000000000002 gives 10).
std::string NumberText(double value);

// The 14 attributes every file of the event carries.
geolocate::Attributes EventAttributes(const anymal_api_proto::InspectionEvent& event);

// The photograph's pixels as 8-bit RGB, taken from its data as BGR bytes
// whatever its encoding and step say.
Result<std::vector<std::uint8_t>> VisualRGB(const anymal_api_proto::Image& image);

// A decoded thermal picture: a level of 0 to 255 per pixel spread over the
// picture's own range of raw values, the jet colour picture of the levels
// (RGBA), and the temperatures of the coldest and warmest raw value.
struct ThermalPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::int16_t> raw;
  std::vector<std::uint8_t> levels;
  std::vector<std::uint8_t> rgba;
  double temperature_min = 0;
  double temperature_max = 0;
};
Result<ThermalPicture> DecodeThermal(const anymal_api_proto::ThermalImage& thermal);

// The thermal image as CSV text: its raw values, read from the image, with
// its gain and offset. Fails with "error converting image to array" when the
// values cannot be read and "error processing thermal image to CSV" when the
// text cannot be made, each wrapping the cause.
Result<std::string> ThermalCSV(const anymal_api_proto::ThermalImage& thermal);

// The jet colour map (dark blue, blue, cyan, yellow, red) of levels that fill
// a picture of width × height row by row, as RGBA pixels.
Result<std::vector<std::uint8_t>> JetColorMap(const std::vector<std::uint8_t>& levels, std::uint32_t width,
                                              std::uint32_t height);

// The recording as a WAVE (RIFF, PCM) file, its data unchanged.
Result<std::string> WaveFile(const anymal_api_proto::AudioData& audio);

}  // namespace inspection

}  // namespace tarvo::anybotics
