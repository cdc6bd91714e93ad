// The shell component's settings: what an instance's "settings" object may
// hold and how it is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "corelib/url/url.h"
#include "internal/webrtc/server_def.h"

namespace tarvo::kinds::shell {

inline constexpr const char* kKind = "shell";
inline constexpr std::uint64_t kDefaultCommandOutputLimit = 16 * 1024 * 1024;

struct shellConfig {
  std::chrono::nanoseconds commandTemplateTimeout = std::chrono::milliseconds(250);
  logging::Level rtcLogLevel = 3;  // warn
  bool enableRTCLogging = false;
  bool enableInteractiveShells = true;
  // The login command of each terminal session: program, then arguments.
  std::vector<std::string> shellCommand = {"/usr/bin/env", "bash", "-c", "TERM=xterm-256color sudo login ; true;"};
  // The command line of "run", a template over the request's "$cmd".
  std::string commandTemplate = R"(/usr/bin/env bash -c "cd / ; ${$cmd}")";
  // The most standard output of "run" kept, in bytes; a command that writes
  // more is ended and the call fails with the truncation.
  std::uint64_t commandOutputLimit = kDefaultCommandOutputLimit;
};

shellConfig defaultShellConfig();

// What SetConfig takes from the settings, applied in this order.
struct ParsedSettings {
  std::optional<std::string> name;     // a non-empty "name"
  std::optional<url::URL> address;     // "address", the signalling service
  std::vector<webrtc::ServerDef> servers;
  shellConfig config;
};

// Reads the settings over the defaults (default_servers for "servers").
// The first wrong value ends the reading with its message; a "servers" value
// that is no list of server objects is logged ("could not remarshal server
// settings") and fails too.
Result<ParsedSettings> ParseSettings(const nlohmann::json& settings, std::vector<webrtc::ServerDef> default_servers,
                                     const logging::Logger& log);

}  // namespace tarvo::kinds::shell
