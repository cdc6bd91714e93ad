/*
 * Turns the cumulative counts in a connection's report into sums of growth, by keeping each
 * registered channel's counts from the previous update. Registration and removal change the id set
 * and the kept counts together under one mutex; an update reads the report and calls the provider
 * outside that mutex, so neither of these calls holds up a registration.
 */
#include "internal/shared/networker/webrtc_gatherer.h"

#include <set>

#include "corelib-shared/time/clock.h"
#include "corelib/core/mutex.h"

namespace tarvo::networker {
namespace {

// The growth of a cumulative count; a count that went down (a channel whose
// counts started again) grew by its whole new value.
std::uint64_t Growth(std::uint64_t before, std::uint64_t now) { return now >= before ? now - before : now; }

class webrtcGatherer final : public WebRTCGatherer {
 public:
  webrtcGatherer(std::shared_ptr<PeerConnectionStats> connection, Provider& provider)
      : provider_(provider), connection_(std::move(connection)) {}

  void RegisterDataChannel(const DataChannel& channel) override {
    const auto id = channel.ID();
    if (!id) {
      return;
    }
    const core::MutexLock lock(lock_);
    channels_.insert(*id);
    // Registering an id again also resets its kept counts, so the next update takes the channel's
    // whole total as growth.
    previous_[*id] = DataChannelStats{};
  }

  void UnregisterDataChannel(const DataChannel& channel) override {
    const auto id = channel.ID();
    if (!id) {
      return;
    }
    const core::MutexLock lock(lock_);
    channels_.erase(*id);
    previous_.erase(*id);
  }

  WebRTCStatsReport Update() override {
    // Without a connection the report is empty, so both sums stay zero and are still reported.
    WebRTCStatsReport report = connection_ ? connection_->GetStats() : WebRTCStatsReport{};
    const auto now = time::Now();
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    {
      const core::MutexLock lock(lock_);
      for (const auto id : channels_) {
        auto it = report.DataChannels.find(id);
        // A channel absent from this report keeps its old counts: with 100 kept and 150 in a later
        // report, that later update adds 50.
        if (it == report.DataChannels.end()) {
          continue;
        }
        auto& before = previous_[id];
        received += Growth(before.BytesReceived, it->second.BytesReceived);
        sent += Growth(before.BytesSent, it->second.BytesSent);
        before = it->second;
      }
    }
    provider_.RegisterReceived(now, received);
    provider_.RegisterSent(now, sent);
    return report;
  }

 private:
  Provider& provider_;
  std::shared_ptr<PeerConnectionStats> connection_;
  core::Mutex lock_;
  std::set<std::uint16_t> channels_ TARVO_GUARDED_BY(lock_);  // the registered channels by id
  // Their counts at the previous update.
  std::map<std::uint16_t, DataChannelStats> previous_ TARVO_GUARDED_BY(lock_);
};

}  // namespace

std::unique_ptr<WebRTCGatherer> NewWebRTCGatherer(std::shared_ptr<PeerConnectionStats> connection,
                                                  Provider& provider) {
  return std::make_unique<webrtcGatherer>(std::move(connection), provider);
}

}  // namespace tarvo::networker
