#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <future>
#include <thread>

#include "corelib/core/mutex.h"
#include "internal/components/int/shell/shell_test_util.h"

namespace tarvo::kinds::shell {
namespace {

using namespace testutil;

// Whether the session was stopped, read under its stop lock.
bool StoppedUnderLock(Session& session) {
  const core::MutexLock lock(session.StopMutex);
  return session.Stopped;
}

// Reads the terminal until the text shows (or the wait ends); everything
// read.
std::string ReadUntil(Terminal& t, std::string_view text, std::chrono::milliseconds within = 10s) {
  std::string seen;
  tarvo::testing::Eventually(
      [&] {
        pollfd p{.fd = t.Descriptor(), .events = POLLIN, .revents = 0};
        while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
          char buf[1024];
          const ssize_t n = ::read(t.Descriptor(), buf, sizeof buf);
          if (n <= 0) {
            break;
          }
          seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen.find(text) != std::string::npos;
      },
      within);
  return seen;
}

struct SessionTest : ShellFixture {
  SessionPtr StartSession(const std::string& command, std::int64_t cols = 80, std::int64_t rows = 24) {
    StartShell({{"shellSessionCommand", command}});
    auto session = c->Sessions().CreateSession(Context::Background(), cols, rows, false);
    EXPECT_TRUE(session);
    EXPECT_EQ((*session)->ID.size(), 32U);
    EXPECT_EQ((*session)->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(c->Sessions().StartCommand(*session, cols, rows));
    return *session;
  }
};

TEST_F(SessionTest, TheLoginCommandRunsOnATerminalOfItsOwnAtTheSize) {
  auto session = StartSession("/bin/sh -c 'stty size; tty; sleep 30'", 120, 40);
  ASSERT_NE(session->Ptmx(), nullptr);
  const auto seen = ReadUntil(*session->Ptmx(), "/dev/pts/");
  EXPECT_NE(seen.find("40 120"), std::string::npos) << seen;
  auto stat = process::testing::ReadStat(session->Command()->Pid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->session, session->Command()->Pid());
  c->Sessions().CleanupSession(session->ID);
  EXPECT_EQ(c->Sessions().Size(), 0U);
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(SessionTest, AStopHangsUpAndReleasesTheTerminal) {
  auto session = StartSession(kInteractiveBash);
  auto ptmx = session->Ptmx();
  // A foreground job of the shell, and the shell's pid.
  ASSERT_TRUE(ptmx->Write("echo PID=$$; sleep 1000\n"));
  const auto seen = ReadUntil(*ptmx, "PID=");
  const pid_t shell = session->Command()->Pid();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return process::testing::Session(shell).size() >= 2; }));
  auto waiter = std::async(std::launch::async, [&] { return c->Sessions().WaitForCommandCompletion(session); });
  const auto begin = std::chrono::steady_clock::now();
  c->Sessions().StopSession(session);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 450ms);  // honoured, not killed
  EXPECT_EQ(Logged("session command honoured HUP"), 1U);
  EXPECT_EQ(Logged("terminating session command"), 0U);
  EXPECT_EQ(session->Ptmx(), nullptr);
  EXPECT_TRUE(ptmx->Closed());
  auto status = waiter.get();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Success());
  EXPECT_TRUE(session->CmdCtx.done());
  // The hang-up reached the foreground job too.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return process::testing::Session(shell).empty(); }));
  c->Sessions().CleanupSession(session->ID);
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(SessionTest, ACommandThatIgnoresTheHangUpIsKilledAfterTheGrace) {
  auto session = StartSession(R"(/bin/sh -c 'trap "" HUP; echo ready; exec sleep 30')");
  ReadUntil(*session->Ptmx(), "ready");
  const auto begin = std::chrono::steady_clock::now();
  // Two stops at once: the second waits for the first and changes nothing.
  auto first = std::async(std::launch::async, [&] { c->Sessions().StopSession(session); });
  std::this_thread::sleep_for(50ms);
  c->Sessions().StopSession(session);
  const auto second_done = std::chrono::steady_clock::now() - begin;
  first.get();
  EXPECT_GE(second_done, 450ms);
  EXPECT_EQ(Logged("terminating session command"), 1U);
  EXPECT_EQ(Logged("stopping shell session..."), 1U);
  EXPECT_EQ(session->Command()->Wait().String(), "signal: killed");
  c->Sessions().CleanupSession(session->ID);
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(SessionTest, ControlMessagesResizeEndOrAreLoggedAndDropped) {
  auto session = StartSession("/bin/sh -c 'sleep 30'");
  auto ptmx = session->Ptmx();
  std::vector<std::string> replies;
  auto reply = [&](std::string_view text) -> Status {
    replies.emplace_back(text);
    return Ok();
  };
  const auto log = C::Ops::SessionLog(*c, session);
  C::Ops::handleControlMessage(*c, session, R"({"type":0,"cols":120,"rows":40})", reply, log);
  auto size = process::GetWindowSize(ptmx->Descriptor());
  ASSERT_TRUE(size);
  EXPECT_EQ(size->Rows, 40);
  EXPECT_EQ(size->Cols, 120);
  C::Ops::handleControlMessage(*c, session, R"({"type":0,"cols":65656,"rows":30})", reply, log);
  size = process::GetWindowSize(ptmx->Descriptor());
  EXPECT_EQ(size->Cols, 120);  // the low 16 bits
  EXPECT_EQ(size->Rows, 30);
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"type":0,"success":true})", R"({"type":0,"success":true})"}));
  for (const char* bad : {"not json", R"({"type":"0"})", R"({"type":0,"cols":1.5})"}) {
    C::Ops::handleControlMessage(*c, session, bad, reply, log);
  }
  EXPECT_EQ(Logged("error unmarshaling control message"), 3U);
  C::Ops::handleControlMessage(*c, session, R"({"type":2})", reply, log);
  EXPECT_EQ(Logged("unknown packet type on control channel"), 1U);
  EXPECT_EQ(replies.size(), 2U);
  EXPECT_FALSE(StoppedUnderLock(*session));
  C::Ops::handleControlMessage(*c, session, R"({"type":1})", reply, log);
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return session->Ptmx() == nullptr; }));
  // A stopped session takes nothing more.
  C::Ops::handleControlMessage(*c, session, R"({"type":0,"cols":1,"rows":1})", reply, log);
  C::Ops::handleRawDataWrite(session, "ignored\n", log);
  EXPECT_EQ(replies.size(), 2U);
  c->Sessions().CleanupSession(session->ID);
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(SessionTest, AStartThatFailsLeavesNoCommand) {
  StartShell({{"shellSessionCommand", "no-such-login-program"}});
  auto session = c->Sessions().CreateSession(Context::Background(), 80, 24, false);
  ASSERT_TRUE(session);
  auto started = c->Sessions().StartCommand(*session, 80, 24);
  ASSERT_FALSE(started);
  EXPECT_EQ(Logged("failed to start command"), 1U);
  EXPECT_EQ((*session)->Command(), nullptr);
  EXPECT_FALSE(c->Sessions().WaitForCommandCompletion(*session));
  c->Sessions().CleanupSession((*session)->ID);
  c->Sessions().CleanupSession("unknown");
  EXPECT_EQ(c->Sessions().Size(), 0U);
}

TEST_F(SessionTest, TheComponentsStopEndsEverySession) {
  auto first = StartSession(kInteractiveBash);
  auto second = c->Sessions().CreateSession(Context::Background(), 80, 24, false);
  ASSERT_TRUE(second);
  ASSERT_TRUE(c->Sessions().StartCommand(*second, 80, 24));
  ASSERT_TRUE(c->Stop());
  EXPECT_EQ(c->Sessions().Size(), 0U);
  EXPECT_TRUE(StoppedUnderLock(*first));
  EXPECT_TRUE(StoppedUnderLock(**second));
  EXPECT_TRUE(NoChildrenLeft());
}

TEST(SessionReader, StartsOnceTheChannelIsOpenAndTheTerminalExistsWhicheverComesLast) {
  for (const bool channel_first : {true, false}) {
    SCOPED_TRACE(channel_first ? "channel first" : "terminal first");
    Session session;
    int started = 0;
    auto terminal = Terminal::New(process::Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    ASSERT_TRUE(terminal);
    if (channel_first) {
      session.RawOpened([&] { ++started; });
      EXPECT_EQ(started, 0);
      session.SetTerminal(*terminal, nullptr);
    } else {
      session.SetTerminal(*terminal, nullptr);
      EXPECT_EQ(started, 0);
      session.RawOpened([&] { ++started; });
    }
    EXPECT_EQ(started, 1);
    // Later opens and terminals start nothing more.
    session.RawOpened([&] { ++started; });
    session.SetTerminal(*terminal, nullptr);
    EXPECT_EQ(started, 1);
  }
}

}  // namespace
}  // namespace tarvo::kinds::shell
