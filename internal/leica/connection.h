// The pieces of the connection set-up to a scanner that need no scanner:
// reading the certificate text it serves, checking it against a pinned
// fingerprint and building the channel's TLS credentials from it and the
// integrator pair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::kinds::leica {

inline constexpr int kGrpcPort = 8091;
inline constexpr std::size_t kMaxMessageBytes = 20 * 1024 * 1024;
// The certificate page is read up to this many bytes.
inline constexpr std::size_t kMaxCertificateBytes = 1024 * 1024;
inline constexpr const char* kChainFile = "certificates/blkarc_integrators.cacert.pem";
inline constexpr const char* kKeyFile = "certificates/blkarc_integrators.cakey.pem";

// The certificate text the scanner serves at "http://" + host +
// "/ssl_cert.pem", whatever the status, read up to kMaxCertificateBytes;
// the request ends with ctx.
Result<std::string> GetCertificateFromDevice(const Context& ctx, const std::string& host, const logging::Logger& log);

// The subject common name of the first PEM block of the text, whatever the
// block's type, read as an X.509 certificate.
Result<std::string> GetCommonNameFromCertificateContents(std::string_view text, const logging::Logger& log);

// The DER bytes of every PEM certificate block of the text, in order.
std::vector<std::string> CertificatesOf(std::string_view text);

// Success when the text holds exactly one certificate whose DER SHA-256, in
// hexadecimal, is the fingerprint (either case).
Status CheckFingerprint(std::string_view text, std::string_view fingerprint);

// The TLS material of the channel: the integrator chain and key read from
// the resource directory, and the scanner text's certificates as the only
// roots (re-encoded, nothing else of the text kept).
struct IntegratorCredentials {
  std::string chain_pem;
  std::string key_pem;
  std::string roots_pem;
};
Result<IntegratorCredentials> GetIntegratorCertCreds(const std::string& resource_dir, std::string_view text);

}  // namespace tarvo::kinds::leica
