// The settings of an "http-v2" instance: its name, whether server
// certificates are checked, and its APIs, each with its document (given
// inline, read from a file or downloaded over HTTP(S)), the values of its
// path parameters and its credentials.
//
// "name" and "skipVerifyTLS" are declared once in SettingsSpec; "apis" is
// judged here, with the texts every failure of the API settings has always
// had. A failure of reading a file, of a download, of parsing a document or
// of its version is worth retrying (the file or the server may come right)
// and carries the recoverable mark; a settings value of the wrong form does
// not.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/config/helpers/credentials.h"
#include "internal/http-api/requests/api.h"
#include "internal/shared/http/helper.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::http_v2 {

inline constexpr const char* kKind = "http-v2";

// The most bytes of one body the component reads whole: a unary response, a
// multipart part, a service's response and a downloaded document.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
// The failure of a read past kMaxBodyBytes.
inline constexpr const char* kBodyTooLarge = "body larger than 64 MiB";

// The body of a response, at most kMaxBodyBytes; past that a read error
// "body larger than 64 MiB".
Result<std::string> ReadBody(http::Reader& body);

// The settings as declared: "apis" and "skipVerifyTLS" as they came.
struct Declared {
  std::string name;
  nlohmann::json skipVerifyTLS;
  nlohmann::json apis;
};

const settings::Spec<Declared>& SettingsSpec();

struct tlsSettings {
  bool SkipVerify = false;
};

struct Settings {
  std::string Name = kKind;
  std::map<std::string, http_api::requests::API> APIs;
  std::optional<tlsSettings> TLS;
};

// Reads the credentials of one API (the API name is the credential name)
// with the options given; the component reads them from the credential
// store of its context.
using CredentialsReader = std::function<config::helpers::CredentialsRead(
    const std::string& api, std::vector<config::helpers::CredentialsOption> options)>;

// The settings map read whole; the first failure ends the reading.
Result<Settings> parseSettings(const Context& ctx, const logging::Logger& log, const nlohmann::json& settings,
                               const CredentialsReader& credentials);

// The address of the document and the request options of its download: the
// API's credentials as headers (none without credentials).
std::pair<std::string, std::vector<http::RequestOption>> getRequestDetailsForSpecs(
    const http_api::requests::API& api, const std::string& address);

// The helper options of the component's clients: certificates unchecked
// when asked.
std::vector<http::HelperOption> ClientOptions(bool skip_verify);

}  // namespace tarvo::kinds::http_v2
