/*
 * Keeps, under one mutex, the ids of adapters that still owe a result, the ids that have reported,
 * and the last error. A report moves its id from the first set to the second and wakes the waiter
 * once the first is empty. The reporter travels to the adapters as an entry in the context.
 */
#include "internal/maps/common/transaction/reporter.h"

#include <condition_variable>
#include <set>
#include <utility>

#include "corelib/core/mutex.h"

namespace tarvo::maps::transaction {
namespace {

class defaultTransactionReporter final : public TransactionReporter {
 public:
  defaultTransactionReporter(logging::Logger log, const std::vector<std::string>& participants)
      : log_(std::move(log)), pending_(participants.begin(), participants.end()) {}

  void AcknowledgeStart(std::string_view adapterID) override {
    const core::MutexLock lock(mu_);
    const std::string id(adapterID);
    // A start can arrive after its adapter's result. Putting the id back then would leave the wait
    // expecting a second report.
    if (!reported_.contains(id)) {
      pending_.insert(id);
    }
  }

  void ReportResult(TransactionResult result) override {
    // This comes before the error is moved into err_ below, and outside the lock so that logging
    // holds up no other adapter.
    if (result.Err.has_value()) {
      log_.error("error reported during transaction", {{"adapter", result.AdapterID}, {"err", *result.Err}});
    }
    const core::MutexLock lock(mu_);
    if (result.Err.has_value()) {
      err_ = Error("error reported by adapter: " + result.AdapterID, std::move(*result.Err));
    }
    // The erase must precede the insert, which moves the id out of the result.
    pending_.erase(result.AdapterID);
    reported_.insert(std::move(result.AdapterID));
    if (pending_.empty()) {
      changed_.notify_all();
    }
  }

  Status WaitForResults(const Context& ctx) override {
    core::UniqueLock lock(mu_);
    if (!pending_.empty()) {
      lock.Wait(changed_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return pending_.empty(); });
      // The wait ends on an empty set or on a stop request. Looking at the set again lets complete
      // results win over a context that ended meanwhile.
      if (!pending_.empty()) {
        return ctx.status();
      }
    }
    if (err_.has_value()) {
      return Fail(*err_);
    }
    return Ok();
  }

 private:
  const logging::Logger log_;
  core::Mutex mu_;
  std::condition_variable_any changed_;  // the last expected result came
  std::set<std::string> pending_ TARVO_GUARDED_BY(mu_);
  std::set<std::string> reported_ TARVO_GUARDED_BY(mu_);
  std::optional<Error> err_ TARVO_GUARDED_BY(mu_);
};

// The context entry: a type of this file only, so no other entry collides
// with it.
struct reporterKey {
  std::shared_ptr<TransactionReporter> reporter;
};

}  // namespace

std::shared_ptr<TransactionReporter> NewTransactionReporter(logging::Logger log,
                                                            const std::vector<std::string>& participants) {
  return std::make_shared<defaultTransactionReporter>(std::move(log), participants);
}

Context WithTransactionReporter(const Context& ctx, std::shared_ptr<TransactionReporter> reporter) {
  return WithValue(ctx, std::make_shared<reporterKey>(reporterKey{std::move(reporter)}));
}

Result<std::shared_ptr<TransactionReporter>> GetTransactionReporterFromCtx(const Context& ctx) {
  auto entry = ctx.value<reporterKey>();
  // An entry holding a null reporter counts as no reporter, so callers need not check the pointer.
  if (entry == nullptr || entry->reporter == nullptr) {
    return Fail("transaction reporter not found in context");
  }
  return entry->reporter;
}

}  // namespace tarvo::maps::transaction
