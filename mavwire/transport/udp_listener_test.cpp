#include "mavwire/transport/udp_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/devio/net.h"
#include "mavwire/transport/test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/support/udp_socket.h"

namespace tarvo::mavwire::transport {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Peer;
using test::ReadError;
using test::ReadText;

struct Listening {
  Listening(UdpListenerOptions options = {}) {
    auto l = udpListener::newUdpListener("127.0.0.1:0", options);
    EXPECT_TRUE(l) << l.error().what();
    listener = std::move(*l);
    address = listener->Addr();
  }
  std::unique_ptr<udpListenerConn> Accept() {
    auto c = listener->Accept();
    EXPECT_TRUE(c) << c.error().what();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<udpListener> listener;
  std::string address;
};

TEST(UdpListener, EachSenderPortIsAConnectionOfItsOwnWithItsFirstDatagram) {
  Listening l;
  auto a = Peer();
  auto b = Peer();
  ASSERT_TRUE(a->WriteTo(Bytes("from a"), l.address));
  auto ca = l.Accept();
  EXPECT_EQ(ca->RemoteAddr(), a->Address());
  EXPECT_EQ(ReadText(*ca), "from a");
  ASSERT_TRUE(b->WriteTo(Bytes("from b"), l.address));
  auto cb = l.Accept();
  EXPECT_EQ(cb->RemoteAddr(), b->Address());
  EXPECT_EQ(ReadText(*cb), "from b");
  ASSERT_TRUE(a->WriteTo(Bytes("again a"), l.address));
  EXPECT_EQ(ReadText(*ca), "again a");

  // Writes go to their own sender.
  ASSERT_TRUE(cb->Write(Bytes("to b")));
  std::vector<std::uint8_t> buffer(64);
  auto got = b->ReadFrom(buffer);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size)), "to b");
  EXPECT_EQ(got->from, l.address);
}

TEST(UdpListener, AfterCloseKnownSendersAreServedNewOnesDroppedAndTheSocketGoesWithTheLastConnection) {
  Listening l;
  auto known = Peer();
  ASSERT_TRUE(known->WriteTo(Bytes("hello"), l.address));
  auto conn = l.Accept();
  EXPECT_EQ(ReadText(*conn), "hello");

  ASSERT_TRUE(l.listener->Close());
  EXPECT_TRUE(l.listener->Close()) << "a second Close does nothing";
  auto accepted = l.listener->Accept();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().is(errorTerminated));

  // A new sender's datagram is dropped; had it been held for an Accept, the
  // known sender's datagram behind it would never come.
  auto stranger = Peer();
  ASSERT_TRUE(stranger->WriteTo(Bytes("let me in"), l.address));
  ASSERT_TRUE(known->WriteTo(Bytes("still here"), l.address));
  EXPECT_EQ(ReadText(*conn), "still here");

  // The socket stays open while a connection is.
  const int port = std::stoi(l.address.substr(l.address.rfind(':') + 1));
  EXPECT_TRUE(testing::UDPSocketLine(port).has_value());
  ASSERT_TRUE(conn->Close());
  EXPECT_TRUE(ReadError(*conn).is(errorTerminated));
  EXPECT_TRUE(testing::Eventually([&] { return !testing::UDPSocketLine(port).has_value(); }));
}

TEST(UdpListener, ASilentSenderTimesOutAndComesBackAsANewConnection) {
  Listening l;
  auto peer = Peer();
  ASSERT_TRUE(peer->WriteTo(Bytes("one"), l.address));
  auto conn = l.Accept();
  EXPECT_EQ(ReadText(*conn), "one");
  ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
  std::vector<std::uint8_t> buffer(16);
  auto timed_out = conn->Read(buffer);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is(udpErrorTimeout));
  EXPECT_EQ(timed_out.error().what(), "timeout");
  EXPECT_TRUE(IsTimeout(timed_out.error()));

  // The next datagram waits for this connection's Read, which never comes:
  // its Close gives the hand-off up and the listener moves on.
  ASSERT_TRUE(peer->WriteTo(Bytes("two"), l.address));
  std::this_thread::sleep_for(20ms);  // lets the reader reach the hand-off; either order must work
  ASSERT_TRUE(conn->Close());
  ASSERT_TRUE(peer->WriteTo(Bytes("three"), l.address));
  auto again = l.Accept();
  EXPECT_NE(again.get(), nullptr);
  EXPECT_EQ(ReadText(*again), "three");
}

TEST(UdpListener, ADatagramLongerThanTheReadBufferIsCarriedOverWhole) {
  Listening l;
  auto peer = Peer();
  std::vector<std::uint8_t> sent(1500);
  std::iota(sent.begin(), sent.end(), std::uint8_t{0});
  ASSERT_TRUE(peer->WriteTo(sent, l.address));
  ASSERT_TRUE(peer->WriteTo(Bytes("next"), l.address));
  auto conn = l.Accept();
  std::vector<std::uint8_t> got;
  std::vector<std::size_t> reads;
  while (got.size() < sent.size()) {
    std::vector<std::uint8_t> buffer(512);
    auto n = conn->Read(buffer);
    ASSERT_TRUE(n) << n.error().what();
    reads.push_back(*n);
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(reads, (std::vector<std::size_t>{512, 512, 476}));
  EXPECT_EQ(ReadText(*conn), "next") << "the next datagram starts a read of its own";
}

// When every place is taken, a new sender takes the place of one that never
// sent a valid frame, and only when all did, of the one idle longest; the
// connection it takes the place of ends. A vehicle is thus heard however
// many ports junk comes from.
TEST(UdpListener, ANewSenderTakesThePlaceOfAnUnprovenOrTheIdlestSender) {
  Listening l(UdpListenerOptions{.max_conns = 2});
  auto a = Peer();
  auto b = Peer();
  auto c = Peer();
  auto d = Peer();
  ASSERT_TRUE(a->WriteTo(Bytes("a"), l.address));
  auto ca = l.Accept();
  EXPECT_EQ(ReadText(*ca), "a");
  ASSERT_TRUE(b->WriteTo(Bytes("b"), l.address));
  auto cb = l.Accept();
  EXPECT_EQ(ReadText(*cb), "b");
  ca->NoteValidFrame();
  // b sent last, but never a valid frame: c takes its place.
  ASSERT_TRUE(c->WriteTo(Bytes("c"), l.address));
  auto cc = l.Accept();
  EXPECT_EQ(cc->RemoteAddr(), c->Address());
  EXPECT_EQ(ReadText(*cc), "c");
  EXPECT_TRUE(ReadError(*cb).is(errorTerminated));
  // Both proven now; c is the idler of the two, and d takes its place.
  cc->NoteValidFrame();
  ASSERT_TRUE(a->WriteTo(Bytes("a again"), l.address));
  EXPECT_EQ(ReadText(*ca), "a again");
  ASSERT_TRUE(d->WriteTo(Bytes("d"), l.address));
  auto cd = l.Accept();
  EXPECT_EQ(ReadText(*cd), "d");
  EXPECT_TRUE(ReadError(*cc).is(errorTerminated));
  ASSERT_TRUE(a->WriteTo(Bytes("a still"), l.address));
  EXPECT_EQ(ReadText(*ca), "a still");
  // Two places given up and not yet closed by their owner: a further new
  // sender is dropped (a's datagram behind it is read, so it was handled)
  // until one of them is closed.
  ASSERT_TRUE(b->WriteTo(Bytes("b dropped"), l.address));
  ASSERT_TRUE(a->WriteTo(Bytes("a behind"), l.address));
  EXPECT_EQ(ReadText(*ca), "a behind");
  ASSERT_TRUE(cb->Close());
  // b comes back as a new connection, in the place of d (unproven).
  ASSERT_TRUE(b->WriteTo(Bytes("b back"), l.address));
  auto cb2 = l.Accept();
  EXPECT_EQ(cb2->RemoteAddr(), b->Address());
  EXPECT_EQ(ReadText(*cb2), "b back");
  EXPECT_TRUE(ReadError(*cd).is(errorTerminated));
}

// With an admission check, a sender is offered once what it sent passes it
// (here: holds "<frame>"): junk from any number of ports takes no place and
// waits on no Accept, a frame cut over two datagrams is read whole, and what
// is kept of senders not admitted is bounded (their last 279 bytes, for at
// most max_conns of them).
TEST(UdpListener, WithAnAdmissionCheckOnlySendersThatPassItAreOffered) {
  Listening l(UdpListenerOptions{.max_conns = 2});
  l.listener->AdmitOnly(
      [](std::span<const std::uint8_t> b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()).find("<frame>") != std::string_view::npos; });
  auto vehicle = Peer();
  ASSERT_TRUE(vehicle->WriteTo(Bytes("junk first"), l.address));
  ASSERT_TRUE(vehicle->WriteTo(Bytes("<frame>"), l.address));
  auto cv = l.Accept();
  EXPECT_EQ(cv->RemoteAddr(), vehicle->Address());
  EXPECT_EQ(ReadText(*cv), "junk first<frame>") << "the tail comes with the datagram that passed";
  std::vector<std::unique_ptr<devio::PacketConn>> junk;
  for (int i = 0; i < 20; ++i) {
    junk.push_back(Peer());
    ASSERT_TRUE(junk.back()->WriteTo(Bytes("junk"), l.address));
  }
  ASSERT_TRUE(vehicle->WriteTo(Bytes("still heard"), l.address));
  EXPECT_EQ(ReadText(*cv), "still heard");

  // A frame cut by the end of a datagram: the next completes it, and the
  // first Read gives both.
  auto split = Peer();
  ASSERT_TRUE(split->WriteTo(Bytes("<fr"), l.address));
  ASSERT_TRUE(split->WriteTo(Bytes("ame> and more"), l.address));
  auto cs = l.Accept();
  EXPECT_EQ(cs->RemoteAddr(), split->Address());
  EXPECT_EQ(ReadText(*cs), "<frame> and more");

  // A start further back than 279 bytes is gone; so is the tail of a sender
  // pushed out by max_conns later ones.
  auto far = Peer();
  auto pushed = Peer();
  ASSERT_TRUE(far->WriteTo(Bytes("<fr" + std::string(279, '.')), l.address));
  ASSERT_TRUE(pushed->WriteTo(Bytes("<fr"), l.address));
  ASSERT_TRUE(junk[0]->WriteTo(Bytes("more junk"), l.address));
  ASSERT_TRUE(junk[1]->WriteTo(Bytes("more junk"), l.address));
  ASSERT_TRUE(far->WriteTo(Bytes("ame>"), l.address));
  ASSERT_TRUE(pushed->WriteTo(Bytes("ame>"), l.address));
  // Every place is taken by a proven sender; the idler, the vehicle, gives
  // way to the next one admitted.
  ASSERT_TRUE(split->WriteTo(Bytes("split again"), l.address));
  EXPECT_EQ(ReadText(*cs), "split again");
  auto next = Peer();
  ASSERT_TRUE(next->WriteTo(Bytes("<frame> at once"), l.address));
  auto cn = l.Accept();
  EXPECT_EQ(cn->RemoteAddr(), next->Address()) << "far or pushed was admitted";
  EXPECT_EQ(ReadText(*cn), "<frame> at once");
  EXPECT_TRUE(ReadError(*cv).is(errorTerminated));
}

// A spray from many ports: the proven sender is served throughout, each new
// sender has a place while the connections given up are closed by their
// owner, and no more than max_conns of those wait to be closed.
TEST(UdpListener, ASprayOfSendersIsBoundedWhileAProvenSenderIsServed) {
  const auto baseline = testing::ProcessResources::Now();
  {
    Listening l(UdpListenerOptions{.max_conns = 64});
    core::Mutex mu;
    std::vector<std::unique_ptr<udpListenerConn>> conns;
    std::thread acceptor([&] {
      while (auto c = l.listener->Accept()) {
        std::vector<std::uint8_t> buffer(64);
        (void)(*c)->Read(buffer);
        core::MutexLock lock(mu);
        conns.push_back(std::move(*c));
      }
    });
    const auto accepted = [&] {
      core::MutexLock lock(mu);
      return conns.size();
    };
    std::vector<std::unique_ptr<devio::PacketConn>> peers;
    peers.push_back(Peer());
    ASSERT_TRUE(peers.back()->WriteTo(Bytes("vehicle"), l.address));
    ASSERT_TRUE(testing::Eventually([&] { return accepted() == 1; }));
    udpListenerConn* vehicle = nullptr;
    {
      core::MutexLock lock(mu);
      vehicle = conns.front().get();
    }
    vehicle->NoteValidFrame();
    ASSERT_TRUE(vehicle->SetReadDeadline(std::chrono::steady_clock::now() + 10s));
    // One by one, each once the last is past (delivery is in order: the
    // vehicle's datagram behind each is read once the sender's was handled),
    // so that the kernel drops none of them on a slow machine.
    for (std::size_t i = 1; i < 200; ++i) {
      peers.push_back(Peer());
      EXPECT_TRUE(peers.back()->WriteTo(Bytes("spray"), l.address));
      if (i < 128) {
        EXPECT_TRUE(testing::Eventually([&] { return accepted() == i + 1; })) << i;
      }
      EXPECT_TRUE(peers.front()->WriteTo(Bytes("known"), l.address));
      EXPECT_EQ(ReadText(*vehicle), "known") << i;
    }
    // 64 places, and 64 given up that nobody closed: the rest was dropped.
    EXPECT_EQ(accepted(), 128U);
    EXPECT_EQ(testing::ThreadsNamed([](std::string_view n) { return n == "mav-udp-listen"; }), 1U);
    {
      core::MutexLock lock(mu);
      EXPECT_TRUE(ReadError(*conns[1]).is(errorTerminated)) << "the first sprayed place was given up";
      // A place given up and closed is the next new sender's.
      EXPECT_TRUE(conns[1]->Close());
    }
    EXPECT_TRUE(peers.back()->WriteTo(Bytes("my turn"), l.address));
    EXPECT_TRUE(testing::Eventually([&] { return accepted() == 129; }));
    EXPECT_TRUE(l.listener->Close());
    acceptor.join();
    core::MutexLock lock(mu);
    EXPECT_EQ(conns.back()->RemoteAddr(), peers.back()->Address());
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline));
}

}  // namespace
}  // namespace tarvo::mavwire::transport
