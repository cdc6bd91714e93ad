/*
 * Tests a running node from outside, over real socket pairs. MakeLink gives the node one end as a
 * custom endpoint and wraps the other in a Peer, which speaks MAVLink through a parser of its own.
 * Events empties the node's event queue on a separate thread, so tests must call Close before it
 * is destroyed. Heartbeat and stream request timing runs on a manual clock, while socket and event
 * waits are bounded in real time. Some tests also compare the process's threads and file
 * descriptors with a baseline.
 */
#include "mavwire/node/node.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/manual_clock.h"
#include "corelib/devio/stream.h"
#include "mavwire/test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::mavwire::node {
namespace {

using namespace std::chrono_literals;

// The far end of a socket pair: a MAVLink peer that reads and writes frames
// with its own parser, every read bounded in real time.
class Peer {
 public:
  // fd is blocking; the peer owns it.
  explicit Peer(int fd, std::uint8_t system = 1, std::uint8_t component = 1)
      : fd_(fd), parser_(ParserAs(system, component)) {}
  ~Peer() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  // The ASSERT macros return from this helper only: the test is marked as failed but carries on,
  // so a later wait may fail as well.
  void Send(const std::string& name, const std::string& json) {
    auto m = testutil::Common()->CreateMessageByName(name);
    ASSERT_TRUE(m) << m.error().what();
    ASSERT_TRUE((*m)->UnmarshalJSON(json));
    ASSERT_TRUE(parser_->WriteMessage(std::shared_ptr<Message>(std::move(*m))));
  }
  // The same from another system and component on this link.
  void SendAs(std::uint8_t system, std::uint8_t component, const std::string& name, const std::string& json) {
    // A parser made for one frame gives it other ids while it shares the socket, so the node sees
    // two components on one channel.
    auto other = ParserAs(system, component);
    auto m = testutil::Common()->CreateMessageByName(name);
    ASSERT_TRUE((*m)->UnmarshalJSON(json));
    ASSERT_TRUE(other->WriteMessage(std::shared_ptr<Message>(std::move(*m))));
  }
  void SendBytes(std::string_view bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // The next frame, or its failure.
  Result<std::unique_ptr<Frame>> Next() { return parser_->Read(); }
  // The next frame as "NAME json".
  std::string NextText() {
    auto f = Next();
    // A failed read becomes text too, so a comparison in a test shows the reason instead of using
    // a frame that is not there.
    if (!f) {
      return "error: " + f.error().what();
    }
    const auto* m = dynamic_cast<const DynamicMessage*>((*f)->GetMessage().get());
    if (m == nullptr) {
      return "raw " + std::to_string((*f)->GetMessage()->GetId());
    }
    return m->GetName() + " " + m->MarshalJSON().value_or("?");
  }
  // True when the node closed its end.
  bool SeesEnd() {
    // End of stream shows as a readable socket whose read returns 0. A byte still waiting makes
    // this false and is consumed, so read the expected frames first.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      return false;
    }
    char c = 0;
    return ::read(fd_, &c, 1) == 0;
  }

 private:
  // Refers to the Peer's own fd_, and parser_ in turn points at reader_ and writer_. A Peer must
  // therefore stay where it was built, which is why Link holds it by pointer.
  struct FdReader final : Reader {
    int& fd;
    explicit FdReader(int& f) : fd(f) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) {
        return Fail("nothing within 10 s");
      }
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
  };
  struct FdWriter final : Writer {
    int& fd;
    explicit FdWriter(int& f) : fd(f) {}
    Status Write(std::span<const std::uint8_t> bytes) override {
      return ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) ? Ok() : Fail("short write");
    }
  };
  // A parser over this link's socket with the ids of its frames.
  std::unique_ptr<Parser> ParserAs(std::uint8_t system, std::uint8_t component) {
    ParserConf pc;
    pc.Reader = &reader_;
    pc.Writer = &writer_;
    pc.D = testutil::Common();
    pc.OutVersion = Version::V2;
    pc.OutSystemId = system;
    pc.OutComponentId = component;
    return std::move(*NewParser(std::move(pc)));
  }

  int fd_;
  FdReader reader_{fd_};
  FdWriter writer_{fd_};
  // Declared last, so it is destroyed before the reader and writer it points to.
  std::unique_ptr<Parser> parser_;
};

// A socket pair: the node's end as a custom endpoint, the other a Peer.
struct Link {
  std::shared_ptr<const transport::EndpointCustom> endpoint;
  std::unique_ptr<Peer> peer;
};
// The node's end is made non-blocking for its stream, while the peer's end stays blocking for
// plain read and write. Each end has its own owner: the endpoint's stream and the Peer.
Link MakeLink(std::uint8_t system = 1, std::uint8_t component = 1) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  auto ep = std::make_shared<transport::EndpointCustom>();
  ep->ReadWriteCloser = std::shared_ptr<transport::ByteStream>(
      transport::StreamConn(std::make_unique<devio::Stream>(fds[0], devio::StreamKind::kStream, Context::Background())));
  return {std::move(ep), std::make_unique<Peer>(fds[1], system, component)};
}

// The heartbeat is off so that a peer receives just what the test writes. The ids 200 and 190
// differ from those the peers use, which shows whether the node or a peer framed something.
NodeConf BaseConf() {
  NodeConf conf;
  conf.D = testutil::Common();
  conf.OutVersion = Version::V2;
  conf.OutSystemId = 200;
  conf.OutComponentId = 190;
  conf.HeartbeatDisable = true;
  return conf;
}

// Takes the node's events on a task of its own, as a user must, and keeps
// them for the test to wait on in real time.
class Events {
 public:
  explicit Events(Node& n)
      : pump_([this, &n] {
          while (auto ev = n.Events().receive()) {
            std::lock_guard lock(mu_);
            events_.push_back(std::move(*ev));
            cv_.notify_all();
          }
        }) {}
  // The pump ends when the node closes its event queue, so this join waits until Close has been
  // called.
  ~Events() { pump_.join(); }

  // Gives nothing after 10 s without an event, so a missing event fails the test instead of
  // hanging it.
  std::optional<Event> Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !events_.empty(); })) {
      return std::nullopt;
    }
    Event ev = std::move(events_.front());
    events_.pop_front();
    return ev;
  }
  // The next event that is not a channel's opening.
  std::optional<Event> NextAfterOpen() {
    auto ev = Next();
    while (ev && std::holds_alternative<EventChannelOpen>(*ev)) {
      ev = Next();
    }
    return ev;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  // Declared last, because the thread starts in the constructor and uses the mutex, condition and
  // queue above at once.
  std::thread pump_;
};

std::string FrameText(const EventFrame& ev) {
  const auto* m = dynamic_cast<const DynamicMessage*>(ev.Message().get());
  return m == nullptr ? "raw" : m->GetName() + " " + m->MarshalJSON().value_or("?");
}

// Several cases break two rules to fix the order of the checks. Without endpoints the version is
// missing as well, yet the endpoint error comes first; a missing version wins over system 0, and
// system 0 wins over a key with V1. The last case passes those checks and fails when its channel's
// parser is made.
TEST(NodeConfTest, RefusesInTheirOrderAndStartsNothing) {
  const auto baseline = testing::ProcessResources::Now();
  struct Case {
    std::string name;
    std::function<void(NodeConf&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no endpoint", [](NodeConf& c) { c.Endpoints.clear(); c.OutVersion = Version::kNotGiven; },
       "at least one endpoint must be provided"},
      {"no version", [](NodeConf& c) { c.OutVersion = Version::kNotGiven; c.OutSystemId = 0; }, "OutVersion not provided"},
      {"system 0", [](NodeConf& c) { c.OutSystemId = 0; c.OutVersion = Version::V1; c.OutKey = Key(); },
       "SystemId must be >= 1"},
      {"key with MAVLink 1", [](NodeConf& c) { c.OutVersion = Version::V1; c.OutKey = Key(); },
       "OutKey requires V2 frames"},
      {"custom without a stream",
       [](NodeConf& c) { c.Endpoints = {std::make_shared<transport::EndpointCustom>()}; }, "Reader not provided"},
  };
  for (const auto& c : cases) {
    // A new link for each case; its descriptors go at the end of the round, before the count is
    // compared with the baseline.
    Link link = MakeLink();
    NodeConf conf = BaseConf();
    conf.HeartbeatDisable = false;
    conf.Endpoints = {link.endpoint};
    c.change(conf);
    auto n = NewNode(std::move(conf));
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().what(), c.error) << c.name;
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline, 5s, {.threads = 0, .fds = 0}));
}

TEST(NodeConfTest, DefaultsTakeTheirPlace) {
  Link link = MakeLink();
  NodeConf conf = BaseConf();
  conf.OutComponentId = 0;
  conf.Endpoints = {link.endpoint};
  auto n = NewNode(std::move(conf));
  ASSERT_TRUE(n) << n.error().what();
  EXPECT_EQ((*n)->Conf().HeartbeatPeriod, 5s);
  EXPECT_EQ((*n)->Conf().HeartbeatSystemType, 6);
  EXPECT_EQ((*n)->Conf().HeartbeatAutopilotType, 0);
  EXPECT_EQ((*n)->Conf().StreamRequestFrequency, 4u);
  EXPECT_EQ((*n)->Conf().OutComponentId, 1);
  // Frames carry component 1.
  Events events(**n);
  // newHeartbeat works with the periodic heartbeat disabled, so it serves here as a ready message.
  // The result 1 is the single open channel.
  EXPECT_EQ((*n)->WriteMessageAll(newHeartbeat((*n)->Conf())), 1u);
  auto f = link.peer->Next();
  ASSERT_TRUE(f) << f.error().what();
  EXPECT_EQ((*f)->GetComponentId(), 1);
  EXPECT_EQ((*f)->GetSystemId(), 200);
  (*n)->Close();
}

TEST(NodeTest, TheSecondOfThreeEndpointsFailingClosesTheFirst) {
  const auto baseline = testing::ProcessResources::Now();
  {
    Link first = MakeLink();
    Link third = MakeLink();
    auto serial = std::make_shared<transport::EndpointSerial>();
    serial->Address = "/nonexistent/tty-mavlink:57600";
    // Asks the endpoint itself for its error, so the test can require the same text from NewNode
    // without spelling out what the system says.
    const std::string expected = serial->init().error().what();
    NodeConf conf = BaseConf();
    conf.Endpoints = {first.endpoint, serial, third.endpoint};
    auto n = NewNode(std::move(conf));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().what(), expected);
    // The test still holds the endpoint and its stream here, so the end the peer sees comes from
    // an explicit close and not from the last reference going away.
    EXPECT_TRUE(first.peer->SeesEnd());
  }
  // Checked outside the inner block, once the links are gone: the third endpoint was never reached
  // by NewNode, and its sockets live until then.
  EXPECT_TRUE(testing::BackToBaseline(baseline, 5s, {.threads = 0, .fds = 0}));
}

TEST(NodeTest, FramesParseErrorsAndForwardingBetweenChannels) {
  const auto baseline = testing::ProcessResources::Now();
  {
    Link a = MakeLink(1, 1);
    Link b = MakeLink(9, 9);
    NodeConf conf = BaseConf();
    conf.Endpoints = {a.endpoint, b.endpoint};
    auto n = NewNode(std::move(conf));
    ASSERT_TRUE(n) << n.error().what();
    Events events(**n);
    // Each channel's reader emits its own opening, so the two may come in either order; the test
    // checks the kind and label, not which link it was.
    for (int i = 0; i < 2; ++i) {
      auto open = events.Next();
      ASSERT_TRUE(open && std::holds_alternative<EventChannelOpen>(*open));
      EXPECT_EQ(std::get<EventChannelOpen>(*open).Channel->String(), "custom");
    }

    // Garbage, then a frame: the garbage costs parse errors, the frame comes.
    a.peer->SendBytes("garbage!");
    a.peer->Send("ATTITUDE", R"({"time_boot_ms":5,"roll":0.5})");
    std::optional<Event> ev = events.Next();
    int parse_errors = 0;
    while (ev && std::holds_alternative<EventParseError>(*ev)) {
      EXPECT_TRUE(std::get<EventParseError>(*ev).Error.is(ParserError));
      ++parse_errors;
      ev = events.Next();
    }
    // None of the eight characters is a MAVLink start byte (0xFE or 0xFD), so each one costs an
    // error of its own.
    EXPECT_EQ(parse_errors, 8);
    ASSERT_TRUE(ev && std::holds_alternative<EventFrame>(*ev));
    // The copy keeps the frame, and through it the channel, alive for the forwarding and the
    // direct write below.
    const EventFrame frame = std::get<EventFrame>(*ev);
    EXPECT_EQ(FrameText(frame).substr(0, 9), "ATTITUDE ");
    EXPECT_EQ(frame.SystemId(), 1);
    EXPECT_EQ(frame.GetSeq(), 0);

    // Forwarded to b only, with a's header and checksum.
    (*n)->WriteFrameExcept(frame.Channel, frame.Frame);
    auto got = b.peer->Next();
    ASSERT_TRUE(got) << got.error().what();
    // A frame the node had built itself would carry 200 and 190; 1 and 1 show that the peer's
    // header went through unchanged.
    EXPECT_EQ((*got)->GetSystemId(), 1);
    EXPECT_EQ((*got)->GetComponentId(), 1);
    EXPECT_EQ((*got)->GetSequenceId(), 0);
    EXPECT_EQ((*got)->GetChecksum(), frame.Frame->GetChecksum());
    // a's first frame is the probe that follows: nothing came back to it.
    (*n)->WriteMessageTo(frame.Channel, newHeartbeat((*n)->Conf()));
    EXPECT_EQ(a.peer->NextText().substr(0, 10), "HEARTBEAT ");

    (*n)->Close();
    // Both peers have read what was sent to them, so the next thing on each socket must be its
    // end.
    EXPECT_TRUE(a.peer->SeesEnd());
    EXPECT_TRUE(b.peer->SeesEnd());
    // The close of each channel, then the end of the events.
    EXPECT_FALSE((*n)->Events().receive());
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline, 5s, {.threads = 0, .fds = 0}));
}

TEST(NodeTest, TheNullStreamClosesItsChannelAndWritesToItAreDropped) {
  Link live = MakeLink();
  auto null_ep = std::make_shared<transport::EndpointCustom>();
  null_ep->ReadWriteCloser = std::make_shared<transport::NullEndpoint>();
  NodeConf conf = BaseConf();
  conf.Endpoints = {null_ep, live.endpoint};
  auto n = NewNode(std::move(conf));
  ASSERT_TRUE(n) << n.error().what();
  Events events(**n);
  mavwire::Channel* closed = nullptr;
  std::optional<EventChannelClose> close;
  // Skips the openings of both channels, whose place relative to the close depends on the tasks'
  // timing.
  for (auto ev = events.Next(); ev; ev = events.Next()) {
    if (auto* c = std::get_if<EventChannelClose>(&*ev)) {
      // Copying the event keeps its hold, so the pointer taken from it stays valid for the label
      // and the write below.
      close = *c;
      break;
    }
  }
  ASSERT_TRUE(close);
  closed = close->Channel;
  EXPECT_EQ(closed->String(), "custom");
  // A write to the closed channel returns and is dropped; the node works on,
  // and only the live channel counts as taking a write to all.
  (*n)->WriteMessageTo(closed, newHeartbeat((*n)->Conf()));
  // The count is 1 without any wait, because the reader hands its closing notice to the loop
  // before it emits EventChannelClose.
  EXPECT_EQ((*n)->WriteMessageAll(newHeartbeat((*n)->Conf())), 1u);
  EXPECT_EQ(live.peer->NextText().substr(0, 10), "HEARTBEAT ");
  (*n)->Close();
}

TEST(NodeTest, WritesWithNoOpenChannelDoNothing) {
  auto null_ep = std::make_shared<transport::EndpointCustom>();
  null_ep->ReadWriteCloser = std::make_shared<transport::NullEndpoint>();
  NodeConf conf = BaseConf();
  conf.Endpoints = {null_ep};
  auto n = NewNode(std::move(conf));
  ASSERT_TRUE(n);
  Events events(**n);
  // With one channel the order is fixed: its reader emits the opening before anything else.
  ASSERT_TRUE(events.Next());  // open
  auto close = events.Next();
  ASSERT_TRUE(close && std::holds_alternative<EventChannelClose>(*close));
  // The loop answers this call by counting over an empty set. The call after Close gets its 0
  // another way, as the closed queue refuses the request.
  EXPECT_EQ((*n)->WriteMessageAll(newHeartbeat((*n)->Conf())), 0u);
  (*n)->Close();
  EXPECT_EQ((*n)->WriteMessageAll(newHeartbeat((*n)->Conf())), 0u);  // after Close: nothing
}

// The heartbeat's frames on a link, under the manual clock.
class HeartbeatTest : public ::testing::TestWithParam<std::chrono::nanoseconds> {};

TEST_P(HeartbeatTest, FirstTickOnePeriodAfterStartThenEveryPeriod) {
  // Made before the node, so that the node's timers are armed on this clock.
  core::ScopedManualClock clock;
  Link link = MakeLink();
  NodeConf conf = BaseConf();
  conf.HeartbeatDisable = false;
  conf.HeartbeatPeriod = GetParam();
  conf.Endpoints = {link.endpoint};
  const auto started = clock.steady_now();
  auto n = NewNode(std::move(conf));
  ASSERT_TRUE(n) << n.error().what();
  // Read back from the node, since a parameter of 0 has become 5 s by now.
  const auto period = (*n)->Conf().HeartbeatPeriod;
  Events events(**n);
  // Waits until the heartbeat timer is armed for one period after the start; the steps below are
  // measured against that deadline.
  ASSERT_TRUE(clock.WaitForArmed(started + period));
  // A probe written just before the period: the first frame is the probe.
  auto probe = testutil::Common()->CreateMessageByName("ATTITUDE");
  const std::shared_ptr<Message> probe_msg(std::move(*probe));
  // With a period of 5 s this stops at 4.999 s, where no heartbeat may have been sent. The loop
  // below then moves to 5 s and to 10 s, and each step must bring one heartbeat.
  clock.Advance(period - 1ms);
  (*n)->WriteMessageAll(probe_msg);
  EXPECT_EQ(link.peer->NextText().substr(0, 9), "ATTITUDE ");
  for (int tick = 0; tick < 2; ++tick) {
    clock.Advance(tick == 0 ? 1ms : period);
    (*n)->WriteMessageAll(probe_msg);
    std::vector<std::string> got = {link.peer->NextText(), link.peer->NextText()};
    // The tick and the probe reach the loop from different threads, so either may be written
    // first. Sorting puts ATTITUDE before HEARTBEAT and makes the check independent of that.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[1], R"(HEARTBEAT {"autopilot":0,"base_mode":0,"custom_mode":0,"mavlink_version":3,)"
                      R"("system_status":4,"type":6})");
    EXPECT_EQ(got[0].substr(0, 9), "ATTITUDE ");
  }
  (*n)->Close();
}

// Zero covers the default period, 2 s one that the user sets.
INSTANTIATE_TEST_SUITE_P(Periods, HeartbeatTest, ::testing::Values(std::chrono::nanoseconds(0), 2s));

TEST(HeartbeatTest, OffWithoutTheStandardHeartbeat) {
  // The message has the right id and name but a single field, so its CRC_EXTRA is not that of the
  // standard HEARTBEAT and it is not accepted as one.
  const auto no_heartbeat = testutil::DialectFromXML(R"(<mavlink><version>3</version><messages>
    <message id="0" name="HEARTBEAT"><field type="uint8_t" name="type">t</field></message>
  </messages></mavlink>)");
  NodeConf conf = BaseConf();
  conf.D = no_heartbeat;
  EXPECT_EQ(newHeartbeat(conf), nullptr);
  conf.D = nullptr;
  EXPECT_EQ(newHeartbeat(conf), nullptr);
  conf.D = testutil::Common();
  // Both values are wider than the one-byte fields they go to. The low byte of 0x102 is 2 and that
  // of 0x10c is 12, as the expected text shows.
  conf.HeartbeatSystemType = 0x102;
  conf.HeartbeatAutopilotType = 0x10c;
  auto hb = newHeartbeat(conf);
  ASSERT_NE(hb, nullptr);
  EXPECT_EQ(*dynamic_cast<DynamicMessage&>(*hb).MarshalJSON(),
            R"({"autopilot":12,"base_mode":0,"custom_mode":0,"mavlink_version":3,"system_status":4,"type":2})");
}

// Follows one link over 30 s of manual time. The first heartbeat at 0 s brings requests, the one
// at 29 s none, and the one at 30 s brings them again: the limit itself counts as due, and the
// heartbeat at 29 s did not restart the wait.
TEST(StreamRequestTest, ArduPilotsAreAskedOnceEveryThirtySecondsPerComponent) {
  core::ScopedManualClock clock;
  Link link = MakeLink(7, 1);
  NodeConf conf = BaseConf();
  conf.StreamRequestEnable = true;
  // Does not fit the 16-bit rate field: of 65543 the low 16 bits remain, which is the 7 expected
  // in each request.
  conf.StreamRequestFrequency = 0x10007;
  conf.Endpoints = {link.endpoint};
  auto n = NewNode(std::move(conf));
  ASSERT_TRUE(n) << n.error().what();
  Events events(**n);
  const std::string ardupilot = R"({"type":2,"autopilot":3,"base_mode":81,"system_status":4,"mavlink_version":3})";

  const auto expect_requests = [&](std::uint8_t system, std::uint8_t component) {
    auto requested = events.NextAfterOpen();
    ASSERT_TRUE(requested && std::holds_alternative<EventStreamRequested>(*requested));
    EXPECT_EQ(std::get<EventStreamRequested>(*requested).SystemId, system);
    EXPECT_EQ(std::get<EventStreamRequested>(*requested).ComponentId, component);
    // One request per stream id, in this order; reading all seven leaves the socket empty for the
    // next round.
    for (int stream : {1, 2, 3, 6, 10, 11, 12}) {
      EXPECT_EQ(link.peer->NextText(),
                "REQUEST_DATA_STREAM {\"req_message_rate\":7,\"req_stream_id\":" + std::to_string(stream) +
                    ",\"start_stop\":1,\"target_component\":" + std::to_string(component) +
                    ",\"target_system\":" + std::to_string(system) + "}");
    }
    // The heartbeat's own frame comes after the notice.
    auto frame = events.Next();
    // Taking the frame here also keeps the steps apart: the reader emits it after dealing with the
    // requests, so the clock can move on without changing their outcome.
    ASSERT_TRUE(frame && std::holds_alternative<EventFrame>(*frame));
  };
  const auto expect_only_frame = [&] {
    // A notice of new requests would come before the frame, so finding the frame first proves that
    // none were made.
    auto frame = events.NextAfterOpen();
    ASSERT_TRUE(frame && std::holds_alternative<EventFrame>(*frame));
  };

  link.peer->Send("HEARTBEAT", ardupilot);
  expect_requests(7, 1);
  clock.Advance(29s);
  link.peer->Send("HEARTBEAT", ardupilot);
  expect_only_frame();
  // Another autopilot kind asks for nothing.
  link.peer->Send("HEARTBEAT", R"({"type":2,"autopilot":12,"mavlink_version":3})");
  expect_only_frame();
  clock.Advance(1s);
  link.peer->Send("HEARTBEAT", ardupilot);
  expect_requests(7, 1);
  // A second component on the same channel is asked on its own, the first
  // not again.
  link.peer->SendAs(7, 2, "HEARTBEAT", ardupilot);
  // Still at 30 s, component 2 has no earlier request and is asked at once, while component 1 was
  // asked a moment ago and is left alone.
  expect_requests(7, 2);
  link.peer->Send("HEARTBEAT", ardupilot);
  expect_only_frame();
  (*n)->Close();
}

TEST(StreamRequestTest, OffWithoutTheSettingOrTheStandardMessages) {
  Link link = MakeLink();
  NodeConf conf = BaseConf();
  conf.Endpoints = {link.endpoint};
  auto n = NewNode(std::move(conf));
  ASSERT_TRUE(n);
  // Called directly on a node whose StreamRequestEnable is false: that alone gives null, although
  // the dialect holds both messages.
  EXPECT_EQ(nodeStreamRequest::New(**n), nullptr);
  (*n)->Close();
}

}  // namespace
}  // namespace tarvo::mavwire::node
