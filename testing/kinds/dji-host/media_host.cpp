#include "testing/kinds/dji-host/media_host.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "testing/kinds/dji-host/store_client.h"

namespace tarvo::kinds::dji_host {

Result<std::shared_ptr<dji::media::Manager>> NewMediaManager(const Context& ctx,
                                                             std::shared_ptr<dji::shared::Component> parts,
                                                             std::shared_ptr<dji::router::Router> router,
                                                             std::shared_ptr<dji::system::Manager> system,
                                                             const nlohmann::json& settings) {
  auto client = NewStoreClient(ctx, *parts, settings);
  if (!client) {
    return Fail(std::move(client.error()));
  }
  auto media_cfg = dji::media::Configure(ctx, *parts, settings);
  if (!media_cfg) {
    return Fail(std::move(media_cfg.error()));
  }
  return dji::media::New(std::move(parts), std::move(router), std::move(*client), std::move(system),
                         std::move(*media_cfg));
}

}  // namespace tarvo::kinds::dji_host
