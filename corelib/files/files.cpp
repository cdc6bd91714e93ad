/*
 * Reads and writes prefixed extended attributes, creates directories, and moves files with a
 * fallback for crossing file systems. A move enters through Rename, which hands the real system
 * calls to RenameWith; that compares the devices of the two parent directories and then either
 * renames or goes through CrossPartitionMove. The latter builds a complete copy beside the target,
 * puts it in place, flushes the directory and removes the source last. Failures travel up as
 * errors that gain context at each level, and errno is captured before any cleanup call can change
 * it.
 */
#include "corelib/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "corelib/files/paths.h"
#include "corelib/fsync/fsync.h"

namespace tarvo::files {

std::string SystemErrorText(int err) { return std::error_code(err, std::system_category()).message(); }

// Takes the errno value as an argument so that callers can save it first when other system calls
// must run before the error is built.
Error PathError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, SystemErrorText(err));
}

namespace {

constexpr std::string_view kHiddenTemporarySuffix = ".__bm_tmp__";
constexpr std::size_t kCopyBufferSize = 64 * 1024;

// The attribute facility's error form: "<op> <path> <name>: <system error>".
Error AttributeError(std::string_view op, const std::string& path, std::string_view name, int err) {
  // Listing concerns the whole file and passes no name; the separate form avoids a stray space
  // before the colon.
  if (name.empty()) {
    return Errorf("{} {}: {}", op, path, SystemErrorText(err));
  }
  return Errorf("{} {} {}: {}", op, path, name, SystemErrorText(err));
}

Error LinkError(std::string_view op, const std::string& from, const std::string& to, int err) {
  return Errorf("{} {} {}: {}", op, from, to, SystemErrorText(err));
}

// Expects the full attribute name, prefix included. The length is asked for first and the value
// read second, and the pair is repeated if the value outgrew the buffer in between.
Result<std::string> GetRaw(const std::string& path, const std::string& name) {
  for (;;) {
    // A null buffer of size zero makes getxattr report the length without copying anything.
    const ssize_t size =
        RetryOnInterrupt([&] { return ::getxattr(path.c_str(), name.c_str(), nullptr, 0); });
    if (size < 0) {
      return Fail(AttributeError("xattr.get", path, name, errno));
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = RetryOnInterrupt(
        [&] { return ::getxattr(path.c_str(), name.c_str(), value.data(), value.size()); });
    if (got < 0) {
      if (errno == ERANGE) {
        continue;  // the value grew between the two calls
      }
      return Fail(AttributeError("xattr.get", path, name, errno));
    }
    // The value may also have shrunk since its length was asked for; trimming removes the unused
    // zero bytes.
    value.resize(static_cast<std::size_t>(got));
    return value;
  }
}

// Returns names from every namespace the system lists, not just the agent's; ExtendedAttributeList
// does the filtering.
Result<std::vector<std::string>> ListRaw(const std::string& path) {
  for (;;) {
    const ssize_t size = RetryOnInterrupt([&] { return ::listxattr(path.c_str(), nullptr, 0); });
    if (size < 0) {
      return Fail(AttributeError("xattr.list", path, "", errno));
    }
    std::string buffer(static_cast<std::size_t>(size), '\0');
    const ssize_t got =
        RetryOnInterrupt([&] { return ::listxattr(path.c_str(), buffer.data(), buffer.size()); });
    if (got < 0) {
      if (errno == ERANGE) {
        continue;  // names were added between the two calls
      }
      return Fail(AttributeError("xattr.list", path, "", errno));
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      // The names arrive back to back, each ended by a zero byte. For "user.a\0user.bm.k\0" the
      // first end is at 6, giving six characters, and start moves to 7 for the next name.
      if (buffer[i] == '\0') {
        if (i > start) {
          names.emplace_back(buffer, start, i - start);
        }
        start = i + 1;
      }
    }
    return names;
  }
}

// The flags value 0 lets setxattr create or replace. The length is passed along, so a value may
// contain zero bytes.
Status SetRaw(const std::string& path, const std::string& name, std::string_view value) {
  const int rc = RetryOnInterrupt(
      [&] { return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0); });
  if (rc != 0) {
    return Fail(AttributeError("xattr.Set", path, name, errno));
  }
  return Ok();
}

// A missing attribute is a failure here; ExtendedAttributeSet is the caller that chooses to ignore
// it.
Status RemoveRaw(const std::string& path, const std::string& name) {
  const int rc = RetryOnInterrupt([&] { return ::removexattr(path.c_str(), name.c_str()); });
  if (rc != 0) {
    return Fail(AttributeError("xattr.Remove", path, name, errno));
  }
  return Ok();
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  // Takes ownership of the descriptor. A negative value from a failed open is accepted and is not
  // closed later.
  explicit Fd(int fd) : fd_(fd) {}
  // A close error is lost here, so code that must know about it calls reset itself, as CopyFile
  // does for its output.
  ~Fd() { reset(); }
  // A copy would close the same number twice, and by the second time it could belong to another
  // open file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; 0 or the close(2) errno.
  int reset() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) {
      err = errno;
    }
    // Cleared even when close fails: Linux releases the descriptor in that case too, so closing
    // again could hit an unrelated file. For the same reason close is not wrapped in
    // RetryOnInterrupt.
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

// Copies from the current position of in until its end. Both descriptors stay open and nothing is
// flushed; that is left to CopyFile.
Status CopyContent(int in, int out, const std::string& source, const std::string& destination) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    const ssize_t n = RetryOnInterrupt([&] { return ::read(in, buffer.data(), buffer.size()); });
    if (n < 0) {
      return Fail(PathError("read", source, errno));
    }
    if (n == 0) {
      return Ok();
    }
    std::size_t written = 0;
    // write may take fewer bytes than offered. If 65536 were read and 40000 written, the next call
    // offers the remaining 25536 starting at offset 40000.
    while (written < static_cast<std::size_t>(n)) {
      const ssize_t w = RetryOnInterrupt(
          [&] { return ::write(out, buffer.data() + written, static_cast<std::size_t>(n) - written); });
      if (w < 0) {
        return Fail(PathError("write", destination, errno));
      }
      written += static_cast<std::size_t>(w);
    }
  }
}

// How CopyFile opens its destination.
enum class Destination {
  // Created or truncated, as any writer of that path would.
  kReplace,
  // A fresh file made for the copy: created exclusively and never through a
  // symbolic link. When the name is taken (a leftover, or a link someone
  // planted in a directory others can write), a unique name beside it is used
  // instead and the name is updated.
  kFresh,
};

// Opens a fresh file at name, or at name plus a unique suffix when name is
// taken; the descriptor or -1 with errno set (the errno of the first name).
int CreateFresh(std::string& name) {
  // With O_CREAT, O_EXCL makes open fail with EEXIST if the name exists in any form, a symbolic
  // link included, so an existing file is neither opened nor truncated.
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const int fd = RetryOnInterrupt([&] { return ::open(name.c_str(), flags, 0666); });
  // Only a taken name is worth another try; other errors, such as a missing directory, go back
  // with errno intact.
  if (fd >= 0 || errno != EEXIST) {
    return fd;
  }
  // Shared by all calls in the process, so simultaneous copies to the same target get different
  // counter values; the process id and the random number separate them from other processes.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // With process id 42, random value 0x1f and counter 3, the suffix is ".42.0000001f0003". The
    // mask keeps the counter part at four hex digits.
    std::string candidate = fmt::format("{}.{}.{:08x}{:04x}", name, ::getpid(), random(), counter++ & 0xffffu);
    const int other = RetryOnInterrupt([&] { return ::open(candidate.c_str(), flags, 0666); });
    if (other >= 0) {
      // The caller's string changes only once the file exists, so it names the file that the
      // returned descriptor refers to.
      name = std::move(candidate);
      return other;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// Copies content and the namespace's attributes of source to destination
// (opened as the mode says). A failure after the destination was created
// removes it. The content is on disk when this returns.
Status CopyFile(const std::string& source, std::string& destination, Destination mode) {
  // Read before the destination is opened, so a failure here neither creates nor truncates it. The
  // status also fails when a single value was unreadable, so a copy with missing attributes is not
  // made.
  ExtendedAttributes attributes = ExtendedAttributeList(source);
  if (!attributes.status) {
    return Fail(std::move(attributes.status).error().wrap("error getting extended attribute list"));
  }
  // Opened ahead of the destination for the same reason: a source that cannot be opened leaves the
  // destination untouched.
  Fd in(RetryOnInterrupt([&] { return ::open(source.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (in.get() < 0) {
    return Fail(PathError("open", source, errno).wrap("error opening src file"));
  }
  Fd out(mode == Destination::kFresh
             ? CreateFresh(destination)
             : RetryOnInterrupt(
                   [&] { return ::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  if (out.get() < 0) {
    return Fail(PathError("open", destination, errno).wrap("error creating dst file"));
  }
  // Captures destination by reference and runs after CreateFresh may have renamed it, so it
  // removes the file actually created.
  auto undo = [&] {
    out.reset();
    ::unlink(destination.c_str());
  };
  Status copied = CopyContent(in.get(), out.get(), source, destination);
  // Skipped after a failed copy, so the first error is the one reported.
  if (copied && RetryOnInterrupt([&] { return ::fsync(out.get()); }) != 0) {
    copied = Fail(PathError("fsync", destination, errno));
  }
  if (!copied) {
    undo();
    return Fail(std::move(copied).error().wrap("error copying src file to dst file"));
  }
  for (const auto& [key, value] : attributes.values) {
    // Set directly rather than through ExtendedAttributeSet so that an
    // attribute with an empty value is carried along too; on the descriptor,
    // so that they land on the file just written whatever its name names now.
    const std::string name = std::string(kExtendedAttributePrefix) + key;
    if (RetryOnInterrupt([&] { return ::fsetxattr(out.get(), name.c_str(), value.data(), value.size(), 0); }) != 0) {
      // Built before undo, whose close and unlink could overwrite errno.
      const Error error = AttributeError("xattr.Set", destination, name, errno);
      undo();
      return Fail(error.wrap("error setting extended attribute on dst file; key: " + key));
    }
  }
  // Closed by hand because a delayed write error may surface only at close. The descriptor is gone
  // either way, so removing the file is all that is left to do.
  if (const int err = out.reset(); err != 0) {
    ::unlink(destination.c_str());
    return Fail(PathError("close", destination, err).wrap("error copying src file to dst file"));
  }
  return Ok();
}

// Makes a completed move durable (for a cross-partition move: before the
// source is removed).
Status SyncTargetDirectory(const internal::RenameSystem& sys, const std::string& target) {
  // An empty function turns the flush off; calling it without this test would throw
  // std::bad_function_call.
  if (sys.sync_directory) {
    if (auto synced = sys.sync_directory(DirName(target)); !synced) {
      return Fail(std::move(synced).error().wrap("error syncing dst directory"));
    }
  }
  return Ok();
}

// Looks at the parent directory rather than the path itself, because the target of a move need not
// exist yet.
Result<dev_t> DeviceNumber(const internal::RenameSystem& sys, const std::string& path) {
  const std::string dir = DirName(path);
  dev_t device = 0;
  if (const int err = sys.device_of(dir, device); err != 0) {
    return Fail(PathError("stat", dir, err).wrap("error getting stat info of file path: " + path));
  }
  return device;
}

// An error means the answer is unknown, which RenameWith treats differently from a plain "no".
Result<bool> SamePartition(const internal::RenameSystem& sys, const std::string& source, const std::string& target) {
  auto first = DeviceNumber(sys, source);
  if (!first) {
    return Fail(std::move(first).error().wrap("error getting first file path device number; file path: " + source));
  }
  auto second = DeviceNumber(sys, target);
  if (!second) {
    return Fail(
        std::move(second).error().wrap("error getting second file path device number; file path: " + target));
  }
  return *first == *second;
}

// The source is unlinked only after the target is in place and its directory flushed, so a failure
// in any earlier step leaves the source where it was.
Status CrossPartitionMove(const internal::RenameSystem& sys, const std::string& source, const std::string& target) {
  // Lies in the target's directory, which keeps the later rename within one directory. It is not
  // const because CopyFile may switch to a unique name.
  std::string temporary = HiddenTemporaryName(target);
  if (auto st = CopyFile(source, temporary, Destination::kFresh); !st) {
    return Fail(std::move(st).error().wrap("error copying src file to hidden tmp file"));
  }
  if (sys.rename(temporary, target) != 0) {
    // Built at once, since the fallback copy makes many calls that can change errno.
    Error rename_error =
        LinkError("rename", temporary, target, errno).wrap("error renaming hidden tmp file to dst file");
    std::string destination = target;
    // Fallback when the rename fails: the finished temporary file is copied straight into the
    // target path. It stays on disk until the unlink calls below.
    if (auto st = CopyFile(temporary, destination, Destination::kReplace); !st) {
      ::unlink(temporary.c_str());
      const Error fallback = std::move(st).error().wrap("error copying hidden tmp file to dst file as fallback option");
      // Keeps both failures, the fallback's text first and the rename error that led to it as the
      // second part.
      return Fail(Error(fallback.what(), std::move(rename_error)));
    }
  }
  if (auto synced = SyncTargetDirectory(sys, target); !synced) {
    // The copy is not known to survive a crash: the source stays.
    ::unlink(temporary.c_str());
    return synced;
  }
  if (::unlink(source.c_str()) != 0) {
    // Saved because the unlink that follows may set errno itself. At this point the target is
    // already complete, so both files exist when this error is returned.
    const int err = errno;
    ::unlink(temporary.c_str());
    return Fail(PathError("remove", source, err).wrap("error removing src file"));
  }
  ::unlink(temporary.c_str());  // still there after a fallback copy
  return Ok();
}

}  // namespace

// Applying it twice changes nothing: "k" becomes "user.bm.k", and "user.bm.k" stays as it is. Keys
// returned by ExtendedAttributeList can therefore be passed back in without their prefix.
std::string AddExtendedAttributeKeyPrefixIfNecessary(std::string_view key) {
  if (key.starts_with(kExtendedAttributePrefix)) {
    return std::string(key);
  }
  return std::string(kExtendedAttributePrefix) + std::string(key);
}

bool NoReservedKeys(std::string_view /*key*/) { return false; }

Result<std::string> ExtendedAttributeGet(const std::string& path, std::string_view key) {
  return GetRaw(path, AddExtendedAttributeKeyPrefixIfNecessary(key));
}

ExtendedAttributes ExtendedAttributeList(const std::string& path) {
  ExtendedAttributes out;
  auto names = ListRaw(path);
  if (!names) {
    out.status = Fail(std::move(names).error());
    return out;
  }
  for (const std::string& name : *names) {
    // Filtered before the value is read, so an unreadable attribute of another namespace cannot
    // affect the status.
    if (!name.starts_with(kExtendedAttributePrefix)) {
      continue;
    }
    auto value = GetRaw(path, name);
    if (!value) {
      // The newest failure reads first, then the earlier ones.
      out.status = out.status ? Fail(std::move(value).error())
                              : Fail(Error(value.error().what(), std::move(out.status).error()));
      // One unreadable value does not end the listing; the remaining names are still tried, and
      // callers must check status to learn that the map is incomplete.
      continue;
    }
    out.values.emplace(name.substr(kExtendedAttributePrefix.size()), std::move(*value));
  }
  return out;
}

Status ExtendedAttributeSet(const std::string& path, std::string_view key, std::string_view value,
                            const ReservedKeyTest& reserved) {
  // An empty function reserves nothing. The test comes before the handling of empty values, so a
  // reserved key cannot be removed by setting it to "".
  if (reserved && reserved(key)) {
    return Fail("unable to set attribute '{}' with reserved key", key);
  }
  if (value.empty()) {
    (void)ExtendedAttributeRemove(path, key);  // a missing attribute is no error
    return Ok();
  }
  return SetRaw(path, AddExtendedAttributeKeyPrefixIfNecessary(key), value);
}

Status ExtendedAttributeRemove(const std::string& path, std::string_view key) {
  return RemoveRaw(path, AddExtendedAttributeKeyPrefixIfNecessary(key));
}

// Works from the leaf upwards: for "/a/b/c" it recurses until it meets an existing directory or
// the top, then creates the missing levels on the way back.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return Ok();
    }
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  const std::string parent = DirName(path);
  // These are the ends of the recursion; without the first test, a path that is its own parent
  // would recurse forever.
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = MkdirAll(parent, mode); !made) {
      return made;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the stat in the next check can replace errno, and the error must describe the
    // mkdir failure.
    const int err = errno;
    // Made meanwhile by someone else.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Ok();
    }
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

Status SyncDirectory(const std::string& dir) { return fsync::SyncDirectory(dir); }

// For "/d/a.txt" this gives "/d/.a.txt.__bm_tmp__". The result is fixed for a given target, so two
// moves to the same target start from the same name and CreateFresh has to tell them apart.
std::string HiddenTemporaryName(const std::string& target) {
  std::string name = ".";
  name.append(BaseName(target)).append(kHiddenTemporarySuffix);
  return JoinPath(DirName(target), name);
}

Status Rename(const std::string& source, const std::string& target, bool allow_cross_partition) {
  return internal::RenameWith(internal::DefaultRenameSystem(), source, target, allow_cross_partition);
}

namespace internal {

// device_of returns the errno value itself, whereas rename returns -1 and leaves errno set;
// replacements must keep this difference, as the callers rely on it.
RenameSystem DefaultRenameSystem() {
  RenameSystem sys;
  sys.device_of = [](const std::string& path, dev_t& device) {
    struct stat st{};
    if (RetryOnInterrupt([&] { return ::stat(path.c_str(), &st); }) != 0) {
      return errno;
    }
    device = st.st_dev;
    return 0;
  };
  sys.rename = [](const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); };
  sys.sync_directory = [](const std::string& dir) { return SyncDirectory(dir); };
  return sys;
}

Status RenameWith(const RenameSystem& sys, const std::string& source, const std::string& target,
                  bool allow_cross_partition) {
  auto same = SamePartition(sys, source, target);
  if (!same) {
    // Without permission to copy, an unknown device ends the move before any rename is tried.
    if (!allow_cross_partition) {
      return Fail("error checking for same partition and cross partition renaming not allowed; err: {}",
                  same.error().what());
    }
    // With permission, an unknown device goes straight to the copy, which does not depend on the
    // two paths sharing a file system.
    if (auto st = CrossPartitionMove(sys, source, target); !st) {
      return Fail(std::move(st).error().wrap(
          "error with cross partition compatible rename after error checking for same partition"));
    }
    return Ok();
  }
  // When copying is not allowed, the rename is tried even across devices; the system then refuses
  // it, and that refusal becomes the reported error.
  if (*same || !allow_cross_partition) {
    if (sys.rename(source, target) == 0) {
      // A failed flush is returned without trying the copy, since the rename has already happened
      // and the source name is gone.
      return SyncTargetDirectory(sys, target);
    }
    Error rename_error = LinkError("rename", source, target, errno);
    if (!allow_cross_partition) {
      return Fail(std::move(rename_error).wrap("error renaming file without cross partition handling"));
    }
    // Equal device numbers do not guarantee that rename works, for example between two mount
    // points of one file system, so the copy is still tried.
    if (auto st = CrossPartitionMove(sys, source, target); !st) {
      return Fail(std::move(st).error().wrap(
          "error with cross partition compatible rename after error with same partition rename"));
    }
    return Ok();
  }
  // Reached when the devices differ and copying is allowed; a rename would be refused, so none is
  // attempted on the source.
  if (auto st = CrossPartitionMove(sys, source, target); !st) {
    return Fail(std::move(st).error().wrap("error with cross partition compatible rename"));
  }
  return Ok();
}

}  // namespace internal
}  // namespace tarvo::files
