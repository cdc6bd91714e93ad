/*
 * Tests the outward-router service in three steps: the generated schema, the conversion from wire
 * message to telemetry message, and calls sent through a broker to a recording router. The
 * conversion tests need no server, and the last test shows that neither an empty payload nor one
 * that is not JSON makes a call fail.
 */
#include "agentkit/proto/routeroutpb/router_out.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentkit/common/broker_test_util.h"
#include "agentkit/proto/routeroutpb/server_base.h"
#include "corelib-shared/v2/types/payload.h"
#include "protoshelf/schema_test_util.h"
#include "routeroutpb/tarvo_agent_shared_outward_router.grpc.pb.h"
#include "testing/support/temp_dir.h"

namespace tarvo::routeroutpb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using protoshelf::schema_test::Method;
using protoshelf::schema_test::Streaming;
namespace wire = ::agentkit::proto::routeroutpb;

// Pins the method path, the message names and the field numbers that both ends rely on. The single
// dependency is the timestamp type, the source of the seconds and nanoseconds the conversion adds
// up.
TEST(RouterOutSchema, MessagesAndService) {
  const auto* file = wire::TelemetryMessage::descriptor()->file();
  EXPECT_EQ(file->name(), "routeroutpb/tarvo_agent_shared_outward_router.proto");
  EXPECT_EQ(file->package(), "agentkit.proto.routeroutpb");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/timestamp.proto");
  EXPECT_THAT(protoshelf::schema_test::MessageNames(file), ElementsAre("Empty", "TelemetryMessage"));
  EXPECT_THAT(
      protoshelf::schema_test::Methods(protoshelf::schema_test::ServiceByName(wire::RouterOut::service_full_name())),
      ElementsAreArray(std::vector<Method>{{"/agentkit.proto.routeroutpb.RouterOut/RouteMessage",
                                            "agentkit.proto.routeroutpb.TelemetryMessage",
                                            "agentkit.proto.routeroutpb.Empty", Streaming::kUnary}}));
  wire::TelemetryMessage m;
  m.set_payload("{}");
  (*m.mutable_meta())["k"] = "v";
  m.add_end_points("/a");
  m.mutable_created()->set_seconds(1);
  protoshelf::schema_test::ExpectFields(m, {"payload=1", "meta=2", "endPoints=3", "created=4"});
}

// Converts to nanoseconds so that the comparisons do not depend on the clock's own tick length.
std::chrono::nanoseconds SinceEpoch(const types::TelemetryMessagePtr& m) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(m->Created().time_since_epoch());
}

TEST(RouterOutConversion, EndpointsTimeMetadataAndPayload) {
  wire::TelemetryMessage m;
  m.add_end_points("/p/counter");
  m.add_end_points("/p/other");
  // The repeat is deliberate: three endpoints go in and two must come out.
  m.add_end_points("/p/counter");
  (*m.mutable_meta())["k"] = "v";
  m.mutable_created()->set_seconds(1);
  // More than a full second of nanoseconds: 1 s + 1,500,000,000 ns = 2.5 s, the 2500 ms expected
  // below.
  m.mutable_created()->set_nanos(1'500'000'000);
  m.set_payload(R"({"n":1})");
  const auto converted = telemetryMessageAtTime(m);
  EXPECT_THAT(converted->Endpoints(), ::testing::UnorderedElementsAre("/p/counter", "/p/other"));
  EXPECT_EQ(SinceEpoch(converted), std::chrono::milliseconds(2500)) << "nanoseconds carry into the seconds";
  EXPECT_EQ(converted->Meta(), (types::Metadata{{"k", "v"}}));
  const auto bytes = converted->Payload()->Bytes(types::JSONPayloadCodec);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"n":1})") << "the JSON bytes kept as they came";
}

// Absent parts become the epoch, empty sets and a nil payload, not errors.
TEST(RouterOutConversion, AbsentPartsAndPayloadsThatAreNotJson) {
  const auto bare = telemetryMessageAtTime(wire::TelemetryMessage());
  EXPECT_EQ(SinceEpoch(bare), std::chrono::nanoseconds(0)) << "the epoch, not the time of arrival";
  EXPECT_TRUE(bare->Endpoints().empty());
  EXPECT_TRUE(bare->Meta().empty());
  EXPECT_TRUE(types::IsNilPayload(*bare->Payload()));

  wire::TelemetryMessage broken;
  broken.set_payload("{not json");
  const auto converted = telemetryMessageAtTime(broken);
  ASSERT_NE(converted, nullptr) << "routed without complaint";
  // Conversion stores the bytes without parsing them, so "{not json" converts normally and fails
  // only at this read.
  EXPECT_FALSE(converted->Payload()->Value()) << "the fault shows only when the value is read";
}

// Stands in for the real router and keeps what it is given, in order of arrival.
class RecordingRouter final : public types::OutwardTelemetryRouter {
 public:
  void OutwardRouter() override {}
  void RouteMessage(types::TelemetryMessagePtr message) override {
    // RouteMessage runs on a gRPC thread while the test thread asks for the count, so both take
    // the lock.
    const std::lock_guard lock(mu);
    routed.push_back(std::move(message));
  }
  std::size_t Count() {
    const std::lock_guard lock(mu);
    return routed.size();
  }
  std::mutex mu;
  std::vector<types::TelemetryMessagePtr> routed;
};

TEST(RouterOutServer, RoutesEveryCallAndNeverFails) {
  common::testing::LoopbackBroker broker;
  auto router = std::make_shared<RecordingRouter>();
  const auto registered = RegisterTelemetryRouterOutServerWithBroker(router, broker, Context::Background());
  auto stub = wire::RouterOut::NewStub(broker.Connect(registered.broker_id));
  // A good payload, an empty one and a broken one, each with its own client context, since a
  // context serves a single call.
  for (const char* payload : {R"({"n":1})", "", "not json"}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    wire::TelemetryMessage m;
    m.set_payload(payload);
    m.add_end_points("/p/counter");
    wire::Empty reply;
    EXPECT_TRUE(stub->RouteMessage(&ctx, m, &reply).ok()) << payload;
  }
  // The calls ran one after another and each reply follows the router's return, so all three
  // messages are already recorded here.
  ASSERT_EQ(router->Count(), 3u);
  EXPECT_THAT(router->routed[0]->Endpoints(), ElementsAre("/p/counter"));
  registered.server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace tarvo::routeroutpb
