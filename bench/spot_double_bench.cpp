// The robot double's share of a Spot test's timings: one unary round trip
// through the double (TLS, authority routing, token check, recording, a fixed
// answer) beside the same request answered by a bare gRPC server of the same
// service over the same TLS, measured in one run, alternately, on one
// connection each. The counters give both means and their ratio.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/beside_bare.h"
#include "bosdyn/api/lease.grpc.pb.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/support/test_cert.h"

namespace {

using tarvo::testing::RobotDouble;

// Gives every TakeLease the same stored answer and looks at neither token nor request, which
// leaves gRPC and TLS as nearly the whole cost.
class BareLeaseService final : public bosdyn::api::LeaseService::Service {
 public:
  explicit BareLeaseService(bosdyn::api::TakeLeaseResponse answer) : answer_(std::move(answer)) {}
  grpc::Status TakeLease(grpc::ServerContext*, const bosdyn::api::TakeLeaseRequest*,
                         bosdyn::api::TakeLeaseResponse* response) override {
    *response = answer_;
    return grpc::Status::OK;
  }

 private:
  // Set in the constructor and only read afterwards, so handlers running on several server threads
  // need no lock.
  bosdyn::api::TakeLeaseResponse answer_;
};

// Connects to a numeric address but checks the server's certificate against authority, which also
// becomes the call's :authority. Without the override the check would use the address, which the
// bare server's certificate is not issued for.
std::unique_ptr<bosdyn::api::LeaseService::Stub> Stub(const std::string& address, const std::string& root_pem,
                                                      const std::string& authority) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = root_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(authority);
  return bosdyn::api::LeaseService::NewStub(grpc::CreateCustomChannel(address, grpc::SslCredentials(tls), args));
}

void BM_SpotDoubleUnaryVsBareServer(benchmark::State& state) {
  const std::string authority(tarvo::spotapi::AuthorityOf("bosdyn.api.LeaseService"));
  bosdyn::api::TakeLeaseResponse answer;
  answer.set_status(bosdyn::api::TakeLeaseResponse::STATUS_OK);
  answer.mutable_lease()->set_resource("body");
  answer.mutable_lease()->add_sequence(1);
  bosdyn::api::TakeLeaseRequest request;
  request.mutable_header()->set_client_name("tarvo-agent");
  request.set_resource("body");

  auto robot = RobotDouble::Start();
  if (!robot) {
    state.SkipWithError(robot.error().what().c_str());
    return;
  }
  (*robot)->Answer("/bosdyn.api.LeaseService/TakeLease", answer);
  const std::string token = (*robot)->IssueToken();
  auto double_stub = Stub((*robot)->address(), (*robot)->root_pem(), authority);

  // The bare server has a root of its own, apart from the double's, so each stub must be given the
  // root of the server it calls.
  const tarvo::testing::TestCert root = tarvo::testing::MakeTestRoot();
  const tarvo::testing::TestCert cert = tarvo::testing::MakeServerCert(root, {authority});
  grpc::SslServerCredentialsOptions tls;
  // The pair takes the private key first, then the certificate.
  tls.pem_key_cert_pairs.push_back({cert.key_pem, cert.cert_pem});
  // The builder keeps only a pointer to the service. Declared before bare_server, it is destroyed
  // after it.
  BareLeaseService bare(answer);
  int bare_port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port. bare_port is filled in by BuildAndStart(), so it
  // can be read only after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &bare_port);
  builder.RegisterService(&bare);
  std::unique_ptr<grpc::Server> bare_server = builder.BuildAndStart();
  if (!bare_server) {
    state.SkipWithError("bare server did not start");
    return;
  }
  auto bare_stub = Stub("127.0.0.1:" + std::to_string(bare_port), root.cert_pem, authority);

  // Makes one call and returns its time in microseconds. A ClientContext serves a single call, so
  // each gets a new one; that and the token header are prepared before the clock starts. A failed
  // call marks the run as skipped but still returns its time.
  auto call = [&](bosdyn::api::LeaseService::Stub& stub, bool with_token) {
    grpc::ClientContext ctx;
    if (with_token) {
      ctx.AddMetadata("authorization", "Bearer " + token);
    }
    bosdyn::api::TakeLeaseResponse response;
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status status = stub.TakeLease(&ctx, request, &response);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
    }
    return std::chrono::duration<double, std::micro>(took).count();
  };
  // Both connections up before timing.
  call(*double_stub, true);
  // The first call on a channel also pays for connecting and the TLS handshake, so these two
  // results are thrown away.
  call(*bare_stub, false);

  // The inner call does the measuring and its sums go to the report. The double's lambda sends the
  // token, the bare one does not.
  tarvo::bench::ReportMeansBesideBare(
      state,
      tarvo::bench::SumBesideBare(
          state, [&] { return call(*double_stub, true); }, [&] { return call(*bare_stub, false); }),
      "double_us", "bare_us", "ratio");
  bare_server->Shutdown();
}
BENCHMARK(BM_SpotDoubleUnaryVsBareServer)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
