/*
 * Checks the message vocabulary from both sides: topics are parsed and built, and texts are turned
 * into codes, back into texts, and to and from JSON. The topic tests use a table of cases plus a
 * round trip over the message kinds. The vocabulary tests walk the code range and pin single
 * numbers, so that a renumbered or shifted table entry shows up here.
 */
#include "internal/dji/messaging/v1/types/types.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::dji::types {
namespace {

// Each row gives a topic with the kind and serial number expected of it. With fewer than two
// pieces after "product/" both results are blank; with an unknown kind the serial number survives.
TEST(DjiTopics, ParseTopic) {
  struct Case {
    const char* topic;
    MessageType kind;
    const char* sn;
  };
  const Case cases[] = {
      {"thing/product/D/property/set_reply", MessageType::kPropertySetReply, "D"},
      {"thing/product/D/osd", MessageType::kOsd, "D"},
      {"thing/product/D/drc/up", MessageType::kDrcUp, "D"},
      {"sys/product/D/status", MessageType::kStatus, "D"},
      // The domain is not read: a status on a thing topic is a status.
      {"thing/product/D/status", MessageType::kStatus, "D"},
      {"thing/product/D", MessageType::kUnknown, ""},
      {"a/b/c", MessageType::kUnknown, ""},
      {"", MessageType::kUnknown, ""},
      // An unknown kind keeps the serial number.
      {"thing/product/D/nonsense", MessageType::kUnknown, "D"},
      {"thing/product/D/OSD", MessageType::kOsd, "D"},
      // Only the first "product/" counts.
      {"x/product/S/product/osd", MessageType::kUnknown, "S"},
  };
  for (const Case& c : cases) {
    // For "x/product/S/product/osd" the part after the first "product/" is "S/product/osd". That
    // gives serial number "S" and kind text "product/osd", which is in no table, hence kUnknown.
    auto [kind, sn] = ParseTopic(c.topic);
    EXPECT_EQ(kind, c.kind) << c.topic;
    EXPECT_EQ(sn, c.sn) << c.topic;
  }
}

TEST(DjiTopics, BuildTopicRoundTripsEveryKind) {
  // Codes 1 to 14 are the whole of MessageType apart from kUnknown. A kind added to the enum needs
  // this bound raised, or the round trip passes it by.
  for (int code = 1; code <= 14; ++code) {
    const auto kind = static_cast<MessageType>(code);
    const std::string topic = BuildTopic(kind, "SN1");
    auto [parsed, sn] = ParseTopic(topic);
    EXPECT_EQ(parsed, kind) << topic;
    EXPECT_EQ(sn, "SN1") << topic;
  }
  EXPECT_EQ(BuildTopic(MessageType::kServices, "D"), "thing/product/D/services");
  EXPECT_EQ(BuildTopic(MessageType::kStatusReply, "D"), "sys/product/D/status_reply");
  EXPECT_EQ(BuildTopic(MessageType::kPropertySet, "D"), "thing/product/D/property/set");
  EXPECT_EQ(BuildTopic(MessageType::kUnknown, "D"), "unknown/product/D/unknown");
  // The enum has a fixed underlying type, so a cast from 200 is a valid value without an
  // enumerator. It must read like kUnknown, in the domain as well as in the kind.
  EXPECT_EQ(BuildTopic(static_cast<MessageType>(200), "D"), "unknown/product/D/unknown");
}

TEST(DjiVocabulary, FromStringLowerCasesButDoesNotTrim) {
  EXPECT_EQ(EventTypeFromString("Cover_Open"), EventType::kCoverOpen);
  // The number is pinned next to the constant, because a code without an enumerator can be checked
  // only by its number, as 90 and 85 are below.
  EXPECT_EQ(static_cast<int>(EventTypeFromString("Cover_Open")), 21);
  EXPECT_EQ(EventTypeFromString("Cover_Open "), EventType::kUnknown);
  // A text must match whole: "cover" is the start of several table texts and still gives kUnknown.
  EXPECT_EQ(EventTypeFromString("cover"), EventType::kUnknown);
  EXPECT_EQ(static_cast<int>(ServiceTypeFromString("cover_open")), 50);
  EXPECT_EQ(static_cast<int>(ServiceTypeFromString("camera_frame_zoom")), 90);
  EXPECT_EQ(static_cast<int>(ServiceTypeFromString("return_specific_home")), 85);
  EXPECT_EQ(static_cast<int>(RequestTypeFromString("offline_map_get_v2")), 10);
  EXPECT_EQ(static_cast<int>(DrcTypeFromString("DRC_BATTERIES_INFO_PUSH")), 33);
  EXPECT_EQ(StatusTypeFromString("UPDATE_TOPO"), StatusType::kUpdateTopo);
  EXPECT_EQ(ServiceTypeFromString(""), ServiceType::kUnknown);
}

TEST(DjiVocabulary, TextsOfEveryCodeParseBack) {
  // Each table: every code with a text parses back to itself; gaps and codes
  // past the table read "unknown".
  for (int code = 0; code < 256; ++code) {
    const auto s = static_cast<ServiceType>(code);
    // Codes without a text are skipped, since "unknown" parses to code 0 and not back to the gap
    // it came from. The loop covers all 256 values of the one-byte code.
    if (String(s) != "unknown") {
      EXPECT_EQ(ServiceTypeFromString(String(s)), s) << code;
    }
    const auto e = static_cast<EventType>(code);
    if (String(e) != "unknown") {
      EXPECT_EQ(EventTypeFromString(String(e)), e) << code;
    }
    const auto d = static_cast<DrcType>(code);
    if (String(d) != "unknown") {
      EXPECT_EQ(DrcTypeFromString(String(d)), d) << code;
    }
  }
  // Fixed points in the gaps and past the ends: service 91 follows 90, the code of
  // "camera_frame_zoom", and request 11 follows kOfflineMapGetV2, which is 10.
  EXPECT_EQ(String(static_cast<ServiceType>(82)), "unknown");
  EXPECT_EQ(String(static_cast<ServiceType>(91)), "unknown");
  EXPECT_EQ(String(static_cast<EventType>(42)), "unknown");
  EXPECT_EQ(String(static_cast<DrcType>(34)), "unknown");
  EXPECT_EQ(String(static_cast<RequestType>(11)), "unknown");
}

TEST(DjiVocabulary, JsonForms) {
  EXPECT_EQ(MarshalJSON(ServiceType::kUnknown), "\"unknown\"");
  EXPECT_EQ(MarshalJSON(ServiceType::kCoverOpen), "\"cover_open\"");
  EXPECT_EQ(MarshalJSON(StatusType::kUpdateTopo), "\"update_topo\"");

  auto unknown = UnmarshalServiceType("\"not_a_service\"");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, ServiceType::kUnknown);
  // A number and null are valid JSON but not strings, so they are errors. That differs from the
  // unknown text above, which succeeds with code 0.
  EXPECT_FALSE(UnmarshalServiceType("5").has_value());
  EXPECT_FALSE(UnmarshalEventType("null").has_value());
  EXPECT_FALSE(UnmarshalDrcType("\"unterminated").has_value());

  auto event = UnmarshalEventType("\"DRONE_OPEN\"");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, EventType::kDroneOpen);
  auto status = UnmarshalStatusType("\"Update_Topo\"");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, StatusType::kUpdateTopo);
}

// The text is what links a service to its progress event; the codes differ between the tables.
// "drone_open" is 46 as a service and 17 as an event, so a code must not be carried from one enum
// to the other.
TEST(DjiVocabulary, ServicesThatReportProgressAsEvents) {
  // These services report their progress as an event of the same text.
  const char* shared[] = {"device_reboot", "drone_open",   "drone_close", "device_format",        "drone_format",
                          "cover_open",    "cover_close",  "cover_force_close", "putter_open", "putter_close",
                          "charge_open",   "charge_close", "esim_activate",     "esim_operator_switch"};
  for (const char* text : shared) {
    EXPECT_NE(ServiceTypeFromString(text), ServiceType::kUnknown) << text;
    EXPECT_NE(EventTypeFromString(text), EventType::kUnknown) << text;
  }
}

}  // namespace
}  // namespace tarvo::dji::types
