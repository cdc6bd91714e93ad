// DefaultWebRTCDataHelper: the answering side of one signalled WebRTC session
// that carries pre-negotiated data channels only, and DataChannel, its
// flow-controlled wrapper of one channel.
//
//   DefaultWebRTCDataHelper helper;
//   helper.SetLog(log, 4);
//   helper.SetSignallingServer(address);
//   helper.SetStunServers(servers);
//   if (auto s = helper.Open(ctx, stream_id); !s) { ... }        // a session is up
//   auto channel = helper.AddDataChannel(1, "shell", {.OnMessage = ...});
//   (*channel)->Send(bytes);                                      // waits while 512 KiB are queued
//   helper.Close();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/channel.h"
#include "internal/webrtc/webrtc-helpers/session.h"

namespace tarvo::webrtchelpers {

class DefaultWebRTCDataHelper;

// Sends wait while the channel holds more than this many bytes...
inline constexpr std::uint64_t kMaxBufferedAmount = 512 * 1024;
// ...until it holds at most this many (also the stack's low-buffer threshold).
inline constexpr std::uint64_t kLowBufferedAmount = 128 * 1024;

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  // One binary message. Fails with "connection is not up" outside a session
  // and "send cancelled" when the session context ends while it waits.
  Status Send(std::string_view bytes);

  webrtc::DataChannel& Internal() { return *internal_; }
  const std::shared_ptr<webrtc::DataChannel>& InternalChannel() const { return internal_; }

  DataChannel(DefaultWebRTCDataHelper& connection, std::shared_ptr<webrtc::DataChannel> internal, logging::Logger log,
              Context ctx);

 private:
  friend class DefaultWebRTCDataHelper;
  DefaultWebRTCDataHelper& connection_;
  std::shared_ptr<webrtc::DataChannel> internal_;
  logging::Logger log_;
  Context ctx_;
  core::Channel<bool> low_buf_;  // one entry per low-buffer report not yet taken
};

struct DataChannelCallbacks {
  std::function<void(DataChannel&)> OnOpen = {};
  std::function<void(DataChannel&, std::string_view)> OnMessage = {};
  std::function<void(DataChannel&)> OnClose = {};
  std::function<void(DataChannel&, const Error&)> OnError = {};
};

class DefaultWebRTCDataHelper final : public SessionHelper {
 public:
  DefaultWebRTCDataHelper();
  ~DefaultWebRTCDataHelper() override;

  // A pre-negotiated channel with the id and label on the current session's
  // connection; "error adding channel to invalid connection" without one.
  Result<std::shared_ptr<DataChannel>> AddDataChannel(std::uint16_t id, const std::string& label,
                                                      DataChannelCallbacks callbacks = {});
  // Closes the signalling channel, every added channel and the connection.
  void Close();

  std::vector<std::shared_ptr<DataChannel>> DataChannels() const;

 private:
  void RegisterHandlers(webrtc::PeerConnection& pc) override;
  void BeforeRemoteDescription(const ::kestrel::v1::OfferRequest&) override {}
  void OnStop() override;
  void OnBoot() override;
  void ResetForOpen() TARVO_REQUIRES(mu_) override { data_channels_.clear(); }

  std::vector<std::shared_ptr<DataChannel>> data_channels_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::webrtchelpers
