// The aircraft state vocabularies: the DJI code tables, the texts, the codes
// sent back and the to-point status.
#include "internal/dji/functions/flight/properties/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::dji::flight::properties {
namespace {

using nlohmann::json;

// The text of a DJI code read through a table and described.
template <class E>
std::string TextOfCode(const property::IntEnumTable<E>& table, std::int64_t code,
                       Result<Value> (*describe)(const Value&)) {
  // Follows a reading from JSON to integer, from integer to enum through the table, and from enum
  // to text. A failure in the conversion or the description comes back as a string starting with
  // "error: ", so one list of rows can hold good and bad codes.
  auto conv = property::EnumFromInt<E>(property::IntFromJSON, table);
  auto v = conv(Value::Of(json(code)));
  if (!v) {
    return "error: " + v.error().what();
  }
  auto text = describe(*v);
  // The template keyword is required because the type of text depends on E.
  return text ? *text->template Get<std::string>() : "error: " + text.error().what();
}

TEST(FlightTypes, CodesReadAsTheirValuesAndTexts) {
  struct Row {
    std::string got;
    std::string want;
  };
  // Where a table's last code is listed with the next one, as 20 and 21 or 23 and 24, the pair
  // pins the table's length. The gear rows pin the shift by one: code 6 is value 7, "F", while
  // slot 6 holds "S".
  const std::vector<Row> rows = {
      {TextOfCode(AircraftStateEnums(), 0, AircraftStateDescription), "standby"},
      {TextOfCode(AircraftStateEnums(), 9, AircraftStateDescription), "automatic return"},
      {TextOfCode(AircraftStateEnums(), 16, AircraftStateDescription), "virtual stick mode"},
      {TextOfCode(AircraftStateEnums(), 20, AircraftStateDescription), "POI mode"},
      {TextOfCode(AircraftStateEnums(), 21, AircraftStateDescription), "error: enum value out of bound"},
      {TextOfCode(aircraftStateReasonEnums, 0, AircraftStateReasonDescription), "no meaning"},
      {TextOfCode(aircraftStateReasonEnums, 23, AircraftStateReasonDescription),
       "high wind trigger in dock scenario (returning to home)"},
      {TextOfCode(aircraftStateReasonEnums, 24, AircraftStateReasonDescription), "error: enum value out of bound"},
      {TextOfCode(taskStateEnums, 5, TaskStateDescription), "idle"},
      {TextOfCode(radioQualityEnums, 5, RadioQualityDescription), "excellent"},
      {TextOfCode(gearEnums, 6, GearDescription), "F"},
      {TextOfCode(gearEnums, 8, GearDescription), "G"},
      {TextOfCode(rthModeEnums, 1, HeightModeDescription), "preset height"},
      {TextOfCode(rcLostExitActionEnums, 2, RcLostExitActionDescription), "return to home"},
      {TextOfCode(rcLostStrategyEnums, 1, RcLostStrategyDescription), "exit"},
      {TextOfCode(rcLostStrategyEnums, 2, RcLostStrategyDescription), "error: enum value out of bound"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.got, row.want);
  }
  // These values skip the tables. kUnknown reads a text stored in slot 0, Gear{0} meets a null
  // slot, and 99 and 40 lie beyond their arrays.
  EXPECT_EQ(String(AircraftState::kUnknown), "unknown");
  EXPECT_EQ(String(AircraftState{99}), "unknown");
  EXPECT_EQ(String(AircraftStateReason{40}), "no meaning");
  EXPECT_EQ(String(Gear{0}), "unknown");
  // A description of a value of another type fails.
  auto wrong = AircraftStateDescription(Value::Of(std::int64_t{1}));
  // The plain integer 1 has kStandby's number but not its type. The check is an ASSERT because the
  // next line reads error(), which needs a failed result.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().what(), "type conversion failed");
}

TEST(FlightTypes, ControlSourceIgnoresLetterCase) {
  auto conv = property::EnumFromString<ControlSource>(property::StringFromJSON, controlSourceEnums);
  for (const char* text : {"a", "A"}) {
    auto v = conv(Value::Of(json(text)));
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v->Get<ControlSource>(), ControlSource::kDock);
  }
  auto empty = conv(Value::Of(json("")));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*ControlSourceDescription(*empty)->Get<std::string>(), "unknown");
  auto c = conv(Value::Of(json("C")));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().what(), "enum value out of bound");
}

TEST(FlightTypes, CodesBackToTheAircraft) {
  EXPECT_EQ(Code(RcLostExitAction::kReturnToHome), 2);
  // The same action is 2 in one numbering and 0 in the other, so this catches the two functions
  // being swapped.
  EXPECT_EQ(CodeWayline(RcLostExitAction::kReturnToHome), 0);
  EXPECT_EQ(CodeWayline(RcLostExitAction::kHover), 1);
  EXPECT_EQ(Code(RcLostExitAction::kUnknown), -1);
  EXPECT_EQ(CodeWayline(RcLostExitAction::kUnknown), -1);
  // 5 is no enumerator, but the enum's fixed underlying type allows the conversion, so this
  // reaches the default branch.
  EXPECT_EQ(Code(RcLostExitAction{5}), -1);
  EXPECT_EQ(Code(HeightMode::kPreset), 1);
  EXPECT_EQ(Code(RcLostStrategy::kContinue), 0);
  EXPECT_EQ(Code(RcLostStrategy{5}), -1);
  EXPECT_EQ(String(RthExitAction{7}), "unknown");
  // Value 9 picks the tenth of eleven texts; 10 is the last with a text and 11 the first outside.
  EXPECT_EQ(String(RthExitReason{9}), "backtracking in close proximity to home");
  EXPECT_EQ(String(RthExitReason{11}), "unknown");
}

TEST(FlightTypes, ToPointStatusIsReadWithoutRegardToCase) {
  auto ok = ToPointStatus::FromJson(json("WAYLINE_OK"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Value(), "wayline_ok");
  auto other = ToPointStatus::FromJson(json("Landed"));
  ASSERT_FALSE(other.has_value());
  // The capital L shows that the error quotes the received text, not the lowered copy.
  EXPECT_EQ(other.error().what(), "invalid to-point status: Landed");
  auto number = ToPointStatus::FromJson(json(3));
  ASSERT_FALSE(number.has_value());
  // Only a fragment is compared, since the message is the JSON library's own wording with more
  // text around it.
  EXPECT_NE(number.error().what().find("type must be string"), std::string::npos) << number.error().what();
}

}  // namespace
}  // namespace tarvo::dji::flight::properties
