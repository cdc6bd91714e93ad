/*
 * Unlinks the store file without looking for it first; errno then tells an absent file from a
 * failure that has to be reported.
 */
#include "internal/components/int/persistent-sender/delete_cache.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::kinds::persistent_sender {

Result<bool> DeleteCache(const std::string& directory) {
  const std::string path = directory + "/telemetry.db";
  if (::unlink(path.c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  return Fail("remove {}: {}", path, std::strerror(errno));
}

}  // namespace tarvo::kinds::persistent_sender
