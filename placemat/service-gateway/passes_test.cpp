/*
 * Runs the three passes on a real set of tables, with log lines kept in memory and ended spans
 * collected, and checks the results, the remaining entries and the logs. The fixture fills the
 * tables directly, so no streams run behind the entries; where a test needs a caller or a receiver
 * to react, a thread plays that part on the record's channels. Tests of limits running out use a
 * manual clock and move it only once a wait is armed or in repeated steps, while short real sleeps
 * let the other threads catch up.
 */
#include "placemat/service-gateway/passes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/v1/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"

namespace tarvo::placemat::service_gateway {
namespace {

using namespace std::chrono_literals;

// Collects spans as they end, so a span still open is not in the list.
class PassSpans final : public tracer::SpanProcessor {
 public:
  void OnEnd(const tracer::SpanData& span) override {
    core::MutexLock lock(mu_);
    spans_.push_back(span);
  }
  std::vector<tracer::SpanData> spans() const {
    core::MutexLock lock(mu_);
    // The copy is made while the lock is still held, so the caller can walk it without one.
    return spans_;
  }

 private:
  mutable core::Mutex mu_;
  std::vector<tracer::SpanData> spans_ TARVO_GUARDED_BY(mu_);
};

// The main span stays open for the whole test and serves as the parent expected of each pass's
// span.
struct PassFixture {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<PassSpans> spans = std::make_shared<PassSpans>();
  PassOptions options;
  Context main = Context::Background();
  tracer::SpanPtr mainSpan;

  PassFixture() {
    options.tables = std::make_shared<Tables>();
    // Trace level, because many of the passes' lines are written at trace and the tests compare or
    // count them.
    options.log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
    options.tracing->SetProvider(tracer::NewProvider({spans}));
    std::tie(main, mainSpan) = options.tracing->StartSpan(Context::Background(), "MainThread");
  }

  // The subsystem is always "main", matching the target that Call builds. Nobody serves the
  // record's channels unless the test does so itself.
  std::shared_ptr<connectedReceiverRecord> Receiver(const std::string& project, const std::string& callsign) {
    auto record = std::make_shared<connectedReceiverRecord>();
    core::WriterLock lock(options.tables->connectedReceiversLock);
    options.tables->InsertReceiverLocked({.project = project, .callsign = callsign, .subsystem = "main"}, record);
    return record;
  }

  // A call to project/callsign/main, started `age` ago, with progress `progress` ago (none when zero).
  std::shared_ptr<liveTransactionRecord> Call(const std::string& hash, const std::string& project,
                                              const std::string& callsign, std::chrono::seconds age,
                                              std::chrono::seconds progress = 0s) {
    ::uri::v1::TarvoURI target;
    target.mutable_path()->set_project(project);
    target.mutable_path()->set_callsign(callsign);
    target.mutable_path()->set_subsystem("main");
    auto record = NewTransactionRecord(target);
    record->started = time::v1::Now() - age;
    // Zero leaves lastResponse unset, which the monitor reads as no answer yet, so the age since
    // the start decides.
    if (progress != 0s) {
      record->lastResponse = time::v1::Now() - progress;
    }
    pb::ServiceCallUID uid;
    uid.set_hash(hash);
    core::WriterLock lock(options.tables->liveTransactionsLock);
    // Entered only when its times are set, so a pass never sees a half-filled record. A second
    // call with the same hash and project replaces the first.
    options.tables->liveTransactions[MakeTxid(&uid, project)] = record;
    return record;
  }

  // In table order, not in order of insertion: the first test adds "young" before "progressing"
  // and expects them the other way round.
  std::vector<std::string> LiveHashes() {
    core::ReaderLock lock(options.tables->liveTransactionsLock);
    std::vector<std::string> hashes;
    for (const auto& [key, record] : options.tables->liveTransactions) {
      hashes.push_back(key.hash);
    }
    return hashes;
  }

  tracer::SpanData Span(const std::string& name) const {
    for (const tracer::SpanData& s : spans->spans()) {
      if (s.name == name) {
        return s;
      }
    }
    // Fails the test without stopping it; the caller goes on with an empty span.
    ADD_FAILURE() << "no span " << name;
    return {};
  }
};

// Takes the one result sent on the record's channel within a while.
std::optional<pb::ServiceResult> PassFinalResult(liveTransactionRecord& record) {
  auto [bounded, cancel] = WithTimeout(Context::Background(), 10s);
  auto message = record.response->receive(bounded);
  cancel();
  // Empty when the wait ran out, when the channel was closed first, or when the message does not
  // hold exactly one response.
  if (!message || (*message)->responses().responses_size() != 1) {
    return std::nullopt;
  }
  return (*message)->responses().responses(0).result();
}

TEST(MonitorTest, EndsCallsWithoutReceiverOrProgressAndKeepsTheRest) {
  PassFixture f;
  f.Receiver("p1", "rover");
  // The ages lie on both sides of the 10 s limit: 9 s stays and 11 s is ended. "progressing" and
  // "stalled" both started 30 s ago, so only their last answer tells them apart. "gone" is brand
  // new and is ended for its missing receiver alone.
  struct Case {
    const char* hash;
    const char* callsign;
    std::chrono::seconds age, progress;
    bool ended;
    const char* message;
  } cases[] = {
      {"gone", "ghost", 0s, 0s, true, ""},
      {"silent", "rover", 11s, 0s, true, "timed out waiting for responses"},
      {"young", "rover", 9s, 0s, false, ""},
      {"progressing", "rover", 30s, 5s, false, ""},
      {"stalled", "rover", 30s, 11s, true, "timed out waiting for responses"},
  };
  std::vector<std::shared_ptr<liveTransactionRecord>> records;
  for (const Case& c : cases) {
    records.push_back(f.Call(c.hash, "p1", c.callsign, c.age, c.progress));
  }
  // The callers of the ended calls wait for their results.
  std::vector<std::optional<pb::ServiceResult>> results(std::size(cases));
  std::vector<std::jthread> callers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].ended) {
      // Each thread writes only its own element of results, so they need no lock; i is captured by
      // value because the loop moves on. They start before the pass, since a timed-out result
      // waits just 50 ms for its caller.
      callers.emplace_back([&, i] { results[i] = PassFinalResult(*records[i]); });
    }
  }
  MonitorTransactions(f.main, f.options);
  // Destroying the threads joins them, so all results are in place before they are read.
  callers.clear();
  EXPECT_EQ(f.LiveHashes(), (std::vector<std::string>{"progressing", "young"}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].hash);
    if (!cases[i].ended) {
      continue;
    }
    ASSERT_TRUE(results[i].has_value());
    EXPECT_EQ(results[i]->status(), pb::TIMED_OUT);
    EXPECT_EQ(results[i]->message(), cases[i].message);
    // Closed: nothing more goes through.
    EXPECT_FALSE(records[i]->response->receive().has_value());
  }
  // Of the three ended calls, "gone" accounts for the two lines about a missing receiver, and
  // "silent" and "stalled" for the two about abandoned calls. The project exists, so the callsign
  // is the level reported missing.
  EXPECT_EQ(f.out->count("connection check, no callsign found"), 1U);
  EXPECT_EQ(f.out->count("delete transaction due to not connected"), 1U);
  EXPECT_EQ(f.out->count("killing off abandoned transaction"), 2U);
  EXPECT_EQ(f.out->count("timed out sending the final response"), 0U);
  tracer::SpanData span = f.Span("MonitorTransactions");
  EXPECT_EQ(span.parentID, f.mainSpan->ID());
}

// Final results that nobody takes are dropped after their limits, without
// holding the table: a stream hands an answer to another call meanwhile.
TEST(MonitorTest, ResultsNobodyTakesHoldNoLock) {
  // No limit runs out until the test advances the clock.
  ScopedManualClock clock;
  PassFixture f;
  f.Receiver("p1", "rover");
  constexpr int kAbandoned = 50;
  std::vector<std::shared_ptr<liveTransactionRecord>> abandoned;
  for (int i = 0; i < kAbandoned; ++i) {
    abandoned.push_back(f.Call("gone-" + std::to_string(i), "p1", "ghost", 0s));
  }
  f.Call("timed-out", "p1", "rover", 11s);
  auto live = f.Call("live", "p1", "rover", 1s);
  std::jthread pass([&] { MonitorTransactions(f.main, f.options); });

  // The first abandoned result waits for its caller.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + kFinalNoReceiverLimit));
  auto answer = std::make_shared<pb::ResponseChannelMessage>();
  std::jthread taker([&] { EXPECT_TRUE(live->response->receive().has_value()); });
  pb::ServiceCallUID uid;
  uid.set_hash("live");
  // The clock stands still, so the pass is still inside its first wait when this answer goes
  // through.
  EXPECT_EQ(f.options.tables->HandToTransaction(MakeTxid(&uid, "p1"), answer, 1s), AnswerHandOver::kHanded);
  taker.join();

  // Every wait runs out in turn: 2 s for each without a receiver, 50 ms for the one that timed out.
  auto dropped = [&] {
    return f.out->count("timed out sending the final") + f.out->count("failed to send time out error message");
  };
  // 51 rounds: 50 of 2 s, then one of 50 ms. This counts on the table's order, in which the
  // "gone-" keys come before "timed-out". The clock moves by 100.05 s in all, yet "live" stays,
  // because the pass took its time before the first wait.
  for (std::size_t done = 0; done < kAbandoned + 1; ++done) {
    const auto limit = done < kAbandoned ? std::chrono::nanoseconds(kFinalNoReceiverLimit)
                                         : std::chrono::nanoseconds(kFinalTimedOutLimit);
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + limit));
    clock.Advance(limit);
    // Waits in real time for the drop to be logged, up to about 10 s, so that the next round
    // starts from a known count.
    for (int spin = 0; spin < 10000 && dropped() == done; ++spin) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(dropped(), done + 1);
  }
  pass.join();
  EXPECT_EQ(f.LiveHashes(), (std::vector<std::string>{"live"}));
  for (const auto& record : abandoned) {
    EXPECT_FALSE(record->response->receive().has_value());
  }
}

TEST(StatsTest, LogsBothTablesAndRecordsEachLineOnTheSpan) {
  PassFixture f;
  f.Receiver("p1", "rover")->metric = 7;
  f.Call("waiting", "p1", "rover", 3s);
  f.Call("answered", "p1", "rover", 3s, 1s);
  PrintStats(f.main, f.options);

  // The quotes are part of the search, so the message must match as a whole and not as a piece of
  // another.
  EXPECT_EQ(f.out->count("\" no responses yet\""), 1U);
  EXPECT_EQ(f.out->count("\"record response\""), 1U);
  const std::vector<std::string> lines = f.out->lines();
  bool receiverLogged = false;
  for (const std::string& line : lines) {
    if (line.find("receiver info") == std::string::npos) {
      continue;
    }
    nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j["RecordMetric"], 7);
    EXPECT_EQ(j["Project"], "p1");
    EXPECT_EQ(j["CallSign"], "rover");
    EXPECT_EQ(j["Subsystem"], "main");
    receiverLogged = true;
  }
  // Guards the loop above, which would pass without checking anything if no receiver line were
  // found.
  EXPECT_TRUE(receiverLogged);

  tracer::SpanData span = f.Span("PrintStats");
  EXPECT_EQ(span.parentID, f.mainSpan->ID());
  // One event per line, in the same order; the loop below then compares them pair by pair.
  ASSERT_EQ(span.events.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(span.events[i].name, "log");
    nlohmann::json entry = nlohmann::json::parse(span.events[i].attributes.at("Log"));
    EXPECT_EQ(entry["message"], nlohmann::json::parse(lines[i])["msg"]);
  }
  EXPECT_EQ(nlohmann::json::parse(span.events.front().attributes.at("Log"))["message"], "*** stats ***");
  EXPECT_EQ(nlohmann::json::parse(span.events.back().attributes.at("Log"))["message"], "****** stats end *******");
}

TEST(HangUpTest, TellsEachReceiverAndSkipsOneThatDoesNotAnswer) {
  ScopedManualClock clock;
  PassFixture f;
  auto first = f.Receiver("p1", "a");
  auto second = f.Receiver("p2", "b");
  auto silent = f.Receiver("p3", "c");
  // A receiver's stream takes the reason, leaves the table and answers "done".
  auto answer = [&](std::shared_ptr<connectedReceiverRecord> record, CallContext key) {
    // The record and key are captured by value, because the thread outlives this call.
    return std::jthread([&f, record, key] {
      auto reason = record->hup->receive();
      EXPECT_EQ(reason, std::string(kServerShuttingDown));
      // Runs while the pass holds the receivers' write lock; taking that lock here would block
      // until the pass gave up.
      f.options.tables->RemoveHungUpReceiver(key, record.get());
      EXPECT_TRUE(record->hupDone->send(Context::Background(), std::string(kHangUpDone)));
    });
  };
  std::jthread a = answer(first, {.project = "p1", .callsign = "a", .subsystem = "main"});
  std::jthread b = answer(second, {.project = "p2", .callsign = "b", .subsystem = "main"});
  std::jthread pass([&] { HangUpForShutdown(f.main, f.options); });
  // The two that answer are hung up at once; the silent one's reason waits its second.
  for (int spin = 0; spin < 10000 && f.out->count("hung up on receiver") < 2; ++spin) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(f.out->count("hung up on receiver"), 2U);
  // Moved on until the wait has run out: the moment the pass arms it is not seen from here.
  for (int step = 0; step < 1000 && f.out->count("timed out trying to hang up") == 0; ++step) {
    (void)clock.WaitForArmed(clock.steady_now() + kHangUpLimit, 10ms);
    // May move the clock before the wait is armed, which does no harm: the next round moves it
    // again, until the timeout is logged.
    clock.Advance(kHangUpLimit);
  }
  pass.join();
  EXPECT_EQ(f.out->count("hung up on receiver"), 2U);
  EXPECT_EQ(f.out->count("timed out trying to hang up"), 1U);
  core::ReaderLock lock(f.options.tables->connectedReceiversLock);
  // The pass itself removes nothing, so the silent receiver stays. The answering ones took their
  // project entries with them, which leaves one project.
  ASSERT_EQ(f.options.tables->connectedReceivers.size(), 1U);
  EXPECT_EQ(f.options.tables->connectedReceivers.begin()->first, "p3");
}

}  // namespace
}  // namespace tarvo::placemat::service_gateway
