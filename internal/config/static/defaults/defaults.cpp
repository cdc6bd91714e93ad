#include "internal/config/static/defaults/defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "corelib-shared/files/files.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/config/static/defaults/embedded.h"

namespace tarvo::config::static_config {

const ErrorKind ErrNoFileExist("no default file exists");

namespace {

std::unexpected<Error> NoFile(Error cause) { return Fail(Error(ErrNoFileExist, "", std::move(cause))); }

// Writes the whole text to path and flushes it to disk: created anew when
// exclusive, else created or truncated. Gives false, having written nothing,
// when exclusive and the path exists. A file this call created and could not
// fill is removed again.
Result<bool> WriteFile(const std::string& path, std::string_view text, mode_t mode, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = files::RetryOnInterrupt([&] { return ::open(path.c_str(), flags, mode); });
  if (fd < 0) {
    if (exclusive && errno == EEXIST) {
      return false;
    }
    return Fail(files::PathError("open", path, errno));
  }
  Status written = filehelpers::WriteAll(fd, text, path);
  if (written && files::RetryOnInterrupt([&] { return ::fsync(fd); }) != 0) {
    written = Fail(files::PathError("fsync", path, errno));
  }
  if (::close(fd) != 0 && errno != EINTR && written) {
    written = Fail(files::PathError("close", path, errno));
  }
  if (!written) {
    if (exclusive) {
      ::unlink(path.c_str());
    }
    return Fail(written.error());
  }
  return true;
}

}  // namespace

Result<std::string> ReadDefault(std::string_view name) {
  const auto& documents = embedded::Documents();
  auto it = std::find_if(documents.begin(), documents.end(),
                         [&](const embedded::Document& d) { return d.name == name; });
  if (it == documents.end()) {
    return NoFile(Errorf("open {}: file does not exist", name));
  }
  return std::string(it->content);
}

Status CreateFileFromDefault(const std::string& path, std::string_view name, bool overwrite) {
  auto content = ReadDefault(name);
  if (!content) {
    return Fail(content.error());
  }
  // Without overwrite the file is only ever created, never truncated, so an
  // existing file (even one made a moment ago by someone else) is left alone.
  if (auto written = WriteFile(path, *content, 0644, !overwrite); !written) {
    return NoFile(written.error());
  }
  return Ok();
}

Result<nlohmann::json> UnmarshalUsingDefault(std::string_view name) {
  auto content = ReadDefault(name);
  if (!content) {
    return Fail(content.error());
  }
  try {
    nlohmann::json doc = nlohmann::json::parse(*content);
    if (!doc.is_object()) {
      return NoFile(Errorf("default document {} is not a JSON object", name));
    }
    return doc;
  } catch (const nlohmann::json::exception& e) {
    return NoFile(Error(e.what()));
  }
}

}  // namespace tarvo::config::static_config
