#include "internal/components/int/gstreamer/udp-piper/piper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "corelib/core/manual_clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "testing/support/refused_threads.h"
#include "testing/support/temp_dir.h"
#include "internal/components/int/gstreamer/gstreamer_test_util.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/shared/process/process.h"
#include "internal/shared/process/process_testing.h"

namespace tarvo::kinds::gstreamer::udp_piper {
namespace {

using namespace std::chrono_literals;
using testutil::TestLog;
using tarvo::testing::Eventually;

// Keeps the subscription's callback so that the test can deliver messages.
class FakeSubscriber final : public types::Subscriber {
 public:
  // Runs on the piper's calling thread while the test thread polls Subscribed(), hence the lock.
  // Storing the callback last does no harm to readers, since all three fields change under one
  // hold of mu_.
  Status Subscribe(const Context&, const std::string& id, const types::TarvoURI& pattern,
                   types::TelemetryCallback cb) override {
    core::MutexLock lock(mu_);
    id_ = id;
    topic_ = pattern.Path.Topic;
    cb_ = std::move(cb);
    return Ok();
  }
  bool Subscribed() {
    core::MutexLock lock(mu_);
    return cb_ != nullptr;
  }
  // Copies the callback under the lock and calls it after the lock is released, so a callback that
  // comes back into this object cannot deadlock. Wait until Subscribed() is true before calling
  // it: until then there is no callback to run.
  void Deliver(types::TelemetryMessagePtr message) {
    types::TelemetryCallback cb;
    {
      core::MutexLock lock(mu_);
      cb = cb_;
    }
    cb(std::move(message));
  }
  std::string Id() {
    core::MutexLock lock(mu_);
    return id_;
  }

 private:
  core::Mutex mu_;
  std::string id_ TARVO_GUARDED_BY(mu_);
  std::string topic_ TARVO_GUARDED_BY(mu_);
  types::TelemetryCallback cb_ TARVO_GUARDED_BY(mu_);
};

// A UDP socket on 127.0.0.1 that the test reads.
struct Listener {
  process::Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  // The port in addr stays zero, so the kernel picks a free one at bind; getsockname then reads it
  // back. Tests running side by side therefore don't compete for a fixed port.
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  // Waits up to 10 seconds for one datagram. A timeout, a receive error and bytes that don't parse
  // as RTP all give nullopt, so a caller can't tell them apart.
  std::optional<rtp::WirePacket> Next() {
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10000) != 1) {
      return std::nullopt;
    }
    // Larger than the biggest UDP payload, so recv can't cut a datagram short; the resize below
    // then trims the buffer to the bytes received.
    std::string buffer(65536, '\0');
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    auto packet = rtp::ParseRTP(buffer);
    return packet ? std::optional(*packet) : std::nullopt;
  }
};

rtp::WirePacketPtr Packet(std::uint16_t sequence) {
  auto packet = std::make_shared<rtp::WirePacket>();
  packet->header.version = 2;
  packet->header.payload_type = 96;
  packet->header.sequence_number = sequence;
  packet->header.ssrc = 42;
  packet->payload = "data";
  return packet;
}

// Covers the order of the checks: an empty topic, then an empty pipeline, then a topic that isn't
// a valid URI. The last two lines prove that none of the three refusals got as far as subscribing
// or starting a process.
TEST(UDPPiper, ParametersAreCheckedFirst) {
  auto subscriber = std::make_shared<FakeSubscriber>();
  auto piper = NewUDPPiper(subscriber, logging::Nop(), "", 30s);
  auto no_topic = piper->PipeRTPPackets(Context::Background(), {.Pipeline = "fakesink"});
  ASSERT_FALSE(no_topic);
  EXPECT_EQ(no_topic.error().what(), "invalid parameters: topic is required");
  auto no_pipeline = piper->PipeRTPPackets(Context::Background(), {.Topic = "r.p/c/t"});
  EXPECT_EQ(no_pipeline.error().what(), "invalid parameters: pipeline is required");
  auto bad_uri = piper->PipeRTPPackets(Context::Background(), {.Topic = "nope", .Pipeline = "fakesink"});
  ASSERT_FALSE(bad_uri);
  EXPECT_TRUE(bad_uri.error().what().starts_with("failed to pipe RTP packets: failed to build uri: "))
      << bad_uri.error().what();
  EXPECT_FALSE(subscriber->Subscribed());
  EXPECT_TRUE(process::testing::Children().empty());
}

// A timed call whose timer thread the system refuses fails before the
// pipeline runs; with threads again the same piper runs.
TEST(UDPPiper, ATimedCallRefusedItsTimerThreadFailsBeforeThePipelineRuns) {
  auto subscriber = std::make_shared<FakeSubscriber>();
  auto piper = NewUDPPiper(subscriber, logging::Nop(), "", 30s);
  Status status;
  {
    // Threads are refused just inside this block, so the assertions that follow run under normal
    // conditions.
    const ::tarvo::testing::RefusedThreads refused;
    status = piper->PipeRTPPackets(Context::Background(), {.Topic = "rover7.p-alpha/gst/cam/video",
                                                           .Pipeline = "-e udpsrc port=0 ! fakesink",
                                                           .Duration = 10s});
  }
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().what().starts_with("failed to pipe RTP packets: failed to start the pipe's timer: "))
      << status.error().what();
  EXPECT_FALSE(subscriber->Subscribed());
  EXPECT_TRUE(process::testing::Children().empty());
}

TEST(UDPPiper, PacketsAreWrittenInOrderToTheBoundPortUntilTheCallerStops) {
  // The test takes the hand-over's place: the router gets the test's port.
  Listener listener;
  auto ports = std::make_shared<core::Channel<int>>(0);
  auto subscriber = std::make_shared<FakeSubscriber>();
  TestLog log;
  auto piper = NewUDPPiper(subscriber, log.log, "", 30s, ports);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Starts as a failure, so a call that never assigned its status can't pass for a success. It is
  // read after join(), which makes the other thread's write visible.
  Status result = Fail("not run");
  std::jthread call([&, ctx] {
    result = piper->PipeRTPPackets(ctx, {.Topic = "rover7.p-alpha/gst/cam/video",
                                         .Pipeline = "-e udpsrc port=${$pipeline.port} ! fakesink"});
  });
  ASSERT_TRUE(ports->send(Context::Background(), listener.port));
  // Delivery needs the stored callback, so the test waits for it here instead of racing the call.
  ASSERT_TRUE(Eventually([&] { return subscriber->Subscribed(); }));
  // The port in the subscription's id shows that the piper took the number sent through the
  // channel, which is the listener's.
  EXPECT_EQ(subscriber->Id(), "rtpRouter-" + std::to_string(listener.port));

  // A list of packets goes out as datagrams in list order; a value that is
  // neither a packet nor a list is dropped without a word.
  auto unit = std::make_shared<rtp::Payload>(std::vector<rtp::WirePacketPtr>{Packet(1), Packet(2), Packet(3)});
  subscriber->Deliver(types::NewTelemetryMessage(types::NewValuePayload(
      types::PayloadValue(std::shared_ptr<const types::PayloadObject>(unit)))));
  subscriber->Deliver(types::NewTelemetryMessage(types::NewValuePayload(types::PayloadValue(nlohmann::json(5)))));
  // A single packet given as a JSON object is accepted too. It follows the bare number 5, so
  // reading 4 straight after 3 shows that the number produced no datagram.
  subscriber->Deliver(types::NewTelemetryMessage(types::NewValuePayload(types::PayloadValue(
      nlohmann::json::parse(R"({"header": {"version": 2, "sequenceNumber": 4, "ssrc": 42}, "payload": "AQI="})")))));
  for (std::uint16_t expected : {1, 2, 3, 4}) {
    auto packet = listener.Next();
    ASSERT_TRUE(packet) << expected;
    EXPECT_EQ(packet->header.sequence_number, expected);
  }
  // No duration was given, so ending the context is the normal way out and the result must be a
  // success.
  cancel();
  call.join();
  EXPECT_TRUE(result) << result.error().what();
  EXPECT_EQ(log.Count("successfully piped RTP packets"), 1u);
  EXPECT_TRUE(Eventually([] { return process::testing::Children().empty(); }));
}

TEST(UDPPiper, WithADurationAMissingFirstPacketTimesOut) {
  // The wait for the first packet runs from the start of the call, and how
  // long the pipeline takes to report its port depends on the machine: the
  // test holds time still until the port is known, then moves it.
  ScopedManualClock clock;
  auto subscriber = std::make_shared<FakeSubscriber>();
  auto piper = NewUDPPiper(subscriber, logging::Nop(), "", 500ms);
  Status status = Fail("not run");
  // Polled by the test thread while the call may still be running, hence atomic; status is a plain
  // value and is read after the join.
  std::atomic<bool> returned{false};
  auto [call_ctx, end_call] = WithCancel(Context::Background());
  std::jthread call([&, c = call_ctx] {
    status = piper->PipeRTPPackets(c, {.Topic = "rover7.p-alpha/gst/cam/video",
                                       .Pipeline = "-e udpsrc port=0 ! fakesink",
                                       .Duration = 10s});
    returned = true;
  });
  if (!Eventually([&] { return subscriber->Subscribed(); })) {
    // The clock stands still, so the call would not time out by itself. Without this cancel, the
    // thread's destructor would wait for it when FAIL leaves the test.
    end_call();
    FAIL() << "the bound port was learnt from the pipeline's own output";
  }
  // One millisecond short of the 500ms limit. The call must still be waiting here, and the 1ms
  // step further down brings the total to exactly 500ms.
  clock.Advance(499ms);
  EXPECT_FALSE(Eventually([&] { return returned.load(); }, 200ms))
      << "the call waits the whole time for the first packet";
  clock.Advance(1ms);
  const bool timed_out = Eventually([&] { return returned.load(); });
  end_call();  // a call that missed its time ends here rather than hanging the test
  call.join();
  ASSERT_TRUE(timed_out) << "the call ends when the wait for the first packet runs out";
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().what(), "failed to pipe RTP packets: timed out waiting for first RTP packet");
  EXPECT_TRUE(Eventually([] { return process::testing::Children().empty(); }));

  // The caller's end before the duration is the caller's error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto routed = std::make_shared<FakeSubscriber>();
  // The outcome of the wait is dropped so that the cancel happens even if the subscription never
  // comes; the check after the join then reports that case. The manual clock is still held, so the
  // 30s wait for a first packet can't run out before the cancel.
  std::jthread stop([&, cancel] {
    (void)Eventually([&] { return routed->Subscribed(); });
    cancel();
  });
  auto cut = NewUDPPiper(routed, logging::Nop(), "", 30s)
                 ->PipeRTPPackets(ctx, {.Topic = "rover7.p-alpha/gst/cam/video",
                                        .Pipeline = "-e udpsrc port=0 ! fakesink",
                                        .Duration = 10s});
  stop.join();
  EXPECT_TRUE(routed->Subscribed());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().what(), "failed to pipe RTP packets: context canceled");
  EXPECT_TRUE(Eventually([] { return process::testing::Children().empty(); }));
}

}  // namespace
}  // namespace tarvo::kinds::gstreamer::udp_piper
