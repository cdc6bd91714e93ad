/*
 * Builds a flight areas manager on a store client and defines a probe service that passes a test's
 * request straight to it. The probe decodes the JSON arguments, calls the manager and answers with
 * an MD5 or the manager's error.
 */
#include "testing/kinds/dji-host/areas_host.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/dji/shared/service_callback.h"
#include "internal/dji/shared/service_callback_json.h"
#include "testing/kinds/dji-host/store_client.h"

namespace tarvo::kinds::dji_host {

namespace {

struct AreasProbeArgs {
  std::string flightId;
  std::optional<dji::areas::File> file;
};

// Found by nlohmann::json through the argument's namespace, so it must stay beside the struct. An
// absent and a null customFlightAreas both leave file empty.
void from_json(const nlohmann::json& j, AreasProbeArgs& a) {
  a.flightId = j.value("flightId", "");
  if (auto it = j.find("customFlightAreas"); it != j.end() && !it->is_null()) {
    a.file = it->get<dji::areas::File>();
  }
}

}  // namespace

Result<std::shared_ptr<dji::areas::Manager>> NewAreasManager(const Context& ctx,
                                                             std::shared_ptr<dji::shared::Component> parts,
                                                             std::shared_ptr<dji::router::Router> router,
                                                             const nlohmann::json& settings) {
  // Made first, while parts is still held here; the return below moves it away.
  auto client = NewStoreClient(ctx, *parts, settings);
  if (!client) {
    return Fail(std::move(client.error()));
  }
  return dji::areas::New(std::move(parts), std::move(router), std::move(*client), settings);
}

void DefineAreasProbe(dji::shared::Component& parts, std::shared_ptr<dji::areas::Manager> areas) {
  parts.DefineService(
      kAreasProbeService, false, nullptr, nullptr,
      dji::shared::NewServiceCallback(parts.GetLogger("probe"), "set custom flight areas")
          .WithParam(dji::shared::JsonDecoder<AreasProbeArgs>())
          .WithResponse()
          .Build([areas = std::move(areas)](const Context& ctx, const AreasProbeArgs& args) -> Result<std::string> {
            dji::areas::File file = args.file.value_or(dji::areas::File{});
            // Without a file the manager gets a null pointer, and the answer is then the MD5 field
            // of a default File.
            if (auto s = areas->ProcessAndSetAreas(ctx, args.flightId, args.file ? &file : nullptr); !s) {
              return Fail(std::move(s.error()));
            }
            return nlohmann::json(file.MD5).dump();
          }));
}

}  // namespace tarvo::kinds::dji_host
