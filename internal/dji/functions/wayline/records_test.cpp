/*
 * Exercises the record layer of the wayline manager: the break-reason table, breakpoint
 * conversion, JSON decoding and encoding, progress event parsing, settings and storage key
 * parsing. Text or literal records go in, and the resulting records are compared as JSON trees, or
 * as dumped text where member order matters. A fake component supplies the logger and counts
 * logged messages, so the tests can also check what is logged and how often. No manager is created
 * here, so neither a dock nor storage is involved.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/dji/functions/wayline/wayline.h"
#include "internal/dji/shared/fake_component_test_util.h"

namespace tarvo::dji::wayline {
namespace {

using nlohmann::json;

// The vector comparison covers length, order and values, so adding or removing a table entry means
// changing this list too. The numbering has gaps: 3, for example, is not a code, and the
// breakpoint test below relies on that.
TEST(WaylineBreakReasons, TheTableHoldsTheDocksCodesInOrder) {
  const std::vector<std::int64_t> want = {
      0,    1,    2,    4,    5,    6,    7,    257,  258,  259,  261,  262,  513,  514,  516,  517,  518,
      519,  521,  522,  523,  524,  526,  527,  528,  769,  770,  771,  772,  773,  775,  778,  779,  780,
      781,  784,  1281, 1282, 1283, 1539, 1540, 1541, 1542, 1543, 1544, 1545, 1546, 1547, 1548, 1549, 1550,
      1551, 1552, 1553, 1555, 1556, 1557, 1558, 1559, 1560, 1561, 1563, 1564, 1565, 1588, 1595, 1598, 1602,
      1603, 1606, 1608, 1609, 1610, 1611, 1612, 1613, 1614, 1634, 1649, 65534, 65535};
  EXPECT_EQ(BreakReasonCodes(), want);
  for (const auto code : want) {
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(BreakReasonText(code).has_value()) << code;
    EXPECT_FALSE(BreakReasonText(code)->empty()) << code;
  }
  // Texts are not unique: 1588 and 1634 share one, as do 65534 and 65535, so a text cannot be
  // mapped back to its code.
  const std::vector<std::pair<std::int64_t, std::string>> rows = {
      {0, "No abnormalities"},
      {1, "Task ID does not exist. The wayline task has not been executed."},
      {257, "Wayline has already started, cannot start again"},
      {259, "Wayline has not started, cannot end the wayline"},
      {262, "Unable to resume wayline in this state, only allowed when the wayline is paused"},
      {513, "Aircraft exceeded the maximum altitude limit"},
      {514, "Aircraft exceeded the maximum distance limit"},
      {517, "Aircraft triggered obstacle sensing"},
      {775, "Disconnection between the remote controller and the aircraft"},
      {1588, "Unrecognized action type"},
      {1634, "Unrecognized action type"},
      {65534, "Unknown issue"},
      {65535, "Unknown issue"},
  };
  for (const auto& [code, text] : rows) {
    // value_or turns a code missing from the table into an ordinary mismatch instead of a read of
    // an empty optional.
    EXPECT_EQ(BreakReasonText(code).value_or(""), text) << code;
  }
}

TEST(WaylineBreakpoints, ConversionsBothWays) {
  testing::FakeComponent cmpt;
  const auto log = cmpt.GetLogger("wayline");

  // The return value has two layers: the outer Result says whether the conversion worked, the
  // inner optional whether there was a breakpoint. Both are asserted before the double
  // dereference.
  auto dji = ToDjiBreakpoint(Breakpoint{.Index = 4, .State = "waypoint", .Progress = 0.5, .WaylineId = 2});
  ASSERT_TRUE(dji.has_value());
  ASSERT_TRUE(dji->has_value());
  EXPECT_EQ(json(**dji), json({{"index", 4}, {"state", 1}, {"progress", 0.5}, {"wayline_id", 2}}));
  // No breakpoint is a success holding nothing, not an error, since a flight may start without
  // one.
  auto none = ToDjiBreakpoint(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // State names match by exact case, and the error quotes the rejected text.
  auto capital = ToDjiBreakpoint(Breakpoint{.State = "Segment"});
  ASSERT_FALSE(capital.has_value());
  EXPECT_EQ(std::string(capital.error().what()), "invalid breakpoint state: \"Segment\"");

  DjiStopBreakpoint stop = json::parse(R"({"index":3,"state":0,"progress":0.25,"wayline_id":1,"break_reason":513,
      "latitude":22.5,"longitude":113.9,"height":80.5,"attitude_head":-90})")
                               .get<DjiStopBreakpoint>();
  auto platform = ToBreakpoint(stop, log);
  ASSERT_TRUE(platform.has_value() && platform->has_value());
  // The dock's height becomes altitude, attitude_head becomes yaw, state 0 becomes "segment" and
  // the bare code 513 grows into a code with its text. The tree comparison treats -90 and -90.0 as
  // equal.
  EXPECT_EQ(json(**platform), json::parse(R"({"index":3,"state":"segment","progress":0.25,"waylineId":1,
      "latitude":22.5,"longitude":113.9,"altitude":80.5,
      "breakReason":{"code":513,"msg":"Aircraft exceeded the maximum altitude limit"},"yaw":-90.0})"));
  // Stored and read back, the same record.
  EXPECT_EQ(json(json(**platform).get<StopBreakpoint>()), json(**platform));

  // State and reason are now both invalid, which shows the order of the checks: the state fails
  // first, so the unknown reason 3 leaves no log entry.
  stop.State = 2;
  stop.BreakReason = 3;
  auto bad = ToBreakpoint(stop, log);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(std::string(bad.error().what()), "unknown breakpoint state: 2");
  EXPECT_EQ(cmpt.Logged("unknown break reason code"), 0u) << "the reason is not looked up";
  EXPECT_EQ(ToBreakReason(3, log).Msg, "Unknown break reason");
  // The single entry comes from the direct ToBreakReason call above; an unknown reason is logged
  // and given a substitute text, whereas an unknown state is an error.
  EXPECT_EQ(cmpt.Logged("unknown break reason code"), 1u);
}

TEST(WaylineRecords, RequestsDecodeAsThePlatformSendsThem) {
  auto r = json::parse(R"({"flightId":"f","flightParams":{"rthHeight":80,"rcLostActionType":"hover"},
      "wpmlFile":{"md5":"","data":""},"customFlightAreas":{"md5":"m"},"startBreakpoint":{"index":2,"state":"waypoint"},
      "photoLenses":["wide"]})")
               .get<StartFlightRequest>();
  // Guards the dereferences below; a failed ASSERT ends the test here.
  ASSERT_TRUE(r.FlightParams && r.WpmlFile && r.CustomFlightAreas && r.StartBreakpoint);
  EXPECT_EQ(r.FlightParams->RthHeight, 80);
  EXPECT_FALSE(r.FlightParams->DisableAreasRefresh) << "a member left out is false";
  ASSERT_TRUE(r.WpmlFile->Data.has_value()) << "\"data\": \"\" is content, empty";
  EXPECT_FALSE(r.CustomFlightAreas->Data.has_value());
  EXPECT_EQ(json::parse(R"({"wpmlFile":{"md5":"x","data":null}})").get<StartFlightRequest>().WpmlFile->Data,
            std::nullopt);
  // A plain integer get in nlohmann would cut 60.5 to 60, so the record's own reading has to
  // reject fractions.
  EXPECT_THROW((void)json::parse(R"({"flightParams":{"rthHeight":60.5}})").get<StartFlightRequest>(), json::exception);

  // Written back: empty content and empty lists are left out.
  StartFlightRequest w{.FlightId = "f", .WpmlFile = File{.MD5 = "m", .Data = ""}};
  // Absent flight params are written as null, while the other absent members disappear. Empty
  // content is dropped as well, so a File with Data "" comes back from a write and read with no
  // Data at all.
  EXPECT_EQ(json(w), json({{"flightId", "f"}, {"flightParams", nullptr}, {"wpmlFile", {{"md5", "m"}}}}));

  // Stored and answered with the members in their order, each record's in
  // its own, not sorted.
  const FlightParams params{.RthHeight = 80, .RcLostActionType = "hover"};
  const StartFlightRequest stored{.FlightId = "f",
                                  .FlightParams = params,
                                  .WpmlFile = File{.MD5 = "m"},
                                  .CustomFlightAreas = File{.MD5 = "a"},
                                  .StartBreakpoint = Breakpoint{.Index = 1, .State = "segment"}};
  const std::string params_text =
      R"({"rthHeight":80,"rcLostActionType":"hover","disableRcLostAction":false,"disableRtkPrecision":false,)"
      R"("disableAreasRefresh":false})";
  // Compared as dumped text because equality of plain json trees ignores the order in which
  // members were written.
  EXPECT_EQ(OrderedForm(stored).dump(), R"({"flightId":"f","flightParams":)" + params_text +
                                            R"(,"wpmlFile":{"md5":"m"},"customFlightAreas":{"md5":"a"},)"
                                            R"("startBreakpoint":{"index":1,"state":"segment","progress":0.0,"waylineId":0}})");
  const FlightInfo info{.FlightId = "f",
                        .FlightParams = params,
                        .WpmlFile = File{.MD5 = "m", .Data = "<kml/>"},
                        .Error = {.Code = 0, .Msg = "no error"},
                        .MediaCount = 3};
  // The absent areas, breakpoints and empty lens lists leave no trace in the answer, not even a
  // null.
  EXPECT_EQ(OrderedForm(info).dump(), R"({"flightId":"f","flightParams":)" + params_text +
                                          R"(,"wpmlFile":{"md5":"m","data":"<kml/>"},"error":{"code":0,"msg":"no error"},)"
                                          R"("mediaCount":3})");

  // Matching is exact, so "Land" and the empty text both give -1 rather than falling back to one
  // of the actions.
  const std::vector<std::pair<std::string, int>> actions = {{"rth", 0}, {"hover", 1}, {"land", 2}, {"Land", -1}, {"", -1}};
  for (const auto& [action, code] : actions) {
    EXPECT_EQ(RcLostExitActionCode(action), code) << action;
  }
}

TEST(WaylineRecords, ProgressEventsReadTheDocksVocabulary) {
  testing::FakeComponent cmpt;
  // One event feeds two records: GetProgress takes status, step, percent and waypoint, while
  // GetResult takes the media count and the break point. The dock's upper-case "PAUSED" is
  // published as "paused".
  auto e = ParseEventProgressData(R"({"result":0,"output":{"status":"PAUSED","progress":{"current_step":21,"percent":40},
      "ext":{"current_waypoint_index":5,"media_count":2,"flight_id":"f","break_point":{"index":4,"state":1,"break_reason":1282}}}})");
  ASSERT_TRUE(e.has_value()) << e.error().what();
  auto p = e->GetProgress();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Status, jobs::Status::kPaused);
  // Published with its keys in this order, not sorted.
  EXPECT_EQ(OrderedForm(*p).dump(), R"({"flightId":"f","status":"paused",)"
                                    R"("step":{"code":21,"msg":"Route execution in progress"},"percent":40,"waypoint":5})");
  EXPECT_EQ(p->Print(), "21. Route execution in progress (40 %, 5 waypoints)");
  auto r = e->GetResult(cmpt.GetLogger("wayline"));
  ASSERT_TRUE(r.has_value() && r->has_value());
  // The numeric reason 1282 is looked up in the table during GetResult, which is why that call
  // needs a logger.
  EXPECT_EQ(json(**r)["stopBreakpoint"]["breakReason"], json({{"code", 1282}, {"msg", "User interruption"}}));
  // Published with the members in their order, the stop breakpoint's too.
  EXPECT_EQ(OrderedForm(**r).dump(),
            R"({"flightId":"f","error":{"code":0,"msg":"no error"},"mediaCount":2,"stopBreakpoint":{"index":4,)"
            R"("state":"waypoint","progress":0.0,"waylineId":0,"latitude":0.0,"longitude":0.0,"altitude":0.0,)"
            R"("breakReason":{"code":1282,"msg":"User interruption"},"yaw":0.0}})");
  EXPECT_EQ(json(**r)["error"], json({{"code", 0}, {"msg", "no error"}}));
  // A Status that has a value means success, which is what code 0 gives.
  EXPECT_TRUE((*r)->Error.ToError().has_value());

  // An event without "output" has no progress to report but still yields a flight result.
  auto failed = ParseEventProgressData(R"({"result":1})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->GetProgress().has_value());
  auto fr = failed->GetResult(cmpt.GetLogger("wayline"));
  ASSERT_TRUE(fr.has_value() && fr->has_value());
  EXPECT_EQ(std::string((*fr)->Error.ToError().error().what()), "DJI returned an error: failed");
  // Without "result" the event parses and GetResult succeeds with none, so an update in mid-flight
  // is not mistaken for a finished flight.
  EXPECT_FALSE(ParseEventProgressData(R"({})")->GetResult(cmpt.GetLogger("wayline"))->has_value());
  EXPECT_FALSE(ParseEventProgressData("[1]").has_value());
  EXPECT_FALSE(ParseEventProgressData(R"({"output":{"status":3}})").has_value());
  // A result beyond its range is no result, never a wrapped one (2^32 would
  // read as 0, a success); so is a step beyond the step's 32 bits (2^32 + 21
  // would read as step 21) or a count beyond 64 bits.
  for (const char* beyond : {R"({"result":4294967296})", R"({"result":-2147483649})",
                             R"({"output":{"progress":{"current_step":4294967317}}})",
                             R"({"output":{"ext":{"media_count":9223372036854775808}}})"}) {
    // The other two inputs sit just past a limit: -2147483649 is one below the smallest 32-bit
    // value, and 9223372036854775808 is 2^63, one above the largest signed 64-bit value.
    EXPECT_FALSE(ParseEventProgressData(beyond).has_value()) << beyond;
  }
}

TEST(WaylineConfigure, KeepsDefaultsForWhatCannotBeUsed) {
  struct Case {
    json settings;
    Config want;
  };
  // The bucket and both expiry values match the Config defaults, but the prefix is built from the
  // fake component's project id and callsign.
  const Config defaults{.BucketName = "dock-waylines", .ObjectPrefix = "proj/robot-1", .ObjectExpiryDays = 30,
                        .UrlExpirySeconds = 3600};
  // Each setting is judged on its own, so one bad value does not discard its neighbours. Fractions
  // are cut: 7.9 gives 7 and 60.7 gives 60, while 0.5 would become 0 and so keeps 3600. Outer
  // slashes are trimmed, and "/" trims to an empty prefix, which is accepted as no prefix. 604801
  // is one second over the longest address lifetime.
  const std::vector<Case> cases = {
      {json::object(), defaults},
      {{{"wayline", 5}}, defaults},
      {{{"wayline", {{"bucketName", ""}, {"objectPrefix", 5}, {"objectExpiryDays", "10"}}}}, defaults},
      {{{"wayline", {{"bucketName", "b"}, {"objectPrefix", "//a/b//"}, {"objectExpiryDays", 7.9},
                     {"urlExpirySeconds", 60.7}}}},
       {.BucketName = "b", .ObjectPrefix = "a/b", .ObjectExpiryDays = 7, .UrlExpirySeconds = 60}},
      {{{"wayline", {{"objectPrefix", "/"}, {"objectExpiryDays", -3}, {"urlExpirySeconds", 0.5}}}},
       {.BucketName = "dock-waylines", .ObjectPrefix = "", .ObjectExpiryDays = 30, .UrlExpirySeconds = 3600}},
      {{{"wayline", {{"urlExpirySeconds", 604801}}}}, defaults},
  };
  for (const auto& c : cases) {
    testing::FakeComponent cmpt;
    EXPECT_EQ(json(Configure(cmpt, c.settings)), json(c.want)) << c.settings.dump();
  }
  // A fresh component, so that the count below reflects this one call.
  testing::FakeComponent cmpt;
  (void)Configure(cmpt, json::object());
  EXPECT_EQ(cmpt.Logged("no 'wayline' settings specified in agent settings; using defaults"), 1u);
}

TEST(WaylineRecords, FlightOfARequestKey) {
  // The prefix is passed without its trailing slash; the function accounts for the slash between
  // it and "task/".
  EXPECT_EQ(FlightIdFromFlightRequestObjectKey("p/q/task/f.json", "p/q"), "f");
  EXPECT_EQ(FlightIdFromFlightRequestObjectKey("task/f.json", ""), "f");
  // A key with nothing to strip gives an empty id rather than failing.
  EXPECT_EQ(FlightIdFromFlightRequestObjectKey("", ""), "");
}

}  // namespace
}  // namespace tarvo::dji::wayline
