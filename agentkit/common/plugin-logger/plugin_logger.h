#pragma once
// The log adaptor of one plug-in launch. The plug-in host logs through a
// HostLogger whose output is one JSON object per line ({"@level", "@message",
// "@module" and the call's fields}); the adaptor decodes that output object
// by object and writes each object as one line of the agent's logger, at
// the level the host chose, with the host's fields. On the way it keeps the
// last 200 messages (what a launch reports when the plug-in cannot be
// reached) and, in a console cache, the last debug-level messages (what the
// component client reports when the plug-in's process dies).
//
// Decoding runs on the writing thread, under the adaptor's lock: no thread
// waits for input, and Close ends the adaptor with its launch (later output
// is dropped). The decoder holds at most kWorkBufferSize bytes of an
// unfinished object: bytes that fill it without completing one are dropped,
// with one warning for the adaptor's life, and decoding goes on with the
// next input. Bytes whose braces balance but that do not parse as a JSON
// object are dropped together with everything held at that moment.

#include <cstddef>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/common/component_interface.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::pluginlogger {

inline constexpr std::size_t kWorkBufferSize = 32768;
inline constexpr std::size_t kArchiveSize = 200;

// The host's logger: every level enabled, one JSON object per line into its
// sink, without a time member. Copies are cheap and share the sink.
class HostLogger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  HostLogger() = default;
  explicit HostLogger(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

  // A sub-logger whose lines carry "@module" = name.
  HostLogger Named(std::string name) const;

  void Trace(std::string_view msg, const nlohmann::json& fields = nlohmann::json::object()) const;
  void Debug(std::string_view msg, const nlohmann::json& fields = nlohmann::json::object()) const;
  void Info(std::string_view msg, const nlohmann::json& fields = nlohmann::json::object()) const;
  void Warn(std::string_view msg, const nlohmann::json& fields = nlohmann::json::object()) const;
  void Error(std::string_view msg, const nlohmann::json& fields = nlohmann::json::object()) const;
  // level: "trace", "debug", "info", "warn" or "error".
  void Log(std::string_view level, std::string_view msg, const nlohmann::json& fields) const;

 private:
  std::shared_ptr<Sink> sink_;
  std::string module_;
};

// The console lines of one launch, oldest first, at most its size.
class ConsoleCache final : public common::ConsoleCache {
 public:
  explicit ConsoleCache(std::size_t max_entries) : max_entries_(max_entries) {}
  void Add(std::string text);
  std::vector<std::string> Get() override;

 private:
  const std::size_t max_entries_;
  core::Mutex mu_;
  std::deque<std::string> cache_ TARVO_GUARDED_BY(mu_);
};

class Adaptor : public std::enable_shared_from_this<Adaptor> {
 public:
  // log: the agent's logger at the level the launch chose.
  explicit Adaptor(logging::Logger log) : log_(std::move(log)) {}

  // A new cache of at most max_entries entries, which from now on takes the
  // debug-level messages in place of any earlier one.
  std::shared_ptr<ConsoleCache> NewConsoleCache(std::size_t max_entries);
  // A copy of the last messages, oldest first.
  std::vector<std::string> GetArchivedMsgs();
  // The host's logger, writing into this adaptor (the adaptor outlives it
  // only as long as someone holds either).
  HostLogger GetHostLogger();

  // The host logger's output; never fails. Dropped once closed.
  void Write(std::string_view bytes);
  // Ends the adaptor: output that comes later is dropped.
  void Close();

 private:
  void DecodeLocked() TARVO_REQUIRES(mu_);
  void WriteLogLocked(nlohmann::json::object_t object) TARVO_REQUIRES(mu_);

  const logging::Logger log_;
  core::Mutex mu_;
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
  std::string held_ TARVO_GUARDED_BY(mu_);  // never more than kWorkBufferSize bytes
  bool warned_overflow_ TARVO_GUARDED_BY(mu_) = false;
  std::deque<std::string> archive_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<ConsoleCache> cache_ TARVO_GUARDED_BY(mu_);
};

std::shared_ptr<Adaptor> NewAdaptor(logging::Logger log);

}  // namespace tarvo::pluginlogger
