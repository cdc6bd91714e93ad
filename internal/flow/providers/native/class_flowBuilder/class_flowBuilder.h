// "flow-builder.*": the script classes FlowBuilder and FileSpec. A running
// flow assembles another flow's files (texts it makes, files of the robot's
// disk, resources of its own flow, visual-script specifications), compiles
// them into a new folder under the system's temporary folder with a
// "manifest.json", and publishes that folder through the robot's
// "/platform/flow/createFromFolder" service.
//
// Compiled folders are never removed here: the component that receives a
// published folder reads it by its path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "internal/flow/providers/native/class_flowBuilder/file_spec.h"
#include "internal/flow/providers/native/native.h"

namespace tarvo::flow::providers::native::classflowbuilder {

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "flow-builder"; }
  Status RegisterEntrypoints() override;
};

// A time as the builder writes it: the local zone's date and time,
// "2006-01-02T15:04:05", without fraction or zone.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);
// The name with every blank replaced by "-", then in lower case.
std::string MakeFlowID(const std::string& name);

// A file made from text.
Result<std::shared_ptr<FileSpec>> NewDefaultFileSpec(std::string name, std::string provider, std::string content);
// The largest file of the robot's disk that a compile copies; only regular
// files are copied.
inline constexpr std::uintmax_t kMaxCopiedFileSize = std::uintmax_t{256} << 20;

// A file copied from the robot's disk; the path must exist.
Result<std::shared_ptr<FileSpec>> NewCopyFileSpec(std::string path, std::string provider);

}  // namespace tarvo::flow::providers::native::classflowbuilder
