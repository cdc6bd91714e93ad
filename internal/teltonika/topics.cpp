#include "internal/teltonika/topics.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/clock.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::teltonika {

using nlohmann::json;

json toJSON(const WanStatus& status) {
  json interfaces = json::array();
  for (const auto& i : status.interfaces) {
    interfaces.push_back({{"id", i.id},
                          {"name", i.name},
                          {"type", i.type},
                          {"metric", i.metric},
                          {"up", i.up},
                          {"failoverStatus", i.failoverStatus},
                          {"ipv4", i.ipv4},
                          {"gateway", i.gateway},
                          {"rxBytes", i.rxBytes},
                          {"txBytes", i.txBytes}});
  }
  return {{"activeInterface", status.activeInterface},
          {"activeName", status.activeName},
          {"activeType", status.activeType},
          {"interfaces", std::move(interfaces)}};
}

json toJSON(const GpsStatus& status) {
  return {{"fix", status.fix},
          {"latitude", status.latitude},
          {"longitude", status.longitude},
          {"satellites", status.satellites}};
}

WanStatus buildWanStatus(const std::map<std::string, teltonika::failoverIface>& failover,
                         const std::vector<teltonika::ifaceStatus>& interfaces) {
  // A later record of the same interface replaces an earlier one.
  std::map<std::string, const teltonika::ifaceStatus*> byID;
  for (const auto& record : interfaces) {
    byID[record.interface] = &record;
  }
  WanStatus status;
  for (const auto& [id, entry] : failover) {
    WanInterface wan;
    wan.id = id;
    wan.up = entry.up;
    wan.failoverStatus = entry.status;
    if (const auto it = byID.find(id); it != byID.end()) {
      const teltonika::ifaceStatus& record = *it->second;
      wan.name = record.name;
      wan.type = record.network_type;
      wan.metric = record.metric;
      wan.ipv4 = record.ipv4_address.empty() ? std::string() : record.ipv4_address.front().address;
      wan.gateway = record.gwaddr;
      wan.rxBytes = record.rx_bytes;
      wan.txBytes = record.tx_bytes;
    }
    status.interfaces.push_back(std::move(wan));
  }
  std::sort(status.interfaces.begin(), status.interfaces.end(),
            [](const WanInterface& a, const WanInterface& b) { return a.metric < b.metric; });
  for (const auto& wan : status.interfaces) {
    if (wan.failoverStatus == "online") {
      status.activeInterface = wan.id;
      status.activeName = wan.name;
      status.activeType = wan.type;
      break;
    }
  }
  return status;
}

GpsStatus gpsStatus(const teltonika::gpsData& gps) {
  GpsStatus status{.fix = gps.fix_status > 0, .latitude = gps.latitude, .longitude = gps.longitude};
  // Truncated toward zero; a value beyond the integer's range is held at it.
  const double s = std::trunc(gps.satellites);
  if (std::isfinite(s) && std::fabs(s) < 9.2e18) {
    status.satellites = static_cast<std::int64_t>(s);
  }
  return status;
}

Result<WanStatus> fetchWan(const Context& ctx, teltonika::statusReader& reader) {
  auto failover = reader.fetchFailover(ctx);
  if (!failover) {
    return Fail(std::move(failover.error()));
  }
  auto interfaces = reader.fetchInterfaces(ctx);
  if (!interfaces) {
    return Fail(std::move(interfaces.error()));
  }
  return buildWanStatus(*failover, *interfaces);
}

Result<GpsStatus> fetchGps(const Context& ctx, teltonika::statusReader& reader) {
  auto gps = reader.fetchGPS(ctx);
  if (!gps) {
    return Fail(std::move(gps.error()));
  }
  return gpsStatus(*gps);
}

std::shared_ptr<const schema::JsonType> wanSchema() {
  const auto text = schema::JsonString().WithDefault("");
  const auto integer = schema::JsonInt().WithDefault(0);
  const auto item = schema::JsonObject()
                        .WithProperty("id", text)
                        .WithProperty("name", text)
                        .WithProperty("type", text)
                        .WithProperty("metric", integer)
                        .WithProperty("up", schema::JsonBool().WithDefault(false))
                        .WithProperty("failoverStatus", text)
                        .WithProperty("ipv4", text)
                        .WithProperty("gateway", text)
                        .WithProperty("rxBytes", integer)
                        .WithProperty("txBytes", integer);
  const auto root = schema::JsonObject()
                        .WithProperty("activeInterface", text)
                        .WithProperty("activeName", text)
                        .WithProperty("activeType", text)
                        .WithProperty("interfaces", schema::JsonArray<json>().WithItems(item));
  return std::make_shared<const schema::JsonObject>(root);
}

std::shared_ptr<const schema::JsonType> gpsSchema() {
  const auto number = schema::JsonNum().WithDefault(0);
  const auto root = schema::JsonObject()
                        .WithProperty("fix", schema::JsonBool().WithDefault(false))
                        .WithProperty("latitude", number)
                        .WithProperty("longitude", number)
                        .WithProperty("satellites", schema::JsonInt().WithDefault(0));
  return std::make_shared<const schema::JsonObject>(root);
}

void pollAndEmit(const Context& ctx, const types::TelemetryEmitCallback& emit, const std::string& topic,
                 const std::function<Result<json>(const Context&)>& fetch, std::chrono::nanoseconds interval,
                 const logging::Logger& log) {
  const auto period = std::chrono::duration_cast<SteadyClock::duration>(interval);
  bool failing = false;
  auto next = SteadyClock::now();
  while (!ctx.done()) {
    auto record = fetch(ctx);
    if (ctx.done()) {
      return;
    }
    if (!record) {
      if (!failing) {
        log.error("teltonika poll started failing", {{"topic", topic}, {"error", record.error()}});
        failing = true;
      }
    } else {
      if (failing) {
        log.info("teltonika poll recovered", {{"topic", topic}});
        failing = false;
      }
      (void)emit(types::NewTelemetryMessage(types::NewValuePayload(types::PayloadValue(std::move(*record)))));
    }
    // Ticks keep their period; those a slow poll overran are dropped.
    next += period;
    if (const auto now = SteadyClock::now(); next <= now) {
      next = now + period - (now - next) % period;
    }
    if (!ctx.wait_until(next)) {
      return;
    }
  }
}

}  // namespace tarvo::teltonika
