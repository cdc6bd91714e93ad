/*
 * Counts bytes per direction: Add grows a lasting total and trims old samples, Read sums the
 * recent ones without changing them, and Stats joins both directions.
 */
#include "internal/shared/embedded-types/networker.h"

#include <chrono>

#include "agentkit/dependency/dependency.h"

namespace tarvo::embedded_types {

using std::chrono::milliseconds;

void rawByteStats::Add(time::TimePoint t, std::uint64_t bytes) {
  const core::WriterLock lock(lock_);
  total_ += bytes;
  rateData_.push_back(byteStatsDatum{t, bytes});
  // The sample just added has age zero, so the loop stops there at the latest.
  while (!rateData_.empty() && t - rateData_.front().time >= milliseconds(1000)) {
    rateData_.pop_front();
  }
}

networker::ByteStats rawByteStats::Read(time::TimePoint t) const {
  const core::ReaderLock lock(lock_);
  networker::ByteStats stats{.Total = total_, .Rate = 0};
  for (auto it = rateData_.rbegin(); it != rateData_.rend(); ++it) {
    if (t - it->time > milliseconds(1500)) {
      break;
    }
    stats.Rate += it->value;
  }
  return stats;
}

void DefaultNetworker::DefaultNetworkerInit(const Context& ctx) {
  name_ = dependency::Get<types::ComponentName>(ctx);
}

// Each direction is read under its own lock, so the pair is no joint snapshot.
networker::NetworkerStats DefaultNetworker::Stats(time::TimePoint now) {
  return networker::NetworkerStats{.Sent = sent_.Read(now), .Received = received_.Read(now)};
}

}  // namespace tarvo::embedded_types
