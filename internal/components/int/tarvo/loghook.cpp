/*
 * Collects log events in a list guarded by one mutex: the hook from AsHook appends through Run,
 * PopEntries hands the whole list over, and RotateEntries trims it. Entries are shared pointers to
 * const, so moving them between lists copies no text.
 */
#include "internal/components/int/tarvo/loghook.h"

#include "corelib-shared/time/clock.h"
#include "corelib/core/mutex.h"

namespace tarvo::kinds::tarvo {

void TarvoLogHook::Run(const logging::Event& event, logging::Severity severity, std::string_view message) {
  if (detached_.load(std::memory_order_relaxed)) {
    return;
  }
  // The entry is built before the lock is taken, so threads that log at the same time wait only
  // for the append.
  auto entry = std::make_shared<const logging::LogEntry>(logging::CreateLogEntry(event, severity, time::Now(), message));
  const core::MutexLock lock(entriesLock_);
  entries_.push_back(std::move(entry));
}

TarvoLogHook::Entries TarvoLogHook::PopEntries() {
  Entries taken;
  const core::MutexLock lock(entriesLock_);
  taken.swap(entries_);
  return taken;
}

void TarvoLogHook::RotateEntries() {
  const core::MutexLock lock(entriesLock_);
  if (entries_.size() <= kMaxLogEntries) {
    return;
  }
  Entries kept;
  kept.reserve(kMaxLogEntries);
  kept.push_back(std::make_shared<const logging::LogEntry>(logging::CreateLogEntryWithFields(
      logging::Severity::kWarn, time::Now(), "log buffer grew too large: some log entries will be missing",
      {{"module", "TarvoLogHook"}})));
  // The warning takes one place, so one entry fewer is kept: with a limit of 10000 and 12500
  // entries, the oldest 2501 go and 9999 stay behind it.
  kept.insert(kept.end(), entries_.end() - static_cast<std::ptrdiff_t>(kMaxLogEntries - 1), entries_.end());
  entries_.swap(kept);
}

void TarvoLogHook::Detach() {
  detached_ = true;
  const core::MutexLock lock(entriesLock_);
  Entries().swap(entries_);
}

std::size_t TarvoLogHook::Size() {
  const core::MutexLock lock(entriesLock_);
  return entries_.size();
}

logging::Hook TarvoLogHook::AsHook() {
  // A weak reference: the tenant logger keeps its hooks for good, and must not
  // keep a stopped component's buffer with them.
  return [weak = weak_from_this()](const logging::Event& event, logging::Severity severity, std::string_view message) {
    if (auto hook = weak.lock()) {
      hook->Run(event, severity, message);
    }
  };
}

}  // namespace tarvo::kinds::tarvo
