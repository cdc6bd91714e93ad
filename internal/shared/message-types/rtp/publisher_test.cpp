/*
 * Tests the access-unit rules and the publisher around them in two layers. The RTPAccessUnits
 * tests drive an assembler packet by packet on the test's own thread, so results can be read
 * straight after each call. The RTPPublisher tests that run the loop put Run on a second thread,
 * feed it from a fake track or the publish calls, and replace the send operation with one that
 * records or blocks. Those helpers guard their state with a mutex, and the tests wait for Run to
 * return or poll with Eventually before they check results. The last test uses packets made by
 * GStreamer and is skipped when that is not installed.
 */
#include "internal/shared/message-types/rtp/publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/message-types/rtp/publisher_internal.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/shared/message-types/rtp/rtp_test_util.h"
#include "testing/support/temp_dir.h"
#include "testing/support/log_entries.h"

namespace tarvo::rtp {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lets a case spell a packet as {sequence, timestamp, marker, payload}. The one-byte default
// payload matters: a packet without it is kept and adds 1 to the byte count, while an explicit ""
// tests the empty-payload rule.
struct P {
  std::uint16_t seq{};
  std::uint32_t ts{};
  bool marker{};
  std::string payload = "x";
};

// The header carries version 2, the version RTP uses, because Bytes marshals these packets and the
// publisher has to parse them back.
WirePacketPtr Make(const P& p) {
  auto w = std::make_shared<WirePacket>();
  w->header.version = 2;
  w->header.payload_type = 96;
  w->header.sequence_number = p.seq;
  w->header.timestamp = p.ts;
  w->header.marker = p.marker;
  w->payload = p.payload;
  return w;
}

struct Sent {
  std::string topic{};
  types::TelemetryMessagePtr message{};
};

// Collects what a publisher sends.
class Recorder {
 public:
  // The function captures this, so the recorder must outlive the assembler or publisher it is
  // given to. The lock is needed because the publisher calls it from the loop's thread while the
  // test reads sent_.
  SendTelemetryFunc func() {
    return [this](const std::string& topic, types::TelemetryMessagePtr message) {
      core::MutexLock lock(mu_);
      sent_.push_back({topic, std::move(message)});
    };
  }
  // Returns a copy made under the lock, so the caller can walk it while more messages come in.
  std::vector<Sent> sent() const {
    core::MutexLock lock(mu_);
    return sent_;
  }
  // The packets of each message sent, as held by its payload value.
  std::vector<std::vector<WirePacketPtr>> units() const {
    std::vector<std::vector<WirePacketPtr>> out;
    for (const auto& s : sent()) {
      auto value = s.message->Payload()->Value();
      EXPECT_TRUE(value);
      const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value->get());
      EXPECT_NE(object, nullptr);
      // The cast succeeds when the message holds the Payload object itself rather than some
      // encoded form of it, so the tests can compare packet pointers.
      const auto* unit = dynamic_cast<const Payload*>(object->get());
      EXPECT_NE(unit, nullptr);
      out.push_back(unit->Packets());
    }
    return out;
  }
  std::vector<std::vector<std::uint16_t>> unit_sequences() const {
    std::vector<std::vector<std::uint16_t>> out;
    for (const auto& unit : units()) {
      out.emplace_back();
      for (const auto& p : unit) {
        out.back().push_back(p->header.sequence_number);
      }
    }
    return out;
  }

 private:
  mutable core::Mutex mu_;
  std::vector<Sent> sent_ TARVO_GUARDED_BY(mu_);
};

// A send that records the sequence numbers of each message's packets and
// then blocks until released: it holds up the publisher's loop.
class BlockingSend {
 public:
  // The numbers are recorded before the wait starts, so a test can see which packets reached a
  // send that has not returned yet.
  SendTelemetryFunc func() {
    return [this](const std::string&, types::TelemetryMessagePtr message) {
      core::UniqueLock lock(mu_);
      auto value = message->Payload()->Value();
      const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value.value().get());
      for (const auto& packet : dynamic_cast<const Payload*>(object->get())->Packets()) {
        sent_.push_back(packet->header.sequence_number);
      }
      cv_.notify_all();
      // The wait gives up the mutex while it blocks; otherwise Release and sent() could never take
      // it and the loop would hang.
      lock.Wait(cv_, [&]() TARVO_REQUIRES(mu_) { return release_; });
    };
  }
  // True once a send has begun (the loop then blocks in it).
  bool WaitForASend() {
    // The limit of 10 s turns a loop that never sends into a failed check instead of a test that
    // hangs.
    core::UniqueLock lock(mu_);
    return lock.WaitFor(cv_, 10s, [&]() TARVO_REQUIRES(mu_) { return !sent_.empty(); });
  }
  // This send and every later one return at once.
  void Release() {
    core::MutexLock lock(mu_);
    release_ = true;
    cv_.notify_all();
  }
  std::vector<std::uint16_t> sent() const {
    core::MutexLock lock(mu_);
    return sent_;
  }

 private:
  mutable core::Mutex mu_;
  std::condition_variable cv_;
  bool release_ TARVO_GUARDED_BY(mu_) = false;
  std::vector<std::uint16_t> sent_ TARVO_GUARDED_BY(mu_);
};

// A logger at trace level whose lines are kept.
struct CapturedLog {
  // Declared before log, whose initializer uses it; members are built in declaration order.
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);

  std::vector<json> with_message(std::string_view msg) const { return tarvo::testing::LogEntriesWith(*out, msg); }
};

// The assembler holds atomics and so can be neither copied nor moved; returning it works because
// the object is built directly in the caller's variable.
internal::AccessUnitAssembler Assembler(Recorder& r, const CapturedLog& log) {
  return internal::AccessUnitAssembler("video", "H264", r.func(), log.log);
}

TEST(RTPAccessUnits, GroupedUpToTheMarker) {
  // pending is the number of packets still gathered after the last one, and bytes the payload
  // total over all packets taken, including those not kept.
  struct Case {
    const char* name{};
    std::vector<P> packets{};
    std::vector<std::vector<std::uint16_t>> units{};
    std::size_t pending{};
    std::int64_t bytes{};
  };
  // In the second case three timestamps form one unit, because only the marker on 3 ends it;
  // packet 4 stays pending, and four one-byte payloads give 4 bytes. In the empty-payload case
  // packet 2 is dropped and the lengths 2, 0 and 3 add up to 5.
  const std::vector<Case> cases = {
      {"marker ends the unit", {{1, 100, false}, {2, 100, false}, {3, 100, true}}, {{1, 2, 3}}, 0, 3},
      {"timestamp changes do not end a unit",
       {{1, 100, false}, {2, 200, false}, {3, 300, true}, {4, 400, false}},
       {{1, 2, 3}},
       1,
       4},
      {"marker with an empty payload still sends", {{1, 100, false}, {2, 100, true, ""}}, {{1, 2}}, 0, 1},
      {"lone marker with an empty payload", {{1, 100, true, ""}}, {{1}}, 0, 0},
      {"empty payload without marker is not kept",
       {{1, 100, false, "ab"}, {2, 100, false, ""}, {3, 100, true, "cde"}},
       {{1, 3}},
       0,
       5},
      {"sequence gaps drop nothing", {{1, 100, false}, {5, 100, false}, {6, 100, true}}, {{1, 5, 6}}, 0, 3},
      {"two units", {{1, 1, true}, {2, 2, false}, {3, 2, true}}, {{1}, {2, 3}}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    CapturedLog log;
    auto a = Assembler(r, log);
    for (const auto& p : c.packets) {
      a.Take(Make(p));
    }
    EXPECT_EQ(r.unit_sequences(), c.units);
    EXPECT_EQ(a.pending(), c.pending);
    EXPECT_EQ(a.bytes(), c.bytes);
    // One count for each message sent, so it has to equal the number of expected units.
    EXPECT_EQ(a.access_units(), c.units.size());
    EXPECT_EQ(a.discarded_access_units(), 0u);
  }
}

TEST(RTPAccessUnits, MessagesCarryTopicMimeTypeAndCodec) {
  Recorder r;
  CapturedLog log;
  auto a = Assembler(r, log);
  auto first = Make({1, 100, false});
  auto last = Make({2, 100, true});
  a.Take(first);
  a.Take(last);
  const auto sent = r.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "video");
  // Compares the whole metadata map, so an extra entry would fail as well as a missing one.
  EXPECT_EQ(sent[0].message->Meta(), (types::Metadata{{"codec", "H264"}, {"mimetype", "rtp.v0"}}));
  const auto units = r.units();
  ASSERT_EQ(units.size(), 1u);
  // The packets themselves, not copies.
  EXPECT_THAT(units[0], ElementsAre(first, last));
  auto encoded = sent[0].message->Payload()->Bytes(types::JSONPayloadCodec);
  ASSERT_TRUE(encoded) << encoded.error().what();
  EXPECT_EQ(json::parse(*encoded).size(), 2u);
}

// No packet in these cases has a marker, so nothing is sent and the log alone shows the result.
TEST(RTPAccessUnits, SequenceMissesAreLoggedNotDropped) {
  struct Case {
    const char* name{};
    std::vector<P> packets{};
    std::vector<std::pair<int, int>> misses{};  // expected, got
  };
  // In "gap" the packet 5 after 3 gives the pair 4, 5, and 6 is then accepted because the check
  // goes on from the number that came. In "empty packets count" the dropped 11 still makes 12 the
  // next expected number. A repeated 8 is a miss too, since 9 was expected.
  const std::vector<Case> cases = {
      {"wrap from 65535 to 0", {{65534, 1, false}, {65535, 1, false}, {0, 1, false}, {1, 1, false}}, {}},
      {"no check after 0", {{0, 1, false}, {5, 1, false}}, {}},
      {"gap", {{3, 1, false}, {5, 1, false}, {6, 1, false}}, {{4, 5}}},
      {"empty packets count", {{10, 1, false}, {11, 1, false, ""}, {13, 1, false}}, {{12, 13}}},
      {"repeat", {{8, 1, false}, {8, 1, false}}, {{9, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    CapturedLog log;
    auto a = Assembler(r, log);
    for (const auto& p : c.packets) {
      a.Take(Make(p));
    }
    std::vector<std::pair<int, int>> misses;
    for (const auto& line : log.with_message("RTP sequence miss")) {
      EXPECT_EQ(line["level"], "warn");
      misses.emplace_back(line["expected"].get<int>(), line["got"].get<int>());
    }
    EXPECT_EQ(misses, c.misses);
  }
}

TEST(RTPAccessUnits, TimestampNotAdvancedAfterMarkerWarnsOnceThenTraces) {
  Recorder r;
  CapturedLog log;
  auto a = Assembler(r, log);
  // Packet 2 follows a marker with the same timestamp 100 and gives the warning. Packet 3 follows
  // a marker but moves on to 200, and 4 follows a packet without one, so both pass. Packet 5
  // repeats 200 after the marker on 4; this second report goes to trace level.
  a.Take(Make({1, 100, true}));
  a.Take(Make({2, 100, true}));
  a.Take(Make({3, 200, false}));  // no marker before: not checked
  a.Take(Make({4, 200, true}));
  a.Take(Make({5, 200, false}));
  const auto lines = log.with_message("RTP stream didn't advance timestamp after marker");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["last"], 100);
  EXPECT_EQ(lines[0]["this"], 100);
  EXPECT_EQ(lines[1]["level"], "trace");
  EXPECT_EQ(lines[1]["this"], 200);
  // The units are {1}, {2} and {3, 4}; packet 5 is still waiting for a marker.
  EXPECT_EQ(r.sent().size(), 3u);  // the packets were processed normally
}

TEST(RTPAccessUnits, UnitWithoutMarkerIsBoundedAt4096Packets) {
  Recorder r;
  CapturedLog log;
  auto a = Assembler(r, log);
  std::uint16_t seq = 1;
  // Fills the list exactly to the limit, which alone discards nothing; it takes one more packet to
  // do that.
  for (std::size_t i = 0; i < internal::kMaxAccessUnitPackets; ++i) {
    a.Take(Make({seq++, 7, false}));
  }
  EXPECT_EQ(a.pending(), 4096u);
  EXPECT_EQ(a.discarded_access_units(), 0u);
  a.Take(Make({seq++, 8, false}));  // the 4097th
  EXPECT_EQ(a.pending(), 1u);
  EXPECT_EQ(a.discarded_access_units(), 1u);
  // Starts at 1 because the 4097th packet is already in the new list: 4095 more bring it back to
  // 4096.
  for (std::size_t i = 1; i < internal::kMaxAccessUnitPackets; ++i) {
    a.Take(Make({seq++, 9, false}));
  }
  a.Take(Make({seq++, 10, false}));
  EXPECT_EQ(a.discarded_access_units(), 2u);
  a.Take(Make({seq++, 10, true}));
  // The packet that caused the second discard and the marker packet after it form the one unit
  // sent.
  EXPECT_EQ(r.unit_sequences().at(0).size(), 2u);

  const auto lines = log.with_message("RTP access unit reached packet limit with no marker; discarding accumulator");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["discarded"], 4096);
  // The logged timestamp is that of the arriving packet, 8, not the 7 of the packets thrown away.
  EXPECT_EQ(lines[0]["timestamp"], 8);
  EXPECT_EQ(lines[1]["level"], "trace");
  EXPECT_EQ(a.bytes(), 2 * 4096 + 2);  // every packet taken counts, dropped or not
}

TEST(RTPPublisher, NewPublisherChecksCodecAndSend) {
  Recorder r;
  for (const char* codec : {"VP8", "VP9", "H264", "OPUS"}) {
    EXPECT_TRUE(NewPublisher("t", codec, r.func())) << codec;
  }
  // The lower-case "h264" is here because the codec name is matched exactly.
  for (const char* codec : {"h264", "AV1", ""}) {
    auto p = NewPublisher("t", codec, r.func());
    ASSERT_FALSE(p) << codec;
    EXPECT_EQ(p.error().what(), "unrecognized codec");
  }
  // nullptr becomes an empty std::function, which the factory tests for before it builds anything.
  auto none = NewPublisher("t", "VP8", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "nil send telemetry function");
}

// A track that plays back a script of reads, then reports the end of stream.
class ScriptedTrack final : public TrackRemote {
 public:
  using Step = std::variant<std::string, Error>;
  // The steps are copied into a deque so that Read can take them from the front one at a time.
  explicit ScriptedTrack(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  // A string step is delivered as one read and an Error step fails that read alone. An empty
  // string therefore gives a successful read of zero bytes, which the publisher handles apart from
  // an error. Once the steps are used up, each further read reports the end of the stream.
  Result<TrackRead> Read(std::span<char> buffer) override {
    core::MutexLock lock(mu_);
    // Ties the test to the publisher's read buffer size, which the interface does not state.
    EXPECT_EQ(buffer.size(), 1500u);
    if (steps_.empty()) {
      return Fail(ErrEndOfStream);
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (auto* error = std::get_if<Error>(&step)) {
      return Fail(*error);
    }
    const auto& bytes = std::get<std::string>(step);
    const std::size_t n = std::min(bytes.size(), buffer.size());
    std::copy_n(bytes.begin(), n, buffer.begin());
    return TrackRead{n, {}};
  }

 private:
  core::Mutex mu_;
  std::deque<Step> steps_ TARVO_GUARDED_BY(mu_);
};

std::string Bytes(const P& p) { return MarshalRTP(*Make(p)).value(); }

// Runs the publisher until Run returns, failing the test (and cancelling)
// when that takes longer than a few seconds.
void RunToEnd(Publisher& publisher, const Context& parent = Context::Background()) {
  // A context derived from the parent lets a run that hangs be cancelled without ending the
  // parent.
  auto [ctx, cancel] = WithCancel(parent);
  auto done = std::async(std::launch::async, [&publisher, ctx = ctx] { publisher.Run(ctx); });
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "Run did not return";
    cancel();
  }
  // Waits even after a failure, since the task holds a reference to the publisher and must be
  // finished before the caller destroys it.
  done.wait();
}

TEST(RTPPublisher, RunReadsTheTrackUntilTheEndOfStream) {
  Recorder r;
  CapturedLog log;
  // The steps cover each branch of the read loop: a valid packet, three failed reads, a read
  // without data and bytes that do not parse. None of them may stop the reader, so packet 2 still
  // completes the unit begun by packet 1.
  auto track = std::make_shared<ScriptedTrack>(std::vector<ScriptedTrack::Step>{
      Bytes({1, 100, false, "ab"}),
      Error("boom"),
      Error("boom"),
      Error("other"),
      std::string(),
      std::string("not rtp"),
      Bytes({2, 100, true, "c"}),
      Bytes({3, 200, false, "half"}),  // never completed: not sent
  });
  auto publisher = NewPublisher("video", "VP8", r.func(), {WithTrack(track), WithLogger(log.log)});
  ASSERT_TRUE(publisher);
  RunToEnd(**publisher);

  EXPECT_EQ(r.unit_sequences(), (std::vector<std::vector<std::uint16_t>>{{1, 2}}));
  EXPECT_EQ((*publisher)->AccessUnits(), 1u);
  // 2 + 1 + 4 bytes: the payload "half" counts because the loop took the packet, though its unit
  // was never sent.
  EXPECT_EQ((*publisher)->Bytes(), 7);
  EXPECT_EQ((*publisher)->DiscardedAccessUnits(), 0u);
  EXPECT_EQ(r.sent().at(0).message->Meta().at("codec"), "VP8");

  const auto read_errors = log.with_message("error reading RTP packet");
  ASSERT_EQ(read_errors.size(), 2u);  // "boom" once, "other" once
  EXPECT_EQ(read_errors[0]["level"], "error");
  EXPECT_EQ(read_errors[0]["err"], "boom");
  EXPECT_EQ(read_errors[1]["err"], "other");
  EXPECT_EQ(log.with_message("no data read from track").size(), 1u);
  ASSERT_EQ(log.with_message("error unmarshalling RTP packet").size(), 1u);
  EXPECT_EQ(log.with_message("error unmarshalling RTP packet")[0]["level"], "error");
  ASSERT_EQ(log.with_message("track read returned EOF; exiting RTP packet routing").size(), 1u);
  EXPECT_EQ(log.with_message("track read returned EOF; exiting RTP packet routing")[0]["level"], "warn");
  // The reader closed the channel while the context was still live, so the loop reports the end of
  // the stream and the reader logs no context error.
  EXPECT_EQ(log.with_message("done RTP publishing: EOF").size(), 1u);
  EXPECT_THAT(log.with_message("context error; exiting RTP read loop"), IsEmpty());
}

// A live track: its packets, then a read that waits (at most 10 s) until the
// test lets it return one more packet, as a camera keeps streaming while its
// component stops; any read after that reports the end of the stream.
class LiveTrack final : public TrackRemote {
 public:
  // Each string is one marshalled packet and is returned by one read.
  explicit LiveTrack(std::vector<std::string> packets) : packets_(packets.begin(), packets.end()) {}

  Result<TrackRead> Read(std::span<char> buffer) override {
    core::UniqueLock lock(mu_);
    if (packets_.empty()) {
      // waiting_ is never set back, so the track waits once in its life; the next read that finds
      // no packet ends the stream.
      if (waiting_) {
        return Fail(ErrEndOfStream);  // a reader that missed the end still stops
      }
      waiting_ = true;
      cv_.notify_all();
      lock.WaitFor(cv_, 10s, [&]() TARVO_REQUIRES(mu_) { return released_; });
      // Added whether the test released the track or the 10 s ran out, so this read always returns
      // a packet and a test that forgot Release does not hang.
      packets_.push_back(Bytes({100, 9, true}));
    }
    const std::string bytes = std::move(packets_.front());
    packets_.pop_front();
    std::copy_n(bytes.begin(), std::min(bytes.size(), buffer.size()), buffer.begin());
    // Gives the full packet length even if less was copied; the packets made here are far smaller
    // than the buffer.
    return TrackRead{bytes.size(), {}};
  }

  // Waits until a read waits for more.
  bool WaitUntilDrained() {
    // A true result also means the reader has handed over all the earlier packets, because it
    // reads again only after its send has returned.
    core::UniqueLock lock(mu_);
    return lock.WaitFor(cv_, 10s, [&]() TARVO_REQUIRES(mu_) { return waiting_; });
  }
  void Release() {
    core::MutexLock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> packets_ TARVO_GUARDED_BY(mu_);
  bool waiting_ TARVO_GUARDED_BY(mu_) = false;
  bool released_ TARVO_GUARDED_BY(mu_) = false;
};

TEST(RTPPublisher, RunEndsWithItsContextWhileTheTrackStillStreams) {
  Recorder r;
  CapturedLog log;
  auto track = std::make_shared<LiveTrack>(
      std::vector<std::string>{Bytes({1, 1, true}), Bytes({2, 2, false}), Bytes({3, 2, true})});
  auto publisher = NewPublisher("camera", "H264", r.func(), {WithTrack(track), WithLogger(log.log)});
  ASSERT_TRUE(publisher);
  Publisher& pub = **publisher;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&pub, ctx = ctx] { pub.Run(ctx); });

  // The fourth read has begun, so the loop has taken packets 1 to 3, but it may still be working
  // on the last one; hence the polling for the second unit.
  ASSERT_TRUE(track->WaitUntilDrained());
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return pub.AccessUnits() == 2; }));
  // Cancelled before the release, so the packet from the waiting read meets an ended context. Run
  // cannot return before that read does, because it waits for its reader.
  cancel();
  track->Release();  // the next packet arrives after the end: it is not sent
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "Run did not return after its context ended";

  EXPECT_EQ(r.unit_sequences(), (std::vector<std::vector<std::uint16_t>>{{1}, {2, 3}}));
  const auto exits = log.with_message("context error; exiting RTP read loop");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["level"], "debug");
  // Neither end-of-stream line may appear: the channel was never closed, and the loop stopped
  // because of its context.
  EXPECT_THAT(log.with_message("track read returned EOF; exiting RTP packet routing"), IsEmpty());
  EXPECT_THAT(log.with_message("done RTP publishing: EOF"), IsEmpty());
}

TEST(RTPPublisher, PublishFeedsTheLoopUntilTheContextEnds) {
  Recorder r;
  CapturedLog log;
  // Without WithTrack, Run starts no reader, and the Publish calls are the sole source of packets.
  auto publisher = NewPublisher("audio", "OPUS", r.func(), {WithLogger(log.log)});
  ASSERT_TRUE(publisher);
  Publisher& pub = **publisher;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&pub, ctx = ctx] { pub.Run(ctx); });

  pub.Publish(ctx, Make({1, 10, false}));
  pub.Publish(ctx, Make({2, 10, true}));
  pub.Publish(ctx, Make({3, 20, true}));
  // Each Publish returned once the loop had taken its packet; the last one
  // may still be on its way to the send operation.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return r.sent().size() == 2; }));
  EXPECT_EQ(r.unit_sequences(), (std::vector<std::vector<std::uint16_t>>{{1, 2}, {3}}));
  EXPECT_EQ(pub.AccessUnits(), 2u);

  cancel();
  runner.join();  // Run returns once its context has ended
  // The loop is gone, so a real hand-over would find no receiver; the check for an ended context
  // comes first and returns at once.
  pub.Publish(ctx, Make({4, 30, true}));  // does nothing, does not wait
  EXPECT_EQ(pub.AccessUnits(), 2u);
  EXPECT_THAT(log.with_message("done RTP publishing: EOF"), IsEmpty());
}

// Batches and single packets feed the same loop in the order they are
// handed over; an access unit may span batches, and a batch may complete
// several. Null packets are left out, empty batches and a batch on an ended
// context hand nothing over.
TEST(RTPPublisher, PublishBatchKeepsEveryPacketInOrderAcrossBatches) {
  Recorder r;
  auto publisher = NewPublisher("video", "H264", r.func());
  ASSERT_TRUE(publisher);
  Publisher& pub = **publisher;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&pub, ctx = ctx] { pub.Run(ctx); });

  // This batch completes {1, 2} and leaves 3 open. Packet 4 arrives between two nulls and 5 brings
  // the marker, which gives {3, 4, 5}. The last batch holds three markers and so completes three
  // units, five in all.
  pub.PublishBatch(ctx, {Make({1, 10, false, "a"}), Make({2, 10, true, "b"}), Make({3, 20, false, "c"})});
  pub.PublishBatch(ctx, {});
  pub.PublishBatch(ctx, {nullptr, Make({4, 20, false, "d"}), nullptr});
  pub.Publish(ctx, Make({5, 20, true, "e"}));
  pub.PublishBatch(ctx, {Make({6, 30, true, "f"}), Make({7, 40, true, "g"}), Make({8, 50, true, "h"})});
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return r.sent().size() == 5; }));
  EXPECT_EQ(r.unit_sequences(), (std::vector<std::vector<std::uint16_t>>{{1, 2}, {3, 4, 5}, {6}, {7}, {8}}));
  // Joining the payloads across units shows a lost, doubled or swapped packet in a single
  // comparison.
  std::string payloads;
  for (const auto& unit : r.units()) {
    for (const auto& packet : unit) {
      payloads += packet->payload;
    }
  }
  EXPECT_EQ(payloads, "abcdefgh");
  EXPECT_EQ(pub.Bytes(), 8);

  cancel();
  runner.join();
  pub.PublishBatch(ctx, {Make({9, 60, true})});  // does nothing, does not wait
  EXPECT_EQ(pub.AccessUnits(), 5u);
}

TEST(RTPPublisher, PublishWaitsUntilTheLoopTakesThePacket) {
  // No loop runs: nothing takes the packet, and Publish returns only once
  // its context has ended, the packet dropped.
  Recorder idle;
  // Run is never called on this publisher, so its channel has no receiver.
  auto unread = NewPublisher("audio", "OPUS", idle.func());
  ASSERT_TRUE(unread);
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 50ms);
  (*unread)->Publish(short_ctx, Make({1, 1, true}));
  EXPECT_TRUE(short_ctx.done());
  cancel_short();

  // A send that blocks holds up the loop; a Publish whose context ends
  // meanwhile drops its packet rather than leaving it behind for the loop.
  BlockingSend blocking;
  auto publisher = NewPublisher("audio", "OPUS", blocking.func());
  ASSERT_TRUE(publisher);
  Publisher& pub = **publisher;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&pub, ctx = ctx] { pub.Run(ctx); });
  pub.Publish(ctx, Make({1, 1, true}));  // taken; the loop now blocks in the send
  // Needed before the next Publish: until the loop is known to be blocked in the send, it could
  // still come back and take packet 2.
  ASSERT_TRUE(blocking.WaitForASend());
  // Derived from ctx with a limit of its own, so the wait of this one call ends while the loop's
  // context stays live.
  auto [publish_ctx, cancel_publish] = WithTimeout(ctx, 50ms);
  pub.Publish(publish_ctx, Make({2, 2, true}));
  EXPECT_TRUE(publish_ctx.done());
  cancel_publish();
  blocking.Release();
  // Returns only when the loop is back from the released send and has taken packet 3.
  pub.Publish(ctx, Make({3, 3, true}));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return pub.AccessUnits() == 2; }));
  cancel();
  // AccessUnits counts a unit before its send, so the join is what makes sure the last send has
  // finished before sent() is read.
  runner.join();
  EXPECT_EQ(blocking.sent(), (std::vector<std::uint16_t>{1, 3}));
}

// Reads through each pointer, so the list must hold no nulls; the checks on refused batches rely
// on the try having removed them.
std::vector<std::uint16_t> Sequences(const std::vector<WirePacketPtr>& packets) {
  std::vector<std::uint16_t> out;
  for (const auto& p : packets) {
    out.push_back(p->header.sequence_number);
  }
  return out;
}

// A try hands over only to a loop that waits for packets; refused, the
// caller keeps its packets as they were and hands them over later, in
// order with the batches handed over since.
TEST(RTPPublisher, TryPublishBatchLeavesItsPacketsWithTheCallerWhileTheLoopIsBusy) {
  // No loop runs: every try is refused.
  Recorder idle;
  auto unread = NewPublisher("audio", "OPUS", idle.func());
  ASSERT_TRUE(unread);
  // The null in the middle is removed from the caller's own vector even though the try is refused,
  // so 1 and 2 remain.
  std::vector<WirePacketPtr> kept{Make({1, 1, false}), nullptr, Make({2, 1, true})};
  EXPECT_FALSE((*unread)->TryPublishBatch(kept));
  EXPECT_EQ(Sequences(kept), (std::vector<std::uint16_t>{1, 2}));
  std::vector<WirePacketPtr> nothing{nullptr};
  EXPECT_TRUE((*unread)->TryPublishBatch(nothing));  // nothing to hand over
  EXPECT_THAT(nothing, IsEmpty());

  // The loop blocks in its send: a try is refused until it waits again.
  BlockingSend blocking;
  auto publisher = NewPublisher("audio", "OPUS", blocking.func());
  ASSERT_TRUE(publisher);
  Publisher& pub = **publisher;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&pub, ctx = ctx] { pub.Run(ctx); });
  std::vector<WirePacketPtr> first{Make({1, 1, true})};
  // Tried repeatedly because the new thread may not have reached its receive yet. A refused try
  // puts the packet back into first, so each attempt offers the same batch.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return pub.TryPublishBatch(first); }));
  EXPECT_THAT(first, IsEmpty());
  // Makes sure the loop is inside the send, so that the refusal checked next does not depend on
  // timing.
  ASSERT_TRUE(blocking.WaitForASend());
  std::vector<WirePacketPtr> pending{Make({2, 2, false}), Make({3, 2, true})};
  EXPECT_FALSE(pub.TryPublishBatch(pending));
  EXPECT_EQ(Sequences(pending), (std::vector<std::uint16_t>{2, 3}));
  pending.push_back(Make({4, 3, true}));  // the caller's batch grows meanwhile
  blocking.Release();
  // Succeeds once the loop has left the released send and waits in receive again; packets 2, 3 and
  // 4 then go over as one batch.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return pub.TryPublishBatch(pending); }));
  pub.PublishBatch(ctx, {Make({5, 4, true})});
  // Four markers, on packets 1, 3, 4 and 5, make four units out of five packets.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return pub.AccessUnits() == 4; }));
  cancel();
  runner.join();
  EXPECT_EQ(blocking.sent(), (std::vector<std::uint16_t>{1, 2, 3, 4, 5}));
}

TEST(RTPPublisher, GStreamerH264StreamGivesOneAccessUnitPerFrame) {
  if (auto missing = media_testing::GstLaunchMissing()) {
    GTEST_SKIP() << *missing;
  }
  constexpr int kFrames = 6;
  const auto packets = testutil::GStreamerH264Packets(kFrames);
  // More packets than frames means that at least one frame is split, so the test really exercises
  // the grouping.
  ASSERT_GT(packets.size(), static_cast<std::size_t>(kFrames));
  std::vector<ScriptedTrack::Step> steps(packets.begin(), packets.end());
  auto track = std::make_shared<ScriptedTrack>(steps);

  Recorder r;
  CapturedLog log;
  auto publisher = NewPublisher("camera", "H264", r.func(), {WithTrack(track), WithLogger(log.log)});
  ASSERT_TRUE(publisher);
  RunToEnd(**publisher);

  const auto units = r.units();
  // One unit for each frame shows that the marker bit in this stream falls on the last packet of a
  // frame.
  ASSERT_EQ(units.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ((*publisher)->AccessUnits(), static_cast<std::uint64_t>(kFrames));
  std::size_t total = 0;
  std::int64_t bytes = 0;
  for (const auto& unit : units) {
    ASSERT_FALSE(unit.empty());
    EXPECT_TRUE(unit.back()->header.marker);
    for (const auto& p : unit) {
      // The assembler does not group by timestamp, so this checks the stream: the packets of one
      // frame share a single timestamp.
      EXPECT_EQ(p->header.timestamp, unit.front()->header.timestamp);
      bytes += static_cast<std::int64_t>(p->payload.size());
    }
    total += unit.size();
  }
  // Together the units hold as many packets as were read, so none was dropped as empty or left
  // without a marker at the end.
  EXPECT_EQ(total, packets.size());
  EXPECT_EQ((*publisher)->Bytes(), bytes);
  EXPECT_THAT(log.with_message("RTP sequence miss"), IsEmpty());

  // Each unit travels as JSON and comes back as the same packets.
  auto encoded = r.sent().front().message->Payload()->Bytes(types::JSONPayloadCodec);
  ASSERT_TRUE(encoded);
  // Goes through a generic JSON value, as a receiver that knows nothing of the Payload type would
  // hold it.
  auto back = PayloadFromInterface(types::PayloadValue(json::parse(*encoded)));
  ASSERT_TRUE(back) << back.error().what();
  ASSERT_EQ(back->size(), units.front().size());
  for (std::size_t i = 0; i < back->size(); ++i) {
    // Comparing the marshalled bytes covers the header fields and the payload at once.
    EXPECT_EQ(MarshalRTP(*(*back)[i]).value(), MarshalRTP(*units.front()[i]).value());
  }
}

}  // namespace
}  // namespace tarvo::rtp
