/*
 * Turns endpoint configurations into running byte channels over serial lines, TCP, UDP, UDP
 * broadcast or a stream the caller supplies. An init() checks its address, opens the device or
 * socket and returns an Endpoint that is either one channel with Read and Write or an accepter
 * that hands out a stream per peer. The TCP and UDP clients run a background task that dials,
 * reads and redials, and passes chunks to Read through a handoff; the other kinds do their I/O on
 * the caller's task. When a server's listener or the broadcast socket fails, the pending Accept or
 * Read is held until Close and then answers errorTerminated, so a caller sees one ending only. TCP
 * server streams share a table of places that limits how many are open and decides which one gives
 * way.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/backoff.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/retry.h"
#include "corelib/core/task.h"
#include "corelib/devio/devio.h"
#include "corelib/devio/net.h"
#include "corelib/devio/serial.h"
#include "corelib/devio/stream.h"
#include "mavwire/transport/handoff.h"
#include "mavwire/transport/transport.h"
#include "mavwire/transport/udp_listener.h"

namespace tarvo::mavwire::transport {

// Tells the end of the endpoint from a failure of its I/O: callers test for it with is() instead
// of comparing texts.
const ErrorKind errorTerminated("terminated");

namespace {

// The most the client's task reads from its connection and hands over in one go; a caller with a
// smaller buffer gets such a chunk over several Reads.
constexpr std::size_t kClientReadBuffer = 512;
// As the UDP listener receives: a MAVLink frame is at most 280 bytes.
constexpr std::size_t kBroadcastReadBuffer = 2048;

// A devio stream with the Conn face.
class DevioConn final : public Conn {
 public:
  explicit DevioConn(std::unique_ptr<devio::Stream> stream) : stream_(std::move(stream)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return stream_->Read(buffer); }
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return stream_->Write(data); }
  Status Close() override { return stream_->Close(); }
  // Ok is the only answer here, so the failure branches in netTimedConn can be taken only with
  // another kind of Conn.
  Status SetReadDeadline(devio::Deadline deadline) override {
    stream_->SetReadDeadline(deadline);
    return Ok();
  }
  Status SetWriteDeadline(devio::Deadline deadline) override {
    stream_->SetWriteDeadline(deadline);
    return Ok();
  }
  std::string RemoteAddr() const override { return stream_->RemoteAddress(); }

 private:
  std::unique_ptr<devio::Stream> stream_;
};

// A stream whose first Close is passed on and every later one does nothing.
class OnceClosed {
 public:
  // exchange sets the flag and returns its old value in one step, so of several tasks closing at
  // the same moment exactly one gets true.
  bool First() { return !closed_.exchange(true); }

 private:
  std::atomic<bool> closed_{false};
};

// Serial and custom endpoints: the stream's own read, write and close.
template <class ConfT>
class StreamEndpoint final : public endpointChannelSingle {
 public:
  StreamEndpoint(ConfT conf, std::shared_ptr<ByteStream> stream, std::string label)
      : conf_(std::move(conf)), stream_(std::move(stream)), label_(std::move(label)) {}
  // The stream is shared and may outlive the endpoint when the caller keeps a pointer to it, so it
  // is closed here rather than left to its own destructor.
  ~StreamEndpoint() override { (void)Close(); }
  const EndpointConf& Conf() const override { return conf_; }
  std::string Label() const override { return label_; }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return stream_->Read(buffer); }
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return stream_->Write(data); }
  // A custom endpoint may come without a stream: nothing to close then.
  Status Close() override { return closed_.First() && stream_ ? stream_->Close() : Ok(); }

 private:
  ConfT conf_;
  std::shared_ptr<ByteStream> stream_;
  std::string label_;
  OnceClosed closed_;
};

// devio's serial stream as a ByteStream.
class SerialStream final : public ByteStream {
 public:
  explicit SerialStream(std::unique_ptr<devio::Stream> stream) : stream_(std::move(stream)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return stream_->Read(buffer); }
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return stream_->Write(data); }
  Status Close() override { return stream_->Close(); }

 private:
  std::unique_ptr<devio::Stream> stream_;
};

// The TCP and UDP client: one task dials, reads and hands each chunk to
// Read, and redials when the connection is lost (at once) or the dial failed
// (after the pause); every wait of it ends with Close.
class endpointClient final : public endpointChannelSingle {
 public:
  // The configuration is stored as its concrete type behind a base pointer, so one class that is
  // no template serves both clients and Conf() can still be cast back to the real type.
  template <class ConfT>
  endpointClient(const ConfT& conf, bool isUdp)
      : conf_(std::make_unique<ConfT>(conf)), address_(conf.Address), isUdp_(isUdp), options_(conf.Options) {}
  ~endpointClient() override {
    (void)Close();
    // Stopping comes after Close, so that a task still dialling, pausing or handing over a chunk
    // has been told to end before it is joined.
    tasks_.stop();
  }

  // Apart from the constructor so that a failed spawn can be reported by init(). The task captures
  // this, so the object must not move or be destroyed without the destructor's stop().
  Status Start() {
    return tasks_.spawn(isUdp_ ? "mav-udp-client" : "mav-tcp-client", [this](const Context& ctx) { Run(ctx); });
  }

  const EndpointConf& Conf() const override { return *conf_; }
  std::string Label() const override { return std::string(isUdp_ ? "udp:" : "tcp:") + address_; }

  // Waits without a deadline, across lost connections too: silence is noticed by the task, whose
  // own read times out and leads to a redial. With kNoDeadline, timed_out tells nothing and is not
  // looked at.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    bool timed_out = false;
    return readChan_.Take(buffer, devio::kNoDeadline, timed_out);
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::shared_ptr<netTimedConn> writer;
    {
      // Only the pointer is copied under the lock. The copy shares ownership, so the connection
      // outlives this write even if the task drops it meanwhile.
      core::MutexLock lock(writerMutex_);
      writer = writer_;
    }
    // Null between connections. The data is refused, not queued for the next connection, so a
    // caller that needs it sent must write it again.
    if (writer == nullptr) {
      return Fail("disconnected");
    }
    // Written outside the lock: the task's Close of a lost connection ends
    // this write at once instead of waiting behind it.
    return writer->Write(data);
  }

  // Does not join the task, which the destructor does. Closing the handoff as well releases a Read
  // that waits for a chunk.
  Status Close() override {
    tasks_.cancel();
    readChan_.Close();
    return Ok();
  }

 private:
  // Each turn of the outer loop is one connection: dial until it succeeds, publish it for Write,
  // pump reads into the handoff until one fails, withdraw it and close it.
  void Run(const Context& ctx) {
    std::array<std::uint8_t, kClientReadBuffer> buffer{};
    // Every failed dial is tried again after the same wait.
    core::Backoff redial(options_.redial_wait, options_.redial_wait);
    while (!ctx.done()) {
      auto dialled = core::Retry(
          ctx, redial,
          [&](const Context& attempt) {
            return isUdp_ ? devio::DialUDP(attempt, address_, devio::Family::kIPv4)
                          : devio::DialTCP(attempt, address_, devio::Family::kIPv4, options_.dial_timeout);
          },
          nullptr);
      // Coming back without a connection ends the task for good: the handoff is closed below and
      // nothing dials again.
      if (!dialled) {
        break;
      }
      auto conn = std::make_shared<netTimedConn>(StreamConn(std::move(*dialled)), options_.timed);
      {
        core::MutexLock lock(writerMutex_);
        writer_ = conn;
      }
      while (true) {
        // Each Read sets a new deadline, so a peer silent for read_timeout counts as lost just
        // like one that hung up. With 200 ms, a link that carries nothing is redialled after 200
        // ms.
        auto n = conn->Read(buffer);
        // A refused Give leaves the inner loop as a failed read does; the outer loop's look at ctx
        // then decides whether to dial again.
        if (!n || !readChan_.Give(ctx, std::span<const std::uint8_t>(buffer).first(*n))) {
          break;
        }
      }
      {
        // Withdrawn before it is closed, so that new Writes answer "disconnected" instead of
        // meeting a closed connection. A Write that already holds the pointer is ended by the
        // Close below.
        core::MutexLock lock(writerMutex_);
        writer_.reset();
      }
      (void)conn->Close();
    }
    // Reached on each way out of the loop, so that a Read cannot go on waiting for a task that has
    // gone.
    readChan_.Close();
  }

  std::unique_ptr<EndpointConf> conf_;
  std::string address_;
  bool isUdp_;
  ClientOptions options_;
  detail::Handoff readChan_;
  core::Mutex writerMutex_;
  std::shared_ptr<netTimedConn> writer_ TARVO_GUARDED_BY(writerMutex_);
  core::TaskGroup tasks_;  // last: its task is joined before the rest goes
};

// One accepted TCP connection's place: its standing, and its stream to end
// when it gives way.
struct TcpPlace {
  // Set by the first valid frame and not cleared again. This and last are atomic because the
  // stream's owner writes them without the lock while a newcomer reads them in TakePlace; relaxed
  // order is enough, as they publish no other data.
  std::atomic<bool> proven{false};
  // A number from TcpPlaces::clock, not a time; the smaller it is, the longer the stream has been
  // idle.
  std::atomic<std::uint64_t> last{0};
  // Guarded by the server's lock (TcpPlaces::mu).
  ByteStream* stream = nullptr;  // while held
  // Set by the newcomer that takes the place. From then on the record is no longer in held, but it
  // still counts until its owner closes the stream.
  bool givenUp = false;
};

// The places of a TCP server's connections (places.h), shared with its
// streams; the UDP listener keeps those of its senders itself.
struct TcpPlaces {
  TcpPlaces(std::size_t max, std::string address) : places(max, std::move(address)) {}
  // The stamp of one more activity, later than every one before.
  std::uint64_t Stamp() { return clock.fetch_add(1, std::memory_order_relaxed) + 1; }

  core::Mutex mu;
  detail::Places places TARVO_GUARDED_BY(mu);
  // The places a newcomer may still take. One given up is erased at once, although its stream is
  // not closed by its owner yet.
  std::vector<std::shared_ptr<TcpPlace>> held TARVO_GUARDED_BY(mu);
  // Counts activities instead of measuring time, so no two stamps tie. The first stamp is 1, so 0
  // means not stamped yet.
  std::atomic<std::uint64_t> clock{0};
};

// An accepted stream: a timed connection that, on a TCP server, holds a
// place while it is open and gives it back when it is closed or dropped.
class ServerStream final : public ByteStream {
 public:
  ServerStream(std::unique_ptr<Conn> conn, TimedConnOptions options, std::shared_ptr<TcpPlaces> places)
      : conn_(std::move(conn), options), places_(std::move(places)) {
    if (places_) {
      // The record is made here but counts for nothing until TakePlace puts it into held.
      place_ = std::make_shared<TcpPlace>();
      place_->stream = &conn_;
      // Being accepted counts as activity, so a new stream does not start out as the idlest one.
      place_->last.store(places_->Stamp(), std::memory_order_relaxed);
    }
  }
  // An owner that merely drops the stream gives its place back too.
  ~ServerStream() override { (void)Close(); }

  // Gives this stream a place (see places.h); false when there is no room.
  bool TakePlace() {
    // Held over the choice and the closing of the victim. The victim's own Close needs this lock
    // to clear its stream pointer, so the pointer followed below cannot dangle.
    core::MutexLock lock(places_->mu);
    const auto standing = [](const std::shared_ptr<TcpPlace>& p) {
      return detail::Standing{p->proven.load(std::memory_order_relaxed), p->last.load(std::memory_order_relaxed)};
    };
    // Three answers are possible: nothing when the newcomer is refused, end() when a place is
    // free, and otherwise the position of the one that gives way. With two places, one proven and
    // one not, a third connection gets the position of the unproven one.
    const auto room = places_->places.MakeRoom(places_->held, standing);
    if (!room) {
      return false;
    }
    if (*room != places_->held.end()) {
      // Copied out of the vector because the erase below destroys the entry, while its stream is
      // still needed afterwards.
      const auto victim = **room;
      victim->givenUp = true;
      places_->held.erase(*room);
      // Its reader's Read ends at once; its owner closes it then.
      (void)victim->stream->Close();
    }
    places_->held.push_back(place_);
    return true;
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    auto n = conn_.Read(buffer);
    // Only received bytes count as activity. A timeout, an empty read or a Write leaves the stamp
    // alone, so a peer that is merely written to grows idle.
    if (place_ && n && *n > 0) {
      place_->last.store(places_->Stamp(), std::memory_order_relaxed);
    }
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return conn_.Write(data); }
  void NoteValidFrame() override {
    if (place_) {
      place_->proven.store(true, std::memory_order_relaxed);
    }
    conn_.NoteValidFrame();
  }
  Status Close() override {
    if (!closed_.First()) {
      return Ok();
    }
    bool given_up = false;
    // Null on a UDP server, where there is no place to give back.
    if (place_) {
      core::MutexLock lock(places_->mu);
      given_up = place_->givenUp;
      // A place given up has already left held, so it is reported by its flag; looking for it in
      // the vector would find nothing and it would stay counted.
      if (given_up) {
        places_->places.Closed(true);
      } else if (std::erase(places_->held, place_) > 0) {
        // Depends on the erase having found the record: a stream that TakePlace refused was not in
        // held and must not free a place it did not have.
        places_->places.Closed(false);
      }
      // Cleared under the lock and before conn_ goes away, since a newcomer closes its victim
      // through this pointer.
      place_->stream = nullptr;
    }
    auto closed = conn_.Close();
    // A stream that gave way was closed then.
    return given_up ? Ok() : closed;
  }

 private:
  netTimedConn conn_;
  std::shared_ptr<TcpPlaces> places_;  // null on a UDP server
  std::shared_ptr<TcpPlace> place_;
  OnceClosed closed_;
};

// The TCP and UDP servers: Accept runs on the caller's task.
template <class ConfT, class Listener>
class endpointServer final : public endpointChannelAccepter {
 public:
  endpointServer(ConfT conf, std::unique_ptr<Listener> listener, bool isUdp)
      : conf_(std::move(conf)), listener_(std::move(listener)), isUdp_(isUdp) {
    // Parks an Accept whose listener has failed; stop_, called by Close, releases it.
    std::tie(terminate_, stop_) = WithCancel(Context::Background());
    if (!isUdp_) {
      places_ = std::make_shared<TcpPlaces>(conf_.Options.max_streams, conf_.Address);
    }
  }
  ~endpointServer() override { (void)Close(); }

  const EndpointConf& Conf() const override { return conf_; }

  // Returns only connections that got a place. A refused one is closed when its stream is
  // destroyed at the end of the turn, and the loop waits for the next, so the caller does not
  // learn of it.
  Result<AcceptedStream> Accept() override {
    while (true) {
      auto next = AcceptConn();
      if (!next) {
        // A listener that failed ends accepting; the streams already
        // accepted go on until they end or are closed.
        terminate_.wait();
        return Fail(errorTerminated);
      }
      auto& [remote, conn] = *next;
      // The stream shares places_ with the server, so it can still give its place back after the
      // server itself is destroyed.
      auto stream = std::make_unique<ServerStream>(std::move(conn), conf_.Options.timed, places_);
      // The UDP listener bounds its senders itself: a new one it hands out
      // has a place.
      if (places_ && !stream->TakePlace()) {
        continue;  // closed as it goes
      }
      AcceptedStream accepted;
      accepted.label = std::string(isUdp_ ? "udp:" : "tcp:") + remote;
      accepted.stream = std::move(stream);
      return accepted;
    }
  }

  void AdmitOnly(std::function<bool(std::span<const std::uint8_t>)> holds_frame) override {
    // A TCP listener hands over connections before any byte is read, so there the filter is
    // dropped without effect.
    if constexpr (std::is_same_v<Listener, udpListener>) {
      listener_->AdmitOnly(std::move(holds_frame));
    }
  }

  Status Close() override {
    // Releases an Accept that waits on a failed listener; closing the listener below ends one that
    // is still waiting inside it.
    stop_();
    if (!closed_.First()) {
      return Ok();
    }
    (void)listener_->Close();
    return Ok();
  }

 private:
  Result<std::pair<std::string, std::unique_ptr<Conn>>> AcceptConn() {
    auto next = listener_->Accept();
    if (!next) {
      return Fail(next.error());
    }
    // devio's listener gives the peer's address beside the stream, while the UDP listener gives a
    // Conn that knows its own remote address.
    if constexpr (std::is_same_v<Listener, devio::Listener>) {
      return std::pair<std::string, std::unique_ptr<Conn>>(next->peer, StreamConn(std::move(next->stream)));
    } else {
      // Read before the return statement, which moves the Conn away and leaves *next empty.
      std::string remote = (*next)->RemoteAddr();
      return std::pair<std::string, std::unique_ptr<Conn>>(std::move(remote), std::move(*next));
    }
  }

  ConfT conf_;
  std::unique_ptr<Listener> listener_;
  bool isUdp_;
  Context terminate_;
  CancelFunc stop_;
  OnceClosed closed_;
  std::shared_ptr<TcpPlaces> places_;  // a TCP server's
};

// One socket sends to the broadcast address and receives from whoever answers. The datagrams join
// into a single byte stream in which the senders are not told apart.
class endpointUdpBroadcast final : public endpointChannelSingle {
 public:
  endpointUdpBroadcast(EndpointUdpBroadcast conf, std::unique_ptr<devio::PacketConn> packetConn,
                       std::string broadcastAddr)
      : conf_(std::move(conf)), packetConn_(std::move(packetConn)), broadcastAddr_(std::move(broadcastAddr)) {
    std::tie(terminate_, stop_) = WithCancel(Context::Background());
  }
  ~endpointUdpBroadcast() override { (void)Close(); }

  const EndpointConf& Conf() const override { return conf_; }
  std::string Label() const override { return "udp:" + conf_.BroadcastAddress; }

  // Read by one task at a time. A datagram longer than buffer is carried
  // over to the next Reads, so that the byte stream stays whole.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (carried_.empty()) {
      auto datagram = packetConn_->ReadFrom(received_);
      // The failure itself is not reported: the reader is held here until Close, then told
      // errorTerminated, so it does not spin on a broken socket.
      if (!datagram) {
        terminate_.wait();
        return Fail(errorTerminated);
      }
      // A view into received_, not a copy. That works because the next datagram is received only
      // once this view is used up.
      carried_ = std::span<const std::uint8_t>(received_).first(datagram->size);
      // An empty datagram gives 0 bytes without an error, so 0 does not mean the end here.
      if (carried_.empty()) {
        return 0;
      }
    }
    // A 700-byte datagram read with 256-byte buffers comes as 256, 256 and 188 bytes.
    const std::size_t n = std::min(buffer.size(), carried_.size());
    std::copy_n(carried_.begin(), n, buffer.begin());
    carried_ = carried_.subspan(n);
    return n;
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    // The deadline belongs to the socket, not to one send, so setting it and sending must stay
    // together when several tasks write.
    core::MutexLock lock(writeMutex_);
    packetConn_->SetWriteDeadline(std::chrono::steady_clock::now() + conf_.write_timeout);
    return packetConn_->WriteTo(data, broadcastAddr_);
  }

  Status Close() override {
    stop_();
    if (closed_.First()) {
      (void)packetConn_->Close();
    }
    return Ok();
  }

 private:
  EndpointUdpBroadcast conf_;
  std::unique_ptr<devio::PacketConn> packetConn_;
  std::string broadcastAddr_;
  std::array<std::uint8_t, kBroadcastReadBuffer> received_{};
  std::span<const std::uint8_t> carried_;  // what the last datagram left
  core::Mutex writeMutex_;
  Context terminate_;
  CancelFunc stop_;
  OnceClosed closed_;
};

// The host as an IPv4 address, the IPv6-mapped form included.
std::optional<std::array<std::uint8_t, 4>> IPv4Of(const std::string& host) {
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, host.c_str(), v4.data()) == 1) {
    return v4;
  }
  // The mapped form is ten zero bytes, two of 0xff and then the four IPv4 bytes. Other IPv6
  // addresses and host names give nullopt; no name is looked up.
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, host.c_str(), v6.data()) == 1 &&
      std::all_of(v6.begin(), v6.begin() + 10, [](std::uint8_t b) { return b == 0; }) && v6[10] == 0xff &&
      v6[11] == 0xff) {
    std::copy(v6.begin() + 12, v6.end(), v4.begin());
    return v4;
  }
  return std::nullopt;
}

std::string Dotted(const std::array<std::uint8_t, 4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

}  // namespace

std::unique_ptr<Conn> StreamConn(std::unique_ptr<devio::Stream> stream) {
  return std::make_unique<DevioConn>(std::move(stream));
}

netTimedConn::netTimedConn(std::unique_ptr<Conn> conn, TimedConnOptions options)
    : conn_(std::move(conn)), options_(options) {}

Result<std::size_t> netTimedConn::Read(std::span<std::uint8_t> buffer) {
  // Set again for each call, so read_timeout limits one silence and not the life of the
  // connection. If it cannot be set, the read is not tried, since it might then wait without end.
  if (auto set = conn_->SetReadDeadline(std::chrono::steady_clock::now() + options_.read_timeout); !set) {
    return Fail(set.error());
  }
  return conn_->Read(buffer);
}

Result<std::size_t> netTimedConn::Write(std::span<const std::uint8_t> data) {
  if (auto set = conn_->SetWriteDeadline(std::chrono::steady_clock::now() + options_.write_timeout); !set) {
    return Fail(set.error());
  }
  return conn_->Write(data);
}

Status netTimedConn::Close() { return conn_->Close(); }

Result<std::size_t> NullEndpoint::Read(std::span<std::uint8_t> /*buffer*/) { return 0; }

// Drops the data and reports 0 bytes written, not data.size(), without an error.
Result<std::size_t> NullEndpoint::Write(std::span<const std::uint8_t> /*data*/) { return 0; }

Status NullEndpoint::Close() {
  readChan.close();
  return Ok();
}

// Checks the form only: either part may be empty, and whether the port is a number is left to
// whoever uses it.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto end = address.find(']');
    // The size is tested before the index, so an address that ends with its bracket is refused
    // rather than read past its end.
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') {
      return std::nullopt;
    }
    // In "[::1]:14550" the closing bracket is at 4, so the host is the three characters from 1 and
    // the port starts at 6.
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
  } else {
    // Splits at the last colon; an earlier one stays in the host and is refused below. "a:b:c"
    // would give the host "a:b", so IPv6 hosts need brackets.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find_first_of(":[]") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair<std::string, std::string>(host, port);
}

std::optional<std::string> ipByBroadcastIp(const std::vector<devio::Interface>& interfaces,
                                           const std::array<std::uint8_t, 4>& broadcast) {
  for (const auto& interface : interfaces) {
    for (const auto& address : interface.addresses) {
      // The loop below indexes four mask bytes, so an entry with a missing or longer mask must be
      // skipped here.
      if (!address.ipv4 || address.mask.size() != 4) {
        continue;
      }
      auto ip = IPv4Of(address.ip);
      if (!ip) {
        continue;
      }
      bool matches = true;
      for (std::size_t i = 0; i < 4; ++i) {
        // The broadcast address has all host bits set: with mask byte 0, 20 | 255 is 255; with
        // mask byte 255, 7 | 0 is 7. The cast matters because ~ works on int: uncast, the second
        // case is 7 | -256, or -249, which equals no byte.
        matches = matches && static_cast<std::uint8_t>((*ip)[i] | ~address.mask[i]) == broadcast[i];
      }
      if (matches) {
        return Dotted(*ip);
      }
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<Endpoint>> EndpointSerial::init() const {
  // Static because compiling a regex is costly; its initialization is thread-safe.
  static const std::regex pattern{std::string(kSerialAddressPattern)};
  std::smatch match;
  if (!std::regex_match(Address, match, pattern)) {
    return Fail("invalid address");
  }
  const std::string baud_text = match[2].str();
  unsigned baud = std::numeric_limits<unsigned>::max();  // too many digits: refused as a rate
  // On overflow from_chars leaves its target unchanged, so baud keeps the maximum set above and
  // the result need not be looked at.
  std::from_chars(baud_text.data(), baud_text.data() + baud_text.size(), baud);
  devio::SerialConfig config{.path = match[1].str(), .baud = baud};
  auto port = devio::OpenSerial(Context::Background(), config);
  if (!port) {
    return Fail(port.error());
  }
  return std::unique_ptr<Endpoint>(std::make_unique<StreamEndpoint<EndpointSerial>>(*this, std::make_shared<SerialStream>(std::move(*port)),
                                                          "serial"));
}

namespace {

// Succeeds before anything is connected: a peer that cannot be reached is no error here but keeps
// the task redialling. Only a malformed address or a task that cannot start fails.
template <class ConfT>
Result<std::unique_ptr<Endpoint>> InitClient(const ConfT& conf, bool isUdp) {
  if (!SplitHostPort(conf.Address)) {
    return Fail("invalid address");
  }
  auto client = std::make_unique<endpointClient>(conf, isUdp);
  if (auto started = client->Start(); !started) {
    return Fail(started.error());
  }
  return std::unique_ptr<Endpoint>(std::move(client));
}

}  // namespace

Result<std::unique_ptr<Endpoint>> EndpointTcpClient::init() const { return InitClient(*this, false); }

Result<std::unique_ptr<Endpoint>> EndpointUdpClient::init() const { return InitClient(*this, true); }

Result<std::unique_ptr<Endpoint>> EndpointTcpServer::init() const {
  if (!SplitHostPort(Address)) {
    return Fail("invalid address");
  }
  // Opened here and not on the first Accept, so a port already in use is reported by init()
  // itself.
  auto listener = devio::ListenTCP(Context::Background(), Address, devio::Family::kIPv4);
  if (!listener) {
    return Fail(listener.error());
  }
  return std::unique_ptr<Endpoint>(std::make_unique<endpointServer<EndpointTcpServer, devio::Listener>>(*this, std::move(*listener), false));
}

Result<std::unique_ptr<Endpoint>> EndpointUdpServer::init() const {
  if (!SplitHostPort(Address)) {
    return Fail("invalid address");
  }
  // The limit on streams goes to the listener, which counts its senders; endpointServer builds its
  // own table only for TCP.
  auto listener = udpListener::newUdpListener(Address, UdpListenerOptions{.max_conns = Options.max_streams});
  if (!listener) {
    return Fail(listener.error());
  }
  return std::unique_ptr<Endpoint>(std::make_unique<endpointServer<EndpointUdpServer, udpListener>>(*this, std::move(*listener), true));
}

Result<std::unique_ptr<Endpoint>> EndpointUdpBroadcast::init() const {
  auto destination = SplitHostPort(BroadcastAddress);
  if (!destination) {
    return Fail("invalid broadcast address");
  }
  // Must be a literal IPv4 address, because its bytes are compared with those of the interfaces.
  auto broadcast = IPv4Of(destination->first);
  if (!broadcast) {
    return Fail("invalid IP");
  }
  std::string local;
  if (LocalAddress.empty()) {
    auto interfaces = devio::InterfaceAddresses();
    std::optional<std::string> ip;
    // A failure to list the interfaces is not told apart from finding no match: both end in the
    // error below.
    if (interfaces) {
      ip = ipByBroadcastIp(*interfaces, *broadcast);
    }
    if (!ip) {
      return Fail("cannot find local address associated with given broadcast address");
    }
    // Binds the destination's own port, so answers sent back to the sender arrive on the port the
    // peers already use.
    local = *ip + ":" + destination->second;
  } else {
    if (!SplitHostPort(LocalAddress)) {
      return Fail("invalid local address");
    }
    local = LocalAddress;
  }
  // The destination port read as a decimal number, as a dial reads it.
  auto port = devio::ParseAddress("0.0.0.0:" + destination->second);
  if (!port) {
    return Fail(port.error());
  }
  // Without the broadcast option the system refuses to send to a broadcast address.
  auto socket = devio::ListenUDP(Context::Background(), local, devio::Family::kIPv4, {.broadcast = true});
  if (!socket) {
    return Fail(socket.error());
  }
  return std::unique_ptr<Endpoint>(std::make_unique<endpointUdpBroadcast>(*this, std::move(*socket),
                                                Dotted(*broadcast) + ":" + std::to_string(port->port)));
}

Result<std::unique_ptr<Endpoint>> EndpointCustom::init() const {
  // Nothing is opened or checked: the caller's stream is shared, and the endpoint's Close closes
  // it.
  return std::unique_ptr<Endpoint>(std::make_unique<StreamEndpoint<EndpointCustom>>(*this, ReadWriteCloser, "custom"));
}

}  // namespace tarvo::mavwire::transport
