#include "internal/components/int/tenant/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tarvo::kinds::tenant {

namespace {

bool PlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Empties the directory open as fd (which this takes over), depth first,
// each entry looked at without following it.
Status EmptyDirectory(int fd, const std::string& path) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail("failed to read {}: {}", path, std::strerror(err));
  }
  Status result = Ok();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  for (const auto& name : names) {
    const std::string inner = path + "/" + name;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && result) {
        result = Fail("failed to look at {}: {}", inner, std::strerror(errno));
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (result) {
          result = Fail("failed to open {}: {}", inner, std::strerror(errno));
        }
        continue;
      }
      if (auto emptied = EmptyDirectory(child, inner); !emptied && result) {
        result = emptied;
      }
      if (::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result) {
        result = Fail("failed to remove {}: {}", inner, std::strerror(errno));
      }
    } else if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0 && errno != ENOENT && result) {
      result = Fail("failed to remove {}: {}", inner, std::strerror(errno));
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

bool IsPlainSegment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  for (const char c : name) {
    if (!PlainChar(c)) {
      return false;
    }
  }
  return true;
}

Result<std::string> MakeTenantDirectory(const std::string& parent, std::string_view name) {
  if (!IsPlainSegment(name)) {
    return Fail("failed to create tenantPath");
  }
  std::string pattern = parent + "/" + std::string(name) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail("failed to create tenantPath");
  }
  return pattern;
}

Status WriteNewFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail("failed to create {}: {}", path, std::strerror(errno));
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return Fail("failed to write {}: {}", path, std::strerror(err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return Fail("failed to write {}: {}", path, std::strerror(errno));
  }
  return Ok();
}

Status RemoveTree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return Ok();
    }
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Fail("failed to remove {}: {}", path, std::strerror(errno));
      }
      return Ok();
    }
    return Fail("failed to open {}: {}", path, std::strerror(errno));
  }
  auto emptied = EmptyDirectory(fd, path);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return Fail("failed to remove {}: {}", path, std::strerror(errno));
  }
  return emptied;
}

}  // namespace tarvo::kinds::tenant
