// The persistent sender's drain, beside a bare client, on the same platform
// double over loopback:
//
//   BM_PersistentDrain   records/s drained from the store file to the
//                        storage pipeline in batches of 100 (runs of batch
//                        after batch: 100 concurrent unary "data" calls, the
//                        next batch read and the last one deleted while they
//                        are in flight), against a bare client making the
//                        same 100 concurrent unary "data" calls per round,
//                        with the same call metadata and nothing stored
//
//   BM_PersistentDrainThroughTransferManager
//                        records/s drained by the running store with the
//                        default settings (one record per batch) through a
//                        running transfer manager with its default settings
//                        (the drain transfer is activated by the manager's
//                        100 ms tick and granted its byte budget per run),
//                        against a bare client making the same unary "data"
//                        calls one after the other
//
// "drain_to_bare_ratio" and "ratio" are the drain's rate over the bare
// client's.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/persistent-sender/store_test_util.h"
#include "internal/components/int/transfer-manager/manager.h"
#include "internal/components/int/transfer-manager/settings.h"
#include "pipeline/lantern.grpc.pb.h"

namespace {

using tarvo::kinds::persistent_sender::StoreSettings;
using tarvo::kinds::persistent_sender::testutil::StoreFixture;

constexpr int kRecords = 2000;
constexpr int kBatch = 100;

// The robot's metadata that the fixture's store puts on each of its calls:
// the bare client carries it too.
constexpr std::array<std::pair<const char*, const char*>, 4> kMetadata = {
    {{"r-cs", "cs-1"}, {"r-p", "proj-1"}, {"r-s", "sub"}, {"r-v", "9.9"}}};

// One round of the bare client: kBatch concurrent calls, waited for.
void BareRound(pipeline::v1::stream::Stub& stub, const std::vector<pipeline::v1::DataMessage>& records, int from) {
  struct Call {
    grpc::ClientContext rpc;
    pipeline::v1::Outcome answer;
  };
  std::vector<std::unique_ptr<Call>> calls;
  tarvo::core::Mutex mu;
  std::condition_variable done;
  int pending = kBatch;
  for (int i = 0; i < kBatch; ++i) {
    calls.push_back(std::make_unique<Call>());
    calls.back()->rpc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    for (const auto& [key, value] : kMetadata) {
      calls.back()->rpc.AddMetadata(key, value);
    }
  }
  for (int i = 0; i < kBatch; ++i) {
    stub.async()->data(&calls[i]->rpc, &records[from + i], &calls[i]->answer, [&](grpc::Status) {
      const tarvo::core::MutexLock lock(mu);
      if (--pending == 0) {
        done.notify_all();
      }
    });
  }
  tarvo::core::UniqueLock lock(mu);
  lock.Wait(done, [&]() TARVO_REQUIRES(mu) { return pending == 0; });
}

void BM_PersistentDrain(benchmark::State& state) {
  StoreFixture f;
  if (f.platform == nullptr) {
    state.SkipWithError("the platform double did not start");
    return;
  }
  f.log = tarvo::logging::Nop();
  auto stub = pipeline::v1::stream::NewStub(f.channel);
  std::vector<pipeline::v1::DataMessage> records;
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(StoreFixture::Record("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(200, 'x') + "\"}"));
  }
  double drain_seconds = 0;
  double bare_seconds = 0;
  std::int64_t drained = 0;
  // The drain and the bare client take turns at going first, so that
  // neither inherits what the other warmed up (the connection, the double's
  // threads, the processor's clock) more often.
  bool drain_first = true;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(f.dir.file("cache"));
    auto store = f.Open(StoreSettings{.batchSize = kBatch});
    for (const auto& record : records) {
      store->Send(record);
    }
    state.ResumeTiming();
    auto drain = [&] {
      const auto start = std::chrono::steady_clock::now();
      for (int runs = 0; runs < 2 * kRecords / kBatch; ++runs) {
        if (store->DrainRun(f.ctx, {}, {}).RunResult.Completed()) {
          break;
        }
      }
      drain_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      drained += kRecords - static_cast<std::int64_t>(f.Stored(*store));
    };
    auto bare = [&] {
      const auto start = std::chrono::steady_clock::now();
      for (int from = 0; from < kRecords; from += kBatch) {
        BareRound(*stub, records, from);
      }
      bare_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    if (drain_first) {
      drain();
      bare();
    } else {
      bare();
      drain();
    }
    drain_first = !drain_first;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double drain_rate = drain_seconds > 0 ? static_cast<double>(drained) / drain_seconds : 0;
  const double bare_rate = bare_seconds > 0 ? kRecords * iterations / bare_seconds : 0;
  state.counters["drain_records_per_s"] = drain_rate;
  state.counters["bare_records_per_s"] = bare_rate;
  state.counters["drain_to_bare_ratio"] = bare_rate > 0 ? drain_rate / bare_rate : 0;
  state.counters["ratio"] = bare_rate > 0 ? drain_rate / bare_rate : 0;
  state.counters["records_left"] = static_cast<double>(kRecords * iterations - drained);
}
BENCHMARK(BM_PersistentDrain)->Iterations(4)->Unit(benchmark::kMillisecond);

constexpr int kManagedRecords = 1000;
// A drain slower than this is reported by its "records_left".
constexpr auto kManagedDrainLimit = std::chrono::seconds(120);

void BM_PersistentDrainThroughTransferManager(benchmark::State& state) {
  StoreFixture f;
  if (f.platform == nullptr) {
    state.SkipWithError("the platform double did not start");
    return;
  }
  f.log = tarvo::logging::Nop();
  auto manager = std::make_shared<tarvo::kinds::transfer_manager::C>(f.tenant, tarvo::logging::Nop());
  auto cfg = tarvo::kinds::transfer_manager::ReadConfig(nlohmann::json::object());
  if (!cfg) {
    state.SkipWithError("the transfer manager's defaults do not read");
    return;
  }
  manager->Configure(std::move(*cfg));
  manager->StartLoop();
  auto [registered, unregister] = tarvo::WithCancel(f.tenant);
  tarvo::registry::Register(registered, std::static_pointer_cast<tarvo::transfer_manager::TransferManager>(manager));
  auto stub = pipeline::v1::stream::NewStub(f.channel);
  std::vector<pipeline::v1::DataMessage> records;
  for (int i = 0; i < kManagedRecords; ++i) {
    records.push_back(StoreFixture::Record("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(200, 'x') + "\"}"));
  }
  double drain_seconds = 0;
  double bare_seconds = 0;
  std::int64_t drained = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(f.dir.file("cache"));
    auto store = f.Open();  // the default settings: one record per batch
    for (const auto& record : records) {
      store->Send(record);
    }
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    {
      auto [working, stop] = tarvo::WithCancel(f.ctx);
      std::jthread running([&store, working = working] { store->Start(working); });
      while (f.Stored(*store) > 0 && std::chrono::steady_clock::now() - start < kManagedDrainLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      drain_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      drained += kManagedRecords - static_cast<std::int64_t>(f.Stored(*store));
      stop();
    }
    start = std::chrono::steady_clock::now();
    for (const auto& record : records) {
      grpc::ClientContext rpc;
      rpc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
      pipeline::v1::Outcome answer;
      (void)stub->data(&rpc, record, &answer);
    }
    bare_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  manager->Stop();
  unregister();
  const double iterations = static_cast<double>(state.iterations());
  const double drain_rate = drain_seconds > 0 ? static_cast<double>(drained) / drain_seconds : 0;
  const double bare_rate = bare_seconds > 0 ? kManagedRecords * iterations / bare_seconds : 0;
  state.counters["drain_records_per_s"] = drain_rate;
  state.counters["bare_records_per_s"] = bare_rate;
  state.counters["ratio"] = bare_rate > 0 ? drain_rate / bare_rate : 0;
  state.counters["records_left"] = static_cast<double>(kManagedRecords * iterations - drained);
}
BENCHMARK(BM_PersistentDrainThroughTransferManager)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
