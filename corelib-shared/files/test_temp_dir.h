// Test support: a fresh directory made with mkdtemp, removed with everything
// in it when the object goes, and small file helpers for test fixtures.
#pragma once

#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarvo::files::testing {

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

}  // namespace tarvo::files::testing
