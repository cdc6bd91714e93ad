// The files component's services and topic schemas.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace tarvo::kinds::files {

// Who serves a service: the processor, or the forwarding to the cloud-storage
// transfer component (and which of its targets).
enum class Forward { kNone, kDownloadStart, kUploadStart, kDownloadStop, kUploadStop };

struct ServiceSpec {
  std::string_view name;  // the opcode, for example "ops.copy"
  std::string_view path;  // under the component, for example "ops/copy"
  Forward forward = Forward::kNone;
};

// The seventeen services in the order they are registered.
inline constexpr std::array<ServiceSpec, 17> kServices = {{
    {"ops.copy", "ops/copy"},
    {"attributes.get", "attributes/get"},
    {"attributes.list", "attributes/list"},
    {"ops.list", "ops/list"},
    {"ops.move", "ops/move"},
    {"ops.mkdir", "ops/mkdir"},
    {"ops.remove", "ops/remove"},
    {"ops.read", "ops/read"},
    {"attributes.remove", "attributes/remove"},
    {"attributes.set", "attributes/set"},
    {"transfers.download.start", "transfers/downloads/start", Forward::kDownloadStart},
    {"monitoring.start", "monitoring/start"},
    {"transfers.upload.start", "transfers/uploads/start", Forward::kUploadStart},
    {"transfers.download.stop", "transfers/downloads/stop", Forward::kDownloadStop},
    {"monitoring.stop", "monitoring/stop"},
    {"transfers.upload.stop", "transfers/uploads/stop", Forward::kUploadStop},
    {"ops.write", "ops/write"},
}};

// The request and the response schema of the service, with "$id" the
// service's address "/" + instance + "/" + path. Members in the order "$id",
// "$schema", "hidden" (requests of the file and transfer services only),
// "type", "definitions" ("ops.write" only), "properties". An unknown name
// gives two empty texts.
std::pair<std::string, std::string> ServiceSchemas(std::string_view instance, std::string_view name);

// The topic of the monitoring status and of the changes of one path.
inline constexpr std::string_view kStatusTopic = "monitoring/status";
inline constexpr std::string_view kChangesTopicPrefix = "monitoring/changes/";
inline constexpr std::string_view kDownloadsTopic = "transfers/downloads";
inline constexpr std::string_view kUploadsTopic = "transfers/uploads";

// {"$id": "/" + instance + "/monitoring/status", "$schema", "hidden": false,
// "type": "object", "properties": {"processes": {"type": "object"}}}.
std::string MonitoringStatusSchema(std::string_view instance);
// {"$id": "/" + instance + "/" + topic, "$schema", "hidden": false, "type":
// "string", "properties": {}}.
std::string FileChangeSchema(std::string_view instance, std::string_view topic);

}  // namespace tarvo::kinds::files
