#include "internal/webrtc/webrtc-helpers/session.h"

#include <utility>

#include "internal/webrtc/kestrel/payload.h"
#include "internal/webrtc/signaling/codec.h"
#include "internal/webrtc/webrtc-helpers/trickle.h"

namespace tarvo::webrtchelpers {

namespace {

constexpr std::chrono::seconds kStatsInterval{1};

// The statistics of the session's connection, for the byte-count gatherer.
class ConnectionStats final : public networker::PeerConnectionStats {
 public:
  explicit ConnectionStats(std::weak_ptr<webrtc::PeerConnection> pc) : pc_(std::move(pc)) {}
  networker::WebRTCStatsReport GetStats() override {
    auto pc = pc_.lock();
    return pc != nullptr ? pc->GetStats() : networker::WebRTCStatsReport{};
  }

 private:
  std::weak_ptr<webrtc::PeerConnection> pc_;
};

}  // namespace

SessionHelper::SessionHelper(bool media) : media_(media), gathering_timeout_(kGatheringTimeout) {}

SessionHelper::~SessionHelper() { CloseAll(); }

void SessionHelper::SetLog(const logging::Logger& log, logging::Level level) {
  log_ = log.with({{"utility", "webrtc-helper"}}).with_level(logging::ConvertLevelToLoggerLevel(level));
  log_set_ = true;
}

void SessionHelper::SetSignallingServer(url::URL address) { signalling_address_ = std::move(address); }

void SessionHelper::SetStunServers(std::vector<webrtc::ServerDef> servers) { stun_servers_ = std::move(servers); }

void SessionHelper::SetNetworkProvider(std::shared_ptr<networker::Provider> provider) {
  core::MutexLock lock(mu_);
  provider_ = std::move(provider);
}

void SessionHelper::SetGatheringTimeout(std::chrono::steady_clock::duration timeout) { gathering_timeout_ = timeout; }

bool SessionHelper::IsUp() const {
  core::MutexLock lock(mu_);
  return up_;
}

std::optional<webrtc::SessionDescription> SessionHelper::Offer() const {
  core::MutexLock lock(mu_);
  return offer_;
}

std::optional<webrtc::SessionDescription> SessionHelper::Answer() const {
  core::MutexLock lock(mu_);
  return answer_;
}

networker::WebRTCStatsReport SessionHelper::StatsReport() const {
  core::MutexLock lock(mu_);
  return stats_;
}

std::optional<networker::WebRTCStatsReport> SessionHelper::StatsSnapshot() const {
  core::MutexLock lock(mu_);
  if (!stats_taken_) {
    return std::nullopt;
  }
  return stats_;
}

std::shared_ptr<webrtc::PeerConnection> SessionHelper::Current() const {
  core::MutexLock lock(mu_);
  return pc_;
}

Context SessionHelper::SessionContext() const {
  core::MutexLock lock(mu_);
  return ctx_;
}

Status SessionHelper::Open(const Context& ctx, const std::string& stream_id) {
  std::shared_ptr<signaling::Channel> old;
  std::shared_ptr<core::Channel<bool>> ready;
  {
    core::MutexLock lock(mu_);
    if (up_) {
      return Fail("already connected");
    }
    if (pc_ != nullptr) {
      return Fail("already connecting");
    }
    ctx_ = ctx;
    if (!signalling_address_) {
      return Fail("no signalling address configured");
    }
    if (stun_servers_.empty()) {
      return Fail("no STUN/TURN servers configured");
    }
    if (!log_set_) {
      log_ = logging::Nop();
    }
    ready_ = std::make_shared<core::Channel<bool>>(0);
    ready = ready_;
    up_ = false;
    candidates_.clear();
    ResetForOpen();
    stream_id_ = stream_id;
    old = std::move(sig_);
  }
  if (old != nullptr) {
    old->Close();
  }
  ResetRecords(/*opened=*/true);
  auto sig = signaling::NewChannel(ctx, log_, signalling_address_, stream_id);
  log_.trace("subscribing to signalling...", {{"stream", stream_id}});
  sig->Subscribe("boot", [this](const signaling::Message&) { OnBoot(); });
  sig->Subscribe("stop", [this](const signaling::Message&) { OnStop(); });
  sig->Subscribe("offer", [this](const signaling::Message& m) { HandleOffer(m); });
  sig->Subscribe("ice-candidate", [this](const signaling::Message& m) { HandleCandidate(m); });
  {
    core::MutexLock lock(mu_);
    sig_ = sig;
  }
  log_.trace("connecting to signalling channel...", {{"stream", stream_id}});
  if (auto status = sig->Connect(); !status) {
    log_.error("could not connect to signalling server", {{"stream", stream_id}, {"error", status.error()}});
    return status;
  }
  log_.info("waiting for WebRTC signalling...", {{"stream", stream_id}});
  if (ready->receive(ctx)) {
    return Ok();
  }
  log_.error("setup cancelled", {{"stream", stream_id}});
  sig->Close();
  CloseSession(Current());
  return Fail(core::ErrCanceled);
}

void SessionHelper::HandleOffer(const signaling::Message& message) {
  const std::string stream = StreamID();
  if (Current() != nullptr) {
    log_.warn("ignoring offer signal because we already have one", {{"stream", stream}});
    return;
  }
  auto request = kestrel::ParseOfferRequest(message.payload());
  if (!request) {
    log_.error("failed to unmarshal offer payload",
               {{"stream", stream}, {"offerRequest", message.payload()}, {"error", request.error()}});
    return;
  }
  auto offer = signaling::Decode(request->sdp());
  if (!offer) {
    log_.error("failed to decode remote description", {{"stream", stream}, {"error", offer.error()}});
    return;
  }
  {
    core::MutexLock lock(mu_);
    offer_ = *offer;
  }
  log_.info("rx signalling message - offer", {{"stream", stream}});
  log_.debug("offer details", {{"stream", stream}, {"offer", offer->SDP}});

  webrtc::Configuration config;
  config.ICEServers = webrtc::ToICEServers(stun_servers_);
  if (RelayOnly()) {
    config.TransportPolicy = webrtc::ICETransportPolicy::kRelay;
  }
  auto created = webrtc::PeerConnection::New(config, log_.with({{"utility", "webrtcbin"}, {"stream", stream}}));
  if (!created) {
    log_.error("couldn't create new WebRTC peer connection", {{"stream", stream}, {"error", created.error()}});
    return;
  }
  std::shared_ptr<webrtc::PeerConnection> pc = *created;
  {
    core::MutexLock lock(mu_);
    if (pc_ != nullptr) {
      log_.warn("ignoring offer signal because we already have one", {{"stream", stream}});
      return;
    }
    pc_ = pc;
    if (provider_ != nullptr) {
      gatherer_ = networker::NewWebRTCGatherer(std::make_shared<ConnectionStats>(pc), *provider_);
    }
  }
  auto drop = [&] { CloseSession(pc); };

  log_.trace("setup connection handlers...", {{"stream", stream}});
  std::weak_ptr<webrtc::PeerConnection> weak = pc;
  pc->OnConnectionStateChange([this, weak](webrtc::PeerConnectionState state) {
    if (auto current = weak.lock()) {
      HandleState(current, state == webrtc::PeerConnectionState::kConnected,
                  state == webrtc::PeerConnectionState::kFailed);
    }
  });
  pc->OnICEConnectionStateChange([this, weak](webrtc::ICEConnectionState state) {
    if (auto current = weak.lock()) {
      HandleState(current,
                  state == webrtc::ICEConnectionState::kConnected || state == webrtc::ICEConnectionState::kCompleted,
                  state == webrtc::ICEConnectionState::kFailed);
    }
  });
  pc->OnICEGatheringStateChange([this, stream](webrtc::ICEGatheringState state) {
    log_.debug("ICE gathering state changed", {{"stream", stream}, {"state", webrtc::ToString(state)}});
  });
  pc->OnICECandidate([this, stream](const std::optional<webrtc::ICECandidate>& candidate) {
    if (candidate) {
      log_.debug("new ICE candidate", {{"stream", stream}, {"candidate", candidate->Candidate}});
    }
  });
  RegisterHandlers(*pc);

  if (media_) {
    log_.trace("creating answer...", {{"stream", stream}});
    BeforeRemoteDescription(*request);
  } else {
    log_.trace("set remote description...", {{"stream", stream}});
  }
  if (auto status = pc->SetRemoteDescription(*offer); !status) {
    log_.error("couldn't set remote description", {{"stream", stream}, {"error", status.error()}});
    drop();
    return;
  }
  log_.trace("creating answer...", {{"stream", stream}});
  auto answer = pc->CreateAnswer();
  if (!answer) {
    log_.error("couldn't create answer", {{"stream", stream}, {"error", answer.error()}});
    drop();
    return;
  }
  std::vector<std::string> pending;
  {
    core::MutexLock lock(mu_);
    answer_ = *answer;
    pending.swap(candidates_);
  }
  if (!media_) {
    log_.trace("add ice candidates...", {{"stream", stream}});
  }
  for (const auto& candidate : pending) {
    if (auto status = pc->AddICECandidate(candidate); !status) {
      log_.error("couldn't add ICE candidate",
                 {{"stream", stream}, {"candidate", candidate}, {"error", status.error()}});
    }
  }
  if (!media_) {
    log_.trace("set local description...", {{"stream", stream}});
  }
  if (auto status = pc->SetLocalDescription(*answer); !status) {
    log_.error("couldn't set local description", {{"stream", stream}, {"error", status.error()}});
    drop();
    return;
  }
  if (!media_) {
    log_.debug("sending answer...", {{"stream", stream}, {"answer", answer->SDP}});
  }
  // The wait also ends when the helper closes.
  if (auto status = DisableTrickleIce(*pc, log_, gathering_timeout_); !status) {
    log_.warn(status.error().what(), {{"stream", stream}});
    drop();
    return;
  }
  const auto state = pc->GetConnectionState();
  if (state != webrtc::PeerConnectionState::kNew && state != webrtc::PeerConnectionState::kConnecting &&
      state != webrtc::PeerConnectionState::kConnected) {
    log_.error("connection state is not ok", {{"stream", stream}, {"state", webrtc::ToString(state)}});
    drop();
    return;
  }
  auto local = pc->LocalDescription();
  if (!local) {
    log_.error("couldn't get local description", {{"stream", stream}});
    drop();
    return;
  }
  if (local->SDP.empty()) {
    log_.error("couldn't get local description sdp", {{"stream", stream}});
    drop();
    return;
  }
  log_.debug("sending answer...", {{"answer", local->SDP}, {"stream", stream}});
  std::shared_ptr<signaling::Channel> sig;
  {
    core::MutexLock lock(mu_);
    sig = sig_;
  }
  if (sig != nullptr) {
    if (auto status = sig->SendAnswer(*local); !status) {
      log_.error("couldn't send answer", {{"stream", stream}, {"error", status.error()}});
    }
  }
  core::MutexLock lock(mu_);
  if (pc_ == pc) {
    answer_ = webrtc::SessionDescription{.Type = webrtc::SDPType::kAnswer, .SDP = local->SDP};
  }
}

void SessionHelper::HandleCandidate(const signaling::Message& message) {
  const std::string stream = StreamID();
  auto request = kestrel::ParseAddIceCandidateRequest(message.payload());
  if (!request) {
    log_.error("failed to unmarshal payload", {{"stream", stream}, {"error", request.error()}});
    return;
  }
  log_.info("rx signalling message - ice candidate", {{"stream", stream}, {"candidate", request->candidate()}});
  if (request->candidate().empty()) {
    log_.warn("ignoring blank ICE candidate", {{"stream", stream}});
    return;
  }
  std::shared_ptr<webrtc::PeerConnection> pc;
  {
    core::MutexLock lock(mu_);
    pc = pc_;
    if (pc == nullptr) {
      candidates_.push_back(request->candidate());
      return;
    }
  }
  if (auto status = pc->AddICECandidate(request->candidate()); !status) {
    log_.error("couldn't add ICE candidate", {{"stream", stream}, {"error", status.error()}});
  }
}

void SessionHelper::HandleState(const std::shared_ptr<webrtc::PeerConnection>& pc, bool connected, bool failed) {
  core::MutexLock state_lock(conn_state_change_mutex_);
  if (connected) {
    std::shared_ptr<core::Channel<bool>> ready;
    {
      core::MutexLock lock(mu_);
      if (pc_ != pc || up_) {
        return;
      }
      up_ = true;
      ready = ready_;
    }
    if (ready != nullptr) {
      ready->try_send(true);
    }
    StartMonitor(pc);
    return;
  }
  if (failed) {
    // The end of the session first: a media session's stop callbacks (which
    // free the camera) need not wait for the stack to wind down.
    EndSession(pc);
    pc->Close();
  }
}

void SessionHelper::StartMonitor(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  if (monitor_ != nullptr) {
    return;
  }
  monitor_ = std::make_unique<core::TaskGroup>();
  std::weak_ptr<webrtc::PeerConnection> weak = pc;
  monitor_->spawn([this, weak](const Context& ctx) {
    log_.debug("started WebRTC connection monitor worker");
    while (ctx.wait_for(kStatsInterval)) {
      auto pc = weak.lock();
      if (pc == nullptr) {
        continue;
      }
      networker::WebRTCGatherer* gatherer = nullptr;
      {
        core::MutexLock lock(mu_);
        gatherer = gatherer_.get();
      }
      networker::WebRTCStatsReport report = gatherer != nullptr ? gatherer->Update() : pc->GetStats();
      core::MutexLock lock(mu_);
      if (pc_ == pc) {
        stats_ = std::move(report);
        stats_taken_ = true;
      }
    }
    log_.debug("stopped WebRTC connection monitor worker");
  });
}

void SessionHelper::StopMonitor() {
  if (monitor_ != nullptr) {
    monitor_->stop();
    monitor_.reset();
  }
}

void SessionHelper::EndSession(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  {
    core::MutexLock lock(mu_);
    if (pc == nullptr || pc_ != pc) {
      return;
    }
  }
  StopMonitor();
  {
    core::MutexLock lock(mu_);
    offer_.reset();
    answer_.reset();
    stats_ = {};
    stats_taken_ = true;
    up_ = false;
    pc_.reset();
    gatherer_.reset();
  }
  AfterSessionEnd();
}

void SessionHelper::CloseSession(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  if (pc == nullptr) {
    return;
  }
  core::MutexLock state_lock(conn_state_change_mutex_);
  pc->Close();
  EndSession(pc);
}

void SessionHelper::ResetRecords(bool opened) {
  core::MutexLock lock(mu_);
  offer_.reset();
  answer_.reset();
  stats_ = {};
  stats_taken_ = !opened;
  up_ = false;
}

void SessionHelper::CloseAll() {
  std::shared_ptr<signaling::Channel> sig;
  std::shared_ptr<core::Channel<bool>> ready;
  {
    core::MutexLock lock(mu_);
    sig = sig_;
    ready = ready_;
  }
  // A waiting Open returns.
  if (ready != nullptr) {
    ready->close();
  }
  if (sig != nullptr) {
    sig->Close();
  }
  CloseSession(Current());
}

}  // namespace tarvo::webrtchelpers
