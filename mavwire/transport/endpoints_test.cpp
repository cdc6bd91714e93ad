/*
 * Exercises the endpoints against real sockets, pseudo-terminals and network interfaces, from
 * refused addresses through reconnecting and sharing of places to the return of threads and
 * descriptors. A test builds an endpoint through init(), casts it to its single or accepting
 * interface and plays the peer itself. Two clocks are at work: a manual clock drives the pause
 * between dials, while socket deadlines run in real time. Where a server's port must be known in
 * advance, a probe takes a free one from the system and is closed before the endpoint listens
 * there.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/manual_clock.h"
#include "corelib/devio/net.h"
#include "corelib/devio/stream.h"
#include "mavwire/transport/transport.h"
#include "mavwire/transport/test_util.h"
#include "mavwire/transport/udp_listener.h"
#include "testing/support/network_namespace.h"
#include "testing/support/process_resources.h"
#include "testing/support/pty_pair.h"
#include "testing/support/temp_dir.h"

namespace tarvo::mavwire::transport {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Peer;
using test::ReadError;
using test::ReadText;
using testing::PtyPair;

// Makes a single Read, which may return less than the peer wrote. The ten seconds keep a peer that
// sends nothing from hanging the test.
std::string ReadText(devio::Stream& s) {
  std::vector<std::uint8_t> buffer(512);
  s.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto n = s.Read(buffer);
  // The message is evaluated only when the check fails, so error() is not asked of a good result.
  EXPECT_TRUE(n) << n.error().what();
  return n ? std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)) : std::string();
}

template <class T>
T* As(const std::unique_ptr<Endpoint>& e) {
  // A wrong type gives null and a recorded failure, but the test goes on: the fatal ASSERT macros
  // cannot be used in a function that returns a value.
  auto* t = dynamic_cast<T*>(e.get());
  EXPECT_NE(t, nullptr);
  return t;
}

std::unique_ptr<Endpoint> Init(const EndpointConf& conf) {
  auto e = conf.init();
  EXPECT_TRUE(e) << e.error().what();
  return e ? std::move(*e) : nullptr;
}

// A loopback port that nothing listens on.
std::string ClosedPort() {
  // Port 0 lets the system pick a free port. Closing the listener leaves an address where a dial
  // is refused at once instead of timing out.
  auto l = devio::ListenTCP(Context::Background(), "127.0.0.1:0", devio::Family::kIPv4);
  EXPECT_TRUE(l);
  std::string address = (*l)->Address();
  (void)(*l)->Close();
  return address;
}

std::unique_ptr<devio::Listener> ListenAt(const std::string& address) {
  auto l = devio::ListenTCP(Context::Background(), address, devio::Family::kIPv4);
  EXPECT_TRUE(l) << l.error().what();
  return l ? std::move(*l) : nullptr;
}

TEST(MavlinkEndpoints, BadAddressesAreRefusedWithTheirTexts) {
  // Keeps a port occupied for the whole test, for the address-in-use case at the end.
  auto held = ListenAt("127.0.0.1:0");
  struct Case {
    std::shared_ptr<EndpointConf> conf;
    std::string says;
  };
  auto serial = [](std::string a) { auto c = std::make_shared<EndpointSerial>(); c->Address = a; return c; };
  auto tcp = [](std::string a) { auto c = std::make_shared<EndpointTcpClient>(); c->Address = a; return c; };
  auto udp = [](std::string a) { auto c = std::make_shared<EndpointUdpClient>(); c->Address = a; return c; };
  auto tcps = [](std::string a) { auto c = std::make_shared<EndpointTcpServer>(); c->Address = a; return c; };
  auto udps = [](std::string a) { auto c = std::make_shared<EndpointUdpServer>(); c->Address = a; return c; };
  auto bcast = [](std::string b, std::string l) {
    auto c = std::make_shared<EndpointUdpBroadcast>();
    c->BroadcastAddress = b;
    c->LocalAddress = l;
    return c;
  };
  // The rows fail at different checks: "a:b:c" has a colon left in its host, "[::1" lacks its
  // closing bracket, and the IPv6 broadcast splits well but is not IPv4. The last row is well
  // formed and fails only because no interface has that network.
  const std::vector<Case> cases = {
      {serial("/dev/ttyUSB0"), "invalid address"},
      {serial("/dev/ttyUSB0:"), "invalid address"},
      {serial("/dev/ttyUSB0:57600b"), "invalid address"},
      {serial(":57600"), "invalid address"},
      {tcp("127.0.0.1"), "invalid address"},
      {udp("a:b:c"), "invalid address"},
      {tcps("[::1"), "invalid address"},
      {udps("nohost"), "invalid address"},
      {bcast("255.255.255.255", ""), "invalid broadcast address"},
      {bcast("broadcast.example:14550", ""), "invalid IP"},
      {bcast("[ff02::1]:14550", ""), "invalid IP"},
      {bcast("192.0.2.255:14550", "nowhere"), "invalid local address"},
      {bcast("203.0.113.127:14550", ""), "cannot find local address associated with given broadcast address"},
  };
  for (const auto& c : cases) {
    auto e = c.conf->init();
    ASSERT_FALSE(e) << c.says;
    EXPECT_EQ(e.error().what(), c.says);
  }
  // Failures of the system come through as they are.
  auto in_use = tcps(held->Address())->init();
  // The address is well formed, so the error has to come from the system and not from the parser.
  ASSERT_FALSE(in_use);
  EXPECT_NE(in_use.error().what(), "invalid address");
  // The device opens but is no terminal, so the failure comes from setting it up, and its text
  // must name the path.
  auto not_a_tty = serial("/dev/null:57600")->init();
  ASSERT_FALSE(not_a_tty);
  EXPECT_NE(not_a_tty.error().what().find("/dev/null"), std::string::npos) << not_a_tty.error().what();
}

TEST(MavlinkEndpoints, TheLocalAddressOfABroadcastIsTheFirstListedIPv4NetworkWithIt) {
  // eth0 covers what must be passed over before a match: an IPv6 entry, and an IPv4 entry without
  // a mask, whose bytes must not be indexed.
  const std::vector<devio::Interface> interfaces = {
      {.name = "lo", .addresses = {{.ip = "127.0.0.1", .mask = {255, 0, 0, 0}, .ipv4 = true}}},
      {.name = "eth0",
       .addresses = {{.ip = "fe80::1", .mask = std::vector<std::uint8_t>(16, 0xff), .ipv4 = false},
                     {.ip = "10.1.2.3", .mask = {}, .ipv4 = true},
                     {.ip = "192.168.7.20", .mask = {255, 255, 255, 0}, .ipv4 = true}}},
      {.name = "eth1", .addresses = {{.ip = "192.168.7.30", .mask = {255, 255, 255, 0}, .ipv4 = true}}},
      {.name = "wlan0", .addresses = {{.ip = "10.77.5.9", .mask = {255, 255, 0, 0}, .ipv4 = true}}},
  };
  struct Case {
    std::array<std::uint8_t, 4> broadcast;
    std::optional<std::string> local;
  };
  // For the row that ends in 5, 255, wlan0's mask gives 5 | 255 = 255 in the third byte, not 5, so
  // the last byte alone does not make a match. The all-ones address belongs to no listed network.
  const std::vector<Case> cases = {
      {{127, 255, 255, 255}, "127.0.0.1"},
      {{192, 168, 7, 255}, "192.168.7.20"},  // eth0 is listed before eth1
      {{10, 77, 255, 255}, "10.77.5.9"},
      {{10, 77, 5, 255}, std::nullopt},  // not the /16's broadcast
      {{255, 255, 255, 255}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the third byte is printed on a failure, and as an int, since a uint8_t would be printed
    // as a character.
    EXPECT_EQ(ipByBroadcastIp(interfaces, c.broadcast), c.local) << int(c.broadcast[2]);
  }
}

TEST(MavlinkEndpoints, AClientDialsAgainTwoSecondsAfterAFailedDialAndWritesMeanwhileAreDisconnected) {
  const std::string address = ClosedPort();
  // Installed before the client exists, so that the task's first pause already waits on this
  // clock.
  core::ScopedManualClock clock;
  EndpointTcpClient conf;
  conf.Address = address;
  auto endpoint = Init(conf);
  auto* client = As<endpointChannelSingle>(endpoint);
  EXPECT_EQ(client->Label(), "tcp:" + address);
  // Returns once the task is in its pause, so the Write below is certain to find no connection
  // rather than racing with the first dial.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 2s)) << "no pause after the failed dial";
  auto w = client->Write(Bytes("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().what(), "disconnected");

  // Listening again before the clock moves, so that the dial that follows the pause finds somebody
  // there.
  auto server = ListenAt(address);
  clock.Advance(2s);
  auto accepted = server->Accept();
  ASSERT_TRUE(accepted) << accepted.error().what();
  ASSERT_TRUE(accepted->stream->Write(Bytes("hello client")));
  EXPECT_EQ(ReadText(*client), "hello client");
  ASSERT_TRUE(testing::Eventually([&] { return client->Write(Bytes("hello server")).has_value(); }));
  EXPECT_EQ(ReadText(*accepted->stream), "hello server");

  // A chunk longer than the Read's buffer comes whole over several Reads.
  std::string sent(400, ' ');
  // The letters repeat every 26 bytes while the reads are 64 long, so a lost or swapped piece
  // would show.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>('a' + i % 26);
  }
  ASSERT_TRUE(accepted->stream->Write(sent));
  std::string got;
  while (got.size() < sent.size() && !HasFailure()) {
    // 400 bytes in pieces of at most 64 take seven Reads or more. HasFailure ends the loop if one
    // of them fails, as got would then stop growing.
    got += ReadText(*client, 64);
  }
  EXPECT_EQ(got, sent);

  // A chunk that nobody reads does not hold up the stop.
  ASSERT_TRUE(accepted->stream->Write(std::string_view("never read")));
  // The first Close has to get past a task that may still be offering its chunk; the second shows
  // that closing again is harmless.
  ASSERT_TRUE(client->Close());
  ASSERT_TRUE(client->Close());
  EXPECT_TRUE(ReadError(*client).is(errorTerminated));
}

TEST(MavlinkEndpoints, AClientRedialsAtOnceAfterALostConnectionOrSilence) {
  core::ScopedManualClock clock;  // stands still: no redial may wait for it
  auto server = ListenAt("127.0.0.1:0");
  EndpointTcpClient conf;
  conf.Address = server->Address();
  // netTimedConn takes its deadlines from the real steady clock, so this runs out although the
  // manual clock stands still.
  conf.Options.timed.read_timeout = 200ms;
  auto endpoint = Init(conf);
  auto* client = As<endpointChannelSingle>(endpoint);

  // Accepted and closed at once: dialled again.
  auto first = server->Accept();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->stream->Close());
  // That this returns is the proof of a redial without a pause: on a standing clock a pause would
  // not end.
  auto second = server->Accept();
  ASSERT_TRUE(second);
  // Silent past the read deadline: dialled again, and the new one works.
  auto third = server->Accept();
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->stream->Write(Bytes("on the third")));
  EXPECT_EQ(ReadText(*client), "on the third");
  (void)client->Close();
}

TEST(MavlinkEndpoints, AUdpClientSilentPastItsDeadlineReopensFromANewPort) {
  auto peer = Peer();
  ASSERT_TRUE(peer);
  EndpointUdpClient conf;
  conf.Address = peer->Address();
  conf.Options.timed.read_timeout = 200ms;
  auto endpoint = Init(conf);
  auto* client = As<endpointChannelSingle>(endpoint);
  EXPECT_EQ(client->Label(), "udp:" + conf.Address);
  std::vector<std::uint8_t> buffer(64);
  // One deadline for all the reads below, so that a client which stays on its old port fails the
  // test instead of hanging it.
  peer->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
  // init() returns before the task has opened its socket, so the first Writes may still be told
  // "disconnected".
  ASSERT_TRUE(testing::Eventually([&] { return client->Write(Bytes("one")).has_value(); }));
  auto got = peer->ReadFrom(buffer);
  ASSERT_TRUE(got) << got.error().what();
  // The sender's port identifies the client's socket; a different one later means that a new
  // socket was opened.
  const std::string first_port = got->from;
  // The peer answers and the client reads it.
  ASSERT_TRUE(peer->WriteTo(Bytes("answer"), first_port));
  EXPECT_EQ(ReadText(*client), "answer");
  std::string later_port = first_port;
  // The peer sends nothing more, so after 200 ms the client's read times out and it dials again.
  // Writes until then still arrive from the old port, and ones between two sockets fail, so both
  // just lead to another try.
  ASSERT_TRUE(testing::Eventually([&] {
    if (!client->Write(Bytes("again"))) {
      return false;
    }
    auto d = peer->ReadFrom(buffer);
    later_port = d ? d->from : later_port;
    return later_port != first_port;
  }));
  (void)client->Close();
}

TEST(MavlinkEndpoints, ClosingAClientWhileItWaitsOrDialsReturnsAtOnce) {
  core::ScopedManualClock clock;
  // Three states to close from: a refused dial, a dial of the wrong address family, and one to an
  // address reserved for documentation, which may stay unanswered.
  const std::vector<std::string> addresses = {ClosedPort(), "[::1]:14550", "192.0.2.1:5760"};
  for (const auto& address : addresses) {
    EndpointTcpClient conf;
    conf.Address = address;
    auto endpoint = Init(conf);
    auto* client = As<endpointChannelSingle>(endpoint);
    // The last dial may still be under way, so there is no pause that could be waited for.
    if (address != addresses.back()) {
      // Refused, or IPv6 that an IPv4 dial never reaches: the 2 s pause.
      ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 2s)) << address;
    }
    ASSERT_TRUE(client->Close());
    EXPECT_TRUE(ReadError(*client).is(errorTerminated));
    endpoint.reset();  // joins the task without the clock moving
  }
}

TEST(MavlinkEndpoints, ATcpServerGivesEachConnectionAStreamAndItsLabel) {
  EndpointTcpServer conf;
  conf.Address = "127.0.0.1:0";
  // Shows that port 0 is accepted. This endpoint stays open on its own port beside the one tested
  // below.
  auto first = conf.init();
  ASSERT_TRUE(first);
  // The system's port is not known to the configuration: listen again on a
  // fixed one taken from the first.
  std::string address;
  {
    auto probe = ListenAt("127.0.0.1:0");
    address = probe->Address();
  }
  conf.Address = address;
  auto endpoint = Init(conf);
  ASSERT_NE(endpoint, nullptr);
  auto* server = As<endpointChannelAccepter>(endpoint);
  std::vector<std::unique_ptr<devio::Stream>> peers;
  std::vector<AcceptedStream> streams;
  // Dialling and accepting in turn makes streams[i] the other end of peers[i], which the checks
  // below rely on.
  for (int i = 0; i < 3; ++i) {
    auto peer = devio::DialTCP(Context::Background(), address, devio::Family::kIPv4, 5s);
    ASSERT_TRUE(peer) << peer.error().what();
    peers.push_back(std::move(*peer));
    auto accepted = server->Accept();
    ASSERT_TRUE(accepted) << accepted.error().what();
    // The label carries the remote address as the server sees it, which is the peer's own local
    // address.
    EXPECT_EQ(accepted->label, "tcp:" + peers.back()->LocalAddress());
    streams.push_back(std::move(*accepted));
  }
  // Uses the middle pair, so that streams mixed up with one another would be noticed.
  ASSERT_TRUE(peers[1]->Write(Bytes("from two")));
  EXPECT_EQ(ReadText(*streams[1].stream), "from two");

  // Closed, the server accepts no more; the streams go on.
  ASSERT_TRUE(server->Close());
  ASSERT_TRUE(server->Close());
  auto after = server->Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(errorTerminated));
  ASSERT_TRUE(streams[2].stream->Write(Bytes("still open")));
  EXPECT_EQ(ReadText(*peers[2]), "still open");
}

// The descriptor of this process's listening TCP socket on port, or -1.
int ListeningDescriptor(int port) {
  // Tries the descriptors one by one; those that are closed or are no sockets fail getsockopt and
  // are passed over.
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof(listening);
    sockaddr_in local{};
    socklen_t local_len = sizeof(local);
    // SO_ACCEPTCONN is needed besides the port, since an accepted connection has the same local
    // port as its listener but is not listening.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 1 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST(MavlinkEndpoints, AServerWhoseListenerFailsStopsAcceptingWhileItsStreamsGoOn) {
  std::string address;
  {
    auto probe = ListenAt("127.0.0.1:0");
    address = probe->Address();
  }
  EndpointTcpServer conf;
  conf.Address = address;
  auto endpoint = Init(conf);
  auto* server = As<endpointChannelAccepter>(endpoint);
  auto peer = devio::DialTCP(Context::Background(), address, devio::Family::kIPv4, 5s);
  ASSERT_TRUE(peer);
  auto accepted = server->Accept();
  ASSERT_TRUE(accepted);

  // The listening socket shut down under the server: its accept fails.
  const int listening = ListeningDescriptor(std::stoi(address.substr(address.rfind(':') + 1)));
  ASSERT_GE(listening, 0);
  // Shut down rather than closed: the descriptor stays the server's own, so its later close cannot
  // hit a number that has been given to something else.
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
  std::atomic<bool> returned{false};
  // Written by the thread and read only after the join. It starts as an error, so an Accept that
  // stored nothing could not pass for a success.
  Result<AcceptedStream> after = Fail("not returned");
  std::thread accepter([&] {
    after = server->Accept();
    returned.store(true);
  });
  // The stream already accepted goes on, both ways.
  ASSERT_TRUE((*peer)->Write(Bytes("still here")));
  EXPECT_EQ(ReadText(*accepted->stream), "still here");
  ASSERT_TRUE(accepted->stream->Write(Bytes("so am I")));
  EXPECT_EQ(ReadText(**peer), "so am I");
  // Looked at only after traffic in both directions, which gives a listener failure that was
  // reported too early time to show.
  EXPECT_FALSE(returned.load()) << "a failed listener answered before the endpoint was closed";
  // Releases the Accept that waits in the other thread; without it the join below would not
  // return.
  ASSERT_TRUE(server->Close());
  accepter.join();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(errorTerminated));
}

// The TCP server's places follow the UDP listener's rule: when all are
// taken, a new connection takes the place of one that never carried a valid
// frame, and only when all did, of the one idle longest; the stream it takes
// the place of ends. A place given up counts until its owner closes its
// stream, so with every place given up and still open a new connection is
// refused.
TEST(MavlinkEndpoints, ANewConnectionTakesThePlaceOfAnUnprovenOrTheIdlestStream) {
  std::string address;
  {
    auto probe = ListenAt("127.0.0.1:0");
    address = probe->Address();
  }
  EndpointTcpServer conf;
  conf.Address = address;
  // Two places are the fewest with which both rules can be told apart: unproven before proven, and
  // idlest among the proven.
  conf.Options.max_streams = 2;
  auto endpoint = Init(conf);
  auto* server = As<endpointChannelAccepter>(endpoint);
  std::vector<std::unique_ptr<devio::Stream>> peers;
  // Dials and accepts one connection and keeps the peer's end, so peers is in order of connection:
  // 0 is a, 1 is b, 2 is c and 3 is d.
  const auto connect = [&] {
    auto peer = devio::DialTCP(Context::Background(), address, devio::Family::kIPv4, 5s);
    EXPECT_TRUE(peer) << peer.error().what();
    peers.push_back(std::move(*peer));
    // Bounded: a connection refused would keep Accept waiting for the next.
    auto pending = std::async(std::launch::async, [&] { return server->Accept(); });
    // On a timeout the server is closed, which makes the pending Accept return; otherwise get()
    // would wait without end.
    if (pending.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "not accepted";
      (void)server->Close();
    }
    auto accepted = pending.get();
    EXPECT_TRUE(accepted) << accepted.error().what();
    if (accepted) {
      EXPECT_EQ(accepted->label, "tcp:" + peers.back()->LocalAddress());
    }
    return accepted ? std::move(accepted->stream) : nullptr;
  };
  // Asks for an orderly end of the stream, so a read that merely times out after ten seconds does
  // not count as ended.
  const auto ended = [](devio::Stream& peer) {
    std::vector<std::uint8_t> buffer(8);
    peer.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto r = peer.Read(buffer);
    return !r && r.error().is(devio::ErrEndOfStream);
  };
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a && b);
  // b is proven while a is not, so a has to give way although its bytes arrive later than anything
  // b has received.
  b->NoteValidFrame();
  ASSERT_TRUE(peers[0]->Write(Bytes("junk")));
  EXPECT_EQ(ReadText(*a), "junk");
  // a carried bytes last, but never a valid frame: c takes its place.
  auto c = connect();
  ASSERT_TRUE(c);
  // The server closed the connection under its owner, who sees a closed stream and not the end
  // sent by a peer.
  EXPECT_TRUE(ReadError(*a).is(devio::ErrClosed));
  EXPECT_TRUE(ended(*peers[0]));
  // Both proven now; c is the idler of the two, and d takes its place.
  c->NoteValidFrame();
  // Moves b's stamp past the one c got when it was accepted. c, proven but now with the smaller
  // stamp, is the one to go.
  ASSERT_TRUE(peers[1]->Write(Bytes("b again")));
  EXPECT_EQ(ReadText(*b), "b again");
  auto d = connect();
  ASSERT_TRUE(d);
  EXPECT_TRUE(ended(*peers[2]));
  // b must have come through untouched, which shows that c alone was ended.
  ASSERT_TRUE(peers[1]->Write(Bytes("b still")));
  EXPECT_EQ(ReadText(*b), "b still");

  // Two places given up, not yet closed by their owner: the next connection
  // is refused at once, its peer sees the end of the stream.
  Result<AcceptedStream> f = Fail("not accepted");
  // One Accept serves both of the next dials: it refuses e, goes round its loop and returns with
  // g. f may be read only after the join.
  std::thread accepter([&] { f = server->Accept(); });
  auto e = devio::DialTCP(Context::Background(), address, devio::Family::kIPv4, 5s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(ended(**e));
  // A place given up and closed: the next one comes in, in the place of d
  // (unproven).
  ASSERT_TRUE(a->Close());
  auto g = devio::DialTCP(Context::Background(), address, devio::Family::kIPv4, 5s);
  ASSERT_TRUE(g);
  accepter.join();
  ASSERT_TRUE(f) << f.error().what();
  EXPECT_EQ(f->label, "tcp:" + (*g)->LocalAddress());
  // peers[3] is the far end of d, which was not proven and so had to go before b.
  EXPECT_TRUE(ended(*peers[3]));
  ASSERT_TRUE(peers[1]->Write(Bytes("b to the end")));
  EXPECT_EQ(ReadText(*b), "b to the end");
}

TEST(MavlinkEndpoints, AUdpServerGivesEachPeerAStreamAndItsLabel) {
  std::string address;
  {
    // The probe has to be a UDP socket, since TCP and UDP ports are handed out separately.
    auto probe = devio::ListenUDP(Context::Background(), "127.0.0.1:0", devio::Family::kIPv4);
    address = (*probe)->Address();
  }
  EndpointUdpServer conf;
  conf.Address = address;
  conf.Options.timed.read_timeout = 100ms;
  auto endpoint = Init(conf);
  auto* server = As<endpointChannelAccepter>(endpoint);
  auto peer = Peer();
  // The socket is bound since init(), so the datagram waits there and sending before Accept loses
  // nothing.
  ASSERT_TRUE(peer->WriteTo(Bytes("hi"), address));
  auto accepted = server->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->label, "udp:" + peer->Address());
  EXPECT_EQ(ReadText(*accepted->stream), "hi");
  // Silent past the timed connection's deadline.
  EXPECT_TRUE(IsTimeout(ReadError(*accepted->stream)));
  ASSERT_TRUE(server->Close());
}

TEST(MavlinkEndpoints, SerialOpensTheDeviceBeforeTheLastColon) {
  testing::TempDir dir;
  // The second device has a colon in its own name, so the address has two, and only a split at the
  // last one finds the device.
  for (const auto& device : std::vector<std::string>{dir.path() + "/ttyMAV", dir.path() + "/a:b"}) {
    // The length of the device path tells the two feeds apart: the names are 6 and 3 characters
    // long in the same directory.
    PtyPair pty(device, dir.path() + "/feed" + std::to_string(device.size()));
    ASSERT_TRUE(pty.Ready());
    EndpointSerial conf;
    conf.Address = device + ":57600";
    auto endpoint = Init(conf);
    ASSERT_NE(endpoint, nullptr) << device;
    auto* serial = As<endpointChannelSingle>(endpoint);
    EXPECT_EQ(serial->Label(), "serial");
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int feed = ::open((dir.path() + "/feed" + std::to_string(device.size())).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(::write(feed, "ping", 4), 4);
    EXPECT_EQ(ReadText(*serial), "ping");
    ASSERT_TRUE(serial->Write(Bytes("pong")));
    char got[4];
    ASSERT_EQ(::read(feed, got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "pong");
    ::close(feed);
    ASSERT_TRUE(serial->Close());
    ASSERT_TRUE(serial->Close()) << "a second Close does nothing";
  }
}

// A stream of the caller's over one end of a socket pair.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<std::uint8_t> b) override {
    const auto n = ::read(fd_, b.data(), b.size());
    // The end of the stream comes back as 0 bytes, not as an error.
    return n < 0 ? Result<std::size_t>(Fail("read failed")) : static_cast<std::size_t>(n);
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> b) override {
    const auto n = ::write(fd_, b.data(), b.size());
    return n < 0 ? Result<std::size_t>(Fail("write failed")) : static_cast<std::size_t>(n);
  }
  Status Close() override {
    // Counted before the close, which reports a failure if the descriptor is already gone. A
    // second close could also hit a descriptor reused in the meantime.
    ++closes;
    return ::close(fd_) == 0 ? Ok() : Status(Fail("close failed"));
  }
  int closes = 0;

 private:
  int fd_;
};

TEST(MavlinkEndpoints, CustomAndNullStreams) {
  // fds[0] is owned by the stream and closed through the endpoint; fds[1] plays the peer and is
  // closed by the test.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto stream = std::make_shared<SocketStream>(fds[0]);
  EndpointCustom conf;
  conf.ReadWriteCloser = stream;
  auto endpoint = Init(conf);
  auto* custom = As<endpointChannelSingle>(endpoint);
  EXPECT_EQ(custom->Label(), "custom");
  // The configuration keeps the very pointer it was given, so a caller can recognise its own
  // stream from Conf().
  EXPECT_EQ(dynamic_cast<const EndpointCustom&>(custom->Conf()).ReadWriteCloser, stream);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  EXPECT_EQ(ReadText(*custom), "abc");
  ASSERT_TRUE(custom->Write(Bytes("xyz")));
  char got[3];
  ASSERT_EQ(::read(fds[1], got, 3), 3);
  EXPECT_EQ(std::string(got, 3), "xyz");
  ASSERT_TRUE(custom->Close());
  ASSERT_TRUE(custom->Close());
  // The endpoint was closed twice, yet its stream just once.
  EXPECT_EQ(stream->closes, 1);
  ::close(fds[1]);

  NullEndpoint null;
  // Filled with a marker, so that the last check can tell an untouched buffer from one that was
  // zeroed.
  std::vector<std::uint8_t> buffer(8, 0xaa);
  // value_or(99) turns an error into a number that fails the comparison, so success and the count
  // are checked together.
  EXPECT_EQ(null.Read(buffer).value_or(99), 0U);
  EXPECT_EQ(null.Write(Bytes("gone")).value_or(99), 0U);
  EXPECT_TRUE(null.Close());
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(8, 0xaa));
}

TEST(MavlinkEndpoints, ABroadcastBindsTheFirstListedAddressOfItsNetworkAndReadsAnswers) {
  // Adding interfaces needs privileges and would disturb the machine, so the rest runs only inside
  // a separate network namespace.
  if (!testing::InOwnNetworkNamespace()) {
    return;  // ran in a namespace of its own
  }
  // Two interfaces in one broadcast domain.
  ASSERT_EQ(std::system("ip link add mav0 type veth peer name mav1 && ip addr add 10.77.0.1/24 dev mav0 && "
                        "ip addr add 10.77.0.2/24 dev mav1 && ip link set mav0 up && ip link set mav1 up"),
            0);
  auto interfaces = devio::InterfaceAddresses();
  ASSERT_TRUE(interfaces);
  // The order of the interfaces is up to the system, so the expected address is taken from the
  // same listing and not assumed to be that of mav0.
  std::string first_listed;
  for (const auto& interface : *interfaces) {
    for (const auto& address : interface.addresses) {
      if (first_listed.empty() && address.ip.starts_with("10.77.0.")) {
        first_listed = address.ip;
      }
    }
  }
  ASSERT_FALSE(first_listed.empty());

  EndpointUdpBroadcast conf;
  conf.BroadcastAddress = "10.77.0.255:14550";
  auto endpoint = Init(conf);
  auto* broadcast = As<endpointChannelSingle>(endpoint);
  EXPECT_EQ(broadcast->Label(), "udp:10.77.0.255:14550");
  // The peer hears the broadcast address (its wildcard would collide with
  // the endpoint's port) and answers the sender.
  auto peer = devio::ListenUDP(Context::Background(), "10.77.0.255:14550", devio::Family::kIPv4);
  ASSERT_TRUE(peer) << peer.error().what();
  (*peer)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(broadcast->Write(Bytes("anyone?")));
  std::vector<std::uint8_t> buffer(64);
  auto heard = (*peer)->ReadFrom(buffer);
  ASSERT_TRUE(heard) << heard.error().what();
  // The port is the destination's: without a LocalAddress the endpoint binds the found address on
  // the broadcast's port.
  EXPECT_EQ(heard->from, first_listed + ":14550");
  ASSERT_TRUE((*peer)->WriteTo(Bytes("here"), heard->from));
  EXPECT_EQ(ReadText(*broadcast), "here");
  ASSERT_TRUE(broadcast->Close());
  EXPECT_TRUE(ReadError(*broadcast).is(errorTerminated));

  // The third byte is 78 and both interfaces have a 24-bit prefix in 77, so no address yields this
  // broadcast.
  EndpointUdpBroadcast elsewhere;
  elsewhere.BroadcastAddress = "10.78.0.255:14550";
  auto none = elsewhere.init();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "cannot find local address associated with given broadcast address");
}

TEST(MavlinkEndpoints, ABroadcastWithALocalAddressReadsAnyDatagramWholeOverShortReads) {
  std::string local;
  {
    auto probe = Peer();
    local = probe->Address();
  }
  EndpointUdpBroadcast conf;
  conf.BroadcastAddress = "127.255.255.255:14550";
  // With a local address given, the interfaces are not searched, so this test needs no namespace
  // of its own.
  conf.LocalAddress = local;
  auto endpoint = Init(conf);
  auto* broadcast = As<endpointChannelSingle>(endpoint);
  EXPECT_EQ(broadcast->Label(), "udp:127.255.255.255:14550");
  auto peer = Peer();
  // Longer than one read of 256 below, so the rest of the datagram has to be carried over twice.
  std::string sent(700, ' ');
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>('A' + i % 26);
  }
  // Both datagrams are sent before anything is read, so the second is already waiting while the
  // first is taken in pieces.
  ASSERT_TRUE(peer->WriteTo(Bytes(sent), local));
  ASSERT_TRUE(peer->WriteTo(Bytes("next"), local));
  std::string got;
  while (got.size() < sent.size() && !HasFailure()) {
    got += ReadText(*broadcast, 256);
  }
  EXPECT_EQ(got, sent);
  // Comes in a Read of its own: the last piece of 188 bytes was not filled up from the next
  // datagram.
  EXPECT_EQ(ReadText(*broadcast, 256), "next");
  ASSERT_TRUE(broadcast->Close());
  ASSERT_TRUE(broadcast->Close());
  EXPECT_TRUE(ReadError(*broadcast).is(errorTerminated));
}

TEST(MavlinkEndpoints, EveryKindGivesBackItsThreadsAndDescriptorsWhenItEnds) {
  testing::TempDir dir;
  PtyPair pty(dir.path() + "/tty", dir.path() + "/feed");
  ASSERT_TRUE(pty.Ready());
  auto tcp_peer = ListenAt("127.0.0.1:0");
  auto udp_peer = Peer();
  ASSERT_TRUE(udp_peer);
  // Makes and ends one endpoint of each kind. Whatever a kind fails to give back adds up with each
  // call.
  const auto round = [&] {
    EndpointSerial serial;
    serial.Address = dir.path() + "/tty:115200";
    EndpointTcpClient tcp;
    tcp.Address = tcp_peer->Address();
    EndpointUdpClient udp;
    udp.Address = udp_peer->Address();
    EndpointTcpServer tcp_server;
    tcp_server.Address = "127.0.0.1:0";
    EndpointUdpServer udp_server;
    udp_server.Address = "127.0.0.1:0";
    EndpointUdpBroadcast broadcast;
    broadcast.BroadcastAddress = "127.255.255.255:14550";
    broadcast.LocalAddress = "127.0.0.1:0";
    EndpointCustom custom;
    // A stream without a descriptor, so the custom endpoint adds nothing of its own to the count.
    custom.ReadWriteCloser = std::make_shared<NullEndpoint>();
    const std::vector<const EndpointConf*> confs = {&serial, &tcp, &udp, &tcp_server, &udp_server, &broadcast, &custom};
    for (const auto* conf : confs) {
      // Destroyed at the end of each turn, so a client's task is joined before the next kind is
      // made.
      auto endpoint = Init(*conf);
      if (auto* single = dynamic_cast<endpointChannelSingle*>(endpoint.get())) {
        EXPECT_TRUE(single->Close());
      } else if (auto* accepter = dynamic_cast<endpointChannelAccepter*>(endpoint.get())) {
        EXPECT_TRUE(accepter->Close());
        // After Close, Accept must answer at once; an Accept that waited would hang the round.
        EXPECT_TRUE(accepter->Accept().error().is(errorTerminated));
      }
    }
    // The TCP client's connection, if it got through, is the peer's to end.
    tcp_peer->Close();
    // The address is asked of the closed listener before the assignment replaces it, so the next
    // round's client dials the same port.
    tcp_peer = ListenAt(tcp_peer->Address());
  };
  round();  // warm-up: lazily made globals
  const auto baseline = testing::ProcessResources::Now();
  // Repeated so that a small leak stands out: one descriptor lost per round would leave 50 above
  // the baseline.
  for (int i = 0; i < 50; ++i) {
    round();
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline));
}

}  // namespace
}  // namespace tarvo::mavwire::transport
