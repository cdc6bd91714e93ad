// The "cameras" section: the stream URLs with their protocol, path and
// credential query, the desired lenses and overrides, and what is logged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/url/url.h"
#include "internal/dji/functions/cameras/manager.h"
#include "internal/dji/functions/cameras/streams.h"
#include "internal/dji/shared/fake_component_test_util.h"

namespace tarvo::dji::cameras {
namespace {

using nlohmann::json;

// The media server the settings name (there is no default one).
constexpr const char* kBase = "rtmps://media.example:1937/live";

// Turns Configure's result into a plain Config for tests that expect success. A failure is
// recorded without ending the test, and an empty Config comes back, so one broken table row does
// not hide the rows after it, though its later checks fail too. The default empty user and
// password mean no credential query.
Config Must(testing::FakeComponent& cmpt, const json& settings, const std::string& user = "",
            const std::string& pass = "") {
  auto cfg = Configure(cmpt, settings, user, pass);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().what();
  return cfg ? *cfg : Config{};
}

TEST(CameraStreamUrls, TheSettingsBuildEachSlotsUrl) {
  struct Case {
    const char* name;
    json cameras;  // null: no section
    std::string user, pass;
    StreamProtocol protocol;
    // Expected URL of the payload slot; the other two slots are checked outside the table.
    std::string payload;
  };
  // Rows differ in what they override. In "dots are resolved", "/a/./b/../c" drops ".", lets ".."
  // cancel "b", and becomes "/a/c" before the namespace "n" and the slot name are appended. The
  // "/whip" ending belongs to WebRTC alone. An unknown protocol such as "RTMP" does not fail the
  // configuration: it gives kUnknown and a URL without that ending. In "names", the number given
  // for fpv does not disturb payload, whose "/cam1/" loses its slashes.
  const std::vector<Case> cases = {
      {"only the endpoint", nullptr, "u", "p", StreamProtocol::kRtmp,
       std::string(kBase) + "/proj/robot-1/payload?user=u&pass=p"},
      {"no credentials", json::object(), "", "", StreamProtocol::kRtmp,
       std::string(kBase) + "/proj/robot-1/payload"},
      {"password alone", json::object(), "", "p", StreamProtocol::kRtmp,
       std::string(kBase) + "/proj/robot-1/payload?pass=p"},
      {"auth wins", {{"streamAuth", "tok"}}, "u", "p", StreamProtocol::kRtmp,
       std::string(kBase) + "/proj/robot-1/payload?auth=tok"},
      {"empty namespace", {{"streamNamespace", ""}}, "", "", StreamProtocol::kRtmp,
       std::string(kBase) + "/payload"},
      {"trimmed namespace", {{"streamNamespace", "//a/b/"}}, "", "", StreamProtocol::kRtmp,
       std::string(kBase) + "/a/b/payload"},
      {"bare endpoint", {{"streamEndpoint", "media.local:1935/live/"}}, "", "", StreamProtocol::kRtmp,
       "rtmp://media.local:1935/live/proj/robot-1/payload"},
      {"https guesses webrtc", {{"streamEndpoint", "https://media.local/rtc"}}, "u", "p", StreamProtocol::kWebRtc,
       "https://media.local/rtc/proj/robot-1/payload/whip?user=u&pass=p"},
      {"webrtc on an rtmps endpoint", {{"streamProtocol", "webrtc"}}, "", "", StreamProtocol::kWebRtc,
       std::string(kBase) + "/proj/robot-1/payload/whip"},
      {"bare endpoint for webrtc", {{"streamProtocol", "webrtc"}, {"streamEndpoint", "://h:8889"}}, "", "",
       StreamProtocol::kWebRtc, "http://h:8889/proj/robot-1/payload/whip"},
      {"capitals are unknown", {{"streamProtocol", "RTMP"}}, "", "", StreamProtocol::kUnknown,
       std::string(kBase) + "/proj/robot-1/payload"},
      {"dots are resolved", {{"streamEndpoint", "rtmp://h/a/./b/../c"}, {"streamNamespace", "n"}}, "", "",
       StreamProtocol::kRtmp, "rtmp://h/a/c/n/payload"},
      {"names", {{"streamNames", {{"payload", "/cam1/"}, {"fpv", 3}}}}, "", "", StreamProtocol::kRtmp,
       std::string(kBase) + "/proj/robot-1/cam1"},
  };
  for (const auto& c : cases) {
    testing::FakeComponent cmpt;
    json section = c.cameras.is_null() ? json::object() : c.cameras;
    // A row with its own endpoint keeps it; the others get kBase, because without an endpoint the
    // URL would be empty and the row would prove nothing about paths or queries.
    if (!section.contains("streamEndpoint")) {
      section["streamEndpoint"] = kBase;
    }
    const Config cfg = Must(cmpt, {{"cameras", section}}, c.user, c.pass);
    EXPECT_EQ(cfg.StreamProtocol, c.protocol) << c.name;
    EXPECT_EQ(cfg.StreamUrls.Payload, c.payload) << c.name;
  }
  testing::FakeComponent cmpt;
  // Slots fall back one by one: only fpv is named here, so dock keeps its own slot name in the
  // URL, and the absent payload name is reported once.
  const Config cfg = Must(cmpt, {{"cameras", {{"streamEndpoint", kBase}, {"streamNames", {{"fpv", "f"}}}}}});
  EXPECT_EQ(cfg.StreamUrls.Fpv, std::string(kBase) + "/proj/robot-1/f");
  EXPECT_EQ(cfg.StreamUrls.Dock, std::string(kBase) + "/proj/robot-1/dock");
  EXPECT_EQ(cmpt.Logged("invalid/missing 'payload' specified in agent settings under `streamNames`; using defaults"),
            1u);
}

TEST(CameraStreamUrls, CredentialsAreEscapedSoTheMediaServerReadsThemWhole) {
  testing::FakeComponent cmpt;
  // Each special character would damage an unescaped query: "&" starts another parameter, "#"
  // starts the fragment, "%4+" is a malformed escape and "+" decodes to a space. Unescaped, the
  // server would read pass as just "p".
  const std::string pass = "p&w#d%4+x y=1";
  const Config cfg = Must(cmpt, {{"cameras", {{"streamEndpoint", kBase}}}}, "us&er", pass);
  auto parsed = url::Parse(cfg.StreamUrls.Fpv);
  // Stops the test here, since the lines below dereference the parsed URL.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
  EXPECT_TRUE(parsed->Fragment.empty()) << "\"#\" does not cut the query";
  const auto query = url::ParseQuery(parsed->RawQuery);
  ASSERT_EQ(query.count("pass"), 1u);
  EXPECT_EQ(query.at("pass"), std::vector<std::string>{pass});
  EXPECT_EQ(query.at("user"), std::vector<std::string>{"us&er"});
  // Exactly user and pass: a bare "&" in "us&er" would have split off a third key, "er".
  EXPECT_EQ(query.size(), 2u);
}

TEST(CameraStreamUrls, PathTextThatWouldChangeTheUrlIsRefused) {
  // "?" and "#" would end the path early; the others are blanks or control characters. In C++ a \x
  // escape takes in every hex digit that follows, so text added after "\x7f" may need a separate
  // literal.
  for (const char* bad : {"a?x=1", "a#b", "a b", "a\tb", "a\x7f"}) {
    testing::FakeComponent cmpt;
    // The same bad text is used as namespace and as dock name. Each is replaced by its default on
    // its own and logged on its own, and Configure still succeeds.
    const Config cfg = Must(
        cmpt, {{"cameras", {{"streamEndpoint", kBase}, {"streamNamespace", bad}, {"streamNames", {{"dock", bad}}}}}});
    EXPECT_EQ(cfg.StreamUrls.Dock, std::string(kBase) + "/proj/robot-1/dock") << bad;
    EXPECT_EQ(cmpt.Logged("invalid/missing 'streamNamespace' specified in agent settings; using default"), 1u);
    EXPECT_EQ(cmpt.Logged("invalid/missing 'dock' specified in agent settings under `streamNames`; using defaults"),
              1u);
  }
}

TEST(CameraStreamUrls, TheProtocolIsGuessedOrDefaultedWithItsLogLine) {
  // "h:1935/live" has no "://", so there is no prefix to guess from: the protocol takes its
  // default, and the endpoint then gets a prefix put before it. Each step has its own log line.
  testing::FakeComponent cmpt;
  (void)Must(cmpt, {{"cameras", {{"streamEndpoint", "h:1935/live"}}}});
  EXPECT_EQ(cmpt.Logged("invalid/missing 'streamProtocol' specified in agent settings; using default"), 1u);
  EXPECT_EQ(cmpt.Logged("stream endpoint missing protocol; prepending protocol"), 1u);
  // Here the prefix is present, so the protocol is guessed from "rtmps" and not defaulted. A
  // second component keeps its log apart from the first one's.
  testing::FakeComponent guessed;
  (void)Must(guessed, {{"cameras", {{"streamEndpoint", "rtmps://h/live"}}}});
  EXPECT_EQ(guessed.Logged("guessing from stream endpoint"), 1u);
  // The prefix must match whole and in lower case; neither a shortened nor a capitalised one is
  // accepted.
  EXPECT_EQ(StreamProtocolFromUrlPrefix("rtm"), StreamProtocol::kUnknown);
  EXPECT_EQ(StreamProtocolFromUrlPrefix("HTTP"), StreamProtocol::kUnknown);
  EXPECT_EQ(getPrefixFromUrl("://x"), "");
  EXPECT_EQ(Code(StreamProtocol::kWebRtc).value(), 4);
  // A value outside the named protocols yields an error, not a number.
  EXPECT_EQ(Code(static_cast<StreamProtocol>(9)).error().what(), "unknown stream protocol");
}

// Without an endpoint there is no stream URL: the stream credentials go to
// no host nobody configured. Said once, as a warning.
TEST(CameraStreamUrls, WithoutAnEndpointThereIsNoStreamUrl) {
  // Each element is spelled json{...} because a range-for cannot deduce an element type from bare
  // nested braces.
  for (const json& settings : {json{{"other", 1}}, json{{"cameras", {{"streamAuth", "t0ken"}}}},
                               json{{"cameras", {{"streamEndpoint", ""}}}}}) {
    testing::FakeComponent cmpt;
    // Credentials are passed on purpose, so that the last check in this loop has something to find
    // if they reach the log.
    const Config cfg = Must(cmpt, settings, "agent-user", "s3cret");
    EXPECT_EQ(cfg.StreamUrls.Payload, "") << settings.dump();
    EXPECT_EQ(cfg.StreamUrls.Fpv, "") << settings.dump();
    EXPECT_EQ(cfg.StreamUrls.Dock, "") << settings.dump();
    std::size_t warnings = 0;
    for (const auto& line : cmpt.Lines()) {
      // Both texts must stand in the same line, which ties the message to its level. The bool adds
      // 1 or 0 to the count.
      warnings += line.find("no stream endpoint configured") != std::string::npos &&
                  line.find(R"("level":"warn")") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1u) << settings.dump();
    // The missing endpoint is reported by the one warning alone, without a further line that
    // quotes the key.
    EXPECT_EQ(cmpt.Logged("'streamEndpoint'"), 0u) << settings.dump();
    EXPECT_EQ(cmpt.Logged("s3cret"), 0u);
  }
}

TEST(CameraStreamUrls, AnEndpointThatIsNoUrlFailsTheConfiguration) {
  testing::FakeComponent cmpt;
  // Calls Configure directly, because Must would record the expected error as a test failure. The
  // escape ends before "s", which is no hex digit, so the host holds the control character 0x01
  // followed by "st".
  auto cfg = Configure(cmpt, {{"cameras", {{"streamEndpoint", "rtmp://h\x01st/x"}}}}, "", "");
  ASSERT_FALSE(cfg.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test; the underlying
  // parse error after the colon is left free.
  EXPECT_EQ(cfg.error().what().rfind("failed to build stream URL for payload camera: ", 0), 0u) << cfg.error().what();
}

TEST(CameraConfig, TheDesiredValuesAndTheirWarnings) {
  struct Case {
    const char* name;
    json cameras;
    std::vector<Lens> photo, video;
    StreamLenses lenses;
    StreamEnabledOverrides overrides;
    // Empty means the row makes no claim about warnings, not that none may appear.
    std::string logged;
  };
  // Numbers are cut, not rounded, and not checked against the named lenses: 2.9 becomes 2, which
  // is kWide, and 7 is kept as it is. One wrong element discards the whole list, so {2, "zoom"}
  // gives no lenses at all. In the stream lenses and overrides, a bad entry loses only itself:
  // payload 4 still becomes kIr beside the bad fpv.
  const std::vector<Case> cases = {
      {"empty photo list", {{"photoLenses", json::array()}}, {}, {}, {}, {}, ""},
      {"photo not a list", {{"photoLenses", "wide"}}, {}, {}, {}, {}, "no 'photoLenses' specified in agent settings"},
      {"a bad element", {{"photoLenses", {2, "zoom"}}}, {}, {}, {}, {},
       "invalid 'photoLenses' specified in agent settings; ignoring"},
      {"cut and unchecked", {{"videoLenses", {2.9, 3, 7}}}, {}, {Lens::kWide, Lens::kZoom, static_cast<Lens>(7)}, {},
       {}, ""},
      {"stream lenses", {{"streamLenses", {{"payload", 4}, {"fpv", "ir"}}}}, {}, {}, {.Payload = Lens::kIr}, {},
       "invalid value for 'fpv' specified in agent settings under 'streamLenses'; ignoring"},
      {"stream lenses not an object", {{"streamLenses", 3}}, {}, {}, {}, {},
       "invalid value type for 'streamLenses' specified in agent settings; ignoring"},
      {"overrides", {{"streamEnabledOverrides", {{"dock", false}, {"fpv", "true"}}}}, {}, {}, {}, {.Dock = false},
       "invalid value type for 'fpv' specified in agent settings under 'streamEnabledOverrides'; expected bool; "
       "ignoring"},
      {"overrides not an object", {{"streamEnabledOverrides", true}}, {}, {}, {}, {},
       "invalid value type for 'streamEnabledOverrides' specified in agent settings; ignoring"},
      // A null is a value of the wrong type, not a missing one.
      {"overrides null", {{"streamEnabledOverrides", nullptr}}, {}, {}, {}, {},
       "invalid value type for 'streamEnabledOverrides' specified in agent settings; ignoring"},
      {"a null override", {{"streamEnabledOverrides", {{"fpv", nullptr}}}}, {}, {}, {}, {},
       "invalid value type for 'fpv' specified in agent settings under 'streamEnabledOverrides'; expected bool; "
       "ignoring"},
      {"a null stream lens", {{"streamLenses", {{"fpv", nullptr}}}}, {}, {}, {}, {},
       "expected float64, got null"},
  };
  for (const auto& c : cases) {
    // A new component for each row starts the log afresh, so the counts of 1 below belong to this
    // row.
    testing::FakeComponent cmpt;
    const Config cfg = Must(cmpt, {{"cameras", c.cameras}});
    EXPECT_EQ(cfg.PhotoLenses, c.photo) << c.name;
    EXPECT_EQ(cfg.VideoLenses, c.video) << c.name;
    EXPECT_EQ(cfg.StreamLenses.Payload, c.lenses.Payload) << c.name;
    EXPECT_EQ(cfg.StreamLenses.Fpv, c.lenses.Fpv) << c.name;
    // Unset and false must stay distinct: startStreamDemands looks at whether an override is
    // present, so even false keeps that slot from listening for demands.
    EXPECT_EQ(cfg.StreamEnabledOverrides.Dock, c.overrides.Dock) << c.name;
    EXPECT_EQ(cfg.StreamEnabledOverrides.Fpv, c.overrides.Fpv) << c.name;
    // No row sets a payload override, so it must stay unset throughout.
    EXPECT_EQ(cfg.StreamEnabledOverrides.Payload, std::nullopt) << c.name;
    if (!c.logged.empty()) {
      EXPECT_EQ(cmpt.Logged(c.logged), 1u) << c.name;
    }
    EXPECT_EQ(cmpt.Logged("parsed cameras configuration"), 1u) << c.name;
  }
  testing::FakeComponent cmpt;
  (void)Must(cmpt, {{"cameras", {{"photoLenses", {2, "zoom"}}}}});
  // The table checks the message that the list is ignored; this checks the reason given for it,
  // naming the type found.
  EXPECT_EQ(cmpt.Logged("element in slice has invalid type; expected float64, got string"), 1u);
}

TEST(CameraConfig, NoSectionIsLoggedWithItsMaskedConfiguration) {
  testing::FakeComponent cmpt;
  const Config cfg = Must(cmpt, {{"other", 1}}, "agent-user", "s3cret&pw");
  EXPECT_EQ(cmpt.Logged("no 'cameras' settings specified in agent settings; using default"), 1u);
  EXPECT_EQ(cfg.StreamProtocol, StreamProtocol::kRtmp);
  EXPECT_TRUE(cfg.PhotoLenses.empty());
  // Only the part before "&" is searched for, so a password logged in escaped form, as
  // "s3cret%26pw", would be caught too.
  EXPECT_EQ(cmpt.Logged("s3cret"), 0u);
  EXPECT_EQ(cmpt.Logged("agent-user"), 0u);
  // The keys stay readable while each value becomes the same five letters, so "u" and "p%26q" look
  // alike and the length is not shown either.
  EXPECT_EQ(MaskStreamUrl("rtmp://h/a?user=u&pass=p%26q"), "rtmp://h/a?user=xxxxx&pass=xxxxx");
  EXPECT_EQ(MaskStreamUrl("rtmp://h/a?auth=t"), "rtmp://h/a?auth=xxxxx");
  EXPECT_EQ(MaskStreamUrl("rtmp://h/a"), "rtmp://h/a");

  testing::FakeComponent traced;
  (void)Must(traced, {{"cameras", {{"streamAuth", "t0ken"}}}}, "u", "p");
  EXPECT_EQ(traced.Logged("parsed cameras configuration"), 1u);
  // The stream token comes from the section itself, not from Configure's arguments, and must stay
  // out of the log as well.
  EXPECT_EQ(traced.Logged("t0ken"), 0u);
}

}  // namespace
}  // namespace tarvo::dji::cameras
