// The robot's services through their callables, against the robot double.
#include "internal/anybotics/client/services.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "anymal_api_proto/control.pb.h"
#include "anymal_api_proto/power_cut.pb.h"
#include "corelib-shared/time/clock.h"
#include "testing/anybotics/robot_double.h"

namespace tarvo::anybotics {
namespace {

namespace ap = anymal_api_proto;
using testing::AnymalDouble;

struct Catalogue {
  Catalogue() {
    robot = std::move(*AnymalDouble::Start({}));
    ClientConfig config;
    config.address = robot->address();
    config.robot_name = "dog";
    config.is_simulation = true;
    client = std::move(*NewAnymalClient(run_ctx, std::move(config)));
    BootstrapAnymalServiceDefinitions(client, [] { return std::string("anymal-1"); },
                                      [this](const std::string& name, types::CallableImp imp) {
                                        names.push_back(name);
                                        services[name] = std::move(imp);
                                      });
  }
  ~Catalogue() { client.reset(); }

  // Every response of one call, in order.
  std::vector<types::CallableResponse> Call(const std::string& name) {
    auto request = std::make_shared<types::DefaultCallableRequest>(nullptr, "", "tx-" + name, std::map<std::string, std::string>{},
                                                                   time::Now());
    auto queue = std::make_shared<core::Channel<types::CallableResponse>>();
    services.at(name).Imp(Context::Background(), request, queue);
    std::vector<types::CallableResponse> out;
    while (auto response = queue->try_receive()) {
      out.push_back(std::move(*response));
    }
    EXPECT_TRUE(queue->closed());
    return out;
  }

  Context run_ctx = Context::Background();
  std::unique_ptr<AnymalDouble> robot;
  std::shared_ptr<AnymalClient> client;
  std::vector<std::string> names;
  std::map<std::string, types::CallableImp> services;
};

TEST(AnymalServices, CatalogueOrderSchemasAndOutcomes) {
  Catalogue c;
  EXPECT_EQ(c.names, (std::vector<std::string>{"ESTOP", "protectiveStop/engage", "protectiveStop/disengage",
                                               "estop/engage", "estop/disengage", "control/acquire", "control/return",
                                               "introspection/getVersionDetails"}));
  EXPECT_NE(c.services.at("ESTOP").Definition->Schema.RequestSchema.find("/anymal-1/ESTOP"), std::string::npos)
      << c.services.at("ESTOP").Definition->Schema.RequestSchema;

  // "ESTOP" and "estop/engage" send the same request, without the lease id.
  for (const char* name : {"ESTOP", "estop/engage"}) {
    const auto responses = c.Call(name);
    ASSERT_FALSE(responses.empty()) << name;
    EXPECT_EQ(responses.back().Status, types::CallableStatusSuccess) << name << ": " << responses.back().Msg;
    EXPECT_EQ(responses.back().TxID, std::string("tx-") + name);
  }
  const auto cuts = c.robot->server().Calls(AnymalDouble::kPowerCut);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[0].requests, cuts[1].requests);
  EXPECT_EQ(cuts[0].metadata.count("control-authority-id"), 0u);

  // "control/return" without a lease sends a release with an empty id;
  // "control/acquire" takes it, and disengaging then carries its id.
  EXPECT_EQ(c.Call("control/return").back().Status, types::CallableStatusSuccess);
  ASSERT_FALSE(c.robot->ControlMessages().empty());
  EXPECT_EQ(c.robot->ControlMessages().back().release_control().lease_id(), "");
  EXPECT_EQ(c.Call("control/acquire").back().Status, types::CallableStatusSuccess);
  EXPECT_EQ(c.Call("estop/disengage").back().Status, types::CallableStatusSuccess);
  EXPECT_EQ(c.robot->server().Calls(AnymalDouble::kPowerCut).back().Metadata("control-authority-id"), "lease-1");

  const auto version = c.Call("introspection/getVersionDetails");
  ASSERT_EQ(version.back().Status, types::CallableStatusSuccess);
  EXPECT_EQ(nlohmann::json::parse(version.back().Payload),
            nlohmann::json({{"version", "24.04.1"}, {"git_version", "a1b2c3d"}}));

  // A refusal is the failure wrapper around the operation's error.
  ap::PowerCutServiceResponse refused;
  refused.set_status(ap::SCS_ERROR_UNKNOWN);
  c.robot->server().Answer(AnymalDouble::kPowerCut, refused);
  const auto failed = c.Call("ESTOP");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().Status, types::CallableStatusFailed);
  EXPECT_EQ(failed.back().Msg, "error engaging power cut stop: error engaging power cut stop; status: SCS_ERROR_UNKNOWN");
}

}  // namespace
}  // namespace tarvo::anybotics
