#include "testing/kinds/dji-host/logs_host.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/dji/thirdparty/object-storage/objectstorage.h"

namespace tarvo::kinds::dji_host {

Result<std::shared_ptr<dji::logs::Manager>> NewLogsManager(const Context& ctx,
                                                           std::shared_ptr<dji::shared::Component> parts,
                                                           std::shared_ptr<dji::router::Router> router,
                                                           const nlohmann::json& settings) {
  namespace os = dji::objectstorage;
  auto shared_creds = os::GetSharedCredentials(ctx, *parts, settings);
  if (!shared_creds) {
    return Fail(std::move(shared_creds.error()));
  }
  auto private_creds = os::GetPrivateCredentials(ctx, *parts, settings);
  if (!private_creds) {
    return Fail(std::move(private_creds.error()));
  }
  auto cfg = std::make_shared<os::Config>(os::Configure(*parts, settings, *shared_creds, *private_creds));
  auto client = os::New(*parts, cfg);
  if (!client) {
    return Fail(std::move(client.error()), "failed to create object storage client");
  }
  dji::logs::Config logs_cfg = dji::logs::Configure(ctx, *parts, settings);
  return dji::logs::New(std::move(parts), std::move(router), std::move(*client), std::move(logs_cfg));
}

}  // namespace tarvo::kinds::dji_host
