// Whole-file transfers of the cloud file service, each beside a raw
// gRPC bidirectional stream that moves the same bytes in 100 KiB messages, in
// the same run:
//
//   BM_FileTransfer   a 256 MiB UPLOAD (the agent sends over AgentUpload with
//                     the receiver-driven transfer, to the platform double,
//                     which writes and checks the file) and DOWNLOAD (the
//                     agent receives over AgentDownload from the double),
//                     each against a raw stream of the same method to a
//                     sink server of this benchmark that does nothing with
//                     the bytes: for the upload the chunks written back to
//                     back and read and dropped there, for the download the
//                     chunks written back to back from there and read and
//                     dropped here. Three iterations.
//
// The raw streams show what the transport alone costs, so that the ratios
// show what the transfer adds: the reads and MD5 digests of both ends, the
// temporary file and its rename. Counters: MB/s of each and the
// "upload_to_raw_time_ratio" and "download_to_raw_time_ratio".
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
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

// The far end of the raw streams: the upload's chunks are read and dropped;
// a download is answered, after its first status, with the chunks of the
// file named at construction, back to back.
class RawSink final : public v1::Lacework::Service {
 public:
  explicit RawSink(std::string file) : file_(std::move(file)) {}

  grpc::Status AgentUpload(grpc::ServerContext*, grpc::ServerReaderWriter<v1::RxStatus, v1::ChunkData>* s) override {
    v1::ChunkData chunk;
    while (s->Read(&chunk)) {
    }
    return grpc::Status::OK;
  }

  grpc::Status AgentDownload(grpc::ServerContext*, grpc::ServerReaderWriter<v1::ChunkData, v1::RxStatus>* s) override {
    v1::RxStatus first;
    if (!s->Read(&first)) {
      return grpc::Status::OK;
    }
    lw::OSFileSystem fs;
    auto file = fs.Open(file_);
    if (!file) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, file.error().what());
    }
    const auto size = static_cast<std::int64_t>(kFileBytes);
    for (std::int64_t at = 0; at < size; at += lw::kChunkSize) {
      if (!s->Write(Chunk(**file, at, file_))) {
        break;
      }
    }
    return grpc::Status::OK;
  }

  // One raw chunk of the file at the offset, as the transfer would send it.
  static v1::ChunkData Chunk(lw::File& file, std::int64_t at, const std::string& path) {
    const auto size = static_cast<std::int64_t>(kFileBytes);
    v1::ChunkData chunk;
    chunk.mutable_resource()->set_path(path);
    chunk.mutable_resource()->set_size(size);
    chunk.set_from(at);
    const std::int64_t next = at + lw::kChunkSize;
    chunk.set_next(next >= size ? -1 : next);
    std::string data(static_cast<std::size_t>(lw::kChunkSize), '\0');
    auto n = file.ReadAt(data.data(), data.size(), at);
    data.resize(n ? *n : 0);
    chunk.set_data(std::move(data));
    return chunk;
  }

 private:
  std::string file_;
};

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
  RawSink sink(source);
  int sink_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &sink_port);
  builder.RegisterService(&sink);
  std::unique_ptr<grpc::Server> sink_server = builder.BuildAndStart();
  if (sink_server == nullptr || sink_port == 0) {
    state.SkipWithError("the raw sink server did not start");
    (*platform)->Stop();
    return;
  }
  auto raw = v1::Lacework::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(sink_port), grpc::InsecureChannelCredentials()));
  lw::OSFileSystem fs;
  double raw_up = 0;
  double raw_down = 0;
  double up = 0;
  double down = 0;
  for (auto _ : state) {
    {
      // Raw upload: every chunk of the file, back to back, dropped there.
      grpc::ClientContext call;
      auto s = raw->AgentUpload(&call);
      auto file = fs.Open(source);
      const auto start = std::chrono::steady_clock::now();
      for (std::int64_t at = 0; at < static_cast<std::int64_t>(kFileBytes); at += lw::kChunkSize) {
        if (!s->Write(RawSink::Chunk(**file, at, source))) {
          break;
        }
      }
      Drain(*s);
      raw_up += Seconds(start);
    }
    {
      // Raw download: one status out, then every chunk in, dropped here.
      grpc::ClientContext call;
      auto s = raw->AgentDownload(&call);
      const auto start = std::chrono::steady_clock::now();
      v1::RxStatus ask;
      ask.set_status(v1::RxStatus::INIT);
      s->Write(ask);
      s->WritesDone();
      v1::ChunkData chunk;
      while (s->Read(&chunk)) {
      }
      (void)s->Finish();
      raw_down += Seconds(start);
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
  state.counters["raw_upload_MBps"] = mb / raw_up;
  state.counters["raw_download_MBps"] = mb / raw_down;
  state.counters["upload_MBps"] = mb / up;
  state.counters["download_MBps"] = mb / down;
  state.counters["upload_to_raw_time_ratio"] = up / raw_up;
  state.counters["download_to_raw_time_ratio"] = down / raw_down;
  sink_server->Shutdown();
  (*platform)->Stop();
}
BENCHMARK(BM_FileTransfer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
