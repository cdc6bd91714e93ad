// One bound UDP socket presented as one connection per remote peer, as a TCP
// listener presents its connections: the reader task sorts datagrams by the
// sender's IPv4 address and port, offers each new sender through Accept and
// hands every datagram to its sender's connection's Read.
//
// Nothing is queued: the reader delivers one datagram at a time and waits
// until the connection's Read has copied it, so a slow reader holds back
// the whole socket. It waits without holding the listener's lock, and a
// connection's Close gives up a datagram waiting for it, so neither a
// connection's Close nor the listener's waits for a Read that never comes.
//
// The socket is closed when the listener is closed and its last connection
// is gone, whichever comes last; until then datagrams of known senders are
// still delivered and those of new senders dropped.
//
// At most max_conns senders have a connection at once, under the places'
// rule of places.h: when they are all taken, a new sender takes the place of
// one that never sent a valid frame (NoteValidFrame) or, when every one did,
// of the one whose last datagram is the oldest; that connection is closed
// (its Read answers errorTerminated) and the new one offered through Accept.
// A place taken back counts until its owner closes the connection; while
// max_conns of them are still open, a further new sender's datagram is
// dropped.
//
// With an admission check (AdmitOnly), a new sender is offered only once
// what it sent holds what the check looks for (a valid frame): until then it
// has no connection and no place, and its datagrams are dropped but for the
// tail that may start a frame its next datagram completes (the last 279
// bytes, a MAVLink frame being at most 280), kept for at most max_conns such
// senders. Its first Read then gives that tail and the datagram together.
// So junk from any number of ports costs no connection, and never waits on
// Accept.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/devio/devio.h"
#include "corelib/devio/net.h"
#include "mavwire/transport/handoff.h"
#include "mavwire/transport/places.h"
#include "mavwire/transport/transport.h"

namespace tarvo::mavwire::transport {

// The errors of the listener's connections: udpErrorTimeout ("timeout") when
// a read deadline passed, and errorTerminated.
extern const ErrorKind udpErrorTimeout;

// A time-out of any stream of this library: a connection's read deadline,
// or a devio deadline of a TCP or UDP stream.
bool IsTimeout(const Error& error);

// The key of one sender.
struct udpListenerConnIndex {
  std::array<std::uint8_t, 4> IP{};
  std::uint16_t Port = 0;
  auto operator<=>(const udpListenerConnIndex&) const = default;
};

struct UdpListenerOptions {
  std::size_t max_conns = 64;
};

namespace detail {
struct UdpListenerState;
struct UdpConnState;
}  // namespace detail

// One sender's connection. Read is called by one task at a time; Write may
// run beside it.
class udpListenerConn final : public Conn {
 public:
  udpListenerConn(std::shared_ptr<detail::UdpListenerState> listener, std::shared_ptr<detail::UdpConnState> conn);
  ~udpListenerConn() override;
  udpListenerConn(const udpListenerConn&) = delete;
  udpListenerConn& operator=(const udpListenerConn&) = delete;

  // The next datagram (what does not fit is the next Read's); udpErrorTimeout
  // past the read deadline, errorTerminated once closed.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  // One datagram to the sender, under the shared socket's write deadline.
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  Status Close() override;
  void NoteValidFrame() override;
  Status SetReadDeadline(devio::Deadline deadline) override;
  Status SetWriteDeadline(devio::Deadline deadline) override;
  std::string RemoteAddr() const override;

 private:
  std::shared_ptr<detail::UdpListenerState> listener_;
  std::shared_ptr<detail::UdpConnState> conn_;
};

class udpListener {
 public:
  // Binds a UDP socket at address ("udp4": IPv4 only) and starts the reader
  // task; a bind failure is returned unchanged.
  static Result<std::unique_ptr<udpListener>> newUdpListener(std::string_view address, UdpListenerOptions options = {});
  explicit udpListener(std::shared_ptr<detail::UdpListenerState> state);
  ~udpListener();
  udpListener(const udpListener&) = delete;
  udpListener& operator=(const udpListener&) = delete;

  // The next new sender's connection; errorTerminated once closed.
  Result<std::unique_ptr<udpListenerConn>> Accept();
  // From now on a new sender is offered only once the bytes it sent pass
  // holds_frame (see above), which runs on the reader task.
  void AdmitOnly(std::function<bool(std::span<const std::uint8_t>)> holds_frame);
  Status Close();
  // The socket's "ip:port".
  std::string Addr() const;

 private:
  std::shared_ptr<detail::UdpListenerState> state_;
};

namespace detail {

struct UdpConnState {
  udpListenerConnIndex index;
  std::string addr;  // "ip:port", where writes go
  Handoff readChan;
  // Guarded by the listener's readMutex: closed by its owner; its place
  // taken by a new sender; the listener's count of datagrams at its last
  // one (the reader delivers in order, so a lower count is an idler sender).
  bool closed = false;
  bool evicted = false;
  std::uint64_t lastDatagram = 0;
  std::atomic<bool> validFrame{false};
  std::atomic<std::int64_t> readDeadline{0};
  std::atomic<std::int64_t> writeDeadline{0};
};

// A sender not admitted yet: the tail of what it sent, and the listener's
// count of datagrams at its last one.
struct UdpUnadmitted {
  std::vector<std::uint8_t> tail;
  std::uint64_t lastDatagram = 0;
};

struct UdpListenerState {
  UdpListenerState(std::unique_ptr<devio::PacketConn> conn, UdpListenerOptions opts);
  ~UdpListenerState();
  // Closes the socket once the listener is closed and no connection is left.
  void CloseSocketIfDone() TARVO_REQUIRES(readMutex);
  // Whether a new sender is admitted with bytes, its datagram: always
  // without a check; with one, when its tail and bytes together pass it
  // (then in joined, which first points to), else its tail is kept.
  bool Admits(const udpListenerConnIndex& index, std::span<const std::uint8_t> bytes,
              std::span<const std::uint8_t>& first) TARVO_REQUIRES(readMutex);
  void Run(const Context& ctx);
  bool Deliver(const Context& ctx, const devio::Datagram& datagram, std::span<const std::uint8_t> bytes);

  std::unique_ptr<devio::PacketConn> packetConn;
  UdpListenerOptions options;
  core::Channel<std::shared_ptr<UdpConnState>> acceptChan{0};
  core::Mutex readMutex;
  std::map<udpListenerConnIndex, std::shared_ptr<UdpConnState>> conns TARVO_GUARDED_BY(readMutex);
  Places places TARVO_GUARDED_BY(readMutex);
  std::function<bool(std::span<const std::uint8_t>)> holdsFrame TARVO_GUARDED_BY(readMutex);
  std::map<udpListenerConnIndex, UdpUnadmitted> unadmitted TARVO_GUARDED_BY(readMutex);
  // A tail and a datagram together; the reader task's alone.
  std::vector<std::uint8_t> joined;
  bool closed TARVO_GUARDED_BY(readMutex) = false;
  bool socketClosed TARVO_GUARDED_BY(readMutex) = false;
  std::uint64_t datagrams TARVO_GUARDED_BY(readMutex) = 0;
  core::Mutex writeMutex;
  core::TaskGroup tasks{Context::Background(), "mav-udp-listen"};  // last: joined first
};

}  // namespace detail

}  // namespace tarvo::mavwire::transport
