/*
 * Runs real child processes through Execute and checks the captured output, the returned status
 * and the notifications. When Execute has waited for the process, its output copiers have finished
 * too, so the captured text is compared directly. Polling is needed where the process outlives the
 * call, and a second thread where the context must end while Execute blocks. The tests need sh,
 * sleep, true and gst-launch-1.0 on the path.
 */
#include "internal/components/int/gstreamer/executor/executor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/components/int/gstreamer/gstreamer_test_util.h"
#include "internal/shared/process/process.h"
#include "internal/shared/process/process_testing.h"
#include "testing/support/refused_threads.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::gstreamer::executor {
namespace {

using namespace std::chrono_literals;
using testutil::CapturingWriter;
using tarvo::testing::Eventually;

// Fresh writers for each run keep the text of one process out of the comparison for another.
struct Outputs {
  std::shared_ptr<CapturingWriter> out = std::make_shared<CapturingWriter>();
  std::shared_ptr<CapturingWriter> err = std::make_shared<CapturingWriter>();
};

TEST(Executor, FormatsEnvironmentValuesAsTheirShortestText) {
  // 1e20 and 1e21 sit on either side of the switch to exponent form: whole numbers below 1e21 are
  // written out in full. 5.0 is a JSON float and still gives 5, without a decimal point.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {5.0, "5"},           {1e21, "1e+21"}, {1.5, "1.5"},   {-2.0, "-2"},   {1e20, "100000000000000000000"},
      {0.25, "0.25"},       {1e-7, "1e-07"}, {true, "true"}, {false, "false"}, {"text", "text"},
      {std::int64_t{7}, "7"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(FormatValue(value), text) << value.dump();
  }
}

TEST(Executor, RunsTheArgumentVectorWithTheConfiguredEnvironmentWinning) {
  // Sets the same name in the parent's environment, so the output shows which of the two values
  // the child sees.
  tarvo::testing::ScopedEnv inherited("GST_DEBUG", "inherited");
  Outputs o;
  std::string path;
  bool ended = false;
  // sh takes the word after the script as $0, so the echo shows whether "a b;c" arrived as one
  // argument. EXTRA is the float 5.0 and prints as 5.
  auto status = Execute(
      Context::Background(), {"sh", "-c", "echo \"$GST_DEBUG $EXTRA $0\"; echo oops >&2", "a b;c"},
      {{"GST_DEBUG", "udpsrc:6"}, {"EXTRA", 5.0}},
      [&](const std::string& p) {
        path = p;
        return Ok();
      },
      [&] {
        ended = true;
        return Ok();
      },
      o.out, o.err);
  ASSERT_TRUE(status) << status.error().what();
  EXPECT_EQ(o.out->Text(), "udpsrc:6 5 a b;c\n");  // one argument, never a shell line
  EXPECT_EQ(o.err->Text(), "oops\n");
  EXPECT_EQ(path, process::LookPath("sh").value());
  EXPECT_TRUE(ended);

  // One token: the program without arguments.
  Outputs one;
  // Null notifications are allowed; Execute skips them.
  EXPECT_TRUE(Execute(Context::Background(), {"true"}, {}, nullptr, nullptr, one.out, one.err));
}

TEST(Executor, FailuresCarryTheirTexts) {
  Outputs o;
  auto missing = Execute(Context::Background(), {"/nonexistent/gst-launch-1.0"}, {}, nullptr, nullptr, o.out, o.err);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().what().starts_with("error starting gstreamer pipeline: /nonexistent/gst-launch-1.0: "))
      << missing.error().what();

  // Here the program starts and fails by itself, so the error is the bare exit status without the
  // prefix for a failed start.
  auto bad = Execute(Context::Background(), {"gst-launch-1.0", "nosuchelement"}, {}, nullptr, nullptr, o.out, o.err);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "exit status 1");

  // The process ends with status 0, so the failure can come from the notification alone.
  auto ended = Execute(Context::Background(), {"true"}, {}, nullptr, [] { return Status(Fail("boom")); }, o.out, o.err);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().what(), "error notifying ended state: boom");

  // No thread to read or stop it: the pipeline is killed and the start fails
  // (the running notification never comes).
  bool running = false;
  {
    // The refusal lasts for this block only, since later runs need their copier and watcher
    // threads again. exec replaces the shell with sleep, so the kill hits the process that holds
    // the output pipes.
    const testing::RefusedThreads refused;
    auto unwatched = Execute(Context::Background(), {"sh", "-c", "exec sleep 60"}, {}, [&](const std::string&) {
      running = true;
      return Status(Ok());
    }, nullptr, o.out, o.err);
    ASSERT_FALSE(unwatched);
    EXPECT_TRUE(unwatched.error().what().starts_with("error starting gstreamer pipeline: ")) << unwatched.error().what();
  }
  EXPECT_FALSE(running);
}

TEST(Executor, AFailedRunningNotificationReturnsAtOnceAndTheProcessIsReapedOnceStopped) {
  Outputs o;
  auto [ctx, cancel] = WithCancel(Context::Background());
  pid_t pid = 0;
  auto status = Execute(
      ctx, {"sleep", "30"}, {}, [&](const std::string&) { return Status(Fail("no port")); }, nullptr, o.out, o.err);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().what(), "error notifying running state: no port");
  // Execute gave no pid back, so it is taken from the list of children; this relies on sleep being
  // the only one.
  for (const auto& child : process::testing::Children()) {
    pid = child.pid;
  }
  ASSERT_NE(pid, 0) << "the process still runs";
  cancel();  // SIGINT ends sleep
  // The signal comes from the watcher thread and the reaping from the background reaper, both
  // after cancel has returned, hence the polling.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& child : process::testing::Children()) {
      if (child.pid == pid) {
        return false;
      }
    }
    return true;
  }));
  EXPECT_TRUE(process::testing::Zombies().empty());
}

TEST(Executor, CancellingInterruptsAndAProcessIgnoringSigintIsKilledAfterTheGrace) {
  {
    Outputs o;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Execute blocks this thread, so another one has to cancel. The jthread is declared after the
    // objects it refers to and is therefore joined before they go away.
    std::jthread stopper([&, cancel] {
      (void)Eventually([&] { return o.out->Text().find("PLAYING") != std::string::npos; });
      cancel();
    });
    auto status = Execute(ctx, {"gst-launch-1.0", "videotestsrc", "is-live=true", "!", "fakesink"}, {}, nullptr,
                          nullptr, o.out, o.err);
    EXPECT_TRUE(status) << status.error().what();
  }
  {
    Outputs o;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The script prints ready after setting the trap. Cancelling earlier could let SIGINT end the
    // shell, which Execute reports as a success.
    std::jthread stopper([&, cancel] {
      (void)Eventually([&] { return o.out->Text().find("ready") != std::string::npos; });
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    // An ignored signal stays ignored across exec, so sleep ignores SIGINT as well and only
    // SIGKILL ends it.
    auto status = Execute(ctx, {"sh", "-c", "trap '' INT; echo ready; exec sleep 60"}, {}, nullptr, nullptr, o.out,
                          o.err);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().what(), "signal: killed");
    // The clock starts before the process does, so the measured time covers the whole grace of 5 s
    // plus the startup.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace tarvo::kinds::gstreamer::executor
