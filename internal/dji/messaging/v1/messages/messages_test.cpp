#include "internal/dji/messaging/v1/messages/messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvo::dji::messages {
namespace {

using types::MessageType;

template <class T>
std::shared_ptr<T> ParseAs(MessageType type, const std::string& payload) {
  auto parsed = Parse(type, payload);
  EXPECT_TRUE(parsed.has_value()) << payload << ": " << (parsed ? "" : parsed.error().what());
  if (!parsed) {
    return nullptr;
  }
  auto typed = std::dynamic_pointer_cast<T>(*parsed);
  EXPECT_NE(typed, nullptr) << payload;
  return typed;
}

TEST(DjiEnvelope, ParseFailures) {
  struct Case {
    MessageType type;
    const char* payload;
    const char* error;  // what() must hold this
    bool debug;         // ShouldLogAsDebug
  };
  const Case cases[] = {
      {MessageType::kEvents, R"({"method":"no_such_event","data":{}})", "unknown method", true},
      {MessageType::kRequests, R"({"method":"no_such_request"})", "unknown method", true},
      {MessageType::kServicesReply, R"({"method":"nope","data":{"result":0}})", "unknown method", true},
      {MessageType::kDrcUp, R"({"method":"nope","data":{},"seq":1})", "unknown method", true},
      {MessageType::kStatus, R"({"method":"nope","data":{}})", "unknown status method", false},
      {MessageType::kServices, R"({"method":"cover_open"})", "unknown message type", true},
      {MessageType::kEventsReply, R"({})", "unknown message type", true},
      {MessageType::kUnknown, R"({})", "unknown message type", true},
      {MessageType::kOsd, R"({"data":)", "json", false},
      {MessageType::kOsd, R"([1,2])", "json", false},
      {MessageType::kOsd, R"({"timestamp":"yesterday"})", "json", false},
      {MessageType::kEvents, R"({"method":3})", "json", false},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.type, c.payload);
    ASSERT_FALSE(parsed.has_value()) << c.payload;
    EXPECT_NE(parsed.error().what().find(c.error), std::string::npos) << c.payload << ": " << parsed.error().what();
    EXPECT_EQ(ShouldLogAsDebug(parsed.error()), c.debug) << c.payload;
  }
  // The sentinels are recognised through wrapping.
  EXPECT_TRUE(ShouldLogAsDebug(Error("outer", Error(ErrorUnknownMethod))));
  EXPECT_FALSE(ShouldLogAsDebug(Error("unknown method")));
}

TEST(DjiEnvelope, DeepNestingIsRefusedBeforeParsing) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  const std::string payload = R"({"data":)" + deep + "}";
  auto parsed = Parse(MessageType::kOsd, payload);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_FALSE(ShouldLogAsDebug(parsed.error()));
  // 64 levels pass: the object itself and 63 inside it.
  std::string ok = R"({"data":{"a":)" + std::string(62, '[') + std::string(62, ']') + "}}";
  EXPECT_TRUE(Parse(MessageType::kOsd, ok).has_value());
}

TEST(DjiEnvelope, HeaderAndKindFields) {
  auto event = ParseAs<Event>(
      MessageType::kEvents,
      R"({"tid":"t1","bid":"b1","timestamp":1700000000123,"gateway":"D","need_reply":1,"method":"Cover_Open","data":{"result":0,"output":{"progress":{"percent":40}}},"extra":true})");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->header.TaskID, "t1");
  EXPECT_EQ(event->header.BusinessID, "b1");
  EXPECT_EQ(event->header.Timestamp, 1700000000123);
  EXPECT_EQ(event->GetGatewaySN(), "D");
  EXPECT_EQ(event->NeedReply, 1);
  EXPECT_EQ(event->Method, types::EventType::kCoverOpen);
  EXPECT_EQ(nlohmann::json::parse(event->Data), nlohmann::json::parse(R"({"result":0,"output":{"progress":{"percent":40}}})"));
  EXPECT_EQ(event->GetType(), MessageType::kEvents);

  auto osd = ParseAs<Osd>(MessageType::kOsd, R"({"tid":"x","gateway":"D","data":{"mode_code":1,"cover_state":0}})");
  ASSERT_NE(osd, nullptr);
  ASSERT_NE(osd->Data, nullptr);
  EXPECT_EQ((*osd->Data)["mode_code"], 1);
  auto empty_osd = ParseAs<Osd>(MessageType::kOsd, R"({})");
  ASSERT_NE(empty_osd, nullptr);
  EXPECT_TRUE(empty_osd->Data->is_object());
  EXPECT_TRUE(empty_osd->Data->empty());

  auto status = ParseAs<Status>(
      MessageType::kStatus,
      R"({"tid":"s","gateway":"D","method":"update_topo","data":{"type":1,"sub_type":0,"device_secret":"ds","nonce":"n","version":1,"sub_devices":[{"sn":"A","type":67,"sub_type":1,"index":"A","device_secret":"s2","nonce":"n2","version":1}]}})");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Method, types::StatusType::kUpdateTopo);
  EXPECT_EQ(status->Data->Type, 1);
  EXPECT_EQ(status->Data->Secret, "ds");
  ASSERT_EQ(status->Data->SubDevices.size(), 1u);
  EXPECT_EQ(status->Data->SubDevices[0].SerialNumber, "A");
  EXPECT_EQ(status->Data->SubDevices[0].Type, 67);
  EXPECT_EQ(status->Data->SubDevices[0].Nonce, "n2");
}

TEST(DjiEnvelope, DrcHasNoGateway) {
  auto drc = ParseAs<DrcUp>(MessageType::kDrcUp, R"({"gateway":"D","method":"heart_beat","data":{"t":1},"seq":7})");
  ASSERT_NE(drc, nullptr);
  EXPECT_EQ(drc->GetGatewaySN(), "");
  drc->SetGatewaySN("X");
  EXPECT_EQ(drc->GetGatewaySN(), "");
  EXPECT_EQ(drc->Seq, 7);
  EXPECT_EQ(drc->Method, types::DrcType::kHeartBeat);
}

TEST(DjiEnvelope, ServiceReplyOutput) {
  auto bare = ParseAs<ServiceReply>(MessageType::kServicesReply, R"({"method":"cover_open","data":{"result":0}})");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(nlohmann::json::parse(bare->Data.Output), nlohmann::json::parse(R"({"result":0})"));
  auto with = ParseAs<ServiceReply>(MessageType::kServicesReply,
                                    R"({"method":"cover_open","data":{"result":314000,"output":{"a":1}}})");
  ASSERT_NE(with, nullptr);
  EXPECT_EQ(with->Data.Result, 314000);
  EXPECT_EQ(nlohmann::json::parse(with->Data.Output), nlohmann::json::parse(R"({"a":1})"));
  // A null output is no output: the whole data stands in for it.
  auto none = ParseAs<ServiceReply>(MessageType::kServicesReply,
                                    R"({"method":"cover_open","data":{"result":0,"output":null}})");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(nlohmann::json::parse(none->Data.Output), nlohmann::json::parse(R"({"result":0,"output":null})"));
}

// Whole numbers the dock writes as floats, or beyond their field's range,
// are refused as that field's error; none is converted past its type.
TEST(DjiEnvelope, NumbersBeyondTheirFieldAreRefused) {
  struct Case {
    MessageType type;
    const char* payload;
  };
  const Case cases[] = {
      {MessageType::kOsd, R"({"timestamp":1e19,"data":{}})"},
      {MessageType::kOsd, R"({"timestamp":-1e300,"data":{}})"},
      {MessageType::kOsd, R"({"timestamp":18446744073709551615,"data":{}})"},
      {MessageType::kState, R"({"timestamp":9.3e18,"data":{}})"},
      {MessageType::kEvents, R"({"need_reply":1e10,"method":"cover_open","data":{}})"},
      {MessageType::kEvents, R"({"need_reply":4294967297,"method":"cover_open","data":{}})"},
      {MessageType::kServicesReply, R"({"method":"cover_open","data":{"result":1e10}})"},
      {MessageType::kServicesReply, R"({"method":"cover_open","data":{"result":-2147483649}})"},
      {MessageType::kPropertySetReply, R"({"data":{"height_limit":{"result":1e10}}})"},
      {MessageType::kPropertySetReply, R"({"data":{"height_limit":{"result":-3e9}}})"},
      {MessageType::kDrcUp, R"({"method":"heart_beat","data":{},"seq":1e19})"},
      {MessageType::kDrcUp, R"({"method":"heart_beat","data":{},"seq":2147483648})"},
      {MessageType::kStatus, R"({"method":"update_topo","data":{"type":1e10}})"},
      {MessageType::kStatus, R"({"method":"update_topo","data":{"sub_devices":[{"version":-1e12}]}})"},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.type, c.payload);
    ASSERT_FALSE(parsed.has_value()) << c.payload;
    EXPECT_NE(parsed.error().what().find("json"), std::string::npos) << c.payload << ": " << parsed.error().what();
    EXPECT_NE(parsed.error().what().find("range"), std::string::npos) << c.payload << ": " << parsed.error().what();
    EXPECT_FALSE(ShouldLogAsDebug(parsed.error())) << c.payload;
  }
  // The edges themselves still read.
  auto osd = ParseAs<Osd>(MessageType::kOsd, R"({"timestamp":9223372036854775807,"data":{}})");
  ASSERT_NE(osd, nullptr);
  EXPECT_EQ(osd->header.Timestamp, INT64_MAX);
  auto low = ParseAs<Osd>(MessageType::kOsd, R"({"timestamp":-9.223372036854775808e18,"data":{}})");
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(low->header.Timestamp, INT64_MIN);
  auto drc = ParseAs<DrcUp>(MessageType::kDrcUp, R"({"method":"heart_beat","data":{},"seq":-2147483648.0})");
  ASSERT_NE(drc, nullptr);
  EXPECT_EQ(drc->Seq, INT32_MIN);
  auto reply = ParseAs<PropertySetReply>(MessageType::kPropertySetReply, R"({"data":{"a":{"result":2147483647.5}}})");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Data.Result, INT32_MAX);
}

TEST(DjiEnvelope, PropertySetReplyWalk) {
  struct Case {
    const char* data;
    std::vector<std::string> name;
    jobs::Result result;
    const char* error;  // empty: succeeds
  };
  const Case cases[] = {
      {R"({"height_limit":{"result":0}})", {"height_limit"}, 0, ""},
      {R"({"distance_limit_status":{"state":{"result":5}}})", {"distance_limit_status", "state"}, 5, ""},
      {R"({"result":3})", {}, 3, ""},
      {R"({"result":3.9})", {}, 3, ""},
      {R"({"height_limit":120})", {}, 0, "object"},
      {R"({"a":{"result":0},"b":{"result":0}})", {}, 0, "several properties found"},
      {R"({})", {}, 0, "no property found"},
      {R"({"":{"result":0}})", {}, 0, "empty property name"},
      {R"({"a":{"result":"0"}})", {}, 0, "result is not a number"},
  };
  for (const Case& c : cases) {
    auto got = UnmarshalPropertySetReplyData(c.data);
    if (*c.error == '\0') {
      ASSERT_TRUE(got.has_value()) << c.data << ": " << got.error().what();
      EXPECT_EQ(got->Name, c.name) << c.data;
      EXPECT_EQ(got->Result, c.result) << c.data;
    } else {
      ASSERT_FALSE(got.has_value()) << c.data;
      EXPECT_NE(got.error().what().find(c.error), std::string::npos) << c.data << ": " << got.error().what();
    }
  }
  auto written = MarshalPropertySetReplyData({.Name = {"distance_limit_status", "state"}, .Result = 0});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, R"({"distance_limit_status":{"state":{"result":0}}})");
  // Through Parse of the whole message.
  auto reply = ParseAs<PropertySetReply>(MessageType::kPropertySetReply,
                                         R"({"tid":"t","data":{"height_limit":{"result":0}}})");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Data.Name, std::vector<std::string>{"height_limit"});
}

TEST(DjiEnvelope, PropertySetNesting) {
  struct Case {
    std::vector<std::string> name;
    std::optional<std::string> value;
    const char* out;    // expected text, or
    const char* error;  // the error
  };
  const Case cases[] = {
      {{"height_limit"}, "120", R"({"height_limit":120})", ""},
      {{"distance_limit_status", "state"}, "1", R"({"distance_limit_status":{"state":1}})", ""},
      {{"a"}, R"({"x":[1,2]})", R"({"a":{"x":[1,2]}})", ""},
      {{"a"}, std::nullopt, "", "no property value"},
      {{}, "1", "", "no property name"},
      {{"a", ""}, "1", "", "empty property name"},
  };
  for (const Case& c : cases) {
    auto got = MarshalPropertySetData({.Name = c.name, .Value = c.value});
    if (*c.error == '\0') {
      ASSERT_TRUE(got.has_value()) << c.out;
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
}

TEST(DjiEnvelope, SentRecordsKeepKeyOrder) {
  Header h{.TaskID = "t", .BusinessID = "b", .Timestamp = 42, .GatewaySN = "D"};
  Service service;
  service.header = h;
  service.Method = types::ServiceType::kCoverOpen;
  EXPECT_EQ(service.Marshal().value(),
            R"({"tid":"t","bid":"b","timestamp":42,"gateway":"D","method":"cover_open","data":null})");
  service.Data = R"({"z":1,"a":2})";
  // Raw data is passed on with its own member order.
  EXPECT_EQ(service.Marshal().value(),
            R"({"tid":"t","bid":"b","timestamp":42,"gateway":"D","method":"cover_open","data":{"z":1,"a":2}})");

  EventReply er;
  er.header = h;
  er.Method = types::EventType::kCoverOpen;
  EXPECT_EQ(er.Marshal().value(),
            R"({"tid":"t","bid":"b","timestamp":42,"gateway":"D","method":"cover_open","data":{"result":0}})");

  StatusReply sr;
  sr.header = h;
  sr.Method = types::StatusType::kUpdateTopo;
  EXPECT_EQ(sr.Marshal().value(),
            R"({"tid":"t","bid":"b","timestamp":42,"gateway":"D","method":"update_topo","data":{"result":0}})");

  RequestReply rr;
  rr.header = h;
  rr.Method = types::RequestType::kConfig;
  rr.Data = MarshalRequestReplyData({.Result = 1}).value();
  EXPECT_EQ(rr.Marshal().value(),
            R"({"tid":"t","bid":"b","timestamp":42,"gateway":"D","method":"config","data":{"result":1,"output":null}})");

  PropertySet ps;
  ps.header = h;
  ps.Data = {.Name = {"height_limit"}, .Value = "120"};
  EXPECT_EQ(ps.Marshal().value(), R"({"tid":"t","bid":"b","timestamp":42,"gateway":"D","data":{"height_limit":120}})");

  DrcDown drc;
  drc.Method = types::DrcType::kStickControl;
  drc.Seq = 3;
  drc.Data = R"({"x":1})";
  EXPECT_EQ(drc.Marshal().value(), R"({"method":"stick_control","data":{"x":1},"seq":3})");

  Service bad;
  bad.Data = "{not json";
  EXPECT_FALSE(bad.Marshal().has_value());
}

}  // namespace
}  // namespace tarvo::dji::messages
