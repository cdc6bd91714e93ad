// The main function of every test program: runs the cases, then ends the
// process without running the libraries' exit handlers.
//
// The cases leave threads behind that no owner can join. The media
// framework's streaming threads are GLib's pool threads: a stopped pipeline
// hands them back to the pool, which ends each of them on its own about
// half a second later. gRPC's pool threads are detached and end on their own
// once the last channel or server is gone. A thread that made TLS calls ends
// through OpenSSL's thread-exit handler, which frees its error queue and
// random generators. OpenSSL's clean-up at exit (an exit handler registered
// as libssl is loaded, possibly only when a plug-in pulls it in halfway
// through the run) frees the lists that handler walks, without taking their
// lock, and deletes the thread keys: a pool thread that ended while the
// program exited crashed in OPENSSL_cleanup or on its own stack, and one that
// ended after it never freed its state (leaks of 904 bytes from
// CRYPTO_zalloc, its error queue, in the check at exit).
//
// So OpenSSL's clean-up never runs here: the program asks OpenSSL for no
// exit handler before anything else can, and ends from an exit handler of
// its own, registered as main starts, that leaves with _Exit. The exit
// handlers registered after it (the program's own, such as the JavaScript
// engine's shut-down) run first; those registered as the libraries were
// loaded (OpenSSL's, when something initialised it then) and the static
// destructors never run. That handler:
//  1. lets GLib end its idle pool threads at once (when the program has
//     loaded GLib) and waits, bounded, until no thread has started or ended
//     for a while: every thread is then either gone, its state freed, or
//     running, its state seen by the leak check through its thread-specific
//     data;
//  2. runs the leak check;
//  3. leaves with _Exit: GLib's and gRPC's pool threads cannot be joined, and
//     one may still be about to end after the wait.
#include <dirent.h>
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TARVO_LEAK_CHECK 1
#include <sanitizer/lsan_interface.h>
#endif
#endif

namespace {

using namespace std::chrono_literals;

// The ids of the process's threads.
std::set<long> Threads() {
  std::set<long> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    return ids;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ids.insert(std::strtol(entry->d_name, nullptr, 10));
    }
  }
  ::closedir(dir);
  return ids;
}

// Lets GLib's pool end its idle threads as soon as they are idle, when the
// program has loaded GLib: true then. Found at run time, since most test
// programs do not link it.
bool EndIdlePoolThreads() {
  using SetMaxUnused = void (*)(int);
  auto* set_max_unused = reinterpret_cast<SetMaxUnused>(::dlsym(RTLD_DEFAULT, "g_thread_pool_set_max_unused_threads"));
  if (set_max_unused == nullptr) {
    return false;
  }
  set_max_unused(0);
  return true;
}

// Waits until the process's threads have stayed the same for quiet, at most
// for limit.
void WaitForSettledThreads(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::set<long> seen = Threads();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end && std::chrono::steady_clock::now() - since < quiet) {
    std::this_thread::sleep_for(10ms);
    std::set<long> now = Threads();
    if (now != seen) {
      seen = std::move(now);
      since = std::chrono::steady_clock::now();
    }
  }
}

// RUN_ALL_TESTS's result, which the program ends with; negative while the
// cases run.
int g_status = -1;

// The last exit handler that runs: it ends the program.
void EndProcess() {
  if (g_status < 0) {
    return;  // a case called exit (a death test's statement): it ends as it asked
  }
  // A thread that a pipeline handed back to GLib's pool leaves the pool's own
  // queue half a second after its last task, then ends.
  const bool pooled = EndIdlePoolThreads();
  WaitForSettledThreads(pooled ? 700ms : 100ms, 5s);
#if TARVO_LEAK_CHECK
  __lsan_do_leak_check();  // ends the program with a report when it finds a leak
#endif
  std::fflush(nullptr);
  std::_Exit(g_status);
}

}  // namespace

int main(int argc, char** argv) {
  // Fails only when OpenSSL cannot start at all, which the cases then report.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (std::atexit(EndProcess) != 0) {
    std::fputs("could not register the end of the test program\n", stderr);
    return 1;
  }
  ::testing::InitGoogleMock(&argc, argv);
  g_status = RUN_ALL_TESTS();
  std::exit(g_status);
}
