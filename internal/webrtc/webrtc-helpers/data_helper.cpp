#include "internal/webrtc/webrtc-helpers/data_helper.h"

#include <chrono>
#include <utility>

namespace tarvo::webrtchelpers {

namespace {
constexpr std::chrono::milliseconds kSendPoll{10};
}  // namespace

DataChannel::DataChannel(DefaultWebRTCDataHelper& connection, std::shared_ptr<webrtc::DataChannel> internal,
                         logging::Logger log, Context ctx)
    : connection_(connection), internal_(std::move(internal)), log_(std::move(log)), ctx_(std::move(ctx)) {}

Status DataChannel::Send(std::string_view bytes) {
  if (!connection_.IsUp()) {
    return Fail("connection is not up");
  }
  if (internal_->BufferedAmount() + bytes.size() > kMaxBufferedAmount) {
    // Resumes once the channel holds at most 128 KiB of its own (the
    // message's length is not added: a message of more than 128 KiB could
    // never be let through), and only then: a low-buffer report left over
    // from an earlier fall only cuts the pause short, so that reports taken
    // late never let a sender past the bound.
    while (true) {
      const std::uint64_t buffered = internal_->BufferedAmount();
      if (buffered <= kLowBufferedAmount) {
        break;
      }
      log_.trace("waiting on tx buffer...", {{"size", buffered + bytes.size()}});
      auto [wait, cancel] = WithTimeout(ctx_, kSendPoll);
      low_buf_.receive(wait);
      cancel();
      if (ctx_.done()) {
        return Fail("send cancelled");
      }
      // A peer that is gone drains nothing: the wait ends with the
      // connection or the channel, not only with the session.
      if (!connection_.IsUp()) {
        return Fail("connection is not up");
      }
      if (internal_->ReadyState() != webrtc::DataChannelState::kOpen) {
        return Fail("data channel is not open");
      }
    }
  }
  return internal_->Send(bytes);
}

DefaultWebRTCDataHelper::DefaultWebRTCDataHelper() : SessionHelper(/*media=*/false) {}

DefaultWebRTCDataHelper::~DefaultWebRTCDataHelper() { Close(); }

Result<std::shared_ptr<DataChannel>> DefaultWebRTCDataHelper::AddDataChannel(std::uint16_t id, const std::string& label,
                                                                             DataChannelCallbacks callbacks) {
  auto pc = Current();
  if (pc == nullptr) {
    return Fail("error adding channel to invalid connection");
  }
  auto internal = pc->CreateDataChannel(label, {.Negotiated = true, .ID = id});
  if (!internal) {
    return Fail(internal.error());
  }
  auto channel = std::make_shared<DataChannel>(*this, *internal, Log(), SessionContext());
  {
    core::MutexLock lock(mu_);
    data_channels_.push_back(channel);
    if (gatherer_ != nullptr && pc_ == pc) {
      gatherer_->RegisterDataChannel(**internal);
    }
  }
  (*internal)->SetBufferedAmountLowThreshold(kLowBufferedAmount);
  std::weak_ptr<DataChannel> weak = channel;
  if (callbacks.OnOpen) {
    (*internal)->OnOpen([weak, fn = callbacks.OnOpen] {
      if (auto c = weak.lock()) {
        fn(*c);
      }
    });
  }
  if (callbacks.OnMessage) {
    (*internal)->OnMessage([weak, fn = callbacks.OnMessage](const webrtc::DataChannelMessage& message) {
      if (auto c = weak.lock()) {
        fn(*c, message.Data);
      }
    });
  }
  if (callbacks.OnClose) {
    (*internal)->OnClose([weak, fn = callbacks.OnClose] {
      if (auto c = weak.lock()) {
        fn(*c);
      }
    });
  }
  if (callbacks.OnError) {
    (*internal)->OnError([weak, fn = callbacks.OnError](const Error& error) {
      if (auto c = weak.lock()) {
        fn(*c, error);
      }
    });
  }
  const std::string channel_label = label;
  (*internal)->OnBufferedAmountLow([weak, id, channel_label] {
    if (auto c = weak.lock()) {
      c->log_.trace("low buffer state", {{"id", static_cast<std::uint64_t>(id)}, {"label", channel_label}});
      c->low_buf_.send(true);
    }
  });
  return channel;
}

void DefaultWebRTCDataHelper::Close() {
  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    core::MutexLock lock(mu_);
    channels.swap(data_channels_);
  }
  CloseAll();
  for (const auto& channel : channels) {
    channel->internal_->Close();
  }
}

std::vector<std::shared_ptr<DataChannel>> DefaultWebRTCDataHelper::DataChannels() const {
  core::MutexLock lock(mu_);
  return data_channels_;
}

void DefaultWebRTCDataHelper::RegisterHandlers(webrtc::PeerConnection& pc) {
  pc.OnDataChannel([this](std::shared_ptr<webrtc::DataChannel> channel) {
    const auto id = channel->ID();
    Log().debug("new data channel", {{"id", id ? static_cast<std::int64_t>(*id) : -1}, {"label", channel->Label()}});
  });
}

void DefaultWebRTCDataHelper::OnStop() {
  Log().info("rx signalling message - stop", {{"stream", StreamID()}});
  CloseSession(Current());
}

void DefaultWebRTCDataHelper::OnBoot() {
  Log().info("rx signalling message - boot", {{"stream", StreamID()}});
  CloseSession(Current());
}

}  // namespace tarvo::webrtchelpers
