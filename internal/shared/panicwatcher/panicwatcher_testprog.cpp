// A stand-in for the agent in the panic watcher's tests: it starts the
// watcher the way the program entry does and then dies, ends or waits as told.
//
//   tarvo_panicwatcher_testprog <mode> <directory>
//     throw    an uncaught exception       segv   a fatal signal
//     exit     a normal end                wait   runs until its watcher dies
//     nowatch  no watcher; logs the report only
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "corelib-shared/logging/logging.h"
#include "internal/shared/panicwatcher/panicwatcher.h"

namespace {

// The fatal signal comes from inside a function of the program's own, which
// the report names.
[[gnu::noinline]] void FallOverInsideTheProgram() {
  ::raise(SIGSEGV);
  asm volatile("" ::: "memory");  // not a tail call: this frame stays on the stack
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo;
  if (argc < 3) {
    return 64;
  }
  const std::string mode = argv[1];
  logging::SetRootOutputFormat("json");
  logging::SetRootLogLevel(6);
  const logging::Logger log = logging::Root().with({{"component", "registry"}});
  if (mode != "nowatch") {
    panicwatcher::StartPanicWatcher(log, argv[2]);
  }
  panicwatcher::LogPanicReport(log);
  std::fprintf(stderr, "agent output before the end\n");
  if (mode == "throw") {
    throw std::runtime_error("the robot fell over");
  }
  if (mode == "segv") {
    FallOverInsideTheProgram();
  }
  if (mode == "wait") {
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 3;  // the watcher was never ended
  }
  return 0;
}
