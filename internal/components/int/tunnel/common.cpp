#include "internal/components/int/tunnel/common.h"

#include <re2/re2.h>

#include <span>

#include "corelib/devio/devio.h"
#include "internal/webrtc/server_def.h"
#include "internal/webrtc/webrtc-helpers/deployment.h"

namespace tarvo::kinds::tunnel {

Status VerifyAddress(std::string_view address) {
  static const re2::RE2 kDotted(R"(^(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}):(\d{1,5})$)");
  static const re2::RE2 kName(R"(^([a-z](?:[-a-z0-9\+\.])*):(\d{1,5})$)");
  static const re2::RE2 kAny(R"(^\[::\]:(\d{1,5})$)");
  const re2::StringPiece text(address.data(), address.size());
  if (re2::RE2::FullMatch(text, kDotted) || re2::RE2::FullMatch(text, kName) || re2::RE2::FullMatch(text, kAny)) {
    return Ok();
  }
  return Fail("invalid address {}, expected <address>:<port>", address);
}

webrtc::Configuration PeerConfiguration(const Context& ctx) {
  return {.ICEServers = webrtc::ToICEServers(webrtchelpers::DeploymentServers(ctx))};
}

Result<std::size_t> StreamReader::Read(char* buf, std::size_t n) {
  auto read = stream_.Read(std::span<char>(buf, n));
  if (!read) {
    if (read.error().is(devio::ErrEndOfStream)) {
      return Fail(webrtc::ErrEndOfStream);
    }
    return Fail(read.error());
  }
  return *read;
}

Result<std::size_t> StreamWriter::Write(std::string_view bytes) { return stream_.Write(bytes); }

std::string FormatCreated(time::TimePoint t) { return time::FormatRFC3339(t, 0); }

}  // namespace tarvo::kinds::tunnel
