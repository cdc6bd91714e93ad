// The "http" sources: each refusal in its order, what a source reads as,
// header values as text, and the sources kept across readings.
#include "internal/components/int/http/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"

namespace tarvo::kinds::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Wraps one source as {"sources":{"temp":source}}. The source may be a value of any type, so that
// a non-object can be tried too.
json WithSource(json source) { return json{{"sources", {{"temp", std::move(source)}}}}; }

// Each row spoils one thing, or several where the order matters, and expects the exact text of the
// first refusal.
TEST(HttpSources, RefusalsInTheirOrder) {
  // Holds just the two required members, so whatever a row changes in a copy is the only cause of
  // its refusal.
  const json ok = {{"address", "http://127.0.0.1:1/t"}, {"interval", 1000}};
  auto with = [&ok](const char* key, json value) {
    json s = ok;
    s[key] = std::move(value);
    return WithSource(s);
  };
  auto without = [&ok](const char* key) {
    json s = ok;
    s.erase(key);
    return WithSource(s);
  };
  struct Case {
    json settings;
    std::string want;
  };
  // A null "sources" counts as given and is refused for its type, unlike an absent key. The
  // intervals 0.5 and -10 are numbers and pass the type check, but both become 0 ms, the first by
  // dropping the fraction and the second because negatives read as zero. They then fall below the
  // 1 ms minimum.
  const std::vector<Case> cases = {
      {{{"sources", json::array()}}, "sources should be an object"},
      {{{"sources", nullptr}}, "sources should be an object"},
      {WithSource("x"), "sources contents should be objects"},
      // "response" is checked before the missing address.
      {WithSource({{"response", 1}}), "source 'response' property should be string"},
      {without("address"), "source config missing property 'address'"},
      {with("address", 5), "source 'address' property should be string"},
      {with("method", true), "source 'method' property should be string"},
      {with("body", json::object()), "source 'body' property should be string"},
      {with("headers", "a"), "source 'headers' property should be an object"},
      {with("timeout", "5"), "source 'timeout' property should be a uint"},
      {without("interval"), "source config missing property 'interval'"},
      {with("interval", "1s"), "source 'interval' property should be a uint"},
      {with("interval", 0), "source 'interval' property should be at least 1 millisecond"},
      {with("interval", 0.5), "source 'interval' property should be at least 1 millisecond"},
      {with("interval", -10), "source 'interval' property should be at least 1 millisecond"},
      {with("skipVerifyTLS", "true"), "source 'skipVerifyTLS' property should be a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    // A new map for each row, so the emptiness check below shows that the refused source itself
    // was not stored.
    std::map<std::string, Source> sources;
    auto read = ReadSources(c.settings, sources, logging::Nop());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().what(), c.want);
    EXPECT_TRUE(sources.empty());
  }
}

// "plain" gives only the required members and shows the defaults; "full" sets every member a
// source can have, with one header for each kind of JSON value.
TEST(HttpSources, ReadsDefaultsValuesAndHeaderTexts) {
  auto out = std::make_shared<logging::MemoryOutput>();
  const auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  std::map<std::string, Source> sources;
  const json settings = {
      {"sources",
       {{"plain", {{"address", "http://127.0.0.1:1/a"}, {"interval", 500.9}}},
        {"full",
         {{"address", "https://127.0.0.1:2/b"},
          {"interval", 1000},
          {"method", "POST"},
          {"body", "{}"},
          {"response", "%s"},
          {"timeout", 2500},
          {"skipVerifyTLS", true},
          {"headers",
           {{"x-text", "v"},
            {"x-big", 1000000},
            {"x-frac", 1.5},
            {"x-bool", false},
            {"x-null", nullptr},
            {"x-obj", {{"a", {1, "b"}}}}}}}}}}};
  ASSERT_TRUE(ReadSources(settings, sources, log).has_value());
  ASSERT_EQ(sources.size(), 2u);
  const Source& plain = sources.at("plain");
  EXPECT_EQ(plain.Name, "plain");
  EXPECT_EQ(plain.Req.Method, "GET");
  EXPECT_EQ(plain.Req.Timeout, 10000ms);
  // 500.9 in the settings: the fraction is dropped, not rounded up to 501.
  EXPECT_EQ(plain.Interval, 500ms);
  EXPECT_FALSE(plain.Req.SkipVerifyTLS);
  EXPECT_TRUE(plain.Response.empty());

  const Source& full = sources.at("full");
  EXPECT_EQ(full.Req.Method, "POST");
  EXPECT_EQ(full.Req.Body, "{}");
  EXPECT_EQ(full.Response, "%s");
  EXPECT_EQ(full.Req.Timeout, 2500ms);
  EXPECT_TRUE(full.Req.SkipVerifyTLS);
  // Headers is a list of pairs; copying it into a map makes the comparison independent of order.
  const std::map<std::string, std::string> headers(full.Req.Headers.begin(), full.Req.Headers.end());
  // The number 1000000 takes its shorter exponent form, null becomes an empty value and not a
  // missing header, and the nested object is written as JSON without blanks.
  const std::map<std::string, std::string> want = {{"x-text", "v"},      {"x-big", "1e+06"}, {"x-frac", "1.5"},
                                                   {"x-bool", "false"}, {"x-null", ""},     {"x-obj", R"({"a":[1,"b"]})"}};
  EXPECT_EQ(headers, want);
  // Exactly one warning for two sources: "plain" leaves verification on. That also makes last()
  // the line for "full".
  ASSERT_EQ(out->count("skipping TLS certificate verification"), 1u);
  const std::string warn = out->last();
  EXPECT_NE(warn.find(R"("level":"warn")"), std::string::npos) << warn;
  EXPECT_NE(warn.find(R"("source":"full")"), std::string::npos) << warn;
  EXPECT_NE(warn.find(R"("address":"https://127.0.0.1:2/b")"), std::string::npos) << warn;
}

// One map is passed to every reading, as the merging by name can only be seen across calls.
TEST(HttpSources, LaterReadingsAddAndReplaceByNameAndAFailureKeepsWhatCameBefore) {
  std::map<std::string, Source> sources;
  auto source = [](const char* address) { return json{{"address", address}, {"interval", 1000}}; };
  ASSERT_TRUE(ReadSources({{"sources", {{"a", source("http://h/a1")}, {"b", source("http://h/b")}}}}, sources,
                          logging::Nop())
                  .has_value());
  ASSERT_TRUE(ReadSources({{"sources", {{"a", source("http://h/a2")}}}}, sources, logging::Nop()).has_value());
  EXPECT_EQ(sources.at("a").Req.Address, "http://h/a2");
  // "b" was not named in the second reading and stays: a reading adds or replaces, it does not
  // remove.
  EXPECT_EQ(sources.at("b").Req.Address, "http://h/b");
  // Sources are read in name order: "c" is stored before "d" fails.
  auto read = ReadSources({{"sources", {{"c", source("http://h/c")}, {"d", json{{"interval", 1}}}}}}, sources,
                          logging::Nop());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().what(), "source config missing property 'address'");
  // "a" and "b" from the earlier readings plus "c"; "d" was refused and left no entry.
  EXPECT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources.count("c"), 1u);
  // No "sources" at all reads nothing and is no error.
  EXPECT_TRUE(ReadSources(json::object(), sources, logging::Nop()).has_value());
  EXPECT_EQ(sources.size(), 3u);
}

// The refusal is the kind's only word on settings it cannot use: nothing is
// logged for a refused member, nor for a member no setting names.
TEST(HttpSources, RefusalsAndUnknownMembersWriteNoLogLine) {
  // The lowest severity is let through, so a line of any level would be caught.
  auto out = std::make_shared<logging::MemoryOutput>();
  const auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  std::map<std::string, Source> sources;
  // "other" and "destinationFile" are members the settings do not know, and source "a" is accepted
  // in spite of one. Source "b" has three members of the wrong type; "address" is declared before
  // "method" and "interval", so it is the one reported. Its null is refused as a wrong type, not
  // as a missing property.
  const json settings = {{"other", 1},
                         {"sources",
                          {{"a", {{"address", "http://h/a"}, {"interval", 10}, {"destinationFile", "/tmp/x"}}},
                           {"b", {{"address", nullptr}, {"interval", "x"}, {"method", 1}}}}}};
  auto read = ReadSources(settings, sources, log);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().what(), "source 'address' property should be string");
  EXPECT_EQ(sources.count("a"), 1u);
  EXPECT_TRUE(out->lines().empty()) << out->last();
}

TEST(HttpSources, TheInstanceNameIsTakenOnlyAsAText) {
  // An empty result does not tell a missing name from one of the wrong type or from an empty text.
  // The array row covers settings that are no object at all.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"name", "web"}}, "web"}, {{{"name", 5}}, ""},       {{{"name", nullptr}}, ""},
      {json::object(), ""},        {json::array(), ""},       {{{"name", ""}}, ""},
  };
  for (const auto& [settings, want] : cases) {
    EXPECT_EQ(ReadInstanceName(settings), want) << settings.dump();
  }
}

}  // namespace
}  // namespace tarvo::kinds::http
