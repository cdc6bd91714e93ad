#include "internal/components/int/persistent-sender/store.h"

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/clock.h"
#include "corelib/duration/duration.h"
#include "internal/shared/networker/stream_queue.h"
#include "pipeline/lantern.grpc.pb.h"

namespace tarvo::kinds::persistent_sender {

namespace tmgr = transfer_manager;
using namespace std::chrono_literals;

struct SafeSender::Token {
  std::atomic<bool> released{false};
};

namespace {

constexpr auto kRetryMin = 100ms;
constexpr auto kRetryMax = 60s;
// At most one log line per period for records the store refuses.
constexpr auto kDropLogPeriod = 10s;

pipeline::v1::stream::Stub& StubOf(const std::shared_ptr<void>& stub) {
  return *static_cast<pipeline::v1::stream::Stub*>(stub.get());
}

// "telemetry_error_2024-03-05_14-07-09.db" for the agent clock's time, in the
// host's time zone.
std::string ErrorFileName(time::TimePoint now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("telemetry_error_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.db", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Deletes the keys in one read-write transaction; a key already gone (the
// drain and the purge both delete) is no error. Counts every key tried.
Status DeleteKeys(kvstore::Store& db, const std::vector<std::string>& keys, std::size_t* tried = nullptr) {
  return db.Update([&](kvstore::Tx& tx) -> Status {
    for (const auto& key : keys) {
      if (tried != nullptr) {
        ++*tried;
      }
      if (auto gone = tx.Delete(key); !gone && !gone.error().is(kvstore::ErrNotFound)) {
        return gone;
      }
    }
    return Ok();
  });
}

Error StatusError(const grpc::Status& status) {
  return Errorf("rpc error: code = {} desc = {}", static_cast<int>(status.error_code()), status.error_message());
}

}  // namespace

std::int64_t PurgeCount(std::int64_t size, std::int64_t records, std::int64_t limit) {
  if (records <= 0 || size <= limit) {
    return 0;
  }
  const std::int64_t average = size / records;
  if (average <= 0) {
    return records;
  }
  return std::min(records, (size - limit) / average);
}

std::int64_t PurgeTarget(std::int64_t limit) { return limit - limit / kPurgeHeadroom; }

std::int64_t StoreLimitBytes(const StoreSettings& settings) {
  return (settings.dbMax == 0 ? kDefaultMaxStoredMB : settings.dbMax) * 1048576;
}

std::chrono::nanoseconds PurgePeriod(const StoreSettings& settings) {
  if (settings.purgeInterval <= 0) {
    return kDefaultPurgePeriod;
  }
  return std::chrono::minutes(settings.purgeInterval);
}

SafeSender::SafeSender(const Context& /*working*/, StoreDeps deps, std::shared_ptr<grpc::Channel> channel,
                       StoreSettings settings)
    : deps_(std::move(deps)),
      settings_(settings),
      channel_(std::move(channel)),
      suppress_(types::NewSuppression()),
      backoff_(kRetryMin, kRetryMax) {
  if (settings_.batchSize <= 0) {
    settings_.batchSize = 1;
  } else if (settings_.batchSize > kMaxBatchSize) {
    settings_.batchSize = kMaxBatchSize;
  }
  if (channel_ != nullptr) {
    stub_ = std::shared_ptr<pipeline::v1::stream::Stub>(pipeline::v1::stream::NewStub(channel_));
  }
  telemetryDBPath_ = (std::filesystem::path(deps_.cacheDirectory) / kStoreFile).string();
}

SafeSender::~SafeSender() { Stop(); }

Result<std::shared_ptr<SafeSender>> SafeSender::NewSafeSender(const Context& working, StoreDeps deps,
                                                              std::shared_ptr<grpc::Channel> channel,
                                                              StoreSettings settings) {
  std::shared_ptr<SafeSender> sender(new SafeSender(working, std::move(deps), std::move(channel), settings));
  if (auto opened = sender->open(working); !opened) {
    return Fail(std::move(opened.error()));
  }
  return sender;
}

Status SafeSender::open(const Context& /*working*/) {
  auto& log = deps_.log;
  const std::string& dir = deps_.cacheDirectory;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      Error error = Errorf("mkdir {}: {}", dir, ec.message());
      log.error("could not create directory to store telemetry database", {{"err", error}});
      return Fail(std::move(error));
    }
    log.info("cache path provided does not exist; creating folders to form path", {{"path", dir}});
  }
  kvstore::Options options;
  options.config.sync = kvstore::SyncPolicy::EverySecond;
  options.log = log;
  auto store = kvstore::Store::Open(telemetryDBPath_, options);
  if (!store) {
    log.error("could not create or load telemetry database", {{"err", store.error()}});
    // A file another opener holds is no damaged file: it stays where it is.
    if (store.error().is(kvstore::ErrInUse)) {
      return Fail(std::move(store.error()));
    }
    if (auto replaced = replaceCorruptedDatabaseFile(); !replaced) {
      return replaced;
    }
  } else {
    db_ = std::move(*store);
  }
  (void)::unlink((telemetryDBPath_ + ".tmp").c_str());
  struct stat info {};
  if (::stat(telemetryDBPath_.c_str(), &info) != 0) {
    Error error = Errorf("stat {}: {}", telemetryDBPath_, std::strerror(errno));
    log.error("couldn't stat telemetry database", {{"err", error}});
    return Fail(std::move(error));
  }
  if ((info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
    if (::chmod(telemetryDBPath_.c_str(), 0660) != 0) {
      Error error = Errorf("chmod {}: {}", telemetryDBPath_, std::strerror(errno));
      log.error("couldn't chmod telemetry database", {{"err", error}});
      return Fail(std::move(error));
    }
  }
  return Ok();
}

Status SafeSender::replaceCorruptedDatabaseFile() {
  auto& log = deps_.log;
  log.info("attempting to replace corrupted database file...");
  const std::filesystem::path dir(deps_.cacheDirectory);
  // A second damaged file within the same second keeps the first one.
  const std::string name = ErrorFileName(time::Now());
  std::string moved = (dir / name).string();
  for (int n = 1; std::filesystem::exists(moved) && n < 1000; ++n) {
    moved = (dir / (name.substr(0, name.size() - 3) + "-" + std::to_string(n) + ".db")).string();
  }
  if (auto renamed = files::Rename(telemetryDBPath_, moved, true); !renamed) {
    log.error("could not rename corrupted telemetry.db file", {{"err", renamed.error()}});
    return renamed;
  }
  log.error(
      "creating a new telemetry.db file; old file moved to path. See the Tarvo Support Team for help extracting "
      "information from the previous faulty telemetry database",
      {{"path", moved}});
  kvstore::Options options;
  options.config.sync = kvstore::SyncPolicy::EverySecond;
  options.log = log;
  auto store = kvstore::Store::Open(telemetryDBPath_, options);
  if (!store) {
    log.error("could not create new telemetry database", {{"err", store.error()}});
    return Fail(std::move(store.error()));
  }
  db_ = std::move(*store);
  return Ok();
}

std::int64_t SafeSender::getDBSize() {
  struct stat info {};
  if (::stat(telemetryDBPath_.c_str(), &info) != 0) {
    deps_.log.error("error getting file size", {{"err", Errorf("stat {}: {}", telemetryDBPath_, std::strerror(errno))}});
    return -1;
  }
  return static_cast<std::int64_t>(info.st_size);
}

Result<std::size_t> SafeSender::count() {
  std::size_t n = 0;
  auto viewed = db_->View([&](kvstore::Tx& tx) -> Status {
    auto len = tx.Len();
    if (!len) {
      return Fail(std::move(len.error()));
    }
    n = *len;
    return Ok();
  });
  if (!viewed) {
    return Fail(std::move(viewed.error()));
  }
  return n;
}

void SafeSender::Start(const Context& working) {
  const auto period = PurgePeriod(settings_);
  {
    const core::MutexLock lock(runMu_);
    if (started_ || stopped_) {
      return;
    }
    started_ = true;
    auto [running, stop] = WithCancel(working);
    running_ = running;
    stopRunning_ = stop;
    pumps_ = std::make_unique<TaskGroup>(running, "persist-pump");
    purge_ = std::make_unique<core::PeriodicTask>(running, "persist-purge", period, [this](const Context&) {
      const core::MutexLock tick(ticksMu_);
      PurgeTick();
    });
    // The purge counts its period from the start; the report, a status,
    // ticks at the moments every 3 s status of the agent shares.
    report_ = std::make_unique<core::PeriodicTask>(
        running, "persist-report", kReportPeriod,
        [this](const Context&) {
          const core::MutexLock tick(ticksMu_);
          ReportTick();
        },
        core::PeriodicTask::Options{.phase = core::Ticker::Phase::kShared});
  }
  deps_.log.debug("purge timer started",
                  {{"interval", duration::Format(period)}, {"maxDBSize", StoreLimitBytes(settings_)}});
  wake();
}

void SafeSender::Stop() {
  CancelFunc stop;
  std::unique_ptr<TaskGroup> pumps;
  std::unique_ptr<core::PeriodicTask> purge;
  std::unique_ptr<core::PeriodicTask> report;
  {
    const core::MutexLock lock(runMu_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
    stop = std::move(stopRunning_);
    pumps = std::move(pumps_);
    purge = std::move(purge_);
    report = std::move(report_);
  }
  // Not under runMu_: what the end of the context runs (the end of a drain
  // transfer's item) may wake the pump.
  stop();
  // Each waits for its step under way.
  if (purge != nullptr) {
    deps_.log.trace("stopping db purger");
    purge->stop();
    report->stop();
  }
  if (pumps != nullptr) {
    pumps->stop();
  }
  backoffTimer_.stop();
  // A drain run still in progress sees its calls cancelled with the running
  // context; the store closes once it has ended.
  {
    core::UniqueLock lock(runsMu_);
    closed_ = true;
    lock.WaitFor(runsCv_, 5s, [&]() TARVO_REQUIRES(runsMu_) { return runs_ == 0; });
  }
  if (db_ != nullptr) {
    (void)db_->Close();
  }
}

void SafeSender::Send(const pipeline::v1::DataMessage& record) {
  auto& log = deps_.log;
  std::string value;
  if (!record.SerializeToString(&value)) {
    log.error("could not marshal message to json",
              {{"data-msg", record.ShortDebugString()}, {"err", "failed to encode the record"}});
    return;
  }
  // The key is made inside the writing transaction, so that key order is
  // commit order.
  auto stored = db_->Update([&](kvstore::Tx& tx) { return tx.Set(keys_.Next(), value); });
  if (!stored) {
    // A full disk refuses every record until space comes back: counted, and
    // logged once per episode of ten seconds with the count so far.
    const std::uint64_t dropped = dropped_.fetch_add(1) + 1;
    if (suppress_->DoWithTimeout("store-write", kDropLogPeriod)) {
      log.error("could not save message to storage", {{"err", stored.error()}, {"dropped", dropped}});
    }
    return;
  }
  suppress_->Reset("store-write");
  log.trace("enqueued message on persistent stream",
            {{"source", "/" + record.sourceid() + "/" + record.dataid()}, {"stream", record.streamid()}});
  wake();
}

void SafeSender::wake() {
  bool free = false;
  if (!drainHeld_.compare_exchange_strong(free, true)) {
    return;
  }
  const core::MutexLock lock(runMu_);
  if (pumps_ == nullptr || running_.done()) {
    drainHeld_.store(false);
    return;
  }
  // The transfer is enqueued on a task: a wake comes from the timer thread,
  // a link's state change or the transfer manager's own callbacks, none of
  // which may wait in the manager.
  pumps_->spawn("persist-pump", [this, running = running_](const Context& ctx) {
    if (ctx.done()) {
      drainHeld_.store(false);
      return;
    }
    deps_.log.debug("scheduling persistent sender transfer");
    enqueueDrainTransfer(running);
  });
}

// ---------------------------------------------------------------------------
// The purge

void SafeSender::ReportTick() {
  const std::int64_t size = getDBSize();
  if (size < 0) {
    return;
  }
  auto instruments = deps_.instrumentation ? deps_.instrumentation() : nullptr;
  if (instruments == nullptr) {
    instruments = instrumentation::NoopInstrumentation();
  }
  instruments->Endpoint(kCacheSizeTopic)->Sync(size);
  auto n = count();
  if (!n) {
    return;
  }
  instruments->Endpoint(kCacheLengthTopic)->Sync(*n);
}

void SafeSender::PurgeTick() {
  auto& log = deps_.log;
  const std::int64_t limit = StoreLimitBytes(settings_);
  const std::int64_t before = getDBSize();
  if (before < 0) {
    return;
  }
  // Rewriting the whole file every tick would wear the flash out for
  // nothing: a tick rewrites it at most once. Within the limit the file is
  // compacted only when that reclaims a real share of it (the store's own
  // rule); over the limit, when the live records fit, one compaction gives
  // the room back and no live record is purged for it.
  log.trace("shrinking database...");
  if (before <= limit) {
    auto shrunk = db_->CompactIfWorthwhile();
    if (!shrunk) {
      log.warn("error shrinking the db", {{"err", shrunk.error()}});
    } else if (*shrunk) {
      log.debug("persistent cache compacted",
                {{"sizeBefore", before}, {"sizeAfter", getDBSize()}, {"theshold", limit}});
    }
    return;
  }
  const auto live = static_cast<std::int64_t>(db_->LiveBytes());
  if (live <= limit) {
    if (auto shrunk = db_->Shrink(); !shrunk) {
      log.warn("error shrinking the db", {{"err", shrunk.error()}});
      return;
    }
    log.debug("persistent cache compacted", {{"sizeBefore", before}, {"sizeAfter", getDBSize()}, {"theshold", limit}});
    return;
  }
  log.warn("starting purge, database size exceeds configured max", {{"max-size", limit}, {"database-size", before}});
  // A count or a key collection that fails ends this tick only: the next
  // tick tries again, so the file cannot outgrow its limit for good.
  auto records = count();
  if (!records) {
    log.error("unable to read length of DB", {{"err", records.error()}});
    return;
  }
  if (*records == 0) {
    log.debug("exiting purge as totalMessages is zero");
    return;
  }
  // The purge leaves room below the limit (kPurgeHeadroom): purged exactly
  // to the limit, the next records would put the file over it again and
  // every tick would purge a few records and rewrite the whole file.
  const std::int64_t target = PurgeTarget(limit);
  const std::int64_t excess = live - target;
  log.trace("bytes to trim", {{"count", excess}});
  // The oldest records: at least as many as the average size gives, and as
  // many more as their own sizes need to cover the excess. Their sizes are
  // counted as the excess is, in whole records of the file (framing, key and
  // value): counted by key and value alone, the purge would run past its
  // target by the framing of every record it takes, the more the smaller
  // the records.
  const std::int64_t k = PurgeCount(live, static_cast<std::int64_t>(*records), target);
  std::vector<std::string> oldest;
  auto collected = db_->View([&](kvstore::Tx& tx) {
    std::int64_t covered = 0;
    return tx.Ascend([&](const std::string& key) {
      covered += static_cast<std::int64_t>(tx.RecordBytes(key).value_or(0));
      oldest.push_back(key);
      return static_cast<std::int64_t>(oldest.size()) < k || covered < excess;
    });
  });
  if (!collected) {
    log.error("could not read db", {{"err", collected.error()}});
    return;
  }
  log.warn("records to be purged", {{"count", oldest.size()}});
  std::size_t tried = 0;
  if (auto deleted = DeleteKeys(*db_, oldest, &tried); !deleted) {
    log.error("error purging old records from the db", {{"err", deleted.error()}});
    return;
  }
  if (auto shrunk = db_->Shrink(); !shrunk) {
    log.warn("error shrinking db", {{"err", shrunk.error()}});
  }
  if (const std::int64_t size = getDBSize(); size >= 0) {
    log.warn("purged records in the telemetry DB", {{"purge-count", tried}, {"new-file-size", size}});
  }
}

// ---------------------------------------------------------------------------
// The pump and the drain transfer

void SafeSender::enqueueDrainTransfer(const Context& working) {
  auto token = std::make_shared<Token>();
  std::weak_ptr<SafeSender> weak = weak_from_this();
  tmgr::TransferCB run = [weak, token](const Context& ctx, const tmgr::TransferConstraints& grant,
                                       const std::any& /*resume*/,
                                       tmgr::TransferProgressFn progress) -> tmgr::TransferRunOutcome {
    auto self = weak.lock();
    if (self == nullptr) {
      return {tmgr::TransferRunResult::Incomplete(), Fail(tmgr::ErrTransferCancelled)};
    }
    auto outcome = self->DrainRun(ctx, grant, progress);
    if (outcome.RunResult.Completed() || (!outcome.Err && outcome.Err.error().is(tmgr::ErrTransferCancelled))) {
      self->release(token);
    }
    return outcome;
  };
  const auto characteristics = tmgr::NewTransferCharacteristics(std::string(tmgr::TransferDirectionUpload))
                                   .WithContinuousUnknownScale()
                                   .WithChunking(1, kMaxRecordBytes, kMaxRecordBytes)
                                   .WithoutRateLimiting()
                                   .WithInterruptionAndResume()
                                   .WithNormalPriority();
  auto manager = dependency::Get<tmgr::TransferManager>(working);
  // A context of the transfer's own, so that LinkReady can end it while the
  // manager waits to retry it.
  auto [item_ctx, end_item] = WithCancel(working);
  auto item = manager->Enqueue(item_ctx, kDrainName, characteristics, std::move(run),
                               {tmgr::WithRetries(-1), tmgr::WithBackoff(kRetryMin, kRetryMax)});
  if (!item) {
    end_item();
    drainHeld_.store(false);
    deps_.log.error("could not enqueue persistent sender transfer", {{"err", item.error()}});
    return;
  }
  CancelFunc ended;
  {
    const core::MutexLock lock(itemMu_);
    item_ = *item;
    ended = std::exchange(endItem_, end_item);
  }
  ended();  // the context of the transfer before, which has reached its end already
  // Whatever final state the item reaches (the proxy's fallback ends an item
  // after one run), the lock goes with it.
  itemWatchers_.Watch((*item)->Done(), [weak, token] {
    if (auto self = weak.lock()) {
      self->release(token);
    }
  });
}

void SafeSender::release(const std::shared_ptr<Token>& token) {
  if (token->released.exchange(true)) {
    return;
  }
  drainHeld_.store(false);
  // Wake the pump only when there is something to send: a record stored
  // after the last count wakes it by itself, and an empty store would
  // otherwise be drained in a loop.
  auto left = count();
  if (left && *left == 0) {
    return;
  }
  std::optional<core::Backoff::Duration> wait;
  {
    const core::MutexLock lock(backoffMu_);
    if (lastRunFailed_) {
      wait = backoff_.Next();
    } else {
      backoff_.Reset();
    }
  }
  if (!wait) {
    wake();
    return;
  }
  std::weak_ptr<SafeSender> weak = weak_from_this();
  {
    const core::MutexLock lock(backoffMu_);
    backoffPending_ = true;
  }
  // Not under backoffMu_: the timer's callback takes it.
  backoffTimer_.reset(*wait, [weak] {
    if (auto self = weak.lock()) {
      {
        const core::MutexLock l(self->backoffMu_);
        self->backoffPending_ = false;
      }
      self->wake();
    }
  });
}

void SafeSender::LinkReady() {
  bool pending = false;
  {
    const core::MutexLock lock(backoffMu_);
    backoff_.Reset();
    pending = backoffPending_;
    backoffPending_ = false;
  }
  if (pending) {
    backoffTimer_.stop();
    wake();
  }
  // A drain transfer whose run failed waits at the transfer manager for its
  // retry, up to a minute. Ended now, it releases the drain lock (its item
  // is done) and the pump enqueues the next transfer, which runs at once. A
  // transfer that is queued or running is left as it is.
  std::shared_ptr<tmgr::TransferItem> item;
  CancelFunc end;
  {
    const core::MutexLock lock(itemMu_);
    item = item_;
    end = endItem_;
  }
  if (item != nullptr && item->State() == tmgr::TransferStateFailedRetrying) {
    deps_.log.debug("link ready; retrying the drain transfer now");
    end();
  }
}

tmgr::TransferRunOutcome SafeSender::DrainRun(const Context& ctx, const tmgr::TransferConstraints& grant,
                                              const tmgr::TransferProgressFn& progress) {
  {
    const core::MutexLock lock(runsMu_);
    if (closed_) {
      return {tmgr::TransferRunResult::Incomplete(), Fail(tmgr::ErrTransferCancelled)};
    }
    ++runs_;
  }
  auto outcome = drainRun(ctx, grant, progress);
  {
    const core::MutexLock lock(backoffMu_);
    lastRunFailed_ = !outcome.Err;
    if (outcome.Err) {
      backoff_.Reset();
    }
  }
  {
    // Notified under the lock: Start's waiter may go (and close the store)
    // as soon as it sees no run.
    const core::MutexLock lock(runsMu_);
    --runs_;
    runsCv_.notify_all();
  }
  return outcome;
}

Status SafeSender::deleteSent(std::vector<std::string>& keys) {
  if (keys.empty()) {
    return Ok();
  }
  auto deleted = DeleteKeys(*db_, keys);
  if (!deleted) {
    // Delivered all the same: remembered, so that they are not sent again
    // while the store cannot delete them.
    {
      const core::MutexLock lock(deliveredMu_);
      delivered_.insert(keys.begin(), keys.end());
    }
    deps_.log.error("could not update the database", {{"err", deleted.error()}});
  }
  keys.clear();
  return deleted;
}

Status SafeSender::deleteDelivered() {
  std::vector<std::string> keys;
  {
    const core::MutexLock lock(deliveredMu_);
    keys.assign(delivered_.begin(), delivered_.end());
  }
  if (keys.empty()) {
    return Ok();
  }
  if (auto deleted = DeleteKeys(*db_, keys); !deleted) {
    return deleted;
  }
  const core::MutexLock lock(deliveredMu_);
  for (const auto& key : keys) {
    delivered_.erase(key);
  }
  return Ok();
}

tmgr::TransferRunOutcome SafeSender::drainRun(const Context& ctx, const tmgr::TransferConstraints& grant,
                                              const tmgr::TransferProgressFn& progress) {
  auto& log = deps_.log;
  const auto incomplete = [](Status err) { return tmgr::TransferRunOutcome{tmgr::TransferRunResult::Incomplete(), err}; };
  if (ctx.done()) {
    log.debug("stopping message pump");
    return incomplete(ctx.status());
  }
  // Records delivered by an earlier run whose deletion failed go first; until
  // they are gone nothing else is sent, so that a disk that cannot take a
  // deletion does not turn into the same records sent over and over.
  if (auto deleted = deleteDelivered(); !deleted) {
    log.error("could not update the database", {{"err", deleted.error()}});
    return incomplete(deleted);
  }
  std::optional<std::uint64_t> limit;
  if (grant.MaxBytes() && *grant.MaxBytes() != 0) {
    limit = grant.MaxBytes();
  }
  RunTally tally;
  const auto started = core::SteadyClock::now();
  const Context call_ctx = deps_.addMetadataToContext ? deps_.addMetadataToContext(ctx) : ctx;
  std::shared_ptr<Fetched> ahead;
  Behind behind;
  for (;;) {
    auto batch = drainBatch(ctx, call_ctx, limit, tally, std::move(ahead), behind);
    ahead = std::move(batch.ahead);
    if (!batch.more) {
      reportProgress(progress, tally);
      return batch.outcome;
    }
    // Between batches the run gives way: to the end of its context (a
    // preemption by a policy switch, the manager's stop) and, after its
    // slice, to the other transfers of the manager. What it delivered goes
    // from the store first.
    if (ctx.done() || core::SteadyClock::now() - started >= kDrainSlice) {
      if (ctx.done()) {
        log.debug("stopping message pump");
      }
      auto deleted = deleteSent(behind.delivered);
      reportProgress(progress, tally);
      if (!deleted) {
        return incomplete(deleted);
      }
      wake();
      return incomplete(Ok());
    }
    std::this_thread::yield();
  }
}

// One stored record on its way to the pipeline, as a unary call on the
// process's stream queue (or, alone in its batch, on the run's task).
struct DrainCall {
  grpc::ClientContext rpc;
  pipeline::v1::DataMessage record;
  pipeline::v1::Outcome answer;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<pipeline::v1::Outcome>> reader;
  networker::StreamQueue::Op finished;
  std::string key;
  std::uint64_t stored = 0;
  std::size_t number = 0;
};

struct SafeSender::Fetched {
  // The stream queue the calls complete on, held from their start until
  // the calls are freed: declared first, so that it goes last.
  std::unique_ptr<networker::StreamQueue::Member> queue;
  std::vector<std::unique_ptr<DrainCall>> calls;
  // Records that do not decode are deleted: left in place, every later
  // batch would stop at them.
  std::vector<std::string> undecodable;
  // The last key taken, and whether the byte limit or the batch size ended
  // the reading before the end of the store.
  std::string last;
  bool cut = false;
  // Whether the calls carry their metadata and credentials already.
  bool prepared = false;
};

Result<std::shared_ptr<SafeSender::Fetched>> SafeSender::fetchBatch(const std::string& after, std::size_t batch_size,
                                                                    const std::optional<std::uint64_t>& limit,
                                                                    std::uint64_t held) {
  auto& log = deps_.log;
  auto batch = std::make_shared<Fetched>();
  auto fetched = db_->View([&](kvstore::Tx& tx) -> Status {
    Status result = Ok();
    auto iterated = tx.Ascend([&](const std::string& key) {
      if (!after.empty() && key <= after) {
        return true;
      }
      auto value = tx.Get(key);
      if (!value) {
        result = Fail(std::move(value.error()));
        return false;
      }
      if (limit && held > 0 && held + value->size() > *limit) {
        batch->cut = true;
        return false;
      }
      batch->last = key;
      auto call = std::make_unique<DrainCall>();
      if (!call->record.ParseFromString(*value)) {
        log.error("could not unmarshal stored telemetry message",
                  {{"err", "the stored record does not decode; deleting it"}, {"key", key}});
        batch->undecodable.push_back(key);
        return true;
      }
      call->key = key;
      call->stored = value->size();
      held += value->size();
      batch->calls.push_back(std::move(call));
      if (batch->calls.size() >= batch_size) {
        log.trace("retrieved batch of messages to send", {{"batch-size", batch_size}});
        batch->cut = true;
        return false;
      }
      return true;
    });
    return iterated ? result : iterated;
  });
  if (!fetched) {
    return Fail(std::move(fetched.error()));
  }
  return batch;
}

SafeSender::BatchOutcome SafeSender::drainBatch(const Context& ctx, const Context& call_ctx,
                                                const std::optional<std::uint64_t>& limit, RunTally& tally,
                                                std::shared_ptr<Fetched> ahead, Behind& behind) {
  auto& log = deps_.log;
  const auto incomplete = [](Status err) {
    return BatchOutcome{tmgr::TransferRunOutcome{tmgr::TransferRunResult::Incomplete(), err}, false, nullptr};
  };
  // The calls' metadata and credentials, set while the batch before is in
  // flight for a batch read ahead; the deadline is set as a call goes out.
  const auto prepare = [&](Fetched& fetched) {
    const auto credentials = deps_.callCredentials ? deps_.callCredentials() : decltype(deps_.callCredentials())();
    for (auto& call : fetched.calls) {
      (void)ctxmeta::ApplyOutgoing(call_ctx, call->rpc);
      for (const auto& creds : credentials) {
        call->rpc.set_credentials(creds);
      }
    }
    fetched.prepared = true;
  };

  std::shared_ptr<Fetched> batch;
  if (ahead != nullptr) {
    // Read while the last batch was in flight: what left the store since
    // (a purge of the oldest records) is not sent.
    auto checked = db_->View([&](kvstore::Tx& tx) -> Status {
      std::erase_if(ahead->calls, [&](const auto& call) { return !tx.Length(call->key).has_value(); });
      std::erase_if(ahead->undecodable, [&](const auto& key) { return !tx.Length(key).has_value(); });
      return Ok();
    });
    if (checked && !(ahead->calls.empty() && ahead->undecodable.empty())) {
      batch = std::move(ahead);
    }
  }
  if (batch == nullptr) {
    // Read from the start: what the last batch delivered must be gone first,
    // or it would be sent again.
    behind.spent.reset();
    if (auto deleted = deleteSent(behind.delivered); !deleted) {
      return incomplete(deleted);
    }
    auto fetched = fetchBatch("", static_cast<std::size_t>(settings_.batchSize), limit, tally.bytes);
    if (!fetched) {
      log.error("could not fetch batch from queue", {{"err", fetched.error()}});
      return incomplete(Fail(std::move(fetched.error())));
    }
    batch = *std::move(fetched);
    if (batch->calls.empty() && batch->undecodable.empty()) {
      if (!batch->cut) {
        log.debug("stopping message pump; nothing left to send");
        return {{tmgr::TransferRunResult::Complete(), Ok()}, false, nullptr};
      }
      // The grant has no room for the next record: the next run takes it.
      return incomplete(Ok());
    }
  }
  auto& calls = batch->calls;
  const auto& undecodable = batch->undecodable;
  log.debug("message pump found messages, processing batch", {{"batch-size", calls.size()}});
  if (!batch->prepared) {
    prepare(*batch);
  }

  // What the calls' callbacks share with the run. It is owned by the
  // callbacks too, so that the last of them can never touch a state the run
  // has already left behind.
  struct Calls {
    core::Mutex mu;
    std::condition_variable done;
    std::size_t pending TARVO_GUARDED_BY(mu) = 0;
    std::vector<std::string> sent TARVO_GUARDED_BY(mu);
    std::uint64_t sentBytes TARVO_GUARDED_BY(mu) = 0;
    std::optional<Error> firstError TARVO_GUARDED_BY(mu);
  };
  auto shared = std::make_shared<Calls>();
  {
    const core::MutexLock lock(shared->mu);  // not shared yet: never contended
    shared->pending = calls.size();
    shared->sent = undecodable;
  }
  const std::size_t in_batch = calls.size();
  std::size_t number = 0;
  // A batch of one record (the default) makes its call on this task, with
  // nothing handed to another thread and back; a larger one makes its calls
  // side by side on the stream queue, or one after another on this task when
  // the queue's thread cannot be had.
  bool alone = calls.size() == 1;
  if (!alone && !calls.empty() && batch->queue == nullptr) {
    auto joined = networker::StreamQueue::Join();
    if (joined) {
      batch->queue = std::move(*joined);
    } else {
      deps_.log.warn("storage calls of the batch made one at a time", {{"err", joined.error()}});
      alone = true;
    }
  }
  // Records what came back and counts the call off: on the stream queue's
  // thread, or on this task for a call alone.
  const auto finished = [this, shared, in_batch](DrainCall* call) {
    const grpc::Status& status = call->status;
    auto& log = deps_.log;
    bool delivered = false;
    std::optional<Error> failure;
    if (!status.ok()) {
      if (deps_.handleGRPCError) {
        deps_.handleGRPCError(status);
      }
      switch (status.error_code()) {
        case grpc::StatusCode::DEADLINE_EXCEEDED:
          log.warn("storage stream send failed; deadline exceeded", {{"err", status.error_message()}});
          break;
        case grpc::StatusCode::OUT_OF_RANGE:
          log.warn("storage stream send failed; dropped oversize message", {{"err", status.error_message()}});
          break;
        case grpc::StatusCode::UNAVAILABLE:
          log.debug("storage stream send failed; the gateway was unavailable", {{"err", status.error_message()}});
          break;
        case grpc::StatusCode::CANCELLED:
          // The run was stopped (the component stops, the transfer was
          // preempted): the record stays for a later run; nothing failed.
          log.debug("storage stream send cancelled", {{"err", status.error_message()}});
          break;
        default:
          log.error("storage stream send failed; unknown gRPC error",
                    {{"err", status.error_message()}, {"code", static_cast<int>(status.error_code())}});
      }
      if (status.error_code() == grpc::StatusCode::OUT_OF_RANGE) {
        delivered = true;
      } else {
        failure = StatusError(status);
      }
    } else if (call->answer.outcome() == "0" && call->answer.message() == "success") {
      if (log.enabled(logging::Severity::kTrace)) {
        log.trace("sent queued message", {{"batchProgress", fmt::format("{} of {}", call->number, in_batch)},
                                          {"outcome", call->answer.outcome()},
                                          {"outcome.msg", call->answer.message()}});
      }
      delivered = true;
    } else {
      log.debug("storage stream send failed: non-zero outcome from server",
                {{"outcome", call->answer.outcome()}, {"outcome.msg", call->answer.message()}});
      failure = Error("storage stream send failed: non-zero outcome from server");
    }
    const core::MutexLock lock(shared->mu);
    if (delivered) {
      shared->sent.push_back(call->key);
      shared->sentBytes += call->stored;
    } else if (failure && !shared->firstError) {
      shared->firstError = std::move(failure);
    }
    // The last touch of the call: once pending is 0 the run may free it.
    if (--shared->pending == 0) {
      shared->done.notify_all();
    }
  };
  for (auto& owned : calls) {
    DrainCall* call = owned.get();
    call->number = ++number;
    if (alone) {
      continue;  // made below, once the work done while calls are in flight is done
    }
    call->rpc.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    call->finished.Then([finished, call](bool /*ok*/) { finished(call); });
    call->reader = StubOf(stub_).PrepareAsyncdata(&call->rpc, call->record, batch->queue->cq());
    call->reader->StartCall();
    call->reader->Finish(&call->answer, &call->status, call->finished.tag());
  }
  // While the calls are in flight the batch before is deleted and freed and
  // the next batch is read: the records after this batch's last, within what
  // is left of the grant once this batch has gone. It is used only when this
  // batch goes through whole.
  behind.spent.reset();
  auto deferred = deleteSent(behind.delivered);
  std::shared_ptr<Fetched> next;
  if (deferred && batch->cut && !ctx.done()) {
    std::uint64_t held = tally.bytes;
    for (const auto& call : calls) {
      held += call->stored;
    }
    if (auto fetched = fetchBatch(batch->last, static_cast<std::size_t>(settings_.batchSize), limit, held); fetched) {
      next = *std::move(fetched);
      prepare(*next);
    }
  }
  {
    // The end of the run's context cancels the calls in flight.
    auto cancel = ctx.on_cancel([&] {
      for (auto& call : calls) {
        call->rpc.TryCancel();
      }
    });
    if (alone) {
      for (auto& owned : calls) {
        DrainCall* call = owned.get();
        if (ctx.done()) {
          // Stopped between calls: the record stays for a later run.
          call->status = grpc::Status(grpc::StatusCode::CANCELLED, "the run was stopped");
        } else {
          call->rpc.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
          call->status = StubOf(stub_).data(&call->rpc, call->record, &call->answer);
        }
        finished(call);
      }
    }
    core::UniqueLock lock(shared->mu);
    lock.Wait(shared->done, [&]() TARVO_REQUIRES(shared->mu) { return shared->pending == 0; });
  }
  std::vector<std::string> sent;
  std::uint64_t sent_bytes = 0;
  std::optional<Error> first_error;
  {
    const core::MutexLock lock(shared->mu);
    sent = std::move(shared->sent);
    sent_bytes = shared->sentBytes;
    first_error = std::move(shared->firstError);
  }

  tally.records += sent.size() - undecodable.size();
  tally.bytes += sent_bytes;
  if (!deferred) {
    // The store cannot delete: what this batch delivered waits with the
    // batch before, and nothing more goes.
    (void)deleteSent(sent);
    return incomplete(deferred);
  }
  if (!calls.empty()) {
    tally.report = true;
  }
  const bool go_on = !calls.empty() && !first_error && !ctx.done() && next != nullptr &&
                     !(next->calls.empty() && next->undecodable.empty());
  if (go_on) {
    // Deleted and freed while the next batch is in flight.
    behind.delivered = std::move(sent);
    behind.spent = std::move(batch);
    return {{tmgr::TransferRunResult::Incomplete(), Ok()}, true, std::move(next)};
  }
  if (auto deleted = deleteSent(sent); !deleted) {
    return incomplete(deleted);
  }
  if (calls.empty()) {
    // Only records that did not decode: the run goes on behind them.
    return {{tmgr::TransferRunResult::Incomplete(), Ok()}, true, nullptr};
  }
  auto left = count();
  if (!left) {
    log.error("could not count remaining queue", {{"err", left.error()}});
    return incomplete(Fail(std::move(left.error())));
  }
  if (*left == 0) {
    return {{tmgr::TransferRunResult::Complete(), Ok()}, false, nullptr};
  }
  if (first_error) {
    return incomplete(Fail(std::move(*first_error)));
  }
  if (ctx.done()) {
    // Calls cancelled by the end of the run left their records: not more.
    wake();
    return incomplete(Ok());
  }
  // Records stored after the next batch was read (or none was): the next
  // batch is read from the start.
  return {{tmgr::TransferRunResult::Incomplete(), Ok()}, true, nullptr};
}

void SafeSender::reportProgress(const tmgr::TransferProgressFn& progress, const RunTally& tally) {
  if (!progress || !tally.report) {
    return;
  }
  // Once per run: adding up what is left reads every stored record.
  std::size_t left = 0;
  std::uint64_t left_bytes = 0;
  auto counted = db_->View([&](kvstore::Tx& tx) -> Status {
    auto n = tx.Len();
    if (!n) {
      return Fail(std::move(n.error()));
    }
    left = *n;
    Status result = Ok();
    auto iterated = tx.Ascend([&](const std::string& key) {
      auto length = tx.Length(key);
      if (!length) {
        result = Fail(std::move(length.error()));
        return false;
      }
      left_bytes += *length;
      return true;
    });
    return iterated ? result : iterated;
  });
  if (!counted) {
    deps_.log.error("could not count remaining queue", {{"err", counted.error()}});
    return;
  }
  progress(tmgr::TransferProgress()
               .WithBytesTransferred(tally.bytes)
               .WithBytesRemaining(left_bytes)
               .WithMessage(fmt::format("sent {} messages; {} queued", tally.records, left)));
}

void SetPipelineChannelArguments(grpc::ChannelArguments& args) {
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetMaxReceiveMessageSize(static_cast<int>(kMaxRecordBytes));
  args.SetMaxSendMessageSize(static_cast<int>(kMaxRecordBytes));
}

}  // namespace tarvo::kinds::persistent_sender
