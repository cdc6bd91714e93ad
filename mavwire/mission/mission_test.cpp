// The mission text: what becomes items, what is skipped, and every way a
// mission is refused, with the cause the platform is told.
#include "mavwire/mission/mission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"

namespace tarvo::mavwire {
namespace {

// The twelve columns of a line with one of them replaced.
std::string Line(std::vector<std::string> columns) {
  std::string out;
  for (const auto& c : columns) {
    out += (out.empty() ? "" : "\t") + c;
  }
  return out;
}
const std::vector<std::string> kWaypoint = {"0", "1", "0", "16", "0", "0", "0", "0", "47.1", "8.5", "10", "1"};
std::string With(std::size_t column, std::string text) {
  auto c = kWaypoint;
  c[column - 1] = std::move(text);
  return Line(c);
}

TEST(MissionTextTest, EveryRecordOfTwelveFieldsOrMoreIsOneItemInOrder) {
  auto out = std::make_shared<logging::MemoryOutput>();
  const auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  // A header without tabs, CR LF line ends, a blank line, a quoted field with
  // a doubled quote and a TAB past the twelfth column, and a quoted number.
  const std::string text = "QGC WPL 110\r\n" + Line(kWaypoint) + "\r\n\r\n" +
                           Line({"1", "0", "3", "\"16\"", "0.5", "-2", "1e3", "nan", "-35.3632621", "149.1652374",
                                 "20.25", "1", "\"a \"\"note\"\"\tthat is ignored\""}) +
                           "\n" + Line({"2", "0", "3", "65535", "0", "0", "0", "0", "0", "0", "0", "255"});
  auto items = convertToMissionItems(text, log);
  ASSERT_TRUE(items) << items.error().what();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], (MessageMissionItem{.Seq = 0, .Frame = 0, .Command = 16, .Current = 1, .Autocontinue = 1,
                                             .X = 47.1f, .Y = 8.5f, .Z = 10.0f}));
  const MessageMissionItem& second = (*items)[1];
  EXPECT_EQ(second.Seq, 1);
  EXPECT_EQ(second.Frame, 3);
  EXPECT_EQ(second.Command, 16);
  EXPECT_EQ(second.Param1, 0.5f);
  EXPECT_EQ(second.Param2, -2.0f);
  EXPECT_EQ(second.Param3, 1000.0f);
  EXPECT_TRUE(std::isnan(second.Param4));
  EXPECT_EQ(second.X, static_cast<float>(-35.3632621));
  EXPECT_EQ(second.Y, static_cast<float>(149.1652374));
  EXPECT_EQ(second.Z, 20.25f);
  EXPECT_EQ((*items)[2].Command, 65535);
  EXPECT_EQ((*items)[2].Autocontinue, 255);
  for (const auto& item : *items) {
    EXPECT_EQ(item.TargetSystem, 0);
    EXPECT_EQ(item.MissionType, 0);
  }
  // One trace line per item, none for the header.
  const auto lines = ::tarvo::testing::LogEntriesWith(*out, "processing line");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["line"], Line(kWaypoint));
  EXPECT_EQ(lines[0]["level"], "trace");
}

TEST(MissionTextTest, TextsWithoutItemsAreAnEmptyMission) {
  for (const std::string text : {"", "\n\n", "QGC WPL 110\n", "one\r\ntwo\r\n"}) {
    auto items = convertToMissionItems(text, logging::Nop());
    ASSERT_TRUE(items) << text << ": " << items.error().what();
    EXPECT_TRUE(items->empty()) << text;
  }
}

TEST(MissionTextTest, RefusalsNameTheFirstBadFieldOrTheReadError) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {With(1, "256"), "could not convert 256 to sequence: ParseUint: parsing \"256\": value out of range"},
      {With(1, "-1"), "could not convert -1 to sequence: ParseUint: parsing \"-1\": invalid syntax"},
      // Leading spaces are kept, so the number does not parse.
      {With(1, " 5"), "could not convert  5 to sequence: ParseUint: parsing \" 5\": invalid syntax"},
      {With(2, "x"), "could not convert x to current: ParseUint: parsing \"x\": invalid syntax"},
      {With(3, "0x10"), "could not convert 0x10 to frame: ParseUint: parsing \"0x10\": invalid syntax"},
      {With(4, "65536"), "could not convert 65536 to command: ParseUint: parsing \"65536\": value out of range"},
      {With(5, ""), "could not convert  to param1: ParseFloat: parsing \"\": invalid syntax"},
      {With(9, "abc"), "could not convert abc to x: ParseFloat: parsing \"abc\": invalid syntax"},
      {With(11, "1e39"), "could not convert 1e39 to z: ParseFloat: parsing \"1e39\": value out of range"},
      {With(12, "2.5"), "could not convert 2.5 to autocontinue: ParseUint: parsing \"2.5\": invalid syntax"},
      // Columns in their order: the command before the autocontinue, the
      // sequence before everything.
      {Line({"0", "1", "0", "x", "0", "0", "0", "0", "0", "0", "0", "y"}),
       "could not convert x to command: ParseUint: parsing \"x\": invalid syntax"},
      {Line({"z", "1", "0", "x", "0", "0", "0", "0", "abc", "0", "0", "y"}),
       "could not convert z to sequence: ParseUint: parsing \"z\": invalid syntax"},
      // A short record ends the reading: the bad quote after it is not read.
      {"header\n" + Line(kWaypoint) + "\n0\t1\t0\t16\t0\n" + "a\"b\tc\n",
       "mission line 3 has 5 fields; 12 are needed"},
      {"\t\n", "mission line 1 has 2 fields; 12 are needed"},
      // The first bad record wins over a later one.
      {With(1, "300") + "\n" + With(9, "abc"), "could not convert 300 to sequence: ParseUint: parsing \"300\": value out of range"},
      // Read errors: a quote in an unquoted field, an unterminated quote.
      {Line(kWaypoint) + "\n" + With(4, "1\"6"), "mission line 2: error parsing data while strict checking enabled"},
      {Line(kWaypoint) + "\n\"0\t1", "mission line 2: error parsing data while strict checking enabled"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<logging::MemoryOutput>();
    auto items = convertToMissionItems(c.text, logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
    ASSERT_FALSE(items) << c.text;
    EXPECT_EQ(items.error().what(), c.error) << c.text;
    // Only a read error is logged here; the others are the caller's to log.
    const bool read_error = c.error.find("strict checking") != std::string::npos;
    EXPECT_EQ(::tarvo::testing::LogEntriesWith(*out, "error reading line from payload").size(), read_error ? 1u : 0u)
        << c.text;
  }
}

TEST(MissionTextTest, ALongMissionAcrossTheReadersPieces) {
  std::string text = "header\n";
  for (int i = 0; i < 600; ++i) {
    text += With(1, std::to_string(i % 256)) + "\n";
  }
  auto items = convertToMissionItems(text, logging::Nop());
  ASSERT_TRUE(items) << items.error().what();
  ASSERT_EQ(items->size(), 600u);
  EXPECT_EQ((*items)[599].Seq, 599 % 256);
  EXPECT_EQ((*items)[599].X, 47.1f);
}

}  // namespace
}  // namespace tarvo::mavwire
