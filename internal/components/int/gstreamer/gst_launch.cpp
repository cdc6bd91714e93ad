#include "internal/components/int/gstreamer/gst_launch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/core/channel.h"
#include "corelib/core/float_cast.h"
#include "corelib/core/mutex.h"
#include "corelib/core/random.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/duration/duration.h"
#include "internal/components/int/gstreamer/gst-logging/iowriter.h"
#include "internal/shared/process/process.h"

namespace tarvo::kinds::gstreamer {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxDatagram = 65000;
// Datagrams taken per system call, and the socket receive buffer asked for
// so that a burst waits in the kernel instead of being dropped there.
constexpr unsigned kDatagramsPerRead = 16;
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
// The datagram bytes read and not yet taken by their publishers past which
// the reader waits for them.
constexpr std::size_t kPendingBytes = 1024 * 1024;
// How often packets a busy publisher refused are offered again while no
// datagram comes.
constexpr std::chrono::milliseconds kPendingRetry{1};
constexpr auto kPortWait = 1s;
constexpr auto kReadDeadline = 1s;
constexpr auto kMinBackoff = 100ms;
constexpr auto kDefaultMaxBackoff = 10s;
constexpr auto kMeasurePeriod = 1s;

std::uint32_t RandomSSRC() { return static_cast<std::uint32_t>(core::Random64() >> 32); }

// A number narrowed to a field's width by dropping the fraction; values
// outside the width wrap as an integer conversion does.
template <class T>
T Narrow(double v) {
  if (!std::isfinite(v)) {
    return 0;
  }
  return static_cast<T>(static_cast<std::int64_t>(std::trunc(std::clamp(v, -9.2e18, 9.2e18))));
}

class gstLaunchPipeline final : public Pipeline, public std::enable_shared_from_this<gstLaunchPipeline> {
 public:
  explicit gstLaunchPipeline(PipelineConfig config) : c_(std::move(config)) {
    if (!c_.instrumentation) {
      c_.instrumentation = [] { return instrumentation::NoopInstrumentation(); };
    }
  }

  Status Start(const Context& ctx, SendFunc send) override {
    c_.log.debug("starting gstreamer pipeline");
    auto [run, cancel] = WithCancel(ctx);
    TaskGroup tasks(run);  // joined on every way out, after the run context ends
    struct Ender {
      CancelFunc& cancel;
      TaskGroup& tasks;
      ~Ender() {
        cancel();
        tasks.stop();
      }
    } ender{cancel, tasks};

    tasks.spawn([this](const Context& task) { runHousekeeping(task); });
    auto port = startReadLoop(run, tasks, send);
    if (!port) {
      c_.log.error("failed to start UDP read loop", {{"error", port.error()}});
      return Fail(port.error());
    }
    auto tokens = c_.templater->Template(run, *port);
    if (!tokens) {
      c_.log.error("failed to generate pipeline", {{"error", tokens.error()}});
      return Fail(tokens.error());
    }
    tasks.spawn([this, tokens = std::move(*tokens), cancel](const Context& task) {
      processManager(task, tokens);
      cancel();
    });
    run.wait();
    tasks.stop();
    {
      core::MutexLock lock(pipelineLock_);
      gstreamerRetryCount_ = 0;
    }
    c_.log.debug("stopped gstreamer pipeline runner");
    return Ok();
  }

 private:
  // The runner's log events that the quiet mode drops while an input the
  // pipeline names fails to open.
  template <class Fn>
  void logIfEnabled(Fn&& fn) {
    gst_logging::IOWriterPtr err;
    {
      core::MutexLock lock(monitorLock_);
      err = stdErr_;
    }
    if (err != nullptr && err->IsResourceUnavailableDetected()) {
      return;
    }
    fn();
  }

  Result<int> startReadLoop(const Context& run, TaskGroup& tasks, const SendFunc& send) {
    auto ports = std::make_shared<core::Channel<int>>(0);
    tasks.spawn([this, ports, send](const Context& task) { reader(task, *ports, send); });
    auto [wait, cancel] = WithTimeout(run, kPortWait);
    auto port = ports->receive(wait);
    cancel();
    if (port) {
      return *port;
    }
    if (run.done()) {
      return Fail("context canceled");
    }
    c_.log.error("timed out waiting to receive port number from worker");
    return Fail("timed out waiting to receive port number from worker");
  }

  void reader(const Context& run, core::Channel<int>& ports, const SendFunc& send) {
    c_.log.debug("started gstreamer stream reader");
    readSocket(run, ports, send);
    c_.log.debug("stopped gstreamer stream reader");
  }

  void readSocket(const Context& run, core::Channel<int>& ports, const SendFunc& send) {
    process::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!sock.valid() || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      c_.log.error("failed to start UDP listener", {{"error", std::strerror(errno)}});
      return;
    }
    const int port = ntohs(addr.sin_port);
    c_.log.debug("listening for UDP", {{"port", port}});
    askReceiveBuffer(sock.get());
    {
      auto [wait, cancel] = WithTimeout(run, kPortWait);
      const bool handed = ports.send(wait, port);
      cancel();
      if (!handed) {
        c_.log.error("failed to send UDP listening port to parent");
        return;
      }
    }
    // Wakes the read loop's poll when the run ends.
    process::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    auto waker = run.on_cancel([fd = wake.get()] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    readLoop(run, sock.get(), wake.get(), send);
  }

  // Asks for a receive buffer of kReceiveBufferBytes; the kernel caps it at
  // its maximum (net.core.rmem_max), which is reported when it is less.
  void askReceiveBuffer(int sock) {
    const int asked = kReceiveBufferBytes;
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) != 0) {
      c_.log.warn("failed to set UDP receive buffer size", {{"error", std::strerror(errno)}, {"asked", asked}});
      return;
    }
    int reported = 0;
    socklen_t size = sizeof reported;
    if (::getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &reported, &size) != 0) {
      return;
    }
    // Linux reports twice the size granted (the rest is its bookkeeping).
    const int granted = reported / 2;
    if (granted < asked) {
      c_.log.warn("UDP receive buffer is smaller than asked; a burst may be dropped",
                  {{"asked", asked}, {"granted", granted}});
    }
  }

  // The packets read for one publisher and not yet handed over, in arrival
  // order.
  struct Pending {
    std::shared_ptr<rtp::Publisher> publisher;
    std::vector<rtp::WirePacketPtr> packets;
    std::size_t bytes = 0;  // the datagram bytes of packets
  };

  // Where the datagrams of one SSRC go, looked up once per read.
  struct Route {
    std::uint32_t ssrc = 0;
    bool known = false;          // the SSRC belongs to a channel
    Pending* pending = nullptr;  // null: the datagrams are dropped
  };

  void readLoop(const Context& run, int sock, int wake, const SendFunc& send) {
    std::set<channel::ChannelPtr> fed;
    TaskGroup publishers(run);  // each publisher lives until the read loop ends
    // One receive buffer per slot serves every datagram: a parsed packet
    // holds copies of its bytes, never a view into the buffer. The buffer is
    // left uninitialised: only the pages datagrams land in take memory.
    auto buffer = std::make_unique_for_overwrite<char[]>(kMaxDatagram * kDatagramsPerRead);
    std::array<iovec, kDatagramsPerRead> slots{};
    std::array<mmsghdr, kDatagramsPerRead> messages{};
    for (unsigned i = 0; i < kDatagramsPerRead; ++i) {
      slots[i] = {.iov_base = buffer.get() + i * kMaxDatagram, .iov_len = kMaxDatagram};
    }
    // The packets of each publisher not yet handed over. A publisher that is
    // still busy with its last batch is not waited for while datagrams are
    // queued: its packets wait here, up to kPendingBytes, and go over in one
    // batch once it is free.
    std::vector<Pending> pending;
    std::size_t pending_bytes = 0;
    const auto hand_over = [&](bool wait) {
      for (auto& p : pending) {
        if (p.packets.empty()) {
          continue;
        }
        if (wait) {
          p.publisher->PublishBatch(run, std::exchange(p.packets, {}));
        } else if (!p.publisher->TryPublishBatch(p.packets)) {
          continue;
        }
        pending_bytes -= std::exchange(p.bytes, 0);
      }
    };
    bool failed = false;
    while (!failed) {
      if (run.done()) {
        c_.log.debug("context canceled; exiting read loop");
        break;
      }
      // Datagrams already queued are taken without waiting; the read
      // deadline applies once the queue is empty.
      for (unsigned i = 0; i < kDatagramsPerRead; ++i) {
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &slots[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(sock, messages.data(), kDatagramsPerRead, MSG_DONTWAIT, nullptr);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Packets a busy publisher has not taken yet are offered again every
        // kPendingRetry until it takes them, while the socket is watched for
        // more datagrams.
        if (pending_bytes > 0) {
          hand_over(false);
        }
        const bool retrying = pending_bytes > 0;
        const auto wait = retrying ? kPendingRetry : std::chrono::milliseconds(kReadDeadline);
        pollfd polls[2] = {{.fd = sock, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
        const int ready = ::poll(polls, 2, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) {
          continue;
        }
        if (ready < 0) {
          c_.log.error("failed to set UDP rx deadline", {{"error", std::strerror(errno)}});
          break;
        }
        if (ready == 0 && !retrying) {
          bool running = false;
          {
            core::MutexLock lock(pipelineLock_);
            running = pipelineRunning_;
          }
          if (running) {
            logIfEnabled([&] { c_.log.debug("read from UDP timed out", {{"error", "i/o timeout"}}); });
          }
        }
        continue;  // a datagram, the run's end or the deadline: look again
      }
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        c_.log.error("read from UDP failed with network error", {{"error", std::strerror(errno)}});
        break;
      }
      attempts_ = 0;  // every datagram shortens the next restart delay to the minimum
      std::optional<Route> route;
      for (int i = 0; i < n && !failed; ++i) {
        const std::string_view datagram(static_cast<const char*>(slots[i].iov_base), messages[i].msg_len);
        failed = !takeDatagram(datagram, send, fed, publishers, pending, route, pending_bytes);
      }
      hand_over(pending_bytes >= kPendingBytes);
    }
    publishers.stop();
    for (const auto& ch : fed) {
      ch->SetPublisher(nullptr);
    }
  }

  // One datagram of the read loop: its packet joins its publisher's pending
  // packets. `route` is where the last datagram of this read went: the
  // channel of an SSRC, its publisher and whether it is watched are looked
  // up once per read. False when the loop must end (no publisher could be
  // made).
  bool takeDatagram(std::string_view datagram, const SendFunc& send, std::set<channel::ChannelPtr>& fed,
                    TaskGroup& publishers, std::vector<Pending>& pending, std::optional<Route>& route,
                    std::size_t& pending_bytes) {
    if (datagram.size() == kMaxDatagram) {
      c_.log.warn("received max size UDP packet - possible data loss");
    }
    auto packet = rtp::ParseRTP(datagram);
    if (!packet) {
      c_.log.error("failed to unmarshal RTP packet", {{"error", packet.error()}});
      return true;
    }
    if (!route || route->ssrc != packet->header.ssrc) {
      auto found = findRoute(packet->header.ssrc, send, fed, publishers, pending);
      if (!found) {
        return false;
      }
      route = *found;
    }
    if (!route->known) {
      c_.log.warn("SSRC is not recognized", {{"SSRC", packet->header.ssrc}});
      return true;
    }
    if (route->pending != nullptr) {
      pending_bytes += datagram.size();
      route->pending->bytes += datagram.size();
      route->pending->packets.push_back(std::make_shared<const rtp::WirePacket>(std::move(*packet)));
    }
    return true;
  }

  // Where the datagrams of ssrc go: the pending packets of its channel's
  // publisher (made on the first datagram), or nowhere for an unknown SSRC
  // or a channel nobody watches. None when no publisher could be made.
  std::optional<Route> findRoute(std::uint32_t ssrc, const SendFunc& send, std::set<channel::ChannelPtr>& fed,
                                 TaskGroup& publishers, std::vector<Pending>& pending) {
    auto ch = findChannelBySSRC(ssrc);
    if (ch == nullptr) {
      return Route{.ssrc = ssrc};
    }
    fed.insert(ch);
    auto publisher = ch->Publisher();
    if (publisher == nullptr) {
      std::string name;
      for (const auto& [key, value] : c_.channels) {
        if (value == ch) {
          name = key;
        }
      }
      auto made = rtp::NewPublisher(ch->Topic(), ch->Info.Encoding, send,
                                    {rtp::WithLogger(c_.log.with({{"channel", name}}))});
      if (!made) {
        c_.log.error("failed to build RTP publisher", {{"error", made.error()}});
        return std::nullopt;
      }
      publisher = std::shared_ptr<rtp::Publisher>(std::move(*made));
      ch->SetPublisher(publisher);
      publishers.spawn([publisher](const Context& task) { publisher->Run(task); });
    }
    if (!ch->HasSubscribers()) {
      return Route{.ssrc = ssrc, .known = true};
    }
    auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.publisher == publisher; });
    if (it == pending.end()) {
      it = pending.insert(pending.end(), Pending{.publisher = publisher, .packets = {}, .bytes = 0});
    }
    return Route{.ssrc = ssrc, .known = true, .pending = &*it};
  }

  channel::ChannelPtr findChannelBySSRC(std::uint32_t ssrc) {
    core::MutexLock lock(ssrcLock_);
    if (auto it = c_.ssrcMap.find(ssrc); it != c_.ssrcMap.end()) {
      return it->second;
    }
    // Learning is safe only when there is no other channel the packet could
    // belong to.
    if (c_.ssrcMap.size() == 1 && c_.channels.size() == 1) {
      auto [old, ch] = *c_.ssrcMap.begin();
      c_.ssrcMap.clear();
      c_.ssrcMap.emplace(ssrc, ch);
      c_.log.warn("updated unexpected SSRC", {{"from", old}, {"to", ssrc}});
      return ch;
    }
    return nullptr;
  }

  void processManager(const Context& run, const std::vector<std::string>& tokens) {
    auto out = gst_logging::NewIOWriter(types::NewSuppression(), c_.log.with({{"io", "stdout"}}));
    auto err = gst_logging::NewIOWriter(types::NewSuppression(), c_.log.with({{"io", "stderr"}}));
    out->SetPipelineHealthyCB([err] { err->SetPipelineHealthy(); });
    {
      core::MutexLock lock(monitorLock_);
      stdOut_ = out;
      stdErr_ = err;
    }
    if (auto started = startPipelineWithRetries(run, tokens, out, err); !started) {
      c_.log.error("error starting pipeline", {{"error", started.error()}});
    }
  }

  Status startPipelineWithRetries(const Context& run, const std::vector<std::string>& tokens,
                                  const gst_logging::IOWriterPtr& out, const gst_logging::IOWriterPtr& err) {
    c_.log.debug("started pipeline process manager worker");
    attempts_ = 0;
    struct Reset {
      std::atomic<std::uint32_t>& attempts;
      ~Reset() { attempts = 0; }
    } reset{attempts_};
    while (true) {
      if (run.done()) {
        return Ok();
      }
      if (auto waited = backoffBeforeRetrying(run); !waited) {
        c_.log.error("error backing off before retrying gstreamer pipeline start", {{"error", waited.error()}});
        return Fail(waited.error().wrap("not retrying gstreamer pipeline start"));
      }
      {
        core::MutexLock lock(pipelineLock_);
        ++gstreamerRetryCount_;
      }
      auto running = [this](const std::string& path) -> Status {
        logIfEnabled([&] { c_.log.debug("started gstreamer pipeline", {{"cmdStr", path}}); });
        core::MutexLock lock(pipelineLock_);
        pipelineRunning_ = true;
        return Ok();
      };
      auto ended = [this]() -> Status {
        core::MutexLock lock(pipelineLock_);
        pipelineRunning_ = false;
        return Ok();
      };
      auto executed = executor::Execute(run, tokens, c_.envVariables, running, ended, out, err);
      if (!executed) {
        logIfEnabled([&] { c_.log.error("gstreamer pipeline failed", {{"error", executed.error()}}); });
        continue;
      }
      return Ok();
    }
  }

  Status backoffBeforeRetrying(const Context& run) {
    std::int64_t count = 0;
    {
      core::MutexLock lock(pipelineLock_);
      count = gstreamerRetryCount_;
    }
    if (c_.maxRetries != -1 && count >= c_.maxRetries) {
      return Fail("pipeline maximum retries exceeded");
    }
    if (count <= 0) {
      return Ok();
    }
    const auto delay = BackoffDelay(attempts_.fetch_add(1), c_.maxRetryBackoff);
    logIfEnabled([&] {
      c_.log.info("retrying to start the gstreamer pipeline", {{"try", count}, {"backoff", duration::Format(delay)}});
    });
    if (!run.wait_for(std::chrono::duration_cast<Context::Clock::duration>(delay))) {
      return Fail("context canceled");
    }
    return Ok();
  }

  void runHousekeeping(const Context& run) {
    std::string kind = c_.kind;
    std::string instance = c_.instance;
    if (kind.empty() && instance.empty()) {
      if (auto registry = dependency::FromContext(run)) {
        if (auto name = dependency::GetFromRegistry<types::ComponentName>(*registry)) {
          kind = name->ID();
          instance = name->Name();
        }
      }
    }
    const std::string prefix = kind + "/" + instance + "/" + c_.pipelineName + "/";
    c_.log.debug("started pipeline housekeeping");
    auto ticks = std::make_shared<core::Channel<bool>>(1);
    Ticker ticker(kMeasurePeriod, [ticks] { ticks->try_send(true); });
    Totals totals;
    while (ticks->receive(run)) {
      measure(prefix, totals);
    }
    ticker.stop();
    c_.log.debug("stopped pipeline housekeeping");
  }

  struct Totals {
    std::uint64_t bitrate = 0;
    std::uint32_t framerate = 0;
  };

  void publish(const std::string& key, const instrumentation::Value& value) {
    auto instr = c_.instrumentation();
    if (instr != nullptr) {
      instr->Endpoint(key)->Sync(value);
    }
  }

  void measure(const std::string& prefix, Totals& totals) {
    for (const auto& [name, ch] : c_.channels) {
      const auto now = std::chrono::steady_clock::now();
      const auto elapsed = now - ch->OneHzLastTime;
      ch->OneHzLastTime = now;
      const std::string channel_prefix = prefix + name + "/";
      if (!ch->HasSubscribers()) {
        publish(channel_prefix + "bitrate", std::uint64_t{0});
        publish(channel_prefix + "framerate", std::uint64_t{0});
        continue;
      }
      auto publisher = ch->Publisher();
      if (publisher == nullptr) {
        continue;
      }
      const auto bits = static_cast<std::uint64_t>(std::max<std::int64_t>(publisher->Bytes(), 0)) * 8;
      if (bits < ch->LastBits) {
        ch->LastBits = bits;
        continue;
      }
      const double seconds = std::chrono::duration<double>(elapsed).count();
      // A rate past what the counters hold (a tiny interval) holds at their largest.
      const auto bitrate =
          seconds > 0 ? core::FloatToInt<std::uint64_t>(static_cast<double>(bits - ch->LastBits) / seconds)
                            .value_or(std::numeric_limits<std::uint64_t>::max())
                      : 0;
      const std::uint64_t units = publisher->AccessUnits();
      if (units < ch->LastAccessUnits) {
        ch->LastAccessUnits = units;
        continue;
      }
      const auto framerate =
          seconds > 0 ? core::FloatToInt<std::uint32_t>(static_cast<double>(units - ch->LastAccessUnits) / seconds)
                            .value_or(std::numeric_limits<std::uint32_t>::max())
                      : 0;
      totals.bitrate += bitrate;
      totals.framerate += framerate;
      publish(channel_prefix + "bitrate", bitrate);
      publish(channel_prefix + "framerate", framerate);
      ch->LastBits = bits;
      ch->LastAccessUnits = units;
    }
    std::int64_t count = 0;
    {
      core::MutexLock lock(pipelineLock_);
      count = gstreamerRetryCount_;
    }
    publish(prefix + "retries", count);
    publish(prefix + "bitrate", totals.bitrate);
    publish(prefix + "framerate", totals.framerate);
    totals = {};
  }

  PipelineConfig c_;
  core::Mutex ssrcLock_;  // guards c_.ssrcMap

  core::Mutex pipelineLock_;
  std::int64_t gstreamerRetryCount_ TARVO_GUARDED_BY(pipelineLock_) = 0;
  bool pipelineRunning_ TARVO_GUARDED_BY(pipelineLock_) = false;

  // The back-off's attempt count: reset by every datagram and when a retry
  // loop ends.
  std::atomic<std::uint32_t> attempts_{0};

  core::Mutex monitorLock_;
  gst_logging::IOWriterPtr stdOut_ TARVO_GUARDED_BY(monitorLock_);
  gst_logging::IOWriterPtr stdErr_ TARVO_GUARDED_BY(monitorLock_);
};

// The media type of a channel from its name, else its encoding.
Result<std::string> guessMediaType(const std::string& name, const nlohmann::json& settings) {
  if (name == "video" || name == "audio") {
    return name;
  }
  auto it = settings.find("encoding");
  if (it != settings.end() && it->is_string()) {
    if (*it == "H264") {
      return std::string("video");
    }
    if (*it == "OPUS") {
      return std::string("audio");
    }
  }
  return Fail("encoding is not supported");
}

}  // namespace

std::shared_ptr<Pipeline> NewGstLaunchPipeline(PipelineConfig config) {
  return std::make_shared<gstLaunchPipeline>(std::move(config));
}

std::chrono::nanoseconds BackoffDelay(std::uint32_t k, std::chrono::nanoseconds max) {
  if (max <= std::chrono::nanoseconds::zero()) {
    max = kDefaultMaxBackoff;
  }
  std::chrono::nanoseconds delay = kMinBackoff;
  for (std::uint32_t i = 0; i < k && delay < max; ++i) {
    delay *= 2;
  }
  return std::min(delay, max);
}

Result<channel::Channels> ParseChannelConfig(const nlohmann::json& channels) {
  channel::Channels out;
  if (!channels.is_object()) {
    return out;
  }
  for (const auto& [name, settings] : channels.items()) {
    if (!settings.is_object()) {
      continue;
    }
    auto media = guessMediaType(name, settings);
    if (!media) {
      return Fail(media.error().wrap("failed to get media type"));
    }
    channel::ChannelInfo info;
    if (*media == "video") {
      info.Encoding = "H264";
      info.ClockRate = 90000;
    } else {
      info.Encoding = "OPUS";
      info.ClockRate = 48000;
    }
    info.SSRC = RandomSSRC();
    for (const auto& [key, value] : settings.items()) {
      auto number = [&](auto& field, const char* what) -> Status {
        if (!value.is_number()) {
          return Fail("invalid {} value; must be a number", what);
        }
        field = Narrow<std::remove_reference_t<decltype(field)>>(value.get<double>());
        return Ok();
      };
      Status applied = Ok();
      if (key == "encoding") {
        if (!value.is_string()) {
          return Fail("invalid encoding value; must be a string");
        }
        info.Encoding = value.get<std::string>();
      } else if (key == "framerate") {
        if (!value.is_string()) {
          return Fail("invalid framerate value; must be a string");
        }
        info.Framerate = value.get<std::string>();
      } else if (key == "bitrate") {
        applied = number(info.Bitrate, "bitrate");
      } else if (key == "clockRate") {
        applied = number(info.ClockRate, "clockRate");
      } else if (key == "payloadType") {
        applied = number(info.PayloadType, "payloadType");
      } else if (key == "ssrc") {
        applied = number(info.SSRC, "ssrc");
      } else if (key == "height") {
        applied = number(info.Height, "height");
      } else if (key == "width") {
        applied = number(info.Width, "width");
      } else {
        info.Other[key] = value;
      }
      if (!applied) {
        return Fail(applied.error());
      }
    }
    out.emplace(name, std::make_shared<channel::Channel>(std::move(info)));
  }
  return out;
}

}  // namespace tarvo::kinds::gstreamer
