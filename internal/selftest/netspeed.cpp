/*
 * Fetches a list of speed-test servers, then times small HTTP exchanges with one of them and
 * grades the figures. Each request goes through Send, which makes a client for it and turns a
 * status outside 2xx into a failure; Drain then reads the answer to its end, so the clock covers
 * the whole exchange. The three measurements share no state and can run in any order once a server
 * is chosen. The first failed request or read ends a measurement without a figure.
 */
#include "internal/selftest/netspeed.h"

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/clock.h"
#include "internal/selftest/selftest.h"
#include "internal/shared/http/client.h"

namespace tarvo::selftest {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxServerList = 1 << 20;

// A client of its own for each check: no connection is kept once the check
// is over.
http::Client NewSpeedClient() {
  auto settings = http::DefaultClientSettings();
  settings.ProxyFromEnvironment = true;
  settings.MaxIdleConnections = 0;
  return http::Client(settings);
}

std::string Join(const std::string& base, std::string_view path) {
  std::string out = base;
  while (!out.empty() && out.back() == '/') {
    out.pop_back();
  }
  return out + std::string(path);
}

// Sends the request; a status outside 2xx fails.
Result<http::Response> Send(const Context& ctx, const std::string& method, const std::string& url,
                            std::shared_ptr<http::RequestBody> body = nullptr) {
  auto request = http::NewRequest(method, url, std::move(body));
  if (!request) {
    return Fail(request.error());
  }
  auto response = NewSpeedClient().Do(ctx, *request);
  if (!response) {
    return Fail(response.error());
  }
  if (response->StatusCode < 200 || response->StatusCode > 299) {
    return Fail("speed test: {} {}: status {}", method, url, response->StatusCode);
  }
  return response;
}

// Reads the body to its end, counting bytes; at most limit are kept.
Result<std::size_t> Drain(http::ResponseBody& body, std::string* keep = nullptr, std::size_t limit = 0) {
  std::size_t total = 0;
  char buffer[16384];
  for (;;) {
    auto n = body.Read(buffer, sizeof(buffer));
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      return total;
    }
    total += *n;
    if (keep != nullptr) {
      // The total is checked before the append, so keep never grows past what limit allows:
      // exactly 1048576 bytes of server list pass, one more fails. Without keep the limit plays no
      // part.
      if (total > limit) {
        return Fail("speed test: answer too large");
      }
      keep->append(buffer, *n);
    }
  }
}

double Mbps(std::size_t bytes, std::chrono::nanoseconds elapsed) {
  // The floor of a nanosecond keeps a zero interval from dividing by zero. 1,000,000 bytes in one
  // second are 8,000,000 bits, so 8 Mbps, the lowest rate graded good; in eight seconds they give
  // 1, the lowest moderate one.
  const double seconds = std::max(1e-9, std::chrono::duration<double>(elapsed).count());
  return static_cast<double>(bytes) * 8 / seconds / 1e6;
}

}  // namespace

std::string ToString(NetSpeedHealth health) {
  switch (health) {
    case NetSpeedGood: return "good";
    case NetSpeedModerate: return "moderate";
    case NetSpeedPoor: return "poor";
  }
  return "";
}

NetSpeedHealth GradeLatency(std::chrono::nanoseconds latency) {
  if (latency <= 10ms) {
    return NetSpeedGood;
  }
  if (latency <= 100ms) {
    return NetSpeedModerate;
  }
  return NetSpeedPoor;
}

NetSpeedHealth GradeMbps(double mbps) {
  if (mbps >= 8) {
    return NetSpeedGood;
  }
  if (mbps >= 1) {
    return NetSpeedModerate;
  }
  return NetSpeedPoor;
}

Result<std::vector<SpeedTestServer>> NetSpeedGetServers(const Context& ctx) {
  auto response = Send(ctx, "GET", TargetsFromContext(ctx).speedTestServersURL);
  if (!response) {
    return Fail(response.error());
  }
  std::string text;
  if (auto read = Drain(*response->Body, &text, kMaxServerList); !read) {
    return Fail(read.error());
  }
  const json list = canonical_json::ParseOrDiscarded(text);
  if (!list.is_array()) {
    return Fail("speed test: the server list is not a JSON list");
  }
  std::vector<SpeedTestServer> servers;
  for (const auto& entry : list) {
    // An entry without a string "url" is passed over and the rest keep their order. The result can
    // therefore be an empty list without an error, which callers must check for.
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) {
      continue;
    }
    servers.push_back({entry.value("name", ""), entry["url"].get<std::string>()});
  }
  return servers;
}

Result<LatencyResult> NetSpeedTestLatency(const Context& ctx, const SpeedTestServer& server) {
  // The best of three round trips, the first also opening the connection.
  std::optional<std::chrono::nanoseconds> best;
  for (int i = 0; i < 3; ++i) {
    const auto start = SteadyClock::now();
    auto response = Send(ctx, "GET", Join(server.URL, "/latency"));
    if (!response) {
      return Fail(response.error());
    }
    // The body is read before the clock stops, so the figure runs to the last byte of the answer.
    if (auto read = Drain(*response->Body); !read) {
      return Fail(read.error());
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
    if (!best || elapsed < *best) {
      best = elapsed;
    }
  }
  // The first round either returns or sets best, so there is a value here.
  return LatencyResult{*best, GradeLatency(*best)};
}

Result<MbpsResult> NetSpeedTestDownload(const Context& ctx, const SpeedTestServer& server) {
  const auto start = SteadyClock::now();
  auto response = Send(ctx, "GET", Join(server.URL, "/download?bytes=" + std::to_string(kNetSpeedSavingBytes)));
  if (!response) {
    return Fail(response.error());
  }
  auto read = Drain(*response->Body);
  if (!read) {
    return Fail(read.error());
  }
  // The rate uses the bytes that arrived, not the number asked for: 500,000 bytes in one second
  // count as 4 Mbps.
  const double rate = Mbps(*read, std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start));
  return MbpsResult{rate, GradeMbps(rate)};
}

Result<MbpsResult> NetSpeedTestUpload(const Context& ctx, const SpeedTestServer& server) {
  // The payload is built before the clock starts, so filling the string is not timed.
  auto body = std::make_shared<http::StringReader>(std::string(kNetSpeedSavingBytes, 'x'));
  const auto start = SteadyClock::now();
  auto response = Send(ctx, "POST", Join(server.URL, "/upload"), body);
  if (!response) {
    return Fail(response.error());
  }
  if (auto read = Drain(*response->Body); !read) {
    return Fail(read.error());
  }
  const double rate =
      Mbps(kNetSpeedSavingBytes, std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start));
  return MbpsResult{rate, GradeMbps(rate)};
}

}  // namespace tarvo::selftest
