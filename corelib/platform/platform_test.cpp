/*
 * Tests the installed flag, the directory layouts, the temporary path and signal delivery. The
 * tests act on state the whole process shares: environment changes are undone by a scoped guard,
 * and the signal tests send real signals to their own process. SetupSignals therefore has to run
 * before the first kill, or the default action would end the test program.
 */
#include "corelib/platform/platform.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tarvo::platform {
namespace {

using namespace std::chrono_literals;

// Sets (or with nullptr unsets) an environment variable for one test and puts
// the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The value is copied because the pointer from getenv may no longer be valid once Set changes
    // the variable. An empty optional means it was unset, which differs from a variable that was
    // set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const char* value) {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Platform, AppName) { EXPECT_EQ(appName, "tarvo-agent"); }

TEST(Platform, InstalledWheneverTheVariableExistsWhateverItsValue) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  const Case cases[] = {{nullptr, false}, {"", true}, {"1", true}, {"0", true}, {"false", true}};
  for (const auto& c : cases) {
    ScopedEnv env("TARVO_INSTALLED", c.value);
    EXPECT_EQ(InstalledFromEnvironment(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(Platform, IsInstalledIsReadOnceAndKept) {
  const bool first = IsInstalled();
  // Turns the environment to the opposite of what the first call saw, so a second read would give
  // a different answer whether or not the tests were started with the variable set.
  ScopedEnv env("TARVO_INSTALLED", first ? nullptr : "");
  EXPECT_EQ(IsInstalled(), first) << "a later change of the environment must not move the directories";
  EXPECT_EQ(GetCachePath(), GetCachePath(first));
}

TEST(Platform, DirectoriesOfBothLayouts) {
  struct Case {
    const char* name;
    std::string (*path)(bool);
    const char* installed;
  };
  // The type of the path field selects the overload that takes a bool, so both layouts are checked
  // without touching the environment or the cached flag.
  const Case cases[] = {
      {"GetConfigPath", GetConfigPath, "/etc/opt/tarvo-agent"},
      {"GetStaticConfigPath", GetStaticConfigPath, "/etc/opt/tarvo-agent"},
      {"GetBinPath", GetBinPath, "/opt/tarvo-agent/bin"},
      {"GetStaticResourcePath", GetStaticResourcePath, "/opt/tarvo-agent"},
      {"GetCachePath", GetCachePath, "/var/opt/tarvo-agent"},
      {"GetResourcePath", GetResourcePath, "/var/opt/tarvo-agent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.path(true), c.installed) << c.name;
    EXPECT_EQ(c.path(false), ".") << c.name;
  }
}

TEST(Platform, TmpPathFollowsTmpdirOnEveryCall) {
  struct Case {
    const char* tmpdir;  // nullptr: unset
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/var/tmp/", "/var/tmp"},
      {"/var/tmp", "/var/tmp"},
      {"/var/tmp//", "/var/tmp/"},  // only one trailing "/" goes
      {"relative/dir/", "relative/dir"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    // Destroyed at the end of each iteration, so every case starts from the original TMPDIR.
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(GetTmpPath(), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

// Bounds the wait, so a signal that never arrives fails the caller's comparison instead of hanging
// the test.
std::optional<int> ReceiveWithin(Channel<int>& ch, std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = WithTimeout(Context(), timeout);
  return ch.receive(ctx);
}

TEST(PlatformSignals, EveryChannelReceivesSigintAndSigterm) {
  auto first = SetupSignals();
  auto second = SetupSignals();
  ASSERT_NE(first, second);
  EXPECT_EQ(first->capacity(), 1u);

  for (const int signo : {SIGINT, SIGTERM}) {
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    // Both channels are emptied before the next signal is sent; with room for one, a channel still
    // holding SIGINT would drop SIGTERM.
    EXPECT_EQ(ReceiveWithin(*first, 5s), signo);
    EXPECT_EQ(ReceiveWithin(*second, 5s), signo);
  }
}

TEST(PlatformSignals, AFullChannelDropsLaterSignalsWithoutHoldingBackOthers) {
  // The order of these two calls matters: the forwarder offers a signal to channels in the order
  // they subscribed, so once busy has received one, idle has already been offered it.
  auto idle = SetupSignals();  // never read until the end
  auto busy = SetupSignals();  // read after every signal

  // Each receive on busy proves the forwarder has finished with that signal
  // for every channel: signals are forwarded one at a time.
  for (const int signo : {SIGINT, SIGTERM, SIGINT}) {
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    ASSERT_EQ(ReceiveWithin(*busy, 5s), signo);
  }

  // SIGINT filled the single slot, and the SIGTERM and second SIGINT that followed found it full.
  EXPECT_EQ(idle->size(), 1u);
  EXPECT_EQ(idle->try_receive(), SIGINT) << "the first signal stays; the later ones were dropped";
  EXPECT_EQ(idle->try_receive(), std::nullopt);
}

TEST(PlatformSignals, AChannelDroppedByItsOwnerDoesNotStopTheOthers) {
  auto kept = SetupSignals();
  // The returned pointer is the channel's only owner, as the forwarder holds weak references. The
  // next delivery finds this one expired and removes it from the list while still serving kept.
  SetupSignals().reset();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(ReceiveWithin(*kept, 5s), SIGTERM);
}

}  // namespace
}  // namespace tarvo::platform
