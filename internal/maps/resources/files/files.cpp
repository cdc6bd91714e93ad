#include "internal/maps/resources/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib-shared/files/files.h"
#include "corelib/strings/strings.h"
#include "internal/maps/resources/resources.h"

namespace tarvo::maps::resources::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

std::string sysError(int err) { return std::generic_category().message(err); }

// The distinct names, each a hash: a name that is not fails before anything
// is touched.
Result<std::vector<std::string>> checkedNames(const std::vector<std::string>& names) {
  std::set<std::string> distinct;
  for (const auto& name : names) {
    if (auto valid = ValidateMapHash("file", name); !valid) {
      return std::unexpected(valid.error());
    }
    distinct.insert(name);
  }
  return std::vector<std::string>(distinct.begin(), distinct.end());
}

// True when anything (a link included) is at the path.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens a regular file for reading without following a link at the path.
Result<int> openRegular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Fail("open {}: {}", path, sysError(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open {}: not a regular file", path);
  }
  return fd;
}

// A new hidden file beside the target, named after it.
Result<std::pair<int, std::string>> createTemporary(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  const fs::path path(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tmp =
        (path.parent_path() / fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(), counter++)).string();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd >= 0) {
      return std::pair{fd, tmp};
    }
    if (errno != EEXIST) {
      return Fail("create temporary file {}: {}", tmp, sysError(errno));
    }
  }
  return Fail("create temporary file for {}: no free name", target);
}

// Copies the whole source into a new temporary file beside the target,
// flushed to disk, and gives its path.
Result<std::string> copyToTemporary(const Context& ctx, const std::string& source, const std::string& target) {
  auto in = openRegular(source);
  if (!in) {
    return std::unexpected(in.error());
  }
  const Fd src(*in);
  auto out = createTemporary(target);
  if (!out) {
    return std::unexpected(out.error());
  }
  Fd dst(out->first);
  const std::string& tmp = out->second;
  auto fail = [&](Error e) -> Result<std::string> {
    ::close(dst.release());
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    if (ctx.done()) {
      return fail(ctx.status().error());
    }
    const ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(Errorf("read {}: {}", source, sysError(errno)));
    }
    if (n == 0) {
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(dst.get(), buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w < 0) {
        return fail(Errorf("write {}: {}", tmp, sysError(errno)));
      }
      off += w;
    }
  }
  if (::fsync(dst.get()) != 0) {
    return fail(Errorf("fsync {}: {}", tmp, sysError(errno)));
  }
  if (::close(dst.release()) != 0) {
    ::unlink(tmp.c_str());
    return Fail("close {}: {}", tmp, sysError(errno));
  }
  return tmp;
}

// Renames from onto to unless something is at to: 1 placed, 0 something was
// there, or the error (EXDEV among them).
Result<bool> renameNoReplace(const std::string& from, const std::string& to, int* err = nullptr) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (err != nullptr) {
    *err = errno;
  }
  if (errno == EEXIST) {
    return false;
  }
  return Fail("rename {} to {}: {}", from, to, sysError(errno));
}

}  // namespace

Result<std::vector<std::string>> ListFilesInDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return Fail("open directory {}: {}", dir, ec.message());
  }
  std::vector<std::string> names;
  for (const auto& entry : it) {
    // The entry's own status: a link is not a regular file.
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> Md5HexOfFile(const std::string& path) {
  auto opened = openRegular(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  const Fd fd(*opened);
  // A buffer at a time: an asset may be far larger than the agent should
  // hold in memory at once.
  strings::Md5 digest;
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Fail("read {}: {}", path, sysError(errno));
    }
    if (n == 0) {
      break;
    }
    digest.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : digest.Sum()) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xf];
  }
  return hex;
}

std::pair<UndoFunc, Status> CopyFiles(const Context& ctx, const std::vector<std::string>& names,
                                      const std::string& sourceDir, const std::string& targetDir) {
  struct CopyDef {
    std::string source;
    std::string target;
    std::string copy;  // where the copy is now: a temporary, then the target
  };
  auto copies = std::make_shared<std::vector<CopyDef>>();
  UndoFunc undo = [copies] {
    for (const auto& c : *copies) {
      ::unlink(c.copy.c_str());
    }
    copies->clear();
  };
  auto distinct = checkedNames(names);
  if (!distinct) {
    return {undo, std::unexpected(distinct.error())};
  }
  // Every copy is made before any is placed: a failure part-way places
  // nothing.
  for (const auto& name : *distinct) {
    if (ctx.done()) {
      return {undo, ctx.status()};
    }
    const std::string target = (fs::path(targetDir) / name).string();
    if (present(target)) {
      continue;  // an existing target is never overwritten or compared
    }
    const std::string source = (fs::path(sourceDir) / name).string();
    auto tmp = copyToTemporary(ctx, source, target);
    if (!tmp) {
      return {undo, std::unexpected(tmp.error())};
    }
    copies->push_back({source, target, *tmp});
  }
  for (auto it = copies->begin(); it != copies->end();) {
    auto placed = renameNoReplace(it->copy, it->target);
    if (!placed) {
      return {undo, std::unexpected(placed.error())};
    }
    if (!*placed) {
      // The target appeared meanwhile: it stays, the copy goes.
      ::unlink(it->copy.c_str());
      it = copies->erase(it);
      continue;
    }
    it->copy = it->target;
    ++it;
  }
  return {undo, Ok()};
}

std::pair<UndoFunc, Status> MoveFiles(const Context& ctx, const std::vector<std::string>& names,
                                      const std::string& sourceDir, const std::string& targetDir) {
  struct MoveDef {
    std::string source;
    std::string target;
  };
  auto moved = std::make_shared<std::vector<MoveDef>>();
  UndoFunc undo = [moved] {
    for (const auto& m : *moved) {
      if (!present(m.source)) {
        // Back where it came from, across file systems too.
        (void)tarvo::files::Rename(m.target, m.source, true);
      } else {
        ::unlink(m.target.c_str());
      }
    }
    moved->clear();
  };
  auto distinct = checkedNames(names);
  if (!distinct) {
    return {undo, std::unexpected(distinct.error())};
  }
  for (const auto& name : *distinct) {
    if (ctx.done()) {
      return {undo, ctx.status()};
    }
    const std::string source = (fs::path(sourceDir) / name).string();
    const std::string target = (fs::path(targetDir) / name).string();
    if (present(target)) {
      continue;  // the file already there is kept; the source stays
    }
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
      return {undo, Fail("stat {}: {}", source, sysError(errno))};
    }
    if (!S_ISREG(st.st_mode)) {
      return {undo, Fail("move {}: not a regular file", source)};
    }
    int err = 0;
    auto placed = renameNoReplace(source, target, &err);
    if (!placed && err == EXDEV) {
      // Another file system: a complete copy beside the target is renamed
      // onto it, then the source goes.
      auto tmp = copyToTemporary(ctx, source, target);
      if (!tmp) {
        return {undo, std::unexpected(tmp.error())};
      }
      placed = renameNoReplace(*tmp, target);
      if (!placed || !*placed) {
        ::unlink(tmp->c_str());
      }
      if (placed && *placed) {
        ::unlink(source.c_str());
      }
    }
    if (!placed) {
      return {undo, std::unexpected(placed.error())};
    }
    if (*placed) {
      moved->push_back({source, target});
    }
  }
  return {undo, Ok()};
}

}  // namespace tarvo::maps::resources::files
