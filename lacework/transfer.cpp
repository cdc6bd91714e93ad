#include "lacework/transfer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "corelib-shared/files/files.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/strings/strings.h"

namespace tarvo::lacework {

const ErrorKind ErrEndOfStream("EOF");
const ErrorKind ErrNoSpace("no space left on device");

namespace {

using Rx = v1::RxStatus;

// ---------------------------------------------------------------------------
// The operating system's files.

class OSFile final : public File {
 public:
  OSFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OSFile() override { Close(); }

  const std::string& Name() const override { return name_; }

  Result<std::int64_t> Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      return Fail(files::PathError("stat", name_, errno));
    }
    return static_cast<std::int64_t>(st.st_size);
  }

  Result<std::size_t> ReadAt(char* buffer, std::size_t size, std::int64_t offset) override {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = files::RetryOnInterrupt(
          [&] { return ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done)); });
      if (n < 0) {
        return Fail(files::PathError("read", name_, errno));
      }
      if (n == 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  Status WriteAt(std::string_view bytes, std::int64_t offset) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = files::RetryOnInterrupt([&] {
        return ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(offset) + static_cast<off_t>(done));
      });
      if (n < 0) {
        const int err = errno;
        std::string text = fmt::format("{} (errno {})", files::PathError("write", name_, err).what(), err);
        if (err == ENOSPC || err == EDQUOT) {
          return Fail(Error(ErrNoSpace, std::move(text)));
        }
        return Fail(Error(std::move(text)));
      }
      done += static_cast<std::size_t>(n);
    }
    return Ok();
  }

  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
  std::string name_;
};

std::string RandomDigits() {
  struct Source {
    core::Mutex mu;
    std::mt19937_64 rng TARVO_GUARDED_BY(mu){std::random_device{}()};
  };
  static Source source;
  core::MutexLock lock(source.mu);
  return std::to_string(source.rng());
}

// ---------------------------------------------------------------------------
// Small helpers of the state machines.

template <class T>
bool Put(const Context& ctx, core::Channel<T>* channel, T value) {
  return channel == nullptr || channel->send(ctx, std::move(value));
}

Rx MakeStatus(Rx::Status state, const std::string& path, bool whole_file) {
  Rx s;
  s.set_status(state);
  s.set_path(path);
  if (whole_file) {
    auto* range = s.add_chunkstosend();
    range->set_from(0);
    range->set_size(-1);
  }
  return s;
}

// The period's ticks, kept at most one pending: ticked() is true when a
// period has ended since the last test.
class PendingTick {
 public:
  explicit PendingTick(SteadyClock::duration period) : period_(period), next_(SteadyClock::now() + period) {}
  bool ticked() {
    const auto now = SteadyClock::now();
    if (now < next_) {
      return false;
    }
    while (next_ <= now) {
      next_ += period_;
    }
    return true;
  }

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

}  // namespace

Result<std::unique_ptr<File>> OSFileSystem::Open(const std::string& path) {
  const std::string where = Resolve(path);
  const int fd = files::RetryOnInterrupt([&] { return ::open(where.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    return Fail(files::PathError("open", path, errno));
  }
  return std::unique_ptr<File>(std::make_unique<OSFile>(fd, path));
}

std::string OSFileSystem::TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Result<std::unique_ptr<File>> OSFileSystem::CreateTemp() {
  const std::string dir = TempDirectory();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string name = fmt::format("{}/{}{}-{}", dir, kTempPrefix, ::getpid(), RandomDigits());
    const int fd = files::RetryOnInterrupt(
        [&] { return ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (fd >= 0) {
      return std::unique_ptr<File>(std::make_unique<OSFile>(fd, name));
    }
    if (errno != EEXIST) {
      return Fail(files::PathError("open", name, errno));
    }
  }
  return Fail("open {}: too many attempts at a fresh name", dir);
}

std::vector<std::string> OSFileSystem::RemoveStaleTemporaries() {
  std::vector<std::string> removed;
  const std::string dir = TempDirectory();
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) {
    return removed;
  }
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kTempPrefix)) {
      continue;
    }
    // The creator's id; a name that does not carry one is no temporary of ours.
    const std::string_view rest = std::string_view(name).substr(kTempPrefix.size());
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parsed != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') {
      continue;
    }
    if (::kill(pid, 0) == 0 || errno != ESRCH) {
      continue;  // its process runs (or may: EPERM)
    }
    if (::unlink(entry.path().c_str()) == 0) {
      removed.push_back(entry.path().string());
    }
  }
  return removed;
}

Status OSFileSystem::Rename(const std::string& from, const std::string& to) {
  return files::Rename(from, Resolve(to), true);
}

Status OSFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(files::PathError("remove", path, errno));
  }
  return Ok();
}

Result<std::string> FileDigest(File& file) {
  strings::Md5 digest;
  std::string buffer(1 << 16, '\0');
  std::int64_t offset = 0;
  while (true) {
    auto n = file.ReadAt(buffer.data(), buffer.size(), offset);
    if (!n) {
      return Fail(std::move(n.error()));
    }
    if (*n == 0) {
      break;
    }
    digest.Update(std::string_view(buffer.data(), *n));
    offset += static_cast<std::int64_t>(*n);
  }
  return digest.Sum();
}

// ---------------------------------------------------------------------------
// The receiving side.

Status Receive_chunks(const Context& ctx, StatusChannel& status, RxChunkTxStatusStreamer& stream,
                      const std::string& path_argument, ProgressChannel* progress, FileSystem& fs) {
  std::string path = path_argument;
  std::int64_t size = -1;
  std::string checksum;
  std::unique_ptr<File> temp;
  int restarts = 0;
  bool immediate = false;
  bool write_failure_told = false;
  PendingTick tick(kStatusPeriod);

  // Whenever this returns, the current temporary file goes.
  struct Cleanup {
    FileSystem& fs;
    std::unique_ptr<File>& temp;
    ~Cleanup() {
      if (temp != nullptr) {
        const std::string name = temp->Name();
        temp->Close();
        (void)fs.Remove(name);
      }
    }
  } cleanup{fs, temp};

  auto report = [&](std::int64_t at, std::int64_t total, Rx::Status state) {
    return Put(ctx, progress, TransferStatus{path, at, total, state});
  };

  // Reads and handles one chunk: true when the file is complete; nothing on
  // end of stream or a receive error. last_next: the chunk's next.
  auto read_chunk = [&](std::int64_t& last_next) -> std::optional<bool> {
    auto chunk = stream.Recv();
    if (!chunk) {
      if (!chunk.error().is(ErrEndOfStream)) {
        fmt::print("Failed to receive:  {}\n", chunk.error().what());
        std::fflush(stdout);
      }
      return std::nullopt;
    }
    path = chunk->resource().path();
    size = chunk->resource().size();
    checksum = chunk->resource().checksum();
    const std::int64_t from = chunk->from();
    const auto length = static_cast<std::int64_t>(chunk->data().size());
    if (from < 0 || from > std::numeric_limits<std::int64_t>::max() - length) {
      fmt::print("Failed to receive:  invalid chunk offset {}\n", from);
      std::fflush(stdout);
      return std::nullopt;
    }
    // A failed write shows as a digest mismatch, except on a full file
    // system, where asking for the whole file again cannot help. The first
    // failure of a transfer is told, with its cause.
    if (auto written = temp->WriteAt(chunk->data(), from); !written) {
      if (!write_failure_told) {
        write_failure_told = true;
        fmt::print("Failed to write temp file:  {}\n", written.error().what());
        std::fflush(stdout);
      }
      if (written.error().is(ErrNoSpace)) {
        return std::nullopt;
      }
    }
    if (!report(from, size, Rx::DATA)) {
      return std::nullopt;
    }
    last_next = chunk->next();
    return from + length >= size;
  };

  Rx::Status state = Rx::INIT;
  while (true) {
    switch (state) {
      case Rx::INIT: {
        if (!report(0, size, Rx::INIT)) {
          return Ok();
        }
        if (temp != nullptr) {
          const std::string name = temp->Name();
          (void)fs.Remove(name);
          temp->Close();
          temp.reset();
        }
        auto created = fs.CreateTemp();
        if (!created) {
          fmt::print("Failed to create temp file:  {}\n", created.error().what());
          std::fflush(stdout);
          state = Rx::FAIL;
          break;
        }
        temp = std::move(*created);
        if (!status.send(ctx, MakeStatus(Rx::INIT, path, true))) {
          return Ok();
        }
        std::int64_t next = 0;
        auto complete = read_chunk(next);
        immediate = false;
        state = !complete ? Rx::FAIL : (*complete ? Rx::COPY : Rx::DATA);
        break;
      }
      case Rx::DATA: {
        if (tick.ticked() || immediate) {
          if (!status.send(ctx, MakeStatus(Rx::DATA, path, false))) {
            return Ok();
          }
        }
        std::int64_t next = 0;
        auto complete = read_chunk(next);
        if (!complete) {
          state = Rx::FAIL;
        } else if (*complete) {
          state = Rx::COPY;
        } else {
          immediate = next < 0;
        }
        break;
      }
      case Rx::COPY: {
        if (!report(size, size, Rx::COPY) || !status.send(ctx, MakeStatus(Rx::COPY, path, false))) {
          return Ok();
        }
        auto digest = FileDigest(*temp);
        if (!digest) {
          fmt::print("Failed to calculate MD5 hash.\n");
          std::fflush(stdout);
          state = Rx::FAIL;
          break;
        }
        // A checksum shorter than the digest never matches.
        if (checksum.size() < digest->size() || checksum.compare(0, digest->size(), *digest) != 0) {
          state = ++restarts > kMaxRestarts ? Rx::FAIL : Rx::INIT;
          break;
        }
        state = fs.Rename(temp->Name(), path) ? Rx::DONE : Rx::FAIL;
        break;
      }
      case Rx::DONE:
      case Rx::FAIL: {
        (void)report(size, size, state);
        (void)status.send(ctx, MakeStatus(state, path, false));
        return Ok();
      }
      default:
        return Fail("invalid state on rx state machine");
    }
  }
}

Status Transmit_status(const Context& ctx, StatusChannel& status, RxChunkTxStatusStreamer& stream) {
  while (true) {
    auto next = status.receive(ctx);
    if (!next) {
      return ctx.done() ? Fail(ctx.status().error()) : Fail("status channel closed");
    }
    if (next->status() > Rx::FAIL) {
      return Fail("invalid state on chan rx_state");
    }
    if (auto sent = stream.Send(*next); !sent) {
      return sent;
    }
    if (next->status() == Rx::DONE || next->status() == Rx::FAIL) {
      return Ok();
    }
  }
}

// ---------------------------------------------------------------------------
// The sending side.

Status Receive_status(const Context& ctx, StatusChannel& status, StopChannel& stop, RxStatusTxChunkStreamer& stream,
                      const std::string& path) {
  if (!path.empty() && !status.send(ctx, MakeStatus(Rx::INIT, path, true))) {
    return Ok();
  }
  while (true) {
    if (stop.try_receive() || stop.closed()) {
      return Ok();
    }
    auto received = stream.Recv();
    if (!received) {
      Rx end;
      end.set_status(received.error().is(ErrEndOfStream) ? Rx::DONE : Rx::FAIL);
      (void)status.send(ctx, std::move(end));
      return Ok();
    }
    if (!status.send(ctx, std::move(*received))) {
      return Ok();
    }
  }
}

Status Transmit_chunks(const Context& ctx, StatusChannel& status, StopChannel& stop, RxStatusTxChunkStreamer& stream,
                       ProgressChannel* progress, FileSystem& fs) {
  std::string path;
  std::unique_ptr<File> file;
  std::int64_t size = 0;
  std::string digest;
  // A requested range {from, size}, or (split) the rest of a large one, to
  // be served in pieces of kChunkSize: from the next piece's offset up to
  // size, which is then the range's end within the file.
  struct Pending {
    std::int64_t from;
    std::int64_t size;
    bool split = false;
  };
  std::deque<Pending> queue;
  auto enqueue = [&](const auto& ranges) {
    for (const auto& r : ranges) {
      queue.push_back(Pending{r.from(), r.size(), false});
    }
  };

  auto report = [&](std::int64_t at, std::int64_t total, Rx::Status state) {
    (void)Put(ctx, progress, TransferStatus{path, at, total, state});
  };
  auto failure = [&](Error error) -> Status {
    report(size, size, Rx::FAIL);
    (void)stop.try_send(error);
    stop.close();
    return Fail(std::move(error));
  };
  auto chunk_of = [&](std::int64_t from, std::int64_t next) {
    v1::ChunkData chunk;
    auto* resource = chunk.mutable_resource();
    resource->set_path(path);
    resource->set_size(size);
    resource->set_checksum(digest);
    chunk.set_from(from);
    chunk.set_next(next);
    return chunk;
  };

  while (true) {
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    if (auto taken = status.try_receive()) {
      switch (taken->status()) {
        case Rx::INIT:
          if (taken->path().empty()) {
            break;
          }
          if (!path.empty() && taken->path() != path) {
            return failure(Error("changing paths during transfer is invalid"));
          }
          path = taken->path();
          if (file == nullptr) {
            auto opened = fs.Open(path);
            if (!opened) {
              return failure(std::move(opened.error()));
            }
            file = std::move(*opened);
            auto got = file->Size();
            if (!got) {
              return failure(std::move(got.error()));
            }
            size = *got;
            report(0, size, Rx::INIT);
            auto sum = FileDigest(*file);
            if (!sum) {
              return failure(std::move(sum.error()));
            }
            digest = std::move(*sum);
          }
          report(0, size, Rx::INIT);
          enqueue(taken->chunkstosend());
          break;
        case Rx::DATA:
          enqueue(taken->chunkstosend());
          break;
        case Rx::COPY:
          report(size, size, Rx::COPY);
          queue.clear();
          break;
        case Rx::DONE:
        case Rx::FAIL:
          report(size, size, taken->status());
          return Ok();
        default:
          return failure(Error("invalid state received from rx thread"));
      }
      continue;
    }
    if (file == nullptr || queue.empty()) {
      if (status.closed()) {
        return Fail("status channel closed");
      }
      (void)ctx.wait_for(kIdleWait);
      continue;
    }
    Pending& front = queue.front();
    if (size == 0) {
      const std::int64_t from = front.from;
      queue.pop_front();
      if (from < 0) {
        return failure(Errorf("invalid range: from {}", from));
      }
      if (auto sent = stream.Send(chunk_of(from, -1)); !sent) {
        return failure(std::move(sent.error()));
      }
      continue;
    }
    // The piece to read now: [from, from + length), within the file.
    std::int64_t from = 0;
    std::int64_t length = 0;
    if (front.split) {
      // The next piece of a split range; the range stays in front until its
      // last piece, as the pieces would have been queued one after another.
      from = front.from;
      length = std::min(kChunkSize, size - from);
      front.from += kChunkSize;
      if (front.from >= front.size) {
        queue.pop_front();
      }
    } else {
      const Pending range = front;
      queue.pop_front();
      if (range.from < 0 || (range.size > 0 && range.from > std::numeric_limits<std::int64_t>::max() - range.size)) {
        return failure(Errorf("invalid range: from {} size {}", range.from, range.size));
      }
      // Ranges are clipped to the file; what lies wholly beyond its end is
      // dropped. Large ranges are split as they are served, never up front,
      // so that a huge range costs neither memory nor empty chunks.
      if (range.from == 0 && range.size < 0) {
        queue.push_back(Pending{0, size, true});
        continue;
      }
      if (range.size > kChunkSize) {
        if (range.from < size) {
          queue.push_back(Pending{range.from, std::min(range.from + range.size, size), true});
        }
        continue;
      }
      if (range.from >= size) {
        continue;
      }
      from = range.from;
      length = std::min(range.size > 0 ? range.size : kChunkSize, size - from);
    }
    std::string buffer(static_cast<std::size_t>(length), '\0');
    report(from, size, Rx::DATA);
    auto n = file->ReadAt(buffer.data(), buffer.size(), from);
    if (!n) {
      return failure(std::move(n.error()));
    }
    v1::ChunkData chunk;
    if (*n < buffer.size()) {
      buffer.resize(*n);
      chunk = chunk_of(from, -1);
    } else {
      const std::int64_t next = from + static_cast<std::int64_t>(*n);
      chunk = chunk_of(from, next >= size ? -1 : next);
    }
    if (!buffer.empty()) {
      chunk.set_data(std::move(buffer));
    }
    if (auto sent = stream.Send(chunk); !sent) {
      return failure(std::move(sent.error()));
    }
  }
}

// ---------------------------------------------------------------------------
// Wiring a side.

namespace {

// Runs first on a thread of its own and second on the caller's; when either
// ends, the channels are closed, and the stream is cancelled at once after a
// failure of the first (or of the second when fail_second cancels too), else
// once the other has not returned within the grace period.
PairResult RunPair(const Context& ctx, const std::function<Status(const Context&)>& first,
                   const std::function<Status(const Context&)>& second, bool second_cancels,
                   const std::function<void()>& close_channels, const std::function<void()>& cancel_stream,
                   SteadyClock::duration grace) {
  auto [pair_ctx, cancel_pair] = WithCancel(ctx);
  struct Ends {
    core::Mutex mu;
    int done TARVO_GUARDED_BY(mu) = 0;
    bool cancelled TARVO_GUARDED_BY(mu) = false;
  } ends;
  std::condition_variable_any ended;
  auto cancel_once = [&] {
    core::MutexLock lock(ends.mu);
    if (!ends.cancelled) {
      ends.cancelled = true;
      cancel_stream();
    }
  };
  auto finish = [&](const Status& result, bool cancels) {
    close_channels();
    if (!result && cancels) {
      cancel_once();
    }
    core::MutexLock lock(ends.mu);
    ++ends.done;
    ended.notify_all();
  };
  // Cancelling the context also cancels the stream.
  auto hook = ctx.on_cancel([&] { cancel_once(); });

  PairResult out{Ok(), Ok()};
  std::thread other([&] {
    out.upstream = first(pair_ctx);
    finish(out.upstream, true);
  });
  out.downstream = second(pair_ctx);
  finish(out.downstream, second_cancels);
  {
    // Whichever ended first, the other has the grace period.
    core::UniqueLock lock(ends.mu);
    if (ends.done < 2 && !lock.WaitFor(ended, grace, [&]() TARVO_REQUIRES(ends.mu) { return ends.done == 2; })) {
      lock.Unlock();
      cancel_once();
      cancel_pair();
    }
  }
  other.join();
  cancel_pair();
  return out;
}

}  // namespace

PairResult RunReceiver(const Context& ctx, RxChunkTxStatusStreamer& stream, const std::string& path, FileSystem& fs,
                       const std::function<void()>& cancel_stream, ProgressChannel* progress,
                       SteadyClock::duration grace) {
  StatusChannel status(0);
  return RunPair(
      ctx, [&](const Context& c) { return Transmit_status(c, status, stream); },
      [&](const Context& c) { return Receive_chunks(c, status, stream, path, progress, fs); }, false,
      [&] { status.close_discarding(); }, cancel_stream, grace);
}

PairResult RunSender(const Context& ctx, RxStatusTxChunkStreamer& stream, const std::string& path, FileSystem& fs,
                     const std::function<void()>& cancel_stream, ProgressChannel* progress,
                     SteadyClock::duration grace) {
  StatusChannel status(0);
  StopChannel stop(1);
  return RunPair(
      ctx, [&](const Context& c) { return Transmit_chunks(c, status, stop, stream, progress, fs); },
      [&](const Context& c) { return Receive_status(c, status, stop, stream, path); }, true,
      [&] { status.close_discarding(); }, cancel_stream, grace);
}

}  // namespace tarvo::lacework
