// The table-driven V4L2 devices of the video tests: each node is a record
// of what its queries answer.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/core/mutex.h"
#include "internal/components/int/video/devprops.h"

namespace tarvo::kinds::video::testutil {

// Unused bytes stay zero: "YUYV 4:2:2" fills 10 and leaves 22. Text of 32 bytes or more is cut to
// 32 and then has no terminating zero, so a reader must stop at the array's size as well.
inline std::array<std::uint8_t, 32> Text32(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), text.data(), std::min(text.size(), out.size()));
  return out;
}

// Packs the first character into the lowest byte, the V4L2 fourcc order, so "YUYV" gives
// 0x56595559. The array type admits only four-character literals, and the unsigned char casts keep
// a character above 0x7F from sign-extending over the higher bytes.
inline constexpr std::uint32_t Code(const char (&c)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(c[0])) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c[1])) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c[2])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c[3])) << 24);
}

struct FakeFormat {
  FormatDesc desc;
  std::vector<FrameSize> sizes;
  std::optional<std::size_t> sizes_fail_at;  // the frame-size query of this index fails
};

struct FakeNode {
  std::optional<Capability> cap;  // none: the capability query fails
  std::vector<FakeFormat> formats;
  // The format query of this index fails. It is tested before the end of the list, so an index
  // equal to formats.size() gives a failure after every format was read.
  std::optional<std::size_t> formats_fail_at;
  bool open_fails = false;
};

// An open handle on a node. It owns its own copy of the record, so a later Set or Remove does not
// change what an open device answers; the shared counter goes up on construction and down on
// destruction.
class FakeDevice final : public Device {
 public:
  FakeDevice(FakeNode node, std::shared_ptr<int> open_count) : node_(std::move(node)), open_(std::move(open_count)) {
    ++*open_;
  }
  ~FakeDevice() override { --*open_; }
  Result<Capability> QueryCapability() override {
    if (!node_.cap) {
      return Fail("VIDIOC_QUERYCAP: Inappropriate ioctl for device");
    }
    return *node_.cap;
  }
  Result<std::optional<FormatDesc>> EnumFormat(std::uint32_t index) override {
    if (node_.formats_fail_at && *node_.formats_fail_at == index) {
      return Fail("VIDIOC_ENUM_FMT: Input/output error");
    }
    if (index >= node_.formats.size()) {
      // The end of the list is a successful result holding an empty optional, which callers must
      // tell apart from a failed query.
      return std::optional<FormatDesc>();
    }
    return std::optional<FormatDesc>(node_.formats[index].desc);
  }
  Result<std::optional<FrameSize>> EnumFrameSize(std::uint32_t pixel_format, std::uint32_t index) override {
    // The first format with this pixel format answers. A pixel format the node lacks gives an
    // empty list, not an error.
    for (const auto& f : node_.formats) {
      if (f.desc.PixelFormat != pixel_format) {
        continue;
      }
      if (f.sizes_fail_at && *f.sizes_fail_at == index) {
        return Fail("VIDIOC_ENUM_FRAMESIZES: Input/output error");
      }
      if (index >= f.sizes.size()) {
        return std::optional<FrameSize>();
      }
      return std::optional<FrameSize>(f.sizes[index]);
    }
    return std::optional<FrameSize>();
  }

 private:
  FakeNode node_;
  std::shared_ptr<int> open_;
};

// The nodes by path; tests add and remove them while a component runs.
class FakeDevices final : public Devices {
 public:
  void Set(const std::string& path, FakeNode node) {
    core::MutexLock lock(mu_);
    nodes_[path] = std::move(node);
  }
  void Remove(const std::string& path) {
    core::MutexLock lock(mu_);
    nodes_.erase(path);
  }
  // Affects List only; Open still works for a known path while listing fails.
  void FailListing(bool fail) {
    core::MutexLock lock(mu_);
    fail_listing_ = fail;
  }
  int Opens() const { return *open_; }
  // Counts the Open calls for the path, not the queries on the device; a path never tried gives 0.
  int Queries(const std::string& path) const {
    core::MutexLock lock(mu_);
    auto it = queries_.find(path);
    return it == queries_.end() ? 0 : it->second;
  }

  Result<std::vector<std::string>> List() override {
    core::MutexLock lock(mu_);
    if (fail_listing_) {
      return Fail("open /dev: permission denied");
    }
    std::vector<std::string> out;
    // The map keeps paths sorted, so the listing order is stable. Nodes with open_fails set are
    // listed too.
    for (const auto& [path, node] : nodes_) {
      out.push_back(path);
    }
    return out;
  }
  Result<std::unique_ptr<Device>> Open(const std::string& path) override {
    core::MutexLock lock(mu_);
    // Counted before the lookup, so failed attempts on absent or unopenable nodes count as well.
    ++queries_[path];
    auto it = nodes_.find(path);
    if (it == nodes_.end() || it->second.open_fails) {
      return Fail("open {}: No such device", path);
    }
    return std::unique_ptr<Device>(std::make_unique<FakeDevice>(it->second, open_));
  }

 private:
  mutable core::Mutex mu_;
  std::map<std::string, FakeNode> nodes_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, int> queries_ TARVO_GUARDED_BY(mu_);
  bool fail_listing_ TARVO_GUARDED_BY(mu_) = false;
  std::shared_ptr<int> open_ = std::make_shared<int>(0);
};

// A UVC camera's capture node: YUYV with two discrete sizes, MJPG with one.
inline FakeNode CaptureNode(std::string_view card = "USB Camera: HD Webcam") {
  FakeNode node;
  // Capabilities describes the whole device and DeviceCaps this node; kCapDeviceCaps in the former
  // says the latter is filled in.
  node.cap = Capability{.Card = Text32(card),
                        .Capabilities = kCapVideoCapture | kCapMetaCapture | kCapStreaming | kCapDeviceCaps,
                        .DeviceCaps = kCapVideoCapture | kCapStreaming};
  node.formats = {
      {.desc = {.Flags = 0, .Description = Text32("YUYV 4:2:2"), .PixelFormat = Code("YUYV")},
       .sizes = {{kFrameSizeDiscrete, 640, 480}, {kFrameSizeDiscrete, 1280, 720}},
       .sizes_fail_at = std::nullopt},
      {.desc = {.Flags = kFmtFlagCompressed, .Description = Text32("Motion-JPEG"), .PixelFormat = Code("MJPG")},
       .sizes = {{kFrameSizeDiscrete, 1920, 1080}},
       .sizes_fail_at = std::nullopt},
  };
  return node;
}

// The same camera's metadata node: the device's capabilities name capture,
// the node's own do not.
inline FakeNode MetadataNode() {
  FakeNode node;
  node.cap = Capability{.Card = Text32("USB Camera: HD Webcam"),
                        .Capabilities = kCapVideoCapture | kCapMetaCapture | kCapStreaming | kCapDeviceCaps,
                        .DeviceCaps = kCapMetaCapture | kCapStreaming};
  // No formats are set, so EnumFormat(0) reports the end at once. Card and Capabilities equal
  // those of a default CaptureNode, which leaves DeviceCaps to tell the two apart.
  return node;
}

}  // namespace tarvo::kinds::video::testutil
