/*
 * Writes files so that a reader of the target path finds the old content or the new, detects
 * content types and handles dot-prefixed names. The atomic writers funnel into the
 * WriteFileAtomically that takes a ReadFunction: create a temporary, fill it, fsync, close, then
 * move it over the target. Failures carry the step they happened in, which
 * AtomicWriteToFileFromReader turns into its message. Content sniffing goes through a single
 * libmagic handle shared by the process under its lock.
 */
#include "internal/shared/filehelpers/filehelpers.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <system_error>
#include <vector>

#include "corelib-shared/files/files.h"
#include "corelib-shared/files/paths.h"
#include "corelib/core/mutex.h"
#include "corelib/randomid/randomid.h"

namespace tarvo::filehelpers {
namespace {

// Given together with an error whenever the content could not be read or sniffed, so the type is
// filled in even then.
constexpr std::string_view kUnreadableContentType = "application/octet-stream";
constexpr std::size_t kWriteBufferSize = 64 * 1024;

// The process's one content-sniffing handle, loaded on first use. The handle
// is not safe for concurrent use, so every call holds its lock.
struct Sniffer {
  // Never fails outright: a problem is kept in load_error, and each later Sniff reports it again
  // without retrying the load.
  Sniffer() {
    cookie = ::magic_open(MAGIC_MIME_TYPE);
    if (cookie == nullptr) {
      load_error = "unable to open the content sniffing library";
    } else if (::magic_load(cookie, nullptr) != 0) {
      const char* e = ::magic_error(cookie);
      load_error = std::string("unable to load the content sniffing database: ") + (e ? e : "unknown error");
    }
  }
  ~Sniffer() {
    if (cookie != nullptr) {
      ::magic_close(cookie);
    }
  }
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;

  core::Mutex mu;
  magic_t cookie TARVO_GUARDED_BY(mu) = nullptr;
  // Empty means the cookie is open and its database loaded; Sniff checks this before touching the
  // cookie.
  std::string load_error TARVO_GUARDED_BY(mu);
};

// The language makes the first call build the static exactly once, also when several threads
// arrive together.
Sniffer& TheSniffer() {
  static Sniffer sniffer;
  return sniffer;
}

MIMEType Sniff(std::string_view content) {
  Sniffer& s = TheSniffer();
  const core::MutexLock lock(s.mu);
  if (!s.load_error.empty()) {
    return {std::string(kUnreadableContentType), Fail(Error(s.load_error))};
  }
  std::size_t limit = kMIMEReadLimit;
  ::magic_setparam(s.cookie, MAGIC_PARAM_BYTES_MAX, &limit);
  const char* type = ::magic_buffer(s.cookie, content.data(), content.size());
  if (type == nullptr) {
    const char* e = ::magic_error(s.cookie);
    return {std::string(kUnreadableContentType), Fail("unable to detect content type: {}", e ? e : "unknown error")};
  }
  // The text belongs to the handle and lasts only until its next use, so the result is built while
  // the lock is still held.
  return {type, Ok()};
}

}  // namespace

Status AtomicWriteToFile(const std::string& path, std::string_view bytes) {
  std::string copy(bytes);
  std::istringstream reader(std::move(copy));
  return AtomicWriteToFileFromReader(path, reader);
}

Status WriteFileAtomically(const std::string& path, std::istream& reader, const AtomicWriteOptions& options,
                           AtomicWriteStep* failed) {
  // A short last read sets the stream's fail bit but still delivers bytes, so gcount decides first
  // and the stream's state is judged on the next call. A 100 KiB stream read through the 64 KiB
  // buffer gives 65536, then 36864, then 0 for the end.
  auto read = [&reader](char* buf, std::size_t n) -> Result<std::size_t> {
    if (reader) {
      reader.read(buf, static_cast<std::streamsize>(n));
      if (const auto got = static_cast<std::size_t>(reader.gcount()); got > 0) {
        return got;
      }
    }
    if (reader.bad()) {
      return Fail("read: stream error");
    }
    return std::size_t{0};
  };
  return WriteFileAtomically(path, ReadFunction(read), options, failed);
}

Status WriteFileAtomically(const std::string& path, const ReadFunction& read, const AtomicWriteOptions& options,
                           AtomicWriteStep* failed) {
  // Records the step only on failure; after a success the caller's variable keeps its earlier
  // value.
  auto fail = [&](AtomicWriteStep step, Error e) {
    if (failed != nullptr) {
      *failed = step;
    }
    return Fail(std::move(e));
  };
  std::string temporary = options.temporary;
  // A temporary named by the caller may be left over from an earlier run, and O_EXCL would refuse
  // it, so it is unlinked first; finding none is fine. A generated name sits in the target's own
  // directory, since a rename cannot cross file systems: /etc/app.json gets /etc/.<uuid>.
  if (temporary.empty()) {
    auto uuid = randomid::NewUUID();
    if (!uuid) {
      return fail(AtomicWriteStep::kCreate, std::move(uuid).error().wrap("failed to name temporary file"));
    }
    temporary = files::JoinPath(files::DirName(path), "." + *uuid);
  } else if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return fail(AtomicWriteStep::kCreate, files::PathError("remove", temporary, errno));
  }
  // O_EXCL: the temporary is always a new file of our own, never one that
  // somebody else (or a symbolic link) put under its name meanwhile.
  const int fd = files::RetryOnInterrupt(
      [&] { return ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, options.mode); });
  if (fd < 0) {
    return fail(AtomicWriteStep::kCreate, files::PathError("open", temporary, errno));
  }
  auto remove_temporary = [&] {
    if (options.remove_temporary_on_failure) {
      ::unlink(temporary.c_str());
    }
  };
  // Holds the first error of reading, writing, syncing or closing; the later steps never overwrite
  // it.
  Status written = Ok();
  std::vector<char> buffer(kWriteBufferSize);
  while (written) {
    auto n = read(buffer.data(), buffer.size());
    if (!n) {
      written = Fail(std::move(n.error()));
    } else if (*n == 0) {
      break;
    } else {
      written = WriteAll(fd, std::string_view(buffer.data(), *n), temporary);
    }
  }
  // The content must be on disk before the rename makes it the target, or a
  // crash could leave an empty target behind.
  if (written && files::RetryOnInterrupt([&] { return ::fsync(fd); }) != 0) {
    written = Fail(files::PathError("fsync", temporary, errno));
  }
  // Runs after a failed write too, so the descriptor is not leaked. EINTR counts as closed: Linux
  // has released the descriptor by then, and a second close could hit one that another thread just
  // opened.
  if (::close(fd) != 0 && errno != EINTR && written) {
    written = Fail(files::PathError("close", temporary, errno));
  }
  if (!written) {
    remove_temporary();
    return fail(AtomicWriteStep::kWrite, std::move(written).error());
  }
  // A move supplied by the caller replaces the rename; it gets the temporary already synced and
  // closed.
  Status moved = options.move ? options.move(temporary, path) : files::Rename(temporary, path, true);
  if (!moved) {
    remove_temporary();
    return fail(AtomicWriteStep::kMove, std::move(moved).error());
  }
  return Ok();
}

Status AtomicWriteToFileFromReader(const std::string& path, std::istream& reader) {
  AtomicWriteStep step = AtomicWriteStep::kCreate;
  auto written = WriteFileAtomically(path, reader, AtomicWriteOptions{}, &step);
  if (written) {
    return Ok();
  }
  switch (step) {
    case AtomicWriteStep::kCreate:
      return Fail(std::move(written).error().wrap("failed to create temporary file"));
    case AtomicWriteStep::kWrite:
      return Fail(std::move(written).error().wrap("failed to write temporary file"));
    case AtomicWriteStep::kMove:
      break;
  }
  return Fail(std::move(written).error().wrap("failed to move temporary file into place"));
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  // The kernel may take fewer bytes than offered: if 4 of 10 are written, the next round offers
  // the remaining 6. Empty input makes no call at all.
  while (!bytes.empty()) {
    const ssize_t n = files::RetryOnInterrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) {
      return Fail(files::PathError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Lets callers of WriteNewFile tell a name already taken from other failures to open.
const ErrorKind ErrFileExists("file exists");

// O_EXCL makes the check for an existing file and the creation one step, so of two concurrent
// callers only one succeeds. created tells whether this call made the file; it stays true when a
// later step fails and the file is unlinked again.
Status WriteNewFile(const std::string& path, std::string_view bytes, mode_t mode, bool* created) {
  if (created != nullptr) {
    *created = false;
  }
  const int fd = files::RetryOnInterrupt(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode); });
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) {
      return Fail(Error(ErrFileExists, "", files::PathError("open", path, err)));
    }
    return Fail(files::PathError("open", path, err));
  }
  if (created != nullptr) {
    *created = true;
  }
  Status written = WriteAll(fd, bytes, path);
  if (written && files::RetryOnInterrupt([&] { return ::fsync(fd); }) != 0) {
    written = Fail(files::PathError("fsync", path, errno));
  }
  if (::close(fd) != 0 && errno != EINTR && written) {
    written = Fail(files::PathError("close", path, errno));
  }
  if (!written) {
    ::unlink(path.c_str());
    return written;
  }
  // A failure here is returned although the complete file stays in place.
  return files::SyncDirectory(files::DirName(path));  // the new name survives a crash too
}

// Follows links, so a dangling link counts as missing, as does a path that stat may not reach; a
// directory counts as existing.
bool DoesFileExist(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Sniffs from the descriptor's current position and then rewinds to the start of the file, not to
// where it was.
MIMEType GetFileMIMEType(int fd) {
  std::string content(kMIMEReadLimit, '\0');
  std::size_t got = 0;
  // One read may return less than asked, as pipes do, so it repeats until the limit or the end.
  while (got < content.size()) {
    const ssize_t n = files::RetryOnInterrupt([&] { return ::read(fd, content.data() + got, content.size() - got); });
    if (n < 0) {
      // Saved before lseek, which may set errno itself.
      const int err = errno;
      ::lseek(fd, 0, SEEK_SET);
      return {std::string(kUnreadableContentType),
              Fail("read: {}", files::SystemErrorText(err))};
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  MIMEType result = Sniff(content);
  ::lseek(fd, 0, SEEK_SET);  // a descriptor that cannot seek stays where it is
  return result;
}

// /a/b becomes /a/.b; a name already hidden comes back unchanged, so applying it twice adds one
// dot.
std::string AddHiddenPrefix(std::string_view path) {
  const std::string base = files::BaseName(path);
  if (base.starts_with('.')) {
    return std::string(path);
  }
  return files::JoinPath(files::DirName(path), "." + base);
}

// Takes off a single dot: ..x becomes .x.
std::string RemoveHiddenPrefix(std::string_view path) {
  std::string base = files::BaseName(path);
  if (base.starts_with('.')) {
    base.erase(0, 1);
  }
  return files::JoinPath(files::DirName(path), base);
}

bool IsHiddenFile(std::string_view path) { return files::BaseName(path).starts_with('.'); }

// rename replaces a file already standing under the unhidden name. Returns the new path.
Result<std::string> UnhideFile(const std::string& path) {
  const std::string unhidden = RemoveHiddenPrefix(path);
  if (::rename(path.c_str(), unhidden.c_str()) != 0) {
    return Fail(Errorf("rename {} {}: {}", path, unhidden, files::SystemErrorText(errno)),
                "error renaming file");
  }
  return unhidden;
}

bool IsFileAttributeReserved(std::string_view key) { return key == "modified_time"; }

}  // namespace tarvo::filehelpers
