// The transaction reporter: how an insert or merge of a whole map waits for
// the adapters that must act on it (an upload of the new map onto a robot,
// say) and learns their results.
//
// The dynamic map makes one reporter per insert or merge and carries it in
// the context of the read-write transaction (WithTransactionReporter), so
// that every map event of the transaction carries it too; an adapter finds
// it there (GetTransactionReporterFromCtx).
//
// Who takes part is known before the transaction starts: the adapters that
// registered with the dynamic map as taking part (once, when they started)
// are handed to NewTransactionReporter, and the reporter expects one result
// from each of them from that moment. Results are therefore never lost to
// the order in which the adapters' event queues deliver the transaction's
// start and end: an adapter that reports before another has even seen the
// start leaves the wait waiting for the other. An adapter that was not
// registered may still join by acknowledging the start before it reports.
//
// WaitForResults returns at once when nobody is expected (with the error
// reported so far, if any); otherwise it waits until every expected adapter
// has reported or its context ends, and returns the last error an adapter
// reported, wrapped as "error reported by adapter: <id>: <cause>", or the
// context's error. A report is never refused: one that comes after the wait
// has ended is still kept, though nobody reads it.
//
// The reporter starts no task: reports come on the adapters' tasks, the wait
// runs on the task that ran the transaction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::maps::transaction {

// One adapter's result; an absent error is a success.
struct TransactionResult {
  std::string AdapterID;
  std::optional<Error> Err;
};

class TransactionReporter {
 public:
  virtual ~TransactionReporter() = default;
  // The adapter takes part: its result is expected from now on (nothing
  // changes for one already expected or that has already reported).
  virtual void AcknowledgeStart(std::string_view adapterID) = 0;
  // Delivers the adapter's result. An error is logged ("error reported
  // during transaction", field "adapter") and replaces any earlier one.
  virtual void ReportResult(TransactionResult result) = 0;
  virtual Status WaitForResults(const Context& ctx) = 0;
};

// A reporter that expects one result from each of the participants.
std::shared_ptr<TransactionReporter> NewTransactionReporter(logging::Logger log,
                                                            const std::vector<std::string>& participants);

// A child of ctx carrying the reporter.
Context WithTransactionReporter(const Context& ctx, std::shared_ptr<TransactionReporter> reporter);

// The reporter ctx carries; "transaction reporter not found in context"
// when it carries none (events of writes that no insert or merge made).
Result<std::shared_ptr<TransactionReporter>> GetTransactionReporterFromCtx(const Context& ctx);

}  // namespace tarvo::maps::transaction
