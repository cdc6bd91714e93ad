// Throughput and memory of the unbounded channel and the job queue.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <thread>
#include <vector>

#include "corelib/buffer/buffer.h"
#include "corelib/core/task.h"
#include "corelib/job-queue/job_queue.h"

namespace tarvo {
namespace {

// Items per second through an unbounded channel, state.range(0) producers and
// one consumer.
void BM_UnboundedChannel(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kPerProducer = 100'000;
  std::int64_t items = 0;
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(Context());
    auto ch = buffer::NewInfiniteBufferedChannel<std::uint64_t>(ctx);
    std::uint64_t sum = 0;
    {
      TaskGroup group;
      group.spawn([&](const Context&) {
        for (int i = 0; i < producers * kPerProducer; ++i) {
          sum += *ch->receive();
        }
      });
      for (int p = 0; p < producers; ++p) {
        group.spawn([&](const Context&) {
          for (int i = 0; i < kPerProducer; ++i) {
            ch->send(static_cast<std::uint64_t>(i));
          }
        });
      }
      group.wait();
    }
    benchmark::DoNotOptimize(sum);
    items += std::int64_t{producers} * kPerProducer;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_UnboundedChannel)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Jobs per second through a job queue, state.range(0) producers and its one
// worker; every job has the same size, as the telemetry router gives them.
void BM_JobQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kPerProducer = 50'000;
  std::int64_t items = 0;
  for (auto _ : state) {
    auto q = job_queue::New(std::uint64_t{1} << 40);
    std::atomic<int> done{0};
    auto [ctx, cancel] = WithCancel(Context());
    q->Run(ctx);
    {
      TaskGroup group;
      for (int p = 0; p < producers; ++p) {
        group.spawn([&](const Context&) {
          for (int i = 0; i < kPerProducer; ++i) {
            q->In().send(job_queue::NewWorkItem([&](const Context&) { done.fetch_add(1); }, 1));
          }
        });
      }
      group.wait();
    }
    while (done.load() < producers * kPerProducer) {
      std::this_thread::yield();
    }
    items += std::int64_t{producers} * kPerProducer;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_JobQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Heap bytes held per waiting item (allocator's view, before and after).
template <class Fill>
double BytesPerItem(int n, Fill fill) {
  malloc_trim(0);
  const auto before = mallinfo2().uordblks;
  auto holder = fill(n);
  const auto after = mallinfo2().uordblks;
  benchmark::DoNotOptimize(holder);
  return static_cast<double>(after - before) / n;
}

void BM_MemoryPerQueuedItem(benchmark::State& state) {
  constexpr int kItems = 100'000;
  double channel_bytes = 0;
  double job_bytes = 0;
  for (auto _ : state) {
    channel_bytes = BytesPerItem(kItems, [](int n) {
      auto ch = std::make_shared<Channel<std::uint64_t>>();
      for (int i = 0; i < n; ++i) {
        ch->send(static_cast<std::uint64_t>(i));
      }
      return ch;
    });
    job_bytes = BytesPerItem(kItems, [](int n) {
      std::shared_ptr<job_queue::JobQueue> q = job_queue::New(std::uint64_t{1} << 40);
      for (int i = 0; i < n; ++i) {
        q->In().send(job_queue::NewWorkItem([](const Context&) {}, 1));
      }
      return q;  // never run: every item stays queued
    });
  }
  state.counters["channel_bytes_per_item"] = channel_bytes;
  state.counters["job_queue_bytes_per_item"] = job_bytes;
}
BENCHMARK(BM_MemoryPerQueuedItem)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
