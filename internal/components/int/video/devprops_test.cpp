/*
 * Checks the property reading against table-driven fake nodes, and once against the host's own
 * devices. Each case starts from CaptureNode, changes one thing and runs getVideoDeviceProperties,
 * then compares the record, the reason or the start of the error. Where Opens is checked, it must
 * be back at 0, which shows that the device was released on that path.
 */
#include "internal/components/int/video/devprops.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/components/int/video/video_test_util.h"

namespace tarvo::kinds::video {
namespace {

using namespace testutil;

TEST(V4L2Properties, ACaptureNodeGivesItsCardFormatsAndDiscreteSizes) {
  FakeDevices devices;
  devices.Set("/dev/video0", CaptureNode());
  auto query = getVideoDeviceProperties(devices, "/dev/video0");
  ASSERT_TRUE(query) << query.error().what();
  ASSERT_TRUE(query->Props);
  EXPECT_EQ(query->Reason, "");
  // Comparing the dumped text also pins the key order, which a comparison of parsed objects might
  // let through.
  EXPECT_EQ(ToJSON(*query->Props).dump(),
            R"({"device":"/dev/video0","name":"USB Camera: HD Webcam","formats":[)"
            R"({"index":0,"type":"Video Capture","pixelFormat":"YUYV","compressed":false,"name":"YUYV 4:2:2",)"
            R"("resolutions":["640 x 480","1280 x 720"]},)"
            R"({"index":1,"type":"Video Capture","pixelFormat":"MJPG","compressed":true,"name":"Motion-JPEG",)"
            R"("resolutions":["1920 x 1080"]}]})");
  EXPECT_EQ(devices.Opens(), 0) << "the device is closed when the query ends";
}

// The two bare Capabilities cases drop kCapDeviceCaps, so the reading falls back to the device's
// own bits: streaming alone is refused, capture with streaming is accepted. The failure cases come
// in pairs, index 0 and index 1, because the message differs between the first query and a later
// one. Size type 7 lies outside the known types 1 to 3.
TEST(V4L2Properties, UnsuitableNodesGiveAReasonAndFailuresAnError) {
  auto with = [](auto change) {
    FakeNode node = CaptureNode();
    change(node);
    return node;
  };
  // A case with both texts empty expects a record.
  struct Case {
    const char* name;
    FakeNode node;
    std::string reason;  // a node without a record
    std::string error;   // the start of the error
  } cases[] = {
      {"metadata node of a camera", MetadataNode(), "device is not a video capture device", ""},
      {"no capture bit at all", with([](FakeNode& n) { n.cap->Capabilities = kCapStreaming; }),
       "device is not a video capture device", ""},
      {"capture without streaming",
       with([](FakeNode& n) { n.cap->DeviceCaps = kCapVideoCapture; }), "device is not a video streaming device",
       ""},
      // Without per-node bits the device's own count.
      {"device bits only", with([](FakeNode& n) { n.cap->Capabilities = kCapVideoCapture | kCapStreaming; }), "", ""},
      {"open fails", with([](FakeNode& n) { n.open_fails = true; }), "", "failed to open video device: open"},
      {"capability query fails", with([](FakeNode& n) { n.cap.reset(); }), "",
       "failed to open video device: VIDIOC_QUERYCAP"},
      {"first format query fails", with([](FakeNode& n) { n.formats_fail_at = 0; }), "",
       "failed to get supported video formats: "},
      {"later format query fails", with([](FakeNode& n) { n.formats_fail_at = 1; }), "",
       "failed to enumerate device video formats: "},
      {"first size query fails", with([](FakeNode& n) { n.formats[0].sizes_fail_at = 0; }), "",
       "failed to get supported video resolutions: "},
      {"later size query fails", with([](FakeNode& n) { n.formats[1].sizes_fail_at = 1; }), "",
       "failed to enumerate device resolutions: "},
      {"unknown size type", with([](FakeNode& n) { n.formats[0].sizes.push_back({7, 1, 1}); }), "",
       "unsupported framesize type"},
  };
  for (auto& c : cases) {
    FakeDevices devices;
    devices.Set("/dev/video1", c.node);
    auto query = getVideoDeviceProperties(devices, "/dev/video1");
    if (!c.error.empty()) {
      ASSERT_FALSE(query) << c.name;
      // Just the start is compared, as the rest of the message comes from the failing call.
      EXPECT_TRUE(query.error().what().starts_with(c.error)) << c.name << ": " << query.error().what();
    } else {
      ASSERT_TRUE(query) << c.name << ": " << query.error().what();
      EXPECT_EQ(query->Reason, c.reason) << c.name;
      EXPECT_EQ(query->Props.has_value(), c.reason.empty()) << c.name;
    }
    EXPECT_EQ(devices.Opens(), 0) << c.name;
  }
}

// A range type must not end the enumeration either: the second format lists a continuous entry
// first and still yields the discrete 320 x 240 after it.
TEST(V4L2Properties, StepwiseAndContinuousSizesAreLeftOutAndTheFormatStays) {
  FakeDevices devices;
  FakeNode node = CaptureNode();
  node.formats[0].sizes = {{kFrameSizeStepwise, 0, 0}};
  node.formats[1].sizes = {{kFrameSizeContinuous, 0, 0}, {kFrameSizeDiscrete, 320, 240}};
  devices.Set("/dev/video2", node);
  auto query = getVideoDeviceProperties(devices, "/dev/video2");
  ASSERT_TRUE(query && query->Props);
  ASSERT_EQ(query->Props->Formats.size(), 2u);
  EXPECT_TRUE(query->Props->Formats[0].Res.empty());
  // An empty size list has to appear as [] in the JSON, not as null or a missing key.
  EXPECT_EQ(ToJSON(*query->Props)["formats"][0]["resolutions"], nlohmann::ordered_json::array());
  EXPECT_EQ(query->Props->Formats[1].Res, std::vector<std::string>{"320 x 240"});
}

TEST(V4L2Properties, FourCharacterCodesReadLowestByteFirstAndNamesEndAtZero) {
  EXPECT_EQ(FourCC(0x56595559), "YUYV");
  EXPECT_EQ(FourCC(Code("H264")), "H264");
  FakeDevices devices;
  FakeNode node = CaptureNode();
  // The explicit length of 11 carries the zero byte and the text after it into the field; a plain
  // literal would stop at "cam".
  node.cap->Card = Text32(std::string_view("cam\0garbage", 11));
  node.formats.resize(1);
  node.formats[0].desc.Description = Text32("0123456789012345678901234567890123");  // 34 bytes: no zero
  devices.Set("/dev/video3", node);
  auto query = getVideoDeviceProperties(devices, "/dev/video3");
  ASSERT_TRUE(query && query->Props);
  EXPECT_EQ(query->Props->CardName, "cam");
  // The 34 characters are cut to the field's 32, so the name ends in "01" and the reading stops at
  // the field's end without a zero byte.
  EXPECT_EQ(query->Props->Formats[0].Name, "01234567890123456789012345678901") << "at most 32 bytes";
}

// The assertions hold on a host with or without cameras, since they look at the path prefix and at
// a node name that should not exist.
TEST(V4L2Properties, TheHostsDevicesAreListedAndQueried) {
  // This machine may have no V4L2 device at all: the listing then is empty
  // and a node that is not there fails to open.
  auto devices = LinuxDevices();
  auto listed = devices->List();
  ASSERT_TRUE(listed) << listed.error().what();
  for (const auto& path : *listed) {
    EXPECT_TRUE(path.starts_with("/dev/video")) << path;
  }
  auto missing = getVideoDeviceProperties(*devices, "/dev/video-not-here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().what().starts_with("failed to open video device: ")) << missing.error().what();
}

}  // namespace
}  // namespace tarvo::kinds::video
