/*
 * Turns the two device-trust settings into TLSSettings: one function checks the fingerprint text,
 * the other loads the root certificates and carries the fingerprint over without parsing it.
 */
#include "corelib/http/device_trust.h"

#include <nlohmann/json.hpp>

#include "corelib/files/regular_file.h"

namespace tarvo::http {

std::optional<std::string> ReadCertificateFingerprint(const nlohmann::json& value, std::string& out) {
  if (!value.is_string()) {
    return "not a string";
  }
  // Stored before the check, so out holds the rejected text when a problem is returned.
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
    auto pem = files::ReadPemFile(caCertPath);
    if (!pem) {
      return Fail(std::move(pem).error(), "failed to read caCertPath");
    }
    tls.RootCAsPEM = std::move(*pem);
  }
  tls.CertificateSHA256 = certificateFingerprint;
  return tls;
}

}  // namespace tarvo::http
