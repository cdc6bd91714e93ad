// The agent's side of the upsd text protocol: line commands and replies over
// one TCP connection to a UPS server. It authenticates each new connection
// when told to (USERNAME, PASSWORD), lists the server's units (LIST UPS) and
// one unit's variables (LIST VAR).
//
//   nut::Client client({.host = "127.0.0.1", .port = 3493, .timeout = 5s});
//   auto vars = client.listVars(ctx, "ups1");   // {"battery.charge": "100", ...}
//   client.close();
//
// It connects on demand and keeps the connection from call to call; every
// failure but an "ERR" reply to a list command drops it, so that the next
// call connects afresh. The context of each call bounds it: the dial takes
// place under it, each line read or write must finish by the earlier of now +
// timeout and the context's deadline, and the end of the context that opened
// the connection closes it at once (a blocked read then fails). Lines are
// written with a bare line feed; a reply line longer than kMaxLine bytes
// fails the read and drops the connection.
//
// One task at a time uses a client; it has no lock and no thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/devio/devio.h"
#include "corelib/devio/stream.h"
#include "internal/config/helpers/credentials.h"

namespace tarvo::nut {

// "upsd protocol error": an "ERR" reply of the server. The error's text is
// "upsd protocol error: " and the reply's code, or the kind's name alone when
// the reply had no code; found with error.is(ErrProtocol) anywhere in a chain.
extern const ErrorKind ErrProtocol;

// The most entry lines a list reply may have before its footer: a reply of
// this many entries fails.
inline constexpr std::size_t kMaxListLines = 4096;
// The longest reply line taken, without its line feed.
inline constexpr std::size_t kMaxLine = 65536;
// The most bytes the entry lines of one list reply may hold together
// (without their line ends): a longer reply fails and drops the connection,
// so that a server cannot make one answer hold kMaxListLines × kMaxLine.
inline constexpr std::size_t kMaxListBytes = std::size_t{4} << 20;

// The protocol error of an "ERR" reply: its text names the code.
Error ProtocolError(std::string_view code);

// The words of one reply line under the protocol's quoting: only space and
// tab separate words; double quotes group (and may sit inside a word); inside
// quotes a backslash takes the next character as it is. A line with an
// unterminated quote or a trailing escape yields no words at all. A byte that
// is not valid UTF-8 reads as U+FFFD.
std::vector<std::string> tokenizeLine(std::string_view line);

// The protocol error when the line's first word (split at any white space) is
// "ERR", with the second word as its code; nothing otherwise.
std::optional<Error> parseErr(std::string_view line);
// Whether the line's words begin "BEGIN LIST <kind>" / "END LIST <kind>"; a
// fourth word is not looked at.
bool isListHeader(std::string_view line, std::string_view kind);
bool isListFooter(std::string_view line, std::string_view kind);

// A unit name is usable in a command when it is not empty and holds none of
// space, tab, carriage return, line feed and double quote.
bool validUPSName(std::string_view name);
// The text in double quotes, for error texts: double quote and backslash
// escaped, printable characters as they are, control characters as \a \b \f
// \n \r \t \v or \xNN, bytes that are not UTF-8 as \xNN, other non-printable
// characters as \uNNNN or \UNNNNNNNN.
std::string quoteText(std::string_view text);
// A user name or password as one word of the protocol: as it is when it holds
// none of space, tab, double quote and backslash, otherwise in double quotes
// with \" and \\. (A line break is refused before this is used.)
std::string quoteWord(std::string_view word);

// The deadline of one line read or write started at now: now + timeout, or
// the context's deadline when that is earlier. Real time (the connection's
// clock); the context's deadline is on the agent's steady clock and is taken
// as the time left until it.
devio::Deadline lineDeadline(const Context& ctx, std::chrono::nanoseconds timeout);

// The unit names of a "LIST UPS" reply's entry lines: the second word of
// each line whose first is "UPS", when a command can carry it.
std::vector<std::string> parseUPSList(const std::vector<std::string>& lines);
// The variables of a "LIST VAR" reply's entry lines: the third word of each
// line of at least four whose first is "VAR", to the fourth; the later of
// two values of a name wins.
std::map<std::string, std::string> parseVarList(const std::vector<std::string>& lines);

// Reply lines out of a byte stream, through a buffer of 4096 bytes: each
// line up to its line feed, with every carriage return and line feed at its
// end removed; bytes after it stay for the next line. A line longer than
// kMaxLine fails ("line longer than 65536 bytes"), and so does a read that
// fails before the line feed (its error; the partial line is dropped).
class LineReader {
 public:
  // Reads into the buffer; the bytes read (at least one) or why not.
  using Read = std::function<Result<std::size_t>(std::span<char> buffer)>;

  Result<std::string> Next(const Read& read);
  // Forgets what is buffered (a new connection).
  void Reset() { start_ = end_ = 0; }

 private:
  std::array<char, 4096> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

struct ClientOptions {
  std::string host;
  std::int32_t port = 0;
  bool useAuth = false;
  // The user name (ID) and password (Key), read at each new connection.
  std::shared_ptr<config::helpers::Credentials> creds;
  // The budget of each single line read or write.
  std::chrono::nanoseconds timeout{0};
};

class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The unit names the server lists, in its order (a name listed twice is
  // kept twice); names a command could not carry are left out.
  Result<std::vector<std::string>> listUPS(const Context& ctx);
  // The unit's variables, name to value. The name is checked before
  // anything is sent ("invalid UPS name: " and the name quoted).
  Result<std::map<std::string, std::string>> listVars(const Context& ctx, std::string_view ups);
  // Drops the connection, if there is one.
  void close() { dropConn(); }

  bool connected() const { return conn_ != nullptr; }
  // "host:port", with an IPv6 literal in brackets.
  std::string address() const;

 private:
  Status ensureConn(const Context& ctx);
  Status authenticate(const Context& ctx);
  Result<std::vector<std::string>> exchangeList(const Context& ctx, const std::string& command,
                                                std::string_view kind);
  Status expectOK(const Context& ctx);
  Status writeLine(const Context& ctx, std::string_view line);
  Result<std::string> readLine(const Context& ctx);
  void dropConn();

  const ClientOptions options_;
  std::unique_ptr<devio::Stream> conn_;
  LineReader reader_;
};

}  // namespace tarvo::nut
