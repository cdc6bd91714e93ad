// Test support shared by every test area: a fresh directory made with
// mkdtemp, removed with everything in it when the object goes; small file
// helpers for fixtures; an environment variable set for a scope; a bounded
// wait for a condition.
#pragma once

#include <sys/xattr.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tarvo::testing {

class TempDir {
 public:
  // A new directory below base (TMPDIR, else /tmp, when base is empty).
  explicit TempDir(std::string base = "") {
    if (base.empty()) {
      const char* env = std::getenv("TMPDIR");
      base = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    std::string pattern = base + "/tarvo-files-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::system_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// 0 when the directory's file system takes user attributes, else the errno of
// setting one on a probe file in it.
inline int UserAttributeSupport(const std::string& dir) {
  const std::string probe = dir + "/.xattr-probe";
  WriteFile(probe, "");
  const int rc = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0);
  const int err = rc == 0 ? 0 : errno;
  std::filesystem::remove(probe);
  return err;
}

// Sets (or, with nullopt, unsets) an environment variable for the scope and
// restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
      old_ = old;
    }
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// How long a test waits for something that should happen promptly (a call to
// arrive, a stream to open) before it fails.
inline constexpr std::chrono::seconds kTestWait{10};

// Polls the condition every 10 ms until it holds or the time is up; true when
// it held.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Waits for the condition while the work it waits for shows that it moves
// on: progress() gives a mark of how far that work has come (a count, the
// time of the latest step), read once a second. True once the condition
// holds; false once the mark has stood still for a whole stall and the
// condition still does not hold. For work whose length is the machine's
// share of it (a backlog, a deep unwinding), where a stall, not a length,
// is the fault.
template <typename Progress>
bool EventuallyWhileProgressing(const std::function<bool()>& condition, Progress progress,
                                std::chrono::milliseconds stall = kTestWait) {
  auto seen = progress();
  auto still_since = std::chrono::steady_clock::now();
  while (!Eventually(condition, std::chrono::seconds(1))) {
    auto mark = progress();
    const auto now = std::chrono::steady_clock::now();
    if (mark != seen) {
      seen = std::move(mark);
      still_since = now;
    } else if (now - still_since >= stall) {
      return condition();
    }
  }
  return true;
}

}  // namespace tarvo::testing
