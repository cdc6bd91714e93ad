#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/devio/net.h"
#include "corelib/devio/stream.h"
#include "testing/support/network_namespace.h"
#include "testing/support/process_resources.h"
#include "testing/support/refused_threads.h"
#include "testing/support/temp_dir.h"

namespace tarvo::devio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Status Sent(const Result<std::size_t>& r) {
  if (!r) {
    return Fail(r.error());
  }
  return Ok();
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until n bytes have come (a TCP read may give fewer).
std::string ReadN(Stream& s, std::size_t n) {
  std::string out;
  std::array<char, 256> buf{};
  while (out.size() < n) {
    auto got = s.Read(std::span<char>(buf.data(), std::min(buf.size(), n - out.size())));
    if (!got) {
      ADD_FAILURE() << got.error().what();
      break;
    }
    out.append(buf.data(), *got);
  }
  return out;
}

// A connected pair over loopback: the dialled side and the accepted side.
struct TcpPair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Stream> client;
  Accepted server;
};

// The dialled side is bound to ctx, the listener and the accepted side to
// server_ctx.
TcpPair Connect(const Context& ctx, const Context& server_ctx) {
  TcpPair p;
  auto l = ListenTCP(server_ctx, "127.0.0.1:0", Family::kIPv4);
  EXPECT_TRUE(l.has_value()) << l.error().what();
  p.listener = std::move(*l);
  auto c = DialTCP(ctx, p.listener->Address(), Family::kAny, 2s);
  EXPECT_TRUE(c.has_value()) << c.error().what();
  p.client = std::move(*c);
  auto a = p.listener->Accept();
  EXPECT_TRUE(a.has_value()) << a.error().what();
  p.server = std::move(*a);
  return p;
}

TcpPair Connect(const Context& ctx) { return Connect(ctx, ctx); }

// A port on 127.0.0.1 that nothing listens on (bound a moment ago, then
// closed).
std::string ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST(DevioTcp, CarriesBytesBothWaysAndReportsThePeersClose) {
  auto p = Connect(Context::Background());
  EXPECT_EQ(p.client->RemoteAddress(), p.listener->Address());
  EXPECT_EQ(p.server.peer, p.client->LocalAddress());

  ASSERT_TRUE(p.client->Write(std::string_view("ping from the agent")));
  EXPECT_EQ(ReadN(*p.server.stream, 19), "ping from the agent");
  const std::string big(1 << 20, 'x');  // more than the socket buffers hold
  std::thread writer([&] { EXPECT_EQ(p.server.stream->Write(Bytes(big)).value_or(0), big.size()); });
  EXPECT_EQ(ReadN(*p.client, big.size()), big);
  writer.join();

  ASSERT_TRUE(p.server.stream->Close());
  std::array<std::uint8_t, 16> buf{};
  auto end = p.client->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrEndOfStream)) << end.error().what();
  // A second read ends the same way at once, and a write to the gone peer
  // fails without a SIGPIPE ending the program.
  EXPECT_TRUE(p.client->Read(buf).error().is(ErrEndOfStream));
  Status wrote = Ok();
  for (int i = 0; i < 100 && wrote; ++i) {
    wrote = Sent(p.client->Write(std::string_view("late")));
  }
  EXPECT_FALSE(wrote);
  EXPECT_TRUE(p.client->Close());
  EXPECT_TRUE(p.client->Close().error().is(ErrClosed));
  EXPECT_TRUE(p.client->Read(buf).error().is(ErrClosed));
}

// One task serving many connections waits for whichever has something to
// read: bytes, the peer's end or its own close from elsewhere.
TEST(DevioTcp, WaitReadableNamesTheStreamsThatCanBeRead) {
  auto a = Connect(Context::Background());
  auto b = Connect(Context::Background());
  auto c = Connect(Context::Background());
  std::vector<Stream*> streams = {a.client.get(), b.client.get(), c.client.get()};
  const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };

  auto none = WaitReadable(streams, soon());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrTimeout));

  ASSERT_TRUE(b.server.stream->Write(std::string_view("b")));
  auto one = WaitReadable(streams, kNoDeadline);
  ASSERT_TRUE(one.has_value()) << one.error().what();
  EXPECT_EQ(*one, std::vector<std::size_t>{1});
  EXPECT_EQ(ReadN(*b.client, 1), "b");

  ASSERT_TRUE(c.server.stream->Close());
  ASSERT_TRUE(a.server.stream->Write(std::string_view("a")));
  std::vector<std::size_t> both;
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    auto ready = WaitReadable(streams, soon());
    both = ready.value_or(std::vector<std::size_t>{});
    return both.size() == 2;
  }));
  EXPECT_EQ(both, (std::vector<std::size_t>{0, 2})) << "bytes on one, the end of another";

  // A close from another thread ends a wait at once (or, come first, makes
  // it return at once).
  EXPECT_EQ(ReadN(*a.client, 1), "a");
  std::vector<Stream*> open = {a.client.get(), b.client.get()};
  std::thread closer([&] { (void)b.client->Close(); });
  auto closed = WaitReadable(open, std::chrono::steady_clock::now() + 10s);
  closer.join();
  ASSERT_TRUE(closed.has_value()) << closed.error().what();
  EXPECT_EQ(*closed, std::vector<std::size_t>{1});
}

// One task writing to many connections writes to each only what it takes at
// once, and waits for room on any of them together with reads on others.
TEST(DevioTcp, TryWriteTakesWhatFitsAndWaitReadyNamesTheStreamsWithRoom) {
  auto slow = Connect(Context::Background());
  auto quiet = Connect(Context::Background());
  const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  // A peer that reads nothing: the connection takes less and less, then
  // nothing, and a wait for room times out.
  const std::string chunk(1 << 16, 'z');
  std::size_t taken = 0;
  for (int i = 0; i < 10000; ++i) {
    auto n = slow.client->TryWrite(chunk);
    ASSERT_TRUE(n.has_value()) << n.error().what();
    taken += *n;
    if (*n == 0) {
      break;
    }
  }
  ASSERT_GT(taken, 0U);
  ASSERT_LT(taken, 10000U * chunk.size()) << "a connection whose peer reads nothing never filled";
  const std::vector<Awaited> both = {{slow.client.get(), POLLOUT}, {quiet.client.get(), POLLIN}};
  auto none = WaitReady(both, soon());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrTimeout));

  // Bytes for a read on the other: only that entry.
  ASSERT_TRUE(quiet.server.stream->Write(std::string_view("q")));
  auto readable = WaitReady(both, kNoDeadline);
  ASSERT_TRUE(readable.has_value()) << readable.error().what();
  EXPECT_EQ(*readable, std::vector<std::size_t>{1});
  EXPECT_EQ(ReadN(*quiet.client, 1), "q");

  // The peer reads it all: room again, and every byte taken arrived in order.
  std::string arrived;
  std::thread reader([&] { arrived = ReadN(*slow.server.stream, taken); });
  auto room = WaitReady(both, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(room.has_value()) << room.error().what();
  EXPECT_EQ(*room, std::vector<std::size_t>{0});
  reader.join();
  EXPECT_EQ(arrived, std::string(taken, 'z'));

  // A closed stream fails at once.
  ASSERT_TRUE(slow.client->Close());
  EXPECT_TRUE(slow.client->TryWrite("x").error().is(ErrClosed));
}

TEST(DevioTcp, ReadAndWriteDeadlines) {
  auto p = Connect(Context::Background());
  std::array<std::uint8_t, 16> buf{};

  const auto start = Clock::now();
  p.client->SetReadDeadline(start + 150ms);
  auto late = p.client->Read(buf);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrTimeout)) << late.error().what();
  EXPECT_GE(Clock::now() - start, 150ms);
  // A deadline already past fails before reading, even with data waiting.
  ASSERT_TRUE(p.server.stream->Write(std::string_view("hello")));
  EXPECT_TRUE(p.client->Read(buf).error().is(ErrTimeout));
  // Removing it reads what waited.
  p.client->SetReadDeadline(kNoDeadline);
  EXPECT_EQ(ReadN(*p.client, 5), "hello");

  // A peer that reads nothing: the write fills the buffers and then times out.
  p.client->SetWriteDeadline(Clock::now() + 200ms);
  const std::string chunk(1 << 16, 'y');
  Status wrote = Ok();
  for (int i = 0; i < 1000 && wrote; ++i) {
    wrote = Sent(p.client->Write(Bytes(chunk)));
  }
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().is(ErrTimeout)) << wrote.error().what();
}

// Every blocking call, blocked on a silent peer, ends within 100 ms of Close
// from another thread or of the end of its context.
TEST(DevioWake, BlockedCallsEndPromptlyOnCloseAndOnTheContextsEnd) {
  struct Case {
    const char* name;
    // Opens the object under ctx; gives the blocking call and its Close.
    std::function<std::pair<std::function<Error()>, std::function<void()>>(const Context&)> open;
  };
  std::unique_ptr<Listener> keep_listener;
  std::unique_ptr<PacketConn> keep_peer;
  const std::vector<Case> cases = {
      {"tcp read",
       [&](const Context& ctx) {
         // The far side stays open: only the dialled side's own end may
         // end its read.
         auto p = std::make_shared<TcpPair>(Connect(ctx, Context::Background()));
         return std::make_pair(
             std::function<Error()>([p] {
               std::array<std::uint8_t, 8> b{};
               return p->client->Read(b).error();
             }),
             std::function<void()>([p] { (void)p->client->Close(); }));
       }},
      {"tcp accept",
       [&](const Context& ctx) {
         std::shared_ptr<Listener> l = std::move(ListenTCP(ctx, "127.0.0.1:0", Family::kIPv4).value());
         return std::make_pair(std::function<Error()>([l] { return l->Accept().error(); }),
                               std::function<void()>([l] { (void)l->Close(); }));
       }},
      {"connected udp read",
       [&](const Context& ctx) {
         keep_peer = std::move(ListenUDP(Context::Background(), "127.0.0.1:0", Family::kIPv4).value());
         std::shared_ptr<Stream> s = std::move(DialUDP(ctx, keep_peer->Address(), Family::kIPv4).value());
         return std::make_pair(
             std::function<Error()>([s] {
               std::array<std::uint8_t, 8> b{};
               return s->Read(b).error();
             }),
             std::function<void()>([s] { (void)s->Close(); }));
       }},
      {"bound udp read",
       [&](const Context& ctx) {
         std::shared_ptr<PacketConn> c = std::move(ListenUDP(ctx, "127.0.0.1:0", Family::kIPv4).value());
         return std::make_pair(
             std::function<Error()>([c] {
               std::array<std::uint8_t, 8> b{};
               return c->ReadFrom(b).error();
             }),
             std::function<void()>([c] { (void)c->Close(); }));
       }},
  };
  for (const auto& c : cases) {
    for (const bool by_context : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_context ? ", context ends" : ", Close"));
      auto [ctx, cancel] = WithCancel(Context::Background());
      auto [call, close] = c.open(ctx);
      auto result = std::async(std::launch::async, call);
      ASSERT_EQ(result.wait_for(150ms), std::future_status::timeout) << "the call did not block";
      const auto start = Clock::now();
      if (by_context) {
        cancel();
      } else {
        close();
      }
      ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
      EXPECT_LT(Clock::now() - start, 100ms);
      EXPECT_TRUE(result.get().is(ErrClosed));
      cancel();
    }
  }
}

TEST(DevioTcp, DialsRefusedAtOnceOrBoundedByTheirTimeoutAndContext) {
  const auto start = Clock::now();
  auto refused = DialTCP(Context::Background(), ClosedPort(), Family::kIPv4, 5s);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is(ErrTimeout)) << refused.error().what();
  EXPECT_NE(refused.error().what().find("refused"), std::string::npos) << refused.error().what();
  EXPECT_LT(Clock::now() - start, 1s);

  // A listener with a backlog of 0 that accepts nothing takes one connection
  // into its queue and lets later attempts wait.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string full = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<std::unique_ptr<Stream>> queued;
  for (int i = 0; i < 3; ++i) {
    auto s = DialTCP(Context::Background(), full, Family::kIPv4, 300ms);
    if (!s) {
      break;
    }
    queued.push_back(std::move(*s));
  }
  ASSERT_FALSE(queued.empty()) << "the first connection should complete at once";
  ASSERT_LT(queued.size(), 3U) << "nothing made a dial wait";

  const auto t0 = Clock::now();
  auto timed = DialTCP(Context::Background(), full, Family::kIPv4, 300ms);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().is(ErrTimeout)) << timed.error().what();
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_LT(Clock::now() - t0, 2s);

  // No timeout: the context alone ends it, with the context's error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return DialTCP(ctx, full, Family::kIPv4, 0ms); });
  ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  const auto t1 = Clock::now();
  cancel();
  auto cancelled = pending.get();
  EXPECT_LT(Clock::now() - t1, 100ms);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(core::ErrCanceled)) << cancelled.error().what();
  ::close(fd);
}

TEST(DevioTcp, BadAddressesAreRefusedBeforeAnythingIsOpened) {
  const auto before = testing::ProcessResources::Now();
  struct Case {
    const char* address;
    Family family;
    const char* says;
  };
  const Case cases[] = {
      {"127.0.0.1", Family::kAny, "missing port"},
      {"[::1", Family::kAny, "missing \"]\""},
      {"127.0.0.1:70000", Family::kAny, "invalid port"},
      {"127.0.0.1:http", Family::kAny, "invalid port"},
      {"[::1]:3493", Family::kIPv4, "not an IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto d = DialTCP(Context::Background(), c.address, c.family, 1s);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().what().find(c.says), std::string::npos) << d.error().what();
    auto l = ListenTCP(Context::Background(), c.address, c.family);
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().what().find(c.says), std::string::npos) << l.error().what();
    EXPECT_FALSE(ListenUDP(Context::Background(), c.address, c.family));
  }
  EXPECT_EQ(testing::ProcessResources::Now().fds, before.fds);
  // An ended context dials nothing.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto d = DialTCP(ctx, "127.0.0.1:1", Family::kIPv4, 1s);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(core::ErrCanceled));
}

TEST(DevioTcp, ANameIsResolvedAndAnIPv6LiteralDialled) {
  auto listener = ListenTCP(Context::Background(), "127.0.0.1:0", Family::kIPv4).value();
  const std::string port = listener->Address().substr(listener->Address().rfind(':') + 1);
  auto named = DialTCP(Context::Background(), "localhost:" + port, Family::kIPv4, 5s);
  ASSERT_TRUE(named) << named.error().what();
  EXPECT_EQ((*named)->RemoteAddress(), listener->Address());

  auto v6 = ListenTCP(Context::Background(), "[::1]:0", Family::kAny);
  if (!v6) {
    GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().what();
  }
  auto s = DialTCP(Context::Background(), (*v6)->Address(), Family::kAny, 2s);
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_EQ((*s)->RemoteAddress().front(), '[');
}

// A name lookup starts no thread of the dial's own: with the system
// refusing new threads the dial of a name still connects, and a lookup
// given up on at its deadline or with its context returns at once.
TEST(DevioTcp, ANameIsLookedUpWithoutAThreadOfItsOwn) {
  auto listener = ListenTCP(Context::Background(), "127.0.0.1:0", Family::kIPv4).value();
  const std::string port = listener->Address().substr(listener->Address().rfind(':') + 1);
  {
    const testing::RefusedThreads refused;
    auto named = DialTCP(Context::Background(), "localhost:" + port, Family::kIPv4, 5s);
    ASSERT_TRUE(named) << named.error().what();
    EXPECT_EQ((*named)->RemoteAddress(), listener->Address());
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = DialTCP(ctx, "localhost:" + port, Family::kIPv4, 5s);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(core::ErrCanceled)) << cancelled.error().what();
}

TEST(DevioUdp, DatagramsBothWaysEmptyOnesAndCutOnes) {
  auto server = ListenUDP(Context::Background(), "127.0.0.1:0", Family::kIPv4).value();
  auto client = DialUDP(Context::Background(), server->Address(), Family::kIPv4).value();

  ASSERT_EQ(client->Write(std::string_view("0123456789")).value_or(0), 10U);
  std::array<std::uint8_t, 64> buf{};
  auto got = server->ReadFrom(buf);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), "0123456789");
  EXPECT_EQ(got->from, client->LocalAddress());

  // An empty datagram is a read of nothing, on both kinds of socket.
  ASSERT_TRUE(client->Write(std::string_view("")));
  got = server->ReadFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 0U);
  ASSERT_TRUE(server->WriteTo({}, got->from));
  auto empty = client->Read(buf);
  ASSERT_TRUE(empty) << empty.error().what();
  EXPECT_EQ(*empty, 0U);

  // A datagram larger than the buffer is cut to it, and the rest is gone.
  ASSERT_TRUE(server->WriteTo(Bytes("abcdefgh"), got->from));
  ASSERT_TRUE(server->WriteTo(Bytes("next"), got->from));
  std::array<char, 3> small{};
  EXPECT_EQ(client->Read(small).value_or(0), 3U);
  EXPECT_EQ(std::string(small.data(), 3), "abc");
  std::array<char, 16> rest{};
  auto next = client->Read(rest);
  ASSERT_TRUE(next);
  EXPECT_EQ(std::string(rest.data(), *next), "next");

  EXPECT_FALSE(server->WriteTo(Bytes("x"), "localhost:1")) << "a name is not an address literal";
  server->SetReadDeadline(Clock::now() + 50ms);
  EXPECT_TRUE(server->ReadFrom(buf).error().is(ErrTimeout));

  // A port in use is not shared: a second listener there is refused, so a
  // link never silently takes half of another's datagrams.
  EXPECT_FALSE(ListenUDP(Context::Background(), server->Address(), Family::kIPv4));
  EXPECT_FALSE(ListenUDP(Context::Background(), "0.0.0.0:" + server->Address().substr(server->Address().rfind(':') + 1),
                         Family::kIPv4));
}

// In a namespace of its own, where loopback's 127.0.0.0/8 is a broadcast
// domain: a datagram to 127.255.255.255 reaches a socket on the wildcard
// address, and the interface list shows loopback and a veth pair with their
// masks.
TEST(DevioUdp, BroadcastAndInterfaceAddressesInANamespaceOfItsOwn) {
  if (!testing::InOwnNetworkNamespace()) {
    return;
  }
  ASSERT_EQ(std::system("ip link add devio0 type veth peer name devio1 && ip addr add 192.0.2.1/24 dev devio0 && "
                        "ip addr add 192.0.2.2/24 dev devio1 && ip link set devio0 up && ip link set devio1 up"),
            0);
  auto interfaces = InterfaceAddresses();
  ASSERT_TRUE(interfaces) << interfaces.error().what();
  std::vector<std::string> names;
  for (const auto& i : *interfaces) {
    names.push_back(i.name);
  }
  ASSERT_GE(names.size(), 3U);
  EXPECT_EQ(names[0], "lo");
  auto find = [&](const std::string& name) -> const Interface* {
    for (const auto& i : *interfaces) {
      if (i.name == name) {
        return &i;
      }
    }
    return nullptr;
  };
  const auto* lo = find("lo");
  ASSERT_NE(lo, nullptr);
  ASSERT_FALSE(lo->addresses.empty());
  EXPECT_EQ(lo->addresses[0].ip, "127.0.0.1");
  EXPECT_EQ(lo->addresses[0].mask, (std::vector<std::uint8_t>{255, 0, 0, 0}));
  const auto* veth = find("devio0");
  ASSERT_NE(veth, nullptr);
  ASSERT_FALSE(veth->addresses.empty());
  EXPECT_EQ(veth->addresses[0].ip, "192.0.2.1");
  EXPECT_TRUE(veth->addresses[0].ipv4);
  EXPECT_EQ(veth->addresses[0].mask, (std::vector<std::uint8_t>{255, 255, 255, 0}));

  auto wildcard = ListenUDP(Context::Background(), "0.0.0.0:0", Family::kIPv4).value();
  const std::string port = wildcard->Address().substr(wildcard->Address().rfind(':') + 1);
  auto loopback_only = ListenUDP(Context::Background(), "127.0.0.1:" + port, Family::kIPv4);
  auto sender = ListenUDP(Context::Background(), "127.0.0.1:0", Family::kIPv4, {.broadcast = true}).value();
  ASSERT_TRUE(sender->WriteTo(Bytes("hello all"), "127.255.255.255:" + port));
  wildcard->SetReadDeadline(Clock::now() + 2s);
  std::array<std::uint8_t, 32> buf{};
  auto got = wildcard->ReadFrom(buf);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), "hello all");
  if (loopback_only) {
    (*loopback_only)->SetReadDeadline(Clock::now() + 100ms);
    EXPECT_TRUE((*loopback_only)->ReadFrom(buf).error().is(ErrTimeout));
  }
  // Without SO_BROADCAST the kernel refuses to send there.
  auto plain = ListenUDP(Context::Background(), "127.0.0.1:0", Family::kIPv4).value();
  EXPECT_FALSE(plain->WriteTo(Bytes("x"), "127.255.255.255:" + port));
}

TEST(DevioResources, EveryKindGivesBackItsDescriptorsAndThreads) {
  {  // warm up: the resolver's and the process's lazily made state
    auto l = ListenTCP(Context::Background(), "127.0.0.1:0", Family::kIPv4).value();
    (void)DialTCP(Context::Background(), "localhost:" + l->Address().substr(l->Address().rfind(':') + 1),
                  Family::kIPv4, 2s);
  }
  const auto baseline = testing::ProcessResources::Now();
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto p = Connect(ctx);
    ASSERT_TRUE(p.client->Write(std::string_view("x")));
    auto u = ListenUDP(ctx, "127.0.0.1:0", Family::kIPv4).value();
    auto d = DialUDP(ctx, u->Address(), Family::kIPv4).value();
    ASSERT_TRUE(d->Write(std::string_view("y")));
    // Half are closed one by one, half by the context's end.
    if (i % 2 == 0) {
      (void)p.client->Close();
      (void)p.server.stream->Close();
      (void)p.listener->Close();
      (void)u->Close();
      (void)d->Close();
    }
    cancel();
    (void)DialTCP(Context::Background(), ClosedPort(), Family::kIPv4, 1s);
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline, 5s, {.threads = 0, .fds = 0}));
}

}  // namespace
}  // namespace tarvo::devio
