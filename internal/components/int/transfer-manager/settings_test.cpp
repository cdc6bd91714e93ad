/*
 * Checks the settings through their public functions: byte quantities first, then ReadConfig with
 * its errors and defaults, the form written back, the merge of rules and the published schema.
 * Most tests are tables of an input and its expected value or exact error text, so rewording a
 * message in the reader breaks them. Some cases hold two mistakes at once and so fix the order in
 * which the settings are checked.
 */
#include "internal/components/int/transfer-manager/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/shared/schema/document.h"

namespace tarvo::kinds::transfer_manager {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(TransferSettingsTest, ByteQuantityTexts) {
  struct Case {
    std::string text;
    // An empty optional, not a 0, marks failure, because 0 is the valid result of several cases.
    std::optional<std::uint64_t> bytes;  // nothing: fails
    std::string error;
  };
  // The error texts show the input after its unit is stripped: "B" leaves nothing, "1GiB" leaves
  // "1Gi", and "-5MB" is reported as -5. "1.5K" shows that the multiple is applied before the
  // fraction is cut.
  const std::vector<Case> cases = {
      {"10MB", 10000000, ""},
      {"8Mb", 1000000, ""},
      {"1.5K", 1500, ""},
      {" 2 kB ", 2000, ""},
      {"", 0, ""},
      {"   ", 0, ""},
      {"0", 0, ""},
      {"1G", 1000000000, ""},
      {"7b", 0, ""},  // bits: the remainder of the division is dropped
      {"123", 123, ""},
      {"B", std::nullopt, "parsing \"\": invalid syntax"},
      {"1GiB", std::nullopt, "parsing \"1Gi\": invalid syntax"},
      {"-5MB", std::nullopt, "byte quantity must be non-negative, got -5"},
      {"ten", std::nullopt, "parsing \"ten\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // Adds the input text to failures reported inside the loop body, which would otherwise all
    // point at the same line.
    SCOPED_TRACE(c.text);
    auto got = ParseByteQuantity(c.text);
    if (c.bytes) {
      // ASSERT leaves the test function on failure, so the value below is not read from a failed
      // result. The remaining cases are then not run.
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
}

// Takes one value for each way through the conversion: null, a fraction, a text, a negative
// integer, a negative fraction and a type that is refused.
TEST(TransferSettingsTest, ByteQuantityJSONValues) {
  EXPECT_EQ(ByteQuantityFromJSON(json()).value(), 0u);
  // The fraction is cut, not rounded: 2.9 gives 2.
  EXPECT_EQ(ByteQuantityFromJSON(json(2.9)).value(), 2u);
  EXPECT_EQ(ByteQuantityFromJSON(json("10MB")).value(), 10000000u);
  EXPECT_EQ(ByteQuantityFromJSON(json(-5)).error().what(), "byte quantity must be non-negative, got -5");
  // Together with the case above this covers both ways a number is printed in the message: -5
  // without a fraction, -1.5 with it.
  EXPECT_EQ(ByteQuantityFromJSON(json(-1.5)).error().what(), "byte quantity must be non-negative, got -1.5");
  EXPECT_EQ(ByteQuantityFromJSON(json(true)).error().what(), "unsupported byte quantity type bool");
}

TEST(TransferSettingsTest, EmptySettingsGiveTheBuiltInPolicy) {
  // Null, an empty object and an empty map of policies must be indistinguishable to the user of
  // the config.
  for (const json& settings : {json(), json::object(), json{{"policies", json::object()}}}) {
    auto cfg = ReadConfig(settings);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().what();
    EXPECT_EQ(cfg->activePolicy, "default");
    EXPECT_EQ(cfg->purgeTTL, 5min);
    ASSERT_EQ(PolicyNames(*cfg), std::vector<std::string>{"default"});
    // The parentheses around the json value keep the preprocessor from splitting the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(PolicyToJSON(cfg->Policies.at("default")), (json{{"all-traffic", {{"constraints", {{"window", "10s"}}}}}}));
    const auto limits = ComputeEffectiveLimits(cfg->Policies.at("default"), "upload");
    EXPECT_EQ(limits.concurrentTransfers, kUnlimited);
    EXPECT_EQ(limits.policyBitrate, kUnlimited);
    EXPECT_EQ(limits.agentBitrate, kUnlimited);
    // This window comes from the rule "all-traffic". The fallback for a policy without a window
    // happens to be 10 s as well and is tested with the null values and with the unmatched rule.
    EXPECT_EQ(limits.window, 10s);
    EXPECT_EQ(limits.horizon, 0s);
    EXPECT_FALSE(limits.directional);
  }
}

TEST(TransferSettingsTest, SettingsErrors) {
  struct Case {
    std::string name;
    json settings;
    std::string error;
  };
  // The first two cases show that the built-in policy is not added to settings that bring policies
  // of their own. The others go through the prefixes: a bad value inside a policy counts as
  // decoding, a bad purge time has its own text.
  const std::vector<Case> cases = {
      {"missing default", {{"policies", {{"fast", json::object()}}}}, "default policy 'default' does not exist"},
      {"named default missing",
       {{"defaultPolicy", "x"}, {"policies", {{"default", json::object()}}}},
       "default policy 'x' does not exist"},
      {"negative concurrency",
       {{"policies", {{"default", {{"r", {{"constraints", {{"concurrentTransfers", -2}}}}}}}}}},
       "failed to unmarshal settings: concurrentTransfers must be a non-negative integer or -1 for no limit, got -2"},
      {"bad bitrate",
       {{"policies", {{"default", {{"r", {{"constraints", {{"bitrate", true}}}}}}}}}},
       "failed to unmarshal settings: unsupported byte quantity type bool"},
      {"negative chunk",
       {{"policies", {{"default", {{"r", {{"constraints", {{"defaultChunkBytes", -5}}}}}}}}}},
       "failed to unmarshal settings: byte quantity must be non-negative, got -5"},
      {"bad window",
       {{"policies", {{"default", {{"r", {{"constraints", {{"window", "soon"}}}}}}}}}},
       "failed to unmarshal settings: parsing \"soon\": invalid syntax"},
      {"bad purge", {{"purgeTTL", "later"}}, "failed to parse purge TTL: parsing \"later\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ReadConfig(c.settings);
    ASSERT_FALSE(cfg.has_value());
    // Compares the whole message, prefix and cause, as the user would see it.
    EXPECT_EQ(cfg.error().what(), c.error);
  }
  // A number where a text belongs fails inside the decoding.
  auto typed = ReadConfig(json{{"purgeTTL", 5}});
  ASSERT_FALSE(typed.has_value());
  // rfind with position 0 can match at the start alone, so this tests for a prefix. The number 5
  // is refused while decoding; the text "later" in the table above is decoded and fails
  // afterwards, with the other prefix.
  EXPECT_EQ(typed.error().what().rfind("failed to unmarshal settings: ", 0), 0u) << typed.error().what();
}

TEST(TransferSettingsTest, PurgeTimesAndConcurrency) {
  // Zero and negative times are accepted as they are, and a bare number counts as milliseconds:
  // "1500" is 1.5 s.
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> ttls = {
      {"-1s", -1s}, {"0s", 0s}, {"1500", 1500ms}, {"10m", 10min}};
  for (const auto& [text, ttl] : ttls) {
    auto cfg = ReadConfig(json{{"purgeTTL", text}});
    ASSERT_TRUE(cfg.has_value()) << text;
    EXPECT_EQ(cfg->purgeTTL, ttl) << text;
  }
  // A missing count and -1 both give kUnlimited, whereas 0 stays a limit of 0. 2.7 is accepted and
  // cut to 2.
  const std::vector<std::pair<json, std::uint64_t>> counts = {
      {json(), kUnlimited}, {json(-1), kUnlimited}, {json(2.7), 2u}, {json(0), 0u}, {json(3), 3u}};
  for (const auto& [given, normalised] : counts) {
    json constraints = json::object();
    // Null in the table means that the key is left out altogether. An explicit null is a different
    // input and is covered by the test of null values.
    if (!given.is_null()) {
      constraints["concurrentTransfers"] = given;
    }
    auto c = ReadConstraints(constraints);
    ASSERT_TRUE(c.has_value()) << given;
    EXPECT_EQ(c->concurrentTransfers, normalised) << given;
  }
}

// Reads quantities given as texts and expects numbers back: "10MB" returns as 10000000 and "1K" as
// 1000, while the horizon keeps its text.
TEST(TransferSettingsTest, PolicyIsWrittenBackWithNumbers) {
  auto cfg = ReadConfig(json{{"defaultPolicy", "slow"},
                             {"policies",
                              {{"slow",
                                {{"uplink",
                                  {{"filter", {{"direction", "up"}}},
                                   {"constraints",
                                    {{"bitrate", "10MB"}, {"defaultChunkBytes", "1K"}, {"horizon", "30s"}}}}}}}}}});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().what();
  // No policy called "default" is needed once defaultPolicy names one that exists.
  EXPECT_EQ(cfg->activePolicy, "slow");
  // The window does not appear in the result, since the rule gave none; defaults are not written
  // back as if they had been set.
  EXPECT_EQ(PolicyToJSON(cfg->Policies.at("slow")),
            (json{{"uplink",
                   {{"filter", {{"direction", "up"}}},
                    {"constraints", {{"bitrate", 10000000}, {"defaultChunkBytes", 1000}, {"horizon", "30s"}}}}}}));
}

// Four rules that overlap in part: two without a filter, one for uploads, and one whose direction
// is not a known word. They are merged once for each direction.
TEST(TransferSettingsTest, TheMostRestrictiveMatchingRuleWins) {
  auto policy = ReadPolicy(json{
      {"a-agent", {{"constraints", {{"bitrate", 1000000}, {"bitrateMode", "agent"}, {"window", "20s"}}}}},
      {"b-policy", {{"constraints", {{"bitrate", 500000}, {"window", "5s"}, {"concurrentTransfers", 4}}}}},
      {"c-up",
       {{"filter", {{"direction", "up"}}},
        {"constraints", {{"concurrentTransfers", 1}, {"horizon", "1m"}, {"defaultChunkBytes", 2000}}}}},
      {"d-wrong", {{"filter", {{"direction", "upload"}}}, {"constraints", {{"concurrentTransfers", 0}}}}},
  });
  ASSERT_TRUE(policy.has_value()) << policy.error().what();
  const auto up = ComputeEffectiveLimits(*policy, "upload");
  // The bitrates stay apart by mode: 1000000 from the "agent" rule and 500000 from the other.
  // Merged together, both would be 500000.
  EXPECT_EQ(up.agentBitrate, 1000000u);
  EXPECT_EQ(up.policyBitrate, 500000u);
  // The smaller of 20 s and 5 s, although the two windows belong to rules of different modes.
  EXPECT_EQ(up.window, 5s);
  // The smaller of 4 and 1. The rule "d-wrong" asks for 0 and would win if it were applied, so
  // this also proves that it is skipped.
  EXPECT_EQ(up.concurrentTransfers, 1u);
  EXPECT_EQ(up.horizon, 1min);
  EXPECT_EQ(up.defaultChunkBytes, 2000u);
  EXPECT_TRUE(up.directional);

  // For downloads the rule "c-up" drops out and takes its count of 1, its horizon and its chunk
  // size with it, which leaves the two rules without a filter.
  const auto down = ComputeEffectiveLimits(*policy, "download");
  EXPECT_EQ(down.concurrentTransfers, 4u) << "the filter direction \"upload\" matches nothing";
  EXPECT_EQ(down.horizon, 0s);
  EXPECT_EQ(down.defaultChunkBytes, 0u);
  // The policy does contain rules with a direction, but none of them matched, and matching ones
  // alone set the flag.
  EXPECT_FALSE(down.directional);

  // No matching rule: no limits, the default window.
  const auto none = ComputeEffectiveLimits(*ReadPolicy(json{{"r", {{"filter", {{"direction", "down"}}}}}}), "upload");
  EXPECT_EQ(none.concurrentTransfers, kUnlimited);
  // The one rule is for downloads and was skipped, so this is kDefaultWindow and not a rule's
  // value.
  EXPECT_EQ(none.window, 10s);
}

TEST(TransferSettingsTest, SchemaDocument) {
  // Rendered to text and parsed again, so the checks look at the document as a reader of it would.
  const auto doc = json::parse(SettingsSchema()->Render());
  EXPECT_EQ(doc["$id"], "transfer-manager");
  EXPECT_EQ(doc["properties"]["purgeTTL"]["default"], "5m0s");
  EXPECT_EQ(doc["properties"]["defaultPolicy"]["default"], "default");
  // The first ".*" stands for the policy name and the second for the rule name.
  const auto& rule = doc["properties"]["policies"]["patternProperties"][".*"]["patternProperties"][".*"];
  // The published default is -1, while the reader itself leaves a missing count unset and keeps it
  // out of the written form.
  EXPECT_EQ(rule["properties"]["constraints"]["properties"]["concurrentTransfers"]["default"], -1);
  EXPECT_EQ(rule["properties"]["constraints"]["properties"]["window"]["default"], "10s");
}


// Every refusal names the first problem in reading order: the top-level
// settings, then the policies and their rules in name order, and inside a
// rule its filter, the types of its constraints and only then their
// durations.
TEST(TransferSettingsTest, TheFirstProblemInReadingOrderIsNamed) {
  struct Case {
    std::string name;
    json settings;
    std::string error;
  };
  // Wraps a rule as "r" in the policy "default", so a case shows just the part that is wrong.
  const auto rule = [](json r) { return json{{"policies", {{"default", {{"r", std::move(r)}}}}}}; };
  const std::string u = "failed to unmarshal settings: ";
  // Where a case holds two mistakes, the expected text belongs to the one that must be found
  // first. "soon" is a valid text and fails only as a duration, hence after the wrong type of
  // defaultChunkBytes. The names "b" and "z" are written before "a" on purpose: the keys are read
  // sorted, not as written.
  const std::vector<Case> cases = {
      {"settings not an object", json::array({1}), u + "cannot unmarshal array into field \"settings\" of type object"},
      {"settings a text", json("x"), u + "cannot unmarshal string into field \"settings\" of type object"},
      {"purge TTL before the default policy",
       {{"purgeTTL", 5}, {"defaultPolicy", true}},
       u + "cannot unmarshal number into field \"purgeTTL\" of type string"},
      {"default policy a bool", {{"defaultPolicy", true}}, u + "cannot unmarshal bool into field \"defaultPolicy\" of type string"},
      {"default policy before the policies",
       {{"defaultPolicy", json::object()}, {"policies", 1}},
       u + "cannot unmarshal object into field \"defaultPolicy\" of type string"},
      {"policies a text", {{"policies", "all"}}, u + "cannot unmarshal string into field \"policies\" of type object"},
      {"a policy not an object", {{"policies", {{"p", 3}}}}, u + "cannot unmarshal number into field \"policies\" of type object"},
      {"a rule not an object: its name is the field",
       {{"policies", {{"default", {{"r.window", json::array()}}}}}},
       u + "cannot unmarshal array into field \"r.window\" of type object"},
      {"filter not an object", rule({{"filter", "up"}}), u + "cannot unmarshal string into field \"filter\" of type object"},
      {"direction not a text",
       rule({{"filter", {{"direction", 1}}}}),
       u + "cannot unmarshal number into field \"direction\" of type string"},
      {"filter before constraints",
       rule({{"filter", 1}, {"constraints", 1}}),
       u + "cannot unmarshal number into field \"filter\" of type object"},
      {"constraints not an object",
       rule({{"constraints", true}}),
       u + "cannot unmarshal bool into field \"constraints\" of type object"},
      {"concurrency a text",
       rule({{"constraints", {{"concurrentTransfers", "2"}}}}),
       u + "cannot unmarshal string into field \"concurrentTransfers\" of type number"},
      {"mode a number",
       rule({{"constraints", {{"bitrateMode", 1}}}}),
       u + "cannot unmarshal number into field \"bitrateMode\" of type string"},
      {"bitrate an array", rule({{"constraints", {{"bitrate", json::array()}}}}), u + "unsupported byte quantity type []interface {}"},
      {"chunk an object",
       rule({{"constraints", {{"defaultChunkBytes", json::object()}}}}),
       u + "unsupported byte quantity type map[string]interface {}"},
      {"bad bitrate text", rule({{"constraints", {{"bitrate", "1GiB"}}}}), u + "parsing \"1Gi\": invalid syntax"},
      {"types of constraints before their durations",
       rule({{"constraints", {{"window", "soon"}, {"defaultChunkBytes", false}}}}),
       u + "unsupported byte quantity type bool"},
      {"window before horizon",
       rule({{"constraints", {{"window", "soon"}, {"horizon", "later"}}}}),
       u + "parsing \"soon\": invalid syntax"},
      {"horizon text", rule({{"constraints", {{"horizon", "later"}}}}), u + "parsing \"later\": invalid syntax"},
      {"rules in name order",
       {{"policies",
         {{"default",
           {{"b", {{"constraints", {{"concurrentTransfers", -3}}}}}, {"a", {{"constraints", {{"window", "soon"}}}}}}}}}},
       u + "parsing \"soon\": invalid syntax"},
      {"a rule's durations before the next rule's types",
       {{"policies",
         {{"default", {{"a", {{"constraints", {{"horizon", "x"}}}}}, {"b", {{"constraints", {{"bitrate", true}}}}}}}}}},
       u + "parsing \"x\": invalid syntax"},
      {"policies in name order",
       {{"policies", {{"z", {{"r", 1}}}, {"a", {{"r", {{"constraints", {{"bitrate", -1}}}}}}}}}},
       u + "byte quantity must be non-negative, got -1"},
      {"decoding before the purge TTL",
       {{"purgeTTL", "later"}, {"policies", {{"p", 3}}}},
       u + "cannot unmarshal number into field \"policies\" of type object"},
      {"purge TTL before the default policy check",
       {{"purgeTTL", "later"}, {"defaultPolicy", "none"}},
       "failed to parse purge TTL: parsing \"later\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ReadConfig(c.settings);
    ASSERT_FALSE(cfg.has_value());
    // An exact comparison is needed here, because the setting named in the message is what tells
    // the two mistakes of a case apart.
    EXPECT_EQ(cfg.error().what(), c.error);
  }
}

// Null stands for "not given" everywhere, except that a null policy is an
// empty policy and a null rule a rule without any constraint.
TEST(TransferSettingsTest, NullValues) {
  // Explicit nulls at the top level must act like absent keys, which is why the result is compared
  // with the built-in policy.
  auto top = ReadConfig(json{{"purgeTTL", nullptr}, {"defaultPolicy", nullptr}, {"policies", nullptr}});
  ASSERT_TRUE(top.has_value()) << top.error().what();
  EXPECT_EQ(top->purgeTTL, 5min);
  EXPECT_EQ(top->activePolicy, "default");
  EXPECT_EQ(PolicyNames(*top), std::vector<std::string>{"default"});
  EXPECT_EQ(PolicyToJSON(top->Policies.at("default")), PolicyToJSON(BuiltInPolicy()));

  // A null policy still counts as given: the map is not empty, so the built-in policy is not
  // added, and "open" can be chosen as the default.
  auto empty = ReadConfig(json{{"defaultPolicy", "open"}, {"policies", {{"open", nullptr}}}});
  ASSERT_TRUE(empty.has_value()) << empty.error().what();
  EXPECT_EQ(PolicyNames(*empty), std::vector<std::string>{"open"});
  EXPECT_TRUE(empty->Policies.at("open").empty());

  // Covers null at three depths: the rule itself, its filter and constraints, and the single
  // settings inside them.
  auto rules = ReadConfig(json{{"policies",
                                {{"default",
                                  {{"bare", nullptr},
                                   {"nulls",
                                    {{"filter", nullptr},
                                     {"constraints",
                                      {{"concurrentTransfers", nullptr},
                                       {"bitrate", nullptr},
                                       {"bitrateMode", nullptr},
                                       {"window", nullptr},
                                       {"horizon", nullptr},
                                       {"defaultChunkBytes", nullptr}}}}},
                                   {"no-direction", {{"filter", {{"direction", nullptr}}}, {"constraints", nullptr}}}}}}}});
  ASSERT_TRUE(rules.has_value()) << rules.error().what();
  const auto& policy = rules->Policies.at("default");
  // Nulls are dropped on the way back, with one exception: a filter object whose direction is null
  // remains a filter and is written with an empty direction.
  EXPECT_EQ(PolicyToJSON(policy), (json{{"bare", {{"constraints", json::object()}}},
                                        {"nulls", {{"constraints", json::object()}}},
                                        {"no-direction", {{"filter", {{"direction", ""}}}, {"constraints", json::object()}}}}));
  // Checks the normalised fields, which the written form above does not show. The window is 0 here
  // because a rule keeps none of its own.
  for (const auto& [name, r] : policy) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.Constraints.concurrentTransfers, kUnlimited);
    EXPECT_EQ(r.Constraints.bitrate, kUnlimited);
    EXPECT_EQ(r.Constraints.window, 0s);
    EXPECT_EQ(r.Constraints.defaultChunkBytes, 0u);
  }
  // The rules hold a window of 0, so the 10 s come from the fallback in the merge.
  EXPECT_EQ(ComputeEffectiveLimits(policy, "download").window, 10s) << "no rule gives a window";
}

// The published document, whole: its defaults are those shown to an editor
// ("window" 10s, "concurrentTransfers" -1), not the ones the reader applies.
TEST(TransferSettingsTest, SchemaDocumentWhole) {
  const auto doc = json::parse(SettingsSchema()->Render());
  // Has no default, unlike the texts. The order of the two types matters, since JSON arrays are
  // compared element by element.
  const json quantity = {{"type", json::array({"integer", "string"})}};
  // The shape of a text setting declared without a schema default of its own, such as "horizon" or
  // "direction".
  const json text = {{"type", "string"}, {"default", ""}};
  const json constraints = {{"type", "object"},
                            {"properties",
                             {{"concurrentTransfers", {{"type", "integer"}, {"default", -1}}},
                              {"bitrate", quantity},
                              {"bitrateMode", text},
                              {"window", {{"type", "string"}, {"default", "10s"}}},
                              {"horizon", text},
                              {"defaultChunkBytes", quantity}}}};
  const json filter = {{"type", "object"}, {"properties", {{"direction", text}}}};
  const json rule = {{"type", "object"}, {"properties", {{"filter", filter}, {"constraints", constraints}}}};
  // Patterns take the place of properties at this level because the keys are names chosen by the
  // user.
  const json policy = {{"type", "object"}, {"patternProperties", {{".*", rule}}}};
  const json top = {{"purgeTTL", {{"type", "string"}, {"default", "5m0s"}}},
                    {"defaultPolicy", {{"type", "string"}, {"default", "default"}}},
                    {"policies", {{"type", "object"}, {"patternProperties", {{".*", policy}}}}}};
  const json want = {{"$id", "transfer-manager"},
                     {"$schema", "https://json-schema.org/draft-07/schema#"},
                     {"type", "object"},
                     {"properties", top}};
  // Compares the content, and on a mismatch prints the real document indented.
  EXPECT_EQ(doc, want) << doc.dump(2);
  // Stricter than the comparison of values: dump() writes the keys sorted and without blanks, and
  // Render() has to give the same bytes.
  EXPECT_EQ(SettingsSchema()->Render(), want.dump()) << "the published text, byte for byte";
}

}  // namespace
}  // namespace tarvo::kinds::transfer_manager
