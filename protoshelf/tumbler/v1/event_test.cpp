#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/util/json_util.h>

#include "protoshelf/schema_test_util.h"
#include "protoshelf/tumbler/v1/event.pb.h"

namespace tarvo::protoshelf {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace schema_test;
using google::protobuf::Value;

tumbler::v1::TarvoEvent FullEvent() {
  tumbler::v1::TarvoEvent e;
  e.set_definitionid("def-1");
  e.set_source("/events/door");
  e.set_callsign("rover-1");
  e.set_projectid("p-1");
  e.set_profileid("prof");
  e.set_payload(std::string("\x00\x7f\xff", 3));
  e.set_created(1700000000000);
  e.set_attempt(2);
  e.mutable_tracecontext()->set_traceid("t");
  e.mutable_tracecontext()->set_spanid("s");
  e.mutable_tracecontext()->set_traceflags(1);
  (*e.mutable_meta())["k"] = "v";
  return e;
}

tumbler::v1::EventDefinition FullDefinition() {
  tumbler::v1::EventDefinition d;
  d.set_id("def-1");
  d.set_description("door opened");
  auto* trigger = d.add_triggers();
  trigger->set_name("door");
  trigger->set_source("/door/state");
  trigger->set_condition("msg.open");
  auto* http = d.add_actions()->mutable_httpaction();
  http->set_address("https://example.invalid/hook");
  http->set_method("POST");
  (*http->mutable_headers())["Content-Type"] = "application/json";
  http->set_body("{}");
  http->set_timeoutms(1500);
  http->set_bodyprocessor("none");
  auto* command = d.add_actions()->mutable_sendcommand();
  command->set_timeoutms(3000000000LL);
  command->set_id("reboot");
  (*command->mutable_parameters())["force"] = "true";
  command->set_executelocally(true);
  auto* service = d.add_actions()->mutable_serviceaction();
  service->set_timeoutms(-1);
  service->set_target("/arm/grip");
  (*service->mutable_meta())["m"] = "1";
  service->set_payload("p");
  service->set_executelocally(true);
  auto* notification = d.add_actions()->mutable_notificationaction();
  notification->set_level(tumbler::v1::NotificationAction::LEVEL_WARNING);
  notification->set_title("Door");
  notification->set_content("open");
  notification->mutable_target()->set_sendinappnotification(true);
  d.set_mindispatchinterval("5m");
  d.set__isoverridden(true);
  return d;
}

TEST(EventSchema, FileDeclaresTheTypesInOrder) {
  const auto* file = tumbler::v1::TarvoEvent::descriptor()->file();
  EXPECT_EQ(file->name(), "tumbler/v1/event.proto");
  EXPECT_EQ(file->package(), "tumbler.v1");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_THAT(MessageNames(file), ElementsAre("TarvoEvent", "TraceContext", "EventDefinition", "EventTrigger", "Action",
                                              "HttpAction", "SendCommand", "ServiceAction", "NotificationAction"));
  EXPECT_THAT(EnumValues(tumbler::v1::NotificationAction::NotificationLevel_descriptor()),
              ElementsAre(Pair("LEVEL_UNSPECIFIED", 0), Pair("LEVEL_INFO", 1), Pair("LEVEL_WARNING", 2),
                          Pair("LEVEL_ERROR", 3), Pair("LEVEL_SUCCESS", 4)));
  EXPECT_EQ(tumbler::v1::NotificationAction::NotificationLevel_descriptor()->full_name(),
            "tumbler.v1.NotificationAction.NotificationLevel");
  for (const char* entry : {"tumbler.v1.TarvoEvent.MetaEntry", "tumbler.v1.HttpAction.HeadersEntry",
                            "tumbler.v1.SendCommand.ParametersEntry", "tumbler.v1.ServiceAction.MetaEntry",
                            "tumbler.v1.NotificationAction.NotificationTarget"}) {
    EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(entry), nullptr) << entry;
  }
}

TEST(EventSchema, MessagesRoundTrip) {
  const auto event = FullEvent();
  const auto definition = FullDefinition();
  struct Case {
    const google::protobuf::Message& message;
    std::vector<std::string> fields;
  } cases[] = {
      {event,
       {"definitionId=1", "source=2", "callsign=3", "projectId=4", "profileId=5", "payload=6", "created=7",
        "attempt=8", "traceContext=9", "meta=10"}},
      {event.tracecontext(), {"traceId=1", "spanId=2", "traceFlags=3"}},
      {definition,
       {"id=1", "description=2", "triggers=3", "actions=4", "minDispatchInterval=5", "IsOverridden=6"}},
      {definition.triggers(0), {"name=1", "source=2", "condition=3"}},
      {definition.actions(0), {"httpAction=1"}},
      {definition.actions(1), {"sendCommand=2"}},
      {definition.actions(2), {"serviceAction=3"}},
      {definition.actions(3), {"notificationAction=4"}},
      {definition.actions(0).httpaction(),
       {"address=1", "method=2", "headers=3", "body=4", "timeoutMs=5", "bodyProcessor=6"}},
      {definition.actions(1).sendcommand(), {"timeoutMs=1", "id=2", "parameters=3", "executeLocally=4"}},
      {definition.actions(2).serviceaction(),
       {"timeoutMs=1", "target=2", "meta=3", "payload=4", "executeLocally=5"}},
      {definition.actions(3).notificationaction(), {"level=3", "title=5", "content=6", "target=7"}},
      {definition.actions(3).notificationaction().target(), {"sendInAppNotification=8"}},
  };
  for (const auto& c : cases) {
    ExpectFields(c.message, c.fields);
  }
}

TEST(EventSchema, JsonValueForms) {
  const auto event = JsonObject(FullEvent());
  EXPECT_EQ(event.fields().at("created").string_value(), "1700000000000");
  EXPECT_EQ(event.fields().at("attempt").string_value(), "2");
  EXPECT_EQ(event.fields().at("payload").string_value(), "AH//");

  const auto definition = FullDefinition();
  const auto http = JsonObject(definition.actions(0).httpaction());
  EXPECT_EQ(http.fields().at("timeoutMs").kind_case(), Value::kNumberValue);
  EXPECT_EQ(http.fields().at("timeoutMs").number_value(), 1500);
  EXPECT_EQ(JsonObject(definition.actions(1).sendcommand()).fields().at("timeoutMs").string_value(), "3000000000");
  EXPECT_EQ(JsonObject(definition.actions(2).serviceaction()).fields().at("timeoutMs").string_value(), "-1");
  EXPECT_EQ(JsonObject(definition.actions(3).notificationaction()).fields().at("level").string_value(),
            "LEVEL_WARNING");
}

TEST(EventSchema, JsonReaderAcceptsBothNamesOfIsOverridden) {
  for (const char* json : {R"({"IsOverridden": true})", R"({"_isOverridden": true})"}) {
    tumbler::v1::EventDefinition d;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &d).ok()) << json;
    EXPECT_TRUE(d._isoverridden()) << json;
  }
}

TEST(EventSchema, ExactEncodings) {
  EXPECT_EQ(tumbler::v1::TarvoEvent().SerializeAsString(), "");
  EXPECT_EQ(tumbler::v1::EventDefinition().SerializeAsString(), "");
  EXPECT_EQ(tumbler::v1::Action().SerializeAsString(), "");

  tumbler::v1::NotificationAction level;
  level.set_level(tumbler::v1::NotificationAction::LEVEL_ERROR);
  EXPECT_EQ(level.SerializeAsString(), std::string("\x18\x03", 2));

  tumbler::v1::NotificationAction target;
  target.mutable_target()->set_sendinappnotification(true);
  EXPECT_EQ(target.SerializeAsString(), std::string("\x3a\x02\x40\x01", 4));
}

TEST(EventSchema, ActionHoldsOneMember) {
  tumbler::v1::Action a;
  a.mutable_httpaction()->set_body("x");
  a.mutable_sendcommand()->set_id("c");
  EXPECT_FALSE(a.has_httpaction());
  EXPECT_EQ(a.action_case(), tumbler::v1::Action::kSendCommand);

  tumbler::v1::Action http;
  http.mutable_httpaction()->set_body("x");
  tumbler::v1::Action service;
  service.mutable_serviceaction()->set_target("t");
  tumbler::v1::Action got;
  ASSERT_TRUE(got.ParseFromString(http.SerializeAsString() + service.SerializeAsString()));
  EXPECT_EQ(got.action_case(), tumbler::v1::Action::kServiceAction);
  EXPECT_EQ(got.serviceaction().target(), "t");
}

TEST(EventSchema, UnknownFieldsAndLevelNumbersSurvive) {
  // NotificationAction: level 9 (no name) and the unassigned field 1 holding 5.
  const std::string wire("\x18\x09\x08\x05", 4);
  tumbler::v1::NotificationAction n;
  ASSERT_TRUE(n.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(n.level()), 9);
  EXPECT_EQ(n.SerializeAsString(), wire);
}

}  // namespace
}  // namespace tarvo::protoshelf
