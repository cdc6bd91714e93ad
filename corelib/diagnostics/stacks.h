// Stack dumps of every thread of the process, for diagnostics pages, status
// topics and the fatal texts of watchdogs.
//
// AllStacks signals each thread listed in /proc/self/task in turn; the
// thread records its own return addresses in its signal handler (nothing but
// an unwind into a fixed buffer happens there) and the caller turns them into
// names afterwards. A thread that does not answer within a short wait (one
// that blocks the signal, or is stopped) is listed without frames; the whole
// dump never waits more than about two seconds.
//
//   const std::string dump = diagnostics::AllStacks();
//   // "thread 4711 [tarvo-agent]:\n  #0 ...\n  #1 ...\n\nthread 4712 [grpc_global_tim]:\n..."
//
// Every thread's block ends before an empty line, so the dump splits on
// "\n\n" into one block per thread.
#pragma once

#include <cstddef>
#include <string>

namespace tarvo::diagnostics {

// The size of the dump buffer of the status topics and watchdog texts.
inline constexpr std::size_t kStackBufferSize = 524288;

// The stacks of all threads, cut at limit bytes.
std::string AllStacks(std::size_t limit = kStackBufferSize);

// The stack of the calling thread, one frame per line.
std::string CurrentStack();

// The number of threads of the process now (entries of /proc/self/task).
std::size_t ThreadCount();

// "Stack Trace: <n>/524288 Bytes\n\n" followed by the dump with NUL bytes
// trimmed from both ends; n is the length of the (cut) dump.
std::string StackTraceText(const std::string& dump);

}  // namespace tarvo::diagnostics
