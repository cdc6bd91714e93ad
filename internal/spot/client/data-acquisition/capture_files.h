// The pieces of a download pass: one capture action as it is compiled from
// the store's results, the flattening of its metadata into attributes, and
// the writer of its files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bosdyn/api/alerts.pb.h"
#include "bosdyn/api/data_acquisition_store.pb.h"
#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/image.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"

namespace google::protobuf {
class Struct;
class Value;
}  // namespace google::protobuf

namespace tarvo::spot::daq {

// One capture action being compiled.
struct CompiledData {
  std::string actionID;
  std::optional<bosdyn::api::SE3Pose> seedPose;
  FileAttributes metadata;
  std::map<std::string, bosdyn::api::Image> images;
  std::map<std::string, bosdyn::api::StoredCapturedData> data;
  std::optional<bosdyn::api::AlertData> alertData;
  // Agent time of the action, nanoseconds since the Unix epoch, decimal.
  std::string timestampCapture;
  // When the action was first seen (agent clock).
  time::TimePoint timestampDownload;
  // The smallest capture id among the action's results of this download.
  std::optional<std::uint64_t> firstCaptureID;
};

using CompiledByAction = std::map<std::string, CompiledData>;

// A number as an attribute holds it: the shortest text that reads back as
// the same double, never with an exponent ("0.5", "3", 1e21 in full).
std::string NumberText(double value);

// Adds the flattened value under name: texts, numbers and booleans as they
// are, structures as "name.key", lists as "name.i" when they hold more than
// one element (else under name itself); empty structures, lists and nulls
// give nothing.
void FlattenValue(const google::protobuf::Value& value, const std::string& name, FileAttributes& out);

// The attribute name of a metadata key: the agent's own keys lose their
// "__bm__" prefix, every other key gets "spot-".
std::string MetadataAttributeName(std::string_view key);

// The pose of a "seed_tform_body" structure ("orientation", or "rotation"
// where that is missing, and "position").
Result<bosdyn::api::SE3Pose> PoseFromStruct(const google::protobuf::Struct& pose);

// The temperatures (degrees Celsius) of a raw thermal image, row after row.
Result<std::vector<double>> DecodeRawThermalImage(const bosdyn::api::Image& image);
// One line per row, "%f," per pixel.
Result<std::string> ConvertRawThermalImageToCSV(const bosdyn::api::Image& image);
// The bytes of the file of an image for one extension.
Result<std::string> DecodeImageData(const bosdyn::api::Image& image, std::string_view extension);

// A data key made safe as a file name: "/" and NUL become "_".
std::string FileNameOf(std::string_view data_key, std::string_view extension);

// Writes the files of complete captures into one directory.
class CaptureWriter {
 public:
  CaptureWriter(std::string target_directory, std::vector<std::string> thermal_image_types,
                std::shared_ptr<SpotSourcer> sourcer, logging::Logger log);

  // Every image and data piece of every capture; failures are logged and do
  // not stop the other files. Gives the actions of which a file could not be
  // written (a piece that does not decode is not counted: writing it again
  // would not help).
  std::set<std::string> WriteCompiledResultsToDisk(const Context& ctx, const CompiledByAction& captures,
                                                   const FileAttributes& attributes) const;
  // One file.
  Status WriteToDisk(const Context& ctx, const CompiledData& capture, const FileAttributes& attributes,
                     std::string_view data_key, std::string_view bytes, std::string_view extension) const;

  const std::string& target_directory() const { return target_directory_; }

 private:
  void AddAlertDataAttributesAndPublish(const std::string& path, const bosdyn::api::AlertData& alert,
                                        const logging::Logger& log, FileAttributes& attributes) const;

  std::string target_directory_;
  std::vector<std::string> thermal_image_types_;
  std::shared_ptr<SpotSourcer> sourcer_;
  logging::Logger log_;
};

// The alert's attributes ("spot-alert-source", "-title", "-severity" and one
// per field of its additional data).
void AddAlertDataAttributes(const bosdyn::api::AlertData& alert, FileAttributes& attributes);

}  // namespace tarvo::spot::daq
