/*
 * Runs three passes over the tables of live calls and connected receivers. The monitor pass picks
 * out the calls to end while it holds the calls' write lock, and gives each its result and closes
 * its channel once that lock is released. The stats pass reads one table after the other. The
 * shutdown pass goes through the receivers one by one, first sending a reason and then waiting for
 * the answer on a second channel. Where both locks are held, the calls' lock is taken first and
 * the receivers' lock inside it.
 */
#include "placemat/service-gateway/passes.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/logging/log_entry.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/time/v1/clock.h"
#include "corelib/core/mutex.h"

namespace tarvo::placemat::service_gateway {

namespace {

// Durations are logged in nanoseconds.
std::int64_t Since(time::TimePoint then, time::TimePoint now) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - then).count();
}

// The gateway's TIMED_OUT result for the call of key.
ResponseMessage TimedOut(const txid& key, std::string message) {
  // Shaped like an answer relayed from a receiver: one response in a responses message, under the
  // version and hash of the call it ends.
  auto final = std::make_shared<pb::ResponseChannelMessage>();
  pb::ServiceResponse* response = final->mutable_responses()->add_responses();
  response->mutable_uid()->set_version(key.version);
  response->mutable_uid()->set_hash(key.hash);
  response->mutable_result()->set_status(pb::TIMED_OUT);
  response->mutable_result()->set_message(std::move(message));
  return final;
}

// A call the monitor has taken out of the table, its result still to go.
struct Ended {
  // A copy, because erasing the table entry destroys the key it was read from.
  txid key;
  // Keeps the record and its response channel alive after the table has let go of them.
  std::shared_ptr<liveTransactionRecord> record;
  // Chooses the wait limit, the result's text and the log lines when the result is handed over.
  bool receiverGone = false;
};

}  // namespace

logging::Logger createLogWithHook(const tracer::SpanPtr& span, const logging::Logger& log) {
  // The hook holds its own reference to the span, so the span lives at least as long as the logger
  // and its copies.
  return log.with_hook([span](const logging::Event& event, logging::Severity severity, std::string_view message) {
    // Read once, so that the log entry and the span event carry the same time.
    const time::TimePoint now = time::v1::Now();
    // The lenient form never fails: a text that is not UTF-8 is written with replacement characters.
    std::string text = canonical_json::LenientDump(nlohmann::json(logging::CreateLogEntry(event, severity, now, message)));
    span->AddEvent("log", {{"Log", std::move(text)}}, now);
  });
}

void MonitorTransactions(const Context& main, const PassOptions& options) {
  auto [traced, span] = options.tracing->StartSpan(main, "MonitorTransactions");
  const logging::Logger log = createLogWithHook(span, options.log);
  Tables& tables = *options.tables;
  std::vector<Ended> ended;
  {
    core::WriterLock lock(tables.liveTransactionsLock);
    log.info("monitor transactions - locked transactions");
    // Read once, under the lock, so that all records of this pass are measured against the same
    // moment.
    const time::TimePoint now = time::v1::Now();
    for (auto it = tables.liveTransactions.begin(); it != tables.liveTransactions.end();) {
      const txid& key = it->first;
      const std::shared_ptr<liveTransactionRecord>& record = it->second;
      log.trace("monitor transactions - tx", {{"hash", key.hash}});
      ReceiverLookup found;
      {
        // Held for this one lookup only and taken anew for each call, so receivers can come and go
        // between two lookups. Taking the two locks in the opposite order elsewhere could deadlock
        // with this nesting.
        core::ReaderLock receivers(tables.connectedReceiversLock);
        log.trace("monitor transactions - locked receivers");
        found = tables.FindReceiverLocked(record->project, record->callsign, record->subsystem);
      }
      log.trace("monitor transactions - unlocked receivers");
      // Checked before the progress limit: a call started just now is ended too when its receiver
      // is missing.
      if (!found.record) {
        const std::string text = "connection check, no " + std::string(found.missingLevel) + " found";
        log.warn(text, {{"projectID", record->project}, {"callsign", record->callsign}, {"subsystem", record->subsystem}});
        log.warn("killing off transaction without endpoint", {{"transaction", key.hash}});
        // The copies must be made before the erase, since key and record are references into the
        // entry being erased. The erase returns the next entry, so the loop goes on without ++it.
        ended.push_back({.key = key, .record = record, .receiverGone = true});
        it = tables.liveTransactions.erase(it);
        continue;
      }
      // A zero lastResponse means that no answer has come yet; the start then counts as the last
      // progress.
      const time::TimePoint last = record->lastResponse == time::TimePoint{} ? record->started : record->lastResponse;
      // Strictly more than the limit. A call started 30 s ago with an answer 5 s ago stays, one
      // whose last answer is 11 s old is ended, and one at exactly 10 s stays until a later pass.
      if (now > last + kProgressLimit) {
        ended.push_back({.key = key, .record = record, .receiverGone = false});
        it = tables.liveTransactions.erase(it);
        continue;
      }
      ++it;
    }
  }
  log.trace("monitor transactions - unlocked transactions");
  // Only this pass holds the removed records now: no stream sends on their
  // channels any more, and each is closed here, once.
  for (Ended& e : ended) {
    // The waits follow one another, so they add up: three calls without a receiver and one
    // timed-out call, none of them taken, keep the pass busy for 3 * 2 s + 50 ms = 6.05 s.
    const auto limit = e.receiverGone ? std::chrono::milliseconds(kFinalNoReceiverLimit) : kFinalTimedOutLimit;
    const bool taken = HandToResponse(*e.record->response, options.stop,
                                      TimedOut(e.key, e.receiverGone ? "" : "timed out waiting for responses"), limit);
    if (e.receiverGone) {
      if (!taken) {
        log.error("timed out sending the final response back to transaction caller",
                  {{"projectID", e.record->project}, {"callsign", e.record->callsign}, {"transaction", e.key.hash}});
      }
      // Closed only after the hand-over, or the final result could no longer go through. From here
      // on a receive on the channel comes back empty instead of waiting.
      e.record->response->close();
      log.info("delete transaction due to not connected", {{"transaction", e.key.hash}});
    } else {
      if (!taken) {
        log.error("failed to send time out error message to response channel", {{"transaction", e.key.hash}});
      }
      log.warn("killing off abandoned transaction",
               {{"lastResponse", time::FormatRFC3339Nano(e.record->lastResponse)}, {"transaction", e.key.hash}});
      e.record->response->close();
    }
  }
  span->End();
}

void PrintStats(const Context& main, const PassOptions& options) {
  auto [traced, span] = options.tracing->StartSpan(main, "PrintStats");
  const logging::Logger log = createLogWithHook(span, options.log);
  Tables& tables = *options.tables;
  log.trace("*** stats ***");
  {
    core::ReaderLock lock(tables.liveTransactionsLock);
    log.trace("transactions:");
    const time::TimePoint now = time::v1::Now();
    for (const auto& [key, record] : tables.liveTransactions) {
      // Without this branch the zero time would be logged as a huge age since the last answer.
      if (record->lastResponse == time::TimePoint{}) {
        log.trace(" no responses yet", {{"transaction", key.hash},
                                         {"Endpoint", record->endpoint},
                                         {"RecordStarted", Since(record->started, now)}});
      } else {
        log.trace("record response", {{"transaction", key.hash},
                                       {"Endpoint", record->endpoint},
                                       {"RecordStarted", Since(record->started, now)},
                                       {"LastResponse", Since(record->lastResponse, now)}});
      }
    }
  }
  {
    // The calls' lock is already released here, so the two listings may show slightly different
    // moments.
    core::ReaderLock lock(tables.connectedReceiversLock);
    log.debug("receivers:");
    for (const auto& [project, callsigns] : tables.connectedReceivers) {
      for (const auto& [callsign, subsystems] : callsigns) {
        for (const auto& [subsystem, record] : subsystems) {
          log.debug("receiver info", {{"RecordMetric", record->metric},
                                      {"Subsystem", subsystem},
                                      {"CallSign", callsign},
                                      {"Project", project}});
        }
      }
    }
  }
  log.trace("****** stats end *******");
  span->End();
}

void HangUpForShutdown(const Context& main, const PassOptions& options) {
  auto [traced, span] = options.tracing->StartSpan(main, "HangUpForShutdown");
  const logging::Logger log = createLogWithHook(span, options.log);
  log.debug("telling receivers to hang up...");
  Tables& tables = *options.tables;
  {
    core::WriterLock lock(tables.connectedReceiversLock);
    struct Connected {
      CallContext key;
      // Shared with the table, so the record and its channels outlive the receiver's removal from
      // it.
      std::shared_ptr<connectedReceiverRecord> record;
    };
    // The receivers leave the table while the pass waits for them: walk a copy.
    std::vector<Connected> connected;
    for (const auto& [project, callsigns] : tables.connectedReceivers) {
      for (const auto& [callsign, subsystems] : callsigns) {
        for (const auto& [subsystem, record] : subsystems) {
          connected.push_back({.key = {.project = project, .callsign = callsign, .subsystem = subsystem},
                               .record = record});
        }
      }
    }
    for (const Connected& c : connected) {
      const logging::Fields fields = {
          {"project", c.key.project}, {"callsign", c.key.callsign}, {"subsystem", c.key.subsystem}};
      // Both waits hang on Background and not on main, so only their own limits cut them short,
      // even if main has already ended.
      auto [reasonBound, cancelReason] = WithTimeout(Context::Background(), kHangUpLimit);
      const bool told = c.record->hup->send(reasonBound, std::string(kServerShuttingDown));
      cancelReason();
      // A receiver that did not take the reason will send no answer, so the second wait is skipped
      // and the next receiver gets its turn.
      if (!told) {
        log.error("timed out trying to hang up", fields);
        continue;
      }
      auto [doneBound, cancelDone] = WithTimeout(Context::Background(), kDoneLimit);
      // Empty when the limit runs out first; the text of the answer is not looked at.
      const bool done = c.record->hupDone->receive(doneBound).has_value();
      cancelDone();
      if (done) {
        log.info("hung up on receiver", fields);
      } else {
        log.error("timed out trying to hang up", fields);
      }
    }
  }
  span->End();
}

}  // namespace tarvo::placemat::service_gateway
