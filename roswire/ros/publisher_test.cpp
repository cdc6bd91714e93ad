// The publisher over loopback: raw TCPROS subscribers written here, so
// every byte of the exchange is checked, and hostile ones.

#include "roswire/ros/publisher_internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "roswire/ros/connection_header.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/node_test_util.h"
#include "roswire/ros/tcpros.h"
#include "roswire/ros/tcpros_loop.h"
#include "roswire/ros/wire.h"
#include "roswire/xmlrpc/xmlrpc_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::ros {
namespace {

using namespace std::chrono_literals;

// Runs a publisher, and then whole nodes, over loopback and checks what leaves the socket, what is
// logged, what the master is asked and which threads and descriptors remain. One fixture drives a
// bare publisher on its own loop, the next a node against a scripted master, and the last adds a
// second node that subscribes to the first. Raw socket clients play the subscribers where bytes
// matter. Sessions run on other threads, so tests wait for a count or log line before relying on
// it. Tear-down ends publishers and nodes before the things they use.
constexpr std::string_view kStringMD5 = "992ce8a1687cec8c8bd883ec73ca41d1";

// std_msgs/String by hand: its body is the text's length and bytes.
class TextType final : public MessageType {
 public:
  std::string MD5Sum() const override { return std::string(kStringMD5); }
  std::string Name() const override { return "std_msgs/String"; }
  // Declared here and defined below TextMessage, because make_shared needs that class complete.
  std::shared_ptr<Message> NewMessage() const override;
  std::string Text() const override { return "string data\n"; }
};

// A message whose Serialize can be told to fail, so that the error path of TryPublish can be
// reached without a malformed type.
class TextMessage final : public Message {
 public:
  explicit TextMessage(std::string data, bool serializes = true) : data_(std::move(data)), serializes_(serializes) {}
  const MessageType& Type() const override {
    // Type returns a reference, so the object must outlive the message it was asked of; one static
    // instance serves all messages.
    static const TextType type;
    return type;
  }
  const std::string& data() const { return data_; }
  Status Serialize(std::string& out) const override {
    if (!serializes_) {
      // The shutdown and serialization test expects this text word for word behind the publisher's
      // own prefix.
      return Fail("Field: data: not a string");
    }
    // Appends and leaves what out already holds in place. "three" adds 9 bytes, the 4 of its
    // length and 5 of text; an empty text still adds 4.
    out += EncodeFrame(data_);
    return Ok();
  }
  Status Deserialize(ByteReader& reader) override {
    char length[4];
    // Read tells how many bytes it gave, so a body that ends inside the length is an error and not
    // a length made of leftovers.
    if (reader.Read(length, 4) != 4) {
      return Fail("short body");
    }
    std::uint32_t n = 0;
    std::memcpy(&n, length, 4);
    data_.assign(n, '\0');
    // data_ is already resized here, so after a failure the message holds neither its old text nor
    // a whole new one.
    if (reader.Read(data_.data(), n) != n) {
      return Fail("short body");
    }
    return Ok();
  }

 private:
  std::string data_;
  bool serializes_;
};

std::shared_ptr<Message> TextType::NewMessage() const { return std::make_shared<TextMessage>(""); }

// The default of 10 s is long against the publisher's own bounds of 30 ms for a stall and 5 s for
// a header, so a slow machine does not fail a test that is merely late.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
  return ::tarvo::testing::Eventually(done, within);
}

// A blocking loopback client of the publisher's port.
class RawSubscriber {
 public:
  // A receive_buffer of 0 keeps the system's size. A small one makes a client that stops reading
  // fill up early, which the tests of slow subscribers need.
  explicit RawSubscriber(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, since the receive window TCP offers is settled from the buffer during
    // the handshake.
    if (receive_buffer > 0) {
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The outcome is kept and not asserted, because one test expects the connection to be refused
    // after Shutdown.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Bounds each receive to 10 s, so a publisher that stays silent makes Read come back short and
    // Ended return false, and the test fails instead of hanging.
    timeval t{.tv_sec = 10, .tv_usec = 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  ~RawSubscriber() { Close(); }
  void Close() {
    // Resetting fd_ makes a second call do nothing. Tests close early and the destructor closes
    // again, and by then the number may belong to another descriptor.
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool connected() const { return connected_; }
  // The publisher may have hung up already; without MSG_NOSIGNAL the write would raise SIGPIPE and
  // end the whole test program. The result is dropped because the tests judge by what comes back.
  void Send(std::string_view bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Exactly n bytes, or fewer when the connection ends first.
  std::string Read(std::size_t n) const {
    std::string out(n, '\0');
    std::size_t at = 0;
    // TCP may hand over a frame in pieces, so this goes on until n bytes are there. An end, a
    // reset and the time-out all leave the loop, and callers recognise them by the short result.
    while (at < n) {
      const ssize_t got = ::recv(fd_, out.data() + at, n - at, 0);
      if (got <= 0) {
        break;
      }
      at += static_cast<std::size_t>(got);
    }
    out.resize(at);
    return out;
  }
  // One frame's body, or nothing when the connection ends.
  std::optional<std::string> Frame() const {
    // Takes off the outer length alone. For the text "one" the wire holds 7, then 3, then the
    // letters; Frame returns the last 7 bytes, which is what Body("one") builds.
    const std::string length = Read(4);
    if (length.size() < 4) {
      return std::nullopt;
    }
    std::uint32_t n = 0;
    std::memcpy(&n, length.data(), 4);
    std::string body = Read(n);
    // A frame of length 0 passes this check and gives an empty string, which differs from nothing:
    // nothing means the connection ended inside the frame.
    if (body.size() < n) {
      return std::nullopt;
    }
    return body;
  }
  // Takes the next frame as the publisher's answer, so it must be called before any Frame. A
  // closed connection and an undecodable header both give nothing.
  std::optional<HeaderFields> Header() const {
    std::optional<std::string> body = Frame();
    if (!body) {
      return std::nullopt;
    }
    Result<HeaderFields> fields = DecodeConnectionHeaderPayload(*body);
    if (!fields) {
      return std::nullopt;
    }
    return *fields;
  }
  // True when the publisher closed the connection (all it sent read), or
  // reset it (closed with bytes of ours unread); false when it sends more or
  // stays open for the receive time-out.
  bool Ended() const {
    // The probe takes one byte off the stream when there is one, so after a false result the next
    // Frame would start one byte late.
    char c = 0;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Builds the subscriber's opening header, outer length included. The topic stays /chatter even
// when the publisher serves /ns/chatter, and the node test expects to be answered all the same.
std::string Subscribe(std::string_view type = "std_msgs/String", std::string_view md5 = kStringMD5,
                      std::string_view callerid = "/listener") {
  return EncodeConnectionHeader(
      {{"topic", "/chatter"}, {"md5sum", std::string(md5)}, {"type", std::string(type)}, {"callerid", std::string(callerid)}});
}

// The body of a std_msgs/String frame holding text.
std::string Body(std::string_view text) { return EncodeFrame(text); }

// A publisher of /chatter on a loop of its own, without a master.
class PublisherTest : public ::testing::Test {
 protected:
  // Called once at the head of a test, not from SetUp, because limits and callbacks differ from
  // test to test. It fills pub and port.
  void Make(SessionLimits limits = {}, SubscriberCallback connect = nullptr, SubscriberCallback disconnect = nullptr) {
    // The host name differs from the listening address on purpose: hostAndPort must report the
    // former, and the sockets here connect to the latter. The fixture keeps its own references to
    // loop and callbacks so that it can stop them itself.
    PublisherEnv env{.nodeID = "/talker",
                     .hostname = "robot",
                     .listenIP = "127.0.0.1",
                     .masterURI = "",
                     .xmlrpcURI = "",
                     .unregistrations = nullptr,  // no master: nothing to unregister
                     // Not debug: its lines hold every message in hex.
                     .log = logging::Nop().with_output(logs).with_level(logging::Severity::kInfo),
                     .loop = loop,
                     .callbacks = callbacks};
    Result<std::shared_ptr<defaultPublisher>> made = defaultPublisher::newDefaultPublisher(
        env, "/chatter", std::make_shared<TextType>(), std::move(connect), std::move(disconnect), limits);
    // The ASSERT macros return without a value from the function they stand in, so Make has to
    // stay void. The error is streamed in the failing branch alone, so a good result is not asked
    // for one.
    ASSERT_TRUE(made) << made.error().what();
    pub = *made;
    pub->start();
    port = pub->hostAndPort().value().second;
  }
  void TearDown() override {
    // The order matters: Shutdown ends the sessions on the loop, and their disconnect callbacks go
    // to the callback queue, so the loop stops second and the queue finishes last. pub is null
    // when Make failed.
    if (pub) {
      pub->Shutdown();
    }
    loop->Stop();
    callbacks->Finish();
  }

  std::shared_ptr<logging::MemoryOutput> logs = std::make_shared<logging::MemoryOutput>();
  // The test of resources finds threads by the prefix "test-", so a new name must keep it. Linux
  // also cuts thread names after 15 characters.
  std::shared_ptr<TCPRosLoop> loop = std::make_shared<TCPRosLoop>("test-tcpros");
  std::shared_ptr<core::Serial> callbacks = std::make_shared<core::Serial>("test-callbacks");
  std::shared_ptr<defaultPublisher> pub;
  int port = 0;
};

TEST_F(PublisherTest, AnswersTheHeaderThenSendsEachMessage) {
  Make();
  EXPECT_EQ(pub->hostAndPort().value().first, "robot");
  // The second case asks with wildcards. Both must get the same answer, carrying the publisher's
  // real type and MD5 and not the "*" that was sent.
  struct Case {
    std::string type, md5;
  } cases[] = {{"std_msgs/String", std::string(kStringMD5)}, {"*", "*"}};
  for (const Case& c : cases) {
    RawSubscriber sub(port);
    ASSERT_TRUE(sub.connected());
    sub.Send(Subscribe(c.type, c.md5));
    std::optional<HeaderFields> answer = sub.Header();
    ASSERT_TRUE(answer) << c.type;
    // Compares the whole header, so a field too many fails just as a missing or wrong one does.
    EXPECT_EQ(*answer, (HeaderFields{{"message_definition", "string data\n"},
                                     {"callerid", "/talker"},
                                     {"latching", "0"},
                                     {"md5sum", std::string(kStringMD5)},
                                     {"topic", "/chatter"},
                                     {"type", "std_msgs/String"}}));
    ASSERT_TRUE(Eventually([&] { return pub->GetNumSubscribers() == 1; }));
    // The empty text checks that a message without content is still sent: its frame has an outer
    // length of 4 and a body of four zero bytes.
    for (const char* text : {"one", "", "three"}) {
      ASSERT_TRUE(pub->TryPublish(TextMessage(text)));
      EXPECT_EQ(sub.Frame(), Body(text));
    }
    sub.Close();
    // Without this wait the next round could see the old connection still counted and take it for
    // its own.
    ASSERT_TRUE(Eventually([&] { return pub->GetNumSubscribers() == 0; }));
  }
}

TEST_F(PublisherTest, RefusesAMismatchWithoutAnswering) {
  Make();
  struct Case {
    std::string type, md5, log;
  } cases[] = {
      {"std_msgs/Int32", std::string(kStringMD5), "incompatible message type: does not match for topic"},
      {"std_msgs/String", "0123", "incompatible message md5: does not match for topic"},
      // A missing field reads as empty and so fails.
      {"", "*", "incompatible message type: does not match for topic"},
  };
  for (const Case& c : cases) {
    // The first and third cases log the same text, so a line that is merely present proves
    // nothing; the count has to grow.
    const std::size_t before = logs->count(c.log);
    RawSubscriber sub(port);
    sub.Send(Subscribe(c.type, c.md5));
    // Ended is true when the first read finds the connection closed, so a single byte of an answer
    // would fail here.
    EXPECT_TRUE(sub.Ended()) << c.log;
    EXPECT_TRUE(Eventually([&] { return logs->count(c.log) > before; })) << c.log;
  }
  // A connection counts from the moment it is accepted, before its header is judged, so the
  // refused ones must be counted out again.
  EXPECT_TRUE(Eventually([&] { return pub->GetNumSubscribers() == 0; }));
}

TEST_F(PublisherTest, HostileSubscribersCostNoMoreThanTheySend) {
  // Two of the cases wait this limit out, and the log text they look for names it, so 300 ms here
  // and in the table change together.
  Make(SessionLimits{.header = 300ms});
  // Announces 4,294,967,280 bytes, of which three follow. The refusal has to come from the length
  // alone, before anything is set aside for the content.
  const std::string huge = EncodeFrameLength(0xFFFFFFF0U);
  // Each case breaks a different layer. The two with bad fields sit in a correct outer frame of 12
  // bytes: one holds a field of 8 bytes without a separator, the other a field that claims 50
  // bytes where 8 remain.
  struct Case {
    std::string label;
    std::string bytes;
    // Searched for in the publisher's log letter for letter, so these texts follow the wording of
    // the logging code.
    std::string log;
  } cases[] = {
      {"huge header", huge + "abc", "connection header larger than"},
      {"field without =", EncodeFrame(EncodeFrame("callerid")), "connection header field without"},
      {"field past the end", EncodeFrame(EncodeFrameLength(50) + "topic=/x"), "Header length overrrun"},
      {"nothing at all", "", "no connection header exchanged within 300 ms"},
      {"half a header", Subscribe().substr(0, 20), "no connection header exchanged within 300 ms"},
  };
  for (const Case& c : cases) {
    const std::size_t before = logs->count(c.log);
    RawSubscriber sub(port);
    sub.Send(c.bytes);
    EXPECT_TRUE(sub.Ended()) << c.label;
    EXPECT_TRUE(Eventually([&] { return logs->count(c.log) > before; })) << c.label;
  }
  // A subscriber that behaves is still served.
  RawSubscriber good(port);
  good.Send(Subscribe());
  ASSERT_TRUE(good.Header());
  // A count of exactly 1 also shows that the connections of the cases above are gone.
  ASSERT_TRUE(Eventually([&] { return pub->GetNumSubscribers() == 1; }));
  pub->Publish(TextMessage("still here"));
  EXPECT_EQ(good.Frame(), Body("still here"));
}

TEST_F(PublisherTest, AMessageDuringTheHeaderExchangeFollowsTheAnswer) {
  Make();
  RawSubscriber sub(port);
  // The connection counts as a subscriber although it has sent nothing yet. Waiting for that is
  // the point: the next message is published to a session whose header is still outstanding.
  ASSERT_TRUE(Eventually([&] { return pub->GetNumSubscribers() == 1; }));
  pub->Publish(TextMessage("early"));
  sub.Send(Subscribe());
  ASSERT_TRUE(sub.Header());
  // The message was queued before the header arrived, yet it must follow the answer; sent in the
  // order of arrival, it would have been read as the header.
  EXPECT_EQ(sub.Frame(), Body("early"));
}

TEST_F(PublisherTest, ASlowSubscriberIsDroppedAndTheOthersGoOn) {
  Make();
  // Reads its header and then nothing more, so with 4096 bytes asked for as receive buffer the
  // publisher's writes to it soon stop moving.
  RawSubscriber slow(port, 4096);
  slow.Send(Subscribe("*", "*", "/slow"));
  ASSERT_TRUE(slow.Header());
  RawSubscriber fast(port);
  fast.Send(Subscribe("*", "*", "/fast"));
  ASSERT_TRUE(fast.Header());
  ASSERT_TRUE(Eventually([&] { return pub->GetNumSubscribers() == 2; }));
  // 40 messages of 256 KiB make 10 MiB, meant to outgrow what the slow connection can buffer. 40
  // is also below the 100 a session's queue keeps, so the fast subscriber must lose none.
  constexpr int kMessages = 40;
  std::atomic<int> got{0};
  // Reads while the loop below publishes. If reading began afterwards, the fast connection could
  // stall too and be dropped by the same bound of 30 ms.
  std::thread reader([&] {
    for (int i = 0; i < kMessages; ++i) {
      std::optional<std::string> frame = fast.Frame();
      // Message i is filled with one letter: 0 with a, 25 with z, 26 with a again, 39 with n.
      // Neighbours differ, so a lost, repeated or mixed frame is noticed and got stays short of
      // 40.
      if (!frame || *frame != Body(std::string(256 * 1024, static_cast<char>('a' + i % 26)))) {
        return;
      }
      got.fetch_add(1);
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    pub->Publish(TextMessage(std::string(256 * 1024, static_cast<char>('a' + i % 26))));
  }
  reader.join();
  EXPECT_EQ(got.load(), kMessages);
  // The slow one read nothing and its session ended on the write bound.
  EXPECT_TRUE(Eventually([&] { return pub->GetNumSubscribers() == 1; }));
  // (The count drops just before the end is logged.)
  EXPECT_TRUE(Eventually(
      [&] { return logs->count("remoteSubscriberSession: /slow topic: /chatter error: Normal exit") == 1U; }));
}

TEST_F(PublisherTest, TheOutgoingQueueKeepsTheNewestHundred) {
  // A bound long enough that the stalled subscriber is kept.
  Make(SessionLimits{.stall = 20s, .min_bytes_per_second = 1});
  // The small buffer limits what gets through while the test publishes and nobody reads, so that
  // the queue really fills.
  RawSubscriber sub(port, 4096);
  sub.Send(Subscribe());
  ASSERT_TRUE(sub.Header());
  ASSERT_TRUE(Eventually([&] { return pub->GetNumSubscribers() == 1; }));
  constexpr int kMessages = 300;
  // The number leads so that the reader can tell which messages survived; the filler makes each
  // about 64 KiB, some 19 MiB over the 300.
  const auto message = [](int i) { return std::to_string(i) + std::string(64 * 1024, 'x'); };
  for (int i = 0; i < kMessages; ++i) {
    pub->Publish(TextMessage(message(i)));
  }
  // Every message went through the queue once the last one is there: read
  // until it comes.
  std::vector<int> seen;
  for (;;) {
    std::optional<std::string> frame = sub.Frame();
    ASSERT_TRUE(frame);
    // Skips the 4 bytes of the text's own length. stoi then stops at the first x, so "17xxx" gives
    // 17.
    const int i = std::stoi(frame->substr(4));
    seen.push_back(i);
    // The last message is the newest and so cannot be the one a full queue drops, which makes it a
    // reliable end mark.
    if (i == kMessages - 1) {
      break;
    }
  }
  // Those already in the sockets' buffers when the queue filled, then the
  // newest 100 in order; the others were dropped.
  ASSERT_GE(seen.size(), 100U);
  // Fewer than 250 of 300 may arrive, so at least 51 were dropped. Without this check a queue with
  // no bound would pass the rest of the test.
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kMessages) - 50);
  for (std::size_t k = 1; k < seen.size(); ++k) {
    // Gaps are allowed, since old messages are dropped, but a repeated or reordered one is not.
    EXPECT_LT(seen[k - 1], seen[k]);
  }
  const std::vector<int> tail(seen.end() - 100, seen.end());
  for (int k = 0; k < 100; ++k) {
    // The last 100 must be 200 to 299 without a gap: for k = 0 that is 300 - 100 + 0 = 200.
    EXPECT_EQ(tail[static_cast<std::size_t>(k)], kMessages - 100 + k);
  }
}

TEST_F(PublisherTest, CallbacksPublishToTheirOwnSubscriber) {
  // Outlives the test body: the last disconnect comes at the tear-down.
  struct Gone {
    // The disconnect callback runs on the callback queue while the test body reads names, so both
    // take this lock.
    std::mutex mu;
    std::vector<std::string> names;
  };
  auto gone = std::make_shared<Gone>();
  Make(
      {},
      [](const std::shared_ptr<SingleSubscriberPublisher>& one) {
        EXPECT_EQ(one->GetTopic(), "/chatter");
        // Goes to the new subscriber alone. The first subscriber shows it below: after its own
        // greeting the next frame it reads is "all", not the greeting meant for the second.
        one->Publish(TextMessage("hello " + one->GetSubscriberName()));
      },
      [gone](const std::shared_ptr<SingleSubscriberPublisher>& one) {
        std::lock_guard lock(gone->mu);
        gone->names.push_back(one->GetSubscriberName());
      });
  RawSubscriber a(port);
  a.Send(Subscribe("*", "*", "/a"));
  ASSERT_TRUE(a.Header());
  EXPECT_EQ(a.Frame(), Body("hello /a"));
  RawSubscriber b(port);
  b.Send(Subscribe("*", "*", "/b"));
  ASSERT_TRUE(b.Header());
  EXPECT_EQ(b.Frame(), Body("hello /b"));
  pub->Publish(TextMessage("all"));
  EXPECT_EQ(a.Frame(), Body("all"));
  EXPECT_EQ(b.Frame(), Body("all"));
  a.Close();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(gone->mu);
    // Compares the whole list: one entry for the closed connection, and none for the other, which
    // is still open.
    return gone->names == std::vector<std::string>{"/a"};
  }));
}

TEST_F(PublisherTest, SerializationFailuresAndPublishingAfterShutdown) {
  Make();
  // Nobody is subscribed yet, so this shows that a message is serialized, and its failure
  // reported, whether or not there is anyone to send it to.
  Status bad = pub->TryPublish(TextMessage("", false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "failed to serialize message:: Field: data: not a string");
  RawSubscriber sub(port);
  sub.Send(Subscribe());
  ASSERT_TRUE(sub.Header());
  pub->Shutdown();
  EXPECT_TRUE(sub.Ended());
  // Asked without a wait: with Shutdown returned and the connection seen closed, the count must
  // already be down.
  EXPECT_EQ(pub->GetNumSubscribers(), 0);
  // Far more than the queue holds: none waits.
  for (int i = 0; i < 50; ++i) {
    // The hand-over queue holds 10, so if late messages still entered it with nobody to take them
    // out, the 11th would wait for good. Dropping one still counts as success.
    EXPECT_TRUE(pub->TryPublish(TextMessage("late")));
  }
  // The listener is gone, so the connection is refused at once.
  EXPECT_FALSE(RawSubscriber(port).connected());
}

TEST_F(PublisherTest, ConnectionsGiveBackTheirResources) {
  const auto counted = [](std::string_view name) { return name.starts_with("test-"); };
  Make();
  {
    // One connection goes through before the baseline is taken, so that whatever the first use
    // sets up for good is part of it and not mistaken for a leak.
    RawSubscriber warm(port);
    warm.Send(Subscribe());
    ASSERT_TRUE(warm.Header());
  }
  // The publisher closes its end a little after the client does; measured too early, the baseline
  // would include that descriptor.
  ASSERT_TRUE(Eventually([&] { return pub->GetNumSubscribers() == 0; }));
  const testing::ProcessResources baseline = testing::ProcessResources::Now(counted);
  // 20 rounds of 5 make 100 connections, so a descriptor lost on each would stand out clearly.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<RawSubscriber>> subs;
    for (int i = 0; i < 5; ++i) {
      subs.push_back(std::make_unique<RawSubscriber>(port));
      subs.back()->Send(Subscribe());
      ASSERT_TRUE(subs.back()->Header());
    }
    pub->Publish(TextMessage("x"));
    for (const auto& s : subs) {
      EXPECT_EQ(s->Frame(), Body("x"));
    }
  }
  // The loop's one thread, and the connections' descriptors back.
  EXPECT_EQ(testing::ThreadsNamed(counted), 1U);
  // The last round's sessions may still be closing, so the count has to settle before the
  // descriptors are compared.
  EXPECT_TRUE(Eventually([&] { return pub->GetNumSubscribers() == 0; }));
  EXPECT_TRUE(testing::BackToBaseline(baseline, 10s, {.threads = 0, .fds = 0}, counted));
}

// The node's side: its publisher table, the master calls and the slave API.
class NodePublishers : public ::testing::Test {
 protected:
  void SetUp() override {
    master.Reply("registerPublisher", nodetest::Ok(xmlrpc::List{}));
    master.Reply("unregisterPublisher", nodetest::Ok(1));
    node = Make("node", logs, logging::Severity::kDebug);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use node without
    // checking it.
    ASSERT_TRUE(node);
  }
  // A node in /ns on loopback, logging to out.
  std::unique_ptr<Node> Make(std::string_view name, const std::shared_ptr<logging::MemoryOutput>& out,
                             logging::Severity level, std::vector<std::string> more = {}) {
    // The namespace is what turns "chatter" into /ns/chatter and "node" into /ns/node, the names
    // the tests expect at the master.
    std::vector<std::string> args{"__ns:=/ns", "__si:=false", "__ip:=127.0.0.1", "__master:=" + master.uri()};
    args.insert(args.end(), more.begin(), more.end());
    Result<std::unique_ptr<Node>> made =
        newDefaultNodeWithLogs(name, logging::Nop().with_output(out).with_level(level), args);
    EXPECT_TRUE(made) << made.error().what();
    return made ? std::move(*made) : nullptr;
  }
  void TearDown() override {
    // Several tests shut the node down themselves, so this is often a second call, which Shutdown
    // has to bear. node is null when SetUp failed.
    if (node) {
      node->Shutdown();
    }
  }
  xmlrpc::Value Slave(std::string_view method, const xmlrpc::List& args) const {
    // Goes through the node's own XML-RPC address as another node would, so the server is tested
    // along with the answer.
    return client.Call(nodetest::Inner(node).xmlrpcURI, method, args).value();
  }
  // The listener's slave API (in the subscribing fixture).
  xmlrpc::Value listener_slave(std::string_view method, const xmlrpc::List& args = {"/x"}) const {
    // Needs listener_, which is null outside the subscribing fixture.
    return client.Call(nodetest::Inner(listener_).xmlrpcURI, method, args).value();
  }
  // Declared before master and therefore destroyed after it. The subscribing fixture's TearDown
  // must shut it down while the master can still answer.
  std::unique_ptr<Node> listener_;
  std::size_t Calls(std::string_view method) {
    std::size_t n = 0;
    for (const auto& [name, args] : master.calls()) {
      // Compares the whole name, since "unregisterPublisher" contains "registerPublisher" and the
      // two are counted apart.
      n += name == method ? 1 : 0;
    }
    return n;
  }

  nodetest::CleanEnv clean;
  nodetest::ScriptedMaster master;
  const xmlrpc::XMLClient client{xmlrpc::ClientSettings{}};
  std::shared_ptr<logging::MemoryOutput> logs = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<Node> node;
};

TEST_F(NodePublishers, OnePublisherPerTopicServedThroughTheSlaveAPI) {
  Result<std::shared_ptr<Publisher>> first = node->NewPublisher("chatter", std::make_shared<TextType>());
  ASSERT_TRUE(first) << first.error().what();
  Result<std::shared_ptr<Publisher>> second = node->NewPublisher("/ns/chatter", std::make_shared<TextType>());
  ASSERT_TRUE(second);
  // The relative and the full name resolve to the same topic, so the second call gives back the
  // first publisher and the master hears of one registration.
  EXPECT_EQ(first->get(), second->get());
  ASSERT_EQ(Calls("registerPublisher"), 1U);
  EXPECT_EQ(master.calls().back().second,
            (xmlrpc::List{"/ns/node", "/ns/chatter", "std_msgs/String", nodetest::Inner(node).xmlrpcURI}));

  // (A list of one list is spelt with Value, or the braces copy the inner one.)
  EXPECT_EQ(xmlrpc::DebugText(Slave("getPublications", {"/x"})), "[1 Success [[/ns/chatter std_msgs/String]]]");
  const xmlrpc::List tcpros{xmlrpc::Value(xmlrpc::List{"TCPROS"})};
  // Copied and not bound to a reference: Slave returns a temporary, get_if points into it, and it
  // is gone at the end of this statement. params below may be a reference because answer stays.
  const xmlrpc::List answer = *Slave("requestTopic", {"/x", "/ns/chatter", tcpros}).get_if<xmlrpc::List>();
  ASSERT_EQ(answer.size(), 3U);
  const xmlrpc::List& params = *answer[2].get_if<xmlrpc::List>();
  ASSERT_EQ(params.size(), 3U);
  EXPECT_EQ(params[1], xmlrpc::Value("127.0.0.1"));
  // The third parameter is the listener's port; the raw client connects with nothing but what the
  // slave API told it.
  RawSubscriber sub(*params[2].get_if<std::int32_t>());
  sub.Send(Subscribe());
  ASSERT_TRUE(sub.Header());
  ASSERT_TRUE(Eventually([&] { return (*first)->GetNumSubscribers() == 1; }));
  (*first)->Publish(TextMessage("hi"));
  EXPECT_EQ(sub.Frame(), Body("hi"));

  node->RemovePublisher("chatter");
  // The connection ends although first and second still hold the publisher, so removal does not
  // depend on the last reference going away.
  EXPECT_TRUE(sub.Ended());
  ASSERT_EQ(Calls("unregisterPublisher"), 1U);
  EXPECT_EQ(master.calls().back().second, (xmlrpc::List{"/ns/node", "/ns/chatter", nodetest::Inner(node).xmlrpcURI}));
  EXPECT_EQ(Slave("getPublications", {"/x"}), xmlrpc::Value(xmlrpc::List{1, "Success", xmlrpc::List{}}));
  node->RemovePublisher("chatter");  // not published: nothing
  EXPECT_EQ(Calls("unregisterPublisher"), 1U);
}

TEST_F(NodePublishers, ARefusedRegistrationLeavesNoPublisher) {
  // In the master's API a status of 0 means the call failed, although it was answered and can be
  // decoded.
  master.Reply("registerPublisher", xmlrpc::List{0, "refused", 0});
  Result<std::shared_ptr<Publisher>> pub = node->NewPublisher("chatter", std::make_shared<TextType>());
  ASSERT_FALSE(pub);
  EXPECT_EQ(logs->count("failed to call registerPublisher()"), 1U);
  // The refused publisher must not stay in the node's table, or the next call would hand it out
  // without registering.
  EXPECT_EQ(Slave("getPublications", {"/x"}), xmlrpc::Value(xmlrpc::List{1, "Success", xmlrpc::List{}}));
  // The next call asks the master again.
  master.Reply("registerPublisher", nodetest::Ok(xmlrpc::List{}));
  EXPECT_TRUE(node->NewPublisher("chatter", std::make_shared<TextType>()));
  EXPECT_EQ(Calls("registerPublisher"), 2U);
}

TEST_F(NodePublishers, SpinEndsWhenTheNodeIsToldToStop) {
  const auto start = std::chrono::steady_clock::now();
  // With nothing to run, SpinOnce waits at least 10 ms and returns true; the subscriber tests
  // below rely on false meaning that a callback ran.
  EXPECT_TRUE(node->SpinOnce());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  std::thread spinning([&] { node->Spin(); });
  // The request may be handled before the thread has entered Spin or after; Spin has to end in
  // both cases, or the join below hangs.
  EXPECT_EQ(Slave("shutdown", {"/rosnode", "bye"}), xmlrpc::Value(xmlrpc::List{1, "Success", 0}));
  spinning.join();
  EXPECT_FALSE(node->OK());
}

TEST_F(NodePublishers, ShutdownEndsEveryPublisherAndItsThread) {
  const auto counted = [](std::string_view name) { return name.starts_with("ros-"); };
  // Taken after the node is made and before its first publisher, so the I/O thread the publishers
  // bring counts as something to give back.
  const testing::ProcessResources baseline = testing::ProcessResources::Now(counted);
  std::vector<std::shared_ptr<Publisher>> pubs;
  for (int i = 0; i < 10; ++i) {
    Result<std::shared_ptr<Publisher>> pub =
        node->NewPublisher("topic" + std::to_string(i), std::make_shared<TextType>());
    ASSERT_TRUE(pub);
    pubs.push_back(*pub);
  }
  // Ten publishers idle on one I/O thread.
  EXPECT_TRUE(Eventually([&] { return testing::ThreadsNamed(counted) == 1; }));
  node->Shutdown();
  EXPECT_EQ(Calls("unregisterPublisher"), 10U);
  const std::vector<std::string> lines = logs->lines();
  std::vector<std::string> order;
  // The texts include the quotes around them. Without the closing quote "shutdown publishers"
  // would also match the line that ends in "...done", and a missing first line would go unnoticed.
  for (const char* text : {"\"shutting node down\"", "\"shutdown subscribers\"", "\"shutdown publishers\"",
                           "\"shutdown publishers...done\"", "\"close XMLRPC listener\"",
                           "\"shutting node down completed\""}) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) {
        order.push_back(std::to_string(i));
        break;
      }
    }
  }
  // One index per text, so 6 means that each was found; otherwise the comparison below could pass
  // with a line absent.
  ASSERT_EQ(order.size(), 6U);
  for (std::size_t k = 1; k < order.size(); ++k) {
    EXPECT_LT(std::stoul(order[k - 1]), std::stoul(order[k]));
  }
  // Lets go of the last references, so that nothing a publisher still holds is counted below.
  pubs.clear();
  EXPECT_TRUE(testing::BackToBaseline(baseline, 10s, {.threads = 0, .fds = 0}, counted));
}

// Two nodes of ours: one publishes /ns/chatter, the other subscribes.
class NodeSubscribers : public NodePublishers {
 protected:
  void SetUp() override {
    NodePublishers::SetUp();
    // The list in this answer names the topic's publishers. It is empty here, so a subscriber
    // connects to nobody until a test scripts the talker's address or sends a publisherUpdate.
    master.Reply("registerSubscriber", nodetest::Ok(xmlrpc::List{}));
    master.Reply("unregisterSubscriber", nodetest::Ok(1));
    listener_ = Make("listener", subLogs, logging::Severity::kTrace);
    ASSERT_TRUE(listener_);
    Result<std::shared_ptr<Publisher>> p = node->NewPublisher("chatter", std::make_shared<TextType>());
    ASSERT_TRUE(p);
    pub = *p;
  }
  void TearDown() override {
    // The listener goes first, while the talker and the master are still there to see it leave;
    // the base fixture then ends the talker.
    if (listener_) {
      listener_->Shutdown();
    }
    NodePublishers::TearDown();
  }
  std::string talkerURI() const { return nodetest::Inner(node).xmlrpcURI; }
  // Spins the listener until the callbacks have seen want, or for 10 s.
  bool SpinUntil(const std::function<bool()>& want) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before the first spin, so one that already holds runs no further
    // callback. Callbacks run inside SpinOnce on this thread, which is why the tests may fill
    // plain vectors without a lock.
    while (!want()) {
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      (void)listener_->SpinOnce();
    }
    return true;
  }
  // Publishes text until a callback has seen it, then runs what is still
  // coming of it, so that nothing of it is left in flight.
  void PublishUntilSeen(const std::vector<std::string>& seen, const std::string& text) {
    EXPECT_TRUE(SpinUntil([&] {
      // Publishes on each pass, because a message sent before the connection stands reaches
      // nobody. A callback may therefore see the text many times.
      pub->Publish(TextMessage(text));
      return !seen.empty() && seen.back() == text;
    }));
    for (int quiet = 0; quiet < 20;) {
      // Ends after 20 idle spins in a row; a callback sets the count back to 0. At 10 ms or more
      // for each idle spin, that is at least 200 ms without a message.
      quiet = listener_->SpinOnce() ? quiet + 1 : 0;
    }
  }

  std::shared_ptr<logging::MemoryOutput> subLogs = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<Publisher> pub;
};

TEST_F(NodeSubscribers, CallbacksOfEveryFormGetTheMessagesInOrder) {
  master.Reply("registerSubscriber", nodetest::Ok(xmlrpc::List{talkerURI()}));
  std::vector<std::string> seen;
  MessageEvent last;
  // Wall-clock time, so that it can be compared with the event's ReceiptTime.
  const auto start = std::chrono::system_clock::now();
  Result<std::shared_ptr<Subscriber>> sub = listener_->NewSubscriber(
      "chatter", std::make_shared<TextType>(),
      std::function<void(const std::shared_ptr<Message>&, const MessageEvent&)>(
          [&](const std::shared_ptr<Message>& m, const MessageEvent& e) {
            // The cast holds because the subscriber makes its messages through
            // TextType::NewMessage, which creates nothing but TextMessage.
            seen.push_back(static_cast<TextMessage&>(*m).data());
            last = e;
          }));
  ASSERT_TRUE(sub) << sub.error().what();
  int plain = 0;
  std::vector<std::string> second;
  Result<std::shared_ptr<Subscriber>> again = listener_->NewSubscriber(
      "/ns/chatter", std::make_shared<TextType>(), std::function<void()>([&] {
        ++plain;
        // Notes what the first callback had stored when this one ran; if it ran first, it would
        // note an older text or none.
        second.push_back(seen.empty() ? "" : seen.back());
      }));
  ASSERT_TRUE(again);
  EXPECT_EQ(sub->get(), again->get());
  // The second callback joined the existing subscriber, so the master was not asked again.
  EXPECT_EQ(Calls("registerSubscriber"), 1U);
  EXPECT_TRUE(Eventually([&] { return (*sub)->GetNumPublishers() == 1; }));
  PublishUntilSeen(seen, "hello");
  EXPECT_EQ(last.PublisherName, "/ns/node");
  ASSERT_NE(last.ConnectionHeader, nullptr);
  EXPECT_EQ(last.ConnectionHeader->at("topic"), "/ns/chatter");
  EXPECT_EQ(last.ConnectionHeader->at("md5sum"), kStringMD5);
  EXPECT_GE(last.ReceiptTime, start);
  // The second callback runs after the first, with the same message.
  EXPECT_TRUE(SpinUntil([&] { return plain > 0; }));
  EXPECT_EQ(second.back(), seen.back());
  EXPECT_EQ(xmlrpc::DebugText(listener_slave("getSubscriptions")), "[1 Success [[/ns/chatter std_msgs/String]]]");

  listener_->RemoveSubscriber("chatter");
  // Waited for, unlike a publisher's withdrawal: removing a subscriber returns before the master
  // has been told.
  EXPECT_TRUE(Eventually([&] { return Calls("unregisterSubscriber") == 1U; }));
  EXPECT_TRUE(Eventually([&] { return pub->GetNumSubscribers() == 0; }));
  EXPECT_EQ(xmlrpc::DebugText(listener_slave("getSubscriptions")), "[1 Success []]");
}

TEST_F(NodeSubscribers, OnlyTheNewestMessageWaitsForASlowSpinner) {
  master.Reply("registerSubscriber", nodetest::Ok(xmlrpc::List{talkerURI()}));
  std::vector<std::string> seen;
  ASSERT_TRUE(listener_->NewSubscriber(
      "chatter", std::make_shared<TextType>(),
      std::function<void(const std::shared_ptr<Message>&)>(
          [&](const std::shared_ptr<Message>& m) { seen.push_back(static_cast<TextMessage&>(*m).data()); })));
  PublishUntilSeen(seen, "warm");
  seen.clear();
  // Taken after the warm-up, whose repeated publishing may have replaced waiting messages too.
  const std::size_t stale = subLogs->count("stale message dropped");
  // Nobody spins while five come: four are replaced.
  for (int i = 1; i <= 5; ++i) {
    pub->Publish(TextMessage(std::to_string(i)));
  }
  // Four replacements prove that all five messages have arrived, so the spin below cannot run too
  // early.
  ASSERT_TRUE(Eventually([&] { return subLogs->count("stale message dropped") == stale + 4; }));
  // False, as it runs the one waiting callback; the next call finds nothing left and returns true.
  EXPECT_FALSE(listener_->SpinOnce());
  EXPECT_TRUE(listener_->SpinOnce());
  EXPECT_EQ(seen, std::vector<std::string>{"5"});
}

TEST_F(NodeSubscribers, FlowControlSwitchesDeliveryAndDropsTheWaitingJob) {
  master.Reply("registerSubscriber", nodetest::Ok(xmlrpc::List{talkerURI()}));
  auto flow = std::make_shared<core::Channel<bool>>();
  std::vector<std::string> seen;
  ASSERT_TRUE(listener_->NewSubscriberWithFlowControl(
      "chatter", std::make_shared<TextType>(), flow,
      std::function<void(const std::shared_ptr<Message>&)>(
          [&](const std::shared_ptr<Message>& m) { seen.push_back(static_cast<TextMessage&>(*m).data()); })));
  PublishUntilSeen(seen, "on");
  seen.clear();
  const std::size_t stale = subLogs->count("stale message dropped");
  pub->Publish(TextMessage("waiting"));
  pub->Publish(TextMessage("newer"));
  // The replacement shows that both messages have arrived, so one job is surely waiting when
  // delivery is switched off.
  ASSERT_TRUE(Eventually([&] { return subLogs->count("stale message dropped") == stale + 1; }));
  flow->send(false);  // drops "newer", which waits
  for (int i = 0; i < 5; ++i) {
    pub->Publish(TextMessage("off"));
  }
  // That nothing comes cannot be waited for, so the listener spins for a fixed 300 ms in which a
  // wrongly delivered message would show.
  const auto quiet = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < quiet) {
    (void)listener_->SpinOnce();
  }
  EXPECT_TRUE(seen.empty()) << seen.size();
  flow->send(true);
  PublishUntilSeen(seen, "back");
  // Messages that came while delivery was off are dropped and not kept for later.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "off"), 0);
}

TEST_F(NodeSubscribers, PublisherUpdatesConnectAndDisconnect) {
  std::vector<std::string> seen;
  Result<std::shared_ptr<Subscriber>> sub = listener_->NewSubscriber(
      "chatter", std::make_shared<TextType>(),
      std::function<void(const std::shared_ptr<Message>&)>(
          [&](const std::shared_ptr<Message>& m) { seen.push_back(static_cast<TextMessage&>(*m).data()); }));
  ASSERT_TRUE(sub);
  // The master named no publisher, so there is nobody to connect to yet.
  EXPECT_EQ((*sub)->GetNumPublishers(), 0);
  const xmlrpc::List one{xmlrpc::Value(talkerURI())};
  EXPECT_EQ(xmlrpc::DebugText(listener_slave("publisherUpdate", {"/master", "/ns/chatter", one})), "[1 Success 0]");
  EXPECT_TRUE(Eventually([&] { return (*sub)->GetNumPublishers() == 1 && pub->GetNumSubscribers() == 1; }));
  PublishUntilSeen(seen, "connected");
  // An update carries the topic's full list of publishers, so an empty one means that the
  // connection must go.
  EXPECT_EQ(xmlrpc::DebugText(listener_slave("publisherUpdate", {"/master", "/ns/chatter", xmlrpc::List{}})),
            "[1 Success 0]");
  EXPECT_TRUE(Eventually([&] { return (*sub)->GetNumPublishers() == 0 && pub->GetNumSubscribers() == 0; }));
  // The talker going away is seen on the connection.
  EXPECT_EQ(xmlrpc::DebugText(listener_slave("publisherUpdate", {"/master", "/ns/chatter", one})), "[1 Success 0]");
  EXPECT_TRUE(Eventually([&] { return pub->GetNumSubscribers() == 1; }));
  // No update follows this removal, so the subscriber can learn of it from the closed connection
  // alone.
  node->RemovePublisher("chatter");
  EXPECT_TRUE(Eventually([&] { return (*sub)->GetNumPublishers() == 0; }));
  // Exactly one line: the earlier disconnect, ordered by the empty list, must not be logged as the
  // publisher leaving.
  EXPECT_EQ(subLogs->count("connection closed - publisher has disconnected"), 1U);
}

TEST_F(NodeSubscribers, ANodeThatNeverSpinsRunsItsCallbacksOnATaskOfItsOwn) {
  // The exact name, so that the I/O thread, whose name also starts with "ros-", is not counted as
  // the job task.
  const auto jobTask = [](std::string_view name) { return name == "ros-jobs"; };
  master.Reply("registerSubscriber", nodetest::Ok(xmlrpc::List{talkerURI()}));
  listener_->SpinInBackground();
  std::atomic<int> seen{0};
  std::string thread;
  ASSERT_TRUE(listener_->NewSubscriber("chatter", std::make_shared<TextType>(), std::function<void()>([&] {
                                         // Linux allows 16 bytes for a thread name, the closing
                                         // zero included.
                                         char name[16] = {};
                                         ::pthread_getname_np(::pthread_self(), name, sizeof name);
                                         thread = name;
                                         seen.fetch_add(1);
                                       })));
  // Nobody spins: the node's own task runs the callback.
  EXPECT_TRUE(Eventually([&] {
    pub->Publish(TextMessage("x"));
    return seen.load() > 0;
  }));
  EXPECT_EQ(thread, "ros-jobs");
  // Without messages the task ends; the next one starts it again.
  EXPECT_TRUE(Eventually([&] { return testing::ThreadsNamed(jobTask) == 0; }));
  // Read after the task has ended, so a higher count below must come from a task started anew.
  const int before = seen.load();
  EXPECT_TRUE(Eventually([&] {
    pub->Publish(TextMessage("y"));
    return seen.load() > before;
  }));
  listener_->Shutdown();
  EXPECT_EQ(testing::ThreadsNamed(jobTask), 0U);
}

TEST_F(NodeSubscribers, WithdrawalsAtTheMasterNeverHoldTheCaller) {
  {
    // A master timeout longer than the hold, which the master ends.
    const auto logs = std::make_shared<logging::MemoryOutput>();
    std::unique_ptr<Node> patient = Make("patient", logs, logging::Severity::kInfo, {"__masterapitimeout:=30s"});
    ASSERT_TRUE(patient);
    ASSERT_TRUE(patient->NewSubscriber("held", std::make_shared<TextType>(), std::function<void()>([] {})));
    master.Hold("unregisterSubscriber");
    // Removal returns while the master has not answered.
    patient->RemoveSubscriber("held");
    EXPECT_TRUE(Eventually([&] { return master.holding() == 1; }));
    // The master records a call when it answers it, so one held and none counted means that the
    // request has arrived and is still open.
    EXPECT_EQ(Calls("unregisterSubscriber"), 0U);
    // Subscribing again waits for the withdrawal, which would otherwise
    // undo the new registration at the master.
    std::thread again([&] {
      // On a thread of its own, because the call may block until the withdrawal is answered, and
      // this thread is the one that releases it.
      EXPECT_TRUE(patient->NewSubscriber("held", std::make_shared<TextType>(), std::function<void()>([] {})));
    });
    master.Release();
    again.join();
    std::vector<std::string> order;
    for (const auto& [method, args] : master.calls()) {
      // "unregisterSubscriber" ends with "registerSubscriber" as well, so one test picks out both.
      // The second argument is the topic, which leaves out the other calls.
      if (method.ends_with("registerSubscriber") && args.at(1) == xmlrpc::Value("/ns/held")) {
        order.push_back(method);
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"registerSubscriber", "unregisterSubscriber", "registerSubscriber"}));
    EXPECT_EQ(logs->count("unregister error"), 0U);
    // The fixture knows nothing of this node, so it has to be ended here.
    patient->Shutdown();
  }

  // A master that stops answering: the node's shutdown waits out one call,
  // and the withdrawals behind it are dropped with their warning.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(listener_->NewSubscriber("s" + std::to_string(i), std::make_shared<TextType>(),
                                         std::function<void()>([] {})));
    ASSERT_TRUE(listener_->NewPublisher("p" + std::to_string(i), std::make_shared<TextType>()));
  }
  master.Hold("unregisterSubscriber");
  master.Hold("unregisterPublisher");
  listener_->Shutdown();
  EXPECT_EQ(master.holding(), 2);  // the one before, and one now
  EXPECT_EQ(subLogs->count("unregister error"), 5U);
  // Released before the tear-down, in which the talker still withdraws its own publisher and would
  // otherwise be held as well.
  master.Release();
}

// A publisher's slave API that answers requestTopic as told, and a raw
// TCPROS publisher behind it.
TEST_F(NodeSubscribers, HostilePublishersNeverCrashOrSpin) {
  const xmlrpc::testing::LoopbackListener raw = xmlrpc::testing::ListenOnLoopback(8);
  ASSERT_GE(raw.fd, 0);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::atomic<int> mode{0};  // 0: wrong md5; 1: huge frames; 2: a frame a byte at a time
  std::thread serving([&] {
    while (!stop.load()) {
      // Waits 20 ms at a time instead of blocking in accept, so that stop is noticed when nobody
      // connects.
      pollfd p{raw.fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      const int c = ::accept4(raw.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        continue;
      }
      accepted.fetch_add(1);
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // Mode 0 answers with a well-formed header whose MD5 alone is wrong.
      const std::string md5 = mode.load() == 0 ? "0000" : std::string(kStringMD5);
      std::string out = EncodeConnectionHeader(
          {{"callerid", "/hostile"}, {"md5sum", md5}, {"type", "std_msgs/String"}});
      if (mode.load() == 1) {
        out += EncodeFrameLength(kTCPRosFrameLimit) + "junk";
      } else if (mode.load() == 2) {
        // Announces 1000 bytes, of which at most 200 are sent below, so this frame can never
        // become complete.
        out += EncodeFrameLength(1000);
      }
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      // Slower than a subscriber waits for the next byte of a frame, until
      // the subscriber hangs up (a bounded number of bytes).
      for (int i = 0; mode.load() == 2 && i < 200 && !stop.load(); ++i) {
        // The subscriber is set to bear a pause of 100 ms, so one of 150 ms ends the frame. 200
        // such steps bound the thread to about 30 s if it never hangs up.
        std::this_thread::sleep_for(150ms);
        if (::send(c, "x", 1, MSG_NOSIGNAL) != 1) {
          break;
        }
      }
      (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    }
  });
  // Each reply has the status for success, so the call itself goes well and the fault lies in the
  // parameters: a port outside 1 to 65535, an empty host, a value too few, another protocol or a
  // wrong type.
  struct Case {
    xmlrpc::Value reply;
    std::string log;
  } cases[] = {
      {xmlrpc::List{1, "", xmlrpc::List{"TCPROS", "127.0.0.1", 0}}, "invalid requestTopic address 127.0.0.1:0"},
      {xmlrpc::List{1, "", xmlrpc::List{"TCPROS", "", 4000}}, "invalid requestTopic address :4000"},
      {xmlrpc::List{1, "", xmlrpc::List{"TCPROS", "127.0.0.1", 70000}}, "invalid requestTopic address"},
      {xmlrpc::List{1, "", xmlrpc::List{"TCPROS", "127.0.0.1"}}, "invalid requestTopic result with length 2"},
      {xmlrpc::List{1, "", xmlrpc::List{"UDPROS", "127.0.0.1", 1}}, "roswire does not support protocol: UDPROS"},
      {xmlrpc::List{1, "", xmlrpc::List{"TCPROS", 5, 1}}, "failed to extract addr from requestTopic result"},
      {xmlrpc::List{1, "", xmlrpc::List{"TCPROS", "127.0.0.1", "x"}}, "failed to extract port from requestTopic result"},
  };
  std::vector<std::string> seen;
  // A frame's bytes may pause for 100 ms here, less than the trickle's.
  nodetest::Inner(listener_).subscriberLimits.frameStall = 100ms;
  Result<std::shared_ptr<Subscriber>> sub = listener_->NewSubscriber(
      "chatter", std::make_shared<TextType>(),
      std::function<void(const std::shared_ptr<Message>&)>(
          [&](const std::shared_ptr<Message>& m) { seen.push_back(static_cast<TextMessage&>(*m).data()); }));
  ASSERT_TRUE(sub);
  // The scripted master also plays the publisher's slave API: listing its address as a publisher
  // brings the requestTopic calls to the replies set here.
  const xmlrpc::List hostile{xmlrpc::Value(master.uri())};
  // Each round lists the publisher, waits for the refusal in the log and then empties the list, so
  // that the next update names it afresh and no retry runs into the next case.
  for (const Case& c : cases) {
    master.Reply("requestTopic", c.reply);
    const std::size_t before = subLogs->count(c.log);
    (void)listener_slave("publisherUpdate", {"/master", "/ns/chatter", hostile});
    EXPECT_TRUE(Eventually([&] { return subLogs->count(c.log) > before; })) << c.log;
    EXPECT_EQ((*sub)->GetNumPublishers(), 0) << c.log;
    (void)listener_slave("publisherUpdate", {"/master", "/ns/chatter", xmlrpc::List{}});
  }
  // A wrong MD5: one attempt, no retry.
  master.Reply("requestTopic", nodetest::Ok(xmlrpc::List{"TCPROS", "127.0.0.1", raw.port}));
  (void)listener_slave("publisherUpdate", {"/master", "/ns/chatter", hostile});
  EXPECT_TRUE(Eventually([&] { return subLogs->count("publisher provided incompatable message header") == 1; }));
  std::this_thread::sleep_for(300ms);  // room for a retry that must not come
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(subLogs->count("publisher provided incompatable message header"), 1U);
  (void)listener_slave("publisherUpdate", {"/master", "/ns/chatter", xmlrpc::List{}});
  // Frames over the limit: dialled again, but after growing back-offs.
  mode.store(1);
  // Set back while the list is empty, so that no dial of the earlier part is counted here.
  accepted.store(0);
  (void)listener_slave("publisherUpdate", {"/master", "/ns/chatter", hostile});
  EXPECT_TRUE(Eventually([&] { return accepted.load() >= 3; }));
  std::this_thread::sleep_for(500ms);
  // Without growing back-offs, a publisher that fails at once would be dialled far more than 6
  // times by now.
  EXPECT_LE(accepted.load(), 6);
  (void)listener_slave("publisherUpdate", {"/master", "/ns/chatter", xmlrpc::List{}});
  // A frame that trickles in: the connection ends with its log line, and
  // the publisher, still listed, is asked for again after growing back-offs
  // until the list no longer names it.
  mode.store(2);
  accepted.store(0);
  const auto requests = [&] {
    std::size_t n = 0;
    for (const auto& [method, args] : master.calls()) {
      n += method == "requestTopic" ? 1 : 0;
    }
    return n;
  };
  // Both counts are taken before the update, so the growth checked below comes from the trickling
  // publisher alone.
  const std::size_t asked = requests();
  const std::size_t trickled = subLogs->count("connection closed - failed to read a message correctly");
  (void)listener_slave("publisherUpdate", {"/master", "/ns/chatter", hostile});
  EXPECT_TRUE(Eventually(
      [&] { return subLogs->count("connection closed - failed to read a message correctly") >= trickled + 2; }));
  // Two ended connections mean two requests: the subscriber asks for the address again on each
  // attempt and does not reuse the old one.
  EXPECT_GE(requests(), asked + 2);
  EXPECT_GE(accepted.load(), 2);
  (void)listener_slave("publisherUpdate", {"/master", "/ns/chatter", xmlrpc::List{}});
  EXPECT_TRUE(Eventually([&] { return (*sub)->GetNumPublishers() == 0; }));
  const std::size_t settled = requests();
  std::this_thread::sleep_for(500ms);  // room for a request that must not come
  EXPECT_EQ(requests(), settled);
  // Told to stop before the join; the thread looks at the flag between polls and between single
  // bytes. The listening socket is closed after the join because the thread polls it until then.
  stop.store(true);
  serving.join();
  ::close(raw.fd);
  EXPECT_TRUE(seen.empty());
}

TEST_F(NodeSubscribers, ManyIdleTopicsCostNoThreadAndShutdownGivesAllBack) {
  const auto counted = [](std::string_view name) { return name.starts_with("ros-"); };
  // The talker's I/O thread runs for its publisher (once it has named
  // itself); the listener's starts with its first topic.
  ASSERT_TRUE(Eventually([&] { return testing::ThreadsNamed(counted) == 1; }));
  // Includes the talker's I/O thread, so the test expects to come back to that one thread and not
  // to none.
  const testing::ProcessResources baseline = testing::ProcessResources::Now(counted);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(listener_->NewSubscriber("in" + std::to_string(i), std::make_shared<TextType>(),
                                         std::function<void()>([] {})));
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(listener_->NewPublisher("out" + std::to_string(i), std::make_shared<TextType>()));
  }
  // One I/O thread for the listener's sixty topics, nothing else while idle.
  EXPECT_TRUE(Eventually([&] { return testing::ThreadsNamed(counted) == baseline.threads + 1; }));
  // A thread that starts with a delay would slip past the first check, so the count is taken again
  // after 100 ms.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(testing::ThreadsNamed(counted), baseline.threads + 1);
  listener_->Shutdown();
  // Shutdown waits for the withdrawals when the master answers, so all 50 are there as soon as it
  // returns.
  EXPECT_EQ(Calls("unregisterSubscriber"), 50U);
  EXPECT_TRUE(testing::BackToBaseline(baseline, 10s, {.threads = 0, .fds = 0}, counted));
}

}  // namespace
}  // namespace tarvo::ros
