// The file operations and extended attributes of the files processor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <istream>
#include <sstream>
#include <streambuf>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/files/files.h"
#include "corelib-shared/files/paths.h"
#include "corelib-shared/v2/types/control_json.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/components/int/files/decode.h"
#include "internal/components/int/files/file_access.h"
#include "internal/components/int/files/processor.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/shared/geolocate/geolocate.h"

namespace tarvo::kinds::files {
namespace {

namespace sysfiles = tarvo::files;

// One class of FilePermissions.
struct FilePermissionMode {
  bool canRead = false;
  bool canWrite = false;
  bool canExecute = false;

  unsigned Digit() const { return (canRead ? 4U : 0U) + (canWrite ? 2U : 0U) + (canExecute ? 1U : 0U); }
  std::string Text() const {
    return std::string(canRead ? "r" : "-") + (canWrite ? "w" : "-") + (canExecute ? "x" : "-");
  }
};

struct FilePermissions {
  FilePermissionMode user;
  FilePermissionMode group;
  FilePermissionMode other;

  mode_t toFileMode() const { return static_cast<mode_t>(user.Digit() * 64 + group.Digit() * 8 + other.Digit()); }
  std::string String() const { return user.Text() + group.Text() + other.Text(); }
};

decode::Member PermissionMode(std::string_view name, FilePermissionMode* mode) {
  return decode::Object(name, "FilePermissionMode",
                        {decode::Bool("canRead", &mode->canRead), decode::Bool("canWrite", &mode->canWrite),
                         decode::Bool("canExecute", &mode->canExecute)});
}

// Mode bits of a listing entry: the permission bits, and the type and
// special bits in the high bits.
std::uint32_t ModeWord(mode_t mode) {
  std::uint32_t word = mode & 0777;
  switch (mode & S_IFMT) {
    case S_IFDIR:
      word |= 0x80000000U;
      break;
    case S_IFLNK:
      word |= 0x08000000U;
      break;
    case S_IFBLK:
      word |= 0x04000000U;
      break;
    case S_IFCHR:
      word |= 0x04000000U | 0x00200000U;
      break;
    case S_IFIFO:
      word |= 0x02000000U;
      break;
    case S_IFSOCK:
      word |= 0x01000000U;
      break;
    default:
      break;
  }
  if ((mode & S_ISUID) != 0) word |= 0x00800000U;
  if ((mode & S_ISGID) != 0) word |= 0x00400000U;
  if ((mode & S_ISVTX) != 0) word |= 0x00100000U;
  return word;
}

std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A JSON string of any bytes (invalid UTF-8 becomes U+FFFD).
std::string JSONString(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return out;
  }
  return canonical_json::LenientDump(nlohmann::json(std::string(text)));
}

// The entries of a directory, in byte order of their names; "." and ".."
// left out.
Result<std::vector<std::string>> ReadDirNames(int dirfd) {
  const int dup = ::dup(dirfd);
  if (dup < 0) {
    return Fail("dup: {}", sysfiles::SystemErrorText(errno));
  }
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup);
    return Fail("fdopendir: {}", sysfiles::SystemErrorText(err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    return Fail("readdir: {}", sysfiles::SystemErrorText(err));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::string> filesProcessor::copyFile(std::string_view payload) {
  std::string source;
  std::string destination;
  if (auto s = decode::Record(payload, "CopyFile",
                              {decode::String("source", &source), decode::String("destination", &destination)});
      !s) {
    return Fail(std::move(s).error());
  }
  if (source == destination) {
    return std::string();
  }
  sysfiles::ExtendedAttributes attributes = sysfiles::ExtendedAttributeList(source);
  if (!attributes.status) {
    return Fail(std::move(attributes.status).error(), "failed to list file attributes");
  }
  auto in = OpenRegularFile(source);
  if (!in) {
    return Fail(std::move(in).error(), "failed to open source file");
  }
  FdReader reader(in->get());
  std::istream content(&reader);
  if (auto s = geolocate::WriteFile(ctx_, destination, content, attributes.values); !s) {
    return Fail(std::move(s).error());
  }
  return std::string();
}

Result<std::string> filesProcessor::moveFile(std::string_view payload) {
  std::string source;
  std::string destination;
  if (auto s = decode::Record(payload, "MoveFile",
                              {decode::String("source", &source), decode::String("destination", &destination)});
      !s) {
    return Fail(std::move(s).error());
  }
  if (source == destination) {
    return std::string();
  }
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return Fail(sysfiles::PathError("stat", source, errno), "failed to stat source");
  }
  if (!S_ISDIR(st.st_mode)) {
    if (auto s = geolocate::RenameFile(ctx_, source, destination, {}); !s) {
      return Fail(std::move(s).error());
    }
    return std::string();
  }
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    return Fail("rename {} {}: {}", source, destination, sysfiles::SystemErrorText(errno));
  }
  return std::string();
}

Result<std::string> filesProcessor::listFiles(const Context& ctx, std::string_view payload) {
  std::string source;
  std::uint32_t maxDepth = 0;
  bool showHidden = false;
  if (auto s = decode::Record(payload, "ListFiles",
                              {decode::String("source", &source), decode::Uint32("maxDepth", &maxDepth),
                               decode::Bool("showHidden", &showHidden)});
      !s) {
    return Fail(std::move(s).error(), "failed to unmarshal payload");
  }
  log_.debug("list files", {{"path", source}, {"max-depth", maxDepth}});
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return Fail(sysfiles::PathError("stat", source, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail("path input is not a directory");
  }

  struct queueItem {
    std::uint32_t Depth = 0;
    std::string Path;
  };
  std::deque<queueItem> queue;
  queue.push_back({0, "."});
  std::string out = "[";
  bool first = true;
  while (!queue.empty()) {
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    const queueItem item = std::move(queue.front());
    queue.pop_front();
    const std::string dir = item.Path == "." ? source : sysfiles::JoinPath(source, item.Path);
    const int dirfd = sysfiles::RetryOnInterrupt(
        [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dirfd < 0) {
      continue;  // a directory that cannot be read is left out
    }
    auto names = ReadDirNames(dirfd);
    if (!names) {
      ::close(dirfd);
      continue;
    }
    for (const std::string& entry : *names) {
      if (ctx.done()) {
        ::close(dirfd);
        return Fail(ctx.status().error());
      }
      struct stat es {};
      if (::fstatat(dirfd, entry.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      if (!showHidden && entry.starts_with('.')) {
        continue;
      }
      std::string name = item.Path == "." ? entry : item.Path + "/" + entry;
      const bool isDirectory = S_ISDIR(es.st_mode);
      out += first ? "" : ",";
      first = false;
      out += fmt::format(R"({{"name":{},"size":{},"mode":{},"modifiedTime":{},"isDirectory":{}}})", JSONString(name),
                         static_cast<std::int64_t>(es.st_size), ModeWord(es.st_mode), Nanoseconds(es.st_mtim),
                         isDirectory);
      if (isDirectory && maxDepth > 0 && item.Depth < maxDepth) {
        queue.push_back({item.Depth + 1, std::move(name)});
      }
    }
    ::close(dirfd);
  }
  out += "]";
  return out;
}

Result<std::string> filesProcessor::readFile(std::string_view payload) {
  std::string path;
  if (auto s = decode::Record(payload, "ReadFile", {decode::String("path", &path)}); !s) {
    return Fail(std::move(s).error());
  }
  auto content = ReadRegularFileUpTo(path, maxContentBytes_.load());
  if (!content) {
    return Fail(std::move(content).error());
  }
  return fmt::format("\"{}\"", types::internal::EncodeBase64(*content));
}

Result<std::string> filesProcessor::writeFile(std::string_view payload) {
  FilePermissions permissions;
  std::string path;
  std::string content;
  if (auto s = decode::Record(payload, "WriteFile",
                              {decode::Object("permissions", "FilePermissions",
                                              {PermissionMode("user", &permissions.user),
                                               PermissionMode("group", &permissions.group),
                                               PermissionMode("other", &permissions.other)}),
                               decode::String("path", &path), decode::String("content", &content)});
      !s) {
    return Fail(std::move(s).error());
  }
  log_.debug("attempting to write file...", {{"path", path}, {"permissions", permissions.String()}});
  auto bytes = types::internal::DecodeBase64(content);
  if (!bytes) {
    return Fail(std::move(bytes).error());
  }
  std::istringstream in(std::move(*bytes));
  // A mode of 0 (no permission given) makes the writer use its default, 0644.
  if (auto s = geolocate::WriteFile(ctx_, path, in, {}, {geolocate::WithFilePermissions(permissions.toFileMode())});
      !s) {
    return Fail(std::move(s).error());
  }
  log_.debug("file written with permissions", {{"user", permissions.user.Digit()},
                                               {"group", permissions.group.Digit()},
                                               {"other", permissions.other.Digit()}});
  return std::string();
}

Result<std::string> filesProcessor::makeDir(std::string_view payload) {
  std::string path;
  if (auto s = decode::Record(payload, "MakeDir", {decode::String("path", &path)}); !s) {
    return Fail(std::move(s).error());
  }
  if (path.empty()) {
    return Fail(sysfiles::PathError("mkdir", path, ENOENT));
  }
  if (auto s = sysfiles::MkdirAll(path, 0777); !s) {
    return Fail(std::move(s).error());
  }
  return std::string();
}

Result<std::string> filesProcessor::removeFile(std::string_view payload) {
  std::string path;
  if (auto s = decode::Record(payload, "RemoveFile", {decode::String("path", &path)}); !s) {
    return Fail(std::move(s).error());
  }
  if (::unlink(path.c_str()) == 0) {
    return std::string();
  }
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    // A directory: removed only when empty.
    if (::rmdir(path.c_str()) == 0) {
      return std::string();
    }
    if (errno != ENOTDIR) {
      err = errno;
    }
  }
  return Fail(sysfiles::PathError("remove", path, err));
}

Result<std::string> filesProcessor::getFileAttribute(std::string_view payload) {
  std::string path;
  std::string key;
  if (auto s = decode::Record(payload, "GetFileAttribute", {decode::String("path", &path), decode::String("key", &key)});
      !s) {
    return Fail(std::move(s).error());
  }
  log_.debug("get file attribute", {{"path", path}, {"key", key}});
  auto value = sysfiles::ExtendedAttributeGet(path, key);
  if (!value) {
    return Fail(std::move(value).error());
  }
  return JSONString(*value);
}

Result<std::string> filesProcessor::listFileAttributes(std::string_view payload) {
  std::string path;
  if (auto s = decode::Record(payload, "ListFileAttributes", {decode::String("path", &path)}); !s) {
    return Fail(std::move(s).error());
  }
  log_.debug("list file attributes", {{"path", path}});
  sysfiles::ExtendedAttributes attributes = sysfiles::ExtendedAttributeList(path);
  if (!attributes.status) {
    return Fail(std::move(attributes.status).error());
  }
  nlohmann::json out = nlohmann::json::object();
  for (auto& [key, value] : attributes.values) {
    out[key] = std::move(value);
  }
  return canonical_json::LenientDump(out);
}

Result<std::string> filesProcessor::setFileAttribute(std::string_view payload) {
  std::string path;
  std::string key;
  std::string value;
  if (auto s = decode::Record(payload, "SetFileAttribute",
                              {decode::String("path", &path), decode::String("key", &key),
                               decode::String("value", &value)});
      !s) {
    return Fail(std::move(s).error());
  }
  log_.debug("set file attribute", {{"path", path}, {"key", key}});
  if (auto s = sysfiles::ExtendedAttributeSet(path, key, value, filehelpers::IsFileAttributeReserved); !s) {
    return Fail(std::move(s).error());
  }
  return std::string();
}

Result<std::string> filesProcessor::removeFileAttribute(std::string_view payload) {
  std::string path;
  std::string key;
  if (auto s = decode::Record(payload, "RemoveFileAttribute",
                              {decode::String("path", &path), decode::String("key", &key)});
      !s) {
    return Fail(std::move(s).error());
  }
  log_.debug("remove file attribute", {{"path", path}, {"key", key}});
  if (auto s = sysfiles::ExtendedAttributeRemove(path, key); !s) {
    return Fail(std::move(s).error());
  }
  return std::string();
}

}  // namespace tarvo::kinds::files
