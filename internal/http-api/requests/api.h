// One configured API of the HTTP API component: its document model, where the
// document came from, and its credentials; and the credential record of one
// request made from them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/http-api/openapi/model.h"
#include "corelib/semver/semver.h"

namespace tarvo::http_api::requests {

struct APICreds {
  std::string BasicUser;  // setting "user"
  std::string BasicPass;  // setting "pass"
  std::string Bearer;     // a token or key
};

struct API {
  // Scheme and host (with port) of the URL the document was downloaded
  // from; empty for a document given inline or read from a file.
  std::string SpecScheme;
  std::string SpecHost;
  std::optional<openapi::V2Model> V2;
  std::optional<openapi::V3Model> V3;
  std::optional<APICreds> Creds;
  // Values offered for path template parameters, by parameter name.
  std::map<std::string, std::vector<std::string>> PathParams;
};

// The credentials of one request: header name to value, query parameter name
// to value.
struct requestCreds {
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> queries;
};

// The version ranges of the two document models: ">=2 <3" and ">=3".
extern const semver::Constraint constraintV2;
extern const semver::Constraint constraintV3;

// Fills an empty record with the API's default credentials: "Authorization"
// "Bearer <token>" when there is a token, else "Basic <base64 of
// user:password>" when there is a user or a password. A record that already
// holds a header or a query value, or an API without credentials, is left.
void guessDefaultCreds(requestCreds& creds, const std::optional<APICreds>& api_creds);

// The address of an operation: the path template (without its leading "/")
// and the method name in lower case find the operation; the expanded path
// (the template with the settings' path parameters filled in) is what is
// sent. Warnings go to log.
Result<std::string> getAddressV2(const logging::Logger& log, std::string_view api_name, const API& api,
                                 std::string_view path_template, std::string_view expanded_path,
                                 std::string_view method);
Result<std::string> getAddressV3(const logging::Logger& log, std::string_view api_name, const API& api,
                                 std::string_view path_template, std::string_view expanded_path,
                                 std::string_view method);

// The credentials an operation asks for, from its own security requirements
// and the API's credentials, completed by guessDefaultCreds.
Result<requestCreds> getApiCredsV2(std::string_view api_name, const API& api, std::string_view path_template,
                                   std::string_view method);
Result<requestCreds> getApiCredsV3(std::string_view api_name, const API& api, std::string_view path_template,
                                   std::string_view method);

}  // namespace tarvo::http_api::requests
