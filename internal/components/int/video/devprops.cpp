/*
 * Reads a camera's name, formats and frame sizes from V4L2 and turns them into a record or JSON.
 * LinuxDeviceNodes lists and opens nodes, and LinuxDevice answers one ioctl per query, copying the
 * kernel's structs into the plain types of the header. getVideoDeviceProperties drives those
 * interfaces: capability first, then each format, and for each format its sizes, until an empty
 * entry ends the enumeration. The node stays open for the length of one query.
 */
#include "internal/components/int/video/devprops.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tarvo::kinds::video {

namespace {

// The text of a fixed-size field up to its first zero byte.
template <std::size_t N>
std::string UpToZero(const std::array<std::uint8_t, N>& bytes) {
  // A field without a zero byte gives all N bytes, because find then returns end.
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return std::string(bytes.begin(), end);
}

// Reads errno when it is called, so nothing that may change errno belongs between the failed call
// and this one.
Error Errno(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Repeats a call that a signal interrupted; for any other failure errno is left for the caller to
// read.
int Ioctl(int fd, unsigned long request, void* arg) {
  int rc = 0;
  do {
    rc = ::ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Owns the descriptor and closes it once; copying is deleted because a second owner would close it
// again.
class LinuxDevice final : public Device {
 public:
  explicit LinuxDevice(int fd) : fd_(fd) {}
  ~LinuxDevice() override { ::close(fd_); }
  LinuxDevice(const LinuxDevice&) = delete;
  LinuxDevice& operator=(const LinuxDevice&) = delete;

  Result<Capability> QueryCapability() override {
    v4l2_capability cap{};
    if (Ioctl(fd_, VIDIOC_QUERYCAP, &cap) != 0) {
      return Fail(Errno("VIDIOC_QUERYCAP"));
    }
    Capability out;
    std::copy(std::begin(cap.card), std::end(cap.card), out.Card.begin());
    out.Capabilities = cap.capabilities;
    out.DeviceCaps = cap.device_caps;
    return out;
  }

  Result<std::optional<FormatDesc>> EnumFormat(std::uint32_t index) override {
    v4l2_fmtdesc desc{};
    desc.index = index;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(fd_, VIDIOC_ENUM_FMT, &desc) != 0) {
      // EINVAL is how the driver marks an index past the last entry, so it becomes an empty
      // optional and not an error.
      if (errno == EINVAL) {
        return std::optional<FormatDesc>();
      }
      return Fail(Errno("VIDIOC_ENUM_FMT"));
    }
    FormatDesc out;
    out.Flags = desc.flags;
    std::copy(std::begin(desc.description), std::end(desc.description), out.Description.begin());
    out.PixelFormat = desc.pixelformat;
    return std::optional<FormatDesc>(out);
  }

  Result<std::optional<FrameSize>> EnumFrameSize(std::uint32_t pixel_format, std::uint32_t index) override {
    v4l2_frmsizeenum size{};
    size.index = index;
    size.pixel_format = pixel_format;
    if (Ioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) != 0) {
      if (errno == EINVAL) {
        return std::optional<FrameSize>();
      }
      return Fail(Errno("VIDIOC_ENUM_FRAMESIZES"));
    }
    // Width and height stay 0 for the other types, since the kernel's union then holds a range
    // instead of one size.
    FrameSize out{.Type = size.type, .Width = 0, .Height = 0};
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      out.Width = size.discrete.width;
      out.Height = size.discrete.height;
    }
    return std::optional<FrameSize>(out);
  }

 private:
  int fd_;
};

class LinuxDeviceNodes final : public Devices {
 public:
  Result<std::vector<std::string>> List() override {
    std::vector<std::string> paths;
    std::error_code ec;
    // With an error code passed in, a /dev that cannot be opened becomes a failed Result instead
    // of an exception.
    std::filesystem::directory_iterator it("/dev", ec);
    if (ec) {
      return Fail("failed to list /dev: {}", ec.message());
    }
    for (const auto& entry : it) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("video")) {
        paths.push_back("/dev/" + name);
      }
    }
    // Directory order is unspecified, hence the sort. It compares text, so /dev/video10 comes
    // before /dev/video2.
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  Result<std::unique_ptr<Device>> Open(const std::string& path) override {
    // O_CLOEXEC keeps the descriptor out of programs the process launches while a query is
    // running.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return Fail(Errno(fmt::format("open {}", path)));
    }
    return std::unique_ptr<Device>(std::make_unique<LinuxDevice>(fd));
  }
};

// The capability bits of the node itself: the driver's per-node bits when
// it reports them, else the device's.
std::uint32_t NodeCaps(const Capability& cap) {
  return (cap.Capabilities & kCapDeviceCaps) != 0 ? cap.DeviceCaps : cap.Capabilities;
}

}  // namespace

std::shared_ptr<Devices> LinuxDevices() { return std::make_shared<LinuxDeviceNodes>(); }

std::string FourCC(std::uint32_t code) {
  std::string out;
  // Takes the lowest byte first: 0x56595559 gives 0x59, 0x55, 0x59, 0x56, which reads YUYV.
  for (int shift = 0; shift < 32; shift += 8) {
    out += static_cast<char>((code >> shift) & 0xFFU);
  }
  return out;
}

nlohmann::ordered_json ToJSON(const V4l2DeviceProps& props) {
  // Starting from an explicit array makes a device without formats serialize as [] and not as
  // null.
  nlohmann::ordered_json formats = nlohmann::ordered_json::array();
  for (const auto& f : props.Formats) {
    nlohmann::ordered_json format;
    format["index"] = f.Index;
    format["type"] = f.Type;
    format["pixelFormat"] = f.PixelFormat;
    format["compressed"] = f.Compressed;
    format["name"] = f.Name;
    format["resolutions"] = f.Res;
    formats.push_back(std::move(format));
  }
  nlohmann::ordered_json out;
  out["device"] = props.DevicePath;
  out["name"] = props.CardName;
  out["formats"] = std::move(formats);
  return out;
}

// Keeps three outcomes apart: an error when a query fails, a reason without a record when the node
// is of the wrong sort, and a record otherwise. A failure part-way drops the formats gathered so
// far.
Result<DeviceQuery> getVideoDeviceProperties(Devices& devices, const std::string& path) {
  auto device = devices.Open(path);
  if (!device) {
    return Fail(device.error(), "failed to open video device");
  }
  auto cap = (*device)->QueryCapability();
  if (!cap) {
    return Fail(cap.error(), "failed to open video device");
  }
  V4l2DeviceProps props{.DevicePath = path, .CardName = UpToZero(cap->Card), .Formats = {}};
  const std::uint32_t caps = NodeCaps(*cap);
  if ((caps & kCapVideoCapture) == 0) {
    return DeviceQuery{.Props = std::nullopt, .Reason = "device is not a video capture device"};
  }
  if ((caps & kCapStreaming) == 0) {
    return DeviceQuery{.Props = std::nullopt, .Reason = "device is not a video streaming device"};
  }
  // There is no count to ask for, so the index grows until the device gives an empty entry or an
  // error.
  for (std::uint32_t index = 0;; ++index) {
    auto desc = (*device)->EnumFormat(index);
    if (!desc) {
      return Fail(Error(index == 0 ? "failed to get supported video formats" : "failed to enumerate device video formats",
                        desc.error()));
    }
    // The Result was tested above; this tests the optional inside it, which is empty past the last
    // format.
    if (!*desc) {
      break;
    }
    V4L2Format format{.Index = index,
                      .Type = "Video Capture",
                      .PixelFormat = FourCC((*desc)->PixelFormat),
                      .Compressed = ((*desc)->Flags & kFmtFlagCompressed) != 0,
                      .Name = UpToZero((*desc)->Description),
                      .Res = {}};
    for (std::uint32_t n = 0;; ++n) {
      auto size = (*device)->EnumFrameSize((*desc)->PixelFormat, n);
      if (!size) {
        return Fail(Error(n == 0 ? "failed to get supported video resolutions" : "failed to enumerate device resolutions",
                          size.error()));
      }
      if (!*size) {
        break;
      }
      switch ((*size)->Type) {
        case kFrameSizeDiscrete:
          format.Res.push_back(fmt::format("{} x {}", (*size)->Width, (*size)->Height));
          break;
        case kFrameSizeContinuous:
        case kFrameSizeStepwise:
          break;  // only discrete sizes are listed
        default:
          // A type outside the three known ones fails the whole query, whereas a range type just
          // adds nothing to the list.
          return Fail(Error(fmt::format("type {}", (*size)->Type)), "unsupported framesize type");
      }
    }
    props.Formats.push_back(std::move(format));
  }
  return DeviceQuery{.Props = std::move(props), .Reason = ""};
}

}  // namespace tarvo::kinds::video
