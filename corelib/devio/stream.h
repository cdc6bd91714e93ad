// One byte stream over one non-blocking descriptor (a TCP connection, a
// connected UDP socket or a terminal), and the descriptor's sharing between
// the stream and the calls in flight.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/devio/devio.h"

namespace tarvo::devio {

namespace detail {

// A descriptor and its wake-up (an eventfd). Shared by its owner and by every
// call that uses the descriptor, and closed when the last of them lets go:
// closing a descriptor under a thread that still reads or writes it would let
// the kernel hand its number to the next open, and the late write would go
// to another file. Wake() makes every wait on it return at once, for good.
class Handle {
 public:
  // Takes fd; makes the wake-up. Check ok() before use.
  explicit Handle(int fd);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool ok() const { return fd_ >= 0 && wake_ >= 0; }
  int fd() const { return fd_; }
  // Gives the descriptor back to the caller, who must be its only user; the
  // handle then closes only its wake-up.
  int Release();
  void Wake();
  bool woken() const { return woken_.load(std::memory_order_acquire); }
  int wake_fd() const { return wake_; }

  // Waits until the descriptor reports any of events (or an error or a
  // hang-up), the handle is woken (ErrClosed) or the deadline passes
  // (ErrTimeout); gives the events the descriptor reported.
  Result<short> Wait(short events, Deadline deadline) const;

 private:
  int fd_;
  int wake_;
  std::atomic<bool> woken_{false};
};

// What a descriptor-owning object shares: the handle (until Close), the
// two deadlines and the watch on the context it was opened with.
class Owner {
 public:
  Owner(int fd, const Context& ctx);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // The handle for one call; null once closed.
  std::shared_ptr<Handle> Acquire() const;
  // Wakes every call and lets go of the owner's share of the descriptor.
  // False when it was closed already.
  bool Close();
  bool ok() const;

  std::atomic<std::int64_t> read_deadline{0};
  std::atomic<std::int64_t> write_deadline{0};

 private:
  mutable core::Mutex mu_;
  std::shared_ptr<Handle> handle_ TARVO_GUARDED_BY(mu_);
  CancelCallback watch_;  // last: unregistered before the handle goes
};

Deadline FromTicks(std::int64_t ticks);
std::int64_t ToTicks(Deadline deadline);
Error SystemError(std::string_view what, int err);

// One read, write or accept: the handle it holds and the deadline it runs to.
struct Call {
  std::shared_ptr<Handle> handle;
  Deadline deadline = kNoDeadline;

  // After the system call failed with err: Ok to try again (at once after an
  // interruption; once events are reported when it would block), else the
  // failure, ErrClosed and ErrTimeout included, wrapped under what.
  Status Retry(int err, short events, std::string_view what) const;
};

// Starts a call on owner's descriptor with the deadline in ticks (0: none):
// ErrClosed once closed, ErrTimeout once the deadline has passed.
Result<Call> Begin(const Owner& owner, const std::atomic<std::int64_t>& deadline);

}  // namespace detail

// What a read of no bytes means.
enum class StreamKind {
  kStream,    // TCP: the peer closed (ErrEndOfStream)
  kTerminal,  // a terminal: it hung up (ErrEndOfStream; so do POLLHUP and EIO)
  kDatagram,  // connected UDP: an empty datagram, read without error
};

class Stream;

// Waits until at least one of the streams has something for a read (bytes,
// its end or a failure) or is closed, or until the deadline passes
// (ErrTimeout); gives the indexes of those, in order. One task can so serve
// many streams: it reads only those that are ready, with a short deadline
// of its own in case a readiness was spurious.
Result<std::vector<std::size_t>> WaitReadable(std::span<Stream* const> streams, Deadline deadline);

// One stream of a wait and what it waits for: POLLIN (something to read),
// POLLOUT (room for a write) or both. A stream may come more than once.
struct Awaited {
  Stream* stream = nullptr;
  short events = 0;
};
// As WaitReadable, for the events of each entry: gives the indexes of the
// entries whose stream is ready for one of them, has failed or hung up, or
// is closed.
Result<std::vector<std::size_t>> WaitReady(std::span<const Awaited> streams, Deadline deadline);

class Stream {
 public:
  // Takes ownership of fd, which must be non-blocking and close-on-exec. The
  // end of ctx closes the stream, as Close does. local and remote are the
  // addresses that LocalAddress and RemoteAddress give ("ip:port", or the
  // device's path).
  Stream(int fd, StreamKind kind, const Context& ctx, std::string local = {}, std::string remote = {});
  // The same, failing when the wake-up cannot be made (fd is closed then).
  static Result<std::unique_ptr<Stream>> Adopt(int fd, StreamKind kind, const Context& ctx, std::string local = {},
                                               std::string remote = {});
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads what is there, at least one byte, waiting until something comes
  // (for a datagram stream: one datagram, cut to the buffer; it may be
  // empty). An empty buffer reads nothing and returns 0.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer);
  Result<std::size_t> Read(std::span<char> buffer);
  // Writes all of data (a datagram stream: data as one datagram) and returns
  // its size. A deadline or a close part-way fails; some bytes may have gone.
  Result<std::size_t> Write(std::span<const std::uint8_t> data);
  Result<std::size_t> Write(std::string_view data);
  // Writes what of data the connection takes at once, without waiting: 0
  // when it takes nothing now (a byte stream only).
  Result<std::size_t> TryWrite(std::string_view data);

  // Ends every call in flight at once with ErrClosed; the descriptor is
  // closed as the last of them returns. A second Close gives ErrClosed.
  Status Close();

  // A call started (or still waiting) after the deadline fails with
  // ErrTimeout; kNoDeadline removes it. A deadline set while a call waits
  // applies from that call's next wait.
  void SetReadDeadline(Deadline deadline);
  void SetWriteDeadline(Deadline deadline);

  const std::string& LocalAddress() const { return local_; }
  const std::string& RemoteAddress() const { return remote_; }
  StreamKind kind() const { return kind_; }

 private:
  friend Result<std::vector<std::size_t>> WaitReady(std::span<const Awaited> streams, Deadline deadline);

  Result<std::size_t> ReadInto(void* data, std::size_t size);
  Result<std::size_t> WriteFrom(const void* data, std::size_t size);

  StreamKind kind_;
  std::string local_;
  std::string remote_;
  detail::Owner owner_;
};

}  // namespace tarvo::devio
