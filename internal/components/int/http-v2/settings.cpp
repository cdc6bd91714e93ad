#include "internal/components/int/http-v2/settings.h"

#include <array>
#include <memory>
#include <utility>

#include "corelib-shared/v2/types/component.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/semver/semver.h"
#include "corelib/strings/strings.h"
#include "corelib/url/url.h"
#include "internal/http-api/openapi/document.h"
#include "internal/http-api/openapi/model.h"
#include "internal/http-api/response/response.h"
#include "internal/shared/filehelpers/regular_file.h"

namespace tarvo::kinds::http_v2 {

namespace requests = http_api::requests;
namespace openapi = http_api::openapi;
namespace creds = config::helpers;

Result<std::string> ReadBody(http::Reader& body) {
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) {
      return Fail(std::move(n.error()));
    }
    if (*n == 0) {
      return out;
    }
    if (out.size() + *n > kMaxBodyBytes) {
      return Fail(Error(kBodyTooLarge));
    }
    out.append(buf.data(), *n);
  }
}

const settings::Spec<Declared>& SettingsSpec() {
  static const settings::Spec<Declared> spec{
      settings::String("name", &Declared::name)
          .Default(kKind)
          .MinLength(1)
          .Describe("The instance name.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::Json("skipVerifyTLS", &Declared::skipVerifyTLS)
          .Describe("true: the certificates of HTTPS servers are not verified (documents, services and polling).")
          .OnMissing(settings::Policy::kSilent),
      settings::Json("apis", &Declared::apis)
          .Describe("One member per API: \"spec\" (the OpenAPI document, an http(s) URL or a file path), "
                    "\"pathParams\" (parameter name to its values) and \"creds\" (\"user\" and \"pass\", or "
                    "\"bearer\").")
          .OnMissing(settings::Policy::kSilent),
  };
  return spec;
}

std::vector<http::HelperOption> ClientOptions(bool skip_verify) {
  std::vector<http::HelperOption> options;
  if (skip_verify) {
    http::TLSSettings tls;
    tls.InsecureSkipVerify = true;
    options.push_back(http::WithTLS(std::move(tls)));
  }
  return options;
}

std::pair<std::string, std::vector<http::RequestOption>> getRequestDetailsForSpecs(const requests::API& api,
                                                                                   const std::string& address) {
  std::vector<http::RequestOption> options;
  if (api.Creds) {
    requests::requestCreds record;
    requests::guessDefaultCreds(record, api.Creds);
    for (const auto& [name, value] : record.headers) {
      options.push_back(http::WithSecretResponseHeader(http::CanonicalHeaderKey(name)));
    }
    options.push_back(http::WithHeaders(record.headers));
  }
  return {address, std::move(options)};
}

namespace {

Error Recoverable(std::string message, Error cause) {
  return Error(types::ErrRecoverable, std::move(message), std::move(cause));
}
Error Recoverable(std::string message) { return Error(types::ErrRecoverable, std::move(message)); }

// A JSON text value, with null read as the empty text.
bool TextOrNull(const nlohmann::json& value, std::string& out) {
  if (value.is_null()) {
    out.clear();
    return true;
  }
  if (!value.is_string()) {
    return false;
  }
  out = value.get<std::string>();
  return true;
}

Result<std::map<std::string, std::vector<std::string>>> PathParams(const nlohmann::json& object) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, list] : object.items()) {
    auto& values = out[name];
    if (list.is_null()) {
      continue;
    }
    if (!list.is_array()) {
      return Fail("cannot read {} of '{}' as a list of texts", list.type_name(), name);
    }
    for (const auto& element : list) {
      std::string text;
      if (!TextOrNull(element, text)) {
        return Fail("cannot read {} in the values of '{}' as a text", element.type_name(), name);
      }
      values.push_back(std::move(text));
    }
  }
  return out;
}

Result<requests::APICreds> Creds(const nlohmann::json& object) {
  requests::APICreds out;
  for (const auto& [name, value] : object.items()) {
    const std::string key = strings::ToLower(name);
    std::string* field = key == "user" ? &out.BasicUser : key == "pass" ? &out.BasicPass
                       : key == "bearer" ? &out.Bearer : nullptr;
    if (field == nullptr) {
      continue;
    }
    if (!TextOrNull(value, *field)) {
      return Fail("cannot read {} of '{}' as a text", value.type_name(), name);
    }
  }
  return out;
}

// The API's credentials: the store's first, the settings' "creds" as its
// defaults. Problems of the store never fail the component.
std::optional<requests::APICreds> ResolveCredentials(const std::string& api_name,
                                                     const std::optional<requests::APICreds>& given,
                                                     const logging::Logger& log, const CredentialsReader& reader) {
  static constexpr const char* kMigrate =
      "using credentials from agent config for API; these should be migrated to device credentials";
  std::vector<creds::CredentialsOption> options;
  options.push_back(creds::WithErrorOnDefaults());
  options.push_back(creds::WithOnReload(
      [log, api_name](const creds::ReloadOutcome& outcome, const std::shared_ptr<creds::Credentials>&) {
        if (!outcome.Err) {
          return;
        }
        if (outcome.Err->is(creds::ErrDefaultCredentialsUsed)) {
          log.warn(kMigrate, {{"api", api_name}});
          return;
        }
        log.error("failed to reload credentials", {{"api", api_name}, {"err", *outcome.Err}});
      }));
  if (given && (!given->BasicUser.empty() || !given->BasicPass.empty())) {
    options.push_back(creds::WithDefaults(
        {.ID = given->BasicUser, .Key = given->BasicPass, .ACL = std::nullopt, .Meta = creds::DeviceCredentialMeta{{"authType", "basic"}}}));
  } else if (given && !given->Bearer.empty()) {
    options.push_back(creds::WithDefaults(
        {.ID = "", .Key = given->Bearer, .ACL = std::nullopt, .Meta = creds::DeviceCredentialMeta{{"authType", "token"}}}));
  }
  if (!reader) {
    return std::nullopt;
  }
  auto read = reader(api_name, std::move(options));
  const bool defaults = !read.status && read.status.error().is(creds::ErrDefaultCredentialsUsed);
  if (defaults) {
    log.warn(kMigrate, {{"api", api_name}});
  }
  if ((!read.status && !defaults) || read.credentials == nullptr) {
    return std::nullopt;
  }
  const auto meta = read.credentials->Meta();
  const auto type = meta ? meta->find("authType") : creds::DeviceCredentialMeta::const_iterator{};
  if (meta && type != meta->end() && type->second == "basic") {
    return requests::APICreds{.BasicUser = read.credentials->ID(), .BasicPass = read.credentials->Key(), .Bearer = ""};
  }
  if (meta && type != meta->end() && type->second == "token") {
    return requests::APICreds{.BasicUser = "", .BasicPass = "", .Bearer = read.credentials->Key()};
  }
  log.warn("fetched credentials for API, but no auth type metadata was attached", {{"api", api_name}});
  return std::nullopt;
}

std::string Prefix(const std::string& api_name) { return "failed to parse API definition for '" + api_name + "'"; }

Status parseAPISpecFromObject(const std::string& api_name, const nlohmann::json& object, requests::API& api) {
  auto text = canonical_json::Encode(object);
  if (!text) {
    return Fail(text.error(), "{}; seems like it should marshal to OpenAPI JSON but doesn't", Prefix(api_name));
  }
  auto doc = openapi::ParseWithoutTypeCheck(*text);
  if (!doc) {
    return Fail(doc.error(), "{}; failed to parse OpenAPI JSON into document model", Prefix(api_name));
  }
  if (auto v3 = openapi::BuildV3(*doc); v3.Errors.empty()) {
    api.V3 = std::move(v3.Model);
    return Ok();
  }
  if (auto v2 = openapi::BuildV2(*doc); v2.Errors.empty()) {
    api.V2 = std::move(v2.Model);
    return Ok();
  }
  return Fail("{}; one or more errors were encountered building the API model", Prefix(api_name));
}

Result<std::string> Download(const Context& ctx, const logging::Logger& log, const requests::API& api,
                             const std::string& address, bool skip_verify) {
  auto helper = http::NewHelper(log, http::ForInternalTrafficOnly(), ClientOptions(skip_verify));
  auto [uri, options] = getRequestDetailsForSpecs(api, address);
  std::string body;
  auto st = helper->Get(
      ctx, uri,
      [&body](http::Response& response) -> Status {
        if (!http::Is2xxNetworkRequestResponse(response)) {
          return Fail("bad response from endpoint: {}", http_api::response::StatusLine(response.StatusCode));
        }
        auto read = ReadBody(*response.Body);
        if (!read) {
          response.Body->Close();  // the rest is not drained: it may have no end
          return Fail(std::move(read.error()), "failed to read response");
        }
        body = std::move(*read);
        return Ok();
      },
      std::move(options));
  if (!st) {
    return Fail(std::move(st.error()));
  }
  return body;
}

Status parseAPISpecFromString(const Context& ctx, const logging::Logger& log, const std::string& api_name,
                              const std::string& text, requests::API& api, bool skip_verify) {
  auto parsed = url::Parse(text);
  if (!parsed) {
    return Fail(parsed.error(), "{}; failed to parse string URL", Prefix(api_name));
  }
  const std::string scheme = strings::ToLower(parsed->Scheme);
  std::string bytes;
  if (scheme.empty()) {
    auto read = filehelpers::ReadRegularFile(parsed->Path, ctx);
    if (!read) {
      return Fail(Recoverable(Prefix(api_name) + "; failed to read file", std::move(read.error())));
    }
    bytes = std::move(*read);
  } else if (scheme == "http" || scheme == "https") {
    auto got = Download(ctx, log, api, text, skip_verify);
    if (!got) {
      return Fail(Recoverable(Prefix(api_name) + "; failed to retrieve spec from endpoint", std::move(got.error())));
    }
    bytes = std::move(*got);
    api.SpecScheme = scheme;
    api.SpecHost = parsed->Host;
  } else {
    return Fail("{}: expected URL w. HTTP(S) scheme", Prefix(api_name));
  }
  auto doc = openapi::Parse(bytes);
  if (!doc) {
    return Fail(Recoverable(Prefix(api_name) + "; failed to parse OpenAPI JSON into document model",
                            std::move(doc.error())));
  }
  auto version = semver::Parse(openapi::VersionText(*doc));
  if (!version) {
    return Fail(Recoverable(Prefix(api_name) + "; bad OpenAPI version", std::move(version.error())));
  }
  log.debug("handling OpenAPI document", {{"version", version->Text()}, {"api", api_name}});
  const auto build = [&](auto built, auto& slot, const char* which) -> Status {
    for (const auto& e : built.Errors) {
      log.warn("error encountered while building HTTP API model", {{"err", e}, {"api", api_name}});
    }
    if (!built.Errors.empty()) {
      return Fail(Recoverable(Prefix(api_name) + ": one or more errors were encountered building the " + which +
                              " API model"));
    }
    slot = std::move(built.Model);
    return Ok();
  };
  if (requests::constraintV2.Check(*version)) {
    return build(openapi::BuildV2(*doc), api.V2, "V2");
  }
  if (requests::constraintV3.Check(*version)) {
    return build(openapi::BuildV3(*doc), api.V3, "V3");
  }
  return Fail(Recoverable(Prefix(api_name) + "; '" + version->Text() + "' is unsupported OpenAPI version"));
}

Status parseAPISettings(const Context& ctx, const logging::Logger& log, const nlohmann::json& apis, Settings& out,
                        const CredentialsReader& credentials) {
  if (apis.is_null()) {
    return Ok();
  }
  if (!apis.is_object()) {
    return Fail("wrong type for config property 'apis': expected an object");
  }
  for (const auto& [api_name, value] : apis.items()) {
    if (auto st = ctx.status(); !st) {
      return st;
    }
    if (!value.is_object()) {
      return Fail("wrong type for config property 'apis.{}'; expected an object", api_name);
    }
    requests::API api;
    if (const auto it = value.find("pathParams"); it != value.end()) {
      if (!it->is_object()) {
        return Fail("wrong type for api property 'pathParams': expected an object");
      }
      auto params = PathParams(*it);
      if (!params) {
        return Fail(params.error(), "failed to parse api property 'pathParams'");
      }
      api.PathParams = std::move(*params);
    }
    std::optional<requests::APICreds> given;
    if (const auto it = value.find("creds"); it != value.end()) {
      if (!it->is_object()) {
        return Fail("wrong type for api property 'creds': expected an object");
      }
      auto read = Creds(*it);
      if (!read) {
        return Fail(read.error(), "failed to parse api property 'creds'");
      }
      given = std::move(*read);
    }
    api.Creds = ResolveCredentials(api_name, given, log, credentials);
    const auto spec = value.find("spec");
    if (spec == value.end()) {
      return Fail("missing 'spec' property for config property 'apis.{}'", api_name);
    }
    Status st = Ok();
    if (spec->is_object()) {
      st = parseAPISpecFromObject(api_name, *spec, api);
    } else if (spec->is_string()) {
      st = parseAPISpecFromString(ctx, log, api_name, spec->get<std::string>(), api,
                                  out.TLS && out.TLS->SkipVerify);
    } else {
      st = Fail("{}: bad type; expected string or object", Prefix(api_name));
    }
    if (!st) {
      return st;
    }
    out.APIs[api_name] = std::move(api);
  }
  return Ok();
}

}  // namespace

Result<Settings> parseSettings(const Context& ctx, const logging::Logger& log, const nlohmann::json& settings,
                               const CredentialsReader& credentials) {
  const auto declared = SettingsSpec().Read(settings, log);
  Settings out;
  out.Name = declared.name;
  out.TLS = tlsSettings{};
  if (!declared.skipVerifyTLS.is_null()) {
    if (!declared.skipVerifyTLS.is_boolean()) {
      return Fail("wrong type for config property 'skipVerifyTLS': expected a bool");
    }
    out.TLS->SkipVerify = declared.skipVerifyTLS.get<bool>();
    if (out.TLS->SkipVerify) {
      log.warn("skipping TLS certificate verification; beware of MITM attacks");
    }
  }
  if (auto st = parseAPISettings(ctx, log, declared.apis, out, credentials); !st) {
    return Fail(std::move(st.error()));
  }
  return out;
}

}  // namespace tarvo::kinds::http_v2
