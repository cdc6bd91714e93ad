#include "corelib/diagnostics/stacks.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corelib/core/mutex.h"
#include "corelib/diagnostics/symbols.h"

namespace tarvo::diagnostics {
namespace {

constexpr int kMaxFrames = 64;

// The one capture in progress: the thread asked, and where it writes.
struct Slot {
  std::atomic<pid_t> target{0};  // the thread that may answer; -1 while it writes
  std::atomic<bool> done{false};
  std::array<void*, kMaxFrames> frames{};
  std::atomic<int> depth{0};
};

Slot& TheSlot() {
  static Slot slot;
  return slot;
}

pid_t ThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int StackSignal() { return SIGRTMIN + 6; }

// Runs on the signalled thread: unwinds into the slot when it is the thread
// asked for. backtrace was called once before any signal, so it does not
// load anything here.
void OnStackSignal(int /*signal*/) {
  const int saved_errno = errno;
  Slot& slot = TheSlot();
  pid_t expected = ThreadID();
  if (slot.target.compare_exchange_strong(expected, -1)) {
    slot.depth.store(::backtrace(slot.frames.data(), kMaxFrames));
    slot.done.store(true);
  }
  errno = saved_errno;
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::array<void*, 4> warm{};
    (void)::backtrace(warm.data(), static_cast<int>(warm.size()));  // loads the unwinder now
    struct sigaction action {};
    action.sa_handler = OnStackSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(StackSignal(), &action, nullptr);
  });
}

std::vector<pid_t> Threads() {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    return tids;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid > 0) {
      tids.push_back(tid);
    }
  }
  ::closedir(dir);
  return tids;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

std::string Symbolise(const Symbolizer& names, void* const* frames, int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) {
    out += fmt::format("  #{} {}\n", i, names.Frame(frames[i]));
  }
  return out;
}

std::string OwnStack(const Symbolizer& names) {
  std::array<void*, kMaxFrames> frames{};
  const int depth = ::backtrace(frames.data(), kMaxFrames);
  return Symbolise(names, frames.data(), depth);
}

// The frames of another thread, or nothing when it did not answer in time.
std::optional<std::string> Capture(pid_t tid, std::chrono::steady_clock::time_point give_up, const Symbolizer& names) {
  Slot& slot = TheSlot();
  slot.done.store(false);
  slot.depth.store(0);
  slot.target.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, StackSignal()) != 0) {
    slot.target.store(0);
    return std::nullopt;
  }
  const auto deadline = std::min(give_up, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  while (!slot.done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pid_t expected = tid;
  if (slot.target.compare_exchange_strong(expected, 0)) {
    return std::nullopt;  // never answered; a late signal now finds nobody asked
  }
  while (!slot.done.load()) {  // it is writing: an unwind takes microseconds
    std::this_thread::yield();
  }
  slot.target.store(0);
  return Symbolise(names, slot.frames.data(), slot.depth.load());
}

}  // namespace

std::string CurrentStack() { return OwnStack(Symbolizer()); }

namespace {

// One dump of every thread, cut at limit bytes.
std::string Dump(std::size_t limit) {
  // One dump at a time: the handler's slot is shared. It guards no member.
  static core::Mutex one_at_a_time;
  const core::MutexLock lock(one_at_a_time);
  InstallHandler();
  const pid_t self = ThreadID();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const Symbolizer names;
  std::string dump;
  for (const pid_t tid : Threads()) {
    if (dump.size() >= limit) {
      break;
    }
    std::string block = fmt::format("thread {} [{}]:\n", tid, ThreadName(tid));
    if (tid == self) {
      block += OwnStack(names);
    } else if (auto frames = Capture(tid, give_up, names)) {
      block += *frames;
    } else {
      block += "  (no answer)\n";
    }
    if (!dump.empty()) {
      dump += "\n";
    }
    dump += block;
  }
  if (dump.size() > limit) {
    dump.resize(limit);
  }
  return dump;
}

// The dump under way, which callers that come while it runs share: a dump
// takes up to two seconds, and callers in a row would otherwise wait for
// one dump each.
struct SharedDump {
  std::mutex mu;
  std::condition_variable done;
  bool running = false;
  std::uint64_t finished = 0;  // dumps made so far
  std::string last;            // the last one, at kStackBufferSize at least
};

}  // namespace

std::string AllStacks(std::size_t limit) {
  static SharedDump shared;
  std::unique_lock lock(shared.mu);
  if (shared.running) {
    const std::uint64_t under_way = shared.finished;
    shared.done.wait(lock, [&] { return shared.finished != under_way; });
    return shared.last.substr(0, limit);
  }
  shared.running = true;
  lock.unlock();
  std::string dump = Dump(std::max(limit, kStackBufferSize));
  lock.lock();
  shared.last = dump;
  shared.running = false;
  ++shared.finished;
  lock.unlock();
  shared.done.notify_all();
  if (dump.size() > limit) {
    dump.resize(limit);
  }
  return dump;
}

std::size_t ThreadCount() { return Threads().size(); }

std::string StackTraceText(const std::string& dump) {
  const std::size_t first = dump.find_first_not_of('\0');
  std::string trimmed;
  if (first != std::string::npos) {
    trimmed = dump.substr(first, dump.find_last_not_of('\0') - first + 1);
  }
  return fmt::format("Stack Trace: {}/{} Bytes\n\n{}", dump.size(), kStackBufferSize, trimmed);
}

}  // namespace tarvo::diagnostics
