// The device reader: the parsers of the radio's command output, and the
// polled cache with its online rule, its refresh steps and their failures,
// driven by a manual clock over scripted seams.
#include "internal/doodlelabs/reader/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "testing/doodlelabs/radio_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::doodlelabs {
namespace {

using namespace std::chrono_literals;

// Each row covers one case: the same neighbour over two interfaces with its MAC in different case,
// a neighbour reached through another, a row without an interface, a last-seen too long to hold,
// and plain garbage. ScriptedRadio returns this same table for batctl, so changing a row also
// changes the neighbour counts expected of the reader.
constexpr const char* kOriginators = R"([B.A.T.M.A.N. adv 2023.1, MainIF/MAC: wlan0/00:30:1a:4f:ab:cd (bat0/aa:bb:cc:dd:ee:ff BATMAN_IV)]
   Originator        last-seen (#/255) Nexthop           [outgoingIF]
 * 00:30:1A:00:00:01    0.0405s   (200) 00:30:1a:00:00:01 [     wlan0]
   00:30:1a:00:00:01    1.500s   (180) 00:30:1a:00:00:01 [  eth0]
   00:30:1a:00:00:02    0.100s   (150) 00:30:1a:00:00:01 [     wlan0]
   00:30:1a:00:00:03    2.0s   (90) 00:30:1a:00:00:03
   00:30:1a:00:00:04    123456789012345678901234567s   (120) 00:30:1a:00:00:04 [     wlan0]
   garbage line
)";

TEST(RadioOutput, DirectNeighboursKeepTheBetterLinkInEitherOrder) {
  auto log = logging::Nop();
  const auto forward = parseOriginatorDirectLinks(kOriginators, log);
  // The neighbour reached through another is not direct; a last-seen time
  // past what milliseconds hold is no time at all.
  ASSERT_EQ(forward.size(), 2u);
  // 0.0405 s is 40.5 ms and is expected as 41, so the time is rounded to the nearest millisecond,
  // not cut off. The link with quality 200 wins over the one with 180, and the key is in lower
  // case although the row is not.
  EXPECT_EQ(forward.at("00:30:1a:00:00:01"), (directNeighbor{200, 41, "wlan0"}));
  // A row without the bracketed interface still counts as a direct link; its interface is just
  // empty.
  EXPECT_EQ(forward.at("00:30:1a:00:00:03"), (directNeighbor{90, 2000, ""}));

  // Here the weaker link comes first, so the parser has to replace an entry it already holds. In
  // the table above it had to refuse the later one.
  std::string reversed = "   00:30:1a:00:00:01    1.500s   (180) 00:30:1a:00:00:01 [  eth0]\n"
                         " * 00:30:1A:00:00:01    0.0405s   (200) 00:30:1a:00:00:01 [     wlan0]\n";
  auto out = std::make_shared<logging::MemoryOutput>();
  // The level is lowered to debug so that the entry about the doubled neighbour reaches the memory
  // output.
  const auto backward = parseOriginatorDirectLinks(reversed, logging::Nop().with_output(out).with_level(logging::Severity::kDebug));
  EXPECT_EQ(backward.at("00:30:1a:00:00:01").DirectTQ, 200);
  const auto twice = testing::LogEntriesWith(*out, "neighbour direct-reachable over two interfaces");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].value("kept_if", ""), "wlan0");
  EXPECT_EQ(twice[0].value("discarded_tq", 0), 180);

  EXPECT_EQ(parseMainInterface(kOriginators), "wlan0");
  EXPECT_EQ(parseMainInterface("no header"), "");
}

TEST(RadioOutput, HardInterfacesSubmodelsAndVoltage) {
  // Two of the five lines survive. The all-zero address, the address with five octets and the line
  // with three words are dropped, and the MAC that is kept comes back in lower case.
  const auto ifs = parseHardInterfaceMACs("wlan0 00:30:1A:4F:AB:CD\neth0 00:00:00:00:00:00\nmesh0 00:30:1a:4f:ab\n"
                                          "a b c\nbat1 0a:0b:0c:0d:0e:0f\n");
  EXPECT_EQ(ifs, (hardIfMap{{"wlan0", "00:30:1a:4f:ab:cd"}, {"bat1", "0a:0b:0c:0d:0e:0f"}}));

  // Indentation, trailing blanks and either kind of quote are stripped, and a numbered key counts
  // as well. The parent_model line, the empty value and the key without an equals sign add
  // nothing.
  auto models = parseSubmodels({.code = 0, .stdout_ = "parent_model=RM-1700\n  sub_model=\"RM-2450v4-2KM-XW\" \n"
                                                      "sub_model2='RM-915v4-2KM-XW'\nsub_model=\"\"\nsub_model\n"});
  ASSERT_TRUE(models) << models.error().what();
  EXPECT_EQ(*models, (std::vector<std::string>{"RM-2450v4-2KM-XW", "RM-915v4-2KM-XW"}));
  // The error text takes the trimmed stderr when there is one and falls back to stdout when stderr
  // is empty. A zero exit code still fails if no submodel was found.
  const struct {
    fileExecResult result;
    const char* error;
  } failures[] = {
      {{.code = 1, .stdout_ = "out", .stderr_ = " cat: no such file \n"}, "read submodels: exit code 1: cat: no such file"},
      {{.code = 2, .stdout_ = " only out\n", .stderr_ = ""}, "read submodels: exit code 2: only out"},
      {{.code = 0, .stdout_ = "model=x\n", .stderr_ = ""}, "no submodels found in FES config"},
  };
  for (const auto& f : failures) {
    auto failed = parseSubmodels(f.result);
    ASSERT_FALSE(failed) << f.error;
    EXPECT_EQ(failed.error().what(), f.error);
  }
  // The raw value is divided by the second argument and rounded to two decimals: 244 / 20.2 =
  // 12.079..., giving 12.08. 0.125 is exact in binary, so the next two lines pin that a tie rounds
  // away from zero on both sides. A divisor of zero returns the raw value.
  EXPECT_EQ(scaleVoltage(244, 20.2), 12.08);
  EXPECT_EQ(scaleVoltage(0.125, 1), 0.13);
  EXPECT_EQ(scaleVoltage(-0.125, 1), -0.13);
  EXPECT_EQ(scaleVoltage(244, 0), 244);
}

// Every seam of the reader, answering what the test scripts.
class ScriptedRadio final : public linkStatusReader,
                            public boardStatusReader,
                            public deviceInfoReader,
                            public commandExecutor,
                            public wifiStationReader {
 public:
  Result<linkStatus> readLinkStatus(const Context&) override {
    // Counted before the failure check, because Tick recognises a poll by this counter and has to
    // see failing polls too.
    ++linkReads;
    if (!linkOK) {
      return Fail("radio unreachable");
    }
    return linkStatus{.Noise = noise};
  }
  Result<boardStatus> readBoardStatus(const Context&) override {
    if (!boardOK) {
      return Fail("no board");
    }
    // 244 is the raw reading; the tests expect it in the reader's state as 12.08, after scaling.
    return boardStatus{.Temperature = 41.5, .InputVoltage = 244};
  }
  Result<std::string> readDeviceMAC(const Context&) override {
    ++macReads;
    return std::string("00:30:1a:4f:ab:cd");
  }
  Result<fileExecResult> fileExec(const Context&, const std::string& command,
                                  const std::vector<std::string>& params) override {
    // Just the first parameter is recorded, so a whole script passed after -c does not end up in
    // the list.
    commands.push_back(command + (params.empty() ? "" : " " + params[0]));
    if (command == "batctl") {
      // The table is returned whatever the exit code, so a test can make batctl fail without
      // changing its output.
      return fileExecResult{.code = batctlCode, .stdout_ = kOriginators};
    }
    if (command == "/sbin/ip") {
      return fileExecResult{.code = 0, .stdout_ = "10.0.0.1 dev wlan1 src 10.0.0.2 uid 0\n"};
    }
    // The size is tested first because params[1] must exist before it is compared. Any command
    // that matches none of these branches gets the submodel answer below.
    if (params.size() == 2 && params[1] == hardInterfacesScript) {
      ++hardReads;
      return fileExecResult{.code = 0, .stdout_ = hardOutput};
    }
    return fileExecResult{.code = 0, .stdout_ = "sub_model=RM-2450v4-2KM-XW\n"};
  }
  Result<wifi::wifiLink> readWifiLink(const Context&, const std::string& device) override {
    return wifi::wifiLink{.device = device, .associated = true, .ssid = "fleet"};
  }
  Result<wifiScan> readWifiScan(const Context&, const std::string&) override { return Fail("not scanned here"); }

  // The flags and counters are atomic because the test thread sets or reads them while a poll may
  // be running.
  std::atomic<bool> linkOK = true;
  std::atomic<bool> boardOK = true;
  std::atomic<int> linkReads = 0;
  std::atomic<int> macReads = 0;
  std::atomic<int> hardReads = 0;
  double noise = -95;
  int batctlCode = 0;
  std::string hardOutput = "wlan0 00:30:1a:4f:ab:cd\n";
  std::vector<std::string> commands;
};

class DeviceReader : public ::testing::Test {
 protected:
  static constexpr auto kPeriod = 2500ms;

  // One ScriptedRadio fills every seam through a plain pointer, so it has to outlive the reader;
  // it does, being a fixture member while the reader is local to the test body. Without Wi-Fi the
  // seam is null and both the device and the address are empty.
  std::unique_ptr<deviceReader> Make(bool withWifi) {
    deviceReaderSeams seams{&radio_, &radio_, &radio_, &radio_, withWifi ? &radio_ : nullptr};
    // Debug level lets warnings and debug entries in but keeps trace entries out. The tests that
    // count exactly one failure entry rely on that.
    return std::make_unique<deviceReader>(seams, models::Models().at("RM-1700"), kPeriod,
                                          logging::Nop().with_output(out_).with_level(logging::Severity::kDebug),
                                          withWifi ? "wlan1" : "", withWifi ? "10.0.0.1" : "");
  }
  // Moves the clock one period on once the poll of that moment is armed,
  // and waits for that poll to end (a tick during a poll would be skipped).
  void Tick(core::ScopedManualClock& clock, const core::PeriodicTask& task) {
    // Read before the clock moves, since the poll may start as soon as it does. A failed ASSERT
    // here leaves just this helper, which is why callers wrap Tick in ASSERT_NO_FATAL_FAILURE.
    const int before = radio_.linkReads;
    // Advancing before the timer is armed for this moment would let the poll's time pass
    // unnoticed, and the waits below would then time out.
    ASSERT_TRUE(clock.WaitForArmed(next_)) << "the next poll is armed";
    clock.Advance(next_ - clock.steady_now());
    next_ += kPeriod;
    // Both waits are needed, in this order. The task is also not running before the poll has
    // begun, so the second check alone could pass too early.
    ASSERT_TRUE(testing::Eventually([&] { return radio_.linkReads == before + 1; }));
    ASSERT_TRUE(testing::Eventually([&] { return !task.running(); }));
  }
  std::size_t Logged(std::string_view msg) const { return testing::LogEntriesWith(*out_, msg).size(); }

  ScriptedRadio radio_;
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  // The moment of the next poll. A test sets it to one period after the clock's present time
  // before its first Tick, and Tick then moves it on.
  core::SteadyClock::time_point next_;
};

TEST_F(DeviceReader, OnlineOnePeriodAfterTheStartAndOfflineThreePeriodsAfterTheLastSuccess) {
  // Declared first, so it is destroyed last and the reader and its task live entirely under the
  // manual clock.
  core::ScopedManualClock clock;
  auto reader = Make(true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  next_ = clock.steady_now() + kPeriod;
  auto task = reader->start(ctx);
  EXPECT_FALSE(reader->state().online);
  ASSERT_NO_FATAL_FAILURE(Tick(clock, *task));
  // The Wi-Fi link is waited for separately, so the test does not depend on it being ready when
  // the poll ends.
  ASSERT_TRUE(testing::Eventually([&] { return reader->state().wifiFresh; }));
  auto s = reader->state();
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.link.Noise, -95);
  EXPECT_EQ(s.mac, "00:30:1a:4f:ab:cd");
  ASSERT_NE(s.bands, nullptr);
  EXPECT_EQ(s.bands->front().Submodel, "RM-2450v4-2KM-XW");
  EXPECT_EQ(s.board.Temperature, 41.5);
  EXPECT_EQ(s.board.InputVoltage, 12.08);
  EXPECT_EQ(s.neighbors->size(), 2u);
  EXPECT_EQ(s.mainIF, "wlan0");
  EXPECT_EQ(s.hardIfs->at("wlan0"), "00:30:1a:4f:ab:cd");
  EXPECT_EQ(s.wifiLink.active_path, "wlan1");
  // Holding this pointer across the later polls lets the end of the test check that a refresh
  // replaces the map instead of editing it.
  const auto snapshotNeighbors = s.neighbors;

  // Failing polls keep the cache; the snapshot turns offline three periods
  // after the last success, and one failure is logged as a warning.
  radio_.linkOK = false;
  // The noise changes while reads fail, so a state that still shows -95 can only come from the
  // cache, and -50 later can only come from a fresh read.
  radio_.noise = -50;
  // The last success was the first poll, so after these two failures it is one and then two
  // periods old.
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(Tick(clock, *task));
    EXPECT_TRUE(reader->state().online) << "poll " << i;
  }
  // The success is now 3 x 2500 ms = 7500 ms old and still counts as online, so the limit is
  // inclusive. The next poll makes it 10000 ms and turns the state offline.
  ASSERT_NO_FATAL_FAILURE(Tick(clock, *task));
  EXPECT_TRUE(reader->state().online) << "exactly three periods old";
  ASSERT_NO_FATAL_FAILURE(Tick(clock, *task));
  s = reader->state();
  EXPECT_FALSE(s.online);
  EXPECT_FALSE(s.wifiFresh);
  EXPECT_EQ(s.link.Noise, -95) << "the last good values stay";
  const auto warned = testing::LogEntriesWith(*out_, "radio poll failed");
  // Four polls have failed by now, yet there is one warning.
  ASSERT_EQ(warned.size(), 1u) << "the repeats at trace level, below this logger's debug";
  EXPECT_EQ(warned[0].value("level", ""), "warn");

  // Back online: logged once, and the MAC, bands and hard interfaces read
  // again in the same poll.
  radio_.linkOK = true;
  // The counts are taken before the poll so that its own reads show as a difference of one. This
  // is the sixth poll, which is not due for a hard-interface read by the regular count, so the
  // read comes from the recovery.
  const int macs = radio_.macReads;
  const int hards = radio_.hardReads;
  ASSERT_NO_FATAL_FAILURE(Tick(clock, *task));
  ASSERT_TRUE(testing::Eventually([&] { return radio_.hardReads == hards + 1; }));
  EXPECT_EQ(radio_.macReads, macs + 1);
  EXPECT_EQ(Logged("radio poll recovered"), 1u);
  EXPECT_TRUE(reader->state().online);
  EXPECT_EQ(reader->state().link.Noise, -50);
  EXPECT_EQ(snapshotNeighbors->size(), 2u) << "an old snapshot's map is never changed";
  // The context is cancelled before the task is dropped, while the reader and the clock still
  // exist.
  cancel();
  task.reset();
}

TEST_F(DeviceReader, HardInterfacesAreReadEveryTwelfthPollAndAnEmptyListingKeepsTheMap) {
  core::ScopedManualClock clock;
  auto reader = Make(false);
  auto [ctx, cancel] = WithCancel(Context::Background());
  next_ = clock.steady_now() + kPeriod;
  auto task = reader->start(ctx);
  ASSERT_NO_FATAL_FAILURE(Tick(clock, *task));
  ASSERT_TRUE(testing::Eventually([&] { return radio_.hardReads == 1; }));
  // This listing is not empty as text, but its one address is all zeros and gets filtered out,
  // which leaves no usable interface.
  radio_.hardOutput = "wlan0 00:00:00:00:00:00\n";
  radio_.batctlCode = 1;  // the neighbour map and main interface stay
  // Polls 2 to kHardInterfaceEvery must not read the interfaces again. The Tick after the loop is
  // the first poll of the next round and makes the second read.
  for (int poll = 2; poll <= kHardInterfaceEvery; ++poll) {
    ASSERT_NO_FATAL_FAILURE(Tick(clock, *task));
  }
  EXPECT_EQ(radio_.hardReads, 1);
  ASSERT_NO_FATAL_FAILURE(Tick(clock, *task));
  ASSERT_TRUE(testing::Eventually([&] { return radio_.hardReads == 2; }));
  // The counter rises before the answer has been parsed, so the log entry needs a wait of its own.
  ASSERT_TRUE(testing::Eventually(
      [&] { return Logged("batctl if listed no usable hard interfaces; keeping cached set") == 1; }));
  const auto s = reader->state();
  EXPECT_EQ(s.hardIfs->at("wlan0"), "00:30:1a:4f:ab:cd");
  EXPECT_EQ(s.neighbors->size(), 2u);
  EXPECT_EQ(s.mainIF, "wlan0");
  EXPECT_FALSE(s.wifiFresh) << "no Wi-Fi settings, no Wi-Fi link";
  EXPECT_GE(Logged("batctl o non-zero exit"), 1u);
  cancel();
  task.reset();
}

TEST_F(DeviceReader, AFailedStepIsLoggedOnceAndItsRecoveryOnce) {
  core::ScopedManualClock clock;
  auto reader = Make(false);
  auto [ctx, cancel] = WithCancel(Context::Background());
  next_ = clock.steady_now() + kPeriod;
  auto task = reader->start(ctx);
  // One good poll comes first, so the failures that follow are a change from a working state.
  ASSERT_NO_FATAL_FAILURE(Tick(clock, *task));
  // Only the board read fails. The link read still succeeds, so Tick keeps counting polls and the
  // reader as a whole does not go through its own recovery.
  radio_.boardOK = false;
  ASSERT_NO_FATAL_FAILURE(Tick(clock, *task));
  ASSERT_NO_FATAL_FAILURE(Tick(clock, *task));
  radio_.boardOK = true;
  ASSERT_NO_FATAL_FAILURE(Tick(clock, *task));
  ASSERT_TRUE(testing::Eventually([&] { return Logged("board status read recovered") == 1; }));
  const auto failed = testing::LogEntriesWith(*out_, "board status read failed");
  ASSERT_EQ(failed.size(), 1u) << "the repeat at trace level, below this logger's debug";
  EXPECT_EQ(failed[0].value("level", ""), "warn");
  EXPECT_EQ(reader->state().board.InputVoltage, 12.08);
  cancel();
  task.reset();
}

// The radio's own commands run by BusyBox's ash in the radio double's tree:
// the hard-interface script and the submodel command as the reader sends
// them.
class RadioShell : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::RadioDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    radio = std::move(*started);
    ASSERT_TRUE(radio->EnableExec());
    // The login must be in place before doLogin below, and it has to match what Login returns.
    radio->SetLogin("user", "secret");
    client = std::make_unique<ubusClient>(radio->address(), std::make_shared<Login>(), radioPaths{}, logging::Nop(),
                                          ubusTrust{.rootCAsPEM = radio->caPEM()});
    ASSERT_TRUE(client->doLogin(Context::Background()));
    readers = std::make_unique<radioReaders>(*client);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when the double may not have
    // been created.
    if (radio != nullptr) {
      EXPECT_TRUE(radio->Violations().empty());
    }
  }

  class Login final : public credentialsProvider {
   public:
    std::string ID() const override { return "user"; }
    std::string Key() const override { return "secret"; }
  };
  // The order of these three matters: members are destroyed in reverse, so the readers go before
  // the client they were built on, and the client before the radio it talks to.
  std::unique_ptr<testing::RadioDouble> radio;
  std::unique_ptr<ubusClient> client;
  std::unique_ptr<radioReaders> readers;
};

TEST_F(RadioShell, TheHardInterfaceScriptAndTheSubmodelCommandUnderAsh) {

  radio->SetProgram("batctl", "wlan0: active\neth0: active\nmesh1: active\n");
  radio->SetInterfaceAddress("wlan0", "00:30:1A:4F:AB:CD");
  radio->SetInterfaceAddress("eth0", "00:00:00:00:00:00");  // mesh1 has no address file
  auto listed = readers->fileExec(Context::Background(), "/bin/sh", {"-c", hardInterfacesScript});
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ(listed->code, 0) << listed->stderr_;
  // The script prints addresses as it finds them, including upper case and all zeros, and skips
  // mesh1 without failing. Lower-casing and dropping the zero address are left to
  // parseHardInterfaceMACs.
  EXPECT_EQ(listed->stdout_, "wlan0 00:30:1A:4F:AB:CD\neth0 00:00:00:00:00:00\n");
  EXPECT_EQ(parseHardInterfaceMACs(listed->stdout_), (hardIfMap{{"wlan0", "00:30:1a:4f:ab:cd"}}));
  EXPECT_EQ(radio->ProgramCalls(), (std::vector<std::string>{"batctl if"}));

  radio->SetProgram("batctl", "", 3);  // batctl's failure is the script's
  // A non-zero exit is still a successful call: the Result holds a value, and the failure is in
  // its code.
  auto failed = readers->fileExec(Context::Background(), "/bin/sh", {"-c", hardInterfacesScript});
  ASSERT_TRUE(failed) << failed.error().what();
  EXPECT_EQ(failed->code, 3);
  EXPECT_EQ(failed->stdout_, "");

  // The program's output becomes the file name in the command below; the shell's $(...) strips the
  // newline, so it opens .../fes/RM-1700.
  radio->SetProgram("fes_model.sh", "RM-1700\n");
  testing::WriteFile(radio->rootDir() + "/usr/share/.doodlelabs/fes/RM-1700",
                     "parent_model=RM-1700\nsub_model=\"RM-2450v4-2KM-XW\"\nsub_model_2='RM-915v4-2KM-XW'\n");
  auto fes = readers->fileExec(Context::Background(), "/bin/sh",
                              {"-c", "cat /usr/share/.doodlelabs/fes/$(fes_model.sh get parent)"});
  ASSERT_TRUE(fes) << fes.error().what();
  auto submodels = parseSubmodels(*fes);
  ASSERT_TRUE(submodels) << submodels.error().what();
  EXPECT_EQ(*submodels, (std::vector<std::string>{"RM-2450v4-2KM-XW", "RM-915v4-2KM-XW"}));
  EXPECT_EQ(radio->ProgramCalls().back(), "fes_model.sh get parent");

  // The parameters are one argument vector, never a joined line.
  auto quoted = readers->fileExec(Context::Background(), "batctl", {"a b", ";", "$(reboot)"});
  ASSERT_TRUE(quoted) << quoted.error().what();
  // The double shows the arguments joined by blanks. The semicolon and $(reboot) appear literally,
  // so no shell has interpreted them.
  EXPECT_EQ(radio->ProgramCalls().back(), "batctl a b ; $(reboot)");
  EXPECT_TRUE(radio->Violations().empty());
}

// The radio's "uci" over the double's store: values with blanks and shell
// characters pass as they are, lists join with blanks, a missing entry
// fails as the radio's does.
TEST_F(RadioShell, UciOverTheDoublesStore) {
  const Context ctx = Context::Background();
  radio->SetUci("wireless.radio0.channel", {"36"});
  // The rows run in order against one store, so each depends on those before it. For example, the
  // last get of network.lan.dns fails because the row before it deleted the whole network.lan
  // section.
  const struct {
    std::vector<std::string> params;
    int code;
    std::string out;
  } steps[] = {
      {{"get", "wireless.radio0.channel"}, 0, "36\n"},
      {{"set", "wireless.radio0.channel=149"}, 0, ""},
      {{"-q", "get", "wireless.radio0.channel"}, 0, "149\n"},
      {{"set", "wireless.mesh.ssid=a b;$(reboot)"}, 0, ""},
      {{"get", "wireless.mesh.ssid"}, 0, "a b;$(reboot)\n"},
      {{"add_list", "network.lan.dns=10.0.0.1"}, 0, ""},
      {{"add_list", "network.lan.dns=10.0.0.2"}, 0, ""},
      {{"get", "network.lan.dns"}, 0, "10.0.0.1 10.0.0.2\n"},
      {{"del_list", "network.lan.dns=10.0.0.1"}, 0, ""},
      {{"get", "network.lan.dns"}, 0, "10.0.0.2\n"},
      {{"delete", "network.lan"}, 0, ""},
      {{"get", "network.lan.dns"}, 1, ""},
      {{"commit", "wireless"}, 0, ""},
  };
  for (const auto& step : steps) {
    auto run = readers->fileExec(ctx, "uci", step.params);
    ASSERT_TRUE(run) << run.error().what();
    EXPECT_EQ(run->code, step.code) << step.params[0] << " " << step.params.back() << ": " << run->stderr_;
    EXPECT_EQ(run->stdout_, step.out) << step.params[0] << " " << step.params.back();
  }
  EXPECT_EQ(readers->fileExec(ctx, "uci", {"get", "network.lan.dns"})->stderr_, "uci: Entry not found\n");
  EXPECT_EQ(radio->Uci("wireless.radio0.channel"), (std::vector<std::string>{"149"}));
  EXPECT_EQ(radio->Uci("wireless.mesh.ssid"), (std::vector<std::string>{"a b;$(reboot)"}));
  EXPECT_TRUE(radio->Uci("network.lan.dns").empty());
  // Had $(reboot) been run from a value, a call that does not start with uci could appear in this
  // list.
  for (const auto& call : radio->ProgramCalls()) {
    EXPECT_TRUE(call.starts_with("uci ")) << call << ": a value is never run";
  }
}

}  // namespace
}  // namespace tarvo::doodlelabs
