#include "corelib/http/device_trust.h"

#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tarvo::http {

std::optional<std::string> ReadCertificateFingerprint(const nlohmann::json& value, std::string& out) {
  if (!value.is_string()) {
    return "not a string";
  }
  out = value.get<std::string>();
  if (out.empty()) {
    return std::nullopt;
  }
  if (auto pin = ParseCertificateSHA256(out); !pin) {
    return pin.error().what();
  }
  return std::nullopt;
}

Result<TLSSettings> DeviceTrust(const std::string& caCertPath, const std::string& certificateFingerprint) {
  TLSSettings tls;
  if (!caCertPath.empty()) {
    std::ifstream in(caCertPath, std::ios::binary);
    if (!in) {
      return Fail(Error(fmt::format("cannot open {}", caCertPath)), "failed to read caCertPath");
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      return Fail(Error(fmt::format("cannot read {}", caCertPath)), "failed to read caCertPath");
    }
    tls.RootCAsPEM = text.str();
  }
  tls.CertificateSHA256 = certificateFingerprint;
  return tls;
}

}  // namespace tarvo::http
