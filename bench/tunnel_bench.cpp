// Bytes through a TCP tunnel beside the bare data channel it runs on, in one
// run: 64 MiB from a local TCP client through the tunnel client, its data
// channel and the host to an echo target and back; then the same bytes over
// a bare pair of peer connections, each side copying with the stack's
// adapters (ReaderToDataChannel out, DataChannelToWriter in), the far side
// echoing through a socket pair as the host does through its TCP connection.
//
// Both paths are bound by the data channel itself: each side's copy sends
// 32 KiB messages and, above 512 KiB queued in the stack, waits in 10 ms
// polls until at most 128 KiB are left, so the association's send window and
// that polling set the rate on loopback. The tunnel's two TCP hops and the
// echo target's copy add little beside it, and the ratio stays near 1.
//
// Every wait is bounded: the set-up of either path within 30 s, each round
// trip's reads and writes within 60 s; a path that misses one fails the run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "bench/beside_bare.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/devio/net.h"
#include "corelib/devio/stream.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/tunnel/client.h"
#include "internal/components/int/tunnel/common.h"
#include "internal/webrtc/peer/peer.h"
#include "internal/webrtc/peer_connection.h"
#include "testing/support/temp_dir.h"
#include "testing/tunnel/tunnel_peers.h"

namespace tarvo::kinds::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTotal = 64 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kSetUp = 30s;
constexpr auto kRoundTrip = 60s;

// Writes kTotal bytes into out while reading them back from in; whether
// they all came back in time.
bool RoundTrip(devio::Stream& out, devio::Stream& in) {
  const std::string chunk(kChunk, 't');
  const auto until = std::chrono::steady_clock::now() + kRoundTrip;
  out.SetWriteDeadline(until);
  in.SetReadDeadline(until);
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
      if (!out.Write(chunk)) {
        return;
      }
    }
  });
  std::string buffer(kChunk, '\0');
  std::size_t back = 0;
  while (back < kTotal) {
    auto n = in.Read(std::span<char>(buffer.data(), buffer.size()));
    if (!n) {
      break;
    }
    back += *n;
  }
  writer.join();
  return back == kTotal;
}

// Two connected streams of a socket pair; null on failure.
std::pair<std::unique_ptr<devio::Stream>, std::unique_ptr<devio::Stream>> StreamPair(const Context& ctx) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return {};
  }
  return {std::make_unique<devio::Stream>(fds[0], devio::StreamKind::kStream, ctx),
          std::make_unique<devio::Stream>(fds[1], devio::StreamKind::kStream, ctx)};
}

// The tunnel: a client, the far robot's host (through a caller that makes
// hosts of its own), an echo target, and one local connection through it.
class TunnelPath {
 public:
  TunnelPath() {
    auto [base, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    ctx_ = registry::ContextWithRegistry(base, std::make_shared<logging::Logger>(logging::Nop()));
    registry::Register(ctx_, std::shared_ptr<types::TarvoURIBuilder>(
                                 types::NewTarvoURIBuilder({.Project = "p-bench", .Callsign = "rover"})));
    target_.KeepReceived(false);
  }
  ~TunnelPath() {
    if (conn_ != nullptr) {
      (void)conn_->Close();
    }
    if (client_ != nullptr) {
      client_->Stop();
    }
    hosting_.reset();
    cancel_();
  }
  TunnelPath(const TunnelPath&) = delete;
  TunnelPath& operator=(const TunnelPath&) = delete;

  bool Up() {
    auto client =
        Client::New(logging::Nop(), {.Address = target_.Address(), .Callsign = "far", .Project = "p", .Port = "0"});
    if (!client) {
      return false;
    }
    client_ = *client;
    client_->Start(ctx_, hosting_, 0s, [] { return webrtc::Configuration{}; });
    // Up once the client's "data" channel is open.
    if (!testing::Eventually([&] { return client_->Status().Connections >= 1; }, kSetUp)) {
      return false;
    }
    const std::string address = client_->Address();
    if (!address.starts_with("localhost:")) {
      return false;
    }
    auto conn = devio::DialTCP(ctx_, "127.0.0.1:" + address.substr(10), devio::Family::kAny, 5s);
    if (!conn) {
      return false;
    }
    conn_ = std::move(*conn);
    return true;
  }
  bool RoundTrip() { return tunnel::RoundTrip(*conn_, *conn_); }

 private:
  CancelFunc cancel_;
  Context ctx_;
  testing::tunnel::EchoTarget target_;
  std::shared_ptr<testing::tunnel::HostingCaller> hosting_ = std::make_shared<testing::tunnel::HostingCaller>();
  std::shared_ptr<Client> client_;
  std::unique_ptr<devio::Stream> conn_;
};

// The bare pair: the offering side pours a local stream into its channel
// and writes what comes back into it; the answering side echoes each
// message through a socket pair and pours it back.
class BarePath {
 public:
  BarePath() { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }
  ~BarePath() {
    cancel_();
    for (auto* s : {aUser_.get(), aTunnel_.get(), bIn_.get(), bOut_.get()}) {
      if (s != nullptr) {
        (void)s->Close();
      }
    }
    if (a_ != nullptr) {
      a_->Connection().Close();
    }
    if (b_ != nullptr) {
      b_->Connection().Close();
    }
    for (auto* t : {&aCopy_, &bCopy_}) {
      if (t->joinable()) {
        t->join();
      }
    }
  }

  bool Up() {
    std::tie(aUser_, aTunnel_) = StreamPair(ctx_);
    std::tie(bIn_, bOut_) = StreamPair(ctx_);
    auto a = webrtc::NewPeer({});
    // The channel is announced in band: a reserved id on the answering side
    // would take its messages.
    webrtc::Configuration answering;
    answering.ReserveNegotiatedChannels = false;
    auto b = webrtc::NewPeer(answering);
    if (aUser_ == nullptr || bIn_ == nullptr || !a || !b) {
      return false;
    }
    a_ = std::move(*a);
    b_ = std::move(*b);
    b_->Connection().OnDataChannel([this](std::shared_ptr<webrtc::DataChannel> channel) {
      channel->OnMessage([in = bIn_.get()](const webrtc::DataChannelMessage& m) {
        StreamWriter writer(*in);
        (void)webrtc::DataChannelToWriter(writer, m);
      });
      const core::MutexLock lock(mu_);
      far_ = std::move(channel);
    });
    auto channel = a_->Connection().CreateDataChannel("bench", {});
    if (!channel) {
      return false;
    }
    near_ = *channel;
    near_->OnOpen([this] { open_ = true; });
    near_->OnMessage([tunnel = aTunnel_.get()](const webrtc::DataChannelMessage& m) {
      StreamWriter writer(*tunnel);
      (void)webrtc::DataChannelToWriter(writer, m);
    });
    if (!Negotiate()) {
      return false;
    }
    std::shared_ptr<webrtc::DataChannel> far;
    if (!testing::Eventually(
            [&] {
              const core::MutexLock lock(mu_);
              far = far_;
              return open_ && far != nullptr;
            },
            kSetUp)) {
      return false;
    }
    bCopy_ = std::thread([this, far] {
      StreamReader reader(*bOut_);
      (void)webrtc::ReaderToDataChannel(ctx_, reader, *far);
    });
    aCopy_ = std::thread([this] {
      StreamReader reader(*aTunnel_);
      (void)webrtc::ReaderToDataChannel(ctx_, reader, *near_);
    });
    return true;
  }
  bool RoundTrip() { return tunnel::RoundTrip(*aUser_, *aUser_); }

 private:
  // Offer, answer and every candidate both ways, each side's gathering
  // bounded by the set-up's time.
  bool Negotiate() {
    auto [gathering, end] = WithTimeout(ctx_, kSetUp);
    bool gathered = false;
    std::thread gatherA([&] { gathered = a_->GatherCandidates(gathering).has_value(); });
    const bool offered = a_->CreateAndRegisterOffer().has_value();
    gatherA.join();
    const auto offer = a_->Connection().LocalDescription();
    if (!gathered || !offered || !offer) {
      end();
      return false;
    }
    std::thread gatherB([&] { gathered = b_->GatherCandidates(gathering).has_value(); });
    const bool answered = b_->CreateAndRegisterAnswer(*offer).has_value();
    gatherB.join();
    end();
    const auto answer = b_->Connection().LocalDescription();
    if (!gathered || !answered || !answer || !a_->Connection().SetRemoteDescription(*answer)) {
      return false;
    }
    for (const auto& c : b_->Candidates()) {
      (void)a_->Connection().AddICECandidate(c.Candidate, 0);
    }
    for (const auto& c : a_->Candidates()) {
      (void)b_->Connection().AddICECandidate(c.Candidate, 0);
    }
    return true;
  }

  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<devio::Stream> aUser_, aTunnel_, bIn_, bOut_;
  std::unique_ptr<webrtc::Peer> a_, b_;
  std::shared_ptr<webrtc::DataChannel> near_;
  std::atomic<bool> open_{false};
  core::Mutex mu_;
  std::shared_ptr<webrtc::DataChannel> far_ TARVO_GUARDED_BY(mu_);
  std::thread aCopy_, bCopy_;
};

void BM_TunnelBesideBareDataChannel(benchmark::State& state) {
  webrtc::UseLoopbackOnlyForTests(true);
  TunnelPath tunnel;
  BarePath bare;
  if (!tunnel.Up()) {
    state.SkipWithError("the tunnel did not come up");
    return;
  }
  if (!bare.Up()) {
    state.SkipWithError("the bare data channel did not come up");
    return;
  }
  std::int64_t trips = 0;
  bench::TimeServiceBesideBare(
      state, 1, trips, [&] { return tunnel.RoundTrip(); }, [&] { return bare.RoundTrip(); });
  constexpr double kMiB = kTotal / (1024.0 * 1024.0);
  state.counters["tunnel_MiB_per_s"] = state.counters["service_calls_per_s"] * kMiB;
  state.counters["bare_datachannel_MiB_per_s"] = state.counters["bare_calls_per_s"] * kMiB;
  state.counters["tunnel_to_bare_datachannel_ratio"] = state.counters["service_to_bare_time_ratio"];
}
BENCHMARK(BM_TunnelBesideBareDataChannel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::kinds::tunnel
