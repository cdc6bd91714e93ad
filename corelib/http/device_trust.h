// The trust a component places in a device's HTTPS certificate, from two
// settings: "caCertPath", a PEM file of the roots the certificate is checked
// against in place of the host's store (the name checked against the
// address), and "certificateFingerprint", the SHA-256 of the device's own
// certificate in hexadecimal, which when given admits exactly that
// certificate without a chain or name check.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "corelib/http/client.h"

namespace tarvo::http {

// A settings reader of "certificateFingerprint": a text, empty or a
// fingerprint ParseCertificateSHA256 takes; otherwise the problem.
std::optional<std::string> ReadCertificateFingerprint(const nlohmann::json& value, std::string& out);

// The TLS settings of the two: the file read whole as files::ReadPemFile
// reads it (a regular file of at most kMaxPemFileBytes; "failed to read
// caCertPath: ..." when it cannot be), the fingerprint as given. Empty
// settings leave the host's store.
Result<TLSSettings> DeviceTrust(const std::string& caCertPath, const std::string& certificateFingerprint);

}  // namespace tarvo::http
