/*
 * Works out the address a request for an API operation goes to and the credentials it carries. The
 * address and credential functions each come in a Swagger 2.0 and an OpenAPI 3 form, and each
 * fails when the API has no model of its kind. They find the operation by path template and
 * method; the expanded path serves for the address and its error messages. Addresses take their
 * scheme and host from the document, falling back to where it came from. Credentials follow the
 * operation's security requirements, with a guess from the configured ones when these yield
 * nothing.
 */
#include "internal/http-api/requests/api.h"

#include <fmt/format.h>

#include "corelib-shared/files/paths.h"
#include "corelib/strings/strings.h"
#include "corelib/url/url.h"

namespace tarvo::http_api::requests {

const semver::Constraint constraintV2 = semver::Constraint::Parse(">=2 <3").value();
// There is no upper bound, so a version 4 would match as well, though BuildV3 records an error for
// any major version but 3.
const semver::Constraint constraintV3 = semver::Constraint::Parse(">=3").value();

namespace {

// Joins user and password with a colon before encoding: user "a" and password "b" give "a:b" and
// so "Basic YTpi".
std::string BasicValue(const APICreds& c) {
  return fmt::format("Basic {}", strings::Base64Encode(fmt::format("{}:{}", c.BasicUser, c.BasicPass)));
}

// Finds the operation, adding a missing leading slash first, so "pets" and "/pets" are the same
// path. The method must be in lower case, as in the model. The path for the error text is separate
// because address callers report the expanded path. The result points into the model and is valid
// only as long as that is.
template <typename Model>
Result<const openapi::Operation*> LookUp(const Model& model, std::string_view path, std::string_view method,
                                         std::string_view path_in_error) {
  const std::string key = path.starts_with("/") ? std::string(path) : fmt::format("/{}", path);
  const openapi::PathItem* item = openapi::Find(model.Paths, key);
  if (item == nullptr) {
    return Fail("bad path '{}'", path_in_error);
  }
  const openapi::Operation* op = openapi::Find(item->Operations, method);
  if (op == nullptr) {
    return Fail("bad method '{}'", method);
  }
  return op;
}

const openapi::PathItem* PathItemOf(const openapi::V3Model& model, std::string_view path) {
  const std::string key = path.starts_with("/") ? std::string(path) : fmt::format("/{}", path);
  return openapi::Find(model.Paths, key);
}

// The expanded path cleaned as a path below the root, so that ".." segments
// never climb out of the base path or the server's path into the host.
std::string CleanBelowRoot(std::string_view path) {
  // The added slash makes the path absolute before cleaning, so "pets/../../admin" becomes
  // "/admin". A bare root is returned as empty text, and callers rely on any other result starting
  // with a slash.
  std::string clean = files::CleanPath(fmt::format("/{}", path));
  return clean == "/" ? "" : clean;
}

Result<requestCreds> Creds(bool v3, const openapi::Operation& op, const openapi::Ordered<openapi::SecurityScheme>& schemes,
                           const std::optional<APICreds>& api_creds) {
  const APICreds none;
  // Missing credentials are treated as empty ones: nothing is written, but the requirements are
  // still checked and can still fail.
  const APICreds& c = api_creds ? *api_creds : none;
  requestCreds out;
  for (const openapi::SecurityRequirement& req : op.Security) {
    // The entries of all requirements are applied, not just those of the first. Walking backwards
    // makes the first scheme of a requirement the last to be written, so it wins when two write
    // the same header: with "basic" listed before "bearer", both on "Authorization", the basic
    // value stays.
    for (auto it = req.rbegin(); it != req.rend(); ++it) {
      const std::string& name = it->first;
      // This name needs no declared scheme, so it is passed over before the lookup that would
      // fail.
      if (name == "None") {
        continue;
      }
      const openapi::SecurityScheme* scheme = openapi::Find(schemes, name);
      if (scheme == nullptr) {
        return Fail("no security schema found for requirement '{}'", name);
      }
      // A scheme declared without "name" (as basic and bearer schemes are)
      // writes the standard header.
      const std::string header = scheme->Name.empty() ? "Authorization" : scheme->Name;
      std::string value;
      bool query = false;
      if (scheme->Type == "basic") {
        // Skipped only when both are empty; a user with an empty password is still sent.
        if (c.BasicUser.empty() && c.BasicPass.empty()) {
          continue;
        }
        value = BasicValue(c);
      } else if (scheme->Type == "apiKey" || scheme->Type == "bearer") {
        const bool bearer = scheme->Type == "bearer";
        if (scheme->In == "header") {
          value = bearer ? fmt::format("Bearer {}", c.Bearer) : c.Bearer;
        } else if (scheme->In == "query" && v3) {
          value = c.Bearer;
          query = true;
        } else {
          return Fail("authorization in {} not supported", scheme->In);
        }
        // Tested after the location, so an unsupported one is an error even when no bearer value
        // is configured.
        if (c.Bearer.empty()) {
          continue;
        }
      } else {
        return Fail("authorization type '{}' not supported", scheme->Type);
      }
      if (query) {
        out.queries[scheme->Name] = value;
      } else {
        out.headers[header] = value;
      }
    }
  }
  // Does nothing if a requirement above has written a header or a query value. An operation
  // without requirements reaches it with both empty and so gets the default.
  guessDefaultCreds(out, api_creds);
  return out;
}

template <typename Model>
Result<requestCreds> CredsFor(bool v3, const Model& model, const openapi::Ordered<openapi::SecurityScheme>& schemes,
                              const std::optional<APICreds>& api_creds, std::string_view path_template,
                              std::string_view method) {
  // No expanded path is known here, so the template also serves for the error text.
  auto op = LookUp(model, path_template, method, path_template);
  if (!op) {
    return Fail(op.error());
  }
  return Creds(v3, **op, schemes, api_creds);
}

}  // namespace

// Fills in a default only when nothing has been set yet. A bearer value goes before basic ones,
// and just one of the two is sent, since both would use the same header.
void guessDefaultCreds(requestCreds& creds, const std::optional<APICreds>& api_creds) {
  if (!api_creds || !creds.headers.empty() || !creds.queries.empty()) {
    return;
  }
  if (!api_creds->Bearer.empty()) {
    creds.headers["Authorization"] = fmt::format("Bearer {}", api_creds->Bearer);
  } else if (!api_creds->BasicUser.empty() || !api_creds->BasicPass.empty()) {
    creds.headers["Authorization"] = BasicValue(*api_creds);
  }
}

Result<std::string> getAddressV2(const logging::Logger& log, std::string_view api_name, const API& api,
                                 std::string_view path_template, std::string_view expanded_path,
                                 std::string_view method) {
  if (!api.V2) {
    return Fail("API has no Swagger 2.0 document");
  }
  const openapi::V2Model& doc = *api.V2;
  auto op = LookUp(doc, path_template, method, expanded_path);
  if (!op) {
    return Fail(op.error());
  }
  // The operation's list replaces the document's; the two are not merged.
  const std::vector<std::string>& list = (*op)->Schemes.empty() ? doc.Schemes : (*op)->Schemes;
  std::string scheme;
  for (const std::string& s : list) {
    // "https" wins wherever it stands: ["http", "https"] gives "https". A list with neither, such
    // as ["ws"], ends in the warning and "http" below.
    if (strings::EqualFold(s, "https")) {
      scheme = "https";
      break;
    }
  }
  if (scheme.empty()) {
    for (const std::string& s : list) {
      if (s == "http") {
        scheme = "http";
        break;
      }
    }
  }
  if (scheme.empty()) {
    log.warn("failed to detect scheme to use for API; defaulting to HTTP", {{"api", api_name}});
    scheme = "http";
  }
  std::string host = doc.Host.empty() ? api.SpecHost : doc.Host;
  if (host.empty()) {
    log.warn("failed to determine host to use for API; defaulting to localhost", {{"api", api_name}});
    host = "localhost";
  }
  // Cleaning also joins the parts with single slashes: base path "/v1/" and expanded path "/pets"
  // give "/v1/pets".
  return fmt::format("{}://{}{}", scheme, host, CleanBelowRoot(fmt::format("{}/{}", doc.BasePath, expanded_path)));
}

Result<std::string> getAddressV3(const logging::Logger& log, std::string_view api_name, const API& api,
                                 std::string_view path_template, std::string_view expanded_path,
                                 std::string_view method) {
  if (!api.V3) {
    return Fail("API has no OpenAPI 3 document");
  }
  const openapi::V3Model& doc = *api.V3;
  auto op = LookUp(doc, path_template, method, expanded_path);
  if (!op) {
    return Fail(op.error());
  }
  // Cannot be null: the lookup above has just found an operation under the same key.
  const openapi::PathItem* item = PathItemOf(doc, path_template);
  const std::vector<openapi::Server>* servers = &(*op)->Servers;
  std::string level = "op";
  // The first level with any servers decides, from operation to path to document. If all of its
  // servers are then rejected, the less specific levels are not tried.
  if (servers->empty()) {
    servers = &item->Servers;
    level = "path";
  }
  if (servers->empty()) {
    servers = &doc.Servers;
    level = "API";
  }
  std::string server_url;
  for (const openapi::Server& s : *servers) {
    // A URL with variables cannot be used as it stands, as nothing here fills them in.
    if (!s.HasVariables && !s.URL.empty()) {
      server_url = s.URL;
      break;
    }
  }
  if (server_url.empty()) {
    // The bare root is relative and so resolves to the document's own origin below. A document
    // that lists no servers gets there without a warning.
    server_url = std::string(1, '/');
    if (!servers->empty()) {
      const std::string msg = fmt::format(
          "failed to find usable server for API: servers defined at {} level, but all were rejected", level);
      if (level == "API") {
        log.warn(msg, {{"api", api_name}});
      } else {
        log.warn(msg, {{"api", api_name}, {"path", path_template}});
      }
    }
  }
  auto parsed = url::Parse(server_url);
  if (!parsed) {
    return Fail(parsed.error(), "failed to parse server URI for API");
  }
  if (parsed->Scheme.empty()) {
    if (api.SpecScheme.empty() || api.SpecHost.empty()) {
      return Fail("failed to resolve relative server URL for API: document origin unknown");
    }
    server_url = fmt::format("{}://{}{}", api.SpecScheme, api.SpecHost, server_url);
  }
  if (!server_url.ends_with("/")) {
    server_url += "/";
  }
  // Only the expanded path is cleaned, apart from the server URL, so ".." cannot remove parts of
  // the server's path: "../admin" below "/v1/" gives "/v1/admin".
  std::string path = CleanBelowRoot(expanded_path);
  // The server URL now ends in a slash, so the path's own is dropped to avoid a double one. An
  // empty path leaves the server URL with its final slash.
  return server_url + (path.empty() ? path : path.substr(1));
}

Result<requestCreds> getApiCredsV2(std::string_view, const API& api, std::string_view path_template,
                                   std::string_view method) {
  if (!api.V2) {
    return Fail("API has no Swagger 2.0 document");
  }
  // Passing false makes a scheme placed in the query an error; the OpenAPI 3 form below allows it.
  return CredsFor(false, *api.V2, api.V2->SecurityDefinitions, api.Creds, path_template, method);
}

Result<requestCreds> getApiCredsV3(std::string_view, const API& api, std::string_view path_template,
                                   std::string_view method) {
  if (!api.V3) {
    return Fail("API has no OpenAPI 3 document");
  }
  return CredsFor(true, *api.V3, api.V3->SecuritySchemes, api.Creds, path_template, method);
}

}  // namespace tarvo::http_api::requests
