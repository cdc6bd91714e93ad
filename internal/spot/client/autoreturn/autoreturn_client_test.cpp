// The auto-return client and its service against the robot double's
// auto-return answers and its docking and lease models.
#include "internal/spot/client/autoreturn/autoreturn_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bosdyn/api/auto_return/auto_return.pb.h"
#include "bosdyn/api/docking/docking.pb.h"
#include "internal/spot/client/commands/command_robot_test_util.h"
#include "internal/spot/client/docking/docking_client.h"
#include "internal/spot/client/test_robot.h"
#include "testing/spot/robot_double_docking.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using bosdyn::api::auto_return::StartRequest;
using bosdyn::api::auto_return::StartResponse;
using bosdyn::api::docking::DockState;
using tarvo::testing::DockingModel;

// Full gRPC method names: the robot double files its answers and its record of calls under them,
// so a typo here would make a count of calls empty without failing to compile.
constexpr char kStart[] = "/bosdyn.api.auto_return.AutoReturnService/Start";
constexpr char kTakeLease[] = "/bosdyn.api.LeaseService/TakeLease";

// Puts an auto-return client on top of the robot, lease, clock and log of CommandTest. Tests reach
// it in two ways: through services_.Call, which covers JSON decoding and the answer, or through
// Start directly, which shows the bare error.
class AutoreturnTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so its failure has to be
    // looked for here before robot_ and lease_ are used.
    ASSERT_FALSE(HasFailure());
    // The model is kept so that a test can change the reported dock state while the clients stay
    // the same.
    docking_model_ = DockingModel::Install(*robot_);
    auto docking = NewDockingClient(lease_.get(), time_.get(), client_.get(), Dial(), nullptr, 0, log_);
    ASSERT_TRUE(docking.has_value());
    docking_ = std::move(*docking);
    docking_->SetRedialClient(NewRedialClient([] {}, log_));
    auto client = NewAutoreturnClient(lease_.get(), docking_.get(), Dial(), log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    autoreturn_ = std::move(*client);
    autoreturn_->SetRedialClient(NewRedialClient([] {}, log_));
    autoreturn_->OfferServices(services_.face());
    // The default is acceptance; a test that wants a refusal calls Answer again, which replaces
    // this one.
    Answer(StartResponse::STATUS_OK);
  }

  void Answer(int status) {
    StartResponse response;
    response.set_status(static_cast<StartResponse::Status>(status));
    robot_->Answer(kStart, response);
  }

  // Members go in reverse order of declaration: services_ first, then autoreturn_, then docking_,
  // to which autoreturn_ was given a bare pointer. Keep docking_ above autoreturn_.
  std::shared_ptr<DockingModel> docking_model_;
  std::unique_ptr<DockingClient> docking_;
  std::unique_ptr<AutoreturnClient> autoreturn_;
  AddedServices services_;
};

TEST_F(AutoreturnTest, AStartSendsTheLimitsAsAFloatAndADurationWithTheLease) {
  EXPECT_EQ(services_.order, std::vector<std::string>{"autoreturn/start"});
  const auto answers = services_.Call("autoreturn/start", R"({"maxDisplacement": 10, "maxDuration": "30s"})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusSuccess) << answers[0].Msg;
  EXPECT_TRUE(services_.closed);
  const auto calls = robot_->Calls(kStart);
  ASSERT_EQ(calls.size(), 1u);
  StartRequest sent;
  ASSERT_TRUE(calls[0].Request(sent));
  // The limit is a double in the parameters and a float on the wire; 10 is exact in both, so plain
  // equality holds.
  EXPECT_EQ(sent.params().max_displacement(), 10.0F);
  EXPECT_EQ(sent.params().max_duration().seconds(), 30);
  EXPECT_EQ(sent.params().max_duration().nanos(), 0);
  EXPECT_FALSE(sent.params().has_mobility_params());
  ASSERT_EQ(sent.leases_size(), 1);
  EXPECT_EQ(sent.leases(0).resource(), "body");

  // A fraction of a second travels as nanos; a displacement of 0 is allowed.
  StartAutoreturnParams params;
  // MaxDisplacement keeps its default of 0. The 1500 ms must be split into 1 whole second and a
  // rest of 500,000,000 ns.
  params.MaxDuration = 1500ms;
  ASSERT_TRUE(autoreturn_->Start(Context::Background(), params).has_value());
  ASSERT_TRUE(robot_->Calls(kStart).back().Request(sent));
  EXPECT_EQ(sent.params().max_duration().seconds(), 1);
  EXPECT_EQ(sent.params().max_duration().nanos(), 500'000'000);
}

TEST_F(AutoreturnTest, BadParametersADockedRobotAndARefusalGetTheirTextsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    const char* body;
    int dock_status;
    // Compared as a prefix, so a text may stop where the decoder's own wording begins.
    const char* message;
    bool reaches_robot;
  };
  // Parameter cases run undocked, so the dock check cannot be what refuses them. The last two have
  // valid parameters, so only the dock state can, and a robot still docking counts as docked.
  // "null" decodes to the zero record: displacement 0 passes and duration 0 fails.
  const std::vector<Case> cases = {
      {"empty body", "", DockState::DOCK_STATUS_UNDOCKED, "empty request", false},
      {"no JSON", "{soon", DockState::DOCK_STATUS_UNDOCKED, "failed to unmarshal request; err: invalid JSON text",
       false},
      {"no duration text", R"({"maxDisplacement": 5, "maxDuration": "soon"})", DockState::DOCK_STATUS_UNDOCKED,
       "failed to unmarshal request; err: ", false},
      {"a duration of the wrong type", R"({"maxDuration": 30})", DockState::DOCK_STATUS_UNDOCKED,
       "failed to unmarshal request; err: cannot decode number into the text field \"maxDuration\"", false},
      {"negative displacement", R"({"maxDisplacement": -1, "maxDuration": "1m"})", DockState::DOCK_STATUS_UNDOCKED,
       "maxDisplacement must be positive", false},
      {"no duration", R"({"maxDisplacement": 5})", DockState::DOCK_STATUS_UNDOCKED,
       "maxDuration must be greater than 0", false},
      {"null", "null", DockState::DOCK_STATUS_UNDOCKED, "maxDuration must be greater than 0", false},
      {"docked", R"({"maxDisplacement": 0, "maxDuration": "1m"})", DockState::DOCK_STATUS_DOCKED,
       "cannot start autoreturn while docked", false},
      {"docking", R"({"maxDisplacement": 0, "maxDuration": "1m"})", DockState::DOCK_STATUS_DOCKING,
       "cannot start autoreturn while docked", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    docking_model_->SetDockState(c.dock_status);
    const auto answers = services_.Call("autoreturn/start", c.body);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
    // rfind with position 0 matches at the very start or not at all, which makes this a prefix
    // test.
    EXPECT_EQ(answers[0].Msg.rfind(c.message, 0), 0u) << answers[0].Msg;
    EXPECT_EQ(answers[0].TxID, "tx-1");
  }
  EXPECT_TRUE(robot_->Calls(kStart).empty());

  // A docked robot is refused before the lease is touched: no lease held
  // would otherwise be the error.
  ASSERT_TRUE(lease_->ReturnLease(Context::Background()).has_value());
  // The fixture may have taken the lease already, so the count is compared with this starting
  // value and not with zero.
  const std::size_t takes = robot_->Calls(kTakeLease).size();
  docking_model_->SetDockState(DockState::DOCK_STATUS_DOCKED);
  StartAutoreturnParams params;
  params.MaxDuration = 1min;
  EXPECT_EQ(autoreturn_->Start(Context::Background(), params).error().what(), "cannot start autoreturn while docked");
  // Only the dock state changes between the two calls, so the new error shows that the lease is
  // the next thing checked.
  docking_model_->SetDockState(DockState::DOCK_STATUS_UNDOCKED);
  EXPECT_EQ(autoreturn_->Start(Context::Background(), params).error().what(), "no valid lease held");
  // Start uses a lease that is held and does not take one by itself.
  EXPECT_EQ(robot_->Calls(kTakeLease).size(), takes);
  EXPECT_TRUE(robot_->Calls(kStart).empty());

  // The lease was given back above; without it the request would stop before the robot's refusal
  // could be seen.
  ASSERT_TRUE(lease_->TakeLease(Context::Background()).has_value());
  Answer(StartResponse::STATUS_INVALID_PARAMS);
  const auto refused = services_.Call("autoreturn/start", R"({"maxDisplacement": 1, "maxDuration": "5m"})");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Msg, "not ok status received; status: STATUS_INVALID_PARAMS");
  // One call in all: a refused start is not sent again.
  EXPECT_EQ(robot_->Calls(kStart).size(), 1u);
}

TEST_F(AutoreturnTest, VerifyCallbacksNeedsTheRedialClient) {
  // This client has a dial function but no redial client, so only the latter can be reported.
  auto client = NewAutoreturnClient(lease_.get(), docking_.get(), Dial(), log_);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->VerifyCallbacks().error().what(), "nil redialClient");
  EXPECT_TRUE(autoreturn_->VerifyCallbacks().has_value());
  // A null dial function already fails in the factory, so there is no client to verify.
  EXPECT_EQ(NewAutoreturnClient(lease_.get(), docking_.get(), nullptr, log_).error().what(), "nil dialFunc");
}

}  // namespace
}  // namespace tarvo::spot
