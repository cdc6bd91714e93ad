// The ten inventory services: each call looks the host up afresh and
// answers the record under its key, or one failure.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/components/int/system/component.h"
#include "internal/shared/hwinventory/inventory.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::system {
namespace {

using Lookup = Result<nlohmann::ordered_json> (*)(const hwinventory::Roots&);

struct Service {
  const char* path;
  const char* description;
  Lookup lookup;
  const char* key;
};

constexpr Service kServices[] = {
    {"static/cpu", "CPU info", hwinventory::LookupCPU, "cpu"},
    {"static/memory", "memory info", hwinventory::LookupMemory, "memory"},
    {"static/block", "block storage info", hwinventory::LookupBlock, "block"},
    {"static/topology", "processor topology info", hwinventory::LookupTopology, "topology"},
    {"static/network", "network interfaces info", hwinventory::LookupNetwork, "network"},
    {"static/gpu", "GPU info", hwinventory::LookupGPU, "gpu"},
    {"static/chassis", "chassis info", hwinventory::LookupChassis, "chassis"},
    {"static/bios", "BIOS info", hwinventory::LookupBIOS, "bios"},
    {"static/baseboard", "baseboard info", hwinventory::LookupBaseboard, "baseboard"},
    {"static/product", "product info", hwinventory::LookupProduct, "product"},
};

// The compact text of {key: record}. The lenient writer puts U+FFFD for
// firmware bytes that are not UTF-8, so a record never fails to encode.
Result<std::string> Fetch(const Service& service, const hwinventory::Roots& roots) {
  auto record = service.lookup(roots);
  if (!record) {
    return Fail(std::move(record.error()));
  }
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result[service.key] = std::move(*record);
  return canonical_json::LenientDump(result);
}

}  // namespace

void C::bootstrapServiceDefinitions(const Context& /*ctx*/) {
  for (const Service& service : kServices) {
    const hwinventory::Roots roots = sources_.roots;
    auto handler = [&service, roots](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                     types::CallableResponseQueue responses) {
      const integration::ServiceCall call(ctx, request, std::move(responses));  // closes the stream when it goes
      auto helper = call.Reporter();
      helper->SetProgressMessage(fmt::format("fetching {}...", service.description));
      auto text = Fetch(service, roots);
      if (!text) {
        helper->ReportError(Error(fmt::format("failed to fetch {}", service.description), text.error()));
        return;
      }
      helper->StopProgress().ReportResult(std::move(*text));
    };
    face_->AddService(this, service.path, false, nullptr, std::make_shared<const schema::JsonObject>(),
                      std::move(handler));
  }
}

}  // namespace tarvo::kinds::system
