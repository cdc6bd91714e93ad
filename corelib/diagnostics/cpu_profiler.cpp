#include "corelib/diagnostics/cpu_profiler.h"

#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "corelib/core/clock.h"
#include "corelib/diagnostics/profile.h"
#include "corelib/diagnostics/server.h"

namespace tarvo::diagnostics {
namespace {

// Held while the profiler runs (from the check that it is free until it has
// stopped), so that two captures of this process never race for it; the
// profiler itself refuses to start twice as well. Reading and converting the
// profile happen after its release: a new capture can start at once. It
// guards the process's profiler, no member, and is tried rather than waited
// for: a std::mutex under a std::unique_lock, which the lock analysis does
// not need to see.
std::mutex& CaptureMu() {
  static std::mutex mu;
  return mu;
}

// A file for the profiler to write into, removed when done.
class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/cpu-profile-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
      error_ = std::strerror(errno);
      return;
    }
    ::close(fd);
    path_ = buffer.data();
  }
  ~TempFile() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

}  // namespace

bool CpuProfilerRunning() {
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  return state.enabled != 0;
}

Result<std::string> CaptureCpuProfile(const Context& ctx, std::chrono::nanoseconds duration) {
  std::unique_lock lock(CaptureMu(), std::try_to_lock);
  if (!lock.owns_lock() || CpuProfilerRunning()) {
    return Fail("cpu profiling already in use");
  }
  TempFile file;
  if (file.path().empty()) {
    return Fail("failed to create the profile file: {}", file.error());
  }
  const auto started = WallClock::now();
  const auto steady_start = SteadyClock::now();
  if (ProfilerStart(file.path().c_str()) == 0) {
    return Fail("cpu profiling already in use");
  }
  // The end of the capture, saturated: a duration near the largest one
  // would overflow the clock's time point.
  const auto now = Context::Clock::now();
  const auto room = Context::Clock::time_point::max() - now;
  (void)ctx.wait_until(duration >= room ? Context::Clock::time_point::max()
                                        : now + std::chrono::duration_cast<Context::Clock::duration>(duration));
  ProfilerStop();
  lock.unlock();
  const auto elapsed = SteadyClock::now() - steady_start;

  std::ifstream in(file.path(), std::ios::binary);
  const std::string legacy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    return Fail("failed to read the profile file");
  }
  return ConvertCpuProfile(
      legacy, std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

void InstallCpuProfiler() {
  SetCpuProfiler([](const Context& ctx, std::chrono::nanoseconds duration) { return CaptureCpuProfile(ctx, duration); });
}

}  // namespace tarvo::diagnostics
