// The processors gRPC sizes itself for, in the program alone.
//
// gRPC takes the size of its thread pools and timer shards from one
// function of its support library: the event engine's pool, the callback
// API's pollers, the executor's threads and the timer shards (each shard in
// use brings wake-ups of its own) all grow with the count it gives. That
// function counts the processors the machine has configured, not those the
// process may run on: an agent held to two processors of a large machine
// still starts pools sized for all of them. The agent's gRPC traffic is a
// handful of long-lived streams and bursts of unary calls, which a few
// pollers serve, so the program defines both functions of that library
// here: the loader binds the gRPC libraries' calls to the program's own
// definitions, which count the processors of the process's affinity at the
// first call, at most kGrpcProcessorsMax. Test programs and benchmarks keep
// the library's.
#include <grpc/support/cpu.h>
#include <sched.h>

#include <algorithm>

namespace {

// Enough for the agent's streams and a drain's concurrent calls; gRPC
// itself never sizes a pool below two.
constexpr unsigned kGrpcProcessorsMax = 2;

unsigned AffinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

extern "C" {

unsigned gpr_cpu_num_cores(void) {
  static const unsigned processors = std::min(AffinityProcessors(), kGrpcProcessorsMax);
  return processors;
}

// gRPC indexes tables of gpr_cpu_num_cores() entries by the current
// processor, which must therefore stay below that count.
unsigned gpr_cpu_current_cpu(void) {
  const int cpu = ::sched_getcpu();
  return cpu < 0 ? 0 : static_cast<unsigned>(cpu) % gpr_cpu_num_cores();
}

}  // extern "C"
