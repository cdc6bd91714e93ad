// Where the service gateway reports the callsigns that have a receiver
// connected. Only the no-op storage exists: the gateway keeps nothing about
// connected callsigns beyond its own receiver table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvo::placemat::storage {

struct ConnectedCallsign {
  std::int64_t ConnectedTimestamp = 0;
};

class ConnectedCallsignStorage {
 public:
  virtual ~ConnectedCallsignStorage() = default;
  // A receiver of this callsign has registered.
  virtual void Add(std::string_view project, std::string_view callsign) = 0;
  // Forgets every callsign.
  virtual void Clear() = 0;
  // The callsign's entry and whether there is one.
  virtual std::pair<std::optional<ConnectedCallsign>, bool> Get(std::string_view project,
                                                                std::string_view callsign) = 0;
  // Every connected callsign of the project.
  virtual std::map<std::string, ConnectedCallsign> List(std::string_view project) = 0;
  // A receiver of this callsign has gone.
  virtual bool Remove(std::string_view project, std::string_view callsign) = 0;
};

// Stores nothing: Get finds nothing, List is empty, Remove succeeds.
class NoopStorage final : public ConnectedCallsignStorage {
 public:
  void Add(std::string_view project, std::string_view callsign) override;
  void Clear() override;
  std::pair<std::optional<ConnectedCallsign>, bool> Get(std::string_view project, std::string_view callsign) override;
  std::map<std::string, ConnectedCallsign> List(std::string_view project) override;
  bool Remove(std::string_view project, std::string_view callsign) override;
};

}  // namespace tarvo::placemat::storage
