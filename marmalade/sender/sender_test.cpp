/*
 * Checks a sender against a recording stream, on a clock that moves only when a test advances it.
 * The fixture runs Sender::Run on a thread of its own, while the test thread makes requests and
 * then compares the recorded messages, in order, and the logged lines. Tests steer the stream
 * through its hold and fail flags, which have to be set before the write they are meant to affect.
 * As writes happen on the other thread, a test waits for a number of messages before it compares
 * them.
 */
#include "marmalade/sender/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "protoshelf/telemetry/v2/message.pb.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::marmalade::sender {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
using Sources = std::vector<std::string>;

// One written message: its operation and sources.
struct Written {
  std::string operation;
  Sources sources;
  bool operator==(const Written&) const = default;
};

// Records every write; a held stream keeps each write waiting until it is
// released or the call is cancelled.
template <class M>
class FakeStream final : public ConfigStream<M> {
 public:
  // Records the message before it waits, so waitFor sees a write that is still held; a failing
  // write is not recorded. Only the first requested action is kept, so a message needs at least
  // one.
  Status Write(const M& msg) override {
    if (fail) {
      return Fail("stream broken");
    }
    {
      const core::MutexLock lock(mu_);
      const auto& action = msg.requestedactions(0);
      written_.push_back({action.operation(), Sources(action.sources().begin(), action.sources().end())});
    }
    // Each release lets one held write go on; an ended call context gives a false result, which
    // becomes the write's error.
    if (hold && !release_.receive(callCtx_)) {
      return Fail("call cancelled");
    }
    return Ok();
  }
  void Cancel() override { cancel_(); }

  std::vector<Written> written() {
    const core::MutexLock lock(mu_);
    return written_;
  }
  bool waitFor(std::size_t n) {
    return Eventually([&] { return written().size() >= n; }, tarvo::testing::kTestWait);
  }
  void release() { release_.send(true); }

  std::atomic<bool> hold{false};
  std::atomic<bool> fail{false};

 private:
  core::Mutex mu_;
  std::vector<Written> written_ TARVO_GUARDED_BY(mu_);
  core::Channel<bool> release_;
  std::pair<Context, CancelFunc> call_ = WithCancel(Context::Background());
  Context callCtx_ = call_.first;
  CancelFunc cancel_ = call_.second;
};

template <class M>
class SenderTest : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last, after the sender and the thread that use its time.
  ScopedManualClock clock_;
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  Context ctx_ = logging::Insert(Context::Background(),
                                 logging::Root().with_output(out_).with_level(logging::Severity::kDebug));
  std::shared_ptr<FakeStream<M>> stream_ = std::make_shared<FakeStream<M>>();
  std::shared_ptr<Sender> sender_;
  // Written by the runner thread; read only after finish has joined it, so it needs no lock.
  std::optional<Status> result_;
  std::atomic<bool> done_{false};
  // Declared last, so it is destroyed and joined first, while the members its thread uses still
  // exist.
  std::jthread runner_;

  // Makes Run return, or joining runner_ would hang. Tests that stopped the sender themselves
  // cause a second Stop here, which must do no harm.
  ~SenderTest() override {
    if (sender_) {
      sender_->Stop(ctx_);
    }
  }

  std::size_t logged(const std::string& msg) { return tarvo::testing::LogEntriesWith(*out_, msg).size(); }

  // Starts Run and waits until its timers are set.
  void run(Options options, Sources sources = {}) {
    options.projectID = "p1";
    options.callsign = "r1";
    // Counted before the start because out_ keeps the lines of earlier runs: in the third case of
    // a looping test the count has to go from 2 to 3.
    const auto running = logged("sender is running");
    sender_ = New<M>(ctx_, options, stream_);
    runner_ = std::jthread([this, sources] {
      result_ = sender_->Run(ctx_, sources);
      done_ = true;
    });
    ASSERT_TRUE(Eventually([&] { return logged("sender is running") == running + 1; }, tarvo::testing::kTestWait));
  }
  void finish() {
    ASSERT_TRUE(Eventually([&] { return done_.load(); }, tarvo::testing::kTestWait));
    runner_.join();
  }
};

using WireVersions = ::testing::Types<::marmalade::v1::ConfigMessage, ::telemetry::v2::ConfigMessage>;
TYPED_TEST_SUITE(SenderTest, WireVersions);

TYPED_TEST(SenderTest, StartUpFollowsTheAgentsFlags) {
  struct Case {
    Options options;
    Sources sources;
    std::vector<Written> atStart;
    std::vector<Written> after5s;  // what follows 5 s later
  };
  const Written events{"subscribe", {"/arm/state", kEventsSource}};
  // Without sendSubsFirst a noop goes out at once; with it, only a non-empty subscription does. So
  // the second case starts silent and its first message is the keep-alive at 5 s, while the third
  // repeats its subscription after kStartupResubscribe, 5 s too.
  const std::vector<Case> cases = {
      {{.sendSubsFirst = false}, {}, {{"noop", {}}}, {{"noop", {}}}},
      {{.sendSubsFirst = true}, {}, {}, {{"noop", {}}}},
      {{.sendSubsFirst = true, .events = true}, {"/arm/state"}, {events}, {events, {"noop", {}}}},
  };
  for (const auto& c : cases) {
    this->stream_ = std::make_shared<FakeStream<TypeParam>>();
    this->run(c.options, c.sources);
    ASSERT_TRUE(this->stream_->waitFor(c.atStart.size()));
    EXPECT_EQ(this->stream_->written(), c.atStart);
    this->clock_.Advance(5s);
    ASSERT_TRUE(this->stream_->waitFor(c.atStart.size() + c.after5s.size()));
    auto written = this->stream_->written();
    std::vector<Written> later(written.begin() + static_cast<std::ptrdiff_t>(c.atStart.size()), written.end());
    // The re-subscription and the keep-alive fall due at the same moment.
    std::ranges::sort(later, {}, &Written::operation);
    auto want = c.after5s;
    std::ranges::sort(want, {}, &Written::operation);
    EXPECT_EQ(later, want);
    this->sender_->Stop(this->ctx_);
    this->finish();
    ASSERT_TRUE(this->result_);
    EXPECT_TRUE(*this->result_);
  }
}

// /old is seen at 0 s and /new at 1 s, and keep-alives fall at 5, 10 and so on up to 60 s. At 60 s
// /old is exactly 60 s old and still listed, so the window includes its end; at 65 s it is gone,
// while /new, seen again at 60 s, stays.
TYPED_TEST(SenderTest, KeepAlivesListTheSourcesSeenInTheLastMinute) {
  this->run({.sendSubsFirst = true});
  this->sender_->ResetActiveSourceWatchdog("/old");
  this->clock_.Advance(1s);
  this->sender_->ResetActiveSourceWatchdog("/new");
  this->clock_.Advance(4s);
  // One keep-alive at a time, each written before the clock moves on: the
  // twelfth comes when /old was seen exactly 60 s ago.
  for (std::size_t n = 1; n <= 12; ++n) {
    ASSERT_TRUE(this->stream_->waitFor(n));
    EXPECT_EQ(this->stream_->written().back(), (Written{"noop", {"/new", "/old"}})) << n;
    if (n < 12) {
      this->clock_.Advance(5s);
    }
  }
  this->sender_->ResetActiveSourceWatchdog("/new");
  this->clock_.Advance(5s);
  ASSERT_TRUE(this->stream_->waitFor(13));
  EXPECT_EQ(this->stream_->written().back(), (Written{"noop", {"/new"}}));
  // Forgotten until it is seen again.
  EXPECT_EQ(this->sender_->AuditSources(), Sources{"/new"});
  this->sender_->ResetActiveSourceWatchdog("/old");
  // /old is now the one seen last and still comes second, as it did when /new was, so the order of
  // the list does not follow the time of sight.
  EXPECT_EQ(this->sender_->AuditSources(), (Sources{"/new", "/old"}));
}

// The held first write lets the other requests pile up in the outbox, where folding can be seen.
// The 100 requests for /x become one; the subscribe makes /x stoppable again, so it goes out with
// /y; the second request for /y alone adds nothing.
TYPED_TEST(SenderTest, RequestsAreWrittenInOrderAndRepeatedUnsubscriptionsFolded) {
  this->stream_->hold = true;
  this->run({.sendSubsFirst = true});
  this->sender_->Subscribe(this->ctx_, {});
  this->sender_->Subscribe(this->ctx_, {"/a", "/b"});
  ASSERT_TRUE(this->stream_->waitFor(1));  // taken, and waiting in the write
  for (int i = 0; i < 100; ++i) {
    this->sender_->Unsubscribe(this->ctx_, {"/x"});
  }
  this->sender_->Subscribe(this->ctx_, {"/x"});
  this->sender_->Unsubscribe(this->ctx_, {"/x", "/y"});
  this->sender_->Unsubscribe(this->ctx_, {"/y"});
  this->sender_->Subscribe(this->ctx_, {"/end"});
  for (int i = 0; i < 5; ++i) {
    this->stream_->release();
  }
  ASSERT_TRUE(this->stream_->waitFor(5));
  const std::vector<Written> want = {{"subscribe", {"/a", "/b"}},
                                     {"unsubscribe", {"/x"}},
                                     {"subscribe", {"/x"}},
                                     {"unsubscribe", {"/x", "/y"}},
                                     {"subscribe", {"/end"}}};
  EXPECT_EQ(this->stream_->written(), want);
  EXPECT_EQ(this->logged("config channel message sending out"), want.size());
}

TYPED_TEST(SenderTest, ASourceIsToldToStopOnceUntilItIsAskedForAgain) {
  this->run({.sendSubsFirst = true});
  this->sender_->Unsubscribe(this->ctx_, {"/x"});
  ASSERT_TRUE(this->stream_->waitFor(1));
  // Written already: every later message of /x asks again, and nothing goes
  // out or is logged for it.
  for (int i = 0; i < 100; ++i) {
    this->sender_->Unsubscribe(this->ctx_, {"/x"});
  }
  this->sender_->Unsubscribe(this->ctx_, {"/x", "/y"});
  // Clears /x from the sources told to stop, so that the next unsubscribe goes out.
  this->sender_->Subscribe(this->ctx_, {"/x"});
  this->sender_->Unsubscribe(this->ctx_, {"/x"});
  const std::vector<Written> want = {
      {"unsubscribe", {"/x"}}, {"unsubscribe", {"/y"}}, {"subscribe", {"/x"}}, {"unsubscribe", {"/x"}}};
  ASSERT_TRUE(this->stream_->waitFor(want.size()));
  EXPECT_EQ(this->stream_->written(), want);
  EXPECT_EQ(this->logged("config channel message sending out"), want.size());
}

// Short names: the count bound is the one reached (the gateway's tests
// reach the bytes bound with long ones).
TYPED_TEST(SenderTest, ASenderRemembersABoundedNumberOfSourcesTheNewestKept) {
  this->run({.sendSubsFirst = true});
  // 1034 sources against a bound of 1024: /s/0 to /s/9 are forgotten and /s/10 to /s/1033 kept.
  // The clock stands still, so none is dropped for its age.
  const std::size_t n = kMaxRememberedSources + 10;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string source = "/s/" + std::to_string(i);
    this->sender_->ResetActiveSourceWatchdog(source);
    this->sender_->Unsubscribe(this->ctx_, {source});
  }
  ASSERT_TRUE(this->stream_->waitFor(n));
  const auto seen = this->sender_->AuditSources();
  EXPECT_EQ(seen.size(), kMaxRememberedSources);
  EXPECT_EQ(std::ranges::count(seen, "/s/" + std::to_string(n - 1)), 1) << "the newest is listed";
  EXPECT_EQ(std::ranges::count(seen, "/s/0"), 0) << "the oldest is not";
  // The newest told is still remembered; the oldest was forgotten and is
  // told once more, then remembered again.
  for (int i = 0; i < 3; ++i) {
    this->sender_->Unsubscribe(this->ctx_, {"/s/" + std::to_string(n - 1)});
    this->sender_->Unsubscribe(this->ctx_, {"/s/0"});
  }
  this->sender_->Unsubscribe(this->ctx_, {"/end"});
  // Of the six requests in the loop only the first for /s/0 goes out, at index n; with /end that
  // makes n + 2.
  ASSERT_TRUE(this->stream_->waitFor(n + 2));
  const auto written = this->stream_->written();
  ASSERT_EQ(written.size(), n + 2);
  EXPECT_EQ(written[n], (Written{"unsubscribe", {"/s/0"}}));
  EXPECT_EQ(written[n + 1], (Written{"unsubscribe", {"/end"}}));
}

// An agent that does not read while its messages name ever new sources: the
// outbox holds a bounded number of "unsubscribe" requests, and a source left
// out is told once the agent reads again and the source comes again.
TYPED_TEST(SenderTest, UnsubscribeRequestsWaitingForAnAgentThatDoesNotReadAreBounded) {
  this->stream_->hold = true;
  this->run({.sendSubsFirst = true});
  const auto source = [](std::size_t i) { return "/s/" + std::to_string(i); };
  this->sender_->Unsubscribe(this->ctx_, {source(0)});
  ASSERT_TRUE(this->stream_->waitFor(1));  // taken, and waiting in the write
  // n is 1029: sources 1 to 1024 fill the outbox and 1025 to 1029 are left out. Source 0 takes no
  // place, as Run has already taken it for the held write.
  const std::size_t n = kMaxQueuedStops + 5;
  for (std::size_t i = 1; i <= n; ++i) {
    this->sender_->Unsubscribe(this->ctx_, {source(i)});
  }
  this->sender_->Subscribe(this->ctx_, {"/wanted"});  // never left out
  // Has to come before the release, or the next write would still see hold set and wait for a
  // release of its own.
  this->stream_->hold = false;
  this->stream_->release();
  ASSERT_TRUE(this->stream_->waitFor(kMaxQueuedStops + 2));
  // Gives a surplus message 100 ms to show up; comparing at once could miss it.
  EXPECT_FALSE(Eventually([&] { return this->stream_->written().size() > kMaxQueuedStops + 2; }, 100ms));
  auto written = this->stream_->written();
  EXPECT_EQ(written[kMaxQueuedStops], (Written{"unsubscribe", {source(kMaxQueuedStops)}}));
  EXPECT_EQ(written.back(), (Written{"subscribe", {"/wanted"}}));
  // Left out, so not remembered as told: told when it comes again.
  this->sender_->Unsubscribe(this->ctx_, {source(n)});
  this->sender_->Unsubscribe(this->ctx_, {source(n)});
  ASSERT_TRUE(this->stream_->waitFor(kMaxQueuedStops + 3));
  EXPECT_FALSE(Eventually([&] { return this->stream_->written().size() > kMaxQueuedStops + 3; }, 100ms));
  EXPECT_EQ(this->stream_->written().back(), (Written{"unsubscribe", {source(n)}}));
}

// The start-up noop is the held write. Its cancelled Write returns an error, yet Run ends with Ok:
// a failure caused by Stop has to be told apart from a broken stream.
TYPED_TEST(SenderTest, StopEndsAWriteTheAgentDoesNotTake) {
  this->stream_->hold = true;
  this->run({.sendSubsFirst = false});
  ASSERT_TRUE(this->stream_->waitFor(1));
  this->sender_->Subscribe(this->ctx_, {"/a"});
  this->sender_->Stop(this->ctx_);
  this->finish();
  ASSERT_TRUE(this->result_);
  EXPECT_TRUE(*this->result_);
  EXPECT_EQ(this->logged("context cancelled, sender stopped"), 1u);
  EXPECT_EQ(this->logged("stopping sender"), 1u);
  // The queued request and one made after the stop are reported lost.
  this->sender_->Unsubscribe(this->ctx_, {"/a"});
  EXPECT_EQ(this->logged("sender context cancelled, failed sending config message"), 2u);
}

TYPED_TEST(SenderTest, AFailedWriteEndsRunWithItsError) {
  // Set before run, because the start-up noop is the write that fails.
  this->stream_->fail = true;
  this->run({.sendSubsFirst = false});
  this->finish();
  ASSERT_TRUE(this->result_);
  ASSERT_FALSE(*this->result_);
  EXPECT_EQ(this->result_->error().what(), "stream broken");
  EXPECT_EQ(this->logged("error sending noop to stream, sender stopped"), 1u);
}

TEST(Sender, RunWithoutAStreamFails) {
  auto out = std::make_shared<logging::MemoryOutput>();
  const Context ctx = logging::Insert(Context::Background(), logging::Root().with_output(out));
  // A null stream is accepted here and refused by Run, which is called on the test's own thread as
  // it returns at once.
  auto sender = New<::marmalade::v1::ConfigMessage>(ctx, {}, nullptr);
  const auto result = sender->Run(ctx, {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrNilStream));
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*out, "run sender failed").size(), 1u);
}

}  // namespace
}  // namespace tarvo::marmalade::sender
