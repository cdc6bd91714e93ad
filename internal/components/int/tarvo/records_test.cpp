#include "internal/components/int/tarvo/records.h"

#include <gtest/gtest.h>

namespace tarvo::kinds::tarvo {
namespace {

using nlohmann::json;

TEST(TarvoRecords, SchemaDocumentsAreTheListedOnesWhateverThePayloadKeys) {
  const std::string id = "/tarvo/agent/x";
  const json base = {{"$id", id}, {"$schema", "http://json-schema.org/draft-07/schema#"}, {"type", "object"}};
  auto with = [&](json properties, json extra = json::object()) {
    json doc = base;
    doc["properties"] = std::move(properties);
    doc.update(extra);
    return doc;
  };
  const json str = {{"type", "string"}};
  const json integer = {{"type", "integer"}};
  EXPECT_EQ(json::parse(Heartbeat{}.Schema(id)), with({{"tim", integer}}));
  EXPECT_EQ(json::parse(VersionInfo{}.Schema(id)), with({{"agent", str}, {"build", str}, {"config", str}}));
  EXPECT_EQ(json::parse(ProcessInfo{}.Schema(id)), with({{"pid", integer},
                                                         {"cpu", {{"type", "number"}}},
                                                         {"mem", integer},
                                                         {"netUp", integer},
                                                         {"netDn", integer}}));
  const json entry = {{"type", "object"},
                      {"properties",
                       {{"time", {{"type", "number"}}}, {"level", str}, {"message", str}, {"fields", {{"type", "object"}}}}}};
  EXPECT_EQ(json::parse(LogEntries{}.Schema(id)),
            with({{"entries", {{"type", "array"}, {"items", entry}}}},
                 {{"contentMediaType", "application/x.tarvo.logs+json"}}));
  EXPECT_EQ(json::parse(NetworkBandwidth{}.Schema(id)),
            with({{"agg", {{"type", "object"}}}, {"components", {{"type", "object"}}}}));
  const auto grpc = json::parse(GRPCStatsRecord{}.Schema(id));
  EXPECT_EQ(grpc["$id"], id);
  EXPECT_EQ(grpc["type"], "object");
  EXPECT_TRUE(Heartbeat{}.Schema(id).starts_with("{\"$id\":\"/tarvo/agent/x\",\"$schema\":"));

  // The payloads keep their own keys.
  VersionInfo version;
  version.Version = "1.2.3";
  version.Build = "b7";
  version.Release = "stable";
  EXPECT_EQ(json(version), (json{{"version", "1.2.3"}, {"build", "b7"}, {"release", "stable"}}));
  ProcessInfo proc;
  proc.PID = 7;
  proc.CPU = 0.5F;
  proc.Mem = 4096000;
  proc.NetUp = 10000;
  proc.NetDn = 2000;
  EXPECT_EQ(json(proc), (json{{"pid", 7}, {"cpu", 0.5}, {"mem", 4096000}, {"netUp", 10000}, {"netDn", 2000}}));
}

TEST(TarvoRecords, UnixNanosWrapsAndTheZeroTimePointIsTheCalendarsZero) {
  EXPECT_EQ(UnixNanos(time::TimePoint{}), -6795364578871345152);
  EXPECT_EQ(UnixNanos(time::TimePoint(std::chrono::nanoseconds(1500))), 1500);
  EXPECT_EQ(UnixNanos(time::TimePoint(std::chrono::nanoseconds(-1500))), -1500);
  const auto late = time::TimePoint(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(UnixNanos(late), std::numeric_limits<std::int64_t>::max());
}

TEST(TarvoRecords, TheBandwidthSummaryListsTheAggregateThenComponentsInKeyOrder) {
  NetworkBandwidth empty;
  EXPECT_EQ(empty.Summary(), "aggregate - up: 0 B (0 B/s) down: 0 B (0 B/s)\n");
  EXPECT_EQ(json(empty), (json{{"agg", {{"rate", {{"up", 0}, {"down", 0}}}, {"transferred", {{"up", 0}, {"down", 0}}}}},
                              {"components", json::object()}}));
  NetworkBandwidth two;
  two.Aggregate = {{3, 4}, {30, 40}};
  two.Components["service-sender:placemat"] = {{1, 2}, {10, 20}};
  two.Components["command-receiver:commands"] = {{2, 2}, {20, 20}};
  EXPECT_EQ(two.Summary(),
            "aggregate - up: 30 B (3 B/s) down: 40 B (4 B/s)\n"
            "command-receiver:commands - up: 20 B (2 B/s) down: 20 B (2 B/s)\n"
            "service-sender:placemat - up: 10 B (1 B/s) down: 20 B (2 B/s)");
}

}  // namespace
}  // namespace tarvo::kinds::tarvo
