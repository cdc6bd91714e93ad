/*
 * Checks operator input, builds the shell lines and uci calls made from it, and reads back what
 * the radio prints. The validators come first in the path: restartLine and execUCI do no checking
 * of their own, so a caller must have passed each name, path or value through its validator.
 * launchLine wraps one of the two script texts for sending, and normalizeDest prepares a
 * traceroute target whose output parseTracerouteHops then reads. The functions share no state but
 * the compiled patterns, each built once on first use.
 */
#include "internal/doodlelabs/maintenance.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "corelib/strings/quote.h"
#include "corelib/strings/strings.h"

namespace tarvo::doodlelabs {

namespace {

const re2::RE2& UCIPathPattern() {
  static const re2::RE2 re(R"(^[a-zA-Z0-9._@\[\]-]+$)");
  return re;
}

const re2::RE2& ServiceNamePattern() {
  static const re2::RE2 re(R"(^[a-zA-Z0-9_-]+$)");
  return re;
}

const re2::RE2& MACColon() {
  static const re2::RE2 re(R"(^[0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5}$)");
  return re;
}

const re2::RE2& MACNoSeparator() {
  static const re2::RE2 re(R"(^[0-9a-fA-F]{12}$)");
  return re;
}

// The (?m) flag lets ^ match at each line start. The closing \b demands that the last pair ends
// there, so a line with "44:0400" yields no hop instead of a cut-off address.
const re2::RE2& TracerouteHop() {
  static const re2::RE2 re(R"((?m)^\s*\d+:\s+([0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5})\b)");
  return re;
}

// FullMatch anchors at both ends of the text, so a trailing newline fails too.
bool whole(std::string_view text, const re2::RE2& re) { return re2::RE2::FullMatch(text, re); }

}  // namespace

Status validateUCIPath(std::string_view path) {
  if (path.empty()) {
    return Fail("path is required");
  }
  if (!whole(path, UCIPathPattern())) {
    return Fail("invalid UCI path: {}", strings::QuoteText(path));
  }
  return Ok();
}

Status validateUCIValue(std::string_view value) {
  // The length 3 is spelled out because a view built from the bare literal would end at its NUL,
  // and that byte would then not be searched for.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return Fail("value must not contain newlines or null bytes");
  }
  return Ok();
}

Status validateUCIConfig(std::string_view config) {
  if (config.empty()) {
    return Fail("config is required");
  }
  if (!whole(config, ServiceNamePattern())) {
    return Fail("invalid config name: {}", strings::QuoteText(config));
  }
  return Ok();
}

Status validateServiceName(std::string_view name) {
  if (name.empty()) {
    return Fail("service name is required");
  }
  if (!whole(name, ServiceNamePattern())) {
    return Fail("invalid service name: {}", strings::QuoteText(name));
  }
  return Ok();
}

std::string commandMessage(const doodlelabs::fileExecResult& ran) {
  std::string why{strings::Trim(ran.stderr_)};
  if (why.empty()) {
    why = strings::Trim(ran.stdout_);
  }
  if (why.empty()) {
    why = fmt::format("exit code {}", ran.code);
  }
  return why;
}

Result<std::string> execUCI(const Context& ctx, doodlelabs::commandExecutor& executor,
                            const std::vector<std::string>& args) {
  const std::string first = args.empty() ? "" : args.front();
  auto ran = executor.fileExec(ctx, "uci", args);
  if (!ran) {
    return Fail(std::move(ran.error()), "uci {}", first);
  }
  if (ran->code != 0) {
    return Fail("uci {}: {}", first, commandMessage(*ran));
  }
  return std::string(strings::Trim(ran->stdout_));
}

std::string restartLine(const std::vector<std::string>& services) {
  std::string line;
  for (const auto& name : services) {
    if (!line.empty()) {
      line += "; ";
    }
    line += "/etc/init.d/";
    line += name;
    line += " restart";
  }
  return line;
}

std::string factoryResetScript() {
  return "#!/bin/sh\n"
         "# firstboot is the radio maker's wrapper: it keeps /opt/ (the hardware\n"
         "# calibration data) and then wipes the JFFS2 overlay.\n"
         "sleep 1\n"
         "firstboot -y && reboot\n";
}

std::string rebootScript() {
  return "#!/bin/sh\n"
         "sleep 1\n"
         "reboot\n";
}

// The script must end with a newline, as both scripts here do: the closing SCRIPT word ends the
// here-document only when it stands alone on its line. The path goes in unquoted, so it must hold
// no spaces or shell characters.
std::string launchLine(std::string_view path, std::string_view script) {
  return fmt::format("cat > {} << 'SCRIPT'\n{}SCRIPT\nchmod +x {} && start-stop-daemon -S -b -x {}", path, script,
                     path, path);
}

std::optional<std::string> normalizeMAC(std::string_view text) {
  if (whole(text, MACColon())) {
    return strings::ToLower(text);
  }
  if (whole(text, MACNoSeparator())) {
    std::string out;
    // Puts a colon before each pair but the first: "00301A3D3A1E" becomes "00:30:1a:3d:3a:1e".
    const std::string digits = strings::ToLower(text);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      if (i > 0) {
        out += ':';
      }
      out.append(digits, i, 2);
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> normalizeDest(std::string_view text) {
  if (auto mac = normalizeMAC(text)) {
    return mac;
  }
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string address(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return address;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char dotted[INET_ADDRSTRLEN] = {};
    // A mapped address carries the IPv4 address in its last four bytes, already in the network
    // order in_addr uses, so no swap is needed: ::ffff:a09:8dd ends in 0a 09 08 dd, which is
    // 10.9.8.221.
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    if (::inet_ntop(AF_INET, &v4, dotted, sizeof dotted) != nullptr) {
      return std::string(dotted);
    }
  }
  return std::nullopt;
}

std::vector<std::string> parseTracerouteHops(std::string_view output) {
  std::vector<std::string> hops;
  const re2::RE2& re = TracerouteHop();
  std::size_t at = 0;
  re2::StringPiece match[2];
  // The whole output is passed with a start offset, not a shortened view, so that ^ still sees the
  // character before the offset and does not take the middle of a line for its start.
  while (at <= output.size() &&
         re.Match(output, at, output.size(), re2::RE2::UNANCHORED, match, 2)) {
    hops.emplace_back(match[1].data(), match[1].size());
    const std::size_t end = static_cast<std::size_t>(match[0].data() - output.data()) + match[0].size();
    // The next search begins right after this match; the fallback of one step guarantees that the
    // offset grows and the loop ends.
    at = end > at ? end : at + 1;
  }
  return hops;
}

}  // namespace tarvo::doodlelabs
