#include "internal/flow/shared/resource_path.h"

#include <string>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"

namespace tarvo::flow::shared {

std::string GetResourcePath(const Context& ctx) {
  std::string cache = dependency::Get<tarvo::types::Paths>(ctx)->Cache();
  if (!cache.empty() && cache.back() != '/') {
    cache += '/';
  }
  cache += kResourceFolderName;
  return cache;
}

bool IsResourceDigest(std::string_view digest) {
  if (digest.size() != 64) {
    return false;
  }
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tarvo::flow::shared
