/*
 * Checks the live view from the bottom up: row counting and erasing in LiveWriter, then the text
 * of single items with their escape sequences removed, then a whole view in a real terminal. The
 * last part takes two cases: one starts this same program in a tmux pane, where the disabled case
 * draws, and then reads the pane's content. An environment variable tells the two roles apart.
 */
#include "internal/selftest/ui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "corelib/colour/colour.h"
#include "internal/selftest/selftest_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::selftest {
namespace {

using namespace std::chrono_literals;

// The text without its escape sequences.
std::string Plain(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Stops on the sequence's final byte, which the loop's own ++i then steps over. An ESC without
    // '[' stays in the text.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) {
        ++i;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

TEST(LiveWriter, RowsCountWrappedLinesAndIgnoreStyles) {
  struct Case {
    std::string block;
    int width;
    int rows;
  };
  // The pair of 80 and 81 characters pins the edge where a line starts to wrap. The styled case
  // fills its width exactly, so a counted escape byte would give a second row. In the last case
  // the open line leaves the cursor on its own row, so it adds nothing.
  for (const Case& c : std::vector<Case>{
           {"a\nb\n", 80, 2},
           {std::string(80, 'x') + "\n", 80, 1},
           {std::string(81, 'x') + "\n", 80, 2},
           {colour::Success(std::string(10, 'x')) + "\n", 10, 1},
           {"\n\n", 80, 2},
           {"\u2713 done\nopen", 80, 1},
       }) {
    EXPECT_EQ(LiveWriter::Rows(c.block, c.width), c.rows) << c.block;
  }
}

TEST(LiveWriter, EachBlockErasesTheRowsOfTheOneBefore) {
  const ::tarvo::testing::TempDir dir;
  std::FILE* out = std::fopen(dir.file("out").c_str(), "w+");
  ASSERT_NE(out, nullptr);
  {
    // The width is given, so the result doesn't depend on the terminal the test runs in.
    LiveWriter w(out, 10);
    w.Write("first\n" + std::string(15, 'y') + "\n");  // three rows at width 10
    w.Write("second\n");
    w.Write("");  // nothing drawn, nothing erased
  }
  std::fclose(out);
  std::ifstream in(dir.file("out"));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string erase = "\x1b[1A\x1b[2K";
  // "first" takes one row and the 15 characters take two at width 10, hence three erasures. The
  // text ends with "second", which shows that the empty block wrote nothing, not even a carriage
  // return.
  EXPECT_EQ(text, "\rfirst\n" + std::string(15, 'y') + "\n" + erase + erase + erase + "\rsecond\n");
}

TEST(UiItems, RowsGroupsAndTheirStates) {
  EXPECT_EQ(Spinner(1), "\u2819");
  EXPECT_EQ(Dots(1) + "|" + Dots(2) + "|" + Dots(4) + "|" + Dots(6) + "|" + Dots(8), "|.|..|...|");
  // A long title is printed whole, with the subtitle after one space.
  UiPassed passed({"HTTP Connection to Tarvo Time Server", "http://x/time"});
  EXPECT_EQ(Plain(passed.Print()), "\u2713 HTTP Connection to Tarvo Time Server http://x/time");
  UiFailed failed({"Internet Speed", ""}, "no available servers");
  // An empty grey subtitle between the title and the error.
  EXPECT_EQ(Plain(failed.Print()), "\u2718 Internet Speed  no available servers");
  UiInProgress running({"Name", "host"});
  // "Name" is padded to 12 characters and followed by a separating space, which makes nine spaces.
  // The second call shows the next frame.
  EXPECT_EQ(Plain(running.Print()), "\u2819 Name         host");
  EXPECT_EQ(Plain(running.Print()), "\u2839 Name         host");
  EXPECT_EQ(Plain(colorByNetSpeedHealth(NetSpeedModerate, "5.000 Mbps")), "\U0001F407 5.000 Mbps");
  // The mark stays outside the style; just the figure is coloured.
  EXPECT_EQ(colorByNetSpeedHealth(NetSpeedModerate, "5.000 Mbps"), "\U0001F407 " + colour::Warning("5.000 Mbps"));
}

TEST(UiItems, SpeedAndWebRTCItemsShowWhatHasArrived) {
  UiNetSpeed speed("near", "http://s");
  speed.SetLatency(std::nullopt, "timed out");
  // The error stands at the first missing figure, and the two after it end in blanks: "Download"
  // is padded to ten characters plus one space.
  EXPECT_EQ(Plain(speed.Print()),
            "\u2718 Internet Speed\n  Server: near (http://s)\n    Latency    timed out\n    Download   \n    Upload     ");

  UiWebRTC webrtc({"turn:a", "stun:b", "ICE & Streaming: P2P via Relay"});
  const std::string first = Plain(webrtc.Print());
  EXPECT_NE(first.find("  turn:a \n  stun:b \n"), std::string::npos) << first;  // counter 1: no dots yet
  (void)webrtc.Print();
  // (3 % 8) / 2 = 1, so this is the first state in which the dot can be told from no dots, after
  // the unused second call.
  const std::string second = Plain(webrtc.Print());  // counter 3: one dot, first running line only
  EXPECT_NE(second.find("  turn:a .\n  stun:b \n  ICE & Streaming: P2P via Relay "), std::string::npos) << second;
  webrtc.Set(0, "udp:host@10.0.0.1,udp:srflx@203.0.113.1", "expected relay candidate");
  const std::string failed = Plain(webrtc.Print());
  // The header is already a cross although two of the three lines are still running.
  EXPECT_TRUE(failed.starts_with("\u2718 WebRTC")) << failed;
  EXPECT_NE(failed.find("expected relay candidate\n      udp:host@10.0.0.1\n      udp:srflx@203.0.113.1"),
            std::string::npos)
      << failed;
}

// The view on a real terminal: a case of this program draws a view of
// checks that end at different times in a tmux pane; the pane then shows
// every row once, in its final state.
TEST(UiView, DrawnInATerminalEachRowShowsOnceInItsFinalState) {
  // Keeps a run inside the pane from starting a terminal of its own.
  if (std::getenv("TARVO_SELFTEST_VIEW_CHILD") != nullptr) {
    GTEST_SKIP() << "run by its parent";
  }
  ASSERT_EQ(::access("/usr/bin/tmux", X_OK), 0) << "tmux is not installed";
  const ::tarvo::testing::TempDir dir;
  // Resolved here, because in the pane's shell /proc/self would name another process.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // A socket of its own gives the test a separate tmux server, so killing it leaves other sessions
  // alone.
  const std::string socket = dir.file("tmux.sock");
  const std::string done = dir.file("done");
  // The child's own output goes to the pane: it runs with its output on the
  // pane's terminal.
  const std::string child = "TARVO_SELFTEST_VIEW_CHILD=1 '" + self +
                            "' --gtest_also_run_disabled_tests --gtest_filter=UiView.DISABLED_Child; touch '" + done +
                            "'; sleep 60";
  const std::string start = "tmux -S '" + socket + "' new-session -d -x 100 -y 40 \"" + child + "\"";
  ASSERT_EQ(std::system(start.c_str()), 0) << start;
  // Ends the server on every way out from here, including a failed ASSERT, which returns from the
  // case early.
  struct Kill {
    std::string socket;
    ~Kill() { (void)std::system(("tmux -S '" + socket + "' kill-server >/dev/null 2>&1").c_str()); }
  } kill{socket};
  ASSERT_TRUE(::tarvo::testing::Eventually([&] { return std::filesystem::exists(done); }, 60s));
  const std::string capture = dir.file("pane");
  // "-S -" starts the capture at the beginning of the scrollback, so a leftover that scrolled out
  // of view is counted too.
  ASSERT_EQ(std::system(("tmux -S '" + socket + "' capture-pane -p -S - > '" + capture + "'").c_str()), 0);
  std::ifstream in(capture);
  const std::string pane((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = pane.find(text); at != std::string::npos; at = pane.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("\u2718 Lookups"), 1u) << pane;
  EXPECT_EQ(count("\u2713 Clock"), 1u) << pane;
  EXPECT_EQ(count("\u2713 Name         quick"), 1u) << pane;
  EXPECT_EQ(count("\u2718 Name         slow: renamed once done refused"), 1u) << pane;
  EXPECT_EQ(count("\u2713 Offset       42ms"), 1u) << pane;
  // This text is also the start of the row's final form, so a row left from an earlier drawing
  // would make the count two.
  EXPECT_EQ(count("Name         slow"), 1u) << "no leftover of a redraw\n" << pane;
  // The same frames as in kFrames; a new frame there has to be added here to be looked for.
  for (const char* frame : {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c", "\u2834", "\u2826", "\u2827", "\u2807",
                            "\u280f"}) {
    EXPECT_EQ(count(frame), 0u) << "a spinner left over\n" << pane;
  }
}

// The name prefix keeps it out of normal runs, and the variable skips it when disabled cases are
// run by hand, so the view is drawn only for the parent.
TEST(UiView, DISABLED_Child) {
  if (std::getenv("TARVO_SELFTEST_VIEW_CHILD") == nullptr) {
    GTEST_SKIP();
  }
  auto ui = NewUi();
  const Context ctx = Context::Background();
  UiGroupBuilder lookups(*ui, "Lookups");
  lookups.AddBasicRunner({"Name", "quick"}, [](UiName&) { return Status(Ok()); });
  // The rows end at about 0, 400 and 700 ms, so with a drawing every 100 ms the block is redrawn
  // several times while finished and running rows stand side by side.
  lookups.AddBasicRunner({"Name", "slow"}, [](UiName& name) -> Status {
    std::this_thread::sleep_for(700ms);
    name.subtitle += ": renamed once done";
    return Fail("refused");
  });
  lookups.Start(ctx);
  UiGroupBuilder clock(*ui, "Clock");
  clock.AddBasicRunner({"Offset", ""}, [](UiName& name) -> Status {
    std::this_thread::sleep_for(400ms);
    name.subtitle = "42ms";
    return Ok();
  });
  clock.Start(ctx);
  // The background context has no deadline, so this returns when both groups have ended.
  ui->Run(ctx);
}

}  // namespace
}  // namespace tarvo::selftest
