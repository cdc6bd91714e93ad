// The log buffer of the agent's status components: a hook on the tenant
// logger copies every log event of the tenant's loggers into a list, which
// the component trims and sends when it takes a batch.
//
//   auto hook = std::make_shared<LogBuffer>();
//   tenant->AddRootHook(hook->AsHook());   // the hook runs inside every logging call
//   hook->RotateEntries();                  // at most 10000: a warning entry and the newest 9999
//   auto batch = hook->PopEntries();        // everything since the last pop, oldest first
//
// The hook runs inside every logging call, so it only copies what the line
// carries (its field text and message, with the agent clock's now) and
// appends that under the lock; the entry itself (the fields decoded, the
// timestamp text) is made when the batch is taken, on the taker's thread.
// An entry rotated away is never decoded. Nobody may take batches for a
// long while (no subscriber), so the hook itself cuts the list back to the
// newest kMaxLogEntries + 1 lines whenever it doubles: a cost of one move
// per line on average, and a bounded buffer; the taker's rotation then
// gives the same batch as if every line had been cut at once. The tenant
// logger cannot drop a hook, so a stopped component calls Detach: its hook
// then collects nothing more and its buffer is let go of.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/log_entry.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"

namespace tarvo::agent_status {

inline constexpr std::size_t kMaxLogEntries = 10000;

class LogBuffer : public std::enable_shared_from_this<LogBuffer> {
 public:
  using Entries = std::vector<std::shared_ptr<const logging::LogEntry>>;

  // The hook operation: keeps the line (agent clock now) for its entry.
  void Run(const logging::Event& event, logging::Severity severity, std::string_view message);
  // The buffered entries; the buffer is left empty.
  Entries PopEntries();
  // Over kMaxLogEntries: the warning entry "log buffer grew too large: some
  // log entries will be missing" followed by the newest kMaxLogEntries - 1.
  void RotateEntries();
  // Stops collecting and empties the buffer.
  void Detach();
  std::size_t Size();

  // A logging::Hook that runs this hook while it lives and is attached.
  logging::Hook AsHook();

 private:
  // One line as the hook kept it: the event's field text followed by the
  // message in one string, or an entry already made (the rotation's warning).
  struct Line {
    logging::Severity severity = logging::Severity::kNoLevel;
    std::chrono::system_clock::time_point time;
    bool hasFieldText = false;
    std::size_t fieldTextSize = 0;
    std::string text;
    std::shared_ptr<const logging::LogEntry> made;
  };
  static std::shared_ptr<const logging::LogEntry> Make(Line& line);

  core::Mutex entriesLock_;
  std::vector<Line> entries_ TARVO_GUARDED_BY(entriesLock_);
  std::atomic<bool> detached_{false};
};

}  // namespace tarvo::agent_status
