// The program's processor count for gRPC: the test program is linked with
// the program's definitions, as the agent is, so gRPC's own libraries call
// them in place of their support library's.
#include <dirent.h>
#include <grpc/support/cpu.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace {

using namespace std::chrono_literals;

// The process's threads by name.
std::map<std::string, int> ThreadNames() {
  std::map<std::string, int> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) {
    return names;
  }
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') {
      continue;
    }
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) {
      ++names[name];
    }
  }
  ::closedir(tasks);
  return names;
}

// Runs on the last processor of the process's affinity, or does nothing
// when the affinity cannot be read; gives the processor.
int PinToLastProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return -1;
  }
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      last = cpu;
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  (void)::sched_setaffinity(0, sizeof one, &one);
  return last;
}

// gRPC's pools follow the program's count, not the machine's processors: a
// callback call (the event engine, the callback API's pollers and the
// timers all in use) leaves at most two threads of each pool, where the
// library would start one event engine thread per processor and half as
// many pollers.
TEST(GrpcProcessors, GrpcSizesItsPoolsForAtMostTwoProcessors) {
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Slice slice(std::string("x"));
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  tarvo::core::Mutex mu;
  std::condition_variable ended;
  bool done = false;
  stub.UnaryCall(&call, "/bench.Nothing/Call", grpc::StubOptions(), &request, &response, [&](grpc::Status) {
    const tarvo::core::MutexLock lock(mu);
    done = true;
    ended.notify_all();
  });
  {
    tarvo::core::UniqueLock lock(mu);
    lock.Wait(ended, [&]() TARVO_REQUIRES(mu) { return done; });
  }
  const auto names = ThreadNames();
  const auto count = [&](const char* name) {
    const auto it = names.find(name);
    return it == names.end() ? 0 : it->second;
  };
  EXPECT_GE(count("nexting_thread"), 1) << "the callback call ran on the callback API's pollers";
  EXPECT_LE(count("nexting_thread"), 2);
  // The pool's reserve, and one more that a burst of work may start.
  EXPECT_LE(count("event_engine"), 3);
}

// gRPC indexes tables of gpr_cpu_num_cores() entries by the current
// processor: on the last processor of a large machine it must stay below.
TEST(GrpcProcessors, TheCurrentProcessorIsBelowTheCount) {
  std::thread pinned([] {
    const int cpu = PinToLastProcessor();
    ASSERT_GE(cpu, 0);
    EXPECT_LT(gpr_cpu_current_cpu(), gpr_cpu_num_cores()) << "on processor " << cpu;
  });
  pinned.join();
}

}  // namespace
