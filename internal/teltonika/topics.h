// The router's "wan" and "gps" records, made from the REST client's answers,
// their schemas, and the producer that polls them while subscribed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/teltonika/rest/client.h"

namespace tarvo::schema {
class JsonType;
}

namespace tarvo::teltonika {

struct WanInterface {
  std::string id;
  std::string name;
  std::string type;
  std::int64_t metric = 0;
  bool up = false;
  std::string failoverStatus;
  std::string ipv4;
  std::string gateway;
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
};

struct WanStatus {
  std::string activeInterface;
  std::string activeName;
  std::string activeType;
  std::vector<WanInterface> interfaces;
};

struct GpsStatus {
  bool fix = false;
  double latitude = 0;
  double longitude = 0;
  std::int64_t satellites = 0;
};

nlohmann::json toJSON(const WanStatus& status);
nlohmann::json toJSON(const GpsStatus& status);

// The uplinks of the failover state joined with their interface records by
// id, sorted by metric, the first "online" one the active one.
WanStatus buildWanStatus(const std::map<std::string, teltonika::failoverIface>& failover,
                         const std::vector<teltonika::ifaceStatus>& interfaces);
GpsStatus gpsStatus(const teltonika::gpsData& gps);

Result<WanStatus> fetchWan(const Context& ctx, teltonika::statusReader& reader);
Result<GpsStatus> fetchGps(const Context& ctx, teltonika::statusReader& reader);

// The topics' schema documents (ctx names the instance).
std::shared_ptr<const schema::JsonType> wanSchema();
std::shared_ptr<const schema::JsonType> gpsSchema();

// One producer run of a polled topic: a poll at once, then one per interval
// until ctx ends; each success emitted, the first failure of a run of
// failures logged and so the recovery.
void pollAndEmit(const Context& ctx, const types::TelemetryEmitCallback& emit, const std::string& topic,
                 const std::function<Result<nlohmann::json>(const Context&)>& fetch, std::chrono::nanoseconds interval,
                 const logging::Logger& log);

}  // namespace tarvo::teltonika
