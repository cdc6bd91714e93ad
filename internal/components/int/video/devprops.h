// The V4L2 properties of a video device: its card name and capture formats
// with their discrete frame sizes, read through the device's capability,
// format and frame-size queries.
//
// The queries go through a small device interface (Devices, Device), so that
// the reading is the same for the kernel's device nodes (LinuxDevices) and
// for the table-driven devices of the tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"

namespace tarvo::kinds::video {

// The flags and types of the V4L2 interface that the reading looks at.
inline constexpr std::uint32_t kCapVideoCapture = 0x00000001;
inline constexpr std::uint32_t kCapMetaCapture = 0x00800000;
inline constexpr std::uint32_t kCapStreaming = 0x04000000;
inline constexpr std::uint32_t kCapDeviceCaps = 0x80000000;
inline constexpr std::uint32_t kFmtFlagCompressed = 0x0001;
inline constexpr std::uint32_t kBufTypeVideoCapture = 1;
inline constexpr std::uint32_t kFrameSizeDiscrete = 1;
inline constexpr std::uint32_t kFrameSizeContinuous = 2;
inline constexpr std::uint32_t kFrameSizeStepwise = 3;

// VIDIOC_QUERYCAP's record, the fields read.
struct Capability {
  std::array<std::uint8_t, 32> Card{};
  std::uint32_t Capabilities = 0;  // the whole physical device
  std::uint32_t DeviceCaps = 0;    // this node, when Capabilities has kCapDeviceCaps
};

// One VIDIOC_ENUM_FMT entry, the fields read.
struct FormatDesc {
  std::uint32_t Flags = 0;
  std::array<std::uint8_t, 32> Description{};
  std::uint32_t PixelFormat = 0;
};

// One VIDIOC_ENUM_FRAMESIZES entry: its type, and the size of a discrete one.
struct FrameSize {
  std::uint32_t Type = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
};

// One open device node. The enumerations give nothing past their last entry
// (the driver's EINVAL) and fail for any other error.
class Device {
 public:
  virtual ~Device() = default;
  virtual Result<Capability> QueryCapability() = 0;
  virtual Result<std::optional<FormatDesc>> EnumFormat(std::uint32_t index) = 0;
  virtual Result<std::optional<FrameSize>> EnumFrameSize(std::uint32_t pixel_format, std::uint32_t index) = 0;
};

// The device nodes of the host.
class Devices {
 public:
  virtual ~Devices() = default;
  // The paths that match /dev/video*, in ascending name order.
  virtual Result<std::vector<std::string>> List() = 0;
  // Opens the node read-write and non-blocking.
  virtual Result<std::unique_ptr<Device>> Open(const std::string& path) = 0;
};

// The kernel's device nodes under /dev.
std::shared_ptr<Devices> LinuxDevices();

// One capture format of a device (V4L2Format).
struct V4L2Format {
  std::uint32_t Index = 0;
  std::string Type = "Video Capture";
  std::string PixelFormat;  // the four-character code, lowest byte first
  bool Compressed = false;
  std::string Name;
  std::vector<std::string> Res;  // "%d x %d" of each discrete frame size

  bool operator==(const V4L2Format&) const = default;
};

// The properties of one capture device (V4l2DeviceProps).
struct V4l2DeviceProps {
  std::string DevicePath;
  std::string CardName;
  std::vector<V4L2Format> Formats;

  bool operator==(const V4l2DeviceProps&) const = default;
};

// {"device", "name", "formats": [{"index", "type", "pixelFormat",
// "compressed", "name", "resolutions"}]}, in this key order.
nlohmann::ordered_json ToJSON(const V4l2DeviceProps& props);

// The four-character code of a pixel format, lowest byte first.
std::string FourCC(std::uint32_t code);

// The outcome of a property query: the record of a suitable device, or the
// reason a device is not one (an error is the Result's).
struct DeviceQuery {
  std::optional<V4l2DeviceProps> Props;
  std::string Reason;
};

// Reads the properties of the device at path. A node that is not a video
// capture and streaming node gives no record and the reason; the capability
// bits read are those of the node itself when the driver reports them
// (kCapDeviceCaps), so a camera's metadata node is not taken for its
// capture node.
Result<DeviceQuery> getVideoDeviceProperties(Devices& devices, const std::string& path);

}  // namespace tarvo::kinds::video
