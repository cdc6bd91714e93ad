// The other ends of a tunnel for the tunnel kind's tests and benchmark: an
// echo target on 127.0.0.1 that keeps every connection it takes, and a
// service caller that answers each tunnel request with a host of its own,
// as the far robot's "start" does.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/devio/net.h"
#include "corelib/devio/stream.h"
#include "internal/components/int/tunnel/host.h"
#include "internal/components/int/tunnel/messages.h"

namespace tarvo::testing::tunnel {

namespace tk = tarvo::kinds::tunnel;

// Echoes every connection; a test can count them, read what each brought,
// write on one, end one and have one taken but never read.
class EchoTarget {
 public:
  EchoTarget() {
    auto listener = devio::ListenTCP(tasks_.context(), "127.0.0.1:0", devio::Family::kIPv4);
    if (!listener) {
      return;
    }
    listener_ = std::move(*listener);
    (void)tasks_.spawn("target-accept", [this](const Context&) {
      while (true) {
        auto accepted = listener_->Accept();
        if (!accepted) {
          return;
        }
        std::shared_ptr<devio::Stream> stream = std::move(accepted->stream);
        std::size_t index = 0;
        {
          const core::MutexLock lock(mu_);
          index = conns_.size();
          conns_.push_back(stream);
          received_.emplace_back();
        }
        (void)tasks_.spawn("target-echo", [this, stream, index](const Context&) { echo(*stream, index); });
      }
    });
  }
  ~EchoTarget() {
    if (listener_ != nullptr) {
      (void)listener_->Close();
    }
    tasks_.stop();
  }
  EchoTarget(const EchoTarget&) = delete;
  EchoTarget& operator=(const EchoTarget&) = delete;

  // Keeps what each connection brought (for tests; a benchmark turns it off).
  void KeepReceived(bool keep) {
    const core::MutexLock lock(mu_);
    keep_ = keep;
  }
  // The connection of index i, once taken, is never read: it stays open
  // while the bytes for it fill its buffers.
  void LeaveUnread(std::size_t i) {
    const core::MutexLock lock(mu_);
    unread_.insert(i);
  }
  // "127.0.0.1:<port>"; empty when the listener could not be made.
  std::string Address() const { return listener_ != nullptr ? listener_->Address() : ""; }
  std::size_t Connections() {
    const core::MutexLock lock(mu_);
    return conns_.size();
  }
  std::string Received(std::size_t i) {
    const core::MutexLock lock(mu_);
    return i < received_.size() ? received_[i] : "";
  }
  void End(std::size_t i) {
    const core::MutexLock lock(mu_);
    (void)conns_.at(i)->Close();
  }
  bool Send(std::size_t i, std::string_view bytes) {
    std::shared_ptr<devio::Stream> stream;
    {
      const core::MutexLock lock(mu_);
      stream = conns_.at(i);
    }
    return stream->Write(bytes).has_value();
  }

 private:
  void echo(devio::Stream& stream, std::size_t index) {
    {
      const core::MutexLock lock(mu_);
      if (unread_.contains(index)) {
        return;
      }
    }
    std::string buffer(65536, '\0');
    while (true) {
      auto n = stream.Read(std::span<char>(buffer.data(), buffer.size()));
      if (!n) {
        return;
      }
      {
        const core::MutexLock lock(mu_);
        if (keep_) {
          received_[index].append(buffer, 0, *n);
        }
      }
      if (!stream.Write(std::string_view(buffer.data(), *n))) {
        return;
      }
    }
  }

  core::Mutex mu_;
  bool keep_ TARVO_GUARDED_BY(mu_) = true;
  std::set<std::size_t> unread_ TARVO_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<devio::Stream>> conns_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> received_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<devio::Listener> listener_;
  TaskGroup tasks_{Context::Background(), "target"};
};

// The far robot's tunnel component, reduced to its hosts: each call gets a
// host that answers the offer, then a progress and a success response.
class HostingCaller final : public types::Caller {
 public:
  ~HostingCaller() override {
    for (auto& host : Hosts()) {
      host->Close();
    }
  }

  Result<types::CallableResponseQueue> Call(const Context& ctx, std::shared_ptr<types::CallableRequest> request) override {
    auto decoded = tk::DecodeRequest(request->Payload());
    if (!decoded) {
      return Fail(decoded.error());
    }
    auto host = std::make_shared<tk::Host>(logging::Nop(), decoded->Address);
    webrtc::Configuration config;
    config.ReserveNegotiatedChannels = false;
    auto peer = host->PrepareTunnel(ctx, *decoded, config);
    if (!peer) {
      return Fail(peer.error());
    }
    auto local = (*peer)->Connection().LocalDescription();
    if (!local) {
      return Fail("no answer");
    }
    tk::Response response{.ID = host->ID(), .SDP = tk::FromSessionDescription(*local), .Candidates = {}};
    for (const auto& c : (*peer)->Candidates()) {
      if (auto parsed = tk::FromAttribute(c.Candidate)) {
        response.Candidates.push_back(*parsed);
      }
    }
    {
      const core::MutexLock lock(mu_);
      hosts_.push_back(host);
    }
    auto queue = std::make_shared<Channel<types::CallableResponse>>(2);
    types::CallableResponse progress;
    progress.Status = types::CallableStatusProgress;
    progress.Msg = "Setting up WebRTC connection";
    types::CallableResponse success;
    success.Payload = tk::EncodeResponse(response);
    (void)queue->try_send(progress);
    (void)queue->try_send(success);
    queue->close();
    return queue;
  }
  Result<types::CallableResponse> CallAndHandleResponses(const Context&,
                                                         std::shared_ptr<types::CallableRequest>) override {
    return Fail("not used");
  }
  std::vector<std::shared_ptr<tk::Host>> Hosts() {
    const core::MutexLock lock(mu_);
    return hosts_;
  }

 private:
  core::Mutex mu_;
  std::vector<std::shared_ptr<tk::Host>> hosts_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::testing::tunnel
