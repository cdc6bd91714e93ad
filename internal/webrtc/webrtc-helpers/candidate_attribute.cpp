#include "internal/webrtc/webrtc-helpers/candidate_attribute.h"

#include <charconv>
#include <cstdlib>
#include <sstream>

#include <fmt/core.h>

#include "corelib/strings/strings.h"

namespace tarvo::webrtchelpers {

Result<CandidateAttribute> ReadCandidateAttribute(std::string_view attribute, RelatedPortRead rport) {
  std::string text(attribute);
  if (text.starts_with("a=")) {
    text.erase(0, 2);
  }
  if (!text.starts_with("candidate:")) {
    return Fail("not a candidate attribute: {}", text);
  }
  std::istringstream in(text.substr(10));
  CandidateAttribute c;
  std::string typ;
  std::uint64_t component = 0;
  std::uint64_t priority = 0;
  std::uint64_t port = 0;
  if (!(in >> c.Foundation >> component >> c.Protocol >> priority >> c.Address >> port >> typ >> c.Type) ||
      typ != "typ" || component > 0xFFFF || port > 0xFFFF || priority > 0xFFFFFFFFULL) {
    return Fail("malformed candidate attribute: {}", text);
  }
  c.Component = static_cast<std::uint16_t>(component);
  c.Priority = static_cast<std::uint32_t>(priority);
  c.Port = static_cast<std::uint16_t>(port);
  c.Protocol = strings::ToLower(c.Protocol);
  for (std::string key; in >> key;) {
    std::string value;
    if (!(in >> value)) {
      break;
    }
    if (key == "raddr") {
      c.RelatedAddress = value;
    } else if (key == "rport") {
      if (rport == RelatedPortRead::kLenient) {
        c.RelatedPort = static_cast<std::uint16_t>(std::strtoul(value.c_str(), nullptr, 10) & 0xFFFFU);
        continue;
      }
      unsigned related = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), related);
      if (ec != std::errc() || end != value.data() + value.size() || related > 0xFFFF) {
        return Fail("malformed candidate attribute: {}", text);
      }
      c.RelatedPort = static_cast<std::uint16_t>(related);
    } else if (key == "tcptype") {
      c.TCPType = value;
    }
  }
  return c;
}

std::string WriteCandidateAttribute(const CandidateAttribute& c) {
  std::string out = fmt::format("candidate:{} {} {} {} {} {} typ {}", c.Foundation, c.Component, c.Protocol,
                                c.Priority, c.Address, c.Port, c.Type);
  if (!c.RelatedAddress.empty()) {
    out += fmt::format(" raddr {} rport {}", c.RelatedAddress, c.RelatedPort);
  }
  if (!c.TCPType.empty()) {
    out += " tcptype " + c.TCPType;
  }
  return out;
}

}  // namespace tarvo::webrtchelpers
