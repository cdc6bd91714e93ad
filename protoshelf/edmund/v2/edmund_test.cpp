/*
 * Checks the edmund schema from two sides. The descriptor tests compare names, order, numbers and
 * field options with literals, so an edit to the schema that changes one of them fails here. The
 * round-trip test fills messages and hands them to ExpectFields with the name and number of each
 * field that should be present. The last test works on raw or empty input, where defaults and
 * unset content matter. The tests share only the builders and hold no common state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protoshelf/edmund/v2/edmund.grpc.pb.h"
#include "protoshelf/edmund/v2/edmund.pb.h"
#include "protoshelf/schema_test_util.h"

namespace tarvo::protoshelf {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;
using namespace schema_test;

// The fields of a file whose options satisfy pred, by full name.
template <class Pred>
std::set<std::string> FieldsWhere(const google::protobuf::FileDescriptor* file, Pred pred) {
  // Full names keep equal short names apart: ConfigGroupAck.profile is required while
  // ConfigParameters.profile is deprecated. The set also makes declaration order irrelevant to the
  // comparison.
  std::set<std::string> names;
  // The walk covers top-level messages only. Nested types, such as the ItemsEntry type behind the
  // items map, are not visited.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* message = file->message_type(i);
    for (int j = 0; j < message->field_count(); ++j) {
      // A field declared without options still returns a default options object, so pred needs no
      // null check and sees unmarked fields as well.
      if (pred(message->field(j)->options())) {
        names.insert(message->field(j)->full_name());
      }
    }
  }
  return names;
}

TEST(EdmundSchema, FileDeclaresTheTypesInOrder) {
  const auto* file = edmund::v2::Heartbeat::descriptor()->file();
  EXPECT_EQ(file->name(), "edmund/v2/edmund.proto");
  EXPECT_EQ(file->package(), "edmund.v2");
  // This stops the test on a mismatch, because the next check indexes dependency 0.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/descriptor.proto");
  // The match is ordered, so moving a message within the schema fails here even if its content
  // stays the same.
  EXPECT_THAT(MessageNames(file),
              ElementsAre("Heartbeat", "SetAttributesRequest", "Attribute", "SetAttributesResponse", "ConfigRequest",
                          "ConfigParameters", "AgentVersionInfo", "ConfigGroupAck", "ConfigStreamResponse",
                          "ConfigGroupSettings"));
  EXPECT_THAT(EnumValues(edmund::v2::Status_descriptor()), ElementsAre(Pair("SUCCESS", 0), Pair("ERROR_UNKNOWN", 1)));

  ASSERT_EQ(file->extension_count(), 1);
  EXPECT_EQ(file->extension(0)->full_name(), "edmund.v2.required");
  EXPECT_EQ(file->extension(0)->number(), 50001);
  EXPECT_EQ(file->extension(0)->type(), google::protobuf::FieldDescriptor::TYPE_BOOL);
  EXPECT_EQ(file->extension(0)->containing_type()->full_name(), "google.protobuf.FieldOptions");

  // Protobuf represents a map as a repeated nested entry message, whose name comes from the field:
  // items gives ItemsEntry. The value type is bytes, so an item may hold data that is not valid
  // UTF-8.
  const auto* items = edmund::v2::ConfigGroupSettings::descriptor()->FindFieldByName("items");
  ASSERT_TRUE(items->is_map());
  EXPECT_EQ(items->message_type()->full_name(), "edmund.v2.ConfigGroupSettings.ItemsEntry");
  EXPECT_EQ(items->message_type()->map_value()->type(), google::protobuf::FieldDescriptor::TYPE_BYTES);
  // The number jumps from unsubscribe at 5 to agent at 10. Field numbers identify data on the
  // wire, so closing the gap would break compatibility with existing encodings.
  EXPECT_EQ(edmund::v2::ConfigParameters::descriptor()->FindFieldByName("agent")->number(), 10);
}

TEST(EdmundSchema, ServiceMethods) {
  EXPECT_THAT(Methods(ServiceByName(edmund::v2::ConfigReceiver::service_full_name())),
              ElementsAreArray(std::vector<Method>{
                  {"/edmund.v2.ConfigReceiver/RegisterReceiver", "edmund.v2.ConfigRequest",
                   "edmund.v2.ConfigStreamResponse", Streaming::kBidi},
                  {"/edmund.v2.ConfigReceiver/SetAttributes", "edmund.v2.SetAttributesRequest",
                   "edmund.v2.SetAttributesResponse", Streaming::kUnary},
              }));
}

TEST(EdmundSchema, RequiredAndDeprecatedMarks) {
  const auto* file = edmund::v2::Heartbeat::descriptor()->file();
  const std::set<std::string> required = {
      "edmund.v2.ConfigParameters.configGroup",  "edmund.v2.ConfigGroupAck.configGroup",
      "edmund.v2.ConfigGroupAck.profile",        "edmund.v2.ConfigGroupAck.version",
      "edmund.v2.ConfigGroupAck.dateApplied",    "edmund.v2.ConfigGroupAck.status",
      "edmund.v2.ConfigGroupSettings.configGroup", "edmund.v2.ConfigGroupSettings.profile",
      "edmund.v2.ConfigGroupSettings.version",   "edmund.v2.ConfigGroupSettings.username",
      "edmund.v2.ConfigGroupSettings.dateUpdated",
  };
  // GetExtension gives false where the mark is absent. Comparing whole sets therefore catches a
  // lost mark as well as an additional one.
  EXPECT_EQ(FieldsWhere(file, [](const auto& o) { return o.GetExtension(edmund::v2::required); }), required);
  const std::set<std::string> deprecated = {
      "edmund.v2.ConfigParameters.profile",        "edmund.v2.ConfigParameters.version",
      "edmund.v2.ConfigParameters.agent",          "edmund.v2.AgentVersionInfo.agentVersion",
      "edmund.v2.AgentVersionInfo.agentBuild",     "edmund.v2.AgentVersionInfo.agentOS",
      "edmund.v2.AgentVersionInfo.agentArch",
  };
  EXPECT_EQ(FieldsWhere(file, [](const auto& o) { return o.deprecated(); }), deprecated);
}

// The deprecated fields are set too: the round trip covers every field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
edmund::v2::AgentVersionInfo FullAgent() {
  edmund::v2::AgentVersionInfo agent;
  // C++ accessors are lower case, while descriptors keep the schema's spelling: set_agentversion
  // fills the field listed as agentVersion.
  agent.set_agentversion("1.2.3");
  agent.set_agentbuild("abc");
  agent.set_agentos("linux");
  agent.set_agentarch("arm64");
  return agent;
}

edmund::v2::ConfigParameters FullParameters() {
  edmund::v2::ConfigParameters p;
  p.set_configgroup("agent-settings");
  p.set_profile("default");
  p.set_version("3");
  // Two entries go into one repeated field, yet the expected list names configItems=4 once.
  p.add_configitems("a");
  p.add_configitems("b");
  p.set_unsubscribe(true);
  *p.mutable_agent() = FullAgent();
  return p;
}
#pragma GCC diagnostic pop

TEST(EdmundSchema, MessagesRoundTrip) {
  edmund::v2::SetAttributesRequest attributes;
  auto* attribute = attributes.add_attributes();
  attribute->set_key("host.os");
  attribute->set_value("linux");
  edmund::v2::SetAttributesResponse response;
  // ERROR_UNKNOWN is 1. SUCCESS is 0, the default, and would not show that the field travels.
  response.set_status(edmund::v2::ERROR_UNKNOWN);

  edmund::v2::ConfigRequest heartbeat;
  // Calling the mutable accessor is enough to select this content. The empty heartbeat is still
  // sent, as tag 0x0A and length 0x00.
  heartbeat.mutable_heartbeat();
  edmund::v2::ConfigRequest parameters;
  *parameters.mutable_parameters() = FullParameters();
  const edmund::v2::AgentVersionInfo agent = FullAgent();
  edmund::v2::ConfigRequest ack;
  // The pointer refers to a message owned by ack, so ack has to outlive its use in the table
  // below.
  auto* a = ack.mutable_ack();
  a->set_configgroup("agent-settings");
  a->set_profile("default");
  a->set_version("3");
  // This value does not fit in 32 bits, so a narrower field type would not bring it back intact.
  a->set_dateapplied(1700000000000);
  a->set_status(edmund::v2::ERROR_UNKNOWN);
  a->set_msg("unknown configuration group");

  edmund::v2::ConfigStreamResponse settings;
  // One of the items set below is two raw bytes, 0x00 and 0xff. It is built with an explicit
  // length because a plain C string would end at the leading zero.
  auto* s = settings.mutable_settings();
  s->set_configgroup("agent-settings");
  s->set_profile("default");
  s->set_version("4");
  s->set_username("ops@example.invalid");
  s->set_dateupdated(1700000000123);
  (*s->mutable_items())["gnss"] = R"({"kind":"gnss"})";
  (*s->mutable_items())["bin"] = std::string("\x00\xff", 2);

  edmund::v2::ConfigStreamResponse response_heartbeat;
  response_heartbeat.mutable_heartbeat();

  // Message is abstract, so a case holds a reference. The messages above must stay alive and
  // unchanged until the loop has run.
  struct Case {
    const google::protobuf::Message& message;
    std::vector<std::string> fields;
  } cases[] = {
      {attributes, {"attributes=1"}},
      {*attribute, {"key=1", "value=2"}},
      {response, {"Status=1"}},
      {heartbeat, {"heartbeat=1"}},
      {parameters, {"parameters=2"}},
      {parameters.parameters(),
       {"configGroup=1", "profile=2", "version=3", "configItems=4", "unsubscribe=5", "agent=10"}},
      {agent, {"agentVersion=1", "agentBuild=2", "agentOS=3", "agentArch=4"}},
      {ack, {"ack=3"}},
      {*a, {"configGroup=1", "profile=2", "version=3", "dateApplied=4", "status=5", "msg=6"}},
      {response_heartbeat, {"heartbeat=1"}},
      {settings, {"settings=2"}},
      {*s, {"configGroup=1", "profile=2", "version=3", "username=4", "dateUpdated=5", "items=6"}},
  };
  for (const auto& c : cases) {
    ExpectFields(c.message, c.fields);
  }
}

TEST(EdmundSchema, EdgeEncodings) {
  // No content set is valid in both directions.
  edmund::v2::ConfigRequest request;
  ASSERT_TRUE(request.ParseFromString(""));
  EXPECT_EQ(request.content_case(), edmund::v2::ConfigRequest::CONTENT_NOT_SET);
  edmund::v2::ConfigStreamResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_EQ(response.content_case(), edmund::v2::ConfigStreamResponse::CONTENT_NOT_SET);

  // Settings with no items.
  edmund::v2::ConfigStreamResponse settings;
  settings.mutable_settings()->set_configgroup("g");
  // The parse reuses response, which had no content until now, so has_settings can only come from
  // these bytes. An empty map writes no entries and reads back as empty.
  ASSERT_TRUE(response.ParseFromString(settings.SerializeAsString()));
  EXPECT_TRUE(response.has_settings());
  EXPECT_TRUE(response.settings().items().empty());

  // The capitalised Status is field number 1.
  edmund::v2::SetAttributesResponse attributes;
  // 0x08 is the tag for field 1 with varint type, 1 << 3 | 0, and 0x01 is the value,
  // ERROR_UNKNOWN.
  ASSERT_TRUE(attributes.ParseFromString(std::string("\x08\x01", 2)));
  EXPECT_EQ(attributes.status(), edmund::v2::ERROR_UNKNOWN);
  EXPECT_EQ(edmund::v2::Status_Name(attributes.status()), "ERROR_UNKNOWN");
}

}  // namespace
}  // namespace tarvo::protoshelf
