// The robot's services through their callables, against the robot double.
#include "internal/anybotics/client/services.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "anymal_api_proto/control.pb.h"
#include "anymal_api_proto/inspection_payload.pb.h"
#include "anymal_api_proto/power_cut.pb.h"
#include "anymal_api_proto/user_interaction_mode.pb.h"
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/clock.h"
#include "testing/anybotics/robot_double.h"
#include "testing/support/log_entries.h"

namespace tarvo::anybotics {
namespace {

namespace ap = anymal_api_proto;
using testing::AnymalDouble;

// Joins one robot double, one client connected to it and the catalogue of callables, so that a
// test calls a service by name and then looks at what reached the robot. The order of the fields
// matters on teardown: members are destroyed last to first, so the callables in services, which
// keep the client, go before the robot they talk to.
struct Catalogue {
  Catalogue() {
    // The robot has to be up first: its address goes into the client's configuration below.
    // run_ctx and out are already set here, since default member initializers run before the
    // constructor's body.
    robot = std::move(*AnymalDouble::Start({}));
    ClientConfig config;
    config.address = robot->address();
    config.robot_name = "dog";
    config.is_simulation = true;
    // Entries down to debug are kept in out, where the payload test looks for the robot's answers.
    config.log = logging::Nop().with_output(out).with_level(logging::Severity::kDebug);
    client = std::move(*NewAnymalClient(run_ctx, std::move(config)));
    // This instance name becomes the prefix of the schema ids, as in "/anymal-1/ESTOP". It is
    // separate from the robot_name "dog" above, which travels to the robot as anymal_name in the
    // payload requests.
    BootstrapAnymalServiceDefinitions(client, [] { return std::string("anymal-1"); },
                                      [this](const std::string& name, types::CallableImp imp) {
                                        // The vector keeps the order of the calls, which the map
                                        // loses by sorting its keys. A name added twice would
                                        // stand twice here but keep just its last callable in the
                                        // map.
                                        names.push_back(name);
                                        services[name] = std::move(imp);
                                      });
  }
  // Drops the fixture's own reference only. The callables still hold theirs until services is
  // destroyed, right after this body and before the robot.
  ~Catalogue() { client.reset(); }

  // Every response of one call, in order.
  std::vector<types::CallableResponse> Call(const std::string& name, const std::string& payload = "") {
    // The transaction id is made from the name, so "estop/engage" runs as "tx-estop/engage" and a
    // test can tell that a response belongs to its call.
    auto request = std::make_shared<types::DefaultCallableRequest>(nullptr, payload, "tx-" + name,
                                                                   std::map<std::string, std::string>{}, time::Now());
    auto queue = std::make_shared<core::Channel<types::CallableResponse>>();
    // Runs on the test's own thread. An unknown name throws std::out_of_range from at() instead of
    // adding an empty callable, as operator[] would.
    services.at(name).Imp(Context::Background(), request, queue);
    std::vector<types::CallableResponse> out;
    // The loop stops at the first empty read and does not wait, so it relies on Imp having queued
    // its responses by the time it returns. Progress texts may come first, which is why the tests
    // read the outcome from back().
    while (auto response = queue->try_receive()) {
      out.push_back(std::move(*response));
    }
    // The callable must close the queue itself when it is done. The check is not fatal, so the
    // collected responses are still returned to the caller.
    EXPECT_TRUE(queue->closed());
    return out;
  }

  Context run_ctx = Context::Background();
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // Declared before client and services, and so destroyed after both.
  std::unique_ptr<AnymalDouble> robot;
  std::shared_ptr<AnymalClient> client;
  std::vector<std::string> names;
  std::map<std::string, types::CallableImp> services;
};

TEST(AnymalServices, CatalogueOrderSchemasAndOutcomes) {
  Catalogue c;
  // The whole list is compared, so a service that is added, dropped, renamed or moved fails here.
  // The order is part of what is checked.
  EXPECT_EQ(c.names, (std::vector<std::string>{"ESTOP", "protectiveStop/engage", "protectiveStop/disengage",
                                               "estop/engage", "estop/disengage", "control/acquire", "control/return",
                                               "mission/start/predefined", "mission/start/adhoc", "docking/dock",
                                               "mission/start/navigateTo", "mission/pause", "mission/resume",
                                               "mission/listPredefined", "inspectionPayload/setLEDIntensity",
                                               "inspectionPayload/setZoom", "inspectionPayload/setZoomRectangle",
                                               "inspectionPayload/setPanTilt", "introspection/getVersionDetails",
                                               "userInteractionMode/set", "userInteractionMode/get"}));
  EXPECT_NE(c.services.at("ESTOP").Definition->Schema.RequestSchema.find("/anymal-1/ESTOP"), std::string::npos)
      << c.services.at("ESTOP").Definition->Schema.RequestSchema;
  // The documents of a service without a request, of one that answers a
  // value and of one that takes one: the empty ones are written alike, the
  // request's with its flag, the others without.
  const std::string draft = R"("$schema":"https://json-schema.org/draft-07/schema#")";
  const auto& estop = c.services.at("ESTOP").Definition->Schema;
  // Compared as text and not as parsed JSON: parsing would accept the keys in another order, while
  // this also fixes "$id", "$schema", "hidden", "type" in that sequence.
  EXPECT_EQ(estop.RequestSchema, R"({"$id":"/anymal-1/ESTOP",)" + draft + R"(,"hidden":false,"type":"null"})");
  EXPECT_EQ(estop.ResponseSchema, R"({"$id":"/anymal-1/ESTOP",)" + draft + R"(,"type":"null"})");
  EXPECT_EQ(c.services.at("userInteractionMode/get").Definition->Schema.RequestSchema,
            R"({"$id":"/anymal-1/userInteractionMode/get",)" + draft + R"(,"type":"null"})");
  EXPECT_EQ(c.services.at("inspectionPayload/setZoom").Definition->Schema.ResponseSchema,
            R"({"$id":"/anymal-1/inspectionPayload/setZoom",)" + draft + R"(,"type":"null"})");

  // "ESTOP" and "estop/engage" send the same request, without the lease id.
  for (const char* name : {"ESTOP", "estop/engage"}) {
    // No lease has been acquired at this point, so both stops must succeed without one.
    const auto responses = c.Call(name);
    ASSERT_FALSE(responses.empty()) << name;
    EXPECT_EQ(responses.back().Status, types::CallableStatusSuccess) << name << ": " << responses.back().Msg;
    EXPECT_EQ(responses.back().TxID, std::string("tx-") + name);
  }
  const auto cuts = c.robot->server().Calls(AnymalDouble::kPowerCut);
  // Fatal, because the lines below index both calls. The two entries come from the two turns of
  // the loop, in its order.
  ASSERT_EQ(cuts.size(), 2u);
  // Compares what was sent, so the two names cannot drift apart into different stop requests.
  EXPECT_EQ(cuts[0].requests, cuts[1].requests);
  EXPECT_EQ(cuts[0].metadata.count("control-authority-id"), 0u);

  // "control/return" without a lease sends a release with an empty id;
  // "control/acquire" takes it, and disengaging then carries its id.
  EXPECT_EQ(c.Call("control/return").back().Status, types::CallableStatusSuccess);
  // Guards the back() below, which is undefined on an empty vector.
  ASSERT_FALSE(c.robot->ControlMessages().empty());
  EXPECT_EQ(c.robot->ControlMessages().back().release_control().lease_id(), "");
  EXPECT_EQ(c.Call("control/acquire").back().Status, types::CallableStatusSuccess);
  EXPECT_EQ(c.Call("estop/disengage").back().Status, types::CallableStatusSuccess);
  // The last power cut recorded is now the disengage. "lease-1" is the id held after the acquire;
  // the order return, acquire, disengage is needed for it to appear.
  EXPECT_EQ(c.robot->server().Calls(AnymalDouble::kPowerCut).back().Metadata("control-authority-id"), "lease-1");

  const auto version = c.Call("introspection/getVersionDetails");
  ASSERT_EQ(version.back().Status, types::CallableStatusSuccess);
  // Parsed on both sides, so key order and spacing do not count here, unlike in the schema checks
  // above.
  EXPECT_EQ(nlohmann::json::parse(version.back().Payload),
            nlohmann::json({{"version", "24.04.1"}, {"git_version", "a1b2c3d"}}));

  // A refusal is the failure wrapper around the operation's error.
  ap::PowerCutServiceResponse refused;
  refused.set_status(ap::SCS_ERROR_UNKNOWN);
  // Set only now, after the stops and the disengage that had to succeed.
  c.robot->server().Answer(AnymalDouble::kPowerCut, refused);
  const auto failed = c.Call("ESTOP");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().Status, types::CallableStatusFailed);
  // The same words appear twice because two layers add them: the service's wrapper writes "error
  // engaging power cut stop: ", and the operation's own error starts with that text again before
  // "; status: " and the name of the status.
  EXPECT_EQ(failed.back().Msg, "error engaging power cut stop: error engaging power cut stop; status: SCS_ERROR_UNKNOWN");
}

TEST(AnymalServices, MissionRequestsAreCheckedBeforeTheRobotAndTheListIsAnsweredByItsRule) {
  Catalogue c;
  const auto schema = nlohmann::json::parse(c.services.at("mission/start/navigateTo").Definition->Schema.RequestSchema);
  EXPECT_EQ(schema["$id"], "/anymal-1/mission/start/navigateTo");
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft-07/schema#");
  // The "default" is not one value but the names joined with "|", so a reader of the schema sees
  // the choices.
  EXPECT_EQ(schema["properties"]["params"]["properties"]["pathPlanningType"],
            nlohmann::json({{"type", "string"}, {"default", "PPT_ALONG_WAYPOINTS|PPT_DIRECT"}}));
  EXPECT_EQ(schema["properties"]["goal"]["properties"]["rotation"]["properties"]["w"], nlohmann::json({{"type", "number"}}));
  EXPECT_EQ(nlohmann::json::parse(c.services.at("mission/start/adhoc").Definition->Schema.RequestSchema)["properties"],
            nlohmann::json::parse(R"({"assets":{"type":"array","items":{"type":"string"}},"dock":{"type":"boolean"}})"));

  // One refused call: the service, the payload sent as it is, and the beginning of the message
  // expected back.
  struct Case {
    const char* service;
    const char* payload;
    const char* answer;  // the start of it
  };
  // Three kinds of refusal. Nothing, null and null between blanks count as no request at all. Text
  // that does not parse, or a field of the wrong type, gives the unmarshal prefix. For navigateTo,
  // empty position and rotation objects get past the check, so the missing params are what is
  // reported; with params present but no planning type, the type is refused instead.
  const Case cases[] = {
      {"mission/start/predefined", "", "invalid request"},
      {"mission/start/predefined", "null", "invalid request"},
      {"mission/start/adhoc", " null ", "invalid request"},
      {"mission/start/predefined", "{", "failed to unmarshal request: "},
      {"mission/start/adhoc", R"({"assets":"a"})", "failed to unmarshal request: \"assets\" must be a list of strings"},
      {"mission/start/navigateTo", R"({"goal":{"position":{},"rotation":{}}})", "failed to unmarshal request: missing params"},
      {"mission/start/navigateTo", R"({"goal":{"position":{},"rotation":{}},"params":{"tolerance":{"translation":1}}})",
       "failed to unmarshal request: invalid path planning type: "},
  };
  for (const Case& k : cases) {
    const auto responses = c.Call(k.service, k.payload);
    ASSERT_FALSE(responses.empty()) << k.service << " " << k.payload;
    EXPECT_EQ(responses.back().Status, types::CallableStatusFailed) << k.payload;
    // Only the beginning is compared, since after "{" the rest of the message is the JSON parser's
    // own wording.
    EXPECT_TRUE(responses.back().Msg.starts_with(k.answer)) << k.payload << ": " << responses.back().Msg;
  }
  // Nothing in this test has started or controlled a mission before, so the record must be empty
  // and not merely unchanged.
  EXPECT_TRUE(c.robot->server().Calls(AnymalDouble::kStartMission).empty());
  EXPECT_TRUE(c.robot->server().Calls(AnymalDouble::kControlMission).empty());

  // The robot's list: null for none, else uid and label with empty keys out.
  EXPECT_EQ(c.Call("mission/listPredefined").back().Payload, "null");
  c.robot->SetPredefinedMissions({{"u-1", "Tour"}, {"u-2", ""}});
  const auto listed = c.Call("mission/listPredefined").back();
  ASSERT_EQ(listed.Status, types::CallableStatusSuccess) << listed.Msg;
  // "u-2" was given an empty label, so its object has no "label" key; a "label":"" would fail the
  // comparison.
  EXPECT_EQ(nlohmann::json::parse(listed.Payload),
            nlohmann::json::parse(R"([{"uid":{"value":"u-1"},"label":"Tour"},{"uid":{"value":"u-2"}}])"));
}

// The methods of the payload and the interaction mode the robot was called
// with, in order, each with its lease id ("" when none).
std::vector<std::pair<std::string, std::string>> PayloadCalls(AnymalDouble& robot) {
  std::vector<std::pair<std::string, std::string>> out;
  // Calls() without a method gives the calls of all methods in one sequence, which is what lets a
  // test see that a mode change came before or after a payload command. Asking per method would
  // lose that.
  for (const auto& call : robot.server().Calls()) {
    if (call.method == AnymalDouble::kGetMode || call.method == AnymalDouble::kSetMode ||
        call.method == AnymalDouble::kControlPayload) {
      // Keeps what follows the last slash, so a method ending in "/SetUserInteractionMode" is
      // listed as "SetUserInteractionMode". Without a slash, rfind gives npos, npos + 1 wraps to 0
      // and the whole name is kept.
      out.emplace_back(call.method.substr(call.method.rfind('/') + 1), call.Metadata("control-authority-id"));
    }
  }
  return out;
}

// The robot's mode carries over from one block to the next, and the recorded calls add up. Each
// block therefore sets the mode it starts from, or relies on the double's first one, and looks
// only at the newest calls.
TEST(AnymalServices, PayloadCommandsRunInManualModeAndPutTheModeFoundBack) {
  Catalogue c;
  // The lease comes first, so that the commands below have an id to carry.
  ASSERT_EQ(c.Call("control/acquire").back().Status, types::CallableStatusSuccess);
  using Calls = std::vector<std::pair<std::string, std::string>>;

  // From autonomous: manual, the zoom, autonomous again.
  ASSERT_EQ(c.Call("inspectionPayload/setZoom", "2.5").back().Status, types::CallableStatusSuccess);
  // Four calls for one command: read the mode, switch, send, switch back. Reading goes without the
  // lease id even though a lease is held; the three that change something carry it.
  EXPECT_EQ(PayloadCalls(*c.robot), (Calls{{"GetUserInteractionMode", ""},
                                           {"SetUserInteractionMode", "lease-1"},
                                           {"ControlInspectionPayload", "lease-1"},
                                           {"SetUserInteractionMode", "lease-1"}}));
  // Both sets look the same in the list above, so their contents are read here to tell the switch
  // to manual from the return to autonomous.
  const auto sets = c.robot->server().Calls(AnymalDouble::kSetMode);
  ap::SetUserInteractionModeRequest first_set;
  ap::SetUserInteractionModeRequest last_set;
  ASSERT_TRUE(sets.at(0).Request(first_set));
  ASSERT_TRUE(sets.at(1).Request(last_set));
  EXPECT_EQ(first_set.user_interaction_mode(), ap::UIM_MANUAL);
  EXPECT_EQ(last_set.user_interaction_mode(), ap::UIM_AUTONOMOUS);
  ap::InspectionPayloadRequest zoom;
  ASSERT_TRUE(c.robot->server().Calls(AnymalDouble::kControlPayload).at(0).Request(zoom));
  EXPECT_EQ(zoom.anymal_name(), "dog");
  // 2.5 has an exact float form, so plain equality holds; 0.5 and -0.25 below are chosen alike.
  EXPECT_EQ(zoom.zoom_level(), 2.5f);

  // Already manual: no change before, manual set again after.
  c.robot->SetUserInteractionMode(ap::UIM_MANUAL);
  // Marks where this block's calls begin: the zoom left four entries, so the slice below starts at
  // index 4 and holds just the LED command's.
  const std::size_t before = PayloadCalls(*c.robot).size();
  ASSERT_EQ(c.Call("inspectionPayload/setLEDIntensity", "0.5").back().Status, types::CallableStatusSuccess);
  const Calls all = PayloadCalls(*c.robot);
  const Calls led(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // Three calls instead of four: with manual found, the switch before the command is skipped, but
  // the set afterwards is still sent.
  EXPECT_EQ(led, (Calls{{"GetUserInteractionMode", ""},
                        {"ControlInspectionPayload", "lease-1"},
                        {"SetUserInteractionMode", "lease-1"}}));
  ap::InspectionPayloadRequest intensity;
  ASSERT_TRUE(c.robot->server().Calls(AnymalDouble::kControlPayload).back().Request(intensity));
  EXPECT_EQ(intensity.led_intensity(), 0.5f);
  EXPECT_EQ(c.robot->UserInteractionMode(), ap::UIM_MANUAL);

  // Refused by the robot: its status named, the mode still put back.
  c.robot->SetUserInteractionMode(ap::UIM_AUTONOMOUS);
  ap::InspectionPayloadResponse refused;
  refused.set_status(ap::SCS_ERROR_UNKNOWN);
  refused.set_message("stuck");
  // A queued reply serves one call, so the payload commands after this one are answered normally
  // again.
  c.robot->server().Enqueue(AnymalDouble::kControlPayload, testing::GrpcDouble::Reply::Of(refused));
  const auto pan_tilt = c.Call("inspectionPayload/setPanTilt", R"({"pan":0.5,"tilt":-0.25})").back();
  // The error names the status but not the robot's "stuck"; that text is found only in the log
  // entry checked below.
  EXPECT_EQ(pan_tilt.Msg, "error setting pan and tilt: error setting pan and tilt; status: SCS_ERROR_UNKNOWN");
  // Every answer of the robot is summarised in the log by its status and message.
  const auto answers = testing::LogEntriesWith(*c.out, "inspection payload response");
  // One entry per payload command so far: zoom at 0, LED at 1, the refused pan and tilt at 2.
  ASSERT_EQ(answers.size(), 3u);
  // value() with a default gives null for an entry that lacks "response", so the comparison fails
  // instead of throwing.
  EXPECT_EQ(answers[0].value("response", nlohmann::json()), nlohmann::json({{"status", "SCS_OK"}, {"message", ""}}));
  EXPECT_EQ(answers[2].value("response", nlohmann::json()),
            nlohmann::json({{"status", "SCS_ERROR_UNKNOWN"}, {"message", "stuck"}}));
  // The refusal did not leave the robot in manual.
  EXPECT_EQ(c.robot->UserInteractionMode(), ap::UIM_AUTONOMOUS);
  ap::InspectionPayloadRequest angles;
  ASSERT_TRUE(c.robot->server().Calls(AnymalDouble::kControlPayload).back().Request(angles));
  EXPECT_EQ(angles.pan_tilt_position().tilt(), -0.25f);

  // The mode cannot be read: nothing is sent, no mode set.
  const std::size_t sent = PayloadCalls(*c.robot).size();
  // Code 14 is gRPC's UNAVAILABLE, printed as "Unavailable" in the message below.
  c.robot->server().Enqueue(AnymalDouble::kGetMode, testing::GrpcDouble::Reply::Error(14, "gone"));
  const auto unread = c.Call("inspectionPayload/setZoomRectangle",
                             R"({"rectangle":{"x":1,"y":2,"width":3,"height":4},"image_size":{"width":640,"height":480}})")
                          .back();
  // Read from left to right, the message goes from the service's wrapper through ensuring manual
  // mode and reading the mode down to the RPC error, each layer adding its own prefix.
  EXPECT_EQ(unread.Msg,
            "error setting zoom rectangle: error ensuring manual control mode: error getting user interaction mode: "
            "error calling get user interaction mode: rpc error: code = Unavailable desc = gone");
  // The one extra call is the failed read itself. Without a known mode there is nothing to put
  // back, so the command stops there.
  EXPECT_EQ(PayloadCalls(*c.robot).size(), sent + 1);
  // The same request succeeds once the queued error is used up, which shows that the failure came
  // from the read and not from the payload.
  ASSERT_EQ(c.Call("inspectionPayload/setZoomRectangle",
                   R"({"rectangle":{"x":1,"y":2,"width":3,"height":4},"image_size":{"width":640,"height":480}})")
                .back()
                .Status,
            types::CallableStatusSuccess);
  ap::InspectionPayloadRequest rectangle;
  ASSERT_TRUE(c.robot->server().Calls(AnymalDouble::kControlPayload).back().Request(rectangle));
  EXPECT_EQ(rectangle.zoom_rectangle().rectangle().height(), 4);
  EXPECT_EQ(rectangle.zoom_rectangle().image_size().width(), 640);
}

TEST(AnymalServices, PayloadAndModeRequestsAreCheckedAndTheModeAnsweredByName) {
  Catalogue c;
  // Taken after the fixture is built, so calls the client may have made while starting are not
  // counted against the services.
  const std::size_t calls = c.robot->server().Calls().size();
  struct Case {
    const char* service;
    const char* payload;
    const char* answer;
  };
  // A missing tilt and a pan of the wrong type get the same kind of message, naming the angle. For
  // the mode, "manual" is a valid string but not a mode name, while 2 already fails as a
  // non-string; the full "UIM_MANUAL" is needed.
  const Case cases[] = {
      {"inspectionPayload/setPanTilt", R"({"pan":1})", "missing or invalid tilt input"},
      {"inspectionPayload/setPanTilt", R"({"tilt":1,"pan":"left"})", "missing or invalid pan input"},
      {"inspectionPayload/setZoom", "", "invalid request"},
      {"inspectionPayload/setZoom", R"("far")", "failed to unmarshal request: the request must be a number"},
      {"userInteractionMode/set", R"("manual")", "invalid user interaction mode: manual"},
      {"userInteractionMode/set", "2", "failed to unmarshal request: the request must be a string"},
  };
  for (const Case& k : cases) {
    const auto answer = c.Call(k.service, k.payload).back();
    EXPECT_EQ(answer.Status, types::CallableStatusFailed) << k.payload;
    EXPECT_EQ(answer.Msg, k.answer) << k.service << " " << k.payload;
  }
  EXPECT_EQ(c.robot->server().Calls().size(), calls) << "a refused request reached the robot";

  // The payload is a JSON string, so the quotes belong to it; the answer of get below has them
  // too.
  ASSERT_EQ(c.Call("userInteractionMode/set", R"("UIM_MANUAL")").back().Status, types::CallableStatusSuccess);
  EXPECT_EQ(c.robot->UserInteractionMode(), ap::UIM_MANUAL);
  const auto got = c.Call("userInteractionMode/get").back();
  ASSERT_EQ(got.Status, types::CallableStatusSuccess) << got.Msg;
  EXPECT_EQ(got.Payload, R"("UIM_MANUAL")");
  EXPECT_EQ(c.robot->server().Calls(AnymalDouble::kGetMode).back().metadata.count("control-authority-id"), 0u);

  ap::GetUserInteractionModeResponse unknown;
  // The call itself succeeds at the RPC level here. The failure is in the response's header, which
  // the client must check as well.
  unknown.mutable_header()->set_service_call_status(ap::ASCS_UNDEFINED);
  c.robot->server().Enqueue(AnymalDouble::kGetMode, testing::GrpcDouble::Reply::Of(unknown));
  EXPECT_EQ(c.Call("userInteractionMode/get").back().Msg,
            "error getting user interaction mode: not ok status in get user interaction mode response: ASCS_UNDEFINED");

  const auto set = nlohmann::json::parse(c.services.at("userInteractionMode/set").Definition->Schema.RequestSchema);
  EXPECT_EQ(set["default"], "UIM_AUTONOMOUS|UIM_MANUAL|UIM_MANUAL_RCU|UIM_AUTONOMOUS_REACTION");
  EXPECT_EQ(set["$id"], "/anymal-1/userInteractionMode/set");
  const auto& get = c.services.at("userInteractionMode/get").Definition->Schema;
  // The two services mirror each other: set takes a string, while get takes null and answers a
  // string.
  EXPECT_EQ(nlohmann::json::parse(get.ResponseSchema)["type"], "string");
  EXPECT_EQ(nlohmann::json::parse(get.RequestSchema)["type"], "null");
}

// The whole request documents of the services that take one, and each
// refusal as the caller reads it, before anything reaches the robot.
TEST(AnymalServices, TheRequestsDocumentsAndRefusalsWhole) {
  Catalogue c;
  const std::string draft = R"("$schema":"https://json-schema.org/draft-07/schema#")";
  // Gives the beginning that the documents share and leaves the object open, for example
  // {"$id":"/anymal-1/inspectionPayload/setZoom", followed by the draft. Each entry below adds its
  // own keys and the closing brace.
  const auto id = [&](const std::string& name) { return R"({"$id":"/anymal-1/)" + name + R"(",)" + draft; };
  const std::pair<std::string, std::string> documents[] = {
      {"mission/start/predefined",
       id("mission/start/predefined") +
           R"(,"type":"object","properties":{"missionID":{"type":"string"},"initialTask":{"type":"string"}}})"},
      {"mission/start/adhoc", id("mission/start/adhoc") +
                                  R"(,"type":"object","properties":{"assets":{"type":"array","items":{"type":"string"}},)"
                                  R"("dock":{"type":"boolean"}}})"},
      {"inspectionPayload/setLEDIntensity", id("inspectionPayload/setLEDIntensity") + R"(,"type":"number"})"},
      {"inspectionPayload/setZoom", id("inspectionPayload/setZoom") + R"(,"type":"number"})"},
      {"inspectionPayload/setZoomRectangle",
       id("inspectionPayload/setZoomRectangle") +
           R"(,"type":"object","properties":{"rectangle":{"type":"object","properties":{"x":{"type":"number"},)"
           R"("y":{"type":"number"},"width":{"type":"number"},"height":{"type":"number"}}},"image_size":{"type":"object",)"
           R"("properties":{"width":{"type":"number"},"height":{"type":"number"}}}}})"},
      {"inspectionPayload/setPanTilt",
       id("inspectionPayload/setPanTilt") +
           R"(,"type":"object","properties":{"pan":{"type":"number"},"tilt":{"type":"number"}}})"},
      {"userInteractionMode/set",
       id("userInteractionMode/set") +
           R"(,"type":"string","default":"UIM_AUTONOMOUS|UIM_MANUAL|UIM_MANUAL_RCU|UIM_AUTONOMOUS_REACTION"})"},
  };
  for (const auto& [name, document] : documents) {
    // Text against text, so the order of the properties counts as well.
    EXPECT_EQ(c.services.at(name).Definition->Schema.RequestSchema, document) << name;
  }

  const std::size_t calls = c.robot->server().Calls().size();
  // The payloads that look alike are treated differently by service. A bare null is "invalid
  // request" for mission/start/predefined, but a type error for the payload and mode services.
  // Inside an object, a null "assets" or "rectangle" is passed over, so the complaint is about the
  // next bad field, "dock" or "width"; a null "pan" is refused itself.
  const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> refusals[] = {
      {"mission/start/predefined",
       {{"", "invalid request"},
        {"null", "invalid request"},
        {"[]", "failed to unmarshal request: the request must be an object"},
        {R"({"missionID":7})", R"(failed to unmarshal request: "missionID" must be a string)"},
        {R"({"missionID":"m","initialTask":false})", R"(failed to unmarshal request: "initialTask" must be a string)"}}},
      {"mission/start/adhoc",
       {{"7", "failed to unmarshal request: the request must be an object"},
        {R"({"assets":["a",1]})", R"(failed to unmarshal request: "assets" must be a list of strings)"},
        {R"({"assets":null,"dock":"yes"})", R"(failed to unmarshal request: "dock" must be a boolean)"}}},
      {"inspectionPayload/setLEDIntensity",
       {{"", "invalid request"},
        {"null", "failed to unmarshal request: the request must be a number"},
        {"{}", "failed to unmarshal request: the request must be a number"}}},
      {"inspectionPayload/setZoomRectangle",
       {{"", "invalid request"},
        {"null", "failed to unmarshal request: the request must be an object"},
        {R"({"rectangle":[]})", R"(failed to unmarshal request: "rectangle" must be an object)"},
        {R"({"rectangle":{"x":1,"y":"2"}})", "failed to unmarshal request: y must be a number"},
        {R"({"rectangle":null,"image_size":{"width":true}})", "failed to unmarshal request: width must be a number"}}},
      {"inspectionPayload/setPanTilt",
       {{"", "invalid request"},
        {"\"x\"", "failed to unmarshal request: the request must be an object"},
        {R"({"pan":null,"tilt":1})", "missing or invalid pan input"},
        {R"({"pan":1,"tilt":[]})", "missing or invalid tilt input"}}},
      {"userInteractionMode/set",
       {{"", "invalid request"},
        {"null", "failed to unmarshal request: the request must be a string"},
        {R"("UIM_UNKNOWN")", "invalid user interaction mode: UIM_UNKNOWN"}}},
  };
  for (const auto& [name, cases] : refusals) {
    for (const auto& [payload, answer] : cases) {
      const auto responses = c.Call(name, payload);
      // Fatal, since back() on an empty list is undefined; the payload in the message tells which
      // case it was.
      ASSERT_FALSE(responses.empty()) << name << " " << payload;
      EXPECT_EQ(responses.back().Status, types::CallableStatusFailed) << name << " " << payload;
      EXPECT_EQ(responses.back().Msg, answer) << name << " " << payload;
    }
  }
  const auto unreadable = c.Call("inspectionPayload/setZoom", "{").back().Msg;
  // The parser's wording is left open. The size check below still demands that some reason follows
  // the prefix.
  EXPECT_TRUE(unreadable.starts_with("failed to unmarshal request: ")) << unreadable;
  EXPECT_GT(unreadable.size(), std::string("failed to unmarshal request: ").size());
  // Counts every method, so a refused payload command may not even have read the interaction mode.
  EXPECT_EQ(c.robot->server().Calls().size(), calls) << "a refused request reached the robot";
}

}  // namespace
}  // namespace tarvo::anybotics
