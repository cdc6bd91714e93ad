/*
 * Turns the datagrams of one bound IPv4 socket into a stream per sender. A single reader task
 * loops in Run and passes each datagram to Deliver, which finds or creates the sender's state
 * under readMutex and then, with the lock released, hands a new one to Accept and the bytes to
 * Read. Connection and listener objects are thin handles on shared state, so a connection outlives
 * its listener. Each Close updates the bookkeeping and then asks whether the socket can go too.
 */
#include "mavwire/transport/udp_listener.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/core/context.h"
#include "corelib/devio/devio.h"
#include "corelib/devio/net.h"

namespace tarvo::mavwire::transport {

const ErrorKind udpErrorTimeout("timeout");

bool IsTimeout(const Error& error) { return error.is(udpErrorTimeout) || error.is(devio::ErrTimeout); }

namespace {

constexpr std::size_t kReceiveBuffer = 2048;
// What of a sender not admitted yet is kept: a MAVLink frame is at most 280
// bytes, so one that the end of its datagram cut short starts in the last
// 279.
constexpr std::size_t kTail = 279;

// Deadlines are stored as integer ticks so that they fit an atomic; the initial 0 reads back as
// the clock's epoch.
std::int64_t ToTicks(devio::Deadline deadline) { return deadline.time_since_epoch().count(); }
devio::Deadline FromTicks(std::int64_t ticks) { return devio::Deadline(devio::Deadline::duration(ticks)); }

// The sender's key from its "a.b.c.d:port"; nothing for another form.
std::optional<udpListenerConnIndex> IndexOf(std::string_view from) {
  auto parsed = devio::ParseAddress(from);
  if (!parsed) {
    return std::nullopt;
  }
  udpListenerConnIndex index;
  // inet_pton accepts nothing but a dotted IPv4 address, so a host name or an IPv6 text ends here;
  // the four bytes are stored in network order.
  if (::inet_pton(AF_INET, parsed->host.c_str(), index.IP.data()) != 1) {
    return std::nullopt;
  }
  index.Port = parsed->port;
  return index;
}

}  // namespace

namespace detail {

// Places is given packetConn's address, not conn's, as conn is already moved from; this relies on
// packetConn being declared before places.
UdpListenerState::UdpListenerState(std::unique_ptr<devio::PacketConn> conn, UdpListenerOptions opts)
    : packetConn(std::move(conn)), options(opts), places(opts.max_conns, packetConn->Address()) {
  // The longest tail and a full buffer, 279 + 2048 = 2327 bytes, so Admits never has to reallocate
  // it.
  joined.reserve(kTail + kReceiveBuffer);
}

// Runs before any member is destroyed: closing the socket here lets the reader's ReadFrom return,
// so that destroying tasks can join it.
UdpListenerState::~UdpListenerState() {
  core::MutexLock lock(readMutex);
  if (!socketClosed) {
    socketClosed = true;
    (void)packetConn->Close();
  }
}

void UdpListenerState::CloseSocketIfDone() {
  // Connections whose place was taken have left conns but can still write through the socket, so
  // they are counted separately.
  if (closed && conns.empty() && places.GivenUpOpen() == 0 && !socketClosed) {
    socketClosed = true;
    (void)packetConn->Close();
  }
}

bool UdpListenerState::Admits(const udpListenerConnIndex& index, std::span<const std::uint8_t> bytes,
                              std::span<const std::uint8_t>& first) {
  first = bytes;
  if (!holdsFrame) {
    return true;
  }
  auto it = unadmitted.find(index);
  if (it != unadmitted.end()) {
    // first then points into joined, not into the map entry, so it stays valid after the erase
    // below and after the lock is released.
    joined.assign(it->second.tail.begin(), it->second.tail.end());
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    first = joined;
  }
  if (holdsFrame(first)) {
    if (it != unadmitted.end()) {
      unadmitted.erase(it);
    }
    return true;
  }
  if (it == unadmitted.end()) {
    // Without this, the empty map would count as full below and the erase would be given its end
    // iterator.
    if (options.max_conns == 0) {
      return false;
    }
    if (unadmitted.size() >= options.max_conns) {
      // The sender heard from longest ago makes room.
      unadmitted.erase(std::ranges::min_element(unadmitted, {}, [](const auto& u) { return u.second.lastDatagram; }));
    }
    it = unadmitted.emplace(index, UdpUnadmitted{}).first;
  }
  // Keeps the end of everything seen so far, not just of this datagram: a 279-byte tail and 100
  // new bytes leave the last 279 of 379, while 3 and 4 leave all 7, so a frame may build up over
  // several datagrams.
  it->second.tail.assign(first.end() - static_cast<std::ptrdiff_t>(std::min(first.size(), kTail)), first.end());
  it->second.lastDatagram = datagrams;
  return false;
}

void UdpListenerState::Run(const Context& ctx) {
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  while (!ctx.done()) {
    auto datagram = packetConn->ReadFrom(buffer);
    if (!datagram) {
      return;  // the socket is closed, or failed: nothing more is delivered
    }
    if (!Deliver(ctx, *datagram, std::span<const std::uint8_t>(buffer).first(datagram->size))) {
      return;
    }
  }
}

// True means go on with the next datagram, even when this one was dropped; false is returned once
// ctx is done.
bool UdpListenerState::Deliver(const Context& ctx, const devio::Datagram& datagram,
                               std::span<const std::uint8_t> bytes) {
  const auto index = IndexOf(datagram.from);
  if (!index) {
    return true;
  }
  std::shared_ptr<UdpConnState> conn;
  bool fresh = false;
  std::span<const std::uint8_t> first = bytes;  // what the connection reads now
  {
    core::MutexLock lock(readMutex);
    ++datagrams;
    if (auto it = conns.find(*index); it != conns.end()) {
      conn = it->second;
    } else {
      // The check comes before MakeRoom, so a sender that fails it can't cost another its place.
      if (closed || !Admits(*index, bytes, first)) {
        return true;
      }
      const auto standing = [](const auto& entry) {
        return Standing{entry.second->validFrame.load(std::memory_order_relaxed), entry.second->lastDatagram};
      };
      // No value means no place can be had; conns.end() means one is free; any other iterator is
      // the connection to give up.
      const auto room = places.MakeRoom(conns, standing);
      if (!room) {
        return true;
      }
      if (*room != conns.end()) {
        const auto victim = (*room)->second;
        // Marked before it leaves the map, so that its owner's Close later settles it as a place
        // given up.
        victim->evicted = true;
        conns.erase(*room);
        victim->readChan.Close();
      }
      conn = std::make_shared<UdpConnState>();
      conn->index = *index;
      conn->addr = datagram.from;
      // Admitted by the check: what it sent holds a valid frame.
      conn->validFrame.store(static_cast<bool>(holdsFrame), std::memory_order_relaxed);
      conns.emplace(*index, conn);
      fresh = true;
    }
    conn->lastDatagram = datagrams;
  }
  // The hand-offs wait without the lock: this task alone delivers, one
  // datagram at a time, and a Close must not wait for a Read that never
  // comes. Each gives up when its side is closed.
  if (fresh && !acceptChan.send(ctx, conn)) {
    core::MutexLock lock(readMutex);
    // The listener's Close may have found this entry still in conns and left the socket open;
    // removing it and asking again closes the socket, whichever of the two comes last.
    if (auto it = conns.find(*index); it != conns.end() && it->second == conn) {
      conns.erase(it);
    }
    CloseSocketIfDone();
    return !ctx.done();
  }
  conn->readChan.Give(ctx, first);
  return !ctx.done();
}

}  // namespace detail

udpListenerConn::udpListenerConn(std::shared_ptr<detail::UdpListenerState> listener,
                                 std::shared_ptr<detail::UdpConnState> conn)
    : listener_(std::move(listener)), conn_(std::move(conn)) {}

udpListenerConn::~udpListenerConn() { (void)Close(); }

Result<std::size_t> udpListenerConn::Read(std::span<std::uint8_t> buffer) {
  bool timed_out = false;
  auto n = conn_->readChan.Take(buffer, FromTicks(conn_->readDeadline.load()), timed_out);
  if (timed_out) {
    return Fail(udpErrorTimeout);
  }
  return n;
}

Result<std::size_t> udpListenerConn::Write(std::span<const std::uint8_t> data) {
  // Held over both calls, so that no other connection's deadline slips in between setting this one
  // and sending.
  core::MutexLock lock(listener_->writeMutex);
  // The socket's write deadline is shared by every connection: each write
  // sets its own, none included.
  listener_->packetConn->SetWriteDeadline(FromTicks(conn_->writeDeadline.load()));
  return listener_->packetConn->WriteTo(data, conn_->addr);
}

Status udpListenerConn::Close() {
  // A datagram the reader waits to hand over is given up.
  conn_->readChan.Close();
  core::MutexLock lock(listener_->readMutex);
  // The destructor calls Close again; the place must be counted as freed once.
  if (conn_->closed) {
    return Ok();
  }
  conn_->closed = true;
  // A sender that lost its place may be back under the same index, so an evicted connection must
  // not erase by key; the pointer comparison below guards the other branch likewise.
  if (conn_->evicted) {
    listener_->places.Closed(true);
  } else if (auto it = listener_->conns.find(conn_->index); it != listener_->conns.end() && it->second == conn_) {
    listener_->conns.erase(it);
    listener_->places.Closed(false);
  }
  listener_->CloseSocketIfDone();
  return Ok();
}

void udpListenerConn::NoteValidFrame() { conn_->validFrame.store(true, std::memory_order_relaxed); }

// Read loads the deadline once as it starts, so a new one counts from the next Read.
Status udpListenerConn::SetReadDeadline(devio::Deadline deadline) {
  conn_->readDeadline.store(ToTicks(deadline));
  return Ok();
}

Status udpListenerConn::SetWriteDeadline(devio::Deadline deadline) {
  conn_->writeDeadline.store(ToTicks(deadline));
  return Ok();
}

std::string udpListenerConn::RemoteAddr() const { return conn_->addr; }

Result<std::unique_ptr<udpListener>> udpListener::newUdpListener(std::string_view address,
                                                                 UdpListenerOptions options) {
  auto socket = devio::ListenUDP(Context::Background(), address, devio::Family::kIPv4);
  if (!socket) {
    return Fail(socket.error());
  }
  auto state = std::make_shared<detail::UdpListenerState>(std::move(*socket), options);
  auto* raw = state.get();
  // The task gets a raw pointer: a shared one would keep the state alive from within its own task
  // group, and its destructor would never run.
  if (auto started = state->tasks.spawn("mav-udp-listen", [raw](const Context& ctx) { raw->Run(ctx); }); !started) {
    return Fail(started.error());
  }
  return std::make_unique<udpListener>(std::move(state));
}

udpListener::udpListener(std::shared_ptr<detail::UdpListenerState> state) : state_(std::move(state)) {}

udpListener::~udpListener() { (void)Close(); }

Result<std::unique_ptr<udpListenerConn>> udpListener::Accept() {
  auto conn = state_->acceptChan.receive();
  if (!conn) {
    return Fail(errorTerminated);
  }
  return std::make_unique<udpListenerConn>(state_, std::move(*conn));
}

void udpListener::AdmitOnly(std::function<bool(std::span<const std::uint8_t>)> holds_frame) {
  core::MutexLock lock(state_->readMutex);
  state_->holdsFrame = std::move(holds_frame);
  // Tails kept under the former check are dropped; senders already connected stay. An empty
  // function turns the check off.
  state_->unadmitted.clear();
}

Status udpListener::Close() {
  // First give up a new connection the reader waits to hand over.
  state_->acceptChan.close_discarding();
  core::MutexLock lock(state_->readMutex);
  if (state_->closed) {
    return Ok();
  }
  // The reader keeps running for the connections left; from here Deliver drops new senders.
  state_->closed = true;
  state_->CloseSocketIfDone();
  return Ok();
}

std::string udpListener::Addr() const { return state_->packetConn->Address(); }

}  // namespace tarvo::mavwire::transport
