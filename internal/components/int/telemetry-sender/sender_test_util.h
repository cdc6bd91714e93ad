// Helpers of the telemetry sender's tests: a captured logger, messages, and
// the platform double behind a relay.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "testing/platform_double.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::telemetry_sender::testutil {

struct CapturedLog {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);

  // Lines holding the text ("\"msg\":\"...\"" to match one message exactly).
  std::size_t Count(const std::string& text) const { return out->count(text); }
  std::size_t Msg(const std::string& msg) const { return out->count("\"msg\":\"" + msg + "\""); }
};

inline types::TelemetryMessagePtr JsonMessage(const nlohmann::json& value, types::Metadata meta = {}) {
  return types::NewTelemetryMessage(types::NewValuePayload(value), std::move(meta));
}

// The threads of this process with the name (as the kernel keeps it: 15
// characters at most).
inline std::size_t ThreadsNamed(const std::string& name) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string got;
    std::getline(comm, got);
    n += got == name ? 1 : 0;
  }
  return n;
}

// The thread ids of this process's threads with the name.
inline std::set<std::string> ThreadIdsNamed(const std::string& name) {
  std::set<std::string> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) {
      ids.insert(it->path().filename().string());
    }
  }
  return ids;
}

// Starts the platform double and a relay in front of it, whose link a test
// cuts or stalls.
inline void StartRelayedDouble(std::unique_ptr<tarvo::testing::PlatformDouble>& platform,
                               std::unique_ptr<tarvo::testing::TcpRelay>& relay) {
  auto started = tarvo::testing::PlatformDouble::Start();
  ASSERT_TRUE(started.has_value());
  platform = std::move(*started);
  auto relayed = tarvo::testing::TcpRelay::Start(platform->grpc_port());
  ASSERT_TRUE(relayed.has_value());
  relay = std::move(*relayed);
}

}  // namespace tarvo::kinds::telemetry_sender::testutil
