#include "testing/kinds/dji-host/logs_host.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "testing/kinds/dji-host/store_client.h"

namespace tarvo::kinds::dji_host {

Result<std::shared_ptr<dji::logs::Manager>> NewLogsManager(const Context& ctx,
                                                           std::shared_ptr<dji::shared::Component> parts,
                                                           std::shared_ptr<dji::router::Router> router,
                                                           const nlohmann::json& settings) {
  auto client = NewStoreClient(ctx, *parts, settings);
  if (!client) {
    return Fail(std::move(client.error()));
  }
  dji::logs::Config logs_cfg = dji::logs::Configure(ctx, *parts, settings);
  return dji::logs::New(std::move(parts), std::move(router), std::move(*client), std::move(logs_cfg));
}

}  // namespace tarvo::kinds::dji_host
