/*
 * Runs the templater on small texts and compares the resulting words or the error text; no
 * pipeline is started. Fill covers evaluation, splitting and the executable without element
 * checks, while the last two tests build their own templater and call CheckElements before
 * Template. Those two run the same kinds of text as a caller's and as a configured one, since the
 * result depends on that flag.
 */
#include "internal/components/int/gstreamer/templater/templater.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/components/int/gstreamer/gstreamer_test_util.h"

namespace tarvo::kinds::gstreamer::templater {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// One channel named "video", the name the templates reach it by as $channels.video. The height is
// left unset on purpose of the member test, which expects "0" for it.
channel::Channels VideoChannel(std::uint32_t ssrc) {
  channel::ChannelInfo info;
  info.Encoding = "H264";
  info.ClockRate = 90000;
  info.SSRC = ssrc;
  info.Other["profile"] = "baseline";
  info.Other["width"] = 640;  // replaces the member of that name
  return {{"video", std::make_shared<channel::Channel>(info)}};
}

// Builds a new templater for each call, with a null cache that the constructor replaces by one of
// its own. With the default nullopt the templater acts as for a configured pipeline: $params is
// null and plug-in options are not looked for.
Result<Words> Fill(std::string text, std::string executable = "gst-launch-1.0", channel::Channels channels = {},
                  std::optional<Params> params = std::nullopt, int port = 5004) {
  PipelineTemplater t(std::move(text), std::move(executable), std::move(channels), nullptr, std::move(params),
                      logging::Nop());
  return t.Template(Context::Background(), port);
}

TEST(Templater, FillsChannelsPipelineAndParamsAsValues) {
  // The channel's SSRC 1234 and the port 5004, Fill's default, are numbers in JavaScript and
  // become text when the literal joins them.
  auto words = Fill("a ! b ssrc=${$channels.video.SSRC} ! udpsink host=${$pipeline.address} port=${$pipeline.port}",
                   "gst-launch-1.0", VideoChannel(1234));
  ASSERT_TRUE(words) << words.error().what();
  EXPECT_EQ(*words, (Words{"gst-launch-1.0", "a", "!", "b", "ssrc=1234", "!", "udpsink", "host=127.0.0.1",
                           "port=5004"}));

  auto members = Fill("${$channels.video.encodingName} ${$channels.video.clockRate} ${$channels.video.profile} "
                     "${$channels.video.width} ${$channels.video.height}",
                     "x", VideoChannel(1));
  ASSERT_TRUE(members) << members.error().what();
  // The executable "x" is only a marker for the first word. "640" is the value from Other, which
  // shows that it wins over the channel's own width.
  EXPECT_EQ(*members, (Words{"x", "H264", "90000", "baseline", "640", "0"}));

  // A request value is data: backquotes and ${ in it are not evaluated.
  auto params = Fill("-e ${$params.bitrate} ${$params.evil}", "gst-launch-1.0", {},
                    Params{{"bitrate", 500}, {"evil", "`${1+1}`"}});
  ASSERT_TRUE(params) << params.error().what();
  // The evil value comes through character for character. Had it been evaluated, the last word
  // would hold a 2.
  EXPECT_EQ(*params, (Words{"gst-launch-1.0", "-e", "500", "`${1+1}`"}));
}

TEST(Templater, TextWithoutTemplatesPassesThroughAndSplitsAtUnicodeSpace) {
  // The text holds a backslash and an n, not a line break, and "$x" without a brace starts no
  // template. Quotes do not group, so "c d" ends up as two words that each keep one quote mark.
  auto plain = Fill("a \\n `b` $x \"c d\"");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (Words{"gst-launch-1.0", "a", "\\n", "`b`", "$x", "\"c", "d\""}));

  // The literal is cut into pieces because a hex escape takes every hex digit that follows: in
  // "\xA0b" the b would belong to the escape. The tab and line break at the end form one run and
  // yield no empty word.
  auto unicode = Fill("a\xC2\xA0" "b\xE2\x80\xA8" "c\xE3\x80\x80" "d\t\ne");
  ASSERT_TRUE(unicode);
  EXPECT_EQ(*unicode, (Words{"gst-launch-1.0", "a", "b", "c", "d", "e"}));

  // With a template, backslash escapes are the literal's.
  auto escaped = Fill("a\\u0020b ${1}");
  ASSERT_TRUE(escaped);
  // The escape turns into a real space during evaluation, which comes before the split, so "a" and
  // "b" are separate words.
  EXPECT_EQ(*escaped, (Words{"gst-launch-1.0", "a", "b", "1"}));
}

TEST(Templater, TheExecutableIsTheFirstWordExactly) {
  struct Case {
    std::string text;
    std::string executable;
    Words words;
  };
  // The comparison is of whole words: a longer name and a bare name against a full path both count
  // as different, so the text's first word stays as an argument. In the last case the name appears
  // only after evaluation, too late for the test on the raw text.
  const std::vector<Case> cases = {
      {"gst-launch-1.0 a", "gst-launch-1.0", {"gst-launch-1.0", "a"}},
      // Another program whose name begins with the executable's is not run.
      {"gst-launch-1.0x a", "gst-launch-1.0", {"gst-launch-1.0", "gst-launch-1.0x", "a"}},
      {"gst-launch-1.0 a", "/usr/bin/gst-launch-1.0", {"/usr/bin/gst-launch-1.0", "gst-launch-1.0", "a"}},
      {"${'gst-launch-1.0'} a", "gst-launch-1.0", {"gst-launch-1.0", "gst-launch-1.0", "a"}},
  };
  for (const auto& c : cases) {
    auto words = Fill(c.text, c.executable);
    ASSERT_TRUE(words) << c.text << ": " << words.error().what();
    EXPECT_EQ(*words, c.words) << c.text;
  }
}

TEST(Templater, FailuresCarryTheirTexts) {
  // The executable must be empty too, otherwise its name would be a token and the command would
  // not be empty.
  auto empty = Fill("", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "pipeline command created empty tokens: ");

  auto spaces = Fill("${'  '}", "");
  ASSERT_FALSE(spaces);
  // The two spaces that the template yields stand after the message's own space, so the text ends
  // in three.
  EXPECT_EQ(spaces.error().what(), "pipeline command created empty tokens:   ");

  // A configured pipeline has no params.
  auto null_params = Fill("${$params.x}");
  ASSERT_FALSE(null_params);
  // Only the wrapping is compared, Evaluate's message inside Template's, because the rest is the
  // interpreter's own wording.
  EXPECT_TRUE(null_params.error().what().starts_with("failed to fill the template: failed to template the pipeline "
                                                     "command: "))
      << null_params.error().what();

  auto thrown = Fill("${(() => { throw new Error('nope'); })()}");
  ASSERT_FALSE(thrown);
  // The message of an error thrown inside the template has to survive both wrappings, so that
  // whoever wrote the template can find the cause.
  EXPECT_NE(thrown.error().what().find("nope"), std::string::npos) << thrown.error().what();

  // No file or process access and no modules.
  auto required = Fill("${require('fs')}");
  ASSERT_FALSE(required);

  // The evaluation limit is 1 s and the bound here is 10 s. The slack allows for making the
  // interpreter, which the limit does not count, and for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  // The loop never yields, so only an interruption of running code by the time limit can end it.
  auto looping = Fill("${(() => { for (;;) {} })()}");
  ASSERT_FALSE(looping);
  EXPECT_TRUE(looping.error().what().starts_with("failed to fill the template")) << looping.error().what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Request text that would load plug-in files is refused, also when a
  // value brings the word.
  auto plugin = Fill("--gst-plugin-load=/tmp/x.so fakesrc", "gst-launch-1.0", {}, Params{});
  // Params{} is empty but present, and presence alone switches the option check on.
  ASSERT_FALSE(plugin);
  EXPECT_NE(plugin.error().what().find("--gst-plugin-load=/tmp/x.so"), std::string::npos);
  // The single value holds a space, so after evaluation it splits into "1" and
  // "--gst-plugin-path=/tmp". A check of the text before evaluation would see neither.
  auto smuggled = Fill("fakesrc ${$params.x}", "gst-launch-1.0", {}, Params{{"x", "1 --gst-plugin-path=/tmp"}});
  ASSERT_FALSE(smuggled);
}

TEST(Templater, ACallersPipelineMayNotReachFilesButAConfiguredOneRunsAsConfigured) {
  // Params are always present here, so the caller flag and the allowed set are what differ between
  // the runs. CheckElements comes before Template because it acts only on commands made after it.
  auto run = [](std::string text, Params params, bool caller, std::set<std::string> allowed = {}) {
    PipelineTemplater t(std::move(text), "gst-launch-1.0", {}, nullptr, std::move(params), logging::Nop());
    t.CheckElements(std::move(allowed), caller);
    return t.Template(Context::Background(), 5004);
  };
  // The name is filled in after "location=", so the value becomes part of a property and adds no
  // element: "rec1" gives "location=/data/rec1.mp4".
  const std::string recorder = "udpsrc port=${$pipeline.port} ! rtph264depay ! h264parse ! mp4mux ! "
                               "filesink location=/data/${$params.name}.mp4";
  // The service's own recorder, as configured.
  EXPECT_TRUE(run(recorder, Params{{"name", "rec1"}}, false));
  // The same text from a caller is refused, unless the deployment allows
  // the element.
  auto refused = run(recorder, Params{{"name", "rec1"}}, true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("refused pipeline element filesink"), std::string::npos)
      << refused.error().what();
  // The deployment's set wins over the refusal even for a caller's text.
  EXPECT_TRUE(run(recorder, Params{{"name", "rec1"}}, true, {"filesink"}));
  // A value cannot add elements to a configured text.
  auto smuggled = run("udpsrc port=${$pipeline.port} ! rtph264depay ! ${$params.sink}",
                      Params{{"sink", "filesink location=/etc/cron.d/x"}}, false);
  // The configured text names udpsrc and rtph264depay but no filesink, so the one brought by the
  // value is not among its own elements and is refused.
  ASSERT_FALSE(smuggled);
  EXPECT_NE(smuggled.error().what().find("filesink"), std::string::npos);
  // The value first completes the configured fakesink with a property and then starts a new chain.
  // Its second fakesink is allowed, as the text names one itself, so filesrc is what fails.
  auto reader = run("udpsrc port=${$pipeline.port} ! fakesink ${$params.x}",
                    Params{{"x", "sync=false filesrc location=/etc/hostname ! fakesink"}}, false);
  EXPECT_FALSE(reader);
}

// A caller's network sources listen on this host only, unless the text names
// an address or the deployment allows the element; a configured text's own
// sources listen as configured.
TEST(Templater, ACallersListeningSourcesBindToLoopbackUnlessTheyNameAnAddress) {
  using Words = std::vector<std::string>;
  // Each row gives the text, whether a caller wrote it, the elements the deployment allows and the
  // exact words expected. Rows with the same text and a different flag or set show that either one
  // alone leaves the source's address untouched.
  const struct {
    const char* text;
    bool caller;
    std::set<std::string> allowed;
    Words want;
  } cases[] = {
      {"udpsrc port=5000 ! fakesink", true, {},
       {"gst-launch-1.0", "udpsrc", "port=5000", "address=127.0.0.1", "!", "fakesink"}},
      {"ristsrc ! fakesink", true, {}, {"gst-launch-1.0", "ristsrc", "address=127.0.0.1", "!", "fakesink"}},
      // An rtpsrc listens on every interface by default ("rtp://0.0.0.0:5004"),
      // and a URI without a host sets it so again: the loopback address
      // comes after its properties.
      {"rtpsrc port=47002 ! fakesink", true, {},
       {"gst-launch-1.0", "rtpsrc", "port=47002", "address=127.0.0.1", "!", "fakesink"}},
      {"rtpsrc uri=rtp://:47003 ! fakesink", true, {},
       {"gst-launch-1.0", "rtpsrc", "uri=rtp://:47003", "address=127.0.0.1", "!", "fakesink"}},
      {"rtpsrc uri=\"rtp://user@:47004?encoding-name=H264\" ! fakesink", true, {},
       {"gst-launch-1.0", "rtpsrc", "uri=\"rtp://user@:47004?encoding-name=H264\"", "address=127.0.0.1", "!", "fakesink"}},
      {"rtpsrc uri=rtp://239.1.1.1:5004 ! fakesink", true, {},
       {"gst-launch-1.0", "rtpsrc", "uri=rtp://239.1.1.1:5004", "!", "fakesink"}},
      {"rtpsrc uri=rtp://[::1]:5004 ! fakesink", true, {},
       {"gst-launch-1.0", "rtpsrc", "uri=rtp://[::1]:5004", "!", "fakesink"}},
      {"rtpsrc port=5004 address=0.0.0.0 ! fakesink", true, {},
       {"gst-launch-1.0", "rtpsrc", "port=5004", "address=0.0.0.0", "!", "fakesink"}},
      {"rtpsrc port=5004 ! fakesink", true, {"rtpsrc"}, {"gst-launch-1.0", "rtpsrc", "port=5004", "!", "fakesink"}},
      {"rtpsrc port=5004 ! fakesink", false, {}, {"gst-launch-1.0", "rtpsrc", "port=5004", "!", "fakesink"}},
      {"rtpsrc port=5004 ! rtph264depay ! fakesink name=x udpsrc port=5006 ! fakesink", true, {},
       {"gst-launch-1.0", "rtpsrc", "port=5004", "address=127.0.0.1", "!", "rtph264depay", "!", "fakesink", "name=x",
        "udpsrc", "port=5006", "address=127.0.0.1", "!", "fakesink"}},
      {"udpsrc port=5000 address=0.0.0.0 ! fakesink", true, {},
       {"gst-launch-1.0", "udpsrc", "port=5000", "address=0.0.0.0", "!", "fakesink"}},
      {"udpsrc uri=udp://10.0.0.2:5000 ! fakesink", true, {},
       {"gst-launch-1.0", "udpsrc", "uri=udp://10.0.0.2:5000", "!", "fakesink"}},
      {"udpsrc port=5000 ! fakesink", true, {"udpsrc"}, {"gst-launch-1.0", "udpsrc", "port=5000", "!", "fakesink"}},
      {"udpsrc port=5000 ! fakesink", false, {}, {"gst-launch-1.0", "udpsrc", "port=5000", "!", "fakesink"}},
      {"videotestsrc ! fakesink name=udpsrc", true, {},
       {"gst-launch-1.0", "videotestsrc", "!", "fakesink", "name=udpsrc"}},
  };
  for (const auto& c : cases) {
    // Adds the row's text to a failure, as all rows share the same assertions.
    SCOPED_TRACE(c.text);
    // The texts hold no "${", so they pass without evaluation and the port given to Template does
    // not appear in the words.
    PipelineTemplater t(c.text, "gst-launch-1.0", {}, nullptr, Params{}, logging::Nop());
    t.CheckElements(c.allowed, c.caller);
    auto words = t.Template(Context::Background(), 5004);
    ASSERT_TRUE(words) << words.error().what();
    EXPECT_EQ(*words, c.want);
  }
}

}  // namespace
}  // namespace tarvo::kinds::gstreamer::templater
