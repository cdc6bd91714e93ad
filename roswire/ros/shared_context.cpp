/*
 * Keeps one package path for the process and the message-definition context built from it, both
 * behind one mutex. SharedPkgContext builds the context on first demand and hands out shared
 * ownership. The two setters change the path and drop the context, so the next demand builds a new
 * one. An empty path counts as not set and is filled from the environment.
 */
#include "roswire/ros/shared_context.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "corelib/core/mutex.h"

namespace tarvo::ros {

namespace {

struct Shared {
  core::Mutex mu;
  std::string rosPkgPath TARVO_GUARDED_BY(mu);
  std::shared_ptr<msgdefs::PkgContext> context TARVO_GUARDED_BY(mu);
};

Shared& State() {
  static Shared shared;
  return shared;
}

// Empty pieces are kept: "a::b" gives "a", "" and "b", and an empty path gives one empty root.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> roots;
  for (std::size_t start = 0;;) {
    const std::size_t colon = path.find(':', start);
    roots.emplace_back(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) {
      return roots;
    }
    start = colon + 1;
  }
}

void FillFromEnvironment(Shared& s) TARVO_REQUIRES(s.mu) {
  if (s.rosPkgPath.empty()) {
    const char* env = std::getenv("ROS_PACKAGE_PATH");
    s.rosPkgPath = env != nullptr ? env : "";
  }
}

}  // namespace

std::shared_ptr<msgdefs::PkgContext> SharedPkgContext() {
  Shared& s = State();
  core::MutexLock lock(s.mu);
  if (!s.context) {
    FillFromEnvironment(s);
    // Discovery runs under the lock, so that threads building their first
    // types together wait for the one context.
    s.context = msgdefs::NewPkgContext(SplitPath(s.rosPkgPath));
  }
  return s.context;
}

void SetRosPkgPath(std::string path) {
  Shared& s = State();
  // Declared before the lock and so destroyed after the unlock: if this is the last reference, the
  // context is torn down outside the mutex.
  std::shared_ptr<msgdefs::PkgContext> dropped;
  core::MutexLock lock(s.mu);
  s.rosPkgPath = std::move(path);
  dropped = std::move(s.context);
}

bool UpdateRosPkgPath(const std::function<std::optional<std::string>(const std::string& current)>& change) {
  Shared& s = State();
  std::shared_ptr<msgdefs::PkgContext> dropped;
  core::MutexLock lock(s.mu);
  FillFromEnvironment(s);
  std::optional<std::string> next = change(s.rosPkgPath);
  if (!next) {
    return false;
  }
  s.rosPkgPath = std::move(*next);
  // Builders that hold the old context keep it until they are done.
  dropped = std::move(s.context);
  return true;
}

}  // namespace tarvo::ros
