// The MCAP files the tests read, written by @mcap/core through
// testing/mcap/writer.js (its header says which), with every message as
// @mcap/core's reader reads it back. For tests that link
// tarvo_recording_mcap_peer.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "internal/shared/process/process.h"
#include "testing/support/peer_cache.h"

namespace tarvo::recording::testutil {

// The folder of the peer's npm packages, or nothing when they are missing.
inline std::optional<std::string> McapPeerModules() {
  const std::string modules = tarvo::testing::PeerCacheDir() + "/mcap-peers/node_modules";
  if (::access((modules + "/@mcap/core/package.json").c_str(), R_OK) != 0) {
    return std::nullopt;
  }
  return modules;
}

// Writes the files into dir; false when the writer failed.
inline bool WriteMcapFiles(const std::string& modules, const std::string& dir) {
  process::Options options;
  options.Argv = {"/usr/bin/node", TARVO_MCAP_WRITER, dir};
  options.Env = {"NODE_PATH=" + modules};
  options.Stderr = process::Stream::kInherit;
  options.Stdout = process::Stream::kInherit;
  auto child = process::Process::Start(std::move(options));
  return child.has_value() && (*child)->Wait().Success();
}

}  // namespace tarvo::recording::testutil
