#include "mavwire/transport/udp_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <string>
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

TEST(UdpListener, ASprayOfSendersIsCappedWhileKnownSendersAreServed) {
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
    // One by one, each once the last is past, so that the kernel drops
    // none of them on a slow machine: the first 64 once accepted, the rest
    // once the first sender's datagram sent behind each has been read
    // (delivery is in order).
    std::vector<std::unique_ptr<devio::PacketConn>> peers;
    udpListenerConn* first = nullptr;
    for (std::size_t i = 0; i < 200; ++i) {
      peers.push_back(Peer());
      EXPECT_TRUE(peers.back()->WriteTo(Bytes("spray"), l.address));
      if (i < 64) {
        EXPECT_TRUE(testing::Eventually([&] { return accepted() == i + 1; })) << i;
        continue;
      }
      if (first == nullptr) {
        core::MutexLock lock(mu);
        first = conns.front().get();
        EXPECT_EQ(first->RemoteAddr(), peers.front()->Address());
      }
      EXPECT_TRUE(peers.front()->WriteTo(Bytes("known"), l.address));
      EXPECT_TRUE(first->SetReadDeadline(std::chrono::steady_clock::now() + 10s));
      EXPECT_EQ(ReadText(*first), "known") << i;
    }
    EXPECT_EQ(accepted(), 64U);
    EXPECT_EQ(testing::ThreadsNamed([](std::string_view n) { return n == "mav-udp-listen"; }), 1U);

    // A place that frees is taken by the next new sender.
    {
      core::MutexLock lock(mu);
      EXPECT_TRUE(conns.back()->Close());
    }
    EXPECT_TRUE(peers.back()->WriteTo(Bytes("my turn"), l.address));
    EXPECT_TRUE(testing::Eventually([&] { return accepted() == 65; }));
    EXPECT_TRUE(l.listener->Close());
    acceptor.join();
    core::MutexLock lock(mu);
    EXPECT_EQ(conns.back()->RemoteAddr(), peers.back()->Address());
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline));
}

}  // namespace
}  // namespace tarvo::mavwire::transport
