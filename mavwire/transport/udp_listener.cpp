#include "mavwire/transport/udp_listener.h"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/devio/devio.h"
#include "corelib/devio/net.h"

namespace tarvo::mavwire::transport {

const ErrorKind udpErrorTimeout("timeout");

bool IsTimeout(const Error& error) { return error.is(udpErrorTimeout) || error.is(devio::ErrTimeout); }

namespace {

constexpr std::size_t kReceiveBuffer = 2048;

std::int64_t ToTicks(devio::Deadline deadline) { return deadline.time_since_epoch().count(); }
devio::Deadline FromTicks(std::int64_t ticks) { return devio::Deadline(devio::Deadline::duration(ticks)); }

// The sender's key from its "a.b.c.d:port"; nothing for another form.
std::optional<udpListenerConnIndex> IndexOf(std::string_view from) {
  auto parsed = devio::ParseAddress(from);
  if (!parsed) {
    return std::nullopt;
  }
  udpListenerConnIndex index;
  if (::inet_pton(AF_INET, parsed->host.c_str(), index.IP.data()) != 1) {
    return std::nullopt;
  }
  index.Port = parsed->port;
  return index;
}

}  // namespace

namespace detail {

UdpListenerState::~UdpListenerState() {
  core::MutexLock lock(readMutex);
  if (!socketClosed) {
    socketClosed = true;
    (void)packetConn->Close();
  }
}

void UdpListenerState::CloseSocketIfDone() {
  if (closed && conns.empty() && evictedOpen == 0 && !socketClosed) {
    socketClosed = true;
    (void)packetConn->Close();
  }
}

bool UdpListenerState::MakeRoom() {
  if (evictedOpen >= options.max_conns) {
    return false;
  }
  // Unproven senders go first, each group oldest datagram first.
  std::shared_ptr<UdpConnState> victim;
  for (const auto& [index, conn] : conns) {
    if (!victim) {
      victim = conn;
      continue;
    }
    const bool valid = conn->validFrame.load(std::memory_order_relaxed);
    const bool victim_valid = victim->validFrame.load(std::memory_order_relaxed);
    if (valid != victim_valid ? !valid : conn->lastDatagram < victim->lastDatagram) {
      victim = conn;
    }
  }
  if (!victim) {
    return false;
  }
  if (!warnedFull) {
    warnedFull = true;
    logging::Root().warn("UDP listener full, new senders take the places of the idlest ones",
                         {{"address", packetConn->Address()}, {"connections", conns.size()}});
  }
  victim->evicted = true;
  ++evictedOpen;
  conns.erase(victim->index);
  victim->readChan.Close();
  return true;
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

bool UdpListenerState::Deliver(const Context& ctx, const devio::Datagram& datagram,
                               std::span<const std::uint8_t> bytes) {
  const auto index = IndexOf(datagram.from);
  if (!index) {
    return true;
  }
  std::shared_ptr<UdpConnState> conn;
  bool fresh = false;
  {
    core::MutexLock lock(readMutex);
    if (auto it = conns.find(*index); it != conns.end()) {
      conn = it->second;
    } else {
      if (closed) {
        return true;
      }
      if (conns.size() >= options.max_conns && !MakeRoom()) {
        return true;
      }
      conn = std::make_shared<UdpConnState>();
      conn->index = *index;
      conn->addr = datagram.from;
      conns.emplace(*index, conn);
      fresh = true;
    }
    conn->lastDatagram = ++datagrams;
  }
  // The hand-offs wait without the lock: this task alone delivers, one
  // datagram at a time, and a Close must not wait for a Read that never
  // comes. Each gives up when its side is closed.
  if (fresh && !acceptChan.send(ctx, conn)) {
    core::MutexLock lock(readMutex);
    if (auto it = conns.find(*index); it != conns.end() && it->second == conn) {
      conns.erase(it);
    }
    CloseSocketIfDone();
    return !ctx.done();
  }
  conn->readChan.Give(ctx, bytes);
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
  if (conn_->closed) {
    return Ok();
  }
  conn_->closed = true;
  if (conn_->evicted) {
    --listener_->evictedOpen;
  } else if (auto it = listener_->conns.find(conn_->index); it != listener_->conns.end() && it->second == conn_) {
    listener_->conns.erase(it);
    listener_->warnedFull = false;
  }
  listener_->CloseSocketIfDone();
  return Ok();
}

void udpListenerConn::NoteValidFrame() { conn_->validFrame.store(true, std::memory_order_relaxed); }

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
  auto state = std::make_shared<detail::UdpListenerState>();
  state->packetConn = std::move(*socket);
  state->options = options;
  auto* raw = state.get();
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

Status udpListener::Close() {
  // First give up a new connection the reader waits to hand over.
  state_->acceptChan.close_discarding();
  core::MutexLock lock(state_->readMutex);
  if (state_->closed) {
    return Ok();
  }
  state_->closed = true;
  state_->CloseSocketIfDone();
  return Ok();
}

std::string udpListener::Addr() const { return state_->packetConn->Address(); }

}  // namespace tarvo::mavwire::transport
