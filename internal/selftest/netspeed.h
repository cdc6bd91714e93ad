// The internet speed measurement of the self-test, against a speed-test
// service of our own over HTTP:
//
//   GET <servers URL>             200, a JSON list of {"name", "url"}, nearest first
//   GET <server url>/latency      200, any short body; the round trip is the figure
//   GET <server url>/download?bytes=N   200, N bytes
//   POST <server url>/upload      the body is discarded; 2xx
//
// Measurements use a reduced amount of data so that a metered link is not
// loaded: 1 MB each way.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::selftest {

// The underlying type is fixed, so any int is a value of the type (without
// it, a value outside 0..3 would be undefined behaviour, and "any other
// value" below could not exist).
enum NetSpeedHealth : int { NetSpeedGood = 0, NetSpeedModerate = 1, NetSpeedPoor = 2 };
// "good", "moderate", "poor"; empty for any other value.
std::string ToString(NetSpeedHealth health);

struct LatencyResult {
  std::chrono::nanoseconds Value{0};
  NetSpeedHealth Health = NetSpeedGood;
};
struct MbpsResult {
  double Value = 0;
  NetSpeedHealth Health = NetSpeedGood;
};
struct NetSpeedResults {
  std::optional<LatencyResult> Latency;
  std::optional<MbpsResult> DownloadMbps;
  std::optional<MbpsResult> UploadMbps;
};

struct SpeedTestServer {
  std::string Name;
  std::string URL;
};

// At most 10 ms good, at most 100 ms moderate, else poor.
NetSpeedHealth GradeLatency(std::chrono::nanoseconds latency);
// At least 8 Mbps good, at least 1 moderate, else poor.
NetSpeedHealth GradeMbps(double mbps);

// The servers of the list at the "selftest-speedtest-url" setting.
Result<std::vector<SpeedTestServer>> NetSpeedGetServers(const Context& ctx);
Result<LatencyResult> NetSpeedTestLatency(const Context& ctx, const SpeedTestServer& server);
Result<MbpsResult> NetSpeedTestDownload(const Context& ctx, const SpeedTestServer& server);
Result<MbpsResult> NetSpeedTestUpload(const Context& ctx, const SpeedTestServer& server);

// The amount moved by each of the download and upload measurements.
inline constexpr std::size_t kNetSpeedSavingBytes = 1'000'000;

}  // namespace tarvo::selftest
