/*
 * Reads and writes a non-blocking descriptor with deadlines, and lets another thread or a context
 * end a call that is waiting. A call starts in Begin, which takes a share of the Handle and a copy
 * of the deadline; it then tries the system call and polls only when that would block. Each poll
 * watches the descriptor together with an eventfd. Closing drops the owner's share and writes the
 * eventfd, so waiting calls return and the last share to go closes the descriptor.
 */
#include "corelib/devio/stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace tarvo::devio {

const ErrorKind ErrEndOfStream("end of stream");
const ErrorKind ErrTimeout("i/o timeout");
const ErrorKind ErrClosed("use of closed connection");

namespace detail {

// Deadlines are kept as nanosecond counts so that they fit an atomic integer, with 0 for none.
Deadline FromTicks(std::int64_t ticks) {
  return ticks == 0 ? kNoDeadline : Deadline(std::chrono::nanoseconds(ticks));
}

std::int64_t ToTicks(Deadline deadline) {
  if (deadline == kNoDeadline) {
    return 0;
  }
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  // Zero stands for "none": a deadline at the clock's very origin is one
  // nanosecond later, which is as past as the origin itself.
  return ticks == 0 ? 1 : ticks;
}

Error SystemError(std::string_view what, int err) {
  return Error(std::string(what), Error(std::generic_category().message(err)));
}

// Ok means only that the system call is worth repeating, so callers loop. err is passed in because
// errno may change before this runs.
Status Call::Retry(int err, short events, std::string_view what) const {
  if (err == EINTR) {
    return Ok();
  }
  if (err == EAGAIN || err == EWOULDBLOCK) {
    auto ready = handle->Wait(events, deadline);
    if (!ready) {
      return Fail(std::move(ready.error()));
    }
    return Ok();
  }
  return Fail(SystemError(what, err));
}

// The order matters: a closed stream reports ErrClosed even if its deadline has passed too. The
// woken check covers a handle acquired just before a Close on another thread.
Result<Call> Begin(const Owner& owner, const std::atomic<std::int64_t>& deadline) {
  Call call{owner.Acquire(), FromTicks(deadline.load())};
  if (!call.handle || call.handle->woken()) {
    return Fail(Error(ErrClosed));
  }
  if (call.deadline != kNoDeadline && std::chrono::steady_clock::now() >= call.deadline) {
    return Fail(Error(ErrTimeout));
  }
  return call;
}

// A failed eventfd leaves wake_ at -1, which ok() reports; fd is still owned and closed by the
// destructor.
Handle::Handle(int fd) : fd_(fd), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Handle::~Handle() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (wake_ >= 0) {
    ::close(wake_);
  }
}

int Handle::Release() { return std::exchange(fd_, -1); }

void Handle::Wake() {
  // The flag stops calls that have not reached poll; the eventfd ends those already in it. A
  // thread that saw the flag clear just before this store still finds the eventfd readable when it
  // polls.
  woken_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // The counter only grows: once written, the wake-up stays readable and
  // every later wait returns at once. A full counter is readable too.
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof(one));
}

namespace {

// The timeout of one poll until the deadline: -1 for none, ErrTimeout once
// it has passed. Rounded up, so that a wait never ends just short of its
// deadline and spins through zero-length polls.
Result<int> PollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) {
    return -1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) {
    return Fail(Error(ErrTimeout));
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  // Poll takes an int, about 24.8 days of milliseconds. A longer wait is cut to that and continued
  // by the caller's loop. At the other end, 0.3 ms left becomes 1, not 0.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

// When poll returns 0 no branch below matches; the loop comes round and PollTimeout turns the
// passed deadline into ErrTimeout.
Result<short> Handle::Wait(short events, Deadline deadline) const {
  for (;;) {
    if (woken()) {
      return Fail(Error(ErrClosed));
    }
    const auto timeout = PollTimeout(deadline);
    if (!timeout) {
      return Fail(timeout.error());
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    const int n = ::poll(fds, 2, *timeout);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(SystemError("failed to poll", errno));
    }
    // Looked at before the descriptor, so a close wins over data that arrived at the same moment.
    if (fds[1].revents != 0) {
      return Fail(Error(ErrClosed));
    }
    if (fds[0].revents & POLLNVAL) {
      return Fail(Error(ErrClosed));
    }
    if (fds[0].revents != 0) {
      return fds[0].revents;
    }
  }
}

// The handle exists before the callback is registered, so a cancel finds something to close. The
// callback keeps this, which is why an Owner must stay at one address.
Owner::Owner(int fd, const Context& ctx) : handle_(std::make_shared<Handle>(fd)) {
  watch_ = ctx.on_cancel([this] { Close(); });
}

// The watch goes first, so that no cancel calls into an owner that is being destroyed.
Owner::~Owner() {
  watch_.reset();
  Close();
}

std::shared_ptr<Handle> Owner::Acquire() const {
  core::MutexLock lock(mu_);
  return handle_;
}

// The handle is moved out under the lock, so of several concurrent callers exactly one gets it and
// returns true. Waking happens outside the lock; if no call holds a share, the descriptor closes
// as this returns.
bool Owner::Close() {
  std::shared_ptr<Handle> handle;
  {
    core::MutexLock lock(mu_);
    handle = std::move(handle_);
  }
  if (!handle) {
    return false;
  }
  handle->Wake();
  return true;
}

bool Owner::ok() const {
  core::MutexLock lock(mu_);
  return handle_ && handle_->ok();
}

}  // namespace detail

Stream::Stream(int fd, StreamKind kind, const Context& ctx, std::string local, std::string remote)
    : kind_(kind), local_(std::move(local)), remote_(std::move(remote)), owner_(fd, ctx) {}

Result<std::unique_ptr<Stream>> Stream::Adopt(int fd, StreamKind kind, const Context& ctx, std::string local,
                                              std::string remote) {
  auto stream = std::make_unique<Stream>(fd, kind, ctx, std::move(local), std::move(remote));
  // If ctx has already ended, the owner may be closed and ok() false without any failure. The
  // stream is then returned as usual, and its calls give ErrClosed.
  if (!stream->owner_.ok() && !ctx.done()) {
    return Fail(detail::SystemError("failed to make a wake-up", errno));
  }
  return stream;
}

Stream::~Stream() = default;

Result<std::vector<std::size_t>> WaitReadable(std::span<Stream* const> streams, Deadline deadline) {
  std::vector<Awaited> awaited;
  awaited.reserve(streams.size());
  for (Stream* stream : streams) {
    awaited.push_back({stream, POLLIN});
  }
  return WaitReady(awaited, deadline);
}

// The handles are held for the whole wait, so a stream closed meanwhile on another thread keeps
// its descriptor number from being reused under the poll. If any entry is closed at the start,
// only the closed ones are returned, without polling the rest.
Result<std::vector<std::size_t>> WaitReady(std::span<const Awaited> streams, Deadline deadline) {
  std::vector<std::shared_ptr<detail::Handle>> handles;
  handles.reserve(streams.size());
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    handles.push_back(streams[i].stream->owner_.Acquire());
    if (handles.back() == nullptr || handles.back()->woken()) {
      ready.push_back(i);  // closed: its call says so at once
    }
  }
  if (!ready.empty()) {
    return ready;
  }
  // Each stream's descriptor, then its wake-up.
  std::vector<pollfd> fds;
  fds.reserve(2 * handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    fds.push_back({handles[i]->fd(), streams[i].events, 0});
    fds.push_back({handles[i]->wake_fd(), POLLIN, 0});
  }
  for (;;) {
    const auto timeout = detail::PollTimeout(deadline);
    if (!timeout) {
      return Fail(timeout.error());
    }
    const int n = ::poll(fds.data(), fds.size(), *timeout);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(detail::SystemError("failed to poll", errno));
    }
    // Entry i owns slots 2i and 2i+1: entry 3 is ready if slot 6 (its descriptor) or slot 7 (its
    // wake-up) reports anything. One entry gives one index even when both do.
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (fds[2 * i].revents != 0 || fds[2 * i + 1].revents != 0) {
        ready.push_back(i);
      }
    }
    if (!ready.empty()) {
      return ready;
    }
  }
}

Result<std::size_t> Stream::Read(std::span<std::uint8_t> buffer) { return ReadInto(buffer.data(), buffer.size()); }
Result<std::size_t> Stream::Read(std::span<char> buffer) { return ReadInto(buffer.data(), buffer.size()); }
Result<std::size_t> Stream::Write(std::span<const std::uint8_t> data) { return WriteFrom(data.data(), data.size()); }
Result<std::size_t> Stream::Write(std::string_view data) { return WriteFrom(data.data(), data.size()); }

Result<std::size_t> Stream::ReadInto(void* data, std::size_t size) {
  auto call = detail::Begin(owner_, owner_.read_deadline);
  if (!call) {
    return Fail(std::move(call.error()));
  }
  const auto& handle = call->handle;
  // Checked after Begin, so a closed stream still fails. Passed on, a read of size 0 would return
  // 0 and be taken for the end of the stream.
  if (size == 0) {
    return 0;
  }
  bool hung_up = false;
  for (;;) {
    // A terminal is not a socket, so recv does not work on it.
    const ssize_t n = kind_ == StreamKind::kTerminal ? ::read(handle->fd(), data, size)
                                                     : ::recv(handle->fd(), data, size, 0);
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      if (kind_ == StreamKind::kDatagram) {
        return 0;
      }
      return Fail(Error(ErrEndOfStream));
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // A hang-up with nothing left to read is the end: reading on would
      // only poll and fail again, at full speed.
      if (hung_up && kind_ != StreamKind::kDatagram) {
        return Fail(Error(ErrEndOfStream));
      }
      auto events = handle->Wait(POLLIN, call->deadline);
      if (!events) {
        return Fail(std::move(events.error()));
      }
      // Only remembered here, not acted on: the loop reads once more, and bytes that are still
      // queued are delivered before the end is reported.
      hung_up = (*events & (POLLHUP | POLLERR)) != 0 && (*events & POLLIN) == 0;
      continue;
    }
    // A terminal whose other side has gone can fail a read with EIO instead of returning 0.
    if (err == EIO && kind_ == StreamKind::kTerminal) {
      return Fail(Error(ErrEndOfStream));
    }
    if (auto again = call->Retry(err, POLLIN, "failed to read"); !again) {
      return Fail(std::move(again.error()));
    }
  }
}

Result<std::size_t> Stream::WriteFrom(const void* data, std::size_t size) {
  auto call = detail::Begin(owner_, owner_.write_deadline);
  if (!call) {
    return Fail(std::move(call.error()));
  }
  const auto& handle = call->handle;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  // The body runs before the size is tested, so a write of no bytes still makes one system call.
  // Partial writes advance done: 10 bytes of which 4 are taken leave 6 for the next round,
  // starting at bytes + 4.
  do {
    // MSG_NOSIGNAL: a peer that went away gives EPIPE here, not SIGPIPE.
    const ssize_t n = kind_ == StreamKind::kTerminal ? ::write(handle->fd(), bytes + done, size - done)
                                                     : ::send(handle->fd(), bytes + done, size - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      // One send is one datagram; going round again would send a second one.
      if (kind_ == StreamKind::kDatagram) {
        break;
      }
      continue;
    }
    const int err = errno;
    if (err == EIO && kind_ == StreamKind::kTerminal) {
      return Fail(Error(ErrEndOfStream));
    }
    if (auto again = call->Retry(err, POLLOUT, "failed to write"); !again) {
      return Fail(std::move(again.error()));
    }
  } while (done < size);
  return done;
}

// Makes one attempt and never polls; only an interruption repeats it. The result may be less than
// the size of data, and the caller keeps the rest.
Result<std::size_t> Stream::TryWrite(std::string_view data) {
  auto call = detail::Begin(owner_, owner_.write_deadline);
  if (!call) {
    return Fail(std::move(call.error()));
  }
  for (;;) {
    const ssize_t n = ::send(call->handle->fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    return Fail(detail::SystemError("failed to write", errno));
  }
}

Status Stream::Close() {
  if (!owner_.Close()) {
    return Fail(Error(ErrClosed));
  }
  return Ok();
}

// The deadlines are atomics outside the owner's mutex, so setting one never waits for a call in
// progress.
void Stream::SetReadDeadline(Deadline deadline) { owner_.read_deadline.store(detail::ToTicks(deadline)); }
void Stream::SetWriteDeadline(Deadline deadline) { owner_.write_deadline.store(detail::ToTicks(deadline)); }

}  // namespace tarvo::devio
