// The dish client's share of a status poll: GetStatus through the client
// (its deadline context, the call, the conversion into the record and the
// record's JSON encoding) beside a bare generated stub sending the same
// Handle request to the same dish double, measured in one run, alternately,
// each on a connection of its own. The counters give both means and
// dish_status_to_bare_ratio.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/beside_bare.h"
#include "corelib/core/context.h"
#include "internal/starlink/dish/dish.h"
#include "spacex/api/device/device.grpc.pb.h"
#include "testing/starlink/dish_double.h"

namespace {

namespace api = SpaceX::API::Device;
namespace dish = tarvo::kinds::starlink::dish;
using tarvo::testing::DishDouble;

void BM_DishStatusVsBareStub(benchmark::State& state) {
  auto double_ = DishDouble::Start();
  if (!double_) {
    state.SkipWithError(double_.error().what().c_str());
    return;
  }
  api::Response answer;
  auto* status = answer.mutable_dish_get_status();
  status->mutable_device_info()->set_id("ut01");
  status->mutable_device_info()->set_software_version("sw1");
  status->mutable_device_state()->set_uptime_s(3600);
  status->set_pop_ping_drop_rate(0.1f);
  status->set_pop_ping_latency_ms(31.5f);
  status->set_downlink_throughput_bps(1.5e6f);
  status->mutable_obstruction_stats()->set_fraction_obstructed(0.02f);
  status->mutable_gps_stats()->set_gps_sats(12);
  (*double_)->Answer(api::Request::kGetStatus, answer);

  auto client = dish::Dial((*double_)->address());
  if (!client) {
    state.SkipWithError(client.error().what().c_str());
    return;
  }
  auto bare = api::Device::NewStub(grpc::CreateChannel((*double_)->address(), grpc::InsecureChannelCredentials()));
  api::Request request;
  request.mutable_get_status();
  const tarvo::Context ctx = tarvo::Context::Background();

  bool failed = false;
  auto through_client = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto record = (*client)->GetStatus(ctx);
    std::size_t size = 0;
    if (record) {
      auto text = dish::EncodeJSON(dish::ToJSON(*record));
      size = text ? text->size() : 0;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    failed = failed || size == 0;
    benchmark::DoNotOptimize(size);
    return std::chrono::duration<double, std::micro>(took).count();
  };
  auto through_stub = [&] {
    grpc::ClientContext call;
    api::Response response;
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status status = bare->Handle(&call, request, &response);
    const auto took = std::chrono::steady_clock::now() - start;
    failed = failed || !status.ok();
    return std::chrono::duration<double, std::micro>(took).count();
  };
  // Both connections up before timing.
  through_client();
  through_stub();

  const auto sums = tarvo::bench::SumBesideBare(state, through_client, through_stub);
  if (failed) {
    state.SkipWithError("a status request failed");
    return;
  }
  tarvo::bench::ReportMeansBesideBare(state, sums, "dish_status_us", "bare_stub_us", "dish_status_to_bare_ratio");
}
BENCHMARK(BM_DishStatusVsBareStub)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
