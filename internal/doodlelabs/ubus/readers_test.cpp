// The radio's state readers: the loose number rules of the link status, the
// walk that tells a text cut short from one that is wrong, and each reader
// against the radio double, with the race check's waits on a manual clock.
#include "internal/doodlelabs/ubus/readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/manual_clock.h"
#include "testing/doodlelabs/radio_double.h"
#include "testing/support/log_entries.h"

namespace tarvo::doodlelabs {
namespace {

using nlohmann::json;
using testing::RadioDouble;
using testing::UbusReply;

// Feeds decodeLinkStatus directly, without a radio. The rows that succeed mix number, text,
// object, null and array forms: " 12 " gives 0 because the integer rule allows no spaces, and
// 2455.0 gives 0 because it is not a JSON integer. The failing rows put a wrong form into strict
// members.
TEST(LinkStatusRules, LooseNumbersAndStrictRest) {
  const struct {
    const char* text;
    const char* error;  // the beginning of the failure, or nullptr
    // The expected values from here down are compared only in rows whose error is nullptr; the
    // failing rows fill them with zeros.
    double noise;
    std::int64_t freq;
    std::int64_t chan;
    std::int64_t lna;
    double plRatio;  // of the first station
  } cases[] = {
      {R"({"noise":"-95","oper_freq":2455,"oper_chan":null,"lna_status":"3","sta_stats":[{"pl_ratio":"0.25"}]})",
       nullptr, -95, 2455, 0, 3, 0.25},
      {R"({"noise":{},"oper_freq":" 12 ","oper_chan":"7","lna_status":"","sta_stats":[{"pl_ratio":0.5}]})", nullptr,
       0, 0, 7, 0, 0.5},
      {R"({"noise":-90.5,"oper_freq":2455.0,"oper_chan":[1],"lna_status":"on","sta_stats":[{"pl_ratio":"x"}]})",
       nullptr, -90.5, 0, 0, 0, 0},
      {R"({"sta_stats":[{"rssi":"-60"}]})", "cannot read JSON string as integer \"rssi\"", 0, 0, 0, 0, 0},
      {R"({"lna_status":3})", "cannot read JSON number as string \"lna_status\"", 0, 0, 0, 0, 0},
      {R"({"sysinfo":{"freemem":1.5}})", "cannot read JSON number as integer \"freemem\"", 0, 0, 0, 0, 0},
      {R"({"mesh_stats":{}})", "cannot read JSON object as array \"mesh_stats\"", 0, 0, 0, 0, 0},
      {R"([1,2])", "cannot read JSON array as the link status", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto decoded = decodeLinkStatus(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(decoded) << c.text;
      // Compares the beginning only, so a row need not repeat whatever follows the type and the
      // member name.
      EXPECT_TRUE(decoded.error().what().starts_with(c.error)) << decoded.error().what();
      continue;
    }
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().what();
    EXPECT_EQ(decoded->Noise, c.noise) << c.text;
    EXPECT_EQ(decoded->OperFreq, c.freq) << c.text;
    EXPECT_EQ(decoded->OperChan, c.chan) << c.text;
    EXPECT_EQ(decoded->LNAStatus, c.lna) << c.text;
    // Must be fatal, as the next line indexes the first station.
    ASSERT_EQ(decoded->StaStats.size(), 1u) << c.text;
    EXPECT_EQ(decoded->StaStats[0].PLRatio, c.plRatio) << c.text;
  }
}

// The rows that are not cut short end at depth 0 outside a string, even the one with the stray
// comma. {"a":"x ends at depth 1 inside a string, so both conditions hold for it.
TEST(LinkStatusRules, TheWalkFindsATextCutShort) {
  const struct {
    const char* text;
    bool truncated;
  } cases[] = {
      {R"({"a":[1,2]})", false},
      {R"({"a":[1,2)", true},
      {R"({"a":"x)", true},
      {R"({"a":"}\"]"})", false},  // brackets and an escaped quote inside a string
      {R"({"a":"\\"})", false},     // an escaped backslash ends before the quote
      {R"({"a":1,})", false},       // complete, but wrong
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonTextTruncated(c.text), c.truncated) << c.text;
  }
}

// Gives each test a fresh radio double, a logged-in client and the readers over it, with the log
// kept in memory.
class RadioReaders : public ::testing::Test {
 protected:
  static constexpr const char* kLink = "/tmp/linkstate_current.json";
  static constexpr const char* kPancake = "/tmp/run/pancake.txt";
  static constexpr const char* kMAC = "/sys/class/net/wlan0/address";

  // The order matters: the double must be running before its address and certificate go to the
  // client, and the login is done before a test starts, so tests see just their own reads.
  void SetUp() override {
    auto started = RadioDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    radio_ = std::move(*started);
    radio_->SetLogin("user", "secret");
    // The debug level lets the retry messages through but not trace entries, so a repeated link
    // status failure, logged at trace, does not add to the counts the tests make.
    client_ = std::make_unique<ubusClient>(
        radio_->address(), std::make_shared<Login>(),
        radioPaths{.linkStatusPath = kLink, .macAddressPath = kMAC, .pancakePath = kPancake},
        logging::Nop().with_output(out_).with_level(logging::Severity::kDebug),
        ubusTrust{.rootCAsPEM = radio_->caPEM()});
    ASSERT_TRUE(client_->doLogin(Context::Background()));
    readers_ = std::make_unique<radioReaders>(*client_);
  }
  void TearDown() override {
    // The radio is null when SetUp failed at its start, and GoogleTest still runs TearDown then. A
    // violation recorded by the double fails the test even if its own checks passed.
    if (radio_ != nullptr) {
      EXPECT_TRUE(radio_->Violations().empty()) << radio_->Violations().front();
    }
  }

  // Must match the pair given to SetLogin, or the login in SetUp fails.
  class Login final : public credentialsProvider {
   public:
    std::string ID() const override { return "user"; }
    std::string Key() const override { return "secret"; }
  };

  // Members are destroyed in reverse order: the readers go first, as they hold a reference to the
  // client, then the client, then the radio it talks to.
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<RadioDouble> radio_;
  std::unique_ptr<ubusClient> client_;
  std::unique_ptr<radioReaders> readers_;
};

// Reads all three files once each and checks the decoded values as well as the requests sent.
TEST_F(RadioReaders, ReadTheRadiosFiles) {
  radio_->SetFile(kLink, R"({"noise":"-95","oper_freq":2455,"chan_width":"20","activity":{},"lna_status":"1",
      "sysinfo":{"cpu_load":[1,2,3],"freemem":1000,"localtime":1700000000},
      "sta_stats":[{"mac":"aa:bb","rssi":-60,"rssi_ant":[-61,-62],"pl_ratio":"0.25","mcs":7},{"mac":"cc:dd"}],
      "mesh_stats":[{"orig_address":"00:30:1a:00:00:01","tq":200,"hop_status":"direct","last_seen_msecs":40}]})");
  radio_->SetFile(kPancake, R"({"Temperature":"41.5","VIN VOLTAGE":"volts"})");
  radio_->SetFile(kMAC, "00:30:1A:4F:AB:CD\n");

  auto link = readers_->readLinkStatus(Context::Background());
  ASSERT_TRUE(link) << link.error().what();
  EXPECT_EQ(link->Noise, -95);
  EXPECT_EQ(link->OperFreq, 2455);
  EXPECT_EQ(link->ChanWidth, 20);
  // An object in place of the number falls under the loose rule and gives 0.
  EXPECT_EQ(link->Activity, 0);
  EXPECT_EQ(link->LNAStatus, 1);
  EXPECT_EQ(link->CPULoad, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(link->FreeMem, 1000);
  EXPECT_EQ(link->LocalTime, 1700000000);
  ASSERT_EQ(link->StaStats.size(), 2u);
  EXPECT_EQ(link->StaStats[0].MAC, "aa:bb");
  EXPECT_EQ(link->StaStats[0].RSSIAnt, (std::vector<std::int64_t>{-61, -62}));
  EXPECT_EQ(link->StaStats[0].PLRatio, 0.25);
  EXPECT_EQ(link->StaStats[0].MCS, 7);
  // The second station has just an address; its absent members are no failure.
  EXPECT_EQ(link->StaStats[1].MAC, "cc:dd");
  ASSERT_EQ(link->MeshStats.size(), 1u);
  EXPECT_EQ(link->MeshStats[0].TQ, 200);
  EXPECT_EQ(link->MeshStats[0].HopStatus, "direct");

  auto board = readers_->readBoardStatus(Context::Background());
  ASSERT_TRUE(board) << board.error().what();
  EXPECT_EQ(board->Temperature, 41.5);
  // "volts" is a string, so the type check passes, and the text that is no number counts as 0.
  EXPECT_EQ(board->InputVoltage, 0);

  auto mac = readers_->readDeviceMAC(Context::Background());
  ASSERT_TRUE(mac) << mac.error().what();
  // The stored file is in upper case with a trailing newline; both are normalised.
  EXPECT_EQ(*mac, "00:30:1a:4f:ab:cd");

  const auto reads = radio_->Calls("file", "read");
  // One request per reader shows that a good answer causes no repeat. The order of the entries
  // follows the calls above.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].args, json({{"path", kLink}, {"base64", 0}}));
  EXPECT_EQ(reads[1].args, json({{"path", kPancake}, {"base64", 0}}));
  EXPECT_EQ(reads[2].args, json({{"path", kMAC}, {"base64", 0}}));
}

// Walks through the stages at which a read can fail: the call's status code, the file's content,
// the shape of the reply, and a member's type. The prefix tells the operation and the stage.
TEST_F(RadioReaders, FailuresCarryTheirOperationsText) {
  // No file at all: the radio's status code.
  auto missing = readers_->readBoardStatus(Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "read board status failed with error code 4");

  // The double serves this text as a normal file, so the call succeeds and it is the parsing of
  // the content that fails.
  radio_->SetFile(kPancake, "{\"Temperature\":");
  auto cut = readers_->readBoardStatus(Context::Background());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().what().starts_with("read board status: failed to parse pancake JSON: ")) << cut.error().what();

  // The scripted reply has a number where readFile expects the file's text, so the failure comes
  // before the address is handled.
  radio_->Script("file", "read", {{.reply = {.code = 0, .data = json{{"data", 12}}}}});
  auto wrong = readers_->readDeviceMAC(Context::Background());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().what().starts_with("read radio MAC: failed to parse result: ")) << wrong.error().what();

  radio_->Script("system", "board", {{.reply = {.code = 0, .data = json{{"model", 1700}}}}});
  auto info = readers_->readBoardInfo(Context::Background());
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().what().starts_with("read board info: failed to parse response: ")) << info.error().what();

  // A complete text that is wrong is reported at once, with its raw text.
  radio_->SetFile(kLink, R"({"noise":1,})");
  auto bad = readers_->readLinkStatus(Context::Background());
  ASSERT_FALSE(bad);
  // The stray comma leaves brackets and quotes balanced, so the text is not taken for one cut
  // short and no further read is made.
  EXPECT_FALSE(bad.error().is(errLinkStatusTruncated));
  EXPECT_TRUE(bad.error().what().starts_with("read link status: failed to parse link status JSON: "));
  // Counts the test so far: the missing file, the cut file, the scripted reply and this link
  // status. The board information uses another method and is not among them; a retry would make it
  // 5 or more.
  EXPECT_EQ(radio_->Calls("file", "read").size(), 4u);
  const auto warned = testing::LogEntriesWith(*out_, "failed to parse link status JSON");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].value("raw_json", ""), R"({"noise":1,})");
}

TEST_F(RadioReaders, BoardInformationAndCommands) {
  // The handler also checks the request: the call must carry an empty object as its arguments.
  radio_->Handle("system", "board", [](const json& args) {
    EXPECT_EQ(args, json::object());
    return UbusReply{.code = 0,
                     .data = json{{"model", "Doodle Labs RM-1700"},
                                  {"hostname", "smartradio"},
                                  {"release", {{"version", "2024.1"}, {"target", "ath79"}}},
                                  {"sub_model", "RM-1700-22M3"}}};
  });
  auto info = readers_->readBoardInfo(Context::Background());
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->Model, "Doodle Labs RM-1700");
  EXPECT_EQ(info->Hostname, "smartradio");
  EXPECT_EQ(info->Release.Version, "2024.1");
  EXPECT_EQ(info->Release.Target, "ath79");
  // A member absent from the release object stays empty without failing the others.
  EXPECT_EQ(info->Release.Distribution, "");
  EXPECT_EQ(info->SubModel, "RM-1700-22M3");

  // Returns the received arguments as the standard output, which lets the test check the request
  // through the result. The exit code is 1 when parameters were sent.
  radio_->Handle("file", "exec", [](const json& args) {
    const bool withParams = args.contains("params");
    return UbusReply{.code = 0,
                     .data = json{{"code", withParams ? 1 : 0}, {"stdout", args.dump()}, {"stderr", "no such"}}};
  });
  // The command's own exit code is no error of the call.
  auto failed = readers_->fileExec(Context::Background(), "batctl", {"o", "-H"});
  ASSERT_TRUE(failed) << failed.error().what();
  EXPECT_EQ(failed->code, 1);
  EXPECT_EQ(failed->stderr_, "no such");
  EXPECT_EQ(json::parse(failed->stdout_), json({{"command", "batctl"}, {"params", {"o", "-H"}}}));
  auto bare = readers_->fileExec(Context::Background(), "uptime", {});
  ASSERT_TRUE(bare) << bare.error().what();
  // Equality with the whole object proves the absence of "params"; checking the command alone
  // would not.
  EXPECT_EQ(json::parse(bare->stdout_), json({{"command", "uptime"}})) << "no \"params\" when there are none";

  // Here the call itself is refused with a status code and no data, which is an error, unlike an
  // exit code inside a result.
  radio_->Script("file", "exec", {{.reply = {.code = 6, .data = std::nullopt}}});
  auto refused = readers_->fileExec(Context::Background(), "reboot", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "file exec failed with error code 6");
}

// A link status file cut for good is read again at every poll: the log gets
// its first KiB once, and again only when the failure changes or after the
// file decoded in between.
TEST_F(RadioReaders, AFailingLinkStatusIsLoggedOnceCutToItsFirstKiB) {
  std::string stations;
  // One entry is 39 characters, so 211 of them pass the 8192 asked for. The text is then well
  // beyond the logged KiB.
  for (int i = 0; stations.size() < 8 * kLoggedTextBytes; ++i) {
    stations += fmt::format(R"({{"mac":"00:30:1a:00:{:02x}:{:02x}","rssi":-60}},)", i / 256, i % 256);
  }
  const std::string cut = R"({"noise":-95,"sta_stats":[)" + stations + R"({"mac":"00:30:1a:ff)";
  // Drops the last three characters, leaving the text still inside the address string. The two
  // texts share their first KiB, so only a comparison over the whole text can tell them apart.
  const std::string cutElsewhere = cut.substr(0, cut.size() - 3);
  const auto warnings = [&] {
    return testing::LogEntriesWith(*out_, "failed to parse link status JSON");
  };
  // A repeat of the same text adds no warning, a different cut adds one, and after a text that
  // decodes the known cut is warned about again.
  const struct {
    const std::string* text;  // nullptr: a file that decodes
    std::size_t warned;       // warnings after this read
  } reads[] = {
      {&cut, 1}, {&cut, 1}, {&cut, 1}, {&cutElsewhere, 2}, {&cutElsewhere, 2}, {nullptr, 2}, {&cutElsewhere, 3},
  };
  for (const auto& r : reads) {
    radio_->SetFile(kLink, r.text != nullptr ? *r.text : R"({"noise":-95})");
    // Uses the single attempt, since readLinkStatus would read a cut text three times and wait in
    // between.
    auto read = readers_->doReadLinkStatus(Context::Background());
    EXPECT_EQ(read.has_value(), r.text == nullptr);
    if (!read) {
      EXPECT_TRUE(read.error().is(errLinkStatusTruncated)) << read.error().what();
    }
    EXPECT_EQ(warnings().size(), r.warned) << "after " << (r.text != nullptr ? r.text->size() : 0) << " bytes";
  }
  for (const auto& w : warnings()) {
    EXPECT_EQ(w.value("level", ""), "warn");
    // Holds for both texts because they differ only at their very end. The byte count on the next
    // line is that of the full text, so it shows which one was logged.
    EXPECT_EQ(w.value("raw_json", ""), cut.substr(0, kLoggedTextBytes));
    EXPECT_THAT(w.value("raw_json_bytes", 0u), ::testing::AnyOf(cut.size(), cutElsewhere.size()));
    EXPECT_THAT(w.value("error", ""), ::testing::HasSubstr("parse error"));
  }

  // Cut inside a long string, different at every read: the parser's error
  // quotes what it read of the string, and is cut as the raw text is, so
  // each whole warning stays small.
  for (const char fill : {'a', 'b'}) {
    SCOPED_TRACE(fill);
    // The string value alone is 4 MiB, so an error message quoting it whole would be far larger
    // than the limit checked below.
    const std::string inString = R"({"noise":-95,"sta_stats":[{"mac":")" + std::string(4 << 20, fill);
    radio_->SetFile(kLink, inString);
    ASSERT_FALSE(readers_->doReadLinkStatus(Context::Background()));
    const auto lines = out_->lines();
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines.back();
    ASSERT_NE(line.find("failed to parse link status JSON"), std::string::npos) << line.substr(0, 200);
    // Allows 3072 bytes for the line: up to 1024 of raw text, with the rest for the shortened
    // error and the other fields.
    EXPECT_LT(line.size(), 3 * kLoggedTextBytes);
    const auto warning = json::parse(line);
    EXPECT_EQ(warning.value("level", ""), "warn");
    EXPECT_EQ(warning.value("raw_json_bytes", 0u), inString.size());
    EXPECT_THAT(warning.value("error", ""), ::testing::HasSubstr("parse error"));
  }

  // Too many values is refused like any other text that does not decode.
  radio_->SetFile(kLink, R"({"noise":-95,"cpu":)" +
                             canonical_json::LenientDump(json(json::array_t(kAnswerLimits.maxValues, 0))) + "}");
  // The zeros alone reach the allowed number of values, and the members around them exceed it. The
  // text is complete, so the error is the parser's own and not the truncation.
  auto many = readers_->doReadLinkStatus(Context::Background());
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().what(), "read link status: failed to parse link status JSON: JSON holds more than 100000 values");
}

// Runs the race loop on a manual clock, so the two waits are checked exactly and take no real
// time.
TEST_F(RadioReaders, ATruncatedLinkStatusIsReadTwiceMoreAHundredMillisecondsApart) {
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  radio_->SetFile(kLink, R"({"noise":-95,"sta_stats":[{"mac":"aa)");
  std::optional<Result<linkStatus>> result;
  // The read blocks in its wait until the clock moves, so it needs its own thread while the test
  // drives the clock.
  std::jthread reader([&] { result = readers_->readLinkStatus(Context::Background()); });
  for (int retry = 1; retry < kLinkStatusReads; ++retry) {
    // Waiting for the reader to arm its deadline, 100 ms and then 200 ms after the start, makes
    // sure the clock is not advanced before the reader is waiting on it.
    ASSERT_TRUE(clock.WaitForArmed(start + retry * kLinkStatusRaceWait)) << "retry " << retry;
    // While the reader waits, the count equals the number of the round just finished, so no read
    // has been made early.
    ASSERT_EQ(radio_->Calls("file", "read").size(), static_cast<std::size_t>(retry));
    clock.Advance(kLinkStatusRaceWait);
  }
  // The join comes before the result is looked at, because the other thread writes it.
  reader.join();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(errLinkStatusTruncated));
  EXPECT_EQ(result->error().what(), "read link status: failed to parse link status JSON: link status JSON truncated");
  EXPECT_EQ(radio_->Calls("file", "read").size(), 3u);
  const auto raced = testing::LogEntriesWith(*out_, "link status read raced a concurrent write on the radio; retrying");
  // Three reads have two gaps, so there are two messages, numbered 1 and 2; the last failure is
  // returned without one.
  ASSERT_EQ(raced.size(), 2u);
  EXPECT_EQ(raced[0].value("attempt", 0), 1);
  EXPECT_EQ(raced[1].value("attempt", 0), 2);

  // The writer finishes between two reads: the next read succeeds.
  std::jthread again([&] { result = readers_->readLinkStatus(Context::Background()); });
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + kLinkStatusRaceWait));
  // The file is replaced while the reader is held in its wait, so the first read has seen the cut
  // text and the next one sees the whole.
  radio_->SetFile(kLink, R"({"noise":-95})");
  clock.Advance(kLinkStatusRaceWait);
  again.join();
  ASSERT_TRUE(*result) << result->error().what();
  EXPECT_EQ((*result)->Noise, -95);
}

}  // namespace
}  // namespace tarvo::doodlelabs
