#include "internal/flow/file-manager/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/shared/filehelpers/filehelpers.h"

namespace tarvo::flow::filemanager {
namespace {

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

Result<std::vector<std::string>> List(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return Fail(ErrnoError("open", directory, errno).wrap("list failed to read directory"));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    return Fail(ErrnoError("readdirent", directory, err).wrap("list failed to read directory"));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> TempDir() {
  std::string base = "/tmp";
  if (const char* env = std::getenv("TMPDIR"); env != nullptr && *env != '\0') {
    base = env;
  }
  if (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::uniform_int_distribution<std::uint32_t> digits;
  // A name already taken is tried again with new digits, a bounded number
  // of times.
  int err = 0;
  std::string path;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = fmt::format("{}/{}", base, digits(rng));
    if (::mkdir(path.c_str(), 0700) == 0) {
      return path;
    }
    err = errno;
    if (err != EEXIST) {
      break;
    }
  }
  return Fail(ErrnoError("mkdir", path, err).wrap("tempDir failed to create directory"));
}

Status Write(const std::string& path, const std::string& content) {
  std::istringstream in(content);
  filehelpers::AtomicWriteOptions options;
  options.remove_temporary_on_failure = true;
  filehelpers::AtomicWriteStep step = filehelpers::AtomicWriteStep::kCreate;
  auto written = filehelpers::WriteFileAtomically(path, in, options, &step);
  if (!written) {
    return Fail(std::move(written).error().wrap(step == filehelpers::AtomicWriteStep::kCreate
                                                    ? fmt::format("write failed to create file {}", path)
                                                    : fmt::format("could not write to file {}", path)));
  }
  return Ok();
}

}  // namespace tarvo::flow::filemanager
