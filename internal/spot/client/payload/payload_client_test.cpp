// The payload client against the robot double's payload register.
#include "internal/spot/client/payload/payload_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/header.pb.h"
#include "bosdyn/api/payload.pb.h"
#include "bosdyn/api/payload_registration.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "internal/spot/client/test_robot.h"
#include "testing/spot/robot_double_payload.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using json = nlohmann::json;
using tarvo::testing::PayloadModel;
using tarvo::testing::RobotDouble;
namespace api = bosdyn::api;

constexpr char kList[] = "/bosdyn.api.PayloadService/ListPayloads";
// A prefix only: an RPC's name is appended to get its full path, and RegistrationCalls matches on
// the prefix alone.
constexpr char kRegistration[] = "/bosdyn.api.PayloadRegistrationService/";
// The bodies in kRegistrationServices spell this text out again. The two must stay equal, or the
// log test searches for a secret that was not sent.
constexpr char kSecret[] = "s3cr3t-of-the-payload";
// Given to the model in SetUp, so a successful token call returns it, and searched for in the log
// lines later.
constexpr char kToken[] = "t0ken-of-the-payload";

// The GUID follows from the name: "Spot CAM" gets "guid-Spot CAM", which the JSON test expects.
api::Payload PayloadOf(const std::string& name, bool authorized, bool enabled) {
  api::Payload payload;
  payload.set_guid("guid-" + name);
  payload.set_name(name);
  payload.set_is_authorized(authorized);
  payload.set_is_enabled(enabled);
  return payload;
}

// Runs the real client against the robot double. The payload model is installed before the client
// is created, and the redial client is set before the services are offered, so a test starts with
// a client that is ready for calls.
class PayloadTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    // An ASSERT that fails in the base SetUp ends only that function, so the failure has to be
    // noticed here before robot_ is used.
    ASSERT_FALSE(HasFailure());
    model_ = PayloadModel::Install(*robot_);
    model_->SetToken(kToken);
    auto client = NewPayloadClient(Dial(), log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    // The callback only counts, so a test can see that a redial was asked for without one taking
    // place.
    client_->SetRedialClient(NewRedialClient([this] { ++redials_; }, log_));
    client_->OfferServices(services_.face());
  }

  // The final answer of a service call (progress answers skipped).
  types::CallableResponse Final(const std::string& service, const std::string& payload) {
    const auto answers = services_.Call(service, payload);
    EXPECT_TRUE(services_.closed) << service;
    // Searched from the back, because the registration services can send progress answers ahead of
    // the final one.
    for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
      if (it->Status != types::CallableStatusProgress) {
        return *it;
      }
    }
    // ADD_FAILURE records the failure and carries on, so an empty response is returned and the
    // test goes on to its own checks.
    ADD_FAILURE() << service << " gave no final answer";
    return {};
  }

  // Decodes the latest request the double recorded for an RPC, named without its service prefix.
  // It returns a value, so it uses EXPECT, as ASSERT needs a void function; with no call recorded
  // the test fails and gets an empty message.
  template <class Request>
  Request LastRequest(const std::string& rpc) {
    Request request;
    const auto calls = robot_->Calls(kRegistration + rpc);
    EXPECT_FALSE(calls.empty()) << rpc;
    if (!calls.empty()) {
      EXPECT_TRUE(calls.back().Request(request));
    }
    return request;
  }

  // Counts calls to the registration service alone; calls to other services, the payload listing
  // among them, are left out.
  std::size_t RegistrationCalls() const {
    std::size_t n = 0;
    for (const auto& call : robot_->Calls()) {
      n += call.method.starts_with(kRegistration) ? 1 : 0;
    }
    return n;
  }

  std::shared_ptr<PayloadModel> model_;
  std::unique_ptr<PayloadClient> client_;
  testing::AddedServices services_;
  // Atomic because the callback may run on another thread while the test polls the count through
  // Eventually.
  std::atomic<int> redials_{0};
};

// Both reads run over the same lists, so the cases also show that the camera search sees only what
// the filter lets through.
TEST_F(PayloadTest, OnlyAuthorizedAndEnabledPayloadsCountAndASpotCamIsFoundByItsName) {
  struct Case {
    const char* name;
    std::vector<api::Payload> payloads;
    std::vector<std::string> attached;
    bool spot_cam;
  };
  // The five payloads of the second case cover the four flag combinations, with another accepted
  // one at the end. The expected "lidar", "computer" thus shows both the filter and the kept
  // order.
  const Case cases[] = {
      {"nothing mounted", {}, {}, false},
      {"every flag combination, in the robot's order",
       {PayloadOf("lidar", true, true), PayloadOf("arm", true, false), PayloadOf("radio", false, true),
        PayloadOf("box", false, false), PayloadOf("computer", true, true)},
       {"lidar", "computer"},
       false},
      {"a camera authorized but not enabled", {PayloadOf("Spot CAM+IR", true, false)}, {}, false},
      {"a camera mounted", {PayloadOf("lidar", true, true), PayloadOf("Spot CAM+IR", true, true)},
       {"lidar", "Spot CAM+IR"},
       true},
      {"the name differs in case", {PayloadOf("spot cam", true, true)}, {"spot cam"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_->SetPayloads(c.payloads);
    auto attached = client_->ListAttachedPayloads(Context::Background());
    ASSERT_TRUE(attached.has_value()) << attached.error().what();
    std::vector<std::string> names;
    for (const auto& p : *attached) {
      names.push_back(p.name());
    }
    // The whole vectors are compared, so a missing, extra or reordered name fails.
    EXPECT_EQ(names, c.attached);
    auto cam = client_->IsSpotCAMAttached(Context::Background());
    ASSERT_TRUE(cam.has_value());
    EXPECT_EQ(*cam, c.spot_cam);
  }
}

TEST_F(PayloadTest, TheListingAnswersTheRecordsInTheSpotJsonFormOrAnEmptyArray) {
  // An empty request is accepted here, while the other four services refuse one. With no payloads
  // the answer is an empty array, not null or an empty text.
  auto answer = Final("payload/listAttachedPayloads", "");
  EXPECT_EQ(answer.Status, types::CallableStatusSuccess);
  EXPECT_EQ(answer.Payload, "[]");

  api::Payload cam = PayloadOf("Spot CAM", true, true);
  // False is the protobuf default for this field, and the expected JSON below has no such member.
  cam.set_is_noncompute_payload(false);
  cam.mutable_version()->set_major_version(2);
  cam.mutable_body_tform_payload()->mutable_position()->set_x(0.25);
  cam.mutable_body_tform_payload()->mutable_rotation()->set_w(1);
  // The first payload is enabled but not authorized, so the array must hold the camera alone.
  model_->SetPayloads({PayloadOf("hidden", false, true), cam});
  answer = Final("payload/listAttachedPayloads", "");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  // The member names are the proto field names, such as GUID and body_tform_payload, not the
  // camelCase ones. Fields left at their defaults are absent, and an extra member would break the
  // equality.
  const json expected = json::array({{{"GUID", "guid-Spot CAM"},
                                      {"name", "Spot CAM"},
                                      {"is_authorized", true},
                                      {"is_enabled", true},
                                      {"version", {{"major_version", 2}}},
                                      {"body_tform_payload", {{"position", {{"x", 0.25}}}, {"rotation", {{"w", 1}}}}}}});
  // Compared as parsed JSON, so neither the order of members nor 1 against 1.0 matters.
  EXPECT_EQ(json::parse(answer.Payload), expected) << answer.Payload;

  // The queued error takes the place of the model's answer for the next listing call.
  robot_->Enqueue(kList, RobotDouble::Reply::Error(grpc::StatusCode::UNAVAILABLE, "link down"));
  answer = Final("payload/listAttachedPayloads", "");
  EXPECT_EQ(answer.Status, types::CallableStatusFailed);
  EXPECT_TRUE(answer.Msg.starts_with("unable to list payloads; err: rpc error: code = Unavailable")) << answer.Msg;
  // The two successful listings before this one must not have logged the error, so exactly one
  // entry is expected.
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*log_out_, "error listing payloads").size(), 1u);
}

TEST_F(PayloadTest, RegistrationSendsTheRecordWithTheCredentialsSplitAsTheRobotTakesThem) {
  auto answer = Final("payload/register",
                      R"({"name":"probe","description":"gas sensor","isNoncomputePayload":true,)"
                      R"("credentials":{"guid":"g-1","secret":"s-1"}})");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  // Registration has no result to return, so success comes with an empty answer.
  EXPECT_EQ(answer.Payload, "");
  auto request = LastRequest<api::RegisterPayloadRequest>("RegisterPayload");
  EXPECT_EQ(request.payload().name(), "probe");
  EXPECT_EQ(request.payload().description(), "gas sensor");
  EXPECT_TRUE(request.payload().is_noncompute_payload());
  EXPECT_EQ(request.payload().guid(), "g-1");
  EXPECT_EQ(request.payload_secret(), "s-1");
  // The register now holds it, neither authorized nor enabled.
  ASSERT_EQ(model_->Payloads().size(), 1u);

  // {} registers an empty record.
  answer = Final("payload/register", "{}");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  request = LastRequest<api::RegisterPayloadRequest>("RegisterPayload");
  EXPECT_EQ(request.payload().name(), "");
  EXPECT_EQ(request.payload().description(), "");
  EXPECT_EQ(request.payload().guid(), "");
  EXPECT_EQ(request.payload_secret(), "");
  // The empty strings above would read the same if no payload record had been sent, so its
  // presence is checked separately.
  EXPECT_TRUE(request.has_payload());
}

TEST_F(PayloadTest, AttachedStateVersionAndTokenCarryTheCredentials) {
  struct Attach {
    const char* body;
    api::UpdatePayloadAttachedRequest::Request expected;
  };
  // The third body leaves out isAttached and expects the same request as the explicit false in the
  // second.
  const Attach attaches[] = {
      {R"({"credentials":{"guid":"g","secret":"s"},"isAttached":true})", api::UpdatePayloadAttachedRequest::REQUEST_ATTACH},
      {R"({"credentials":{"guid":"g","secret":"s"},"isAttached":false})", api::UpdatePayloadAttachedRequest::REQUEST_DETACH},
      {R"({"credentials":{"guid":"g","secret":"s"}})", api::UpdatePayloadAttachedRequest::REQUEST_DETACH},
  };
  for (const Attach& a : attaches) {
    SCOPED_TRACE(a.body);
    const auto answer = Final("payload/updateAttached", a.body);
    ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
    // Taken from what the double received, so this checks the request as sent and not just the
    // service's answer.
    const auto request = LastRequest<api::UpdatePayloadAttachedRequest>("UpdatePayloadAttached");
    EXPECT_EQ(request.request(), a.expected);
    EXPECT_EQ(request.payload_credentials().guid(), "g");
    EXPECT_EQ(request.payload_credentials().secret(), "s");
  }

  auto answer = Final("payload/updateVersion",
                      R"({"credentials":{"guid":"g","secret":"s"},"version":{"major_version":4,"minor_version":1,)"
                      R"("patch_level":7}})");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  // The version numbers 4, 1 and 7 all differ, so fields written to the wrong place would show.
  const auto version = LastRequest<api::UpdatePayloadVersionRequest>("UpdatePayloadVersion");
  EXPECT_EQ(version.payload_credentials().guid(), "g");
  EXPECT_EQ(version.updated_version().major_version(), 4);
  EXPECT_EQ(version.updated_version().minor_version(), 1);
  EXPECT_EQ(version.updated_version().patch_level(), 7);
  // The separate fields stay empty: the credentials travel as a record.
  EXPECT_EQ(version.payload_guid(), "");
  EXPECT_EQ(version.payload_secret(), "");

  // The token request takes the credentials unnested and answers a JSON string.
  model_->SetToken("tok\"en");
  answer = Final("payload/getAuthToken", R"({"guid":"g","secret":"s"})");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  // The token contains a quote. The comparison with the raw text shows that it was escaped, and
  // the parse on the next line shows that it reads back unchanged.
  EXPECT_EQ(answer.Payload, R"("tok\"en")");
  EXPECT_EQ(json::parse(answer.Payload), "tok\"en");
  const auto token = LastRequest<api::GetPayloadAuthTokenRequest>("GetPayloadAuthToken");
  EXPECT_EQ(token.payload_credentials().guid(), "g");
  EXPECT_EQ(token.payload_credentials().secret(), "s");
}

// The four registration services with a body each, the RPC, the prefix of
// their failure answers and the subject of their status errors.
struct RegistrationService {
  const char* service;
  const char* body;
  const char* rpc;
  // What stands before the first colon of a failure answer; it must match the prefix the callback
  // passes to Run.
  const char* prefix;
  // Fills the gap in "status not ok for ... request" and in the log text of a header failure.
  const char* subject;
  // A status other than STATUS_OK and its name.
  int refused;
  // The name depends on the RPC as well as on the number: 3 is STATUS_INVALID_CREDENTIALS for the
  // version update but STATUS_PAYLOAD_NOT_AUTHORIZED for the token, because each response has its
  // own enumeration.
  const char* refused_name;
};

// Each body decodes as it stands, so a failure in the tests that use it comes from the answer they
// set up. Each also carries the secret, which gives the log test something to search for.
const RegistrationService kRegistrationServices[] = {
    {"payload/register", R"({"name":"probe","credentials":{"guid":"g","secret":"s3cr3t-of-the-payload"}})",
     "RegisterPayload", "error registering payload", "register payload", 2, "STATUS_ALREADY_EXISTS"},
    {"payload/updateVersion",
     R"({"credentials":{"guid":"g","secret":"s3cr3t-of-the-payload"},"version":{"major_version":1}})",
     "UpdatePayloadVersion", "error updating payload version", "update payload version", 3,
     "STATUS_INVALID_CREDENTIALS"},
    {"payload/getAuthToken", R"({"guid":"g","secret":"s3cr3t-of-the-payload"})", "GetPayloadAuthToken",
     "error getting payload auth token", "get payload auth token", 3, "STATUS_PAYLOAD_NOT_AUTHORIZED"},
    {"payload/updateAttached", R"({"credentials":{"guid":"g","secret":"s3cr3t-of-the-payload"},"isAttached":true})",
     "UpdatePayloadAttached", "error updating payload attached", "update payload attached", 4,
     "STATUS_PAYLOAD_NOT_AUTHORIZED"},
};

// The faults pile up instead of replacing each other. The refused status stays set when the header
// code is added, and both are still set when the RPC fails, so each message shows which check
// comes first.
TEST_F(PayloadTest, EachRegistrationAnswerIsJudgedByRpcErrorThenHeaderThenStatus) {
  for (const RegistrationService& s : kRegistrationServices) {
    SCOPED_TRACE(s.service);
    const std::string method = std::string(kRegistration) + s.rpc;

    // The status: its enumeration name ends the error.
    model_->SetStatus(s.rpc, s.refused);
    auto answer = Final(s.service, s.body);
    EXPECT_EQ(answer.Status, types::CallableStatusFailed);
    // For the first service this reads "error registering payload: status not ok for register
    // payload request; status: STATUS_ALREADY_EXISTS".
    EXPECT_EQ(answer.Msg, std::string(s.prefix) + ": status not ok for " + s.subject + " request; status: " +
                              s.refused_name);

    // The header comes before the status.
    model_->SetHeaderCode(s.rpc, api::CommonError::CODE_INTERNAL_SERVER_ERROR);
    answer = Final(s.service, s.body);
    // The answer carries the header check's own error. The step's header text appears only in the
    // log, where the next check looks for it.
    EXPECT_EQ(answer.Msg, std::string(s.prefix) + ": status code not ok; status: CODE_INTERNAL_SERVER_ERROR");
    // One entry is enough to expect, as the subject sets the services' texts apart and this is the
    // first header failure for this one.
    EXPECT_EQ(tarvo::testing::LogEntriesWith(*log_out_, std::string("response header error code not ok for ") +
                                                            s.subject + " request")
                  .size(),
              1u);

    // The RPC's error comes first.
    robot_->Enqueue(method, RobotDouble::Reply::Error(grpc::StatusCode::UNAVAILABLE, "link down"));
    answer = Final(s.service, s.body);
    EXPECT_EQ(answer.Status, types::CallableStatusFailed);
    // The status and header faults are still set at this point, yet neither appears in the
    // message.
    EXPECT_EQ(answer.Msg, std::string(s.prefix) + ": rpc error: code = Unavailable desc = link down");

    // A rejected token is an RPC error that asks for a redial.
    const int before = redials_.load();
    robot_->Enqueue(method, RobotDouble::Reply::Error(grpc::StatusCode::UNAUTHENTICATED, "expired"));
    answer = Final(s.service, s.body);
    EXPECT_EQ(answer.Status, types::CallableStatusFailed);
    // The answer may arrive before the redial callback has run, so the count is polled. Comparing
    // with before + 1 keeps redials from earlier services out of it.
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return redials_.load() == before + 1; }));

    model_->SetHeaderCode(s.rpc, api::CommonError::CODE_OK);
    // Value 1 has to be STATUS_OK in each of the four responses, since the call below is expected
    // to succeed. That success also shows that the failures above left nothing behind in the
    // client.
    model_->SetStatus(s.rpc, 1);
    answer = Final(s.service, s.body);
    EXPECT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  }
}

TEST_F(PayloadTest, MalformedRequestsNeverReachTheRobot) {
  struct Case {
    const char* service;
    const char* body;
    const char* message;
  };
  // One hundred opening brackets go past the depth of 16 that Body allows. The string must outlive
  // cases, which keeps a pointer to its characters.
  const std::string deep(100, '[');
  // The bodies move inward: empty text, text that is no JSON, JSON that is no object, a member of
  // the wrong type, then a wrong value inside a nested record, such as 1.5 for an integer.
  const Case cases[] = {
      {"payload/register", "", "invalid request"},
      {"payload/updateVersion", "", "invalid request"},
      {"payload/getAuthToken", "", "invalid request"},
      {"payload/updateAttached", "", "invalid request"},
      {"payload/register", "not json", "failed to unmarshal request"},
      {"payload/register", "[1]", "failed to unmarshal request"},
      {"payload/register", R"({"name":7})", "failed to unmarshal request"},
      {"payload/register", R"({"isNoncomputePayload":"yes"})", "failed to unmarshal request"},
      {"payload/register", R"({"credentials":"g:s"})", "failed to unmarshal request"},
      {"payload/updateAttached", R"({"isAttached":"yes"})", "failed to unmarshal request"},
      {"payload/updateVersion", R"({"version":"1.2.3"})", "failed to unmarshal request"},
      {"payload/updateVersion", R"({"version":{"major_version":"1"}})", "failed to unmarshal request"},
      {"payload/updateVersion", R"({"version":{"major_version":1.5}})", "failed to unmarshal request"},
      {"payload/getAuthToken", R"({"guid":"g","secret":5})", "failed to unmarshal request"},
      {"payload/getAuthToken", R"("g")", "failed to unmarshal request"},
      {"payload/getAuthToken", deep.c_str(), "failed to unmarshal request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.body);
    // Called directly rather than through Final, which would hide how many answers came.
    const auto answers = services_.Call(c.service, c.body);
    EXPECT_TRUE(services_.closed);
    // A single answer means the request was refused before Run, which is where progress messages
    // begin.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
    EXPECT_EQ(answers[0].Msg, c.message);
  }
  // Checked once after the loop, since a call made by any one of the cases would leave the count
  // above zero.
  EXPECT_EQ(RegistrationCalls(), 0u);
}

TEST_F(PayloadTest, NoLogLineCarriesASecretOrATokenAtAnyLevel) {
  // Every service, on success and on each kind of failure, with the logger
  // at trace.
  for (const RegistrationService& s : kRegistrationServices) {
    const std::string method = std::string(kRegistration) + s.rpc;
    (void)Final(s.service, s.body);
    // The status and header code are set per RPC and are not reset here, because the next service
    // uses another RPC and starts with its own settings.
    model_->SetStatus(s.rpc, s.refused);
    (void)Final(s.service, s.body);
    model_->SetHeaderCode(s.rpc, api::CommonError::CODE_INTERNAL_SERVER_ERROR);
    (void)Final(s.service, s.body);
    robot_->Enqueue(method, RobotDouble::Reply::Error(grpc::StatusCode::UNAVAILABLE, "link down"));
    (void)Final(s.service, s.body);
    // A body that does not decode, with the secret in it.
    (void)Final(s.service, R"({"credentials":{"guid":"g","secret":"s3cr3t-of-the-payload","x":[}})");
  }
  model_->SetPayloads({PayloadOf("Spot CAM", true, true)});
  (void)Final("payload/listAttachedPayloads", "");

  const auto lines = log_out_->lines();
  // Without this, the search below would also pass on an empty log.
  EXPECT_GT(lines.size(), 20u);
  for (const auto& line : lines) {
    // The message is printed on failure, so a leaking line can be traced to the call that wrote
    // it.
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
  // The token did reach the caller on the successful call.
  EXPECT_GE(robot_->Calls(std::string(kRegistration) + "GetPayloadAuthToken").size(), 4u);
}

TEST_F(PayloadTest, TheFiveServicesComeInOrderWithTheirRequestDocuments) {
  EXPECT_EQ(services_.order, (std::vector<std::string>{"payload/listAttachedPayloads", "payload/register",
                                                        "payload/updateVersion", "payload/getAuthToken",
                                                        "payload/updateAttached"}));
  struct Case {
    const char* service;
    json type;
    std::vector<std::string> properties;
  };
  // The expected properties are in alphabetical order, not in the order of the client's documents,
  // because nlohmann::json keeps object members sorted by key. A property added here has to go
  // into its sorted place.
  const Case cases[] = {
      {"payload/listAttachedPayloads", json::array({"object", "null"}), {}},
      {"payload/register", json::array({"object"}), {"credentials", "description", "isNoncomputePayload", "name"}},
      {"payload/updateVersion", json::array({"object"}), {"credentials", "version"}},
      {"payload/getAuthToken", json::array({"object", "null"}), {"guid", "secret"}},
      {"payload/updateAttached", json::array({"object", "null"}), {"credentials", "isAttached"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    const auto& schema = services_.by_name.at(c.service).Definition->Schema;
    const json request = json::parse(schema.RequestSchema);
    // The client's documents contain no $id, so it must be added on the way; for registration it
    // is "/spot/payload/register".
    EXPECT_EQ(request["$id"], std::string("/spot/") + c.service);
    EXPECT_EQ(request["type"], c.type);
    std::vector<std::string> keys;
    // The listing's request document has no properties, so the empty object stands in and gives no
    // keys.
    const json properties = request.value("properties", json::object());
    for (const auto& [key, value] : properties.items()) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys, c.properties);
    // On a const json, operator[] must not be used with a key that is absent, so contains is asked
    // first.
    if (request.contains("properties") && request["properties"].contains("credentials")) {
      EXPECT_EQ(request["properties"]["credentials"]["properties"]["secret"]["type"], "string");
    }
    EXPECT_EQ(json::parse(schema.ResponseSchema)["$id"], std::string("/spot/") + c.service);
  }
  // The loop compares only top-level names, so one nested version field is checked by itself.
  // Reaching it also shows that the doubled braces of the format string came out balanced.
  EXPECT_EQ(json::parse(services_.by_name.at("payload/updateVersion").Definition->Schema.RequestSchema)["properties"]
                ["version"]["properties"]["patch_level"]["type"],
            "integer");
}

TEST_F(PayloadTest, WithoutARedialClientTheClientIsRefused) {
  // Made like the fixture's client but without SetRedialClient, so the redial client is the one
  // thing it lacks.
  auto client = NewPayloadClient(Dial(), log_);
  ASSERT_TRUE(client.has_value());
  auto verified = (*client)->VerifyCallbacks();
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().what(), "nil redialClient");
  EXPECT_TRUE(client_->VerifyCallbacks().has_value());
  // A null dial function does not get as far as VerifyCallbacks: NewPayloadClient dials at once,
  // so the error comes back in place of a client.
  auto none = NewPayloadClient(nullptr, log_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "nil dialFunc");
}

}  // namespace
}  // namespace tarvo::spot
