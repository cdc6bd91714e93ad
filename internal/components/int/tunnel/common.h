// What the tunnel client and the tunnel host share: the check of an
// address's form, the peer configuration, the statistics gatherer that
// counts nothing and the byte-stream adapters over TCP connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/time/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/devio/stream.h"
#include "internal/shared/networker/webrtc_gatherer.h"
#include "internal/webrtc/peer/peer.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::kinds::tunnel {

// The pause between starting the gathering task and setting the local
// description.
inline constexpr std::chrono::milliseconds kGatherStart{20};

// Accepted: four dotted groups of 1 to 3 digits, a lower-case host name
// (letters, digits, "-", "+" and "." after a first letter) or "[::]", then
// ":" and 1 to 5 digits, the whole text. Anything else fails with "invalid
// address <address>, expected <address>:<port>".
Status VerifyAddress(std::string_view address);

// The configuration of every tunnel peer, on either side: the deployment's
// relay servers, taken afresh for each connection.
webrtc::Configuration PeerConfiguration(const Context& ctx);

// A gatherer that counts nothing and reports an empty report.
class NoopStatsGatherer final : public networker::WebRTCGatherer {
 public:
  void RegisterDataChannel(const networker::DataChannel&) override {}
  void UnregisterDataChannel(const networker::DataChannel&) override {}
  networker::WebRTCStatsReport Update() override { return {}; }
};

// A TCP connection as the data-channel copies read and write it: its end of
// stream reads as webrtc::ErrEndOfStream.
class StreamReader final : public webrtc::Reader {
 public:
  explicit StreamReader(devio::Stream& stream) : stream_(stream) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  devio::Stream& stream_;
};

class StreamWriter final : public webrtc::Writer {
 public:
  explicit StreamWriter(devio::Stream& stream) : stream_(stream) {}
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  devio::Stream& stream_;
};

// The time as RFC 3339 to whole seconds with its zone ("Z" for UTC).
std::string FormatCreated(time::TimePoint t);

}  // namespace tarvo::kinds::tunnel
