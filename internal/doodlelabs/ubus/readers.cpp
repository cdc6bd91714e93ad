/*
 * Fetches files, board information and command results from the radio through the ubus client and
 * turns the JSON into typed records. The public reads wrap their one-attempt do... methods in the
 * client's withRetry; the file-based ones go through readFile, which takes the file's text out of
 * the reply before it is decoded or trimmed. Decoding is strict where the Read helpers are used,
 * with All picking the first failure, and lenient where parseRawInt, parseRawFloat or DecimalFloat
 * turn an unusable value into 0. The link status has a second loop outside the retry, driven by
 * errLinkStatusTruncated. State kept between reads is loggedFailure_, under failureMu_, which sets
 * the level at which a decoding failure is logged.
 */
#include "internal/doodlelabs/ubus/readers.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"
#include "corelib/utf8/utf8.h"

namespace tarvo::doodlelabs {

// The extern declaration in the header gives this const external linkage. doReadLinkStatus wraps
// it around a text cut short, and readLinkStatus recognises it with is() to decide on another
// read, so both must keep using this same object.
const ErrorKind errLinkStatusTruncated("link status JSON truncated");

namespace {

using nlohmann::json;

// The whole text has to be one integer: "7" gives 7, while " 12 ", "1.5" and a value beyond 64
// bits give nullopt.
std::optional<std::int64_t> DecimalInt(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so a leading plus is dropped first.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end check rejects trailing characters, which from_chars itself would accept as a valid
  // prefix.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<double> DecimalFloat(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  // strtod needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise fail a good value.
  errno = 0;
  const double d = std::strtod(copy.c_str(), &end);
  // Stopping before the end means trailing text: "volts" stops at the first character and is
  // refused.
  if (end != copy.c_str() + copy.size() || errno == ERANGE) {
    return std::nullopt;
  }
  return d;
}

// The decoders of one member of an object, in the strict form: absent and
// null keep the zero value, any other form fails.
Error TypeError(std::string_view key, std::string_view want, const json& v) {
  return Errorf("cannot read JSON {} as {} \"{}\"", v.type_name(), want, key);
}

// Folds absent and null into nullptr, so callers handle both in one branch. The pointer refers
// into the object and is valid no longer than it.
const json* Member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Writes out only on success, so the caller's default of 0 survives an absent or null member. A
// numeric text is refused here, unlike in parseRawInt.
Status ReadInt(const json& object, const char* key, std::int64_t& out) {
  const json* v = Member(object, key);
  if (v == nullptr) {
    return Ok();
  }
  const auto i = jsonInt64(*v);
  if (!i) {
    return Fail(TypeError(key, "integer", *v));
  }
  out = *i;
  return Ok();
}

Status ReadString(const json& object, const char* key, std::string& out) {
  const json* v = Member(object, key);
  if (v == nullptr) {
    return Ok();
  }
  if (!v->is_string()) {
    return Fail(TypeError(key, "string", *v));
  }
  out = v->get<std::string>();
  return Ok();
}

// A null element counts as 0, so [1,null,3] becomes 1, 0, 3 and positions are kept. On a bad
// element out holds the elements before it, so callers drop the record on failure.
Status ReadInts(const json& object, const char* key, std::vector<std::int64_t>& out) {
  const json* v = Member(object, key);
  if (v == nullptr) {
    return Ok();
  }
  if (!v->is_array()) {
    return Fail(TypeError(key, "array", *v));
  }
  out.clear();
  for (const auto& e : *v) {
    const auto i = e.is_null() ? std::optional<std::int64_t>(0) : jsonInt64(e);
    if (!i) {
      // The wording "integer in" makes the message name the array, as in: cannot read JSON string
      // as integer in "cpu_load".
      return Fail(TypeError(key, "integer in", e));
    }
    out.push_back(*i);
  }
  return Ok();
}

Status RequireObject(const json& v, std::string_view what) {
  if (!v.is_object()) {
    return Fail("cannot read JSON {} as {}", v.type_name(), what);
  }
  return Ok();
}

// The objects of an array member, null elements as empty objects.
Status ForEachObject(const json& object, const char* key, const std::function<Status(const json&)>& each) {
  const json* v = Member(object, key);
  if (v == nullptr) {
    return Ok();
  }
  if (!v->is_array()) {
    return Fail(TypeError(key, "array", *v));
  }
  // Being static, it gives both branches of the conditional below an lvalue of the same type, so
  // elements are passed by reference without a copy.
  static const json kEmpty = json::object();
  for (const auto& e : *v) {
    if (!e.is_null()) {
      if (auto s = RequireObject(e, fmt::format("an object in \"{}\"", key)); !s) {
        return s;
      }
    }
    if (auto s = each(e.is_null() ? kEmpty : e); !s) {
      return s;
    }
  }
  return Ok();
}

// The first failure of a list of member reads.
Status All(std::initializer_list<Status> reads) {
  for (const auto& s : reads) {
    if (!s) {
      return s;
    }
  }
  return Ok();
}

nlohmann::ordered_json FileArgs(const std::string& path) {
  nlohmann::ordered_json args;
  args["path"] = path;
  // readFile uses the reply's "data" as the text itself and decodes nothing, so this must stay 0.
  args["base64"] = 0;
  return args;
}

}  // namespace

std::int64_t parseRawInt(const json* value) {
  if (value == nullptr) {
    return 0;
  }
  // Tried before the text form; a JSON number that does not pass as an integer, such as 2455.0,
  // falls through to 0.
  if (auto i = jsonInt64(*value)) {
    return *i;
  }
  if (value->is_string()) {
    return DecimalInt(value->get_ref<const std::string&>()).value_or(0);
  }
  return 0;  // "{}", null, a fraction, anything else
}

double parseRawFloat(const json* value) {
  if (value == nullptr) {
    return 0;
  }
  // Covers integers as well as fractions, so both -95 and -90.5 are read directly.
  if (value->is_number()) {
    return value->get<double>();
  }
  if (value->is_string()) {
    return DecimalFloat(value->get_ref<const std::string&>()).value_or(0);
  }
  return 0;
}

// Meant for a text that has already failed to decode: it judges nesting and quotes, not grammar.
// For {"a":[1,2 the depth ends at 2, so it is cut short; {"a":1,} ends at 0 outside a string, so
// it is complete but wrong.
bool jsonTextTruncated(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    // Brackets inside a string are data and must not move the depth.
    if (inString) {
      // An escape covers exactly one character. In "\\" the second backslash is consumed as
      // escaped, so the following quote closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        break;
      case '"':
        inString = true;
        break;
      default:
        break;
    }
  }
  return depth != 0 || inString;
}

Result<linkStatus> decodeLinkStatus(std::string_view text) {
  auto parsed = canonical_json::Parse(text, kAnswerLimits);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  // Member returns pointers into this value, so parsed has to live until the record is filled.
  const json& raw = *parsed;
  if (auto s = RequireObject(raw, "the link status"); !s) {
    return Fail(std::move(s.error()));
  }
  linkStatus out;
  out.Noise = parseRawFloat(Member(raw, "noise"));
  out.OperFreq = parseRawInt(Member(raw, "oper_freq"));
  out.OperChan = parseRawInt(Member(raw, "oper_chan"));
  out.ChanWidth = parseRawInt(Member(raw, "chan_width"));
  out.Activity = parseRawInt(Member(raw, "activity"));
  // This member is strict in type and loose in content: it must be a string, but its text follows
  // the integer rule. "3" gives 3 and "on" gives 0, while the bare number 3 fails the whole text.
  std::string lna;
  if (auto s = ReadString(raw, "lna_status", lna); !s) {
    return Fail(std::move(s.error()));
  }
  const json lnaValue = lna;
  out.LNAStatus = parseRawInt(&lnaValue);
  // Without "sysinfo" the load list stays empty and the two numbers stay 0.
  if (const json* sys = Member(raw, "sysinfo"); sys != nullptr) {
    if (auto s = RequireObject(*sys, "\"sysinfo\""); !s) {
      return Fail(std::move(s.error()));
    }
    if (auto s = All({ReadInts(*sys, "cpu_load", out.CPULoad), ReadInt(*sys, "freemem", out.FreeMem),
                      ReadInt(*sys, "localtime", out.LocalTime)});
        !s) {
      return Fail(std::move(s.error()));
    }
  }
  auto stations = ForEachObject(raw, "sta_stats", [&](const json& e) -> Status {
    staStatus sta;
    if (auto s = All({ReadString(e, "mac", sta.MAC), ReadInt(e, "inactive", sta.Inactive),
                      ReadInt(e, "rssi", sta.RSSI), ReadInts(e, "rssi_ant", sta.RSSIAnt),
                      ReadInt(e, "tx_packets", sta.TXPackets), ReadInt(e, "tx_bytes", sta.TXBytes),
                      ReadInt(e, "tx_retries", sta.TXRetries), ReadInt(e, "tx_failed", sta.TXFailed),
                      ReadInt(e, "mcs", sta.MCS)});
        !s) {
      return s;
    }
    // A number or a numeric text; anything else is 0 and fails nothing.
    sta.PLRatio = parseRawFloat(Member(e, "pl_ratio"));
    out.StaStats.push_back(std::move(sta));
    return Ok();
  });
  if (!stations) {
    return Fail(std::move(stations.error()));
  }
  auto peers = ForEachObject(raw, "mesh_stats", [&](const json& e) -> Status {
    meshPeerStatus peer;
    if (auto s = All({ReadString(e, "orig_address", peer.OrigAddress), ReadInt(e, "tq", peer.TQ),
                      ReadString(e, "hop_status", peer.HopStatus),
                      ReadInt(e, "last_seen_msecs", peer.LastSeenMsecs)});
        !s) {
      return s;
    }
    out.MeshStats.push_back(std::move(peer));
    return Ok();
  });
  if (!peers) {
    return Fail(std::move(peers.error()));
  }
  return out;
}

// A failed call returns its error as it came, labelled through what; a reply of the wrong shape
// gets the parseFailure text in front. A reply object without "data" counts as an empty text, not
// as a failure.
Result<std::string> radioReaders::readFile(const Context& ctx, const std::string& path, std::string_view what,
                                           std::string_view parseFailure) {
  auto data = client_.call(ctx, client_.httpClient(), "file", "read", FileArgs(path), what);
  if (!data) {
    return Fail(std::move(data.error()));
  }
  std::string text;
  if (!*data) {
    return Fail(Error("no data object"), "{}", parseFailure);
  }
  if (auto s = RequireObject(**data, "the file read result"); !s) {
    return Fail(std::move(s.error()), "{}", parseFailure);
  }
  if (auto s = ReadString(**data, "data", text); !s) {
    return Fail(std::move(s.error()), "{}", parseFailure);
  }
  return text;
}

Result<linkStatus> radioReaders::doReadLinkStatus(const Context& ctx) {
  auto text = readFile(ctx, client_.paths().linkStatusPath, "read link status",
                       "read link status: failed to parse file read result");
  if (!text) {
    return Fail(std::move(text.error()));
  }
  auto decoded = decodeLinkStatus(*text);
  if (decoded) {
    // Forgetting the failure here makes the same broken text a warning again if it returns after a
    // good read.
    core::MutexLock lock(failureMu_);
    loggedFailure_.reset();
    return decoded;
  }
  // Has to come before the return below, which moves the error out.
  logLinkStatusFailure(*text, decoded.error());
  // Checked only after decoding failed. The parser's own error is replaced by the truncation kind,
  // which readLinkStatus needs to tell a read worth repeating from a text that is wrong.
  if (jsonTextTruncated(*text)) {
    return Fail(Error(errLinkStatusTruncated), "read link status: failed to parse link status JSON");
  }
  return Fail(std::move(decoded.error()), "read link status: failed to parse link status JSON");
}

void radioReaders::logLinkStatusFailure(std::string_view text, const Error& error) {
  // The first KiB, not cut inside a UTF-8 sequence; the parser's error
  // beside it is bounded as well (canonical_json::BoundedErrorText).
  const std::string_view shown = utf8::Prefix(text, kLoggedTextBytes);
  // The hash covers the whole text, not the logged prefix, so two texts that differ after the
  // first KiB count as different failures. Keeping a hash also avoids holding a large text between
  // reads.
  auto failure = std::make_pair(std::hash<std::string_view>{}(text), error.what());
  bool repeated = false;
  {
    // The lock covers the compare and the swap together, so of two threads reporting the same new
    // failure one sees it as repeated. It is released before the logging call.
    core::MutexLock lock(failureMu_);
    repeated = loggedFailure_ == failure;
    loggedFailure_ = std::move(failure);
  }
  client_.log().log(repeated ? logging::Severity::kTrace : logging::Severity::kWarn,
                    "failed to parse link status JSON",
                    {{"raw_json", shown}, {"raw_json_bytes", text.size()}, {"error", error}});
}

// Makes at most kLinkStatusReads rounds, here 3, with a 100 ms wait between them, so two waits at
// most. Each round has its own withRetry. Success, another kind of error, or the last round
// returns at once.
Result<linkStatus> radioReaders::readLinkStatus(const Context& ctx) {
  for (int read = 1;; ++read) {
    auto status = client_.withRetry<linkStatus>(ctx, [&] { return doReadLinkStatus(ctx); });
    if (status || !status.error().is(errLinkStatusTruncated) || read >= kLinkStatusReads) {
      return status;
    }
    client_.log().debug("link status read raced a concurrent write on the radio; retrying", {{"attempt", read}});
    // A false result means the context ended during the wait; its error is returned instead of the
    // truncation.
    if (!ctx.wait_for(kLinkStatusRaceWait)) {
      return Fail(ctx.status().error());
    }
  }
}

Result<boardStatus> radioReaders::doReadBoardStatus(const Context& ctx) {
  auto text = readFile(ctx, client_.paths().pancakePath, "read board status",
                       "read board status: failed to parse file read result");
  if (!text) {
    return Fail(std::move(text.error()));
  }
  constexpr std::string_view kParse = "read board status: failed to parse pancake JSON";
  auto parsed = canonical_json::Parse(*text, kAnswerLimits);
  if (!parsed) {
    return Fail(std::move(parsed.error()), "{}", kParse);
  }
  if (auto s = RequireObject(*parsed, "the board status"); !s) {
    return Fail(std::move(s.error()), "{}", kParse);
  }
  std::string temperature;
  std::string voltage;
  // Both readings must be strings: "41.5" gives 41.5 and "volts" gives 0, but a bare JSON number
  // fails the read.
  if (auto s = All({ReadString(*parsed, "Temperature", temperature), ReadString(*parsed, "VIN VOLTAGE", voltage)});
      !s) {
    return Fail(std::move(s.error()), "{}", kParse);
  }
  // A reading that does not parse counts as 0.
  return boardStatus{.Temperature = DecimalFloat(temperature).value_or(0),
                     .InputVoltage = DecimalFloat(voltage).value_or(0)};
}

Result<std::string> radioReaders::doReadDeviceMAC(const Context& ctx) {
  auto text = readFile(ctx, client_.paths().macAddressPath, "read radio MAC", "read radio MAC: failed to parse result");
  if (!text) {
    return Fail(std::move(text.error()));
  }
  // The file's text ends in a newline, and lower case gives addresses one spelling for comparison.
  return strings::ToLower(strings::Trim(*text));
}

Result<boardInfo> radioReaders::doReadBoardInfo(const Context& ctx) {
  auto data = client_.call(ctx, client_.httpClient(), "system", "board", nlohmann::ordered_json::object(),
                           "read board info");
  if (!data) {
    return Fail(std::move(data.error()));
  }
  constexpr std::string_view kParse = "read board info: failed to parse response";
  boardInfo out;
  if (!*data) {
    return Fail(Error("no data object"), "{}", kParse);
  }
  const json& d = **data;
  if (auto s = RequireObject(d, "the board information"); !s) {
    return Fail(std::move(s.error()), "{}", kParse);
  }
  auto read = All({ReadString(d, "kernel", out.Kernel), ReadString(d, "hostname", out.Hostname),
                   ReadString(d, "system", out.System), ReadString(d, "model", out.Model),
                   ReadString(d, "board_name", out.BoardName), ReadString(d, "parent_model", out.ParentModel),
                   ReadString(d, "sub_model", out.SubModel)});
  if (!read) {
    return Fail(std::move(read.error()), "{}", kParse);
  }
  // A missing or null release leaves its fields empty; one of another type fails the read.
  if (const json* release = Member(d, "release"); release != nullptr) {
    auto r = All({RequireObject(*release, "\"release\"")});
    // The member reads sit in a second list because the elements of one list all run before All
    // looks at them.
    if (r) {
      r = All({ReadString(*release, "distribution", out.Release.Distribution),
               ReadString(*release, "version", out.Release.Version),
               ReadString(*release, "revision", out.Release.Revision),
               ReadString(*release, "target", out.Release.Target),
               ReadString(*release, "description", out.Release.Description)});
    }
    if (!r) {
      return Fail(std::move(r.error()), "{}", kParse);
    }
  }
  return out;
}

// The command's exit code is returned in the result, so a non-zero code is still a successful
// call. This call goes through uciHTTPClient, unlike the file and board reads, which use
// httpClient.
Result<fileExecResult> radioReaders::doFileExec(const Context& ctx, const std::string& command,
                                                const std::vector<std::string>& params) {
  nlohmann::ordered_json args;
  args["command"] = command;
  // With no parameters the member is left out entirely instead of being sent as an empty array.
  if (!params.empty()) {
    args["params"] = params;
  }
  auto data = client_.call(ctx, client_.uciHTTPClient(), "file", "exec", std::move(args), "file exec");
  if (!data) {
    return Fail(std::move(data.error()));
  }
  constexpr std::string_view kParse = "file exec: failed to parse result";
  fileExecResult out;
  if (!*data) {
    return Fail(Error("no data object"), "{}", kParse);
  }
  if (auto s = RequireObject(**data, "the exec result"); !s) {
    return Fail(std::move(s.error()), "{}", kParse);
  }
  if (auto s = All({ReadInt(**data, "code", out.code), ReadString(**data, "stdout", out.stdout_),
                    ReadString(**data, "stderr", out.stderr_)});
      !s) {
    return Fail(std::move(s.error()), "{}", kParse);
  }
  return out;
}

Result<boardStatus> radioReaders::readBoardStatus(const Context& ctx) {
  return client_.withRetry<boardStatus>(ctx, [&] { return doReadBoardStatus(ctx); });
}

Result<std::string> radioReaders::readDeviceMAC(const Context& ctx) {
  return client_.withRetry<std::string>(ctx, [&] { return doReadDeviceMAC(ctx); });
}

Result<boardInfo> radioReaders::readBoardInfo(const Context& ctx) {
  return client_.withRetry<boardInfo>(ctx, [&] { return doReadBoardInfo(ctx); });
}

Result<fileExecResult> radioReaders::fileExec(const Context& ctx, const std::string& command,
                                              const std::vector<std::string>& params) {
  // The arguments are rebuilt in each attempt, since doFileExec moves them into the call. A
  // repeated attempt sends the command again.
  return client_.withRetry<fileExecResult>(ctx, [&] { return doFileExec(ctx, command, params); });
}

}  // namespace tarvo::doodlelabs
