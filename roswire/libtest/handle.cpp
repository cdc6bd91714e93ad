/*
 * Keeps the failures of a self-test behind a mutex, so that callbacks on other threads may record
 * into the same handle, and recovers the process's arguments for the nodes the tests make. Readers
 * get a copy of the list, which later failures do not change.
 */
#include <fstream>
#include <iterator>

#include "roswire/libtest/rttest.h"

namespace tarvo::ros::libtest {

void TestHandle::Record(std::string text) {
  core::MutexLock lock(mu_);
  failures_.push_back(std::move(text));
}

bool TestHandle::Failed() const {
  core::MutexLock lock(mu_);
  return !failures_.empty();
}

std::vector<std::string> TestHandle::Failures() const {
  core::MutexLock lock(mu_);
  return failures_;
}

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < all.size()) {
    // Arguments are separated by NUL bytes, and an empty one is kept: "prog\0\0x\0" splits into
    // "prog", "" and "x", of which the last two are returned.
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) {
      end = all.size();
    }
    args.emplace_back(all, at, end - at);
    at = end + 1;
  }
  // Nothing could be read if the list is empty, and erasing from it would be undefined.
  if (!args.empty()) {
    args.erase(args.begin());
  }
  return args;
}

}  // namespace tarvo::ros::libtest
