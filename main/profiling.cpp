#include "main/profiling.h"

#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "corelib/platform/platform.h"

namespace tarvo::entry {
namespace {

Result<std::string> MakeDirectory() {
  std::string pattern = platform::GetTmpPath() + "/profileXXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    return Fail("could not create profile directory {}: {}", pattern, std::strerror(errno));
  }
  return std::string(buffer.data());
}

class CpuProfile final : public Profile {
 public:
  explicit CpuProfile(std::string path) : path_(std::move(path)) {}
  void Stop() override {
    if (stopped_) {
      return;
    }
    stopped_ = true;
    ProfilerStop();
    std::clog << "profile: cpu profiling disabled, " << path_ << std::endl;
  }
  std::string Path() const override { return path_; }

 private:
  std::string path_;
  bool stopped_ = false;
};

class MemProfile final : public Profile {
 public:
  explicit MemProfile(std::string prefix) : prefix_(std::move(prefix)) {}
  void Stop() override {
    if (stopped_) {
      return;
    }
    stopped_ = true;
    HeapProfilerDump("stop");
    HeapProfilerStop();
    std::clog << "profile: memory profiling disabled, " << prefix_ << std::endl;
  }
  std::string Path() const override { return prefix_; }

 private:
  std::string prefix_;
  bool stopped_ = false;
};

}  // namespace

Result<std::unique_ptr<Profile>> StartProfile(const std::string& kind) {
  if (kind != "cpu" && kind != "mem") {
    return Fail("unknown profile kind \"{}\"", kind);
  }
  auto directory = MakeDirectory();
  if (!directory) {
    return Fail(std::move(directory.error()));
  }
  if (kind == "cpu") {
    std::string path = *directory + "/cpu.pprof";
    if (ProfilerStart(path.c_str()) == 0) {
      return Fail("could not start the cpu profiler on {}", path);
    }
    std::clog << "profile: cpu profiling enabled, " << path << std::endl;
    return std::unique_ptr<Profile>(std::make_unique<CpuProfile>(std::move(path)));
  }
  std::string prefix = *directory + "/mem";
  HeapProfilerStart(prefix.c_str());
  std::clog << "profile: memory profiling enabled, " << prefix << std::endl;
  return std::unique_ptr<Profile>(std::make_unique<MemProfile>(std::move(prefix)));
}

}  // namespace tarvo::entry
