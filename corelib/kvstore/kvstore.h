// A small embedded key-value store kept in one file.
//
// The file is an append-only log of records in the form of the Redis
// serialization protocol: each record is an array of bulk strings ("*" and
// the element count, then per element "$", its length, CR LF, the bytes and
// CR LF). A stored item is the record "set" key value, with "ex" and the
// whole seconds it had left when the record was written for an item that
// expires; a deletion is "del" key. Opening a file replays its records in
// order; an expiring item expires at the file's last modification time plus
// its seconds, and one whose expiry has passed is not loaded. Compaction
// rewrites the live items into name + ".tmp" and renames it over the file.
//
//   auto store = kvstore::Store::Open(path, {.sync = kvstore::SyncPolicy::Always});
//   (*store)->Update([](kvstore::Tx& tx) { return tx.Set("k", "v", 30s); });
//   (*store)->View([](kvstore::Tx& tx) -> Status {
//     return tx.Ascend([&](std::string_view key) { ...; return true; });
//   });
//
// Crash story:
//   - A read-write transaction's records are written to the file (one write
//     of the whole batch) before Update returns, so a killed process loses
//     nothing that was committed; with SyncPolicy::Always they are also
//     flushed (fdatasync) before Update returns, which is the only guard
//     against power loss.
//   - A write that fails (a full disk) is cut off again (the file is
//     truncated to its size before the commit) and the transaction fails;
//     when even that is impossible the store refuses further writes.
//   - A record cut short at the end of the file (the process died in the
//     middle of a write) is truncated away at the next open, with a warning.
//     A torn tail is a prefix of one record: when records of the store go
//     on after the short record (read past its whole elements, by its own
//     lengths, so that record-looking bytes of a value do not count unless
//     whole records follow them), the bytes were damaged in the middle and
//     the open fails with ErrDamaged (logged at error level) instead of
//     cutting what follows. Any other malformed record fails the open the
//     same way: the file is left as it is, for the caller to move aside.
//   - Headroom: a transaction that sets items is refused with ErrNoSpace
//     (nothing of it is written) when the file system would be left with
//     less free space than one compaction of the live items needs plus
//     Config::reserveBytes. Deleting every live item appends less than the
//     items take, so deletes, and a compaction after them, still fit when
//     new writes are refused; transactions that only delete are never
//     refused. The reserve covers this store only: stores that share a file
//     system each keep their own.
//   - Compaction writes and flushes the temporary file before the rename, and
//     flushes the directory after it; a crash leaves the old file or the new
//     one whole, and a leftover temporary is removed at the next open.
//
// Memory holds the keys with their value's offset, length and expiry only;
// values are read back from the file. The file is locked (flock) while open,
// so a second store on the same file, in this process or another, fails.
//
// Transactions: one read-write transaction at a time, read-only ones beside
// each other. Keys iterate in byte order, both ways; an expired item that
// the background pass has not yet removed still iterates and counts in Len,
// but Get reports it not found. A transaction must not change keys while it
// iterates over them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/clock.h"
#include "corelib/core/error.h"
#include "corelib/logging/logging.h"

namespace tarvo::kvstore {

extern const ErrorKind ErrNotFound;        // "not found"
extern const ErrorKind ErrDatabaseClosed;  // "database closed"
extern const ErrorKind ErrTxClosed;        // "tx closed"
extern const ErrorKind ErrTxNotWritable;   // "tx not writable"
extern const ErrorKind ErrDamaged;         // "damaged store file"
extern const ErrorKind ErrInUse;           // "store file is in use"
extern const ErrorKind ErrWrite;           // "failed to write store file"
// A write refused to keep room for deletes and a compaction (see Headroom
// above); nothing was written. Callers count it as a dropped write.
extern const ErrorKind ErrNoSpace;  // "store file system is nearly full"

enum class SyncPolicy {
  Never,        // the operating system flushes when it likes
  EverySecond,  // the background pass flushes once a second
  Always,       // every commit is flushed before it returns
};

using Clock = core::WallClock;

class Tx;

struct Config {
  SyncPolicy sync = SyncPolicy::Always;
  // Automatic compaction, checked once a second: when the file is larger
  // than autoShrinkMinSize and its dead bytes (records of items that were
  // replaced, deleted or expired, and the deletions themselves) are at
  // least autoShrinkPercentage % of its live bytes; so a file that only
  // grew with live items is never rewritten, and with 0 % any dead byte
  // above the minimum size is reclaimed. A compaction is also due, whatever
  // the size, when a write was refused with ErrNoSpace since the last one
  // and there are dead bytes to reclaim.
  bool autoShrinkDisabled = false;
  int autoShrinkPercentage = 100;
  std::int64_t autoShrinkMinSize = 32 * 1024 * 1024;
  // Free space kept on the file's file system beyond what one compaction
  // needs before writes that set items are refused (ErrNoSpace).
  std::int64_t reserveBytes = 64 * 1024;
  // Runs for each expired item inside the background pass's read-write
  // transaction; the item is deleted afterwards if the hook has not done so.
  std::function<void(Tx& tx, const std::string& key)> onExpired;
};

struct Options {
  Config config;
  // Warnings of the replay (a torn last record) and failures of the
  // background pass.
  logging::Logger log;
  // Whether the background pass (expiry, automatic compaction, the flush of
  // SyncPolicy::EverySecond) runs once a second. A tick that finds nothing
  // for it to do (BackgroundPassDue) starts nothing; a pass runs on a task
  // started for it, so an idle store holds no thread.
  bool background = true;
};

// The index entry of one live item.
struct Entry {
  std::uint64_t offset = 0;  // of the value's bytes in the file
  std::uint64_t length = 0;
  std::optional<Clock::time_point> expires;
  std::uint64_t record = 0;  // the length of the item's whole "set" record
};

// The outcome of replaying a file's bytes.
struct Replayed {
  std::map<std::string, Entry, std::less<>> index;
  // The end of the last whole record; the file's size when nothing is torn.
  std::uint64_t goodEnd = 0;
  // Whether the bytes end in a record cut short (or in zero bytes), which
  // goodEnd leaves out.
  bool torn = false;
};

// Replays the records of a file's content whose last modification was at
// mtime; items expired at now are left out. Fails with ErrDamaged for a
// malformed record that is not a torn tail: a record cut short is a torn
// tail only when no record begins after it.
Result<Replayed> Replay(std::string_view bytes, Clock::time_point mtime, Clock::time_point now);

// The record of a "set" (with "ex" and the seconds when ttl is given) and of
// a "del"; value_offset is set to the value's offset within the record.
std::string SetRecord(std::string_view key, std::string_view value, std::optional<std::int64_t> ex_seconds,
                      std::uint64_t* value_offset = nullptr);
std::string DelRecord(std::string_view key);

class Store;

// A transaction, valid only inside the callback of View or Update.
class Tx {
 public:
  // The value of key; ErrNotFound when there is none or it has expired.
  Result<std::string> Get(std::string_view key);
  // The length of key's value, from the index (the value is not read);
  // ErrNotFound as for Get.
  Result<std::uint64_t> Length(std::string_view key);
  // The bytes key's record takes in the file (its framing, key and value:
  // the unit of LiveBytes), from the index; ErrNotFound as for Get.
  Result<std::uint64_t> RecordBytes(std::string_view key);
  // Sets key to value, expiring after ttl when given (a ttl at or below zero
  // gives an item that has already expired; a ttl longer than about a
  // hundred years is cut to that). Read-write transactions only.
  Status Set(std::string key, std::string value, std::optional<std::chrono::nanoseconds> ttl = std::nullopt);
  // ErrNotFound when the key is not there (expired items are there until the
  // background pass removes them).
  Status Delete(std::string_view key);
  // The number of items, expired ones not yet removed included.
  Result<std::size_t> Len();
  // Calls fn with every key in ascending (Ascend) or descending (Descend)
  // byte order until it returns false.
  Status Ascend(const std::function<bool(const std::string& key)>& fn);
  Status Descend(const std::function<bool(const std::string& key)>& fn);

 private:
  friend class Store;
  Tx(Store& store, bool writable) : store_(store), writable_(writable) {}
  Status Usable(bool write) const;
  // The index entry of a key that is there and has not expired.
  Result<const Entry*> live(std::string_view key);

  Store& store_;
  bool writable_;
  bool closed_ = false;
  // Read-write: the records to append at commit, the values set (not yet
  // in the file) and each touched key's entry before the transaction.
  std::string records_;
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<std::pair<std::string, std::optional<Entry>>> undo_;
  std::vector<std::pair<std::string, std::uint64_t>> placed_;  // key, value offset within records_
};

class Store {
 public:
  // Opens the file at path, creating it when it does not exist, and replays
  // it. A torn last record is truncated (with a warning); a damaged file
  // fails with ErrDamaged and is left as it is; a file another store holds
  // fails with ErrInUse. Only a regular file is opened: a symbolic link at
  // path (never followed), a FIFO, a device or a directory fails the open.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, Options options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Status View(const std::function<Status(Tx&)>& fn);
  // Commits when fn succeeds; otherwise nothing of it stays.
  Status Update(const std::function<Status(Tx&)>& fn);
  // Rewrites the file with one "set" per live item. A full copy is written
  // whatever the dead bytes: prefer CompactIfWorthwhile for periodic checks.
  Status Shrink();
  // Compacts only when it reclaims a real share of the file: by the rule of
  // automatic compaction (Config, even when it is disabled), or after a
  // write was refused with ErrNoSpace and there are dead bytes. Returns
  // whether the file was rewritten; with nothing to reclaim nothing is
  // written. A periodic purge calls this each tick, and Shrink only after it
  // deleted items itself.
  Result<bool> CompactIfWorthwhile();
  // Bytes of the file that a compaction would reclaim (replaced, deleted and
  // expired-and-removed items' records and the deletions), and the bytes of
  // the live items' records; DeadBytes() + LiveBytes() == FileSize().
  std::uint64_t DeadBytes();
  std::uint64_t LiveBytes();
  // Flushes (fdatasync) everything committed before the call. The flush runs
  // outside the transactions' lock, so that views and commits go on while it
  // lasts; commits made meanwhile may be flushed by it or not. For a store
  // not flushed per commit that must make some commits durable: a commit
  // is safe from power loss once a Flush begun after it returns Ok. Fails
  // with ErrWrite when the flush fails, ErrDatabaseClosed once closed.
  Status Flush();
  // Stops the background pass and closes the file; later calls fail with
  // ErrDatabaseClosed. A second Close fails the same way.
  Status Close();
  Status SetConfig(Config config);
  Result<Config> ReadConfig();
  // The file's size as the store wrote it.
  std::uint64_t FileSize();
  const std::string& Path() const { return path_; }

  // One background pass now: remove expired items, compact when due, flush
  // for SyncPolicy::EverySecond. The background task calls it every second
  // when BackgroundPassDue.
  void RunBackgroundPass();
  // Whether a background pass would find something to do now: an expired
  // item, a compaction due by the rule of automatic compaction (unless it is
  // disabled), or commits not yet flushed under SyncPolicy::EverySecond.
  // Read without the transactions' lock, so that it never waits for a
  // writer: the timer thread asks it every second.
  bool BackgroundPassDue() const;

 private:
  friend class Tx;
  struct State;
  explicit Store(std::string path);
  // Deletes the expired items in one read-write transaction, each after the
  // expiry hook.
  Status removeExpired();

  std::string path_;
  std::unique_ptr<State> state_;
};

}  // namespace tarvo::kvstore
