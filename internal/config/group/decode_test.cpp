/*
 * Checks RecordDecoder's conversions, name matching, error keeping and its use behind a group's
 * Unmarshal. The first three tests decode JSON built in place, while the last writes a settings
 * file and reads it through a configuration manager. Many fields start from marker values such as
 * -99 or "kept", so that an untouched field can be told from a filled one.
 */
#include "internal/config/group/decode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/config/group/config_manager.h"
#include "internal/config/internal/backend/test_util.h"

namespace tarvo::config {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One member read into a field of each kind; nullopt where it cannot be.
struct Conversion {
  json member;
  std::optional<bool> as_bool;
  std::optional<std::int64_t> as_int;
  std::optional<double> as_float;
  std::optional<std::string> as_text;
};

TEST(RecordDecoderTest, LooseConversionsBetweenTextsNumbersAndBooleans) {
  const std::vector<Conversion> cases = {
      {true, true, 1, 1.0, "1"},
      {false, false, 0, 0.0, "0"},
      {7, true, 7, 7.0, "7"},
      {0, false, 0, 0.0, "0"},
      {2.75, true, 2, 2.75, "2.75"},
      {1e6, true, 1000000, 1e6, "1000000"},
      {"true", true, std::nullopt, std::nullopt, "true"},
      {"F", false, std::nullopt, std::nullopt, "F"},
      {"1", true, 1, 1.0, "1"},
      {"-12", std::nullopt, -12, -12.0, "-12"},
      {"2.5", std::nullopt, std::nullopt, 2.5, "2.5"},
      {"", false, 0, 0.0, ""},  // an empty text is the zero value
      {"word", std::nullopt, std::nullopt, std::nullopt, "word"},
      {json{{"a", 1}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member.dump());
    const json record = {{"v", c.member}};
    // Since false is also a possible result, the status check is what tells a failure from a
    // member that reads as false.
    bool b = false;
    std::int64_t i = -99;
    double f = -99;
    std::string t = "unchanged";
    // Each read has a decoder of its own, because a status keeps its first error and would carry
    // it over to the next kind of field.
    EXPECT_EQ(RecordDecoder(record).Field("v", b).status().has_value(), c.as_bool.has_value());
    EXPECT_EQ(RecordDecoder(record).Field("v", i).status().has_value(), c.as_int.has_value());
    EXPECT_EQ(RecordDecoder(record).Field("v", f).status().has_value(), c.as_float.has_value());
    EXPECT_EQ(RecordDecoder(record).Field("v", t).status().has_value(), c.as_text.has_value());
    EXPECT_EQ(b, c.as_bool.value_or(false));
    EXPECT_EQ(i, c.as_int.value_or(-99));  // a failed conversion leaves the field alone
    EXPECT_DOUBLE_EQ(f, c.as_float.value_or(-99));
    EXPECT_EQ(t, c.as_text.value_or("unchanged"));
  }
}

TEST(RecordDecoderTest, NamesListsDurationsAndTexts) {
  // "Name" sorts before "name" in the object, so a search that ignored case from the start would
  // find "wrong case" first.
  const json record = {{"Name", "wrong case"}, {"name", "exact"}, {"PORT", "8080"}, {"hosts", "one"},
                       {"ids", {1, "2", 3.9}},  {"timeout", "1m30s"}, {"grace", 250000000},
                       {"nothing", nullptr},    {"level", "debug"},  {"inner", {{"x", 1}}}};
  struct Record {
    std::string name;
    int port = 0;
    std::vector<std::string> hosts;
    std::vector<std::int64_t> ids;
    std::chrono::nanoseconds timeout{};
    std::chrono::nanoseconds grace{};
    // This starting text shows that a null member, like an absent one, does not clear the field.
    std::string nothing = "kept";
    std::string absent = "kept";
    int level = 0;
    json inner;
  } r;
  RecordDecoder d(record);
  d.Field("name", r.name)
      .Field("port", r.port)
      .Field("hosts", r.hosts)
      .Field("ids", r.ids)
      .Field("timeout", r.timeout)
      .Field("grace", r.grace)
      .Field("nothing", r.nothing)
      .Field("absent", r.absent)
      .Text("Level",
            [&](std::string_view text) -> Status {
              // The field is asked for as "Level" and the member is "level", so this function is
              // reached through the lookup that ignores case.
              if (text != "debug") {
                return Fail("unknown level {}", text);
              }
              r.level = 5;
              return Ok();
            })
      .Field("inner", r.inner);
  ASSERT_TRUE(d.status()) << d.status().error().what();
  EXPECT_EQ(r.name, "exact");  // an exact match wins over one of another case
  EXPECT_EQ(r.port, 8080);
  EXPECT_EQ(r.hosts, std::vector<std::string>{"one"});  // a single value fills a list of one
  // The text "2" is parsed and 3.9 loses its fraction.
  EXPECT_EQ(r.ids, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(r.timeout, 90s);
  EXPECT_EQ(r.grace, 250ms);  // a number is nanoseconds
  EXPECT_EQ(r.nothing, "kept");
  EXPECT_EQ(r.absent, "kept");
  EXPECT_EQ(r.level, 5);
  EXPECT_EQ(r.inner, json({{"x", 1}}));
}

TEST(RecordDecoderTest, TheFirstErrorIsKeptAndLaterFieldsStillFill) {
  // Three members fail in three ways: a text that is no integer, a text that is no duration, and a
  // number above the 32-bit maximum of 2147483647.
  const json record = {{"port", "eighty"}, {"timeout", "soon"}, {"big", 5000000000LL}, {"name", "n"}};
  int port = 1;
  std::chrono::nanoseconds timeout = 1s;
  int big = 2;
  std::string name;
  RecordDecoder d(record);
  d.Field("port", port).Field("timeout", timeout).Field("big", big).Field("name", name);
  ASSERT_FALSE(d.status());
  // The status names port because its call came first; the order of the calls decides, not the
  // order of the members.
  EXPECT_EQ(d.status().error().what(), "cannot decode 'port': expected an integer, got \"eighty\"");
  EXPECT_EQ(port, 1);
  EXPECT_EQ(timeout, 1s);
  EXPECT_EQ(big, 2);  // does not fit
  EXPECT_EQ(name, "n");

  std::string s;
  // The temporary array lives until the end of this statement, long enough for the decoder that
  // refers to it; status() returns a copy that outlives both.
  auto not_object = RecordDecoder(json::array({1})).Field("x", s).status();
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().what(), "expected an object, got [1]");
  EXPECT_TRUE(RecordDecoder(json()).Field("x", s).status());  // null: nothing to fill
}

// The decoder behind a group's Unmarshal, as a component reads its settings.
TEST(RecordDecoderTest, ThroughAGroupsUnmarshal) {
  testing::TempDir dir;
  // "Enabled" matches the field "enabled" by ignoring case, the text "true" becomes a boolean, and
  // 3.0 is a float that is truncated to 3.
  testing::WriteText(dir.file("settings.json"),
                     R"({"configitems": {"radio": {"Enabled": "true", "retries": 3.0, "period": "10s"}}})");
  auto [ctx, cancel] = WithCancel(Context());
  auto manager = NewManager(ctx, logging::Nop());
  auto group = manager->NewConfigGroup(ctx, "settings", {WithFilePath(dir.path())});
  ASSERT_TRUE(group);
  struct {
    bool enabled = false;
    int retries = 0;
    std::chrono::nanoseconds period{};
  } radio;
  auto read = [&](const json& v) {
    RecordDecoder d(v);
    return d.Field("enabled", radio.enabled).Field("retries", radio.retries).Field("period", radio.period).status();
  };
  ASSERT_TRUE((*group)->Config()->Unmarshal("configitems.radio", read));
  EXPECT_TRUE(radio.enabled);
  EXPECT_EQ(radio.retries, 3);
  EXPECT_EQ(radio.period, 10s);

  // Replaces one value inside the radio item, so the second Unmarshal fails on retries while the
  // other two members still convert.
  ASSERT_TRUE((*group)->Config()->Set("configitems.radio.retries", "many"));
  auto bad = (*group)->Config()->Unmarshal("configitems.radio", read);
  ASSERT_FALSE(bad);
  // Each layer puts its own context in front: the group its key, the decoder the member, the
  // converter what it expected.
  EXPECT_EQ(bad.error().what(),
            "unable to unmarshal config key 'configitems.radio': cannot decode 'retries': expected an integer, got "
            "\"many\"");
  cancel();
}

}  // namespace
}  // namespace tarvo::config
