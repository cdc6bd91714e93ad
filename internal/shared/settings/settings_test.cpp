/*
 * Exercises declarative settings specs: a record's fields are declared once, and that declaration
 * then drives decoding of JSON, problem reporting, log lines and a published JSON schema. Made-up
 * records and their specs come first in each section, followed by tests that feed documents
 * through Decode, DecodeOnto or ReadChecked and compare the resulting value, its ordered list of
 * problems and the captured log. The specs are function-local statics shared between tests, while
 * each decoding that inspects log output gets its own in-memory logger. Schema tests render the
 * same declarations and compare them as parsed JSON or, in one case, as exact text.
 */
#include "internal/shared/settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include "corelib-shared/logging/memory_output.h"

namespace tarvo::settings {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---------------------------------------------------------------- fixture:
// the settings of a made-up streaming kind, covering every value type.

struct Server {
  // None of the three texts has a declared default, so a value that is refused or missing leaves
  // an empty string in the element.
  std::string url;
  std::string user;
  std::string password;
};

// The member starts as false while the spec declares true. A decoded true for an absent setting
// therefore comes from the spec's default and not from the member initializer.
struct Tls {
  bool verify = false;
  std::string ca;
};

// backoff is kept in whole seconds. The spec's default of 5s is what a bad text such as "5
// parsecs" falls back to.
struct Pipeline {
  std::string command;
  std::chrono::seconds backoff{};
};

// The member types matter to the tests as well as the values: port is 16 bits wide, so 65535 is
// its upper limit without any declared range, and interval counts milliseconds, so a duration
// finer than 1ms cannot be stored.
struct Stream {
  std::string mode;
  std::string name;
  std::chrono::milliseconds interval{};
  std::int64_t depth = 0;
  std::uint16_t port = 0;
  double ratio = 0;
  bool enabled = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;
  Tls tls;
  std::vector<Server> servers;
  std::map<std::string, Pipeline> pipelines;
};

// url is required inside each server element, not in the stream itself. An element without it
// fails the whole decoding, yet a stream with no servers at all does not fail.
const Spec<Server>& ServerSpec() {
  static const Spec<Server> spec{
      String("url", &Server::url).Pattern("^(stun|turn)s?:").Required(),
      String("user", &Server::user).OnMissing(Policy::kSilent),
      String("password", &Server::password).OnMissing(Policy::kSilent),
  };
  return spec;
}

// Both settings are silent when missing, which still produces a problem in the result but no log
// line.
const Spec<Tls>& TlsSpec() {
  static const Spec<Tls> spec{
      Bool("verify", &Tls::verify).Default(true).OnMissing(Policy::kSilent),
      String("ca", &Tls::ca).OnMissing(Policy::kSilent),
  };
  return spec;
}

// command has a minimum length but is not required, so an empty command is reported without
// failing the decoding.
const Spec<Pipeline>& PipelineSpec() {
  static const Spec<Pipeline> spec{
      String("command", &Pipeline::command).MinLength(1),
      Duration("backoff", &Pipeline::backoff).Default(5s).OnMissing(Policy::kSilent),
  };
  return spec;
}

// The order of the declarations is the order in which problems are reported, and several tests
// compare that order or index into it, so inserting or moving a setting here changes their
// expectations. No setting at this level is required. Only depth and enabled change what happens
// to an invalid value: depth becomes zero, enabled takes its default without a log line.
const Spec<Stream>& StreamSpec() {
  static const Spec<Stream> spec{
      String("mode", &Stream::mode).Default("all").Enum({"all", "relay"}).Describe("which candidates to use"),
      String("name", &Stream::name).Default("cam").MinLength(2).MaxLength(8),
      Duration("interval", &Stream::interval).Default(1s).Min(10ms).Max(1min),
      Int("depth", &Stream::depth).Default(10).Range(0, 100).OnInvalid(Policy::kZero),
      Int("port", &Stream::port).Default(8080),
      Number("ratio", &Stream::ratio).Default(0.5).Range(0, 1),
      Bool("enabled", &Stream::enabled).Default(true).OnInvalid(Policy::kSilent),
      StringList("tags", &Stream::tags).Default({"a", "b"}),
      StringMap("env", &Stream::env).Default({{"LANG", "C"}}),
      Object("tls", &Stream::tls, TlsSpec()),
      ObjectList("servers", &Stream::servers, ServerSpec()),
      ObjectMap("pipelines", &Stream::pipelines, PipelineSpec()),
  };
  return spec;
}

// A document with every setting present and valid.
json Valid() {
  // Each scalar here differs from its declared default, for example 250ms against 1s and verify
  // false against true. That lets a test tell a value that was taken from one that was replaced.
  // Tests change a copy of this document one member at a time, so it has to stay free of problems.
  return json::parse(R"({
    "mode": "relay", "name": "front", "interval": "250ms", "depth": 7, "port": 9000,
    "ratio": 0.25, "enabled": false, "tags": ["x"], "env": {"A": "1"},
    "tls": {"verify": false, "ca": "/etc/ca.pem"},
    "servers": [{"url": "stun:a.example:3478", "user": "", "password": ""}, {"url": "turns:b.example", "user": "u", "password": "p"}],
    "pipelines": {"front": {"command": "videotestsrc", "backoff": "2s"}}
  })");
}

// A logger paired with the memory it writes to, so a test can decode with log and then read the
// lines back through out.
struct Logged {
  // Must be declared before log: members are initialized in declaration order, and the initializer
  // of log uses this pointer.
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // The trace level lets debug lines through, which the tests for unknown settings and for missing
  // values depend on.
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);

  // The lines of one level, parsed.
  std::vector<json> at(std::string_view level) const {
    // Every captured line has to be valid JSON, since json::parse throws otherwise. Lines keep the
    // order in which they were written, so callers may index the result.
    std::vector<json> r;
    for (const auto& line : out->lines()) {
      json j = json::parse(line);
      if (j["level"] == level) {
        r.push_back(std::move(j));
      }
    }
    return r;
  }
};

// Reduces problems to their paths in reported order, so one matcher can check both which settings
// had problems and their sequence.
std::vector<std::string> Paths(const std::vector<Problem>& problems) {
  std::vector<std::string> r;
  for (const auto& p : problems) {
    r.push_back(p.path);
  }
  return r;
}

// ---------------------------------------------------------------- decoding

TEST(SettingsDecode, ValidDocumentIsTakenWholeWithoutProblems) {
  Logged t;
  const auto d = StreamSpec().Decode(Valid(), t.log);
  EXPECT_THAT(d.problems, IsEmpty());
  EXPECT_FALSE(d.failed());
  EXPECT_TRUE(d.status().has_value());
  // Only warnings are checked here; the test says nothing about lines at other levels.
  EXPECT_THAT(t.at("warn"), IsEmpty());

  // The reference is into d, which lives to the end of the test.
  const Stream& s = d.value;
  EXPECT_EQ(s.mode, "relay");
  EXPECT_EQ(s.name, "front");
  EXPECT_EQ(s.interval, 250ms);
  EXPECT_EQ(s.depth, 7);
  EXPECT_EQ(s.port, 9000);
  EXPECT_DOUBLE_EQ(s.ratio, 0.25);
  EXPECT_FALSE(s.enabled);
  EXPECT_THAT(s.tags, ElementsAre("x"));
  EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_FALSE(s.tls.verify);
  EXPECT_EQ(s.tls.ca, "/etc/ca.pem");
  // A fatal check, because the lines below index into the vector and would read past its end if an
  // element were lost.
  ASSERT_EQ(s.servers.size(), 2u);
  EXPECT_EQ(s.servers[0].url, "stun:a.example:3478");
  EXPECT_EQ(s.servers[0].user, "");
  EXPECT_EQ(s.servers[1].password, "p");
  ASSERT_EQ(s.pipelines.count("front"), 1u);
  EXPECT_EQ(s.pipelines.at("front").command, "videotestsrc");
  EXPECT_EQ(s.pipelines.at("front").backoff, 2s);
}

TEST(SettingsDecode, EmptyObjectGivesDefaultsAndReportsEachMissingSetting) {
  // An empty object and a JSON null must give the same result: no settings, with a problem for
  // each one. This differs from an array or a text as the document, which gives a single problem
  // for the whole.
  for (const json& doc : {json::object(), json(nullptr)}) {
    Logged t;
    const auto d = StreamSpec().Decode(doc, t.log);
    const Stream& s = d.value;
    EXPECT_EQ(s.mode, "all");
    EXPECT_EQ(s.name, "cam");
    EXPECT_EQ(s.interval, 1s);
    EXPECT_EQ(s.depth, 10);  // kZero is for unusable values; a missing one takes the default
    EXPECT_EQ(s.port, 8080);
    EXPECT_DOUBLE_EQ(s.ratio, 0.5);
    EXPECT_TRUE(s.enabled);
    EXPECT_THAT(s.tags, ElementsAre("a", "b"));
    EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"LANG", "C"}}));
    EXPECT_TRUE(s.tls.verify);  // the nested record's own default
    EXPECT_THAT(s.servers, IsEmpty());
    EXPECT_THAT(s.pipelines, IsEmpty());

    // A missing nested record is one problem at "tls". Its own settings are not listed as
    // "tls.verify" or "tls.ca", although their defaults are applied.
    EXPECT_THAT(Paths(d.problems), ElementsAre("mode", "name", "interval", "depth", "port", "ratio", "enabled", "tags",
                                               "env", "tls", "servers", "pipelines"));
    for (const auto& p : d.problems) {
      EXPECT_TRUE(p.missing) << p.path;
      EXPECT_EQ(p.reason, "missing") << p.path;
    }
    // The counts agree because none of the top-level settings is silent when missing. The kSilent
    // of enabled covers invalid values only, so its absence is warned about like the rest.
    EXPECT_EQ(t.at("warn").size(), d.problems.size());
    EXPECT_FALSE(d.failed());
  }
}

TEST(SettingsDecode, NullSettingsPointerReadsAsEmptyObject) {
  // A null pointer to the settings, as opposed to a pointer to a JSON null; a later test covers
  // both for ReadChecked.
  const std::shared_ptr<const json> none;
  const auto d = TlsSpec().Decode(none);
  EXPECT_TRUE(d.value.verify);
  // The fields of each expected problem are path, reason, policy and missing. The policy recorded
  // is the one that applied, so silent problems can still be seen by the caller.
  EXPECT_THAT(d.problems, ElementsAre(Problem{"verify", "missing", Policy::kSilent, true},
                                      Problem{"ca", "missing", Policy::kSilent, true}));
}

// One setting replaced in the valid document: what the setting becomes and
// the problem reported for it.
struct Case {
  // Also becomes part of the generated test name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  std::string name;
  // May point to a member that does not exist yet, such as "/env/B", which is then added to the
  // document.
  std::string pointer;  // JSON pointer of the member to replace
  json value;
  std::string path;     // "" when no problem is expected
  std::string reason;   // a part of the reason
  // Runs for accepted and refused values alike. It receives the whole record, so it can also check
  // that neighbouring settings kept their values.
  std::function<bool(const Stream&)> check;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name for the
// parameter, where a type holding a std::function would otherwise be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SettingsInvalidValue : public ::testing::TestWithParam<Case> {};

TEST_P(SettingsInvalidValue, IsReplacedAndReported) {
  const Case& c = GetParam();
  // A fresh copy for each case, so that exactly one member differs from a valid document and
  // exactly one problem can be expected.
  json doc = Valid();
  // Indexing by JSON pointer replaces an existing member or array element and creates a missing
  // object member. "/pipelines/back" therefore adds a second pipeline beside "front", which is how
  // one bad member is shown to spoil the whole map.
  doc[json::json_pointer(c.pointer)] = c.value;
  Logged t;
  const auto d = StreamSpec().Decode(doc, t.log);
  // Checked before the early return, so cases without an expected problem also have their
  // resulting value verified.
  EXPECT_TRUE(c.check(d.value)) << "value after decoding";
  if (c.path.empty()) {
    EXPECT_THAT(d.problems, IsEmpty());
    return;
  }
  // Fatal, since problems[0] is read next. The message lists the paths found, which shows which
  // other setting was reported when the count is wrong.
  ASSERT_EQ(d.problems.size(), 1u) << ::testing::PrintToString(Paths(d.problems));
  EXPECT_EQ(d.problems[0].path, c.path);
  EXPECT_THAT(d.problems[0].reason, HasSubstr(c.reason));
  // In this table only a JSON null counts as missing; each other bad value is present but
  // unusable.
  EXPECT_EQ(d.problems[0].missing, c.value.is_null());
}

// Limits are mostly probed just past the edge: depth 101 against a maximum of 100, and nine
// letters against a length of 8. Eight two-byte characters pass the same length limit although the
// string holds 16 bytes. A bare integer is a duration in nanoseconds, so 20'000'000 reads as 20ms,
// while 1500us is 1.5ms and does not fit a millisecond member. A zero or negative duration gives
// the default without any problem, even though it lies below the minimum of 10ms.
const std::vector<Case> kCases = {
    // strings: type, enum, length (in code points), pattern of a nested setting
    {"ModeNumber", "/mode", 3, "mode", "expected a string, got a number", [](auto& s) { return s.mode == "all"; }},
    {"ModeNotAllowed", "/mode", "none", "mode", "not one of all, relay", [](auto& s) { return s.mode == "all"; }},
    {"NameTooShort", "/name", "a", "name", "shorter than 2", [](auto& s) { return s.name == "cam"; }},
    {"NameTooLong", "/name", "abcdefghi", "name", "longer than 8", [](auto& s) { return s.name == "cam"; }},
    {"NameEightCodePoints", "/name", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "", "",
     [](auto& s) { return s.name.size() == 16; }},
    {"NameNull", "/name", nullptr, "name", "missing", [](auto& s) { return s.name == "cam"; }},
    // durations
    {"IntervalBadText", "/interval", "soon", "interval", "not a duration text",
     [](auto& s) { return s.interval == 1s; }},
    {"IntervalBoolean", "/interval", true, "interval", "got a boolean", [](auto& s) { return s.interval == 1s; }},
    {"IntervalBelowMin", "/interval", "5ms", "interval", "below the minimum 10ms",
     [](auto& s) { return s.interval == 1s; }},
    {"IntervalAboveMax", "/interval", "2m", "interval", "above the maximum 1m0s",
     [](auto& s) { return s.interval == 1s; }},
    {"IntervalFinerThanMember", "/interval", "1500us", "interval", "finer than the setting's unit 1ms",
     [](auto& s) { return s.interval == 1s; }},
    {"IntervalZeroMeansDefault", "/interval", "0s", "", "", [](auto& s) { return s.interval == 1s; }},
    {"IntervalNegativeMeansDefault", "/interval", "-3s", "", "", [](auto& s) { return s.interval == 1s; }},
    {"IntervalNanoseconds", "/interval", 20'000'000, "", "", [](auto& s) { return s.interval == 20ms; }},
    {"IntervalFractionalNanoseconds", "/interval", 1.5, "interval", "got a fraction",
     [](auto& s) { return s.interval == 1s; }},
    // integers: kZero policy, whole floats, the member type's range
    {"DepthAboveMax", "/depth", 101, "depth", "above the maximum 100", [](auto& s) { return s.depth == 0; }},
    {"DepthBelowMin", "/depth", -1, "depth", "below the minimum 0", [](auto& s) { return s.depth == 0; }},
    {"DepthString", "/depth", "7", "depth", "expected an integer, got a string", [](auto& s) { return s.depth == 0; }},
    {"DepthWholeFloat", "/depth", 42.0, "", "", [](auto& s) { return s.depth == 42; }},
    {"DepthFraction", "/depth", 4.5, "depth", "got a fraction", [](auto& s) { return s.depth == 0; }},
    {"DepthHuge", "/depth", std::numeric_limits<std::uint64_t>::max(), "depth", "above the maximum 100",
     [](auto& s) { return s.depth == 0; }},
    {"PortAboveType", "/port", 70000, "port", "above the maximum 65535", [](auto& s) { return s.port == 8080; }},
    {"PortNegative", "/port", -1, "port", "below the minimum 0", [](auto& s) { return s.port == 8080; }},
    {"PortHugeFloat", "/port", 1e300, "port", "above the maximum 65535", [](auto& s) { return s.port == 8080; }},
    // numbers and booleans
    {"RatioAboveMax", "/ratio", 1.5, "ratio", "above the maximum 1", [](auto& s) { return s.ratio == 0.5; }},
    {"RatioInteger", "/ratio", 1, "", "", [](auto& s) { return s.ratio == 1.0; }},
    {"EnabledString", "/enabled", "false", "enabled", "expected a boolean", [](auto& s) { return s.enabled; }},
    // lists and maps: one bad element makes the whole value unusable
    {"TagsElementNumber", "/tags", json::array({"x", 1}), "tags", "element 1: expected a string",
     [](auto& s) { return s.tags == std::vector<std::string>{"a", "b"}; }},
    {"TagsString", "/tags", "x", "tags", "expected an array of strings",
     [](auto& s) { return s.tags == std::vector<std::string>{"a", "b"}; }},
    {"TagsEmptyIsAValue", "/tags", json::array(), "", "", [](auto& s) { return s.tags.empty(); }},
    {"EnvMemberNumber", "/env/B", 2, "env", "member B: expected a string",
     [](auto& s) { return s.env == std::map<std::string, std::string>{{"LANG", "C"}}; }},
    // nested records report at their own paths
    {"TlsArray", "/tls", json::array(), "tls", "expected an object, got an array",
     [](auto& s) { return s.tls.verify && s.tls.ca.empty(); }},
    {"TlsVerifyWrong", "/tls/verify", "yes", "tls.verify", "expected a boolean",
     [](auto& s) { return s.tls.verify && s.tls.ca == "/etc/ca.pem"; }},
    {"ServerElementNotObject", "/servers/1", "stun:x", "servers", "element 1: expected an object",
     [](auto& s) { return s.servers.empty(); }},
    {"ServerUrlWrongType", "/servers/1/url", 5, "servers[1].url", "expected a string",
     [](auto& s) { return s.servers.size() == 2 && s.servers[1].url.empty() && s.servers[1].user == "u"; }},
    {"ServerUrlPattern", "/servers/0/url", "http://x", "servers[0].url", "does not match the pattern",
     [](auto& s) { return s.servers.size() == 2 && s.servers[0].url.empty(); }},
    {"PipelineBackoffBad", "/pipelines/front/backoff", "5 parsecs", "pipelines.front.backoff", "not a duration",
     [](auto& s) { return s.pipelines.at("front").backoff == 5s; }},
    {"PipelineNotObject", "/pipelines/back", 1, "pipelines", "member back: expected an object",
     [](auto& s) { return s.pipelines.empty(); }},
};

// The last argument names each instance after its case in place of a running index, so a single
// row can be selected with a test filter and adding a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Table, SettingsInvalidValue, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(SettingsDecode, EveryProblemIsCollectedAndLoggedWithItsSetting) {
  // The five changes below hit five different outcomes at once: a default with a warning, a zero,
  // a silent default, a missing required value and a length violation in a nested record.
  json doc = Valid();
  doc["mode"] = 1;
  doc["depth"] = 1000;
  doc["enabled"] = "no";  // kSilent: returned, not logged
  // A null counts as missing here, and since url is required this is the one change that makes the
  // decoding fail.
  doc["servers"][0]["url"] = nullptr;
  doc["pipelines"]["front"]["command"] = "";
  Logged t;
  const auto d = StreamSpec().Decode(doc, t.log);

  // Nested problems appear at the place of their parent setting in the declaration order, with a
  // list index in brackets and a map member after a dot.
  EXPECT_THAT(Paths(d.problems), ElementsAre("mode", "depth", "enabled", "servers[0].url", "pipelines.front.command"));
  const auto warns = t.at("warn");
  // Five problems but four warnings, because the one for enabled is silent. The indexes below skip
  // it for that reason.
  ASSERT_EQ(warns.size(), 4u);
  EXPECT_EQ(warns[0]["setting"], "mode");
  EXPECT_EQ(warns[0]["msg"], "invalid setting, using its default");
  EXPECT_EQ(warns[0]["reason"], "expected a string, got a number");
  EXPECT_EQ(warns[1]["setting"], "depth");
  // The message follows the policy: depth is declared with kZero for invalid values, so its line
  // speaks of zero where the line for mode speaks of its default.
  EXPECT_EQ(warns[1]["msg"], "invalid setting, using zero");
  EXPECT_EQ(warns[2]["setting"], "servers[0].url");
  EXPECT_EQ(warns[2]["msg"], "required setting missing");
  EXPECT_EQ(warns[3]["setting"], "pipelines.front.command");

  // The required url of a nested record fails the whole decoding.
  EXPECT_TRUE(d.failed());
  ASSERT_FALSE(d.status().has_value());
  // The text names the required problem alone. The four other problems stay in d.problems and do
  // not enter the error.
  EXPECT_EQ(d.status().error().what(), "failed to read settings: servers[0].url: missing");
}

TEST(SettingsDecode, ValuesNeverReachTheLog) {
  json doc = Valid();
  // The wrong type is deliberate: the text sits inside an array, so a reason that quoted or dumped
  // the offending value would expose it in the log.
  doc["servers"][1]["password"] = json::array({"hunter2-secret"});
  // This one has the right type but is no duration, which covers the second way a value could
  // leak, through the message of a failed parse.
  doc["interval"] = "hunter3-secret";
  Logged t;
  const auto d = StreamSpec().Decode(doc, t.log);
  EXPECT_EQ(d.problems.size(), 2u);
  EXPECT_EQ(d.value.servers.at(1).password, "");  // replaced, not let through
  // Scans the raw lines of all levels, not just warnings, so that a debug line or an unexpected
  // field is caught too.
  for (const auto& line : t.out->lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));
  }
}

TEST(SettingsDecode, UnknownMembersAreLeftOutWithADebugLine) {
  json doc = Valid();
  // A near miss of the declared "name". It must neither be matched to that setting nor change its
  // value, which is checked below.
  doc["name2"] = "x";
  doc["tls"]["extra"] = true;
  Logged t;
  const auto d = StreamSpec().Decode(doc, t.log);
  EXPECT_THAT(d.problems, IsEmpty());
  EXPECT_EQ(d.value.name, "front");
  std::vector<std::string> unknown;
  for (const auto& line : t.at("debug")) {
    EXPECT_EQ(line["msg"], "unknown setting ignored");
    unknown.push_back(line["setting"]);
  }
  // The nested record's unknown member is logged while tls is being decoded, and the top-level one
  // comes after it, although "name2" was added to the document first.
  EXPECT_THAT(unknown, ElementsAre("tls.extra", "name2"));
  EXPECT_THAT(t.at("warn"), IsEmpty());
}

TEST(SettingsDecode, NonObjectSettingsGiveDefaultsAndOneProblem) {
  // An array, a text and a number stand for the document itself. The record falls back to its
  // defaults as a whole, so there is one problem with an empty path and one warning, not one for
  // each setting.
  for (const json& doc : {json::array({1}), json("x"), json(3)}) {
    Logged t;
    const auto d = StreamSpec().Decode(doc, t.log);
    EXPECT_EQ(d.value.name, "cam");
    EXPECT_EQ(d.value.interval, 1s);
    EXPECT_THAT(d.value.tags, ElementsAre("a", "b"));
    ASSERT_EQ(d.problems.size(), 1u);
    EXPECT_EQ(d.problems[0].path, "");
    EXPECT_THAT(d.problems[0].reason, HasSubstr("expected an object"));
    // No failure, because StreamSpec requires nothing at its top level. LoginSpec, which has a
    // required token, does fail on the same kind of document.
    EXPECT_FALSE(d.failed());
    EXPECT_EQ(t.at("warn").size(), 1u);
  }
}

// The smallest record with one required and one optional setting; the tests of failures and exact
// schema text are built on it.
struct Login {
  std::string token;
  std::int32_t retries = 0;
};

// retries separates two fallbacks that are usually the same: missing gives 0 through kZero, while
// an invalid value gives the declared default of 3. The range of the 32-bit member applies without
// being declared.
const Spec<Login>& LoginSpec() {
  static const Spec<Login> spec{
      String("token", &Login::token).MinLength(1).Required(),
      Int("retries", &Login::retries).Default(3).OnMissing(Policy::kZero),
  };
  return spec;
}

TEST(SettingsDecode, PoliciesDecideTheValueAndTheOutcome) {
  // One document with the record and outcome expected from it. Both fallbacks for retries, 0 and
  // 3, differ from the valid value 5, so the number alone shows which path was taken.
  struct PolicyCase {
    json doc;
    std::string token;
    std::int32_t retries;
    bool failed;
  };
  // The array row expects retries of 3, not 0: when the document is no object the record takes its
  // defaults whole, and the policy for a missing value is not applied setting by setting. In the
  // last row 3'000'000'000 exceeds 2147483647, so it is invalid and not missing, which also leads
  // to 3.
  const std::vector<PolicyCase> cases = {
      {json{{"token", "t"}, {"retries", 5}}, "t", 5, false},
      {json{{"token", "t"}}, "t", 0, false},               // kZero on missing
      {json{{"retries", 5}}, "", 5, true},                 // required and missing
      {json{{"token", ""}, {"retries", 5}}, "", 5, true},  // required and unusable
      {json::array(), "", 3, true},                        // not an object: the required token is missing
      {json{{"token", "t"}, {"retries", 3'000'000'000LL}}, "t", 3, false},  // beyond int32: the default
  };
  // status() and failed() are checked together so that the two ways to ask for the outcome cannot
  // drift apart.
  for (const auto& c : cases) {
    const auto d = LoginSpec().Decode(c.doc);
    EXPECT_EQ(d.value.token, c.token) << c.doc;
    EXPECT_EQ(d.value.retries, c.retries) << c.doc;
    EXPECT_EQ(d.failed(), c.failed) << c.doc;
    EXPECT_EQ(d.status().has_value(), !c.failed) << c.doc;
  }
}

// The form for settings that can be refused: anything but an object is no
// settings at all, so the required token is missing; a refusal carries every
// required problem, and a kind's own text replaces the default one.
TEST(SettingsReadChecked, RefusesSettingsWithoutARequiredValue) {
  // FailWith yields a declaration of its own and leaves the shared static spec unchanged, which
  // the end of the test verifies. The function receives all problems of the decoding, not just the
  // required ones; this is why "[retries missing]" can appear in its text.
  const auto own = LoginSpec().FailWith([](const std::vector<Problem>& problems) {
    std::string text = "bad login";
    for (const auto& p : problems) {
      text += " [" + p.path + (p.missing ? " missing" : " unusable") + "]";
    }
    return Error(text);
  });
  struct Case {
    // May itself be null, which stands for having no settings at all.
    std::shared_ptr<const json> doc;
    // Compared as a prefix, because the rest of the reason for an unusable token is not fixed
    // here.
    std::string want;      // "" for success
    std::string want_own;  // with the kind's own text
  };
  // Wraps a JSON value in the shared pointer that ReadChecked takes. doc(nullptr) makes a valid
  // pointer to a JSON null, whereas the last row passes a null pointer; both must be refused
  // alike.
  const auto doc = [](json j) { return std::make_shared<const json>(std::move(j)); };
  // The second row succeeds although retries is missing, since only a required problem refuses.
  // The array row lists both settings as missing, where Decode would report one problem with an
  // empty path: ReadChecked treats a non-object as empty settings.
  const std::vector<Case> cases = {
      {doc({{"token", "t"}, {"retries", 5}}), "", ""},
      {doc({{"token", "t"}}), "", ""},
      {doc({{"retries", 5}}), "failed to read settings: token: missing", "bad login [token missing]"},
      {doc({{"token", ""}}), "failed to read settings: token: ", "bad login [token unusable] [retries missing]"},
      {doc(json::array()), "failed to read settings: token: missing", "bad login [token missing] [retries missing]"},
      {doc(nullptr), "failed to read settings: token: missing", "bad login [token missing] [retries missing]"},
      {nullptr, "failed to read settings: token: missing", "bad login [token missing] [retries missing]"},
  };
  for (const auto& c : cases) {
    // The pointer is tested first because the last row has no document to dump.
    const std::string name = c.doc ? c.doc->dump() : "no settings";
    const auto read = LoginSpec().ReadChecked(c.doc);
    const auto read_own = own.ReadChecked(c.doc);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      ASSERT_TRUE(read.has_value()) << name << ": " << read.error().what();
      ASSERT_TRUE(read_own.has_value()) << name;
      EXPECT_EQ(read->token, "t") << name;
      EXPECT_EQ(read_own->token, "t") << name;
      continue;
    }
    ASSERT_FALSE(read.has_value()) << name;
    // rfind with position 0 matches only at the start of the string, so a result of 0 means that
    // the error begins with the wanted text.
    EXPECT_EQ(read.error().what().rfind(c.want, 0), 0u) << name << ": " << read.error().what();
    ASSERT_FALSE(read_own.has_value()) << name;
    EXPECT_EQ(read_own.error().what(), c.want_own) << name;
  }
  // The declaration it was made from keeps the default text.
  EXPECT_EQ(LoginSpec().Failure({{"token", "missing", Policy::kRequired, true}}).error().what(),
            "failed to read settings: token: missing");
  EXPECT_TRUE(own.Failure({{"retries", "missing", Policy::kZero, true}}).has_value())
      << "no required problem, no failure";
}

TEST(SettingsDecode, PatternThatDoesNotCompileLetsNoValueThrough) {
  struct R {
    std::string s;
  };
  static const Spec<R> spec{String("s", &R::s).Default("d").Pattern("(unclosed")};
  // The value is the same text as the broken pattern, so even a literal comparison would accept
  // it. It is refused regardless and the default takes its place.
  const auto d = spec.Decode(json{{"s", "(unclosed"}});
  EXPECT_EQ(d.value.s, "d");
  ASSERT_EQ(d.problems.size(), 1u);
  EXPECT_EQ(d.problems[0].reason, "the setting's pattern does not compile");
}

TEST(SettingsDecode, DefaultsMatchADecodedEmptyDocument) {
  // Defaults must agree with what decoding an empty document yields, nested records included. The
  // guarantee depends on the policies: it holds for these settings because none of them turns a
  // missing value into zero.
  const Stream a = StreamSpec().Defaults();
  const Stream b = StreamSpec().Decode(json::object()).value;
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.interval, b.interval);
  EXPECT_EQ(a.depth, b.depth);
  EXPECT_EQ(a.tags, b.tags);
  EXPECT_EQ(a.tls.verify, b.tls.verify);
}

// ---------------------------------------------------------------- the policies
// a kind's own reading needs: lenient lists, null as a value, its own log
// lines, and the kind of value each problem was given.

struct Box {
  // The same record serves as a list element and as a map member in Fleet, so both containers are
  // tested with one element spec.
  std::string image;
  bool autostart = false;
};

// One member for each lenient container, list and map, of records and of texts, plus two scalars
// that write their own log lines.
struct Fleet {
  std::vector<Box> boxes;
  std::vector<std::string> ports;
  std::map<std::string, std::string> labels;
  std::map<std::string, Box> named;
  std::string host;
  std::int64_t level = 0;
};

// Both settings are silent when missing, so a partly filled box adds no warnings to those that the
// lenient tests count.
const Spec<Box>& BoxSpec() {
  static const Spec<Box> spec{
      String("image", &Box::image).OnMissing(Policy::kSilent),
      Bool("autostart", &Box::autostart).OnMissing(Policy::kSilent),
  };
  return spec;
}

// Lenient drops a bad element in place of refusing the whole container, and the dropped element
// follows the container's OnInvalid policy: silent for boxes, a warning for the other three. In a
// log text the third value names the field that carries the offending value, and an empty name
// writes no such field. The settings other than level are silent when missing, which lets a test
// expect exactly one line for each document.
const Spec<Fleet>& FleetSpec() {
  static const Spec<Fleet> spec{
      ObjectList("boxes", &Fleet::boxes, BoxSpec()).Lenient().OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent),
      StringList("ports", &Fleet::ports).Lenient().OnMissing(Policy::kSilent),
      StringMap("labels", &Fleet::labels).Lenient().OnMissing(Policy::kSilent),
      ObjectMap("named", &Fleet::named, BoxSpec()).Lenient().OnMissing(Policy::kSilent),
      String("host", &Fleet::host)
          .Default("local")
          .NullIsAValue()
          .OnMissing(Policy::kSilent)
          .LogInvalid({logging::Severity::kError, "invalid host", "host"}),
      Int("level", &Fleet::level)
          .Default(2)
          .Range(0, 5)
          .LogMissing({logging::Severity::kDebug, "no level given", ""})
          .LogInvalid({logging::Severity::kInfo, "bad level", "given"}),
  };
  return spec;
}

// A section whose defaults are known only at run time (names made from the
// device's), each rejected value logged in the section's own words with the
// value kept.
struct Names {
  // dock, aircraft and enabled get no declared default in the spec, so a plain Decode falls back
  // to an empty text or false, while DecodeOnto keeps what the given record holds.
  std::string dock;
  std::string aircraft;
  bool enabled = false;
  double height = 0;
  std::string plain;
};

// LogRejected sets one line for both a missing and an invalid value, where LogMissing and
// LogInvalid set them separately. LogKept names a field for the value the record ends up with, so
// it shows the fallback and not the rejected input. height combines a declared default with kZero,
// which tells the fallback for invalid values apart from the one for missing values.
const Spec<Names>& NamesSpec() {
  static const Spec<Names> spec{
      String("dockName", &Names::dock)
          .MinLength(1)
          .LogRejected({logging::Severity::kInfo, "invalid/missing 'dockName'; using default", ""})
          .LogKept("dockName"),
      String("aircraftName", &Names::aircraft)
          .LogInvalid({logging::Severity::kInfo, "bad 'aircraftName'", "given"})
          .LogKept("kept")
          .OnMissing(Policy::kSilent),
      Bool("enabled", &Names::enabled)
          .LogMissing({logging::Severity::kInfo, "no 'enabled'", ""})
          .LogInvalid({logging::Severity::kInfo, "no 'enabled'", ""})
          .LogKept("enabled"),
      Number("height", &Names::height)
          .Default(5)
          .OnInvalid(Policy::kZero)
          .LogInvalid({logging::Severity::kInfo, "bad 'height'", ""})
          .LogKept("height"),
      String("plain", &Names::plain).Default("declared").OnMissing(Policy::kSilent),
  };
  return spec;
}

TEST(SettingsDecodeOnto, RejectedValuesKeepTheRecordsAndTheOwnLinesShowThem) {
  // Each value differs from what the spec or the type would supply, such as 7 against the declared
  // 5 and "mine" against "declared", so keeping the record's value cannot be confused with
  // applying a default.
  const Names start{.dock = "robot-1", .aircraft = "robot-1 aircraft", .enabled = true, .height = 7, .plain = "mine"};
  Logged t;
  // dockName is present but too short, aircraftName and height have the wrong type, enabled and
  // plain are absent, and extra is unknown. The invalid height becomes 0 through kZero even though
  // the record held 7.
  const auto d = NamesSpec().DecodeOnto(
      json::parse(R"({"dockName": "", "aircraftName": 4, "height": "tall", "extra": 1})"), start, t.log);
  EXPECT_EQ(d.value.dock, "robot-1");
  EXPECT_EQ(d.value.aircraft, "robot-1 aircraft");
  EXPECT_TRUE(d.value.enabled);
  EXPECT_EQ(d.value.height, 0) << "kZero still zeroes";
  EXPECT_EQ(d.value.plain, "mine") << "a missing value keeps the record's, not the declared default";
  // Silent and logged problems are listed together in declaration order. The unknown member extra
  // is not a problem and does not appear.
  EXPECT_THAT(Paths(d.problems), ElementsAre("dockName", "aircraftName", "enabled", "height", "plain"));
  const auto lines = t.at("info");
  // Five problems give four info lines, since plain is silent when missing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["msg"], "invalid/missing 'dockName'; using default");
  EXPECT_EQ(lines[0]["dockName"], "robot-1");
  EXPECT_EQ(lines[1]["msg"], "bad 'aircraftName'");
  EXPECT_EQ(lines[1]["given"], 4) << "the value given and the value kept, each in its field";
  EXPECT_EQ(lines[1]["kept"], "robot-1 aircraft");
  EXPECT_EQ(lines[2]["msg"], "no 'enabled'");
  EXPECT_EQ(lines[2]["enabled"], true);
  // The kept value is logged after the policy was applied, so the field shows 0 and not the 7 from
  // the starting record.
  EXPECT_EQ(lines[3]["height"], 0.0);
  EXPECT_TRUE(t.at("warn").empty());

  // Decode keeps its declared defaults and shows them in the same fields.
  Logged plain;
  // Only enabled is given, with the wrong type; the other four settings are missing.
  const auto declared = NamesSpec().Decode(json::parse(R"({"enabled": "yes"})"), plain.log);
  EXPECT_FALSE(declared.value.enabled);
  EXPECT_EQ(declared.value.plain, "declared");
  EXPECT_EQ(declared.value.height, 5);
  ASSERT_FALSE(plain.at("info").empty());
  EXPECT_EQ(plain.at("info")[0]["msg"], "invalid/missing 'dockName'; using default") << "missing, the same line";
  // Index 1, not 2: the missing aircraftName between dockName and enabled is silent and writes no
  // line.
  EXPECT_EQ(plain.at("info")[1]["enabled"], false);

  // A section that is no object keeps the whole record.
  const auto whole = NamesSpec().DecodeOnto(json::array(), start);
  EXPECT_EQ(whole.value.dock, "robot-1");
  EXPECT_EQ(whole.value.height, 7);
  ASSERT_EQ(whole.problems.size(), 1u);
  EXPECT_EQ(whole.problems[0].path, "");
}

// A model name that must parse: a text that does not is said in a line of
// its own with the text and why, any other value in the line of a value of
// the wrong type; the missing one keeps its own line.
struct Hint {
  // Starts empty, so the "unknown" seen in the tests can come only from the declared default.
  std::string model;
};

// Value hands the JSON to a reader function that either fills out and returns nothing, or returns
// the reason for refusing. LogInvalidWhen overrides the LogInvalid line for one kind of value,
// here a text, and its last argument names the field for the reader's reason.
const Spec<Hint>& HintSpec() {
  static const Spec<Hint> spec{
      Value<Hint, std::string>("model", &Hint::model,
                               [](const json& v, std::string& out) -> std::optional<std::string> {
                                 // Has to come before the calls to get<std::string>, which throw
                                 // for a value that is not a text.
                                 if (!v.is_string()) {
                                   return "not a text";
                                 }
                                 if (v.get<std::string>() != "m3" && v.get<std::string>() != "m4") {
                                   return "unknown model " + v.get<std::string>();
                                 }
                                 out = v.get<std::string>();
                                 return std::nullopt;
                               })
          .Default("unknown")
          .LogMissing({logging::Severity::kInfo, "no model", ""})
          .LogInvalid({logging::Severity::kInfo, "model of the wrong type", ""})
          .LogInvalidWhen(ValueKind::kString, {logging::Severity::kWarn, "model does not parse", "model"}, "err"),
  };
  return spec;
}

// Walks one setting through its three possible lines and finally through an accepted value that
// writes none.
TEST(SettingsOwnLines, AnUnusableValueOfOneKindHasALineOfItsOwnWithTheReason) {
  struct Case {
    const char* settings;
    const char* level;
    const char* msg;
    const char* given;   // the "model" field, or null
    const char* reason;  // the "err" field, or null
  };
  // "x1" has the right type but is refused by the reader, so it takes the line for texts with
  // value and reason. The number 3 takes the general line for invalid values, which names no
  // field. A null counts as missing, exactly like an absent member.
  for (const Case& c : {
           Case{R"({"model": "x1"})", "warn", "model does not parse", "x1", "unknown model x1"},
           Case{R"({"model": 3})", "info", "model of the wrong type", nullptr, nullptr},
           Case{R"({"model": null})", "info", "no model", nullptr, nullptr},
           Case{R"({})", "info", "no model", nullptr, nullptr},
       }) {
    SCOPED_TRACE(c.settings);
    Logged t;
    const auto d = HintSpec().Decode(json::parse(c.settings), t.log);
    EXPECT_EQ(d.value.model, "unknown");
    // Exactly one line means that the special line replaces the general one and is not written in
    // addition to it.
    ASSERT_EQ(t.out->lines().size(), 1u);
    const json line = json::parse(t.out->lines()[0]);
    EXPECT_EQ(line["level"], c.level);
    EXPECT_EQ(line["msg"], c.msg);
    // Presence is compared in both directions, so a field that should be left out is caught as
    // well as one that is missing.
    EXPECT_EQ(line.contains("model"), c.given != nullptr);
    if (c.given != nullptr) {
      EXPECT_EQ(line["model"], c.given);
    }
    EXPECT_EQ(line.contains("err"), c.reason != nullptr);
    if (c.reason != nullptr) {
      EXPECT_EQ(line["err"], c.reason);
    }
  }
  Logged t;
  EXPECT_EQ(HintSpec().Decode(json::parse(R"({"model": "m4"})"), t.log).value.model, "m4");
  EXPECT_TRUE(t.out->lines().empty());
}

TEST(SettingsLenient, ElementsOfTheWrongTypeAreLeftOutOneByOne) {
  Logged t;
  // Each container holds good and bad elements side by side. The box with only an image shows that
  // an incomplete record is kept, as opposed to an element that is no record at all.
  const auto d = FleetSpec().Decode(json::parse(R"({
    "boxes": [{"image": "a", "autostart": true}, "b", 3, {"image": "c"}],
    "ports": ["80", 443, "8080"],
    "labels": {"x": "1", "y": 2},
    "named": {"one": {"image": "d"}, "two": []},
    "level": 1
  })"), t.log);
  // Four elements went in and two remain. The survivors close up, so the box at source index 3 is
  // found at index 1.
  ASSERT_EQ(d.value.boxes.size(), 2u);
  EXPECT_EQ(d.value.boxes[0].image, "a");
  EXPECT_TRUE(d.value.boxes[0].autostart);
  EXPECT_EQ(d.value.boxes[1].image, "c");
  EXPECT_FALSE(d.value.boxes[1].autostart);
  EXPECT_THAT(d.value.ports, ElementsAre("80", "8080"));
  EXPECT_EQ(d.value.labels, (std::map<std::string, std::string>{{"x", "1"}}));
  ASSERT_EQ(d.value.named.size(), 1u);
  EXPECT_EQ(d.value.named.at("one").image, "d");

  // Each left-out element is a problem at its own path under the setting's
  // OnInvalid policy: kSilent for "boxes", kWarn for the others.
  std::vector<std::string> paths;
  // Missing settings, such as host and the autostart of the last box, are problems too and are
  // filtered out to leave the dropped elements.
  for (const auto& p : d.problems) {
    if (!p.missing) {
      paths.push_back(p.path);
      EXPECT_EQ(p.policy, p.path.starts_with("boxes") ? Policy::kSilent : Policy::kWarn) << p.path;
    }
  }
  // The indexes are positions in the document, not in the decoded list: "b" and 3 stood at 1 and
  // 2.
  EXPECT_THAT(paths, ElementsAre("boxes[1]", "boxes[2]", "ports[1]", "labels.y", "named.two"));
  std::vector<std::string> warned;
  for (const auto& line : t.at("warn")) {
    warned.push_back(line["setting"]);
  }
  EXPECT_THAT(warned, ElementsAre("ports[1]", "labels.y", "named.two"));
  EXPECT_FALSE(d.failed());

  // A value that is no list at all is still unusable as a whole.
  const auto whole = FleetSpec().Decode(json{{"ports", "80"}, {"boxes", {{"image", "x"}}}});
  EXPECT_THAT(whole.value.ports, IsEmpty());
  EXPECT_THAT(whole.value.boxes, IsEmpty());
}

TEST(SettingsNullIsAValue, NullIsUnusableInsteadOfMissing) {
  struct Case {
    // A discarded JSON value serves as a marker because it cannot come from a normal document,
    // while null is itself one of the inputs under test.
    json host;  // discarded: left out of the document
    std::string want;
    bool problem;
    bool missing;
    ValueKind given;
  };
  // Absent and null both end in "local" but differ in the other columns: absent is missing,
  // whereas null is present and unusable because host is declared with NullIsAValue.
  const std::vector<Case> cases = {
      {json(json::value_t::discarded), "local", true, true, ValueKind::kAbsent},
      {nullptr, "local", true, false, ValueKind::kNull},
      {"robot.example", "robot.example", false, false, ValueKind::kString},
      {7, "local", true, false, ValueKind::kNumber},
  };
  for (const auto& c : cases) {
    json doc = json::object();
    if (!c.host.is_discarded()) {
      doc["host"] = c.host;
    }
    SCOPED_TRACE(doc.dump());
    const auto d = FleetSpec().Decode(doc);
    EXPECT_EQ(d.value.host, c.want);
    // Looks up the problem for host alone, since decoding these documents also reports the other
    // settings of the fleet as missing.
    const auto it = std::find_if(d.problems.begin(), d.problems.end(), [](const Problem& p) { return p.path == "host"; });
    // Fatal when the presence is not as expected, which makes the dereference of it below valid
    // for the cases with a problem.
    ASSERT_EQ(it != d.problems.end(), c.problem);
    if (c.problem) {
      EXPECT_EQ(it->missing, c.missing);
      EXPECT_EQ(it->given, c.given);
    }
  }
  // Without it, null is missing, and its problem says it was null.
  const auto plain = TlsSpec().Decode(json{{"ca", nullptr}});
  // Two problems because verify is absent as well. It is declared first, so the null ca is at
  // index 1.
  ASSERT_EQ(plain.problems.size(), 2u);
  EXPECT_TRUE(plain.problems[1].missing);
  EXPECT_EQ(plain.problems[1].given, ValueKind::kNull);
}

TEST(SettingsLogText, ASettingsOwnLinesReplaceTheLibrarysOnes) {
  struct Case {
    json doc;
    std::string level;  // "" for no line of "host" or "level"
    std::string msg;
    json field;  // the value field of the line; discarded for none
  };
  // Marks a case whose line must carry no value field. A null cannot serve for this, as one case
  // expects the field to hold null.
  const json none(json::value_t::discarded);
  // Each document triggers a single line. level is set to the valid 1 wherever host is at fault,
  // and where level is at fault host is absent, which is silent.
  const std::vector<Case> cases = {
      {{{"host", 5}, {"level", 1}}, "error", "invalid host", 5},
      {{{"host", json::array({"a"})}, {"level", 1}}, "error", "invalid host", json::array({"a"})},
      {{{"host", nullptr}, {"level", 1}}, "error", "invalid host", nullptr},  // NullIsAValue
      {{{"level", 9}}, "info", "bad level", 9},
      {{{"level", "high"}}, "info", "bad level", "high"},
      {json::object(), "debug", "no level given", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    // The decoded value is of no interest here, only the lines written to the log.
    Logged t;
    (void)FleetSpec().Decode(c.doc, t.log);
    std::vector<json> lines;
    for (const auto& line : t.out->lines()) {
      json j = json::parse(line);
      if (j["msg"] != "unknown setting ignored") {
        lines.push_back(std::move(j));
      }
    }
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(t.out->lines());
    EXPECT_EQ(lines[0]["level"], c.level);
    EXPECT_EQ(lines[0]["msg"], c.msg);
    EXPECT_FALSE(lines[0].contains("setting")) << "only the fields the text names";
    EXPECT_FALSE(lines[0].contains("reason"));
    // The two settings put the rejected value in differently named fields, so the expected name
    // follows from the message.
    const std::string field = c.msg == "invalid host" ? "host" : "given";
    if (c.field.is_discarded()) {
      EXPECT_FALSE(lines[0].contains(field));
    } else {
      EXPECT_EQ(lines[0][field], c.field);
    }
  }
}

TEST(SettingsLogText, UnloggedWritesNoLineWhateverThePolicy) {
  struct Key {
    std::string token;
  };
  // The token is required, so each document below fails the decoding; without Unlogged a missing
  // required setting is warned about, as an earlier test shows.
  static const Spec<Key> spec{String("token", &Key::token).MinLength(1).Required().Unlogged()};
  // Covers the ways a token can be refused: missing, too short and of the wrong type. The problem
  // and the failure must remain even though nothing is logged.
  for (const json& doc : {json::object(), json{{"token", ""}}, json{{"token", 3}}}) {
    Logged t;
    const auto d = spec.Decode(doc, t.log);
    EXPECT_TRUE(d.failed()) << doc;
    ASSERT_EQ(d.problems.size(), 1u) << doc;
    EXPECT_THAT(t.out->lines(), IsEmpty()) << doc;
  }
}

TEST(SettingsValueKind, EveryProblemNamesTheKindItWasGiven) {
  // Six settings are given with a wrong kind or null and the other six are left out, so that the
  // kinds in a single decoding include absent as well as null.
  const auto d = StreamSpec().Decode(json::parse(R"({
    "mode": 1, "name": true, "tags": {}, "tls": [], "env": "x", "servers": null
  })"));
  std::map<std::string, std::string> given;
  for (const auto& p : d.problems) {
    // Keyed by path, so the comparison below ignores the order of the problems; a path reported
    // twice would overwrite its earlier entry.
    given[p.path] = KindName(p.given);
  }
  EXPECT_EQ(given, (std::map<std::string, std::string>{{"mode", "number"},
                                                       {"name", "boolean"},
                                                       {"interval", "absent"},
                                                       {"depth", "absent"},
                                                       {"port", "absent"},
                                                       {"ratio", "absent"},
                                                       {"enabled", "absent"},
                                                       {"tags", "object"},
                                                       {"env", "string"},
                                                       {"tls", "array"},
                                                       {"servers", "null"},
                                                       {"pipelines", "absent"}}));
  // tls is the tenth declared setting and each one has a problem here, hence index 9. Comparing
  // addresses shows that problem() returns a pointer into d.problems, which is valid only as long
  // as that result lives.
  EXPECT_EQ(d.problem("tls"), &d.problems[9]);
  EXPECT_FALSE(d.given("tls"));
  EXPECT_EQ(d.problem("tls.verify"), nullptr) << "an unusable record's settings have no problems of their own";
  EXPECT_TRUE(StreamSpec().Decode(Valid()).given("tls.verify"));
  const auto root = StreamSpec().Decode(json::array());
  ASSERT_EQ(root.problems.size(), 1u);
  // For a document that is no object, the kind is recorded on the single problem with the empty
  // path.
  EXPECT_EQ(root.problems[0].given, ValueKind::kArray);
}

// Byte counts up to 2^64-1 and lists of numbers: what a double-based Number
// or a list of strings cannot carry.
struct Limits {
  std::uint64_t bytes = 0;
  std::vector<double> weights;
};

// The defaults 4096 and {3, 3} do not occur as accepted values in the tables below, so seeing them
// means the input was refused.
const Spec<Limits>& LimitsSpec() {
  static const Spec<Limits> spec{
      Uint64("bytes", &Limits::bytes).Default(4096).Min(1),
      NumberList("weights", &Limits::weights).Default({3, 3}).Range(-10, 10),
  };
  return spec;
}

// The reader must distinguish how a number was written: 4096.0 and 1e3 are whole in value but
// refused, unlike the setting made by Int, which accepts 42.0.
TEST(SettingsUint64, TakesEveryJsonIntegerExactlyAndNothingElse) {
  struct Case {
    // Kept as text because the exact spelling is under test; a C++ literal would lose the
    // difference between 4096 and 4096.0 in intent and could not express 2^64.
    const char* text;      // the value of "bytes" as written in the document
    std::uint64_t want;    // the decoded value
    const char* reason;    // null: usable
  };
  // The largest accepted value is 2^64-1. One more no longer fits an unsigned 64-bit integer, so
  // the JSON parser stores it as a floating-point number, and the reason is therefore the one for
  // fractions and exponents and not one about a maximum.
  const Case cases[] = {
      {"1", 1, nullptr},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), nullptr},
      {"9007199254740993", 9007199254740993u, nullptr},  // 2^53+1: a double would round it
      {"9223372036854775808", 9223372036854775808u, nullptr},
      {"0", 4096, "below the minimum 1"},
      {"-1", 4096, "below the minimum 1"},
      {"4096.0", 4096, "expected an integer, got a number with a fraction or an exponent"},
      {"1e3", 4096, "expected an integer, got a number with a fraction or an exponent"},
      {"18446744073709551616", 4096, "expected an integer, got a number with a fraction or an exponent"},
      {"\"16\"", 4096, "expected an integer, got a string"},
      {"true", 4096, "expected an integer, got a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The number is spliced into the document text so that the parser sees it as written. weights
    // is given as an empty array, which is a valid value and causes no problem.
    const auto d = LimitsSpec().Decode(json::parse(std::string(R"({"weights": [], "bytes": )") + c.text + "}"));
    EXPECT_EQ(d.value.bytes, c.want);
    const Problem* p = d.problem("bytes");
    if (c.reason == nullptr) {
      // The message dereferences p, which is fine because GoogleTest evaluates it only when the
      // check fails, and then p is not null.
      EXPECT_EQ(p, nullptr) << p->reason;
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->reason, c.reason);
      EXPECT_FALSE(p->missing);
    }
  }
  struct Window {
    std::uint64_t n = 0;
  };
  // No default is declared and invalid values become zero, so the result can be 0 although the
  // range starts at 10. The range limits what is accepted, not what the fallback yields.
  const Spec<Window> window{Uint64("n", &Window::n).Range(10, 20).OnInvalid(Policy::kZero)};
  // The pointer refers into the temporary result of Decode, which lives until the end of the full
  // expression. It must not be stored and used in a later statement.
  EXPECT_EQ(window.Decode(json{{"n", 21}}).problem("n")->reason, "above the maximum 20");
  EXPECT_EQ(window.Decode(json{{"n", 21}}).value.n, 0u);
  EXPECT_EQ(window.Decode(json{{"n", 20}}).value.n, 20u);
  const json schema = json::parse(window.Schema("w")->Render())["properties"]["n"];
  // Both sides are parsed, so the comparison depends on members and values and not on spacing or
  // key order. The default of 0 is published although it lies below the minimum.
  EXPECT_EQ(schema, json::parse(R"({"default":0,"maximum":20,"minimum":10,"type":"integer"})"));
  EXPECT_EQ(json::parse(LimitsSpec().Schema("l")->Render())["properties"]["bytes"],
            json::parse(R"({"default":4096,"minimum":1,"type":"integer"})"));
}

TEST(SettingsNumberList, TakesANumberArrayWholeOrNotAtAll) {
  struct Case {
    json weights;
    std::vector<double> want;
    const char* reason;  // null: usable
  };
  // Both limits are inclusive: -10 and 10 pass, 10.5 and -11 do not. An empty array is a value and
  // does not bring back the default. A single bad element discards the good ones too, and the
  // reason gives its zero-based index.
  const std::vector<Case> cases = {
      {json::array({1, 2.5, -10, 10}), {1, 2.5, -10, 10}, nullptr},
      {json::array(), {}, nullptr},
      {json::array({1, "2"}), {3, 3}, "element 1: expected a number, got a string"},
      {json::array({1, nullptr}), {3, 3}, "element 1: expected a number, got null"},
      {json::array({10.5}), {3, 3}, "element 0: above the maximum 10"},
      {json::array({-11}), {3, 3}, "element 0: below the minimum -10"},
      {json{{"a", 1}}, {3, 3}, "expected an array of numbers, got an object"},
      {7, {3, 3}, "expected an array of numbers, got a number"},
  };
  // bytes is set to the valid 1, so weights is the only setting that can have a problem.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weights.dump());
    const auto d = LimitsSpec().Decode(json{{"bytes", 1}, {"weights", c.weights}});
    EXPECT_EQ(d.value.weights, c.want);
    const Problem* p = d.problem("weights");
    if (c.reason == nullptr) {
      EXPECT_EQ(p, nullptr) << p->reason;
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->reason, c.reason);
    }
  }
  const json schema = json::parse(LimitsSpec().Schema("l")->Render())["properties"]["weights"];
  EXPECT_EQ(schema["type"], "array");
  EXPECT_EQ(schema["default"], json::array({3, 3}));
  // The range moves to the items in the schema, since it limits each number and not the array.
  EXPECT_EQ(schema["items"]["type"], "number");
  EXPECT_EQ(schema["items"]["minimum"], -10);
  EXPECT_EQ(schema["items"]["maximum"], 10);
}

// Free JSON, for a value another reader takes apart: kept as given, in a
// record of a list like any other setting.
struct Step {
  // Required within each step, so the steps of a test document need it for the decoding to
  // succeed.
  std::string recipe;
  json params;
  json retry;
};

// params and retry differ in one point only: a null is missing for params but a given value for
// retry. Both end up holding null, so the difference is visible in the problems and not in the
// value.
const Spec<Step>& StepSpec() {
  static const Spec<Step> spec{
      String("recipe", &Step::recipe).Required(),
      Json("params", &Step::params).OnMissing(Policy::kSilent),
      Json("retry", &Step::retry).NullIsAValue().OnMissing(Policy::kSilent),
  };
  return spec;
}

TEST(SettingsJson, AnyValueIsTakenAsItIs) {
  struct Plan {
    std::vector<Step> steps;
  };
  static const Spec<Plan> plan{ObjectList("steps", &Plan::steps, StepSpec())};
  // The three steps hold an object, a text and a null for params, and a null, a number and nothing
  // for retry.
  const json given = json::parse(R"({"steps": [
    {"recipe": "a", "params": {"x": [1, {"y": null}]}, "retry": null},
    {"recipe": "b", "params": "text", "retry": 3.5},
    {"recipe": "c", "params": null}
  ]})");
  Logged t;
  const auto d = plan.Decode(given, t.log);
  ASSERT_FALSE(d.failed());
  ASSERT_EQ(d.value.steps.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Compares with the source document, so nested arrays and the null inside the first object
    // must survive unchanged. For the last step a missing value and a given null look the same
    // here.
    EXPECT_EQ(d.value.steps[i].params, given["steps"][i].value("params", json()));
  }
  EXPECT_TRUE(d.given("steps[0].retry")) << "null is a value here";
  EXPECT_TRUE(d.value.steps[0].retry.is_null());
  EXPECT_EQ(d.value.steps[1].retry, 3.5);
  EXPECT_TRUE(d.value.steps[2].retry.is_null());
  // The absent retry is a problem although it was silent, which is the only way to tell it from
  // the null given in the first step.
  EXPECT_EQ(d.problem("steps[2].retry")->given, ValueKind::kAbsent);
  EXPECT_TRUE(d.problem("steps[2].params")->missing) << "null counts as missing without NullIsAValue";
  EXPECT_THAT(t.at("warn"), IsEmpty());
  EXPECT_EQ(StepSpec().Defaults().params, json());

  const json schema = json::parse(StepSpec().Schema("step")->Render())["properties"]["params"];
  ASSERT_TRUE(schema.contains("anyOf")) << schema;
  std::vector<std::string> types;
  for (const auto& member : schema["anyOf"]) {
    // Without a shape the schema accepts any JSON, published as one alternative for each of the
    // six JSON types.
    types.push_back(member["type"]);
  }
  // Sorted so that the check does not depend on the order in which the alternatives are published.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"array", "boolean", "null", "number", "object", "string"}));
}

// A map whose members may be given in a short form: a text for the record
// with only that setting.
struct Route {
  std::string endpoint;
  std::int64_t depth = 0;
};

// endpoint is the setting a short form stands for. Its minimum length and its being required apply
// to both forms.
const Spec<Route>& RouteSpec() {
  static const Spec<Route> spec{
      String("endpoint", &Route::endpoint).MinLength(1).Required(),
      Int("depth", &Route::depth).Default(4).Min(0).OnMissing(Policy::kSilent),
  };
  return spec;
}

TEST(SettingsOrText, ATextStandsForARecordWithOnlyThatSetting) {
  struct Routes {
    std::map<std::string, Route> routes;
  };
  // The two specs differ only in Lenient, so the same documents show how it changes the handling
  // of a bad member.
  static const Spec<Routes> strict{ObjectMap("routes", &Routes::routes, RouteSpec()).OrText("endpoint")};
  static const Spec<Routes> lenient{ObjectMap("routes", &Routes::routes, RouteSpec()).OrText("endpoint").Lenient()};
  // a uses the short form, b the full record, and c the short form with a text that endpoint
  // refuses.
  const json doc = json::parse(R"({"routes": {"a": "/x", "b": {"endpoint": "/y", "depth": 2}, "c": ""}})");
  const auto d = strict.Decode(doc);
  // c stays in the map with an empty endpoint. Its text was a valid short form, so the problem
  // belongs to the setting inside it and not to the member, though as a required one it fails the
  // decoding.
  ASSERT_EQ(d.value.routes.size(), 3u);
  EXPECT_EQ(d.value.routes.at("a").endpoint, "/x");
  EXPECT_EQ(d.value.routes.at("a").depth, 4) << "the other settings take their defaults";
  EXPECT_EQ(d.value.routes.at("b").depth, 2);
  ASSERT_NE(d.problem("routes.c.endpoint"), nullptr) << "a text is checked by its setting's own declaration";
  EXPECT_EQ(d.problem("routes.c.endpoint")->reason, "shorter than 1 characters");
  EXPECT_EQ(d.problem("routes.c.endpoint")->given, ValueKind::kString);
  EXPECT_TRUE(d.failed());

  // Anything else spoils the map, or is left out of a lenient one.
  const json mixed = json::parse(R"({"routes": {"a": "/x", "b": 5, "c": null}})");
  const auto spoiled = strict.Decode(mixed);
  EXPECT_TRUE(spoiled.value.routes.empty());
  ASSERT_NE(spoiled.problem("routes"), nullptr);
  EXPECT_EQ(spoiled.problem("routes")->reason, "member b: expected an object or a string, got a number");
  const auto kept = lenient.Decode(mixed);
  EXPECT_EQ(kept.value.routes.size(), 1u);
  // The first path is the depth that the short form of a does not give. It is silent in the log
  // but still listed, ahead of the two members that were left out.
  EXPECT_EQ(Paths(kept.problems), (std::vector<std::string>{"routes.a.depth", "routes.b", "routes.c"}));
  EXPECT_EQ(kept.problem("routes.c")->given, ValueKind::kNull);
  EXPECT_TRUE(kept.problem("routes.c")->element);
  EXPECT_FALSE(kept.problem("routes.a.depth")->element);
  // A member named like another member's setting is told apart by `element`.
  const auto alike = lenient.Decode(json::parse(R"({"routes": {"a": "/x", "a.depth": true}})"));
  ASSERT_EQ(alike.problems.size(), 2u);
  EXPECT_EQ(alike.problems[0].path, alike.problems[1].path);
  EXPECT_FALSE(alike.problems[0].element);
  EXPECT_TRUE(alike.problems[0].missing);
  EXPECT_TRUE(alike.problems[1].element);
  EXPECT_EQ(strict.Decode(json{{"routes", "x"}}).problem("routes")->reason,
            "expected an object of objects or strings, got a string");

  // ".*" is the pattern under which the schema of a map describes all its members.
  const json schema = json::parse(strict.Schema("routes")->Render())["properties"]["routes"]["patternProperties"][".*"];
  ASSERT_TRUE(schema.contains("anyOf")) << schema;
  EXPECT_EQ(schema["anyOf"][0]["type"], "string");
  // The record alternative still requires endpoint, so the short form does not relax the full one.
  EXPECT_EQ(schema["anyOf"][1]["required"], json::array({"endpoint"}));
}

// ---------------------------------------------------------------- schema

TEST(SettingsSchema, SmallSpecRendersItsCanonicalDocument) {
  // Compared as raw text, which fixes the key order and the absence of spaces as well as the
  // content. The limits of retries come from its 32-bit type, and token is published with an empty
  // default although it is required.
  EXPECT_EQ(LoginSpec().Schema("login")->Render(),
            R"({"$id":"login","$schema":"https://json-schema.org/draft-07/schema#",)"
            R"("properties":{"retries":{"default":3,"maximum":2147483647,"minimum":-2147483648,"type":"integer"},)"
            R"("token":{"default":"","minLength":1,"type":"string"}},"required":["token"],"type":"object"})");
}

TEST(SettingsSchema, EveryDeclarationReachesTheSchema) {
  const json doc = json::parse(StreamSpec().Schema("stream")->Render());
  EXPECT_EQ(doc["$id"], "stream");
  // Required settings are listed by the record that declares them, so the url of a server shows up
  // under the items of servers and not here.
  EXPECT_FALSE(doc.contains("required"));
  const json& p = doc["properties"];
  EXPECT_EQ(p["mode"], json::parse(R"({"default":"all","description":"which candidates to use",)"
                                   R"("enum":["all","relay"],"type":"string"})"));
  EXPECT_EQ(p["name"], json::parse(R"({"default":"cam","maxLength":8,"minLength":2,"type":"string"})"));
  // A duration is published as a text with its default in text form. The declared limits of 10ms
  // and 1min do not appear in the schema and are enforced by decoding.
  EXPECT_EQ(p["interval"], json::parse(R"({"default":"1s","type":"string"})"));
  EXPECT_EQ(p["depth"], json::parse(R"({"default":10,"maximum":100,"minimum":0,"type":"integer"})"));
  // Derived from the 16-bit member, as the spec declares no range for port.
  EXPECT_EQ(p["port"]["maximum"], 65535);
  EXPECT_EQ(p["ratio"], json::parse(R"({"default":0.5,"maximum":1,"minimum":0,"type":"number"})"));
  EXPECT_EQ(p["enabled"], json::parse(R"({"default":true,"type":"boolean"})"));
  EXPECT_EQ(p["tags"], json::parse(R"({"default":["a","b"],"items":{"default":"","type":"string"},"type":"array"})"));
  EXPECT_EQ(p["env"]["patternProperties"][".*"]["type"], "string");
  EXPECT_EQ(p["tls"]["properties"]["verify"]["default"], true);
  EXPECT_EQ(p["servers"]["type"], "array");
  EXPECT_EQ(p["servers"]["items"]["required"], json::array({"url"}));
  EXPECT_EQ(p["servers"]["items"]["properties"]["url"]["pattern"], "^(stun|turn)s?:");
  EXPECT_EQ(p["pipelines"]["patternProperties"][".*"]["properties"]["backoff"]["default"], "5s");
}

// A published default that decoding does not apply: a missing text still
// reads as the decoding default, so the reader can tell it was not given,
// while an editor is offered the other one.
TEST(SettingsSchemaDefault, IsPublishedButNotApplied) {
  struct Plan {
    std::string window;
    std::string mode;
    std::string tag;
  };
  // The three settings cover a published default without a decoding default, one that differs from
  // the decoding default, and none at all.
  static const Spec<Plan> spec{String("window", &Plan::window).SchemaDefault("10s"),
                               String("mode", &Plan::mode).Default("fast").SchemaDefault("slow").Enum({"fast", "slow"}),
                               String("tag", &Plan::tag).Default("t")};
  const auto absent = spec.Decode(json::object());
  EXPECT_EQ(absent.value.window, "");
  EXPECT_EQ(absent.value.mode, "fast");
  EXPECT_EQ(spec.Defaults().window, "");
  EXPECT_EQ(spec.Decode(json{{"window", "1m"}, {"mode", "slow"}}).value.window, "1m");
  // "medium" is outside the enum and falls back to the decoding default "fast", not to the
  // published "slow".
  EXPECT_EQ(spec.Decode(json{{"mode", "medium"}}).value.mode, "fast") << "the limits still hold";

  const json p = json::parse(spec.Schema("plan")->Render())["properties"];
  EXPECT_EQ(p["window"], (json{{"type", "string"}, {"default", "10s"}}));
  EXPECT_EQ(p["mode"]["default"], "slow");
  EXPECT_EQ(p["mode"]["enum"], json::array({"fast", "slow"}));
  EXPECT_EQ(p["tag"]["default"], "t") << "without SchemaDefault the decoding default is published";
}

// A Json setting with a shape publishes that shape, with its description,
// and still takes any value as it is.
TEST(SettingsJson, AShapeIsPublishedAndDecodingIsUnchanged) {
  struct Doc {
    json rules;
  };
  // Used both in the spec and in the expected schema below, so the test compares two renderings of
  // the same shape.
  const auto shape = schema::JsonObject().WithPatternProperty(".*", schema::JsonObject().WithProperty("n", schema::JsonInt()));
  static const Spec<Doc> spec{Json("rules", &Doc::rules).Shape(shape).Describe("The rules.")};
  // A number, a text and an object whose n contradicts the shape. All three must come through
  // unchanged and without problems, since the shape is published and not checked.
  for (const json& v : {json(3), json("x"), json{{"a", {{"n", "not a number"}}}}}) {
    SCOPED_TRACE(v.dump());
    const auto d = spec.Decode(json{{"rules", v}});
    EXPECT_TRUE(d.problems.empty());
    EXPECT_EQ(d.value.rules, v);
  }
  const json rules = json::parse(spec.Schema("doc")->Render())["properties"]["rules"];
  // Builds the expected part by rendering the shape directly through the schema functions, without
  // a spec; the description is then added by hand, as it belongs to the setting and not to the
  // shape.
  json want = json::parse(schema::NewSchema("doc", schema::SchemaDomain::ComponentConfig(),
                                            schema::JsonObject().WithProperty("rules", shape))
                              ->Render())["properties"]["rules"];
  want["description"] = "The rules.";
  EXPECT_EQ(rules, want);
  EXPECT_EQ(rules["patternProperties"][".*"]["properties"]["n"]["type"], "integer");
}

// A value of the kind's own form: here a size written as a number of bytes
// or as a text in kilobytes. The reader's reason is the problem's, and a
// value the reader refuses leaves the member as if the value were missing,
// whatever the reader wrote before refusing.
TEST(SettingsValue, TheKindsReaderDecidesAndItsReasonIsKept) {
  // Hides the Box of the enclosing namespace inside this test. The optional size tells "no usable
  // value" apart from a size of 0.
  struct Box {
    std::optional<std::uint64_t> size;
    std::int64_t count = 0;
  };
  // The contract of a reader: return nothing after writing out, or return the reason for refusing.
  // It need not restore out on refusal, because the decoder does not let such a write reach the
  // record.
  const auto read_size = [](const json& v, std::optional<std::uint64_t>& out) -> std::optional<std::string> {
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      out = v.get<std::uint64_t>();
      return std::nullopt;
    }
    // The check for an empty text must come before back(), which is undefined on an empty string.
    if (v.is_string() && !v.get_ref<const std::string&>().empty() && v.get_ref<const std::string&>().back() == 'K') {
      out = 999;  // written, then refused below when the digits are missing
      const std::string digits = v.get<std::string>().substr(0, v.get_ref<const std::string&>().size() - 1);
      // "K" leaves no digits and is refused here. This also keeps std::stoull from being called on
      // a text without digits, for which it throws.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return "no digits before K";
      }
      // "4K" leaves "4", which gives 4 * 1000 = 4000 bytes.
      out = std::stoull(digits) * 1000;
      return std::nullopt;
    }
    return "a size is a count of bytes or a text ending in K";
  };
  // size is required and has a shape; count has neither but declares a default. The failure of the
  // decoding therefore depends on size alone.
  static const Spec<Box> spec{
      Value("size", &Box::size, read_size).Shape(schema::AnyOf({schema::JsonInt(), schema::JsonString()})).Required(),
      Value("count", &Box::count, [](const json& v, std::int64_t& out) -> std::optional<std::string> {
        if (!v.is_number_integer()) {
          return "not a count";
        }
        out = v.get<std::int64_t>();
        return std::nullopt;
      }).Default(7)};
  struct Case {
    json given;
    std::optional<std::uint64_t> size;
    std::int64_t count;
    std::vector<std::string> reasons;  // of the problems, in order
  };
  // For "K" the reader has already written 999, yet the expected size is empty. For null the
  // reason is "missing" and not the reader's own text, so a null is settled before the reader's
  // verdict counts.
  const std::vector<Case> cases = {
      {{{"size", 12}, {"count", 3}}, 12, 3, {}},
      {{{"size", "4K"}}, 4000, 7, {"missing"}},
      {{{"size", "K"}, {"count", "3"}}, std::nullopt, 7, {"no digits before K", "not a count"}},
      {{{"size", true}}, std::nullopt, 7, {"a size is a count of bytes or a text ending in K", "missing"}},
      {{{"size", nullptr}, {"count", nullptr}}, std::nullopt, 7, {"missing", "missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    const auto d = spec.Decode(c.given);
    EXPECT_EQ(d.value.size, c.size);
    EXPECT_EQ(d.value.count, c.count);
    std::vector<std::string> reasons;
    for (const auto& p : d.problems) {
      reasons.push_back(p.reason);
    }
    EXPECT_EQ(reasons, c.reasons);
    // Ties failure to the required setting: a bad or missing count alone, as in the second row,
    // must not fail the decoding.
    EXPECT_EQ(d.failed(), d.problem("size") != nullptr);
  }
  EXPECT_EQ(spec.Defaults().count, 7);
  EXPECT_FALSE(spec.Defaults().size.has_value());

  const json p = json::parse(spec.Schema("box")->Render())["properties"];
  // Two plain alternatives are rendered as one list of types. The equality also shows that no
  // default is published for a setting that declares none.
  EXPECT_EQ(p["size"], (json{{"type", json::array({"integer", "string"})}}));
  EXPECT_TRUE(p["count"].contains("anyOf")) << "without a shape: any value";
  EXPECT_EQ(json::parse(spec.Schema("box")->Render())["required"], json::array({"size"}));
}

}  // namespace
}  // namespace tarvo::settings
