/*
 * Relays loopback TCP connections with one thread that polls a wake eventfd, the listener and both
 * sockets of each pair. The public methods only change flags under mu_ and write to the eventfd;
 * the thread picks the new mode up at the start of its next round. Each round accepts at most one
 * client, then reads into and sends from the pairs' pending buffers. The pairs belong to that
 * thread alone, so other threads learn of them through the counters it publishes under the lock.
 */
#include "testing/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::testing {

namespace {

// A limit on when to read, not on the buffer's size: with 65535 bytes pending one more read of up
// to 16384 is still allowed, so a direction can hold 81919 bytes.
constexpr std::size_t kBufferSize = 64 * 1024;

enum class Mode { kForward, kStall, kCut };

// Closes with an RST instead of a FIN.
void Reset(int fd) {
  // Lets callers pass a socket that was never opened or is already closed.
  if (fd < 0) {
    return;
  }
  linger l{};
  // Lingering switched on with a time of zero makes close drop unsent data and send the RST.
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// One direction of a connection: bytes read from `from` wait in `pending`
// until `to` takes them.
struct Direction {
  std::string pending;
  bool eof = false;  // `from` closed its sending side
};

struct Pair {
  int client = -1;
  int upstream = -1;
  bool connected = false;  // the upstream connect finished
  Direction up;            // client -> upstream
  Direction down;          // upstream -> client
  bool dead = false;
};

}  // namespace

class TcpRelay::Impl {
 public:
  // Takes over both descriptors; the destructor closes them.
  Impl(int listener, int wake, int port, int target) : listener_(listener), wake_(wake), port_(port), target_(target) {
    thread_ = std::thread([this] { Run(); });
  }

  ~Impl() {
    {
      core::MutexLock lock(mu_);
      stopping_ = true;
    }
    Wake();
    // pairs_ is used without a lock, so it may be touched here only after the thread has ended.
    thread_.join();
    for (auto& p : pairs_) {
      Reset(p.client);
      Reset(p.upstream);
    }
    ::close(listener_);
    ::close(wake_);
  }

  int port() const { return port_; }

  void SetMode(Mode mode) {
    {
      core::MutexLock lock(mu_);
      mode_ = mode;
      if (mode == Mode::kCut) {
        // Kept apart from mode_, so that a Restore from another thread cannot cancel a cut the
        // relay thread has not yet carried out.
        cut_requested_ = true;
      }
    }
    Wake();
    if (mode == Mode::kCut) {
      // Cut returns once the connections are gone.
      core::UniqueLock lock(mu_);
      // Stall and Restore return without waiting; only a cut waits for the relay thread to confirm
      // it.
      lock.Wait(cv_, [this]() TARVO_REQUIRES(mu_) { return !cut_requested_ || stopping_; });
    }
  }

  std::size_t Accepted() const {
    core::MutexLock lock(mu_);
    return accepted_;
  }
  std::size_t Open() const {
    core::MutexLock lock(mu_);
    return open_;
  }

 private:
  void Wake() {
    // An eventfd adds up what is written to it, so several wakes before the next round merge into
    // one, and a single read clears them all.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void Run() {
    while (true) {
      Mode mode;
      {
        core::MutexLock lock(mu_);
        if (stopping_) {
          return;
        }
        mode = mode_;
        // Done under the lock, so that whoever returns from Cut finds the pairs gone and Open at
        // zero.
        if (cut_requested_) {
          for (auto& p : pairs_) {
            Reset(p.client);
            Reset(p.upstream);
          }
          pairs_.clear();
          open_ = 0;
          cut_requested_ = false;
          cv_.notify_all();
        }
      }
      // Slots 0 and 1 are fixed and pair i has slots 2 + 2i and 3 + 2i: pair 0 uses 2 and 3, pair
      // 1 uses 4 and 5. The loop that serves the pairs relies on this layout.
      std::vector<pollfd> fds;
      fds.push_back({wake_, POLLIN, 0});
      fds.push_back({listener_, POLLIN, 0});
      for (auto& p : pairs_) {
        short client_events = 0;
        short upstream_events = 0;
        if (mode == Mode::kForward) {
          // A full buffer stops the reading, the kernel's buffers then fill up, and the sender is
          // slowed down as it would be without the relay.
          if (!p.up.eof && p.up.pending.size() < kBufferSize) client_events |= POLLIN;
          // Asked for only when there is something to send; an idle socket is nearly always
          // writable, and poll would return at once every time.
          if (!p.down.pending.empty()) client_events |= POLLOUT;
          if (p.connected) {
            if (!p.down.eof && p.down.pending.size() < kBufferSize) upstream_events |= POLLIN;
            if (!p.up.pending.empty()) upstream_events |= POLLOUT;
          }
        }
        if (!p.connected) upstream_events |= POLLOUT;  // the connect's completion
        // Added even with no events wanted, because poll reports POLLHUP and POLLERR regardless.
        // That is how a stalled pair is noticed when its peer goes away.
        fds.push_back({p.client, client_events, 0});
        fds.push_back({p.upstream, upstream_events, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
      // Pairs accepted now were not polled: they are served next round.
      const std::size_t polled = pairs_.size();
      if (fds[1].revents & POLLIN) {
        Accept();
      }
      for (std::size_t i = 0; i < polled; ++i) {
        Serve(pairs_[i], fds[2 + 2 * i].revents, fds[3 + 2 * i].revents, mode);
      }
      // Erased only after the loop, since removing a pair earlier would shift the others away from
      // their poll slots.
      std::erase_if(pairs_, [](const Pair& p) { return p.dead; });
      core::MutexLock lock(mu_);
      open_ = pairs_.size();
    }
  }

  // Takes the mode as it is now: a connection made right after Restore
  // returned is forwarded.
  void Accept() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      return;
    }
    Mode mode;
    {
      core::MutexLock lock(mu_);
      // Counted before the checks below, so connections that are reset at once are included.
      ++accepted_;
      mode = mode_;
    }
    if (mode == Mode::kCut || pairs_.size() >= kMaxConnections) {
      Reset(client);
      return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = Loopback(target_);
    // A non-blocking connect normally reports EINPROGRESS; its result is collected later in Serve.
    if (upstream < 0 ||
        (::connect(upstream, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
      Reset(upstream);
      Reset(client);
      return;
    }
    Pair pair;
    pair.client = client;
    pair.upstream = upstream;
    pairs_.push_back(std::move(pair));
  }

  // Moves what can move without blocking; a failed or finished pair is
  // marked dead and closed.
  static void Serve(Pair& p, short client_ev, short upstream_ev, Mode mode) {
    if (!p.connected && (upstream_ev & (POLLOUT | POLLERR | POLLHUP))) {
      // Writability only says that the connect is over. SO_ERROR tells how it went, with 0 for
      // success.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(p.upstream, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        Kill(p);
        return;
      }
      p.connected = true;
    }
    if (mode != Mode::kForward) {
      // A held connection whose peer went away is dropped, so that poll does
      // not keep reporting it.
      if ((client_ev | upstream_ev) & (POLLHUP | POLLERR)) {
        Kill(p);
      }
      return;
    }
    // Both reads come before both sends, so bytes read in this round can leave in it if the other
    // side was reported writable.
    if (!Pump(p.client, client_ev, p.up) || !Pump(p.upstream, upstream_ev, p.down) ||
        !Flush(p.upstream, upstream_ev, p.up) || !Flush(p.client, client_ev, p.down)) {
      Kill(p);
      return;
    }
    // Each side has finished sending and everything was delivered, so this is an orderly close
    // rather than the reset that Kill does.
    if (p.up.eof && p.down.eof && p.up.pending.empty() && p.down.pending.empty()) {
      ::close(p.client);
      ::close(p.upstream);
      p.client = p.upstream = -1;
      p.dead = true;
    }
  }

  static bool Pump(int from, short ev, Direction& d) {
    // Hang-ups and errors also lead to a read, which tells through its result whether the stream
    // ended or failed.
    if (!(ev & (POLLIN | POLLHUP | POLLERR)) || d.eof) {
      return true;
    }
    char buffer[16 * 1024];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n > 0) {
      d.pending.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      d.eof = true;
      return true;
    }
    // Nothing to read just now or an interrupted call is no failure; false makes Serve kill the
    // pair.
    return errno == EAGAIN || errno == EINTR;
  }

  static bool Flush(int to, short ev, Direction& d) {
    if (!d.pending.empty() && (ev & POLLOUT)) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process.
      const ssize_t n = ::send(to, d.pending.data(), d.pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        // A short send leaves the rest in order at the front for the next round.
        d.pending.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    // The end of the stream is passed on only after the last pending byte, and only in this
    // direction; the other one can go on.
    if (d.eof && d.pending.empty()) {
      ::shutdown(to, SHUT_WR);
    }
    return true;
  }

  static void Kill(Pair& p) {
    Reset(p.client);
    Reset(p.upstream);
    p.client = p.upstream = -1;
    p.dead = true;
  }

  const int listener_;
  const int wake_;
  const int port_;
  const int target_;

  mutable core::Mutex mu_;
  std::condition_variable cv_;
  Mode mode_ TARVO_GUARDED_BY(mu_) = Mode::kForward;
  bool cut_requested_ TARVO_GUARDED_BY(mu_) = false;
  bool stopping_ TARVO_GUARDED_BY(mu_) = false;
  std::size_t accepted_ TARVO_GUARDED_BY(mu_) = 0;
  std::size_t open_ TARVO_GUARDED_BY(mu_) = 0;

  std::vector<Pair> pairs_;  // the relay thread's own
  std::thread thread_;       // last: started once everything else is ready
};

Result<std::unique_ptr<TcpRelay>> TcpRelay::Start(int target_port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    return Fail("failed to create relay socket: {}", std::strerror(errno));
  }
  // A fixed receive buffer on the client side, inherited by every accepted
  // socket: without it the kernel grows the buffer up to net.ipv4.tcp_rmem's
  // maximum (32 MiB on some machines), and a stalled relay would then soak up
  // whatever a test writes instead of stalling the writer.
  const int receive_buffer = 1 << 20;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  const sockaddr_in addr = Loopback(0);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(listener);
    return Fail("failed to listen on 127.0.0.1: {}", std::strerror(err));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(listener);
    return Fail("failed to create relay eventfd: {}", std::strerror(errno));
  }
  return std::unique_ptr<TcpRelay>(
      new TcpRelay(std::make_unique<Impl>(listener, wake, ntohs(bound.sin_port), target_port)));
}

TcpRelay::TcpRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpRelay::~TcpRelay() = default;

int TcpRelay::port() const { return impl_->port(); }
std::string TcpRelay::address() const { return "127.0.0.1:" + std::to_string(impl_->port()); }
void TcpRelay::Cut() { impl_->SetMode(Mode::kCut); }
void TcpRelay::Stall() { impl_->SetMode(Mode::kStall); }
void TcpRelay::Restore() { impl_->SetMode(Mode::kForward); }
std::size_t TcpRelay::Accepted() const { return impl_->Accepted(); }
std::size_t TcpRelay::Open() const { return impl_->Open(); }

}  // namespace tarvo::testing
