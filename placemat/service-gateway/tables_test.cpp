/*
 * Checks the metadata reading, the transaction keys and records, and both tables, without a
 * network or a running service. The receiver test works on the map under one write lock held
 * throughout, while the transaction test takes the lock just for its changes, because
 * HandToTransaction locks for itself. That last test also runs a reader task, so it has to allow
 * for the reader starting late.
 */
#include "placemat/service-gateway/tables.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib/core/task.h"

namespace tarvo::placemat::service_gateway {
namespace {

using namespace std::chrono_literals;

// Runs getInfoFromContext over one good case and the ways a key can fail: absent, given twice, or
// present with an empty list. Each bad case spoils a single key, so the expected message shows
// which check refused it.
TEST(CallContextTest, EachKeyMustHoldExactlyOneValue) {
  struct Case {
    const char* name;
    // nullopt leaves the context without any incoming metadata, which is a different failure from
    // metadata that lacks a key.
    std::optional<ctxmeta::Metadata::Map> md;
    std::string error;  // empty: read
  } cases[] = {
      {"all three", ctxmeta::Metadata::Map{{"r-p", {"p1"}}, {"r-cs", {"rover"}}, {"r-s", {"main"}}}, ""},
      {"no metadata", std::nullopt, "unable to get metadata from incoming context"},
      {"no callsign", ctxmeta::Metadata::Map{{"r-p", {"p1"}}, {"r-s", {"main"}}}, "no callsign passed to server"},
      {"two callsigns", ctxmeta::Metadata::Map{{"r-p", {"p1"}}, {"r-cs", {"a", "b"}}, {"r-s", {"main"}}},
       "no callsign passed to server"},
      {"no project", ctxmeta::Metadata::Map{{"r-cs", {"rover"}}, {"r-s", {"main"}}}, "no project id passed to server"},
      {"two projects", ctxmeta::Metadata::Map{{"r-p", {"p1", "p2"}}, {"r-cs", {"rover"}}, {"r-s", {"main"}}},
       "no project id passed to server"},
      {"no subsystem", ctxmeta::Metadata::Map{{"r-p", {"p1"}}, {"r-cs", {"rover"}}}, "no subsystem passed to server"},
      {"empty subsystem list", ctxmeta::Metadata::Map{{"r-p", {"p1"}}, {"r-cs", {"rover"}}, {"r-s", {}}},
       "no subsystem passed to server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background();
    if (c.md) {
      ctx = ctxmeta::NewIncomingContext(ctx, ctxmeta::Metadata(*c.md));
    }
    auto read = getInfoFromContext(ctx);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().what();
      EXPECT_EQ(read->project, "p1");
      EXPECT_EQ(read->callsign, "rover");
      EXPECT_EQ(read->subsystem, "main");
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().what(), c.error);
    }
  }
}

// Leaves the version at its default, so keys built from two of these differ by hash or project
// alone.
pb::ServiceCallUID Uid(const std::string& hash) {
  pb::ServiceCallUID uid;
  uid.set_hash(hash);
  return uid;
}

TEST(TxidTest, KeysOfOtherProjectsOrHashesDiffer) {
  pb::ServiceCallUID uid = Uid("abc");
  EXPECT_EQ(MakeTxid(&uid, "p1"), MakeTxid(&uid, "p1"));
  // The same uid under two projects must give two keys; this is what keeps one project's answers
  // away from another's callers.
  EXPECT_NE(MakeTxid(&uid, "p1"), MakeTxid(&uid, "p2"));
  pb::ServiceCallUID other = Uid("abd");
  EXPECT_NE(MakeTxid(&uid, "p1"), MakeTxid(&other, "p1"));
  // An absent uid, and one without a hash, both key on the empty hash.
  pb::ServiceCallUID empty;
  EXPECT_EQ(MakeTxid(nullptr, "p1"), MakeTxid(&empty, "p1"));
  EXPECT_EQ(MakeTxid(nullptr, "p1").hash, "");
}

TEST(TransactionRecordTest, EndpointIsTheTargetWithItsSchemeNameAndNoQuery) {
  ::uri::v1::TarvoURI target;
  target.set_scheme(::uri::v1::GRPC);
  target.set_authority("gw");
  target.mutable_path()->set_project("p1");
  target.mutable_path()->set_callsign("rover");
  target.mutable_path()->set_subsystem("main");
  target.mutable_path()->set_component("echo");
  target.mutable_path()->set_topic("ping");
  (*target.mutable_query())["k"].add_values("v");
  auto record = NewTransactionRecord(target);
  // The target's query k=v must leave no trace in this text.
  EXPECT_EQ(record->endpoint, "GRPC://gw/main.rover.p1/echo/ping");
  EXPECT_EQ(record->project, "p1");
  EXPECT_EQ(record->callsign, "rover");
  EXPECT_EQ(record->subsystem, "main");
  // A new record has seen no answer yet, so lastResponse stays zero while started is already set.
  EXPECT_EQ(record->lastResponse, time::TimePoint{});
  EXPECT_NE(record->started, time::TimePoint{});
  EXPECT_EQ(record->responseLevel, pb::ALL);
}

TEST(ReceiverTableTest, InnerLevelsExistOnlyWhileNotEmpty) {
  Tables tables;
  auto a = std::make_shared<connectedReceiverRecord>();
  auto b = std::make_shared<connectedReceiverRecord>();
  const CallContext main{"p1", "rover", "main"};
  const CallContext arm{"p1", "rover", "arm"};
  // Held to the end of the test, which is why the lookups use FindReceiverLocked: FindReceiver
  // would try to take the same lock again.
  core::WriterLock lock(tables.connectedReceiversLock);
  tables.InsertReceiverLocked(main, a);
  tables.InsertReceiverLocked(arm, b);
  EXPECT_EQ(tables.FindReceiverLocked("p1", "rover", "main").record, a);
  auto missing = tables.FindReceiverLocked("p1", "rover", "cam");
  // Project and callsign exist here, so the search gets down to the third level before it fails;
  // the next two lookups fail one level higher each.
  EXPECT_EQ(missing.record, nullptr);
  EXPECT_EQ(missing.missingLevel, "subsystem");
  EXPECT_EQ(tables.FindReceiverLocked("p1", "other", "main").missingLevel, "callsign");
  EXPECT_EQ(tables.FindReceiverLocked("p2", "rover", "main").missingLevel, "project");
  EXPECT_EQ(tables.FindReceiverLocked("p2", "rover", "main").missingValue, "p2");

  // A stream removes only its own entry, never a newer registration's.
  tables.RemoveReceiverLocked(main, b.get());
  EXPECT_EQ(tables.FindReceiverLocked("p1", "rover", "main").record, a);
  tables.RemoveReceiverLocked(main, a.get());
  // "arm" is still registered, so the "rover" map must survive the removal of "main" with one
  // entry.
  EXPECT_EQ(tables.connectedReceivers.at("p1").at("rover").size(), 1U);
  tables.RemoveReceiverLocked(arm, b.get());
  // With the last subsystem gone, both outer levels must have been dropped too.
  EXPECT_TRUE(tables.connectedReceivers.empty());
}

// Builds a finished answer with one response. HandToTransaction goes by the key it is given and
// does not read the uid inside the message.
ResponseMessage Answer(const std::string& hash) {
  auto message = std::make_shared<pb::ResponseChannelMessage>();
  auto* response = message->mutable_responses()->add_responses();
  *response->mutable_uid() = Uid(hash);
  response->mutable_result()->set_status(pb::COMPLETE_SUCCESS);
  return message;
}

TEST(TransactionTableTest, AnswersReachOnlyAListeningTransactionOfTheirProject) {
  Tables tables;
  pb::ServiceCallUID uid = Uid("t1");
  const txid key = MakeTxid(&uid, "p1");
  // The test keeps its own reference, so it can still inspect the channel after the table has
  // dropped the entry.
  auto record = std::make_shared<liveTransactionRecord>();
  {
    core::WriterLock lock(tables.liveTransactionsLock);
    tables.liveTransactions[key] = record;
  }
  // The key differs only in its project, so the lookup fails and no wait takes place.
  EXPECT_EQ(tables.HandToTransaction(MakeTxid(&uid, "p2"), Answer("t1"), 50ms), AnswerHandOver::kNoTransaction);

  // Nobody takes the record's answers yet: the hand-over gives up at its limit.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(tables.HandToTransaction(key, Answer("t1"), 50ms), AnswerHandOver::kNobodyListening);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

  // A reader waiting on the channel takes it.
  std::optional<ResponseMessage> taken;
  Task reader(Context::Background(), [&](const Context&) { taken = record->response->receive(); });
  AnswerHandOver handed = AnswerHandOver::kNobodyListening;
  // The reader may not be waiting yet when the first attempt is made, so a refusal is retried, for
  // at most 200 times 50 ms, about 10 s. The loop stops at the first success, so the reader's
  // single receive is matched by one accepted message.
  for (int i = 0; i < 200 && handed != AnswerHandOver::kHanded; ++i) {
    handed = tables.HandToTransaction(key, Answer("t1"), 50ms);
  }
  // Joined before taken is read, since the reader task writes it.
  reader.wait();
  EXPECT_EQ(handed, AnswerHandOver::kHanded);
  ASSERT_TRUE(taken.has_value());

  // Closing out removes the entry and closes its channel, once.
  {
    core::WriterLock lock(tables.liveTransactionsLock);
    EXPECT_TRUE(tables.CloseOutLocked(key));
    // The first call erased the entry, so the second finds nothing and leaves the channel alone.
    EXPECT_FALSE(tables.CloseOutLocked(key));
  }
  EXPECT_TRUE(record->response->closed());
  // Once closed out, the result is kNoTransaction and not kNobodyListening: the lookup fails
  // before the closed channel could be touched.
  EXPECT_EQ(tables.HandToTransaction(key, Answer("t1"), 50ms), AnswerHandOver::kNoTransaction);
}

}  // namespace
}  // namespace tarvo::placemat::service_gateway
