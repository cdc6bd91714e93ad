// The scanner's scan download: a 50 MiB scan fetched from the scanner double
// to disk through the component's "downloadLatestScan" service (chunks of
// 102,400 bytes, each written as it comes, the hidden file renamed) beside a
// bare generated stub reading the same chunks from the same double over a
// TLS channel of its own without writing them, in one run, alternately. The
// counters give both rates and scan_download_to_bare_ratio.
//
// The component reaches its scanner at fixed ports (80 and 8091), so the
// measurement runs in a network namespace of its own: outside one, the
// benchmark runs itself again inside one and reports there.
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/blk/capture.pb.h"
#include "api/blk/scanlibrary/scanlibrary.grpc.pb.h"
#include "beside_bare.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/components/int/leica/component.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/leica/scanner_double.h"
#include "testing/support/temp_dir.h"

namespace {

namespace library = api::blk::scanlibrary;
using tarvo::testing::ScannerDouble;

constexpr std::size_t kScanBytes = 50u * 1024 * 1024;
constexpr std::uint64_t kChunk = 102400;
constexpr const char* kName = "BM_LeicaScanDownloadVsBareStub";

void BM_LeicaScanDownloadVsBareStub(benchmark::State& state) {
  if (std::getenv("TARVO_IN_OWN_NETNS") == nullptr) {
    // The running program itself, by its process: the path it was started
    // from may name another file by now (a rebuild of the tree replaces it
    // while a whole run goes on).
    const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
    const std::string command = "unshare -n sh -c 'ip link set lo up && TARVO_IN_OWN_NETNS=1 exec \"" + self +
                                "\" --benchmark_filter=" + kName + "'";
    state.SkipWithError(std::system(command.c_str()) == 0
                            ? "measured in a network namespace of its own: see the run above"
                            : "no network namespace of its own could be made here");
    return;
  }
  auto scanner = ScannerDouble::Start({});
  if (!scanner) {
    state.SkipWithError(scanner.error().what().c_str());
    return;
  }
  (*scanner)->server().Answer(ScannerDouble::kGetCaptureStatus, api::blk::CaptureStatusResponse());
  std::string content(kScanBytes, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 131 % 251);
  }
  (*scanner)->SetScans({{.path = "/scan-data/scans/bench", .content = std::move(content)}});
  const tarvo::testing::TempDir dir;
  if (!(*scanner)->WriteIntegratorFiles(dir / "res")) {
    state.SkipWithError("cannot write the integrator pair");
    return;
  }

  // The component on a registry of its own, as the agent gives it one.
  tarvo::embedded_types::testutil::ComponentContext env("leica", "leica");
  tarvo::registry::Register(env.ctx, tarvo::types::NewPaths(dir / "config", dir / "cache", dir / "tmp"));
  auto component = std::make_shared<tarvo::kinds::leica::C>(tarvo::kinds::leica::C::Options{.resource_dir = dir / "res"});
  component->SetLog(tarvo::logging::Nop());
  tarvo::embedded_types::InitEmbeddedTypes(*component, env.ctx);
  tarvo::types::v1::ComponentConfig config;
  config.ID = tarvo::kinds::leica::kKind;
  config.Settings = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"address", "127.0.0.1"}, {"downloadDirectory", dir / "scans"}});
  if (!component->SetConfig(config) || !component->Start(env.ctx)) {
    state.SkipWithError("the component did not start");
    tarvo::embedded_types::StopEmbeddedTypes(*component);
    return;
  }

  // The bare side: the same certificates, the scanner's name, one stub.
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = (*scanner)->scanner_cert().cert_pem;
  tls.pem_cert_chain = (*scanner)->integrator_chain_pem();
  tls.pem_private_key = (*scanner)->integrator_key_pem();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(20 * 1024 * 1024);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "blkarc-scanner");
  args.SetSslTargetNameOverride("blkarc-scanner");
  auto bare = library::ScanLibrary::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:8091", grpc::SslCredentials(tls), args));

  std::int64_t calls = 0;
  auto through_service = [&] {
    const auto answer = tarvo::embedded_types::testutil::CallOnce(
        *component, env.ctx, tarvo::embedded_types::testutil::Request("leica", "downloadLatestScan"));
    if (answer.Status != tarvo::types::CallableStatusSuccess) {
      return false;
    }
    const std::string file = nlohmann::json::parse(answer.Payload).at("file");
    std::error_code ec;
    const bool whole = std::filesystem::file_size(file, ec) == kScanBytes;
    std::filesystem::remove(file, ec);
    return whole;
  };
  auto through_bare = [&] {
    std::uint64_t offset = 0;
    while (offset < kScanBytes) {
      library::ReadItemRequest request;
      request.set_path("/scan-data/scans/bench");
      request.set_offset(offset);
      request.set_length(kChunk);
      grpc::ClientContext call;
      auto reader = bare->ReadItem(&call, request);
      library::ReadItemResponse chunk;
      if (!reader->Read(&chunk) || chunk.data().empty()) {
        return false;
      }
      call.TryCancel();
      (void)reader->Finish();
      offset += chunk.data().size();
    }
    return true;
  };
  tarvo::bench::TimeServiceBesideBare(state, 1, calls, through_service, through_bare);
  state.counters["scan_download_to_bare_ratio"] = state.counters["service_to_bare_time_ratio"];
  (void)component->Stop();
  tarvo::embedded_types::StopEmbeddedTypes(*component);
}

BENCHMARK(BM_LeicaScanDownloadVsBareStub)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
