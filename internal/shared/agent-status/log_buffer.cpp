/*
 * Collects log lines cheaply on the logging threads and turns them into log entries on the thread
 * that takes them. Run appends raw lines, RotateEntries trims the list, and PopEntries swaps it
 * out and passes each line through Make. One lock guards the list, while the detached flag is read
 * without it.
 */
#include "internal/shared/agent-status/log_buffer.h"

#include <cstddef>
#include <iterator>
#include <utility>

#include "corelib-shared/time/clock.h"
#include "corelib/core/mutex.h"

namespace tarvo::agent_status {

void LogBuffer::Run(const logging::Event& event, logging::Severity severity, std::string_view message) {
  if (detached_.load(std::memory_order_relaxed)) {
    return;
  }
  Line line;
  line.severity = severity;
  line.time = time::Now();
  // An event without field text differs from one whose field text is empty. A size of 0 cannot
  // tell them apart, so Make needs this flag.
  line.hasFieldText = event.has_field_text();
  const std::string_view fields = event.field_text();
  line.fieldTextSize = fields.size();
  line.text.reserve(fields.size() + message.size());
  line.text.append(fields).append(message);
  const core::MutexLock lock(entriesLock_);
  entries_.push_back(std::move(line));
  // The 20,001st line triggers the cut: 10,000 lines go, 10,001 stay, and 10,000 more must arrive
  // before the next cut.
  if (entries_.size() > 2 * kMaxLogEntries) {
    // Unread for long: keep the newest kMaxLogEntries + 1, which the taker's
    // rotation turns into the warning and the newest kMaxLogEntries - 1.
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(kMaxLogEntries + 1));
  }
}

std::shared_ptr<const logging::LogEntry> LogBuffer::Make(Line& line) {
  if (line.made != nullptr) {
    return std::move(line.made);
  }
  // These views point into line.text, so the line must stay unchanged until the entry is made.
  const std::string_view text = line.text;
  const std::string_view fields = text.substr(0, line.fieldTextSize);
  const logging::Event event = line.hasFieldText ? logging::Event(line.severity, fields) : logging::Event(line.severity);
  return std::make_shared<const logging::LogEntry>(
      logging::CreateLogEntry(event, line.severity, line.time, text.substr(line.fieldTextSize)));
}

LogBuffer::Entries LogBuffer::PopEntries() {
  std::vector<Line> taken;
  {
    // Only the swap is done under the lock; decoding here would hold up the logging calls.
    const core::MutexLock lock(entriesLock_);
    taken.swap(entries_);
  }
  Entries entries;
  entries.reserve(taken.size());
  for (Line& line : taken) {
    entries.push_back(Make(line));
  }
  return entries;
}

void LogBuffer::RotateEntries() {
  const core::MutexLock lock(entriesLock_);
  if (entries_.size() <= kMaxLogEntries) {
    return;
  }
  std::vector<Line> kept;
  kept.reserve(kMaxLogEntries);
  Line warning;
  warning.made = std::make_shared<const logging::LogEntry>(logging::CreateLogEntryWithFields(
      logging::Severity::kWarn, time::Now(), "log buffer grew too large: some log entries will be missing",
      {{"module", "TarvoLogHook"}}));
  kept.push_back(std::move(warning));
  // The warning takes one of the 10,000 places: of 10,001 buffered lines the oldest 2 are dropped
  // and 9,999 follow it.
  kept.insert(kept.end(), std::make_move_iterator(entries_.end() - static_cast<std::ptrdiff_t>(kMaxLogEntries - 1)),
              std::make_move_iterator(entries_.end()));
  entries_.swap(kept);
}

void LogBuffer::Detach() {
  detached_ = true;
  const core::MutexLock lock(entriesLock_);
  // Swapping with a temporary also frees the vector's storage, which clear() would keep.
  std::vector<Line>().swap(entries_);
}

std::size_t LogBuffer::Size() {
  const core::MutexLock lock(entriesLock_);
  return entries_.size();
}

logging::Hook LogBuffer::AsHook() {
  // A weak reference: the tenant logger keeps its hooks for good, and must not
  // keep a stopped component's buffer with them.
  return [weak = weak_from_this()](const logging::Event& event, logging::Severity severity, std::string_view message) {
    if (auto hook = weak.lock()) {
      hook->Run(event, severity, message);
    }
  };
}

}  // namespace tarvo::agent_status
