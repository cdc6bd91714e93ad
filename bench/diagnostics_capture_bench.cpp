// The load-test spawner's messages beside a bare loop that makes the same
// payloads, and the stack dump service through the inward service router
// beside the dump alone.
#include <benchmark/benchmark.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/beside_bare.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/diagnostics/stacks.h"
#include "corelib/strings/strings.h"
#include "internal/components/int/diag-host/component.h"
#include "internal/components/int/load-test/component.h"

namespace tarvo::bench {
namespace {

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Resident bytes of the process now.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The sender both sides hand their payloads to: it counts them and their
// bytes, as a sender that encodes a message for the wire would.
struct CountingSender {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  void operator()(const std::string& payload) {
    ++messages;
    bytes += payload.size();
  }
};

// 10,000 spawner messages of 16 fields of 1 KiB, each encoded as JSON for
// the sender, beside a loop that fills the same random fields, writes them
// in base64 into the same JSON record and hands it to the same sender. The
// ratio is bounded below by the random fill and base64 that both sides do;
// what is above 1 is the message and payload objects around them.
void BM_SpawnerMessagesBesideBareLoop(benchmark::State& state) {
  constexpr int kMessages = 10000;
  const kinds::load_test::spawnerConfig config{
      .sendInterval = std::chrono::milliseconds(1), .bytesPerField = 1024, .numberOfFields = 16};
  CountingSender spawner_sent;
  CountingSender bare_sent;
  double spawner_cpu = 0;
  double bare_cpu = 0;
  double rss_growth = 0;
  for (auto _ : state) {
    const double rss_before = ResidentBytes();
    double start = ProcessCpuSeconds();
    for (int i = 0; i < kMessages; ++i) {
      auto message = kinds::load_test::NewSpawnerMessage(static_cast<std::uint64_t>(i), config);
      if (!message) {
        state.SkipWithError("a spawner message failed");
        return;
      }
      auto bytes = (*message)->Payload()->Bytes(types::JSONPayloadCodec);
      if (!bytes) {
        state.SkipWithError("a spawner message did not encode");
        return;
      }
      spawner_sent(*bytes);
    }
    spawner_cpu += ProcessCpuSeconds() - start;
    rss_growth = ResidentBytes() - rss_before;
    start = ProcessCpuSeconds();
    std::string field(config.bytesPerField, '\0');
    for (int i = 0; i < kMessages; ++i) {
      nlohmann::json dat = nlohmann::json::object();
      for (std::uint64_t f = 0; f < config.numberOfFields; ++f) {
        if (::getrandom(field.data(), field.size(), 0) != static_cast<ssize_t>(field.size())) {
          state.SkipWithError("getrandom failed");
          return;
        }
        dat[fmt::format("f{}", f)] = strings::Base64Encode(field);
      }
      bare_sent(nlohmann::json{{"tim", i}, {"seq", i}, {"dat", std::move(dat)}}.dump());
    }
    bare_cpu += ProcessCpuSeconds() - start;
  }
  state.counters["spawner_cpu_s"] = spawner_cpu;
  state.counters["bare_cpu_s"] = bare_cpu;
  state.counters["spawner_cpu_to_bare_cpu_ratio"] = bare_cpu > 0 ? spawner_cpu / bare_cpu : 0;
  state.counters["spawner_rss_growth_bytes"] = rss_growth;
  state.counters["spawner_bytes_sent"] = static_cast<double>(spawner_sent.bytes);
  state.counters["bare_bytes_sent"] = static_cast<double>(bare_sent.bytes);
}
BENCHMARK(BM_SpawnerMessagesBesideBareLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

// Threads that wait until the object goes.
class IdleThreads {
 public:
  explicit IdleThreads(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return done_; });
      });
    }
  }
  ~IdleThreads() {
    {
      const std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      t.join();
    }
  }
  IdleThreads(const IdleThreads&) = delete;
  IdleThreads& operator=(const IdleThreads&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// "captureStackTrace" of a process with 100 more threads, through the
// inward service router, beside the dump alone. Both sides are bounded by
// the dump (a signal to each thread and its unwind); the service adds the
// split into per-thread results and their JSON strings.
void BM_StackServiceBesideBareDump(benchmark::State& state) {
  const IdleThreads idle(100);
  RoutedServices lab;
  auto definition = std::make_shared<types::CallableDefinition>();
  lab.Add()("host/diagnostics/captureStackTrace",
            {definition, [](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                            types::CallableResponseQueue responses) {
               kinds::diag_host::CaptureStackTrace(logging::Nop(), ctx, request, responses);
               responses->close();
             }});
  lab.Offer();
  std::int64_t calls = 0;
  std::size_t dumped = 0;
  TimeServiceBesideBare(
      state, 3, calls,
      [&] {
        return lab.Call("host/diagnostics/captureStackTrace", fmt::format("tx-{}", calls),
                        [](const types::CallableResponse& r) { return r.Status == types::CallableStatusSuccess; });
      },
      [&] {
        dumped = diagnostics::AllStacks().size();
        return dumped > 0;
      });
  state.counters["stack_service_to_bare_dump_ratio"] = state.counters["service_to_bare_time_ratio"];
  state.counters["threads"] = static_cast<double>(diagnostics::ThreadCount());
  state.counters["dump_bytes"] = static_cast<double>(dumped);
}
BENCHMARK(BM_StackServiceBesideBareDump)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::bench
