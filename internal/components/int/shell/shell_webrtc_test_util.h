// What the shell's WebRTC tests share: an operator on werift (the script
// shell_operator.js of the WebRTC test peers), a STUN server on 127.0.0.1,
// and a reader of a call that stays open.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/mutex.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/testpeers/peer_process.h"

namespace tarvo::kinds::shell::testutil {

using webrtc::testpeers::PeerProcess;
inline constexpr std::chrono::seconds kPeerWait{60};

// Collects a call's responses on a thread of its own until the callee
// closes the queue (or ctx ends).
class CallReader {
 public:
  CallReader(types::CallableResponseQueue queue, Context ctx)
      : thread_([this, queue = std::move(queue), ctx = std::move(ctx)] {
          while (auto r = queue->receive(ctx)) {
            core::MutexLock lock(mu_);
            responses_.push_back(std::move(*r));
            changed_.notify_all();
          }
          core::MutexLock lock(mu_);
          closed_ = true;
          changed_.notify_all();
        }) {}
  ~CallReader() { thread_.join(); }

  std::vector<types::CallableResponse> Responses() const {
    core::MutexLock lock(mu_);
    return responses_;
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds within = kPeerWait) const {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(changed_, within, [&]() TARVO_REQUIRES(mu_) { return responses_.size() >= n; });
  }
  bool WaitClosed(std::chrono::milliseconds within = kPeerWait) const {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(changed_, within, [&]() TARVO_REQUIRES(mu_) { return closed_; });
  }
  bool Closed() const {
    core::MutexLock lock(mu_);
    return closed_;
  }

 private:
  mutable core::Mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<types::CallableResponse> responses_ TARVO_GUARDED_BY(mu_);
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last
};

// The operator's side of one terminal.
class Operator {
 public:
  // negotiated: the channels of a signalled session; otherwise in-band
  // channels "control", "raw" and the extra labels.
  static std::unique_ptr<Operator> Start(bool negotiated, const std::vector<std::string>& labels = {}) {
    auto peer = PeerProcess::Start("shell_operator.js", {{"negotiated", negotiated}, {"labels", labels}}, "werift");
    EXPECT_TRUE(peer) << (peer ? "" : peer.error().what());
    if (!peer) {
      return nullptr;
    }
    auto op = std::unique_ptr<Operator>(new Operator(std::move(*peer)));
    auto offer = op->peer_->Next("offer", kPeerWait);
    EXPECT_TRUE(offer) << "the operator made no offer";
    if (!offer) {
      return nullptr;
    }
    op->offer_ = (*offer)["sdp"];
    return op;
  }

  const std::string& Offer() const { return offer_; }
  pid_t Pid() const { return peer_->pid(); }
  void Answer(const std::string& sdp) { peer_->Send({{"cmd", "answer"}, {"sdp", sdp}}); }
  void Send(const std::string& label, const std::string& text) {
    peer_->Send({{"cmd", "send"}, {"label", label}, {"text", text}});
  }
  void CloseChannel(const std::string& label) { peer_->Send({{"cmd", "closeChannel"}, {"label", label}}); }

  bool WaitOpen(const std::string& label) {
    while (opened_.find(label) == std::string::npos) {
      auto open = peer_->Next("open", kPeerWait);
      if (!open) {
        return false;
      }
      opened_ += (*open)["label"].get<std::string>() + ";";
    }
    return true;
  }

  // Reads the channel's messages until its text holds the text; false when
  // the wait ran out. Every message's size is recorded.
  bool ReadUntil(const std::string& label, const std::string& text, std::chrono::milliseconds within = kPeerWait) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (received_[label].find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      auto data = peer_->Next("data", left);
      if (!data) {
        return false;
      }
      const std::string from = (*data)["label"];
      received_[from] += (*data)["text"].get<std::string>();
      sizes_[from].push_back((*data)["bytes"].get<std::size_t>());
    }
    return true;
  }
  // What came on the channel since the last Take.
  std::string Take(const std::string& label) { return std::exchange(received_[label], ""); }
  const std::vector<std::size_t>& Sizes(const std::string& label) { return sizes_[label]; }

 private:
  explicit Operator(std::unique_ptr<PeerProcess> peer) : peer_(std::move(peer)) {}
  std::unique_ptr<PeerProcess> peer_;
  std::string offer_;
  std::string opened_;
  std::map<std::string, std::string> received_;
  std::map<std::string, std::vector<std::size_t>> sizes_;
};

// The pid a shell printed as "PID=<digits>" on its terminal; 0 when none.
inline pid_t PrintedPid(const std::string& output) {
  for (auto at = output.find("PID="); at != std::string::npos; at = output.find("PID=", at + 1)) {
    std::size_t end = at + 4;
    while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end])) != 0) {
      ++end;
    }
    if (end > at + 4) {
      return static_cast<pid_t>(std::stol(output.substr(at + 4, end - at - 4)));
    }
  }
  return 0;
}

}  // namespace tarvo::kinds::shell::testutil
