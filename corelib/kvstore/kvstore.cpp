#include "corelib/kvstore/kvstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/fsync/fsync.h"
#include "corelib/strings/strings.h"

namespace tarvo::kvstore {

const ErrorKind ErrNotFound("not found");
const ErrorKind ErrDatabaseClosed("database closed");
const ErrorKind ErrTxClosed("tx closed");
const ErrorKind ErrTxNotWritable("tx not writable");
const ErrorKind ErrDamaged("damaged store file");
const ErrorKind ErrInUse("store file is in use");
const ErrorKind ErrWrite("failed to write store file");
const ErrorKind ErrNoSpace("store file system is nearly full");

namespace {

constexpr std::uint64_t kPending = std::numeric_limits<std::uint64_t>::max();
// Longer expiries are capped: a time point must stay representable.
constexpr std::int64_t kMaxExSeconds = std::int64_t{100} * 365 * 24 * 3600;
constexpr std::size_t kMaxElements = 8;
constexpr std::size_t kMaxDigits = 18;  // 18 decimal digits always fit in 64 bits
constexpr std::size_t kCompactionBuffer = 1 << 20;
// No item expires (the background pass's due time of expiry).
constexpr Clock::rep kNoExpiry = std::numeric_limits<Clock::rep>::max();

Error Errno(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

void AppendBulk(std::string& out, std::string_view bytes) {
  out += '$';
  out += std::to_string(bytes.size());
  out += "\r\n";
  out += bytes;
  out += "\r\n";
}

// Whole seconds of ttl, rounded up; zero for a ttl at or below zero.
std::int64_t ExSeconds(std::chrono::nanoseconds ttl) {
  if (ttl <= std::chrono::nanoseconds::zero()) {
    return 0;
  }
  auto secs = std::chrono::ceil<std::chrono::seconds>(ttl).count();
  return std::min<std::int64_t>(secs, kMaxExSeconds);
}

// The expiry of an item set now with ttl. The ttl is cut to the longest
// expiry a record can carry, so that the time point never overflows (a ttl
// of millions of hours from a subscription would otherwise wrap around into
// the past and the item would be taken for expired).
Clock::time_point ExpiryAfter(Clock::time_point now, std::chrono::nanoseconds ttl) {
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(kMaxExSeconds));
  if (ttl > kMax) {
    ttl = kMax;
  }
  return now + std::chrono::duration_cast<Clock::duration>(ttl);
}

bool AllZero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

// Whether text equals lower, ignoring the case of its letters (lower is lower-case).
bool EqualsLower(std::string_view text, std::string_view lower) { return strings::EqualFold(text, lower); }

// A parser over one record. Each step reports kOk, kShort (the bytes ran out:
// a torn tail) or kBad (a malformed record).
enum class Step { kOk, kShort, kBad };

struct Cursor {
  std::string_view bytes;
  std::size_t pos = 0;

  // A decimal number up to CR LF, after the type byte.
  Step Number(char type, std::int64_t& value, bool allow_sign) {
    if (pos >= bytes.size()) {
      return Step::kShort;
    }
    if (bytes[pos] != type) {
      return Step::kBad;
    }
    ++pos;
    return Digits(value, allow_sign, true);
  }

  Step Digits(std::int64_t& value, bool allow_sign, bool need_crlf) {
    bool negative = false;
    if (allow_sign && pos < bytes.size() && bytes[pos] == '-') {
      negative = true;
      ++pos;
    }
    std::size_t start = pos;
    std::int64_t v = 0;
    while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9') {
      if (pos - start >= kMaxDigits) {
        return Step::kBad;
      }
      v = v * 10 + (bytes[pos] - '0');
      ++pos;
    }
    if (pos >= bytes.size()) {
      return Step::kShort;
    }
    if (pos == start) {
      return Step::kBad;
    }
    value = negative ? -v : v;
    return need_crlf ? CRLF() : Step::kOk;
  }

  Step CRLF() {
    if (pos >= bytes.size()) {
      return Step::kShort;
    }
    if (bytes[pos] != '\r') {
      return Step::kBad;
    }
    if (pos + 1 >= bytes.size()) {
      return Step::kShort;
    }
    if (bytes[pos + 1] != '\n') {
      return Step::kBad;
    }
    pos += 2;
    return Step::kOk;
  }

  // One bulk string; offset is where its bytes begin.
  Step Bulk(std::string_view& out, std::size_t& offset) {
    std::int64_t length = 0;
    if (Step s = Number('$', length, false); s != Step::kOk) {
      return s;
    }
    const std::size_t left = bytes.size() - pos;
    if (static_cast<std::uint64_t>(length) > left) {
      return Step::kShort;
    }
    offset = pos;
    out = bytes.substr(pos, static_cast<std::size_t>(length));
    pos += static_cast<std::size_t>(length);
    return CRLF();
  }
};

// Where the whole record of the store's own that begins at pos ends: kOk
// with end set, kShort when the bytes run out inside it, kBad when it is no
// such record.
Step WholeRecordAt(std::string_view bytes, std::size_t pos, std::size_t& end) {
  Cursor cur{bytes, pos};
  std::int64_t count = 0;
  if (Step s = cur.Number('*', count, false); s != Step::kOk) {
    return s;
  }
  if (count < 2 || static_cast<std::size_t>(count) > kMaxElements) {
    return Step::kBad;
  }
  std::string_view elements[kMaxElements];
  for (std::int64_t i = 0; i < count; ++i) {
    std::size_t offset = 0;
    if (Step s = cur.Bulk(elements[i], offset); s != Step::kOk) {
      return s;
    }
  }
  const bool set = EqualsLower(elements[0], "set") && (count == 3 || (count == 5 && EqualsLower(elements[3], "ex")));
  if (!set && !(EqualsLower(elements[0], "del") && count == 2)) {
    return Step::kBad;
  }
  end = cur.pos;
  return Step::kOk;
}

// Whether the store's own records go on from pos: at least one whole record,
// and after the whole ones the end of the bytes, zero bytes (a tail the file
// system left) or a record cut short (the file's own torn tail). Positions
// found to start no such run are kept in dead, so that record-looking bytes
// are followed once however many candidates lead to them.
bool RecordsGoOnFrom(std::string_view bytes, std::size_t pos, std::unordered_set<std::size_t>& dead) {
  std::vector<std::size_t> seen;
  bool whole = false;
  for (;;) {
    if (dead.contains(pos)) {
      break;
    }
    if (whole && (pos == bytes.size() || AllZero(bytes.substr(pos)))) {
      return true;
    }
    seen.push_back(pos);
    std::size_t end = 0;
    const Step s = WholeRecordAt(bytes, pos, end);
    if (s == Step::kShort && whole) {
      return true;
    }
    if (s != Step::kOk) {
      break;
    }
    whole = true;
    pos = end;
  }
  dead.insert(seen.begin(), seen.end());
  return false;
}

// Whether records of the store's own follow inside the record cut short that
// starts at start. A torn tail is a prefix of the one record the process was
// writing when it died, so nothing of the store's own follows it; records
// that go on after it mean that a length in the middle was damaged, and the
// bytes are no tear.
//
// Values are the callers' encodings and may hold bytes that read as records.
// Parsed by its own declared lengths, the cut record has whole elements,
// each ended by its CR LF, and then the one element that runs past the end:
// bytes inside a whole element belong to it (a damaged length would not
// have ended on a CR LF, or at the end of the file), so only what comes
// after them is searched.
// There, a record-looking line counts only when records go on from it (see
// RecordsGoOnFrom): the value's own bytes after such a line rarely do.
bool RecordFollows(std::string_view bytes, std::size_t start) {
  Cursor cur{bytes, start};
  std::int64_t count = 0;
  std::size_t from = start;
  if (cur.Number('*', count, false) == Step::kOk) {
    for (std::int64_t i = 0; i < count; ++i) {
      from = cur.pos;
      std::string_view element;
      std::size_t offset = 0;
      if (cur.Bulk(element, offset) != Step::kOk) {
        // An element whose bytes are all there and only its CR LF is cut
        // is whole too.
        Cursor length{bytes, from};
        std::int64_t n = 0;
        if (length.Number('$', n, false) == Step::kOk && static_cast<std::uint64_t>(n) <= bytes.size() - length.pos) {
          from = length.pos + static_cast<std::size_t>(n);
        }
        break;
      }
    }
  }
  std::unordered_set<std::size_t> dead;
  for (std::size_t at = from;;) {
    at = bytes.find("\r\n*", at);
    if (at == std::string_view::npos) {
      return false;
    }
    at += 2;
    if (RecordsGoOnFrom(bytes, at, dead)) {
      return true;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and replay

std::string SetRecord(std::string_view key, std::string_view value, std::optional<std::int64_t> ex_seconds,
                      std::uint64_t* value_offset) {
  std::string out;
  out.reserve(key.size() + value.size() + 48);
  out += ex_seconds ? "*5\r\n" : "*3\r\n";
  AppendBulk(out, "set");
  AppendBulk(out, key);
  out += '$';
  out += std::to_string(value.size());
  out += "\r\n";
  if (value_offset != nullptr) {
    *value_offset = out.size();
  }
  out += value;
  out += "\r\n";
  if (ex_seconds) {
    AppendBulk(out, "ex");
    AppendBulk(out, std::to_string(*ex_seconds));
  }
  return out;
}

std::string DelRecord(std::string_view key) {
  std::string out = "*2\r\n";
  AppendBulk(out, "del");
  AppendBulk(out, key);
  return out;
}

Result<Replayed> Replay(std::string_view bytes, Clock::time_point mtime, Clock::time_point now) {
  Replayed out;
  Cursor cur{bytes, 0};
  while (cur.pos < bytes.size()) {
    const std::size_t start = cur.pos;
    // Whether what is left from this record on is a torn tail; any other
    // malformed record means the file is damaged.
    const auto stop = [&](Step s) -> Result<Replayed> {
      if (AllZero(bytes.substr(start))) {
        out.goodEnd = start;
        out.torn = true;
        return std::move(out);
      }
      if (s == Step::kShort) {
        if (!RecordFollows(bytes, start)) {
          out.goodEnd = start;
          out.torn = true;
          return std::move(out);
        }
        return Fail(Error(ErrDamaged, fmt::format("record at offset {} is cut short but {} bytes of records follow it",
                                                  start, bytes.size() - start)));
      }
      return Fail(Error(ErrDamaged, "malformed record at offset " + std::to_string(start)));
    };
    std::int64_t count = 0;
    if (Step s = cur.Number('*', count, false); s != Step::kOk) {
      return stop(s);
    }
    if (count < 1 || static_cast<std::size_t>(count) > kMaxElements) {
      return stop(Step::kBad);
    }
    std::string_view elements[kMaxElements];
    std::size_t offsets[kMaxElements] = {};
    for (std::int64_t i = 0; i < count; ++i) {
      if (Step s = cur.Bulk(elements[i], offsets[i]); s != Step::kOk) {
        return stop(s);
      }
    }
    const std::string_view command = elements[0];
    if (EqualsLower(command, "set") && (count == 3 || count == 5)) {
      Entry entry{offsets[2], elements[2].size(), std::nullopt, cur.pos - start};
      if (count == 5) {
        if (!EqualsLower(elements[3], "ex")) {
          return stop(Step::kBad);
        }
        Cursor secs{elements[4], 0};
        std::int64_t seconds = 0;
        std::string text(elements[4]);
        text += "\r\n";
        secs.bytes = text;
        if (secs.Digits(seconds, true, true) != Step::kOk || secs.pos != text.size()) {
          return stop(Step::kBad);
        }
        seconds = std::clamp<std::int64_t>(seconds, -kMaxExSeconds, kMaxExSeconds);
        entry.expires = mtime + std::chrono::seconds(seconds);
      }
      std::string key(elements[1]);
      if (entry.expires && *entry.expires <= now) {
        out.index.erase(key);
      } else {
        out.index.insert_or_assign(std::move(key), entry);
      }
    } else if (EqualsLower(command, "del") && count == 2) {
      auto it = out.index.find(elements[1]);
      if (it != out.index.end()) {
        out.index.erase(it);
      }
    } else {
      return stop(Step::kBad);
    }
  }
  out.goodEnd = bytes.size();
  return out;
}

// ---------------------------------------------------------------------------
// Store state

struct Store::State {
  // Set by Open before the store is shared; options.config changes under
  // configMu (ConfigCopy, SetConfig).
  Options options;
  core::SharedMutex mu;  // transactions: shared for View, exclusive for Update
  core::Mutex configMu;
  int fd TARVO_GUARDED_BY(mu) = -1;
  bool closed TARVO_GUARDED_BY(mu) = false;
  // A failed write could not be cut off again: the file's tail is unknown.
  bool broken TARVO_GUARDED_BY(mu) = false;
  bool dirty TARVO_GUARDED_BY(mu) = false;  // written since the last flush (SyncPolicy::EverySecond)
  std::uint64_t size TARVO_GUARDED_BY(mu) = 0;
  // The bytes of the live items' records; the rest of the file is dead.
  std::uint64_t liveBytes TARVO_GUARDED_BY(mu) = 0;
  // A write was refused for lack of space since the last compaction.
  bool refusedForSpace TARVO_GUARDED_BY(mu) = false;
  // The dead bytes when a compaction last failed (0 after one succeeded): a
  // failed compaction (the disk still too full) is tried again only once
  // more was deleted, not once a second.
  std::uint64_t deadAtFailedCompaction TARVO_GUARDED_BY(mu) = 0;
  std::map<std::string, Entry, std::less<>> index TARVO_GUARDED_BY(mu);
  // The expiring items by expiry; the views point at the index's keys.
  std::set<std::pair<Clock::time_point, std::string_view>> expiries TARVO_GUARDED_BY(mu);
  // What the background pass would find to do, as of the last change of the
  // state above (PublishDue): read by BackgroundPassDue without mu, which a
  // slow commit or compaction may hold for long.
  std::atomic<bool> flushDue{false};
  std::atomic<bool> compactionDue{false};
  std::atomic<Clock::rep> firstExpiry{kNoExpiry};  // of the earliest expiring item
  std::unique_ptr<core::PeriodicTask> background;

  void Put(const std::string& key, const Entry& entry) TARVO_REQUIRES(mu) {
    auto it = index.find(key);
    if (it != index.end()) {
      if (it->second.expires) {
        expiries.erase({*it->second.expires, std::string_view(it->first)});
      }
      liveBytes -= it->second.record;
      it->second = entry;
    } else {
      it = index.emplace(key, entry).first;
    }
    liveBytes += entry.record;
    if (entry.expires) {
      expiries.insert({*entry.expires, std::string_view(it->first)});
    }
  }

  void Erase(std::string_view key) TARVO_REQUIRES(mu) {
    auto it = index.find(key);
    if (it == index.end()) {
      return;
    }
    if (it->second.expires) {
      expiries.erase({*it->second.expires, std::string_view(it->first)});
    }
    liveBytes -= it->second.record;
    index.erase(it);
  }

  void Rebuild(std::map<std::string, Entry, std::less<>> fresh) TARVO_REQUIRES(mu) {
    index = std::move(fresh);
    expiries.clear();
    liveBytes = 0;
    for (const auto& [key, entry] : index) {
      liveBytes += entry.record;
      if (entry.expires) {
        expiries.insert({*entry.expires, std::string_view(key)});
      }
    }
  }

  Result<std::string> ReadValue(const Entry& entry, const std::string& path) const TARVO_REQUIRES_SHARED(mu) {
    std::string value(entry.length, '\0');
    std::size_t done = 0;
    while (done < entry.length) {
      ssize_t n = ::pread(fd, value.data() + done, entry.length - done, static_cast<off_t>(entry.offset + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return Fail(n < 0 ? Errno("failed to read", path, errno)
                          : Error("failed to read " + path + ": unexpected end"));
      }
      done += static_cast<std::size_t>(n);
    }
    return value;
  }

  Config ConfigCopy() {
    const core::MutexLock lock(configMu);
    return options.config;
  }

  std::uint64_t DeadBytes() const TARVO_REQUIRES_SHARED(mu) { return size > liveBytes ? size - liveBytes : 0; }

  // Whether a compaction reclaims a real share of the file (see Config).
  bool CompactionWorthwhile(const Config& config) const TARVO_REQUIRES_SHARED(mu) {
    const std::uint64_t dead = DeadBytes();
    if (dead == 0 || dead <= deadAtFailedCompaction) {
      return false;
    }
    if (refusedForSpace) {
      return true;
    }
    return static_cast<std::int64_t>(size) > config.autoShrinkMinSize &&
           dead * 100 >= liveBytes * static_cast<std::uint64_t>(std::max(0, config.autoShrinkPercentage));
  }

  // Brings the background pass's due flags up to date with the state and
  // config. Called, after every change of what they are made of, with mu
  // held exclusively or (SetConfig) shared together with configMu, so that
  // two callers never race.
  void PublishDue(const Config& config) TARVO_REQUIRES_SHARED(mu) {
    flushDue.store(!closed && dirty && config.sync == SyncPolicy::EverySecond);
    compactionDue.store(!closed && !config.autoShrinkDisabled && CompactionWorthwhile(config));
    firstExpiry.store(closed || expiries.empty() ? kNoExpiry : expiries.begin()->first.time_since_epoch().count());
  }
};

namespace {

Status WriteAll(int fd, std::string_view bytes, std::uint64_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Fail(Error(ErrWrite, std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

// Flushes the directory holding the file at path.
Status SyncDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  return fsync::SyncDirectory(slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Transactions

Status Tx::Usable(bool write) const {
  // A transaction runs inside View (mu shared) or Update (exclusive).
  store_.state_->mu.AssertReaderHeld();
  if (closed_) {
    return Fail(ErrTxClosed);
  }
  if (store_.state_->closed) {
    return Fail(ErrDatabaseClosed);
  }
  if (write && !writable_) {
    return Fail(ErrTxNotWritable);
  }
  return Ok();
}

Result<const Entry*> Tx::live(std::string_view key) {
  if (auto ok = Usable(false); !ok) {
    return Fail(std::move(ok.error()));
  }
  auto& st = *store_.state_;
  st.mu.AssertReaderHeld();
  auto it = st.index.find(key);
  if (it == st.index.end() || (it->second.expires && *it->second.expires <= Clock::now())) {
    return Fail(ErrNotFound);
  }
  return &it->second;
}

Result<std::string> Tx::Get(std::string_view key) {
  auto entry = live(key);
  if (!entry) {
    return Fail(std::move(entry.error()));
  }
  if ((*entry)->offset == kPending) {
    auto pending = values_.find(key);
    if (pending == values_.end()) {
      return Fail(ErrNotFound);
    }
    return pending->second;
  }
  store_.state_->mu.AssertReaderHeld();
  return store_.state_->ReadValue(**entry, store_.path_);
}

Result<std::uint64_t> Tx::Length(std::string_view key) {
  auto entry = live(key);
  if (!entry) {
    return Fail(std::move(entry.error()));
  }
  return (*entry)->length;
}

Result<std::uint64_t> Tx::RecordBytes(std::string_view key) {
  auto entry = live(key);
  if (!entry) {
    return Fail(std::move(entry.error()));
  }
  return (*entry)->record;
}

Status Tx::Set(std::string key, std::string value, std::optional<std::chrono::nanoseconds> ttl) {
  if (auto ok = Usable(true); !ok) {
    return ok;
  }
  auto& st = *store_.state_;
  st.mu.AssertHeld();  // writable: inside Update
  auto it = st.index.find(key);
  undo_.emplace_back(key, it == st.index.end() ? std::nullopt : std::optional<Entry>(it->second));
  std::optional<std::int64_t> ex;
  Entry entry{kPending, value.size(), std::nullopt};
  if (ttl) {
    ex = ExSeconds(*ttl);
    entry.expires = ExpiryAfter(Clock::now(), *ttl);
  }
  std::uint64_t value_at = 0;
  const std::uint64_t record_at = records_.size();
  records_ += SetRecord(key, value, ex, &value_at);
  entry.record = records_.size() - record_at;
  placed_.emplace_back(key, record_at + value_at);
  st.Put(key, entry);
  values_.insert_or_assign(std::move(key), std::move(value));
  return Ok();
}

Status Tx::Delete(std::string_view key) {
  if (auto ok = Usable(true); !ok) {
    return ok;
  }
  auto& st = *store_.state_;
  st.mu.AssertHeld();  // writable: inside Update
  auto it = st.index.find(key);
  if (it == st.index.end()) {
    return Fail(ErrNotFound);
  }
  undo_.emplace_back(std::string(key), it->second);
  records_ += DelRecord(key);
  st.Erase(key);
  if (auto pending = values_.find(key); pending != values_.end()) {
    values_.erase(pending);
  }
  return Ok();
}

Result<std::size_t> Tx::Len() {
  if (auto ok = Usable(false); !ok) {
    return Fail(std::move(ok.error()));
  }
  store_.state_->mu.AssertReaderHeld();
  return store_.state_->index.size();
}

Status Tx::Ascend(const std::function<bool(const std::string& key)>& fn) {
  if (auto ok = Usable(false); !ok) {
    return ok;
  }
  store_.state_->mu.AssertReaderHeld();
  for (const auto& [key, entry] : store_.state_->index) {
    if (!fn(key)) {
      break;
    }
  }
  return Ok();
}

Status Tx::Descend(const std::function<bool(const std::string& key)>& fn) {
  if (auto ok = Usable(false); !ok) {
    return ok;
  }
  const auto& st = *store_.state_;
  st.mu.AssertReaderHeld();
  for (auto it = st.index.rbegin(); it != st.index.rend(); ++it) {
    if (!fn(it->first)) {
      break;
    }
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Store

Store::Store(std::string path) : path_(std::move(path)), state_(std::make_unique<State>()) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, Options options) {
  std::unique_ptr<Store> store(new Store(path));
  auto& st = *store->state_;
  st.options = std::move(options);
  // Nobody else sees the store yet; held for the analysis' sake (and for
  // the background pass, which first runs a second after it starts).
  core::WriterLock opening(st.mu);

  // Lock the file that is at the path now: a compaction elsewhere may have
  // replaced it between our open and our lock. Only a regular file of its
  // own is the store's: a link there is not followed (it could make the
  // store write into any file the process may write), and a FIFO or a
  // device is refused (opened without blocking, so that neither hangs the
  // open).
  struct stat info {};
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0660);
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP) {
        return Fail(Error("failed to open " + path + ": it is a symbolic link, not a store file"));
      }
      return Fail(Errno("failed to open", path, err));
    }
    struct stat at_fd {};
    const bool seen = ::fstat(fd, &at_fd) == 0;
    if (!seen || !S_ISREG(at_fd.st_mode) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(fd);
      if (seen && !S_ISREG(at_fd.st_mode)) {
        return Fail(Error("failed to open " + path + ": it is not a regular file"));
      }
      return Fail(Errno("failed to open", path, err));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) {
        return Fail(Error(ErrInUse, path));
      }
      return Fail(Errno("failed to lock", path, err));
    }
    struct stat at_path {};
    if (::fstat(fd, &info) != 0 || ::lstat(path.c_str(), &at_path) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(Errno("failed to stat", path, err));
    }
    if (info.st_ino == at_path.st_ino && info.st_dev == at_path.st_dev) {
      st.fd = fd;
      break;
    }
    ::close(fd);
  }
  // A temporary left by a compaction that did not finish.
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    st.options.log.warn("failed to remove leftover compaction file", {{"path", tmp}, {"err", std::strerror(errno)}});
  }
  if (info.st_size == 0) {
    if (auto synced = SyncDirectory(path); !synced) {
      return Fail(std::move(synced.error()));
    }
  }

  const auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  const auto size = static_cast<std::size_t>(info.st_size);
  Result<Replayed> replayed = Replayed{};
  if (size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, st.fd, 0);
    if (map == MAP_FAILED) {
      return Fail(Errno("failed to map", path, errno));
    }
    replayed = Replay(std::string_view(static_cast<const char*>(map), size), mtime, Clock::now());
    ::munmap(map, size);
  }
  if (!replayed) {
    if (replayed.error().is(ErrDamaged)) {
      st.options.log.error("store file is damaged; it is left as it is", {{"path", path}, {"err", replayed.error()}});
    }
    return Fail(Error(path, replayed.error()));
  }
  if (replayed->torn) {
    st.options.log.warn("truncating torn record at the end of the store file",
                        {{"path", path}, {"offset", replayed->goodEnd}, {"size", size}});
    if (::ftruncate(st.fd, static_cast<off_t>(replayed->goodEnd)) != 0 || ::fdatasync(st.fd) != 0) {
      return Fail(Errno("failed to truncate", path, errno));
    }
  }
  st.size = replayed->goodEnd;
  st.Rebuild(std::move(replayed->index));
  st.PublishDue(st.ConfigCopy());

  if (st.options.background) {
    // Once a second, at the moments the process's other once-a-second work
    // shares (so that the due check costs the timer thread no wake of its
    // own); a tick with nothing due starts nothing, and one that comes while
    // a pass runs is skipped.
    Store* self = store.get();
    st.background = std::make_unique<core::PeriodicTask>(
        Context::Background(), "kvstore", std::chrono::seconds(1), [self](const Context&) { self->RunBackgroundPass(); },
        core::PeriodicTask::Options{.phase = core::Ticker::Phase::kShared,
                                    .due = [self] { return self->BackgroundPassDue(); }});
  }
  return store;
}

Status Store::View(const std::function<Status(Tx&)>& fn) {
  const core::ReaderLock lock(state_->mu);
  if (state_->closed) {
    return Fail(ErrDatabaseClosed);
  }
  Tx tx(*this, false);
  Status result = fn(tx);
  tx.closed_ = true;
  return result;
}

Status Store::Update(const std::function<Status(Tx&)>& fn) {
  auto& st = *state_;
  const core::WriterLock lock(st.mu);
  if (st.closed) {
    return Fail(ErrDatabaseClosed);
  }
  Tx tx(*this, true);
  Status result = fn(tx);
  tx.closed_ = true;
  const auto rollback = [&]() TARVO_REQUIRES(st.mu) {
    for (auto it = tx.undo_.rbegin(); it != tx.undo_.rend(); ++it) {
      if (it->second) {
        st.Put(it->first, *it->second);
      } else {
        st.Erase(it->first);
      }
    }
  };
  if (!result) {
    rollback();
    return result;
  }
  if (tx.records_.empty()) {
    return Ok();
  }
  const Config config = st.ConfigCopy();
  if (!tx.placed_.empty()) {
    // The live items after this transaction (the index holds them already)
    // must still fit into one compaction, beside the reserve, once its
    // records are written; see Headroom in the header.
    struct statvfs fs {};
    if (::fstatvfs(st.fd, &fs) == 0) {
      std::uint64_t free = 0;
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(fs.f_bavail), static_cast<std::uint64_t>(fs.f_frsize),
                                 &free)) {
        free = std::numeric_limits<std::uint64_t>::max();
      }
      const std::uint64_t need = tx.records_.size() + st.liveBytes +
                                 static_cast<std::uint64_t>(std::max<std::int64_t>(0, config.reserveBytes));
      if (free < need) {
        st.refusedForSpace = true;
        rollback();
        st.PublishDue(config);
        return Fail(Error(ErrNoSpace,
                          fmt::format("{}: {} bytes free, {} needed to keep room for a compaction", path_, free, need)));
      }
    }
  }
  Status written = st.broken ? Fail(Error(ErrWrite, "an earlier write could not be undone")) : Ok();
  if (written) {
    written = WriteAll(st.fd, tx.records_, st.size);
  }
  const SyncPolicy sync = config.sync;
  if (written && sync == SyncPolicy::Always && ::fdatasync(st.fd) != 0) {
    written = Fail(Error(ErrWrite, std::string("fdatasync: ") + std::strerror(errno)));
  }
  if (!written) {
    // Cut the partial batch off again, so that later records follow whole ones.
    if (!st.broken && ::ftruncate(st.fd, static_cast<off_t>(st.size)) != 0) {
      st.broken = true;
    }
    rollback();
    st.PublishDue(config);
    return Fail(Error(path_, written.error()));
  }
  // Each key set in the transaction now points at its value in the file (the
  // last placement of a key wins).
  const std::uint64_t base = st.size;
  for (const auto& [key, offset] : tx.placed_) {
    auto it = st.index.find(key);
    if (it != st.index.end() && tx.values_.contains(key)) {
      it->second.offset = base + offset;
    }
  }
  st.size += tx.records_.size();
  st.dirty = sync != SyncPolicy::Always;
  st.PublishDue(config);
  return Ok();
}

Status Store::removeExpired() {
  const auto config = state_->ConfigCopy();
  std::vector<std::string> expired;
  {
    const core::ReaderLock lock(state_->mu);
    if (state_->closed) {
      return Fail(ErrDatabaseClosed);
    }
    const auto now = Clock::now();
    for (const auto& [when, key] : state_->expiries) {
      if (when > now) {
        break;
      }
      expired.emplace_back(key);
    }
  }
  if (expired.empty()) {
    return Ok();
  }
  return Update([&](Tx& tx) -> Status {
    const auto now = Clock::now();
    state_->mu.AssertHeld();  // inside Update
    for (const auto& key : expired) {
      // Set again since it was seen expired: not expired any more.
      auto it = state_->index.find(key);
      if (it == state_->index.end() || !it->second.expires || *it->second.expires > now) {
        continue;
      }
      if (config.onExpired) {
        config.onExpired(tx, key);
      }
      if (state_->index.contains(key)) {
        if (auto deleted = tx.Delete(key); !deleted) {
          return deleted;
        }
      }
    }
    return Ok();
  });
}

Status Store::Shrink() {
  // Expired items go through the hook first, as in the background pass.
  if (auto removed = removeExpired(); !removed) {
    return removed;
  }
  auto& st = *state_;
  const core::WriterLock lock(st.mu);
  if (st.closed) {
    return Fail(ErrDatabaseClosed);
  }
  // A new file of its own: whatever is at the temporary name (a leftover, or
  // a link planted there) is removed first, never written through.
  const std::string tmp = path_ + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    st.deadAtFailedCompaction = st.DeadBytes();
    st.PublishDue(st.ConfigCopy());
    return Fail(Errno("failed to remove", tmp, err));
  }
  int out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (out < 0) {
    const int err = errno;
    st.deadAtFailedCompaction = st.DeadBytes();
    st.PublishDue(st.ConfigCopy());
    return Fail(Errno("failed to create", tmp, err));
  }
  const auto fail = [&](std::string text) TARVO_REQUIRES(st.mu) -> Status {
    ::close(out);
    ::unlink(tmp.c_str());
    st.deadAtFailedCompaction = st.DeadBytes();
    st.PublishDue(st.ConfigCopy());
    return Fail(Error(ErrWrite, std::move(text)));
  };
  struct stat info {};
  if (::fstat(st.fd, &info) == 0) {
    (void)::fchmod(out, info.st_mode & 07777);
  }
  if (::flock(out, LOCK_EX | LOCK_NB) != 0) {
    return fail(Errno("failed to lock", tmp, errno).what());
  }
  std::map<std::string, Entry, std::less<>> fresh;
  std::string buffer;
  std::uint64_t written = 0;
  const auto now = Clock::now();
  for (const auto& [key, entry] : st.index) {
    std::optional<std::int64_t> ex;
    if (entry.expires) {
      if (*entry.expires <= now) {
        continue;
      }
      ex = ExSeconds(*entry.expires - now);
    }
    auto value = st.ReadValue(entry, path_);
    if (!value) {
      return fail(value.error().what());
    }
    std::uint64_t value_at = 0;
    const std::uint64_t record_at = written + buffer.size();
    buffer += SetRecord(key, *value, ex, &value_at);
    fresh.emplace(key, Entry{record_at + value_at, entry.length, entry.expires, written + buffer.size() - record_at});
    if (buffer.size() >= kCompactionBuffer) {
      if (auto ok = WriteAll(out, buffer, written); !ok) {
        return fail(ok.error().what());
      }
      written += buffer.size();
      buffer.clear();
    }
  }
  if (auto ok = WriteAll(out, buffer, written); !ok) {
    return fail(ok.error().what());
  }
  written += buffer.size();
  // The new file is on disk before it takes the old one's name.
  if (::fdatasync(out) != 0) {
    return fail(Errno("failed to flush", tmp, errno).what());
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return fail(Errno("failed to rename", tmp, errno).what());
  }
  ::close(st.fd);
  st.fd = out;
  st.size = written;
  st.broken = false;
  st.dirty = false;
  st.refusedForSpace = false;
  st.deadAtFailedCompaction = 0;
  st.Rebuild(std::move(fresh));
  st.PublishDue(st.ConfigCopy());
  if (auto synced = SyncDirectory(path_); !synced) {
    st.options.log.warn("failed to flush the store's directory after compaction", {{"err", synced.error()}});
  }
  return Ok();
}

void Store::RunBackgroundPass() {
  {
    const core::ReaderLock lock(state_->mu);
    if (state_->closed) {
      return;
    }
  }
  const auto config = state_->ConfigCopy();
  bool due = false;
  bool has_expired = false;
  {
    auto& st = *state_;
    const core::ReaderLock lock(st.mu);
    has_expired = !st.expiries.empty() && st.expiries.begin()->first <= Clock::now();
    due = !config.autoShrinkDisabled && st.CompactionWorthwhile(config);
  }
  if (due) {
    // Shrink removes expired items (through the hook) before rewriting.
    if (auto shrunk = Shrink(); !shrunk) {
      state_->options.log.warn("store compaction failed", {{"path", path_}, {"err", shrunk.error()}});
    }
  } else if (has_expired) {
    if (auto removed = removeExpired(); !removed && !removed.error().is(ErrDatabaseClosed)) {
      state_->options.log.warn("failed to remove expired items", {{"path", path_}, {"err", removed.error()}});
    }
  }
  if (config.sync == SyncPolicy::EverySecond) {
    const core::WriterLock lock(state_->mu);
    if (!state_->closed && state_->dirty && ::fdatasync(state_->fd) == 0) {
      state_->dirty = false;
      state_->PublishDue(state_->ConfigCopy());
    }
  }
}

bool Store::BackgroundPassDue() const {
  const auto& st = *state_;
  return st.flushDue.load() || st.compactionDue.load() ||
         st.firstExpiry.load() <= Clock::now().time_since_epoch().count();
}

Status Store::Flush() {
  int fd = -1;
  {
    const core::ReaderLock lock(state_->mu);
    if (state_->closed) {
      return Fail(ErrDatabaseClosed);
    }
    // A descriptor of its own: the file may be closed, or replaced by a
    // compaction (which flushes the new file itself), while this one flushes.
    fd = ::fcntl(state_->fd, F_DUPFD_CLOEXEC, 0);
  }
  if (fd < 0) {
    return Fail(Error(ErrWrite, Errno("failed to flush", path_, errno).what()));
  }
  const int synced = ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) {
    return Fail(Error(ErrWrite, Errno("failed to flush", path_, err).what()));
  }
  return Ok();
}

Status Store::Close() {
  if (state_->background) {
    state_->background->stop();
    state_->background.reset();
  }
  auto& st = *state_;
  const core::WriterLock lock(st.mu);
  if (st.closed) {
    return Fail(ErrDatabaseClosed);
  }
  st.closed = true;
  Status result = Ok();
  if (st.dirty && ::fdatasync(st.fd) != 0) {
    result = Fail(Errno("failed to flush", path_, errno));
  }
  ::close(st.fd);
  st.fd = -1;
  st.index.clear();
  st.expiries.clear();
  st.PublishDue(st.ConfigCopy());
  return result;
}

Status Store::SetConfig(Config config) {
  const core::ReaderLock closing(state_->mu);
  if (state_->closed) {
    return Fail(ErrDatabaseClosed);
  }
  const core::MutexLock lock(state_->configMu);
  state_->options.config = std::move(config);
  state_->PublishDue(state_->options.config);
  return Ok();
}

Result<Config> Store::ReadConfig() {
  const core::ReaderLock closing(state_->mu);
  if (state_->closed) {
    return Fail(ErrDatabaseClosed);
  }
  return state_->ConfigCopy();
}

std::uint64_t Store::FileSize() {
  const core::ReaderLock lock(state_->mu);
  return state_->size;
}

std::uint64_t Store::DeadBytes() {
  const core::ReaderLock lock(state_->mu);
  return state_->DeadBytes();
}

std::uint64_t Store::LiveBytes() {
  const core::ReaderLock lock(state_->mu);
  return state_->liveBytes;
}

Result<bool> Store::CompactIfWorthwhile() {
  const auto config = state_->ConfigCopy();
  {
    const core::ReaderLock lock(state_->mu);
    if (state_->closed) {
      return Fail(ErrDatabaseClosed);
    }
    if (!state_->CompactionWorthwhile(config)) {
      return false;
    }
  }
  if (auto shrunk = Shrink(); !shrunk) {
    return Fail(std::move(shrunk.error()));
  }
  return true;
}

}  // namespace tarvo::kvstore
