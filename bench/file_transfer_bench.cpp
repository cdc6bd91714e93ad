// Whole-file transfers of the cloud file service, each beside a bare gRPC
// bidirectional stream that moves the same file in 100 KiB messages to the
// same platform double, in the same run:
//
//   BM_FileTransfer   a 256 MiB UPLOAD (the agent sends over AgentUpload with
//                     the receiver-driven transfer) and DOWNLOAD (the agent
//                     receives over AgentDownload), against chunks written
//                     back to back on AgentUpload without waiting for any
//                     status
//
// The double's end receives and sends with the same transfer functions, on
// files in a temporary directory. Counters: MB/s of each and the
// "upload_to_bare_time_ratio" and "download_to_bare_time_ratio".
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "lacework/lacework.grpc.pb.h"
#include "lacework/transfer.h"
#include "testing/platform_double.h"
#include "testing/support/temp_dir.h"

namespace {

namespace v1 = ::lacework::v1;
namespace lw = tarvo::lacework;
using tarvo::Context;

constexpr std::size_t kFileBytes = 256u << 20;

template <class W, class R, class Role>
class Stream final : public Role {
 public:
  explicit Stream(grpc::ClientReaderWriter<W, R>& s) : s_(s) {}
  tarvo::Result<R> Recv() override {
    R in;
    if (!s_.Read(&in)) {
      return tarvo::Fail(lw::ErrEndOfStream);
    }
    return in;
  }
  tarvo::Status Send(const W& out) override {
    if (!s_.Write(out)) {
      return tarvo::Fail("write failed");
    }
    return tarvo::Ok();
  }

 private:
  grpc::ClientReaderWriter<W, R>& s_;
};

template <class W, class R>
void Drain(grpc::ClientReaderWriter<W, R>& s) {
  s.WritesDone();
  R rest;
  while (s.Read(&rest)) {
  }
  (void)s.Finish();
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_FileTransfer(benchmark::State& state) {
  tarvo::testing::TempDir robot;
  tarvo::testing::TempDir cloud;
  auto platform = tarvo::testing::PlatformDouble::Start();
  if (!platform) {
    state.SkipWithError(platform.error().what().c_str());
    return;
  }
  (*platform)->SetFileRoot(cloud.path());
  std::string content(kFileBytes, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    const auto v = rng();
    std::memcpy(content.data() + i, &v, 8);
  }
  const std::string source = robot / "source.bin";
  tarvo::testing::WriteFile(source, content);
  std::filesystem::create_directories(cloud.path() + robot.path());
  tarvo::testing::WriteFile(cloud.path() + source + ".cloud", content);
  auto stub = v1::Lacework::NewStub(grpc::CreateChannel((*platform)->grpc_address(), grpc::InsecureChannelCredentials()));
  lw::OSFileSystem fs;
  double bare = 0;
  double up = 0;
  double down = 0;
  for (auto _ : state) {
    {
      // The bare stream: every chunk of the file, back to back.
      grpc::ClientContext call;
      auto s = stub->AgentUpload(&call);
      auto file = fs.Open(source);
      auto digest = lw::FileDigest(**file);
      const auto start = std::chrono::steady_clock::now();
      for (std::int64_t at = 0; at < static_cast<std::int64_t>(kFileBytes); at += lw::kChunkSize) {
        v1::ChunkData chunk;
        chunk.mutable_resource()->set_path(source + ".bare");
        chunk.mutable_resource()->set_size(static_cast<std::int64_t>(kFileBytes));
        chunk.mutable_resource()->set_checksum(*digest);
        chunk.set_from(at);
        const std::int64_t next = at + lw::kChunkSize;
        chunk.set_next(next >= static_cast<std::int64_t>(kFileBytes) ? -1 : next);
        std::string data(static_cast<std::size_t>(lw::kChunkSize), '\0');
        auto n = (*file)->ReadAt(data.data(), data.size(), at);
        data.resize(*n);
        chunk.set_data(std::move(data));
        s->Write(chunk);
      }
      Drain(*s);
      bare += Seconds(start);
    }
    {
      grpc::ClientContext call;
      auto s = stub->AgentUpload(&call);
      Stream<v1::ChunkData, v1::RxStatus, lw::RxStatusTxChunkStreamer> roles(*s);
      const auto start = std::chrono::steady_clock::now();
      lw::RunSender(Context::Background(), roles, source, fs, [&] { call.TryCancel(); });
      Drain(*s);
      up += Seconds(start);
    }
    {
      grpc::ClientContext call;
      auto s = stub->AgentDownload(&call);
      Stream<v1::RxStatus, v1::ChunkData, lw::RxChunkTxStatusStreamer> roles(*s);
      const auto start = std::chrono::steady_clock::now();
      lw::RunReceiver(Context::Background(), roles, source + ".cloud", fs, [&] { call.TryCancel(); });
      Drain(*s);
      down += Seconds(start);
    }
    std::filesystem::remove(source + ".cloud");
  }
  const double mb = static_cast<double>(kFileBytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["bare_MBps"] = mb / bare;
  state.counters["upload_MBps"] = mb / up;
  state.counters["download_MBps"] = mb / down;
  state.counters["upload_to_bare_time_ratio"] = up / bare;
  state.counters["download_to_bare_time_ratio"] = down / bare;
  (*platform)->Stop();
}
BENCHMARK(BM_FileTransfer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
