// The upsd protocol client: its reply parsers as tables, its exchanges
// against a scripted upsd for what a real server will not say, and against
// Debian's own upsd beside upsc, an independent client.
#include "internal/nut/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/mutex.h"
#include "internal/nut/test_util.h"
#include "testing/nut/upsd_double.h"

namespace tarvo::nut {
namespace {

using namespace std::chrono_literals;
using testing::UpsdDouble;
using Vars = std::map<std::string, std::string>;
using Words = std::vector<std::string>;

// An unterminated quote and a trailing escape each expect an empty list, not the words read before
// the fault, so a damaged line can't pass as a shorter one. The row with \r and \v shows that
// these bytes stay inside a word here, although they end words for the recognisers tested next.
TEST(TokenizeLine, FollowsTheProtocolsQuotingRules) {
  struct Case {
    std::string line;
    Words words;
  };
  // In the raw string "a\nb" the backslash and the n are two characters, so the quoted escape
  // gives a plain n and the word is anb, with no line feed. The literal "bad\xff" "byte" is
  // written in two pieces because a hex escape runs on over hex digits and would take in the b of
  // byte.
  const std::vector<Case> cases = {
      {R"(VAR ups1 battery.charge "100")", {"VAR", "ups1", "battery.charge", "100"}},
      {"  a \t b  ", {"a", "b"}},
      {R"(ab"c d"e)", {"abc de"}},
      {R"(x "" y)", {"x", "", "y"}},
      {R"("a\"b" "c\\d")", {"a\"b", "c\\d"}},
      {R"("a\nb")", {"anb"}},
      {R"(a\b)", {"a\\b"}},
      {"a\rb\vc", {"a\rb\vc"}},
      {R"(VAR ups1 x "unterminated)", {}},
      {R"("trailing\)", {}},
      {"bad\xff" "byte", {"bad\xEF\xBF\xBD" "byte"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(tokenizeLine(c.line), c.words);
  }
}

// These functions decide what a line is before it is taken apart, and they split more freely than
// tokenizeLine: vertical tab, form feed and the no-break space (bytes C2 A0) all end a word here.
TEST(ReplyRecognisers, SplitAtAnyWhiteSpaceAndNeverCheckAFourthWord) {
  struct Case {
    std::string line;
    std::optional<std::string> err;  // the protocol error's text
    bool var_header;
    bool var_footer;
  };
  // "BEGIN LIST VAR other" counts as a header, so a reply about another unit is not noticed at
  // this point. The words are compared whole and with their case: "ERRX", "err X" and "begin list
  // var" match nothing.
  const std::vector<Case> cases = {
      {"ERR UNKNOWN-UPS", "upsd protocol error: UNKNOWN-UPS", false, false},
      {"ERR\tACCESS-DENIED more words", "upsd protocol error: ACCESS-DENIED", false, false},
      {"ERR", "upsd protocol error", false, false},
      {"  ERR  X", "upsd protocol error: X", false, false},
      {"err X", std::nullopt, false, false},
      {"ERRX", std::nullopt, false, false},
      {"BEGIN LIST VAR ups1", std::nullopt, true, false},
      {"BEGIN LIST VAR other", std::nullopt, true, false},
      {"BEGIN\vLIST\fVAR", std::nullopt, true, false},
      {"BEGIN\xC2\xA0LIST VAR", std::nullopt, true, false},
      {"END LIST VAR ups1", std::nullopt, false, true},
      {"BEGIN LIST", std::nullopt, false, false},
      {"BEGIN LIST UPS", std::nullopt, false, false},
      {"begin list var", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto err = parseErr(c.line);
    // This has to be fatal: once both sides agree on whether there is an error, the dereference of
    // c.err below can't hit an empty optional.
    ASSERT_EQ(err.has_value(), c.err.has_value());
    if (err) {
      EXPECT_EQ(err->what(), *c.err);
      EXPECT_TRUE(err->is(ErrProtocol));
    }
    // Every row is asked about the kind VAR, so "BEGIN LIST UPS" must be false for both calls
    // although its first two words fit.
    EXPECT_EQ(isListHeader(c.line, "VAR"), c.var_header);
    EXPECT_EQ(isListFooter(c.line, "VAR"), c.var_footer);
  }
}

TEST(Quoting, NamesInErrorsAndCredentialsOnTheWire) {
  // The NUL row passes its length, since a string built from a bare literal would stop at the NUL.
  // The code point forms use lower-case hex: F4 8F BF BE decodes to 10FFFE and is shown as
  // \U0010fffe. A lead byte with nothing after it, such as the final C3, is invalid on its own and
  // is shown as \xc3.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("\0", 1), R"("\x00")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF4\x8F\xBF\xBE", R"("\U0010fffe")"},
      {"bad\xff\xC3", R"("bad\xff\xc3")"},
  };
  for (const auto& [name, quoted] : names) {
    SCOPED_TRACE(quoted);
    EXPECT_EQ(quoteText(name), quoted);
  }
  // A tab forces quotes but stays a raw tab inside them, because the protocol's backslash only
  // protects the next character and has no letter escapes. This is where quoteWord differs from
  // quoteText, whose \t would be read back as the letter t.
  const std::vector<std::pair<std::string, std::string>> words = {
      {"monitor", "monitor"},
      {"p@ss:w0rd!", "p@ss:w0rd!"},
      {"pass word", R"("pass word")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"", ""},
  };
  for (const auto& [word, quoted] : words) {
    SCOPED_TRACE(word);
    EXPECT_EQ(quoteWord(word), quoted);
    // An empty word is written as nothing, so the line would read back as the single word PASSWORD
    // and the round trip can't hold for it.
    if (!word.empty()) {
      // What upsd's quoting reads back is the value itself.
      EXPECT_EQ(tokenizeLine("PASSWORD " + quoted), (Words{"PASSWORD", word}));
    }
  }
}

TEST(LineDeadline, IsTheEarlierOfTheTimeoutAndTheContextsDeadline) {
  // With 3 s left and a timeout of 5 s the context decides, giving 3 s; with 10 s left the timeout
  // decides, giving 5 s.
  for (const auto& [left, timeout, expected] :
       std::vector<std::tuple<std::chrono::seconds, std::chrono::seconds, std::chrono::seconds>>{
           {3s, 5s, 3s}, {10s, 5s, 5s}}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), left);
    // The clock is read on both sides of the call because the moment lineDeadline takes as now
    // lies somewhere between the two readings.
    const auto before = std::chrono::steady_clock::now();
    const auto deadline = lineDeadline(ctx, timeout);
    const auto after = std::chrono::steady_clock::now();
    // The slack of 50 ms is needed by the first row: the context's 3 s began to run before this
    // clock reading, so slightly less than 3 s is left when the deadline is worked out.
    EXPECT_GE(deadline, before + expected - 50ms);
    EXPECT_LE(deadline, after + expected);
  }
  const auto before = std::chrono::steady_clock::now();
  // The background context has no deadline, so the timeout alone must set the result.
  EXPECT_GE(lineDeadline(Context::Background(), 5s), before + 5s);
}

// Without brackets the port's colon would run into those of the address, as in ::1:3493. No server
// is needed, as building a client doesn't connect.
TEST(ClientAddress, PutsAnIPv6LiteralInBrackets) {
  EXPECT_EQ(Client({.host = "::1", .port = 3493}).address(), "[::1]:3493");
  EXPECT_EQ(Client({.host = "ups.local", .port = 3493}).address(), "ups.local:3493");
  EXPECT_EQ(Client({.host = "127.0.0.1", .port = 4000}).address(), "127.0.0.1:4000");
}

// Each test gets a fresh fixture and so its own double, with no scripts, recorded lines or
// connection counts left from another test.
class ScriptedUpsd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto upsd = UpsdDouble::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use upsd_
    // without checking it for null.
    ASSERT_TRUE(upsd.has_value()) << upsd.error().what();
    upsd_ = std::move(*upsd);
  }

  // useAuth and creds keep their defaults, so clients built from these options send no login and
  // the recorded lines hold list commands only.
  ClientOptions Options(std::chrono::nanoseconds timeout = 5s) const {
    return {.host = "127.0.0.1", .port = upsd_->port(), .timeout = timeout};
  }
  ClientOptions AuthOptions(std::string user, std::string password) {
    // The fixture and the client's options share one credentials object. A test can therefore
    // change the values through creds_ while a client exists, although the client's own options
    // are const.
    creds_ = std::make_shared<testing::TestCredentials>(std::move(user), std::move(password));
    ClientOptions options = Options();
    options.useAuth = true;
    options.creds = creds_;
    return options;
  }
  // The list reply of a unit's variables: header, lines, footer.
  static std::string VarList(const std::vector<std::string>& lines, const std::string& ups = "ups1") {
    std::string reply = "BEGIN LIST VAR " + ups + "\n";
    for (const auto& line : lines) {
      reply += line + "\n";
    }
    return reply + "END LIST VAR " + ups + "\n";
  }

  // Held by pointer so that a test can destroy the double midway, which frees its port for the
  // refused dial.
  std::unique_ptr<UpsdDouble> upsd_;
  std::shared_ptr<testing::TestCredentials> creds_;
};

TEST_F(ScriptedUpsd, VariableListsParseWithTheirQuotingAndLineEnds) {
  // The broken line yields no words and the short one only three, so both are skipped. An ERR line
  // between header and footer is just an entry that isn't a VAR, not a failure. The line for unit
  // other is taken, as neither the unit nor extra words are checked, and its "OB" is then replaced
  // by the later "OL" for the same name.
  upsd_->Script("LIST VAR ups1",
                "BEGIN LIST VAR other\r\n"
                "VAR ups1 battery.charge \"100\"\r\r\n"
                "VAR ups1 device.model \"Back UPS  Pro\"\n"
                "VAR ups1 ups.alarm \"say \\\"hi\\\" \\\\o/\"\n"
                "VAR ups1 broken \"no closing quote\n"
                "VAR ups1 short\n"
                "ERR INSIDE-LIST\n"
                "VAR other ups.status \"OB\" extra words\n"
                "VAR ups1 ups.status \"OL\"\n"
                "END LIST VAR ups1\r\n");
  Client client(Options());
  auto vars = client.listVars(Context::Background(), "ups1");
  ASSERT_TRUE(vars.has_value()) << vars.error().what();
  EXPECT_EQ(*vars, (Vars{{"battery.charge", "100"},
                         {"device.model", "Back UPS  Pro"},
                         {"ups.alarm", R"(say "hi" \o/)"},
                         {"ups.status", "OL"}}));
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(upsd_->Lines(), Words{"LIST VAR ups1"});
}

TEST_F(ScriptedUpsd, UnitListsKeepUsableNamesInTheServersOrder) {
  // The second word decides. An unquoted my ups splits, so my is kept as the name, while the
  // quoted "my ups" is one word with a space in it and is left out. A line without a description,
  // as for ups1, is enough, and a lone UPS has no name to give.
  upsd_->Script("LIST UPS",
                "BEGIN LIST UPS\n"
                "UPS ups2 \"second\"\n"
                "UPS my ups \"split name\"\n"
                "UPS \"my ups\" \"quoted blank\"\n"
                "UPS \"q\\\"uote\" \"quoted quote\"\n"
                "UPS \"\" \"empty\"\n"
                "UPS\n"
                "NOTUPS x \"y\"\n"
                "UPS ups2 \"again\"\n"
                "UPS ups1\n"
                "END LIST UPS\n");
  Client client(Options());
  auto names = client.listUPS(Context::Background());
  ASSERT_TRUE(names.has_value()) << names.error().what();
  EXPECT_EQ(*names, (Words{"ups2", "my", "ups2", "ups1"}));
}

TEST_F(ScriptedUpsd, AnErrorReplyKeepsTheConnectionAndEveryOtherFailureDropsIt) {
  struct Case {
    std::string name;
    std::string reply;
    // Whether the double holds the connection open after its reply or closes it; closing is what
    // turns the row midway into an end of stream instead of a timeout.
    UpsdDouble::After after;
    std::string error;
    // Serves for two checks, since the replies that count as protocol errors are the same ones
    // that leave the connection in use.
    bool kept;
  };
  // 1 MiB without a line feed, so the reader reaches its limit of 65536 bytes while still looking
  // for the end of the first line.
  const std::string huge(1 << 20, 'x');
  std::string full;
  // 4096 entries are one more than a list may have. At under 20 bytes each they come to less than
  // 80 KiB, so it is the count that fails and not the byte limit.
  for (int i = 0; i < 4096; ++i) {
    full += "VAR ups1 v" + std::to_string(i) + " \"1\"\n";
  }
  // Lines each under the line cap, many fewer than the list cap, and more
  // than 4 MiB together.
  std::string heavy;
  // Each line is a little over 61440 bytes, below the line limit of 65536. 68 of them still fit in
  // 4194304 bytes and the 69th goes over, long before the line count matters.
  for (int i = 0; i < 80; ++i) {
    heavy += "VAR heavy v" + std::to_string(i) + " \"" + std::string(60 * 1024, 'x') + "\"\n";
  }
  const std::vector<Case> cases = {
      {"unknown", "ERR UNKNOWN-UPS\n", UpsdDouble::kKeep, "upsd protocol error: UNKNOWN-UPS", true},
      {"bare", "ERR\n", UpsdDouble::kKeep, "upsd protocol error", true},
      {"header", "HELLO there\n", UpsdDouble::kKeep, "unexpected response to LIST VAR header: HELLO there", false},
      {"midway", "BEGIN LIST VAR midway\nVAR midway a \"1\"\n", UpsdDouble::kClose, "read failed: end of stream",
       false},
      {"full", "BEGIN LIST VAR full\n" + full + "END LIST VAR full\n", UpsdDouble::kKeep,
       "response to LIST VAR full exceeded 4096 lines", false},
      {"endless", huge, UpsdDouble::kKeep, "read failed: line longer than 65536 bytes", false},
      {"heavy", "BEGIN LIST VAR heavy\n" + heavy + "END LIST VAR heavy\n", UpsdDouble::kKeep,
       "response to LIST VAR heavy exceeded 4194304 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upsd_->Script("LIST VAR " + c.name, c.reply, c.after);
    Client client(Options());
    auto vars = client.listVars(Context::Background(), c.name);
    ASSERT_FALSE(vars.has_value());
    EXPECT_EQ(vars.error().what(), c.error);
    EXPECT_EQ(vars.error().is(ErrProtocol), c.kept);
    EXPECT_EQ(client.connected(), c.kept);
    // The next call reuses a kept connection and dials a dropped one.
    const std::size_t before = upsd_->Connections();
    upsd_->Script("LIST VAR next", VarList({"VAR next a \"1\""}, "next"));
    auto next = client.listVars(Context::Background(), "next");
    ASSERT_TRUE(next.has_value()) << next.error().what();
    // In the rows full and heavy part of the refused reply is still unread at the failure. On a
    // reused connection that rest would be taken for the header of the next reply, which is why
    // these need a new one.
    EXPECT_EQ(upsd_->Connections(), before + (c.kept ? 0 : 1));
  }
}

TEST_F(ScriptedUpsd, ListsOf4095EntriesOrOf4MiBAreTheLargestTaken) {
  std::vector<std::string> lines;
  // 4095 is kMaxListLines less one. The names run from v0 to v4094, so finding v4094 below shows
  // that the last entry before the footer is kept.
  for (int i = 0; i < 4095; ++i) {
    lines.push_back("VAR ups1 v" + std::to_string(i) + " \"" + std::to_string(i) + "\"");
  }
  upsd_->Script("LIST VAR ups1", VarList(lines));
  Client client(Options());
  auto vars = client.listVars(Context::Background(), "ups1");
  ASSERT_TRUE(vars.has_value()) << vars.error().what();
  EXPECT_EQ(vars->size(), 4095u);
  EXPECT_EQ(vars->at("v4094"), "4094");

  // Entry lines of exactly 4 MiB in all.
  std::vector<std::string> big;
  std::size_t total = 0;
  // Each round builds a line of exactly room bytes: the prefix, the filling and one closing quote.
  // That gives 68 lines of 61440 bytes, 4177920 in all, and a last one of 16384 to reach 4194304.
  while (total < kMaxListBytes) {
    std::string line = "VAR big v" + std::to_string(big.size()) + " \"";
    const std::size_t room = std::min<std::size_t>(60 * 1024, kMaxListBytes - total);
    // The sizes are unsigned, so the comparison comes first: subtracting from a room smaller than
    // the prefix would wrap round to a huge length.
    line += std::string(room > line.size() + 1 ? room - line.size() - 1 : 0, 'y') + "\"";
    total += line.size();
    big.push_back(std::move(line));
  }
  // Checks the test's own input, since a total off by one byte would no longer test the limit.
  // Line feeds are not in the sum, just as the limit doesn't count them.
  ASSERT_EQ(total, kMaxListBytes);
  upsd_->Script("LIST VAR big", VarList(big, "big"));
  auto largest = client.listVars(Context::Background(), "big");
  ASSERT_TRUE(largest.has_value()) << largest.error().what();
  EXPECT_EQ(largest->size(), big.size());
}

TEST_F(ScriptedUpsd, SilenceFailsTheReadAtTheLineDeadline) {
  upsd_->Script("LIST VAR quiet", "");
  upsd_->Script("LIST VAR nofooter", "BEGIN LIST VAR nofooter\nVAR nofooter a \"1\"\n");
  for (const std::string ups : {"quiet", "nofooter"}) {
    SCOPED_TRACE(ups);
    Client client(Options(300ms));
    const auto start = std::chrono::steady_clock::now();
    auto vars = client.listVars(Context::Background(), ups);
    ASSERT_FALSE(vars.has_value());
    EXPECT_EQ(vars.error().what(), "read failed: i/o timeout");
    // The budget starts anew with each line. For nofooter the header and the entry arrive, and the
    // wait for the third line then uses a full 300 ms of its own.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(client.connected());
  }
}

TEST_F(ScriptedUpsd, TheEndOfTheContextEndsAWaitForAReplyAtOnce) {
  upsd_->Script("LIST VAR quiet", "");
  // The timeout of 60 s is far above the 30 s allowed below, so a call that ends in time was ended
  // by the cancel and not by its line deadline.
  Client client(Options(60s));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits until the double has received the command. An earlier cancel could end the call in the
  // dial or the write, and the error would not begin with "read failed: ".
  std::thread canceller([&] {
    ASSERT_TRUE(testing::Eventually([&] { return !upsd_->Lines().empty(); }, testing::kTestWait));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto vars = client.listVars(ctx, "quiet");
  // Joined before the first fatal check, because returning from the test with a joinable thread
  // would terminate the process.
  canceller.join();
  ASSERT_FALSE(vars.has_value());
  EXPECT_TRUE(vars.error().what().starts_with("read failed: ")) << vars.error().what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(client.connected());
  // The double learns of the close on its own side and a little later, so its count is polled.
  EXPECT_TRUE(testing::Eventually([&] { return upsd_->Open() == 0; }, testing::kTestWait));
}

TEST_F(ScriptedUpsd, BadUnitNamesAndDialsFailBeforeAnythingIsSent) {
  Client client(Options());
  for (const auto& [name, error] : std::vector<std::pair<std::string, std::string>>{
           {"", R"(invalid UPS name: "")"},
           {"a b", R"(invalid UPS name: "a b")"},
           {"q\"uote", R"(invalid UPS name: "q\"uote")"},
           {"line\nbreak", R"(invalid UPS name: "line\nbreak")"},
           {"tab\t", R"(invalid UPS name: "tab\t")"}}) {
    auto vars = client.listVars(Context::Background(), name);
    ASSERT_FALSE(vars.has_value());
    EXPECT_EQ(vars.error().what(), error);
  }
  // One client has tried all five names and not even dialled, so the name check comes before the
  // connection and not just before the write.
  EXPECT_EQ(upsd_->Connections(), 0u);

  // Both lie outside the range 0 to 65535 and must come back as an ordinary connect error, not be
  // cut down to some valid port.
  for (const std::int32_t port : {-1, 70000}) {
    Client bad({.host = "127.0.0.1", .port = port, .timeout = 1s});
    auto names = bad.listUPS(Context::Background());
    ASSERT_FALSE(names.has_value());
    EXPECT_TRUE(names.error().what().starts_with("failed to connect to upsd: ")) << names.error().what();
  }
  // A port nobody listens on: the double's, once it has gone.
  const int port = upsd_->port();
  // The port was copied first because upsd_ is null from here on.
  upsd_.reset();
  Client closed({.host = "127.0.0.1", .port = port, .timeout = 1s});
  auto names = closed.listUPS(Context::Background());
  ASSERT_FALSE(names.has_value());
  EXPECT_TRUE(names.error().what().starts_with("failed to connect to upsd: ")) << names.error().what();
  EXPECT_FALSE(closed.connected());
}

TEST_F(ScriptedUpsd, LoginRefusalsDropTheConnectionWithTheirTexts) {
  struct Case {
    std::string user;
    std::string username_reply;
    std::string password_reply;
    std::string error;  // empty: accepted
  };
  // Blanks around OK are ignored, so " OK\t" passes as the USERNAME reply and the row weird fails
  // only at its password. "OK more" is refused, but as an unexpected response and not as a
  // protocol error. Each text starts with the command that failed.
  const std::vector<Case> cases = {
      {"denied", "ERR ACCESS-DENIED\n", "OK\n", "USERNAME rejected: upsd protocol error: ACCESS-DENIED"},
      {"blank", "OK\n", "OK  \n", ""},
      {"more", "OK\n", "OK more\n", "PASSWORD rejected: unexpected response: OK more"},
      {"weird", " OK\t\r\n", "ERR INVALID-PASSWORD\n", "PASSWORD rejected: upsd protocol error: INVALID-PASSWORD"},
      {"gone", "OK\n", "", "PASSWORD rejected: read failed: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    upsd_->Script("USERNAME " + c.user, c.username_reply);
    upsd_->Script("PASSWORD pw-" + c.user, c.password_reply);
    upsd_->Script("LIST UPS", "BEGIN LIST UPS\nUPS ups1 \"one\"\nEND LIST UPS\n");
    ClientOptions options = AuthOptions(c.user, "pw-" + c.user);
    // Keeps the row gone short, as it has to wait out the whole line timeout.
    options.timeout = 300ms;
    Client client(options);
    auto names = client.listUPS(Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(names.has_value()) << names.error().what();
      EXPECT_TRUE(client.connected());
    } else {
      ASSERT_FALSE(names.has_value());
      EXPECT_EQ(names.error().what(), c.error);
      EXPECT_FALSE(client.connected());
      // The kind must still be found beneath the "rejected" prefix. Unlike an ERR reply to a list
      // command, one during login also costs the connection.
      EXPECT_EQ(names.error().is(ErrProtocol), c.error.find("protocol error") != std::string::npos);
    }
  }
}

TEST_F(ScriptedUpsd, CredentialsGoAsOneQuotedWordEachAndAreReadAtEachConnection) {
  upsd_->Script("LIST VAR ups1", VarList({"VAR ups1 a \"1\""}));
  upsd_->Script("LIST VAR gone", "BEGIN LIST VAR gone\n", UpsdDouble::kClose);
  Client client(AuthOptions("monitor", "pass word"));
  ASSERT_TRUE(client.listVars(Context::Background(), "ups1").has_value());
  ASSERT_TRUE(client.listVars(Context::Background(), "ups1").has_value());
  // The double closes before the footer, which drops the connection and makes the next call log in
  // again.
  EXPECT_FALSE(client.listVars(Context::Background(), "gone").has_value());
  creds_->Set("ops \"lead\"", R"(back\slash)");
  ASSERT_TRUE(client.listVars(Context::Background(), "ups1").has_value());
  // The first two lists share one login. The new values appear only after the drop, in the second
  // USERNAME and PASSWORD pair, each quoted to stay one word.
  EXPECT_EQ(upsd_->Lines(), (Words{"USERNAME monitor", "PASSWORD \"pass word\"", "LIST VAR ups1", "LIST VAR ups1",
                                   "LIST VAR gone", R"(USERNAME "ops \"lead\"")", R"(PASSWORD "back\\slash")",
                                   "LIST VAR ups1"}));
}

// A line feed inside the password would end the PASSWORD line early, and the server would read the
// rest, here INSTCMD ups1 load.off, as a command of its own. A carriage return is refused as well.
TEST_F(ScriptedUpsd, CredentialsWithLineBreaksAreRefusedUnnamedAndUnsent) {
  for (const auto& [user, password] :
       std::vector<std::pair<std::string, std::string>>{{"monitor", "secret\nINSTCMD ups1 load.off"},
                                                        {"mon\ritor", "secret"}}) {
    Client client(AuthOptions(user, password));
    auto names = client.listUPS(Context::Background());
    ASSERT_FALSE(names.has_value());
    EXPECT_EQ(names.error().what(), "upsd credentials must not contain line breaks");
    EXPECT_FALSE(client.connected());
  }
  // Login is asked for with a null creds pointer, which must give an error and not a login without
  // a name.
  Client without({.host = "127.0.0.1", .port = upsd_->port(), .useAuth = true, .timeout = 1s});
  auto names = without.listUPS(Context::Background());
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().what(), "auth is enabled but no upsd credentials are available");
  EXPECT_FALSE(without.connected());
  // Covers all three clients. In the first row the user name alone would be acceptable, so both
  // values must be checked before USERNAME is written.
  EXPECT_TRUE(upsd_->Lines().empty());
}

// Debian's upsd with dummy-ups, read by our client and by upsc.
TEST(RealUpsd, ListsItsUnitAndTheSameVariablesUpscReads) {
  testing::NutServer* shared = testing::SharedNutServer();
  ASSERT_NE(shared, nullptr);
  testing::NutServer& server = *shared;
  Client client({.host = "127.0.0.1", .port = server.port(), .timeout = 5s});
  auto names = client.listUPS(Context::Background());
  ASSERT_TRUE(names.has_value()) << names.error().what();
  EXPECT_EQ(*names, Words{"ups1"});

  auto vars = client.listVars(Context::Background(), "ups1");
  ASSERT_TRUE(vars.has_value()) << vars.error().what();
  auto upsc = server.Upsc("ups1");
  ASSERT_TRUE(upsc.has_value()) << upsc.error().what();
  // Compares whole maps, so a variable that either side misses or unquotes differently fails the
  // test. The two reads happen one after the other, so this relies on the values staying the same
  // in between.
  EXPECT_EQ(*vars, *upsc);
  // The count is checked first because at() would throw on a missing name and hide the printed
  // map.
  EXPECT_EQ(vars->count("battery.charge") == 1 ? vars->at("battery.charge") : "", "100") << ::testing::PrintToString(*vars);

  auto unknown = client.listVars(Context::Background(), "nosuch");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "upsd protocol error: UNKNOWN-UPS");
  EXPECT_TRUE(client.connected());
  // Shows that the connection kept after the ERR reply is still in step with the server and can
  // carry another list.
  EXPECT_TRUE(client.listVars(Context::Background(), "ups1").has_value());
}

}  // namespace
}  // namespace tarvo::nut
