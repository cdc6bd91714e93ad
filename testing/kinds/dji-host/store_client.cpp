/*
 * Fetches two credentials one after the other, folds them with the settings into one configuration
 * and builds the object-store client from that. The first step that fails ends the call with its
 * error, so no later step works on a missing value.
 */
#include "testing/kinds/dji-host/store_client.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo::kinds::dji_host {

Result<std::shared_ptr<dji::objectstorage::Client>> NewStoreClient(const Context& ctx, dji::shared::Component& parts,
                                                                   const nlohmann::json& settings) {
  namespace os = dji::objectstorage;
  auto shared_creds = os::GetSharedCredentials(ctx, parts, settings);
  if (!shared_creds) {
    return Fail(std::move(shared_creds.error()));
  }
  auto private_creds = os::GetPrivateCredentials(ctx, parts, settings);
  if (!private_creds) {
    return Fail(std::move(private_creds.error()));
  }
  auto cfg = std::make_shared<os::Config>(os::Configure(parts, settings, *shared_creds, *private_creds));
  auto client = os::New(parts, cfg);
  if (!client) {
    // Only this failure gets a text of its own; credential errors are passed on without one.
    return Fail(std::move(client.error()), "failed to create object storage client");
  }
  return std::move(*client);
}

}  // namespace tarvo::kinds::dji_host
