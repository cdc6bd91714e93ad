#include "corelib/fsync/fsync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::fsync {

namespace {

Error SystemError(const char* what, const std::string& dir, int err) {
  return Error(std::string(what) + " " + dir + ": " + std::strerror(err));
}

}  // namespace

Status SyncDirectory(const std::string& dir) {
  int fd = -1;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Fail(SystemError("failed to open directory", dir, errno));
  }
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  // EINVAL: the file system has no way to flush a directory (some FUSE and
  // network file systems); there is nothing more to do, so that is no failure.
  if (rc != 0 && err != EINVAL) {
    return Fail(SystemError("failed to flush directory", dir, err));
  }
  return Ok();
}

}  // namespace tarvo::fsync
