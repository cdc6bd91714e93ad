/*
 * Starts a gperftools profiler that writes into a fresh directory and returns the handle that ends
 * it. StartProfile builds the GperfProfile only once the profiler has been started, and gives it
 * the stop function for its kind. Profiling then lasts until Stop is called; destroying the handle
 * does not end it.
 */
#include "main/profiling.h"

#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <iostream>
#include <vector>

#include "corelib/platform/platform.h"

namespace tarvo::entry {
namespace {

Result<std::string> MakeDirectory() {
  std::string pattern = platform::GetTmpPath() + "/profileXXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    return Fail("could not create profile directory {}: {}", pattern, std::strerror(errno));
  }
  return std::string(buffer.data());
}

// One running profile: what it is called in the log, where it goes, and how
// it is written out.
class GperfProfile final : public Profile {
 public:
  GperfProfile(std::string what, std::string path, void (*stop)())
      : what_(std::move(what)), path_(std::move(path)), stop_(stop) {
    std::clog << "profile: " << what_ << " profiling enabled, " << path_ << std::endl;
  }
  void Stop() override {
    // The flag is set before stop_ runs, and it is not atomic: callers must not race.
    if (std::exchange(stopped_, true)) {
      return;
    }
    stop_();
    std::clog << "profile: " << what_ << " profiling disabled, " << path_ << std::endl;
  }
  std::string Path() const override { return path_; }

 private:
  std::string what_;
  std::string path_;
  void (*stop_)();
  bool stopped_ = false;
};

}  // namespace

Result<std::unique_ptr<Profile>> StartProfile(const std::string& kind) {
  // Checked first, so an unknown kind leaves no directory behind.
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
    return std::unique_ptr<Profile>(std::make_unique<GperfProfile>("cpu", std::move(path), [] { ProfilerStop(); }));
  }
  // A prefix, not a file: gperftools appends a number and ".heap", as in "mem.0001.heap".
  std::string prefix = *directory + "/mem";
  HeapProfilerStart(prefix.c_str());
  return std::unique_ptr<Profile>(std::make_unique<GperfProfile>("memory", std::move(prefix), [] {
    // Dumped first, because stopping discards the collected allocation data.
    HeapProfilerDump("stop");
    HeapProfilerStop();
  }));
}

}  // namespace tarvo::entry
