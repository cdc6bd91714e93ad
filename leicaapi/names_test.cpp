// The names and numbers of the scanner's API that the agent's code and the
// scanner double depend on: method paths with their streaming kinds, the
// state numbers published by name, and the types of the members the value
// form and the download read.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "api/blk/about.grpc.pb.h"
#include "api/blk/capture.grpc.pb.h"
#include "api/blk/capture_annotations.grpc.pb.h"
#include "api/blk/device.grpc.pb.h"
#include "api/blk/fault.grpc.pb.h"
#include "api/blk/power.grpc.pb.h"
#include "api/blk/scanlibrary/scanlibrary.grpc.pb.h"
#include "api/blk/storage.grpc.pb.h"
#include "api/blk/system.grpc.pb.h"

namespace {

namespace gp = google::protobuf;

const gp::MethodDescriptor* FindByPath(const std::string& path) {
  const std::size_t slash = path.find('/', 1);
  if (path.size() < 2 || path[0] != '/' || slash == std::string::npos) {
    return nullptr;
  }
  const gp::ServiceDescriptor* service =
      gp::DescriptorPool::generated_pool()->FindServiceByName(path.substr(1, slash - 1));
  return service == nullptr ? nullptr : service->FindMethodByName(path.substr(slash + 1));
}

TEST(LeicaApiNames, MethodPathsAndStreamingKinds) {
  struct Case {
    const char* path;
    const char* input;
    bool server_streaming;
  };
  const Case cases[] = {
      {"/api.blk.Capture/GetCaptureStatus", "google.protobuf.Empty", false},
      {"/api.blk.Capture/StartCapture", "google.protobuf.Empty", false},
      {"/api.blk.Capture/StopCapture", "google.protobuf.Empty", false},
      {"/api.blk.CaptureAnnotations/BeginStaticPose", "google.protobuf.Empty", false},
      {"/api.blk.CaptureAnnotations/EndStaticPose", "google.protobuf.Empty", false},
      {"/api.blk.About/GetAPIVersion", "google.protobuf.Empty", false},
      {"/api.blk.About/GetSoftwareInfo", "google.protobuf.Empty", false},
      {"/api.blk.About/GetHardwareInfo", "google.protobuf.Empty", false},
      {"/api.blk.About/GetCalibrationInfo", "google.protobuf.Empty", false},
      {"/api.blk.About/GetManufactureInfo", "google.protobuf.Empty", false},
      {"/api.blk.Device/DeviceState", "google.protobuf.Empty", false},
      {"/api.blk.Fault/GetFaultReport", "google.protobuf.Empty", false},
      {"/api.blk.Fault/AcknowledgeFault", "api.blk.AcknowledgeFaultRequest", false},
      {"/api.blk.Power/GetPowerStatus", "google.protobuf.Empty", false},
      {"/api.blk.System/Reboot", "google.protobuf.Empty", false},
      {"/api.blk.Storage/GetDiskStatus", "google.protobuf.Empty", false},
      {"/api.blk.scanlibrary.ScanLibrary/ListItems", "api.blk.scanlibrary.ListItemsRequest", false},
      {"/api.blk.scanlibrary.ScanLibrary/ReadItem", "api.blk.scanlibrary.ReadItemRequest", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const gp::MethodDescriptor* method = FindByPath(c.path);
    ASSERT_NE(method, nullptr);
    EXPECT_FALSE(method->client_streaming());
    EXPECT_EQ(method->server_streaming(), c.server_streaming);
    EXPECT_EQ(method->input_type()->full_name(), c.input);
  }
}

TEST(LeicaApiNames, StateNumbers) {
  const char* capture[] = {"IDLE", "STARTING", "RUNNING", "STOPPING", "RUNNING_STATIC"};
  const gp::EnumDescriptor* capture_states = api::blk::CaptureStatusResponse::CaptureState_descriptor();
  ASSERT_EQ(capture_states->value_count(), 5);
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(capture_states->FindValueByNumber(i), nullptr) << i;
    EXPECT_EQ(capture_states->FindValueByNumber(i)->name(), capture[i]);
  }
  const char* device[] = {"BOOTING",          "OTA_IN_PROGRESS",  "FLASHING_HW_MAIN",
                          "FLASHING_HW_HEAD", "IDLE",             "CAPTURE_STARTING",
                          "CAPTURE_RUNNING",  "CAPTURE_STOPPING", "FAULT_BROKEN",
                          "FAULT_DEGRADED",   "FAULT_RECOVERABLE_DEGRADED", "SHUTDOWN",
                          "CAPTURE_RUNNING_STATIC", "SELF_CHECK_RUNNING"};
  const gp::EnumDescriptor* device_states = api::blk::DeviceStateResponse::DeviceState_descriptor();
  ASSERT_EQ(device_states->value_count(), 14);
  for (int i = 0; i < 14; ++i) {
    ASSERT_NE(device_states->FindValueByNumber(i), nullptr) << i;
    EXPECT_EQ(device_states->FindValueByNumber(i)->name(), device[i]);
  }
}

// The members whose width the agent relies on: the download's unsigned
// 64-bit sizes and offsets, the fault code's wrapper, the 32-bit floats and
// the well-known time types of the value form.
TEST(LeicaApiNames, MemberTypes) {
  struct Case {
    const gp::Descriptor* message;
    const char* field;
    gp::FieldDescriptor::Type type;
    const char* message_type;
  };
  const Case cases[] = {
      {api::blk::scanlibrary::ItemInfo::descriptor(), "size_bytes", gp::FieldDescriptor::TYPE_UINT64, ""},
      {api::blk::scanlibrary::ReadItemRequest::descriptor(), "offset", gp::FieldDescriptor::TYPE_UINT64, ""},
      {api::blk::scanlibrary::ReadItemRequest::descriptor(), "length", gp::FieldDescriptor::TYPE_UINT64, ""},
      {api::blk::scanlibrary::ReadItemResponse::descriptor(), "data", gp::FieldDescriptor::TYPE_BYTES, ""},
      {api::blk::AcknowledgeFaultRequest::descriptor(), "code", gp::FieldDescriptor::TYPE_MESSAGE,
       "google.protobuf.UInt32Value"},
      {api::blk::CaptureStatusResponse::descriptor(), "duration", gp::FieldDescriptor::TYPE_MESSAGE,
       "google.protobuf.Duration"},
      {api::blk::DeviceStateResponse::descriptor(), "timestamp", gp::FieldDescriptor::TYPE_MESSAGE,
       "google.protobuf.Timestamp"},
      {api::blk::DeviceStateResponse::descriptor(), "state_progress", gp::FieldDescriptor::TYPE_FLOAT, ""},
      {api::blk::PowerStatusResponse::descriptor(), "battery_level_in_percent", gp::FieldDescriptor::TYPE_FLOAT, ""},
      {api::blk::DiskStatusResponse::descriptor(), "free_disk_space_percent", gp::FieldDescriptor::TYPE_FLOAT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message->full_name() + "." + c.field);
    const gp::FieldDescriptor* field = c.message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->type(), c.type);
    if (*c.message_type != '\0') {
      EXPECT_EQ(field->message_type()->full_name(), c.message_type);
    }
  }
  EXPECT_TRUE(api::blk::CaptureStatusResponse::descriptor()->FindFieldByName("statistics")->is_map());
}

}  // namespace
