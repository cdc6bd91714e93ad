#include "internal/shared/service-stream/bidi.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "protoshelf/placemat/v1/placemat.grpc.pb.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::service_stream {
namespace {

using namespace std::chrono_literals;
namespace pb = ::placemat::v1;
using Session = BidiSession<pb::ResponseChannelMessage, pb::RequestChannelMessage>;

const ErrorKind kOwnEnded("EOF");
const ErrorKind kOwnTimedOut("timed out waiting on TCP send buffer");

// A send that the session could not write fails as its failures say, and
// cancels the session unless only a time-out may.
TEST(BidiSession, ASendOnAStreamThatIsNotThereFailsAsTheFailuresSay) {
  struct Case {
    const char* name;
    SessionFailures failures;
    std::string text;
    const ErrorKind* kind;  // the failure's kind; none: a text of its own
    bool cancels;
  };
  const std::vector<Case> cases = {
      {"default", {}, "EOF", &ErrStreamEnded, true},
      {"own kinds", {.ended = &kOwnEnded, .timedOut = &kOwnTimedOut, .cancelOnTimeOutOnly = true}, "EOF", &kOwnEnded,
       false},
      {"own text", {.endedBeforeWritten = "stream context ended"}, "stream context ended", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Session session(ctx, cancel, c.failures);
    auto sent = session.Send(pb::ResponseChannelMessage(), 1s);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().what(), c.text);
    if (c.kind != nullptr) {
      EXPECT_TRUE(sent.error().is(*c.kind));
    } else {
      EXPECT_FALSE(sent.error().is(ErrStreamEnded));
    }
    EXPECT_EQ(session.ctx().done(), c.cancels);
    EXPECT_FALSE(session.Opened());
  }
}

// A connection that cannot be used fails the opening with its state, in the
// failures' text when they give one.
TEST(BidiSession, AnOpeningThatFindsNoConnectionSaysSoInItsOwnText) {
  for (const auto& [own, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "connection TRANSIENT_FAILURE"},
           {"failed to register service receiver", "failed to register service receiver: connection TRANSIENT_FAILURE"}}) {
    SCOPED_TRACE(want);
    auto refused = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    auto [ctx, cancel] = WithCancel(Context::Background());
    Session session(ctx, cancel, {.notOpened = own});
    bool asked = false;
    auto opened = session.Open(*refused, {}, [&](grpc::ClientContext*, grpc::CompletionQueue*) {
      asked = true;
      return std::unique_ptr<Session::Stream>();
    });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().what(), want);
    EXPECT_FALSE(asked) << "no stream is asked for on an unusable connection";
    EXPECT_FALSE(session.Opened());
  }
}

// A gateway on 127.0.0.1 that first writes `sends` messages (requests
// whose uid is their number) and then either reads what the session writes
// (the payload texts, in order) or holds the stream open without reading a
// byte.
class Gateway final : public pb::ServiceReceiver::Service {
 public:
  explicit Gateway(bool reads, int sends = 0) : reads_(reads), sends_(sends) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~Gateway() override {
    {
      const core::MutexLock lock(mu_);
      released_ = true;
      cv_.notify_all();
    }
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  grpc::Status RegisterReceiver(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<pb::RequestChannelMessage, pb::ResponseChannelMessage>* stream) override {
    for (int i = 0; i < sends_; ++i) {
      pb::RequestChannelMessage message;
      message.mutable_requests()->add_requests()->mutable_uid()->set_hash(std::to_string(i));
      if (!stream->Write(message)) {
        return grpc::Status::OK;
      }
    }
    if (reads_) {
      pb::ResponseChannelMessage message;
      while (stream->Read(&message)) {
        const core::MutexLock lock(mu_);
        read_.push_back(message.responses().responses(0).uid().hash());
        cv_.notify_all();
      }
      return grpc::Status::OK;
    }
    core::UniqueLock lock(mu_);
    while (!released_ && !ctx->IsCancelled()) {
      lock.WaitFor(cv_, 20ms);
    }
    return grpc::Status::OK;
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What was read, once n messages were (or after the test's wait).
  std::vector<std::string> Read(std::size_t n) {
    core::UniqueLock lock(mu_);
    lock.WaitFor(cv_, tarvo::testing::kTestWait, [&]() TARVO_REQUIRES(mu_) { return read_.size() >= n; });
    return read_;
  }

 private:
  const bool reads_;
  const int sends_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  core::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> read_ TARVO_GUARDED_BY(mu_);
  bool released_ TARVO_GUARDED_BY(mu_) = false;
};

pb::ResponseChannelMessage Answer(std::string payload) {
  pb::ResponseChannelMessage message;
  message.mutable_responses()->add_responses()->mutable_uid()->set_hash(std::move(payload));
  return message;
}

// An opened and running session to the gateway.
struct Opened {
  explicit Opened(const Gateway& gateway, SessionFailures failures = {})
      : channel(grpc::CreateChannel(gateway.Address(), grpc::InsecureChannelCredentials())),
        stub(pb::ServiceReceiver::NewStub(channel)) {
    auto [c, f] = WithCancel(Context::Background());
    session = std::make_unique<Session>(c, f, std::move(failures));
    opened = session->Open(*channel, {}, [this](grpc::ClientContext* call, grpc::CompletionQueue* cq) {
      return stub->PrepareAsyncRegisterReceiver(call, cq);
    });
  }
  // Starts reading, every message at once.
  void Run() {
    session->Run([](pb::RequestChannelMessage) { return true; }, [](std::optional<grpc::Status>) {});
  }
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::ServiceReceiver::Stub> stub;
  std::unique_ptr<Session> session;
  Status opened;
};

// Running sessions share the process's one stream queue: no thread of their
// own, and the queue's goes when the last one closes and their channels,
// whose connection-state notifications the queue serves too, are gone.
TEST(BidiSession, RunningSessionsShareOneQueueThread) {
  const auto named = [](std::string_view name) {
    return tarvo::testing::ThreadsNamed([name](std::string_view n) { return n == name; });
  };
  Gateway gateway(true);
  {
    std::vector<std::unique_ptr<Opened>> sessions;
    for (int i = 0; i < 3; ++i) {
      sessions.push_back(std::make_unique<Opened>(gateway));
      ASSERT_TRUE(sessions.back()->opened) << sessions.back()->opened.error().what();
      sessions.back()->Run();
    }
    EXPECT_EQ(named("stream-queue"), 1U);
    EXPECT_EQ(named("service-stream"), 0U) << "no reader of their own";
    for (auto& s : sessions) {
      EXPECT_TRUE(s->session->Send(Answer("x"), 5s));
    }
    EXPECT_EQ(gateway.Read(3).size(), 3U);
    for (auto& s : sessions) {
      s->session->Close();
    }
  }
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return named("stream-queue") == 0U; }));
}

// A handler that holds the reads sees the next message only after ReadOn,
// each in the peer's order; a close while the reads are held ends them,
// telling the end once as the session's own.
TEST(BidiSession, HeldReadsWaitForReadOnAndACloseEndsThem) {
  constexpr std::size_t kSent = 4;
  Gateway gateway(true, kSent);
  Opened s(gateway);
  ASSERT_TRUE(s.opened) << s.opened.error().what();
  core::Mutex mu;
  std::condition_variable arrived;
  std::vector<std::string> got;
  std::vector<std::optional<grpc::Status>> ends;
  s.session->Run(
      [&](pb::RequestChannelMessage message) {
        const core::MutexLock lock(mu);
        got.push_back(message.requests().requests(0).uid().hash());
        arrived.notify_all();
        return false;
      },
      [&](std::optional<grpc::Status> end) {
        const core::MutexLock lock(mu);
        ends.push_back(end);
        arrived.notify_all();
      });
  const auto wait_for = [&](std::size_t n) {
    core::UniqueLock lock(mu);
    (void)lock.WaitFor(arrived, tarvo::testing::kTestWait, [&]() TARVO_REQUIRES(mu) { return got.size() >= n; });
    return got.size();
  };
  for (std::size_t n = 1; n < kSent; ++n) {
    ASSERT_EQ(wait_for(n), n) << "the peer sent them all at once; the reads held the rest";
    s.session->ReadOn();
  }
  ASSERT_EQ(wait_for(kSent), kSent);
  s.session->Close();
  s.session->ReadOn();  // after the end: nothing
  const core::MutexLock lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3"}));
  ASSERT_EQ(ends.size(), 1U);
  EXPECT_FALSE(ends[0].has_value()) << "the session ended it";
}

// Sends from several tasks are each written whole, one at a time, and reach
// the peer in the order each task sent them.
TEST(BidiSession, SendsFromSeveralTasksAreWrittenWholeInEachTasksOrder) {
  Gateway gateway(true);
  Opened s(gateway);
  ASSERT_TRUE(s.opened) << s.opened.error().what();
  s.Run();
  constexpr int kTasks = 4;
  constexpr int kEach = 50;
  {
    TaskGroup senders;
    for (int t = 0; t < kTasks; ++t) {
      senders.spawn([&s, t](const Context&) {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(s.session->Send(Answer(fmt::format("{}:{}", t, i)), 5s));
        }
      });
    }
    senders.wait();
  }
  const auto read = gateway.Read(kTasks * kEach);
  ASSERT_EQ(read.size(), static_cast<std::size_t>(kTasks * kEach));
  std::vector<int> next(kTasks, 0);
  for (const auto& text : read) {
    const int task = text[0] - '0';
    EXPECT_EQ(text, fmt::format("{}:{}", task, next[task]++)) << "out of order for its task";
  }
  EXPECT_FALSE(s.session->ctx().done());
}

// A write that the peer never takes fails as timed out once its limit has
// passed, and ends the stream, whatever the failures say of other failures;
// later sends fail at once.
TEST(BidiSession, AWriteThePeerNeverTakesTimesOutAndEndsTheStream) {
  for (const bool only_time_outs : {false, true}) {
    SCOPED_TRACE(only_time_outs);
    Gateway gateway(false);
    Opened s(gateway, {.timedOut = &kOwnTimedOut, .cancelOnTimeOutOnly = only_time_outs});
    ASSERT_TRUE(s.opened) << s.opened.error().what();
    s.Run();
    // Far beyond what the transport buffers for a peer that does not read.
    auto sent = s.session->Send(Answer(std::string(32 << 20, 'x')), 300ms);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is(kOwnTimedOut)) << sent.error().what();
    EXPECT_TRUE(s.session->ctx().done()) << "a time-out gives the stream up";
    auto later = s.session->Send(Answer("after"), 300ms);
    ASSERT_FALSE(later);
    EXPECT_FALSE(later.error().is(kOwnTimedOut)) << later.error().what();
  }
}


// What a beat's done was told, and on which thread.
struct BeatOutcomes {
  std::function<void(Status)> Done() {
    return [this](Status outcome) {
      const core::MutexLock lock(mu);
      outcomes.push_back(std::move(outcome));
      onQueue.push_back(networker::StreamQueue::OnQueueThread());
      cv.notify_all();
    };
  }
  // The outcomes once n were told (or after the test's wait).
  std::vector<Status> Wait(std::size_t n) {
    core::UniqueLock lock(mu);
    (void)lock.WaitFor(cv, tarvo::testing::kTestWait, [&]() TARVO_REQUIRES(mu) { return outcomes.size() >= n; });
    return outcomes;
  }
  core::Mutex mu;
  std::condition_variable cv;
  std::vector<Status> outcomes TARVO_GUARDED_BY(mu);
  std::vector<bool> onQueue TARVO_GUARDED_BY(mu);
};

// Beats are written with nobody waiting for them, their outcome told on the
// queue's thread; a beat asked for while a send is under way goes out after
// it, whole, and one asked for while another waits for its turn is refused.
TEST(BidiSession, BeatsAreWrittenBesideSendsWithNobodyWaiting) {
  Gateway gateway(true);
  Opened s(gateway);
  ASSERT_TRUE(s.opened) << s.opened.error().what();
  s.Run();
  BeatOutcomes told;
  ASSERT_TRUE(s.session->Beat(Answer("beat-0"), 1s, told.Done()));
  ASSERT_EQ(told.Wait(1).size(), 1U);
  ASSERT_EQ(gateway.Read(1), std::vector<std::string>{"beat-0"});
  // Sends of another task keep the write slot taken most of the time: the
  // beats asked for meanwhile wait their turn, and none overlaps a send.
  constexpr int kSends = 200;
  std::size_t accepted = 1;
  std::size_t refused = 0;
  {
    TaskGroup sender;
    sender.spawn([&s](const Context&) {
      for (int i = 0; i < kSends; ++i) {
        EXPECT_TRUE(s.session->Send(Answer(fmt::format("send-{}", i) + std::string(16 << 10, 'x')), 5s));
      }
    });
    for (int i = 1; i <= 50; ++i) {
      if (s.session->Beat(Answer(fmt::format("beat-{}", i)), 5s, told.Done())) {
        ++accepted;
      } else {
        ++refused;
      }
    }
    sender.wait();
  }
  const auto outcomes = told.Wait(accepted);
  ASSERT_EQ(outcomes.size(), accepted);
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(outcome) << outcome.error().what();
  }
  {
    const core::MutexLock lock(told.mu);
    EXPECT_EQ(std::count(told.onQueue.begin(), told.onQueue.end(), true), static_cast<long>(accepted))
        << "every outcome is told on the queue's thread";
  }
  const auto read = gateway.Read(accepted + kSends);
  ASSERT_EQ(read.size(), accepted + kSends);
  std::size_t beats = 0;
  int next_send = 0;
  for (const auto& text : read) {
    if (text.starts_with("beat-")) {
      ++beats;
    } else {
      EXPECT_EQ(text, fmt::format("send-{}", next_send++) + std::string(16 << 10, 'x')) << "a send cut or reordered";
    }
  }
  EXPECT_EQ(beats, accepted);
  EXPECT_EQ(accepted + refused, 51U);
  EXPECT_FALSE(s.session->ctx().done());
  s.session->Close();
  EXPECT_FALSE(s.session->Beat(Answer("late"), 1s, told.Done())) << "no beat after the close";
}

// A beat asked for while the outcome of the one before is still being told
// (its write done, the write slot not yet handed back) is not refused, and
// goes out once the slot is free: it is not left waiting until its limit,
// which would give a working stream up.
TEST(BidiSession, ABeatAskedForWhileTheLastOneIsToldGoesOutAfterIt) {
  Gateway gateway(true);
  Opened s(gateway);
  ASSERT_TRUE(s.opened) << s.opened.error().what();
  s.Run();
  std::promise<Status> telling;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds the queue's thread inside the first beat's outcome while the test
  // asks for the next one.
  ASSERT_TRUE(s.session->Beat(Answer("beat-0"), 1s, [&telling, released](Status outcome) {
    telling.set_value(std::move(outcome));
    (void)released.wait_for(tarvo::testing::kTestWait);
  }));
  auto first = telling.get_future();
  ASSERT_EQ(first.wait_for(tarvo::testing::kTestWait), std::future_status::ready);
  EXPECT_TRUE(first.get());
  BeatOutcomes told;
  const bool taken = s.session->Beat(Answer("beat-1"), 1s, told.Done());
  release.set_value();
  ASSERT_TRUE(taken) << "the first beat is no longer in flight";
  const auto outcomes = told.Wait(1);
  ASSERT_EQ(outcomes.size(), 1U) << "the second beat was never written";
  EXPECT_TRUE(outcomes[0]) << outcomes[0].error().what();
  EXPECT_EQ(gateway.Read(2), (std::vector<std::string>{"beat-0", "beat-1"}));
  EXPECT_FALSE(s.session->ctx().done()) << "the stream is kept";
  s.session->Close();
}

// A close while beats keep coming from another task (a ticker that has not
// been stopped yet) waits for the beat under way and its limit's check, and
// no beat starts after it: the session can go at once.
TEST(BidiSession, ACloseAmidBeatsLeavesNothingBehind) {
  Gateway gateway(true);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto s = std::make_unique<Opened>(gateway);
    ASSERT_TRUE(s->opened) << s->opened.error().what();
    s->Run();
    std::atomic<bool> closed{false};
    std::atomic<int> told_after{0};
    std::atomic<int> refused_after{0};
    TaskGroup beats;
    beats.spawn([&](const Context&) {
      while (!closed.load()) {
        (void)s->session->Beat(Answer("beat"), 1s, [&](Status) {
          if (closed.load()) {
            ++told_after;
          }
        });
      }
      if (!s->session->Beat(Answer("late"), 1s, [](Status) {})) {
        ++refused_after;
      }
    });
    ASSERT_TRUE(s->session->Send(Answer("send"), 5s));
    s->session->Close();
    closed = true;
    beats.wait();
    EXPECT_EQ(told_after.load(), 0) << "an outcome told after the close returned";
    EXPECT_EQ(refused_after.load(), 1) << "a beat after the close";
    s.reset();  // the session goes with nothing of its own left on the timer or the queue
  }
}

// A beat the peer never takes times out on real time, which gives the
// stream up; a beat on a stream that ended by itself fails as ended and
// cancels the session; none is made once the session's context ended.
TEST(BidiSession, ABeatFailsAsASendWouldAndGivesTheStreamUp) {
  {
    Gateway gateway(false);
    Opened s(gateway, {.timedOut = &kOwnTimedOut, .cancelOnTimeOutOnly = true});
    ASSERT_TRUE(s.opened) << s.opened.error().what();
    s.Run();
    BeatOutcomes told;
    ASSERT_TRUE(s.session->Beat(Answer(std::string(32 << 20, 'x')), 300ms, told.Done()));
    const auto outcomes = told.Wait(1);
    ASSERT_EQ(outcomes.size(), 1U);
    ASSERT_FALSE(outcomes[0]);
    EXPECT_TRUE(outcomes[0].error().is(kOwnTimedOut)) << outcomes[0].error().what();
    EXPECT_TRUE(s.session->ctx().done()) << "a time-out gives the stream up";
    EXPECT_FALSE(s.session->Beat(Answer("after"), 300ms, told.Done()));
    s.session->Close();
  }
  {
    auto gateway = std::make_unique<Gateway>(true);
    Opened s(*gateway);
    ASSERT_TRUE(s.opened) << s.opened.error().what();
    core::Mutex mu;
    std::condition_variable cv;
    bool ended = false;
    s.session->Run([](pb::RequestChannelMessage) { return true; },
                   [&](std::optional<grpc::Status>) {
                     const core::MutexLock lock(mu);
                     ended = true;
                     cv.notify_all();
                   });
    gateway.reset();  // the peer ends the stream
    {
      core::UniqueLock lock(mu);
      ASSERT_TRUE(lock.WaitFor(cv, tarvo::testing::kTestWait, [&]() TARVO_REQUIRES(mu) { return ended; }));
    }
    EXPECT_FALSE(s.session->ctx().done());
    BeatOutcomes told;
    ASSERT_TRUE(s.session->Beat(Answer("on an ended stream"), 1s, told.Done()));
    const auto outcomes = told.Wait(1);
    ASSERT_EQ(outcomes.size(), 1U);
    ASSERT_FALSE(outcomes[0]);
    EXPECT_TRUE(outcomes[0].error().is(ErrStreamEnded)) << outcomes[0].error().what();
    EXPECT_TRUE(s.session->ctx().done()) << "the failed beat gives the session up";
    EXPECT_FALSE(s.session->Beat(Answer("after"), 1s, told.Done())) << "the context ended: no beat";
    s.session->Close();
    EXPECT_EQ(told.Wait(1).size(), 1U);
  }
}

// Posts are written in their turn with nobody waiting for them: several
// tasks posting beside a task that sends see every message written whole, in
// each task's order, and every post's outcome told once, on the queue's
// thread.
TEST(BidiSession, PostsFromSeveralTasksAreWrittenInEachTasksOrderBesideSends) {
  Gateway gateway(true);
  Opened s(gateway);
  ASSERT_TRUE(s.opened) << s.opened.error().what();
  s.Run();
  constexpr int kTasks = 4;
  constexpr int kEach = 100;
  const std::string filler(8 << 10, 'x');  // enough that posts queue behind one another
  BeatOutcomes told;
  {
    TaskGroup tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.spawn([&, t](const Context&) {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(s.session->Post(Answer(fmt::format("{}:{}:", t, i) + filler), 5s, told.Done()));
        }
      });
    }
    tasks.spawn([&](const Context&) {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(s.session->Send(Answer(fmt::format("{}:{}:", kTasks, i) + filler), 5s));
      }
    });
    tasks.wait();
  }
  const auto outcomes = told.Wait(kTasks * kEach);
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kTasks * kEach));
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(outcome) << outcome.error().what();
  }
  {
    const core::MutexLock lock(told.mu);
    EXPECT_EQ(std::count(told.onQueue.begin(), told.onQueue.end(), true), kTasks * kEach)
        << "every outcome is told on the queue's thread";
  }
  const auto read = gateway.Read((kTasks + 1) * kEach);
  ASSERT_EQ(read.size(), static_cast<std::size_t>((kTasks + 1) * kEach));
  std::vector<int> next(kTasks + 1, 0);
  for (const auto& text : read) {
    const int task = text[0] - '0';
    EXPECT_EQ(text, fmt::format("{}:{}:", task, next[task]++) + filler) << "cut or out of order for its task";
  }
  EXPECT_FALSE(s.session->ctx().done());
  s.session->Close();
  EXPECT_FALSE(s.session->Post(Answer("late"), 1s, told.Done())) << "no post after the close";
}

// A post the peer never takes times out on real time and gives the stream
// up, and so do those behind it; while they wait, at most kMaxWaiting posts
// are held, and one beyond them waits for room and fails as timed out
// without being taken. Once the stream is given up a post fails at once,
// and done is never called for a post that failed.
TEST(BidiSession, PostsThePeerNeverTakesAreBoundedAndTimeOut) {
  Gateway gateway(false);
  Opened s(gateway, {.timedOut = &kOwnTimedOut});
  ASSERT_TRUE(s.opened) << s.opened.error().what();
  s.Run();
  BeatOutcomes told;
  // Far beyond what the transport buffers for a peer that does not read.
  ASSERT_TRUE(s.session->Post(Answer(std::string(32 << 20, 'x')), 2s, told.Done()));
  for (std::size_t i = 0; i < Session::kMaxWaiting; ++i) {
    ASSERT_TRUE(s.session->Post(Answer(fmt::format("waiting-{}", i)), 2s, told.Done())) << i;
  }
  const auto started = std::chrono::steady_clock::now();
  auto beyond = s.session->Post(Answer("beyond"), 300ms, [](Status) { ADD_FAILURE() << "told a refused post"; });
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().is(kOwnTimedOut)) << beyond.error().what();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "it waited for room";
  EXPECT_TRUE(s.session->ctx().done()) << "no room within the limit gives the stream up";
  const auto outcomes = told.Wait(Session::kMaxWaiting + 1);
  ASSERT_EQ(outcomes.size(), Session::kMaxWaiting + 1);
  for (const auto& outcome : outcomes) {
    EXPECT_FALSE(outcome);
  }
  EXPECT_FALSE(s.session->Post(Answer("after"), 300ms, [](Status) { ADD_FAILURE() << "told a refused post"; }));
  s.session->Close();
  // The same limit, with room: the post under way times out by itself.
  Opened t(gateway, {.timedOut = &kOwnTimedOut});
  ASSERT_TRUE(t.opened) << t.opened.error().what();
  t.Run();
  BeatOutcomes alone;
  ASSERT_TRUE(t.session->Post(Answer(std::string(32 << 20, 'x')), 300ms, alone.Done()));
  const auto timed_out = alone.Wait(1);
  ASSERT_EQ(timed_out.size(), 1U);
  ASSERT_FALSE(timed_out[0]);
  EXPECT_TRUE(timed_out[0].error().is(kOwnTimedOut)) << timed_out[0].error().what();
  EXPECT_TRUE(t.session->ctx().done()) << "a time-out gives the stream up";
  t.session->Close();
}

// A session that ends gracefully writes what was posted before its close
// and only then closes its sending side: the peer reads every post.
TEST(BidiSession, AGracefulCloseWritesWhatWasPostedBeforeIt) {
  Gateway gateway(true);
  Opened s(gateway, {.endGracefully = 2s});
  ASSERT_TRUE(s.opened) << s.opened.error().what();
  s.Run();
  constexpr int kPosts = 50;
  BeatOutcomes told;
  for (int i = 0; i < kPosts; ++i) {
    ASSERT_TRUE(s.session->Post(Answer(fmt::format("{}", i) + std::string(16 << 10, 'x')), 2s, told.Done()));
  }
  s.session->Close();
  const auto outcomes = told.Wait(kPosts);
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kPosts)) << "every outcome is told before Close returns";
  const auto read = gateway.Read(kPosts);
  ASSERT_EQ(read.size(), static_cast<std::size_t>(kPosts)) << "the close dropped posts";
  for (int i = 0; i < kPosts; ++i) {
    EXPECT_EQ(read[i], fmt::format("{}", i) + std::string(16 << 10, 'x'));
  }
}

}  // namespace
}  // namespace tarvo::service_stream
