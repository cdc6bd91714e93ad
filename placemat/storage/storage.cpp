#include "placemat/storage/storage.h"

namespace tarvo::placemat::storage {

void NoopStorage::Add(std::string_view /*project*/, std::string_view /*callsign*/) {}

void NoopStorage::Clear() {}

std::pair<std::optional<ConnectedCallsign>, bool> NoopStorage::Get(std::string_view /*project*/,
                                                                   std::string_view /*callsign*/) {
  return {std::nullopt, false};
}

std::map<std::string, ConnectedCallsign> NoopStorage::List(std::string_view /*project*/) { return {}; }

bool NoopStorage::Remove(std::string_view /*project*/, std::string_view /*callsign*/) { return true; }

}  // namespace tarvo::placemat::storage
