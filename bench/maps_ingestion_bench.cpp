// Point frames on their way into a map layer: 1,000,000 decoded points made
// into frames of 10,000 with CompileIngestionMessage and admitted, one frame
// at a time, onto an adapter base's worker, which reads each frame (the
// layer's side is not part of this figure). Beside it, as the baseline, a
// plain loop copies the same points into a vector. Both sides are warmed up
// untimed and take turns at going first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "internal/maps/common/adapter_base.h"
#include "internal/maps/common/contracts.h"

namespace tarvo {
namespace {

constexpr std::size_t kPoints = 1'000'000;
constexpr std::size_t kFrame = 10'000;

// A decoded sensor sample, as an adapter holds it before it makes a frame.
struct Sample {
  float x, y, z;
  std::uint8_t r, g, b, intensity;
};

const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = [] {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-50, 50);
    std::vector<Sample> out(kPoints);
    for (auto& s : out) {
      s = {coordinate(random), coordinate(random), coordinate(random), static_cast<std::uint8_t>(random()),
           static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
           static_cast<std::uint8_t>(random())};
    }
    return out;
  }();
  return samples;
}

maps::Point ToPoint(const Sample& s) {
  maps::Point p;
  p.SetLocation(s.x, s.y, s.z);
  p.SetColor(s.r, s.g, s.b);
  p.SetIntensity(s.intensity);
  return p;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The adapter's side: frames compiled and admitted onto its worker, each
// waited for before the next comes (a frame offered while the previous one
// is written would be dropped).
struct AdapterRound {
  maps::DefaultVoxelAdapter adapter;
  std::mutex mu;
  std::condition_variable done;
  std::size_t written = 0;
  double checksum = 0;

  AdapterRound() { adapter.SetStateIdle(); }

  double Run() {
    const auto& samples = Samples();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t first = 0; first < kPoints; first += kFrame) {
      std::vector<maps::Point> points;
      points.reserve(kFrame);
      for (std::size_t i = first; i < first + kFrame; ++i) {
        points.push_back(ToPoint(samples[i]));
      }
      auto frame = maps::CompileIngestionMessage(std::move(points), "lidar");
      const std::size_t target = written + 1;
      const bool admitted = adapter.Offer([this, frame] {
        double sum = 0;
        for (const auto& p : frame->GetPoints()) {
          sum += p.Location().X;
        }
        const std::lock_guard lock(mu);
        checksum += sum;
        ++written;
        done.notify_one();
      });
      if (!admitted) {
        std::fprintf(stderr, "a frame was dropped\n");
        continue;
      }
      {
        std::unique_lock lock(mu);
        done.wait(lock, [&] { return written >= target; });
      }
      // The adapter is idle again a moment after the frame's work returns;
      // the next frame must find it so, or it would be dropped.
      while (adapter.State() != maps::AdapterState::kIdle) {
        std::this_thread::yield();
      }
    }
    return Since(start);
  }
};

double CopyRound(std::vector<maps::Point>& into) {
  const auto& samples = Samples();
  const auto start = std::chrono::steady_clock::now();
  into.clear();
  into.reserve(kPoints);
  for (const auto& s : samples) {
    into.push_back(ToPoint(s));
  }
  benchmark::DoNotOptimize(into.data());
  return Since(start);
}

void BM_IngestionBesidePlainCopy(benchmark::State& state) {
  constexpr int kRounds = 4;
  (void)Samples();
  AdapterRound agent;
  std::vector<maps::Point> copied;
  double agentMs = 0;
  double copyMs = 0;
  for (auto _ : state) {
    (void)agent.Run();
    (void)CopyRound(copied);
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        agentMs += agent.Run() / kRounds;
        copyMs += CopyRound(copied) / kRounds;
      } else {
        copyMs += CopyRound(copied) / kRounds;
        agentMs += agent.Run() / kRounds;
      }
    }
  }
  agent.adapter.ShutDown();
  state.counters["ingestion_ms"] = agentMs;
  state.counters["plain_copy_ms"] = copyMs;
  state.counters["ingestion_ratio"] = copyMs > 0 ? agentMs / copyMs : 0;
  state.counters["frames"] = static_cast<double>(agent.written);
}
BENCHMARK(BM_IngestionBesidePlainCopy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
