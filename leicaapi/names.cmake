# The scanner-API names that code outside the generated files names, checked
# when the schemas are built from another folder (TARVO_LEICA_API_DIR): each
# entry is "file|kind|name" (kind: service, rpc, message or enum).

# The package api.blk, every file with services.
set(TARVO_LEICA_API_FILES
  api/blk/about.proto
  api/blk/capture.proto
  api/blk/capture_annotations.proto
  api/blk/device.proto
  api/blk/fault.proto
  api/blk/power.proto
  api/blk/storage.proto
  api/blk/system.proto
)

# The package api.blk.scanlibrary.
set(TARVO_LEICA_SCANLIBRARY_FILES
  api/blk/scanlibrary/scanlibrary.proto
)

set(TARVO_LEICA_API_NAMES
  "api/blk/capture.proto|service|Capture"
  "api/blk/capture.proto|rpc|GetCaptureStatus"
  "api/blk/capture.proto|rpc|StartCapture"
  "api/blk/capture.proto|rpc|StopCapture"
  "api/blk/capture.proto|message|CaptureStatusResponse"
  "api/blk/capture.proto|enum|CaptureState"
  "api/blk/capture.proto|message|StartCaptureResponse"
  "api/blk/capture.proto|message|StopCaptureResponse"
  "api/blk/capture_annotations.proto|service|CaptureAnnotations"
  "api/blk/capture_annotations.proto|rpc|BeginStaticPose"
  "api/blk/capture_annotations.proto|rpc|EndStaticPose"
  "api/blk/about.proto|service|About"
  "api/blk/about.proto|rpc|GetAPIVersion"
  "api/blk/about.proto|rpc|GetSoftwareInfo"
  "api/blk/about.proto|rpc|GetHardwareInfo"
  "api/blk/about.proto|rpc|GetCalibrationInfo"
  "api/blk/about.proto|rpc|GetManufactureInfo"
  "api/blk/about.proto|message|APIVersionResponse"
  "api/blk/about.proto|message|SoftwareInfoResponse"
  "api/blk/about.proto|message|HardwareInfoResponse"
  "api/blk/about.proto|message|CalibrationInfoResponse"
  "api/blk/about.proto|message|ManufactureInfoResponse"
  "api/blk/device.proto|service|Device"
  "api/blk/device.proto|rpc|DeviceState"
  "api/blk/device.proto|message|DeviceStateResponse"
  "api/blk/device.proto|enum|DeviceState"
  "api/blk/fault.proto|service|Fault"
  "api/blk/fault.proto|rpc|GetFaultReport"
  "api/blk/fault.proto|rpc|AcknowledgeFault"
  "api/blk/fault.proto|message|FaultReportList"
  "api/blk/fault.proto|message|FaultReport"
  "api/blk/fault.proto|message|AcknowledgeFaultRequest"
  "api/blk/power.proto|service|Power"
  "api/blk/power.proto|rpc|GetPowerStatus"
  "api/blk/power.proto|message|PowerStatusResponse"
  "api/blk/system.proto|service|System"
  "api/blk/system.proto|rpc|Reboot"
  "api/blk/storage.proto|service|Storage"
  "api/blk/storage.proto|rpc|GetDiskStatus"
  "api/blk/storage.proto|message|DiskStatusResponse"
  "api/blk/scanlibrary/scanlibrary.proto|service|ScanLibrary"
  "api/blk/scanlibrary/scanlibrary.proto|rpc|ListItems"
  "api/blk/scanlibrary/scanlibrary.proto|rpc|ReadItem"
  "api/blk/scanlibrary/scanlibrary.proto|message|ListItemsRequest"
  "api/blk/scanlibrary/scanlibrary.proto|message|ItemList"
  "api/blk/scanlibrary/scanlibrary.proto|message|ItemInfo"
  "api/blk/scanlibrary/scanlibrary.proto|message|ReadItemRequest"
  "api/blk/scanlibrary/scanlibrary.proto|message|ReadItemResponse"
)
