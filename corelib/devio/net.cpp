/*
 * Turns address text into connected streams, TCP listeners and unconnected UDP sockets, and lists
 * the machine's network interfaces. Dialling parses the address, resolves it and tries each result
 * in turn under one shared deadline; listening takes the same path but binds instead of
 * connecting. Name lookups run on the C library's resolver threads, so a caller can leave when its
 * context or deadline ends, and unfinished requests are parked in a process-wide list. Once open,
 * each descriptor belongs to an object whose calls start with detail::Begin and go through Retry
 * when a system call fails.
 */
#include "corelib/devio/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "corelib/url/url.h"

namespace tarvo::devio {

namespace {

// One socket address of a lookup.
struct SockAddr {
  // Large enough for an IPv4 or IPv6 address; length holds the part in use, which is what connect,
  // bind and sendto need to be told.
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

std::string Format(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return fmt::format("{}:{}", text, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
  }
  return {};
}

// Asks the kernel rather than repeating the requested address, so a socket bound to port 0 reports
// the port it was really given. A failure gives an empty string, not an error.
std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return {};
  }
  return Format(reinterpret_cast<const sockaddr*>(&ss));
}

std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return {};
  }
  return Format(reinterpret_cast<const sockaddr*>(&ss));
}

std::vector<SockAddr> Collect(const addrinfo* list, Family family) {
  std::vector<SockAddr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // IPv4 passes for either family setting, IPv6 only when the caller did not ask for IPv4 alone,
    // and anything else is dropped. The result may therefore be empty even for a non-empty list,
    // and callers check for that.
    if (ai->ai_family != AF_INET && (ai->ai_family != AF_INET6 || family == Family::kIPv4)) {
      continue;
    }
    SockAddr a;
    // Copied out, since the list is freed by the caller or by the Lookup destructor while these
    // addresses live on.
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  return out;
}

addrinfo Hints(Family family, int socktype, int flags) {
  addrinfo hints{};
  hints.ai_family = family == Family::kIPv4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = flags;
  return hints;
}

// A name lookup of the C library's asynchronous resolver, which runs it on
// helper threads of its own (a refused one fails the lookup with EAI_AGAIN,
// and a dial with it); the caller waits for it, its context and its
// deadline, whichever comes first. The lookup itself cannot be cancelled
// once it runs: one given up on stays in Abandoned() until the resolver has
// finished with it.
struct Lookup {
  // The request points into host, port and hints, so they must stay put and unchanged while the
  // resolver works. That is why a Lookup lives on the heap and is handed on by unique_ptr, never
  // copied.
  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb request{};

  ~Lookup() {
    // The result is null until a lookup succeeds, so one that failed or was cancelled frees
    // nothing.
    if (request.ar_result != nullptr) {
      ::freeaddrinfo(request.ar_result);
    }
  }
};

// How often a waiting lookup looks at its context.
constexpr std::chrono::milliseconds kLookupSlice{20};

struct AbandonedLookups {
  std::mutex mu;
  std::vector<std::unique_ptr<Lookup>> lookups;
};

// Never destroyed: a lookup still running at exit is the resolver's.
AbandonedLookups& Abandoned() {
  static auto* abandoned = new AbandonedLookups;
  return *abandoned;
}

// Lets go the lookups given up on that the resolver has finished.
void SweepAbandoned() {
  // Runs at the start of each name lookup; between lookups, finished requests simply wait in the
  // list. Erasing an entry destroys its Lookup, which also frees a result that arrived after the
  // caller had left.
  auto& abandoned = Abandoned();
  std::lock_guard lock(abandoned.mu);
  std::erase_if(abandoned.lookups, [](const std::unique_ptr<Lookup>& l) { return ::gai_error(&l->request) != EAI_INPROGRESS; });
}

// Ends a lookup that is still wanted no more.
void GiveUp(std::unique_ptr<Lookup> lookup) {
  // The second test covers a request that could not be cancelled but finished just after: it can
  // be destroyed here at once. Only one still in progress must outlive this call, because the
  // resolver will write into it.
  if (::gai_cancel(&lookup->request) != EAI_NOTCANCELED || ::gai_error(&lookup->request) != EAI_INPROGRESS) {
    return;  // not started, or finished: nothing refers to it any more
  }
  auto& abandoned = Abandoned();
  std::lock_guard lock(abandoned.mu);
  abandoned.lookups.push_back(std::move(lookup));
}

// Starts the request and then waits in short slices, checking the context and the deadline between
// them. On success the addresses are copied out before the Lookup is destroyed on return.
Result<std::vector<SockAddr>> LookUpName(const Context& ctx, const std::string& host, const std::string& port,
                                         const addrinfo& hints, Deadline deadline) {
  SweepAbandoned();
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->port = port;
  lookup->hints = hints;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return Fail(Error(fmt::format("lookup {}", host), Error(::gai_strerror(rc))));
  }
  int rc = 0;
  while ((rc = ::gai_error(&lookup->request)) == EAI_INPROGRESS) {
    const auto now = std::chrono::steady_clock::now();
    if (ctx.done() || (deadline != kNoDeadline && now >= deadline)) {
      GiveUp(std::move(lookup));
      // When both the context and the deadline have ended, the context's error is the one
      // reported.
      if (ctx.done()) {
        return Fail(ctx.status().error());
      }
      return Fail(Error(ErrTimeout));
    }
    // Waits 20 ms at most, or less if the deadline is nearer: with 7 ms left the slice is 7 ms.
    // The deadline was found to be after now above, so the remainder is positive.
    auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kLookupSlice);
    if (deadline != kNoDeadline) {
      slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now));
    }
    // Splits nanoseconds into the two fields of timespec: 20 ms is 20000000 ns, giving 0 seconds
    // and 20000000 nanoseconds. The result of the wait is ignored because the loop condition asks
    // for the request's state again, so an early wake-up does no harm.
    const timespec wait{static_cast<time_t>(slice.count() / 1000000000), static_cast<long>(slice.count() % 1000000000)};
    (void)::gai_suspend(list, 1, &wait);
  }
  if (rc != 0) {
    return Fail(Error(fmt::format("lookup {}", host), Error(::gai_strerror(rc))));
  }
  auto addresses = Collect(lookup->request.ar_result, hints.ai_family == AF_INET ? Family::kIPv4 : Family::kAny);
  if (addresses.empty()) {
    return Fail("lookup {}: no suitable address", host);
  }
  return addresses;
}

// The socket addresses of host and port. A literal (or an empty host) is
// converted at once; a name is looked up within ctx and the deadline.
Result<std::vector<SockAddr>> Resolve(const Context& ctx, const HostPort& hp, Family family, int socktype,
                                      bool passive, Deadline deadline) {
  const std::string port = std::to_string(hp.port);
  if (hp.host.empty()) {
    SockAddr a;
    if (family == Family::kIPv4 || !passive) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(hp.port);
      in->sin_addr.s_addr = htonl(passive ? INADDR_ANY : INADDR_LOOPBACK);
      a.length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(hp.port);
      in6->sin6_addr = in6addr_any;
      a.length = sizeof(sockaddr_in6);
    }
    return std::vector<SockAddr>{a};
  }
  // Asks for both families even if the caller wants IPv4 only, so that an IPv6 literal is
  // recognised as a literal and refused below, instead of being sent on as a name to look up. The
  // numeric flags keep this call off the network, so it does not block.
  const addrinfo numeric = Hints(Family::kAny, socktype, AI_NUMERICHOST | AI_NUMERICSERV);
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(hp.host.c_str(), port.c_str(), &numeric, &list);
  if (rc == 0) {
    auto addresses = Collect(list, family);
    ::freeaddrinfo(list);
    if (addresses.empty()) {
      return Fail("address {}: not an IPv4 address", hp.host);
    }
    return addresses;
  }
  // Here the family does go into the hints, so an IPv4-only lookup asks for nothing else.
  // AI_ADDRCONFIG leaves out families for which this machine has no address configured.
  return LookUpName(ctx, hp.host, port, Hints(family, socktype, AI_NUMERICSERV | AI_ADDRCONFIG), deadline);
}

// Null means socket() failed and errno holds the reason, which callers read straight away. The
// flags are set in the same call, so a concurrent fork and exec cannot inherit the descriptor.
std::unique_ptr<detail::Handle> NewSocket(int family, int type) {
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return nullptr;
  }
  return std::make_unique<detail::Handle>(fd);
}

// Connects a fresh socket to one address, waiting on the socket, the
// context (through the handle's wake-up) and the deadline together.
Result<int> Connect(const Context& ctx, const SockAddr& to, int type, Deadline deadline) {
  auto handle = NewSocket(to.family(), type);
  if (!handle) {
    return Fail(detail::SystemError("failed to open a socket", errno));
  }
  if (!handle->ok()) {
    return Fail(detail::SystemError("failed to make a wake-up", errno));
  }
  // The callback holds a bare pointer into handle. watch is declared after handle and so destroyed
  // before it, which keeps the callback registered no longer than the object it wakes; keep this
  // order.
  detail::Handle* raw = handle.get();
  const CancelCallback watch = ctx.on_cancel([raw] { raw->Wake(); });
  if (::connect(handle->fd(), to.get(), to.length) != 0) {
    // A non-blocking TCP connect normally reports EINPROGRESS and finishes in the background; any
    // other error is final for this address. An immediate success, usual for UDP, skips the wait.
    if (errno != EINPROGRESS) {
      return Fail(detail::SystemError("connect", errno));
    }
    auto events = handle->Wait(POLLOUT, deadline);
    if (!events) {
      // Cancellation reaches the wait through Wake, so the context is asked first and its own
      // error is returned instead of the one from Wait.
      if (ctx.done()) {
        return Fail(ctx.status().error());
      }
      return Fail(std::move(events.error()));
    }
    // Writable only means that the attempt has ended, not that it succeeded. SO_ERROR tells which:
    // 0 for connected, otherwise the cause, such as a refused connection.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(handle->fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err != 0) {
      return Fail(detail::SystemError("connect", err));
    }
  }
  // Catches a context that ended while the connect was succeeding, so a cancelled dial does not
  // hand back a descriptor. The handle still owns it and is destroyed on return.
  if (ctx.done()) {
    return Fail(ctx.status().error());
  }
  // Ownership passes to the caller as a plain descriptor; from here on the handle no longer holds
  // it.
  return handle->Release();
}

// Zero and negative timeouts both mean no limit. The timeout becomes a fixed moment once, so the
// lookup and all connection attempts share it instead of each starting afresh.
Deadline DialDeadline(std::chrono::milliseconds timeout) {
  return timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout : kNoDeadline;
}

Result<std::unique_ptr<Stream>> Dial(const Context& ctx, std::string_view address, Family family, int type,
                                     std::chrono::milliseconds timeout) {
  const std::string what = fmt::format("failed to dial {}", address);
  auto hp = ParseAddress(address);
  if (!hp) {
    return Fail(std::move(hp.error()).wrap(what));
  }
  if (ctx.done()) {
    return Fail(ctx.status().error().wrap(what));
  }
  const Deadline deadline = DialDeadline(timeout);
  auto addresses = Resolve(ctx, *hp, family, type, false, deadline);
  if (!addresses) {
    return Fail(std::move(addresses.error()).wrap(what));
  }
  // Reported only if the address list is empty; otherwise the error of the last attempt replaces
  // it.
  Error last("no address");
  for (const auto& to : *addresses) {
    auto fd = Connect(ctx, to, type, deadline);
    if (fd) {
      return Stream::Adopt(*fd, type == SOCK_STREAM ? StreamKind::kStream : StreamKind::kDatagram, ctx, LocalOf(*fd),
                           PeerOf(*fd));
    }
    last = std::move(fd.error());
    // A failed address normally leads on to the next one. An ended context or a passed deadline
    // applies to the remaining addresses too, so trying them would be pointless.
    if (ctx.done() || last.is(ErrTimeout)) {
      break;
    }
  }
  return Fail(std::move(last).wrap(what));
}

// A bound socket at the first address of the list that binds.
Result<int> Bind(const Context& ctx, std::string_view address, Family family, int type,
                 const std::function<Status(int)>& prepare) {
  auto hp = ParseAddress(address);
  if (!hp) {
    return Fail(std::move(hp.error()));
  }
  // Listening has no timeout, so only the context can cut short the lookup of a name.
  auto addresses = Resolve(ctx, *hp, family, type, true, kNoDeadline);
  if (!addresses) {
    return Fail(std::move(addresses.error()));
  }
  Error last("no address");
  for (const auto& at : *addresses) {
    auto handle = NewSocket(at.family(), type);
    if (!handle) {
      last = detail::SystemError("failed to open a socket", errno);
      continue;
    }
    // A TCP listener rebinds a port whose old connections still wait out
    // their close. A UDP socket never takes the option: with it, a second
    // socket binds a port in use (or port 0 hands out a taken one) and the
    // two silently share its datagrams.
    if (type == SOCK_STREAM) {
      const int one = 1;
      ::setsockopt(handle->fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    // Lets one IPv6 socket accept IPv4 traffic as well, whatever the system default is. It has to
    // come before bind, because Linux refuses the change on a bound socket.
    if (at.family() == AF_INET6) {
      const int zero = 0;
      ::setsockopt(handle->fd(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
    if (auto ready = prepare(handle->fd()); !ready) {
      return Fail(std::move(ready.error()));
    }
    if (::bind(handle->fd(), at.get(), at.length) != 0) {
      last = detail::SystemError("bind", errno);
      continue;
    }
    return handle->Release();
  }
  return Fail(std::move(last));
}

}  // namespace

Result<HostPort> ParseAddress(std::string_view address) {
  auto split = url::SplitHostPort(address);
  if (!split) {
    return Fail(std::move(split.error()));
  }
  HostPort out;
  out.host = std::move(split->Host);
  // An empty port is accepted and leaves out.port at its default.
  if (!split->Port.empty()) {
    unsigned value = 0;
    const auto* first = split->Port.data();
    const auto* last = first + split->Port.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    // Rejects three things: a number too big for unsigned, trailing characters as in "80x", and
    // values such as 70000 that fit unsigned but not a port. Without the last test the cast below
    // would turn 70000 into 4464.
    if (ec != std::errc() || end != last || value > 65535) {
      return Fail("address {}: invalid port {}", address, split->Port);
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

Result<std::unique_ptr<Stream>> DialTCP(const Context& ctx, std::string_view address, Family family,
                                        std::chrono::milliseconds timeout) {
  return Dial(ctx, address, family, SOCK_STREAM, timeout);
}

// Connecting a UDP socket sends nothing; it only fixes the peer. Success therefore does not show
// that anyone is listening. With a timeout of 0, a name lookup here is bounded by the context
// alone.
Result<std::unique_ptr<Stream>> DialUDP(const Context& ctx, std::string_view address, Family family) {
  return Dial(ctx, address, family, SOCK_DGRAM, std::chrono::milliseconds(0));
}

// ctx is used twice: owner_ is built with it, and ctx_ is passed to each accepted stream, so those
// streams are opened under the listener's context.
Listener::Listener(int fd, const Context& ctx, std::string address)
    : ctx_(ctx), address_(std::move(address)), owner_(fd, ctx) {}

Listener::~Listener() = default;

Result<Accepted> Listener::Accept() {
  // Accept has no deadline of its own, so it gives Begin this constant where ReadFrom passes the
  // owner's read_deadline.
  static const std::atomic<std::int64_t> kNone{0};
  auto call = detail::Begin(owner_, kNone);
  if (!call) {
    return Fail(std::move(call.error()));
  }
  const auto& handle = call->handle;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    // Tries first and waits only on failure, so a connection already queued is returned without a
    // poll. The new descriptor gets its flags here because accept4 does not take them from the
    // listening socket.
    const int fd = ::accept4(handle->fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto stream = Stream::Adopt(fd, StreamKind::kStream, ctx_, LocalOf(fd),
                                  Format(reinterpret_cast<const sockaddr*>(&peer)));
      if (!stream) {
        return Fail(std::move(stream.error()));
      }
      Accepted accepted;
      // The address is read through the stream before the next line moves the stream away;
      // swapping the two would dereference an empty pointer.
      accepted.peer = (*stream)->RemoteAddress();
      accepted.stream = std::move(*stream);
      return accepted;
    }
    const int err = errno;
    // The client gave up while its connection was queued. That concerns this one connection, not
    // the listener, so the next one is tried.
    if (err == ECONNABORTED) {
      continue;
    }
    // Retry decides what the error means: a success value leads to another accept, a failure is
    // returned to the caller.
    if (auto again = call->Retry(err, POLLIN, "failed to accept"); !again) {
      return Fail(std::move(again.error()));
    }
  }
}

Status Listener::Close() {
  // A false from the owner is reported as ErrClosed, so callers can tell it apart by kind.
  if (!owner_.Close()) {
    return Fail(Error(ErrClosed));
  }
  return Ok();
}

Result<std::unique_ptr<Listener>> ListenTCP(const Context& ctx, std::string_view address, Family family) {
  const std::string what = fmt::format("failed to listen on {}", address);
  auto fd = Bind(ctx, address, family, SOCK_STREAM, [](int) { return Ok(); });
  if (!fd) {
    return Fail(std::move(fd.error()).wrap(what));
  }
  if (::listen(*fd, SOMAXCONN) != 0) {
    // errno is saved first because close may overwrite it. The descriptor has no owner yet at this
    // point, so it must be closed by hand.
    const int err = errno;
    ::close(*fd);
    return Fail(detail::SystemError("listen", err).wrap(what));
  }
  auto listener = std::make_unique<Listener>(*fd, ctx, LocalOf(*fd));
  return listener;
}

PacketConn::PacketConn(int fd, const Context& ctx, std::string address)
    : address_(std::move(address)), owner_(fd, ctx) {}

PacketConn::~PacketConn() = default;

// Each call takes one datagram. If the buffer is smaller than the datagram, the rest is discarded
// by the system and the size returned is what was copied. A size of 0 is a valid empty datagram,
// not an end of stream.
Result<Datagram> PacketConn::ReadFrom(std::span<std::uint8_t> buffer) {
  auto call = detail::Begin(owner_, owner_.read_deadline);
  if (!call) {
    return Fail(std::move(call.error()));
  }
  const auto& handle = call->handle;
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        ::recvfrom(handle->fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      return Datagram{static_cast<std::size_t>(n), Format(reinterpret_cast<const sockaddr*>(&from))};
    }
    if (auto again = call->Retry(errno, POLLIN, "failed to read"); !again) {
      return Fail(std::move(again.error()));
    }
  }
}

// Takes only numeric addresses, so a send never waits for a name lookup. The address is converted
// before Begin, so a bad one fails without touching the socket.
Result<std::size_t> PacketConn::WriteTo(std::span<const std::uint8_t> data, std::string_view address) {
  auto hp = ParseAddress(address);
  if (!hp) {
    return Fail(std::move(hp.error()).wrap("failed to write"));
  }
  const addrinfo numeric = Hints(Family::kAny, SOCK_DGRAM, AI_NUMERICHOST | AI_NUMERICSERV);
  addrinfo* list = nullptr;
  const std::string port = std::to_string(hp->port);
  if (const int rc = ::getaddrinfo(hp->host.c_str(), port.c_str(), &numeric, &list); rc != 0) {
    return Fail("failed to write: address {}: not an IP address", address);
  }
  // One literal gives one address in practice, and the first is used. Copying it out allows the
  // list to be freed before the send loop, which may run several times.
  auto to = Collect(list, Family::kAny);
  ::freeaddrinfo(list);
  if (to.empty()) {
    return Fail("failed to write: address {}: not an IP address", address);
  }
  auto call = detail::Begin(owner_, owner_.write_deadline);
  if (!call) {
    return Fail(std::move(call.error()));
  }
  const auto& handle = call->handle;
  for (;;) {
    const ssize_t n = ::sendto(handle->fd(), data.data(), data.size(), MSG_NOSIGNAL, to.front().get(), to.front().length);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (auto again = call->Retry(errno, POLLOUT, "failed to write"); !again) {
      return Fail(std::move(again.error()));
    }
  }
}

Status PacketConn::Close() {
  if (!owner_.Close()) {
    return Fail(Error(ErrClosed));
  }
  return Ok();
}

// The deadline is kept as a tick count in an atomic, so it can be changed from another thread
// without a lock. ReadFrom and WriteTo pass the atomic itself to Begin, not a value read from it.
void PacketConn::SetReadDeadline(Deadline deadline) { owner_.read_deadline.store(detail::ToTicks(deadline)); }
void PacketConn::SetWriteDeadline(Deadline deadline) { owner_.write_deadline.store(detail::ToTicks(deadline)); }

Result<std::unique_ptr<PacketConn>> ListenUDP(const Context& ctx, std::string_view address, Family family,
                                              UdpOptions options) {
  const std::string what = fmt::format("failed to listen on {}", address);
  // The lambda runs inside Bind, before the address is bound. Failing to set the broadcast option
  // ends the listen instead of leaving a socket that cannot do what was asked.
  auto fd = Bind(ctx, address, family, SOCK_DGRAM, [&](int fd) -> Status {
    if (options.broadcast) {
      const int one = 1;
      if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
        return Fail(detail::SystemError("SO_BROADCAST", errno));
      }
    }
    return Ok();
  });
  if (!fd) {
    return Fail(std::move(fd.error()).wrap(what));
  }
  return std::make_unique<PacketConn>(*fd, ctx, LocalOf(*fd));
}

Result<std::vector<Interface>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Fail(detail::SystemError("failed to list the network interfaces", errno));
  }
  std::vector<Interface> out;
  // getifaddrs lists one entry per address, so an interface can appear several times. The map
  // holds positions in out, not pointers, because out may move its elements as it grows. For the
  // entries lo, eth0, lo the positions are 0, 1, 0, and the third adds to the first element.
  std::map<std::string, std::size_t, std::less<>> index;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) {
      continue;
    }
    auto [it, added] = index.emplace(ifa->ifa_name, out.size());
    if (added) {
      // The flags come from the first entry seen for a name.
      out.push_back(Interface{.name = ifa->ifa_name, .flags = ifa->ifa_flags, .addresses = {}});
    }
    Interface& entry = out[it->second];
    // An entry without an address still creates its interface above, so interfaces that have none
    // are listed with an empty address list.
    if (ifa->ifa_addr == nullptr) {
      continue;
    }
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) {
      continue;
    }
    InterfaceAddress address;
    address.ipv4 = family == AF_INET;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address.ipv4 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr)
                                   : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
    ::inet_ntop(family, raw, text, sizeof(text));
    address.ip = text;
    // The mask is read only if it is present and of the address's own family, since the cast below
    // depends on that. Otherwise mask stays empty.
    if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == family) {
      const auto* bytes =
          address.ipv4
              ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr)
              : reinterpret_cast<const std::uint8_t*>(
                    &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr);
      // Kept as raw bytes in network order, 4 for IPv4 and 16 for IPv6: a /24 network gives 255,
      // 255, 255, 0.
      address.mask.assign(bytes, bytes + (address.ipv4 ? 4 : 16));
    }
    entry.addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tarvo::devio
