#include "internal/components/int/docker/engine.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/files/regular_file.h"
#include "corelib/url/url.h"

namespace tarvo::kinds::docker {

namespace {

using QueryList = std::vector<std::pair<std::string, std::string>>;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One path component of a repository: lower-case letters and digits in runs
// joined by ".", "_", "__" or runs of "-".
bool ValidPathComponent(std::string_view s) {
  if (s.empty() || !IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsLowerAlnum(c)) {
      continue;
    }
    if (c == '.' || c == '_') {
      // "." and "_" singly, "__" as a pair; never next to another separator.
      std::size_t run = 1;
      while (i + run < s.size() && !IsLowerAlnum(s[i + run])) {
        ++run;
      }
      const std::string_view sep = s.substr(i, run);
      if (sep != "." && sep != "_" && sep != "__") {
        return false;
      }
      i += run - 1;
      continue;
    }
    if (c == '-') {
      std::size_t run = 1;
      while (i + run < s.size() && s[i + run] == '-') {
        ++run;
      }
      if (i + run < s.size() && !IsLowerAlnum(s[i + run])) {
        return false;
      }
      i += run - 1;
      continue;
    }
    return false;
  }
  return true;
}

// A registry host: letters, digits, "-" and "." (or "localhost"), with an
// optional decimal port.
bool ValidRegistryHost(std::string_view s) {
  const auto colon = s.rfind(':');
  std::string_view host = s.substr(0, colon);
  if (colon != std::string_view::npos && !IsDigits(s.substr(colon + 1))) {
    return false;
  }
  if (host.empty()) {
    return false;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
  });
}

bool ValidTag(std::string_view s) {
  if (s.empty() || s.size() > 128) {
    return false;
  }
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  return word(s.front()) && std::all_of(s.begin(), s.end(), [&](char c) { return word(c) || c == '.' || c == '-'; });
}

bool ValidDigest(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  const std::string_view algorithm = s.substr(0, colon);
  const std::string_view hex = s.substr(colon + 1);
  return std::all_of(algorithm.begin(), algorithm.end(),
                     [](char c) { return IsLowerAlnum(c) || c == '+' || c == '.' || c == '_' || c == '-'; }) &&
         hex.size() >= 32 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// The repository and the tag (or digest) of a checked reference; "latest"
// when it names neither.
std::pair<std::string, std::string> SplitReference(std::string_view reference) {
  if (const auto at = reference.find('@'); at != std::string_view::npos) {
    return {std::string(reference.substr(0, at)), std::string(reference.substr(at + 1))};
  }
  const auto slash = reference.rfind('/');
  const auto colon = reference.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
  }
  return {std::string(reference), "latest"};
}

// The Engine's message of a failed response: the "message" member of its
// JSON answer, else the text of the answer.
std::string DaemonMessage(int status, const std::string& body) {
  auto parsed = canonical_json::ParseOrDiscarded(body);
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
    return parsed["message"].get<std::string>();
  }
  std::string text = body;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.pop_back();
  }
  return text.empty() ? fmt::format("status {}", status) : text;
}

}  // namespace

std::string PathEscape(std::string_view segment) { return url::PathSegmentEscape(segment, "-._~"); }

bool ValidImageReference(std::string_view reference) {
  if (reference.empty() || reference.size() > 255 + 128 + 80) {
    return false;
  }
  std::string_view name = reference;
  if (const auto at = name.find('@'); at != std::string_view::npos) {
    if (!ValidDigest(name.substr(at + 1))) {
      return false;
    }
    name = name.substr(0, at);
  }
  const auto slash = name.rfind('/');
  const auto colon = name.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    if (!ValidTag(name.substr(colon + 1))) {
      return false;
    }
    name = name.substr(0, colon);
  }
  if (name.empty() || name.size() > 255) {
    return false;
  }
  std::vector<std::string_view> components;
  for (std::size_t start = 0;;) {
    const auto next = name.find('/', start);
    components.push_back(name.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    if (next == std::string_view::npos) {
      break;
    }
    start = next + 1;
  }
  std::size_t first = 0;
  if (components.size() > 1) {
    const std::string_view head = components.front();
    // The first component names a registry when it looks like a host.
    if (head.find_first_of(".:") != std::string_view::npos || head == "localhost" ||
        std::any_of(head.begin(), head.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; })) {
      if (!ValidRegistryHost(head)) {
        return false;
      }
      first = 1;
    }
  }
  for (std::size_t i = first; i < components.size(); ++i) {
    if (!ValidPathComponent(components[i])) {
      return false;
    }
  }
  return true;
}

Result<std::string> ParseContainerPort(std::string_view text) {
  std::string_view port = text;
  std::string protocol = "tcp";
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    port = text.substr(0, slash);
    protocol = std::string(text.substr(slash + 1));
    if (protocol.empty() || !std::all_of(protocol.begin(), protocol.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      return Fail("invalid container port {:?}: unknown protocol", std::string(text));
    }
  }
  const auto number = [](std::string_view s) {
    if (!IsDigits(s) || s.size() > 5) {
      return -1;
    }
    const int v = std::atoi(std::string(s).c_str());
    return v >= 0 && v <= 65535 ? v : -1;
  };
  const auto dash = port.find('-');
  if (dash == std::string_view::npos) {
    if (number(port) < 0) {
      return Fail("invalid container port {:?}", std::string(text));
    }
  } else {
    const int low = number(port.substr(0, dash));
    const int high = number(port.substr(dash + 1));
    if (low < 0 || high < low) {
      return Fail("invalid container port {:?}", std::string(text));
    }
  }
  return std::string(port) + "/" + protocol;
}

Result<EngineOptions> OptionsFromEnvironment() {
  EngineOptions options;
  if (const std::string host = Env("DOCKER_HOST"); !host.empty()) {
    if (auto applied = ApplyHost(options, host); !applied) {
      return Fail(std::move(applied).error());
    }
  }
  if (const std::string version = Env("DOCKER_API_VERSION"); !version.empty()) {
    const auto dot = version.find('.');
    if (dot == std::string::npos || !IsDigits(std::string_view(version).substr(0, dot)) ||
        !IsDigits(std::string_view(version).substr(dot + 1))) {
      return Fail("invalid DOCKER_API_VERSION {:?}", version);
    }
    options.apiVersion = version;
  }
  if (const std::string certs = Env("DOCKER_CERT_PATH"); !certs.empty()) {
    auto ca = ::tarvo::files::ReadPemFile(certs + "/ca.pem");
    auto cert = ::tarvo::files::ReadPemFile(certs + "/cert.pem");
    auto key = ::tarvo::files::ReadPemFile(certs + "/key.pem");
    for (auto* material : {&ca, &cert, &key}) {
      if (!*material) {
        return Fail(std::move(material->error()), "could not read TLS material");
      }
    }
    options.tls.RootCAsPEM = std::move(*ca);
    options.tls.CertPEM = std::move(*cert);
    options.tls.KeyPEM = std::move(*key);
    options.useTLS = true;
  }
  if (!Env("DOCKER_TLS_VERIFY").empty()) {
    options.useTLS = true;
  }
  return options;
}

Status ApplyHost(EngineOptions& options, const std::string& host) {
  const auto scheme_end = host.find("://");
  if (scheme_end == std::string::npos) {
    return Fail("unable to parse docker host {:?}", host);
  }
  const std::string scheme = host.substr(0, scheme_end);
  const std::string rest = host.substr(scheme_end + 3);
  if (scheme == "unix") {
    if (rest.empty() || rest.front() != '/' || rest.find('\0') != std::string::npos) {
      return Fail("unable to parse docker host {:?}", host);
    }
  } else if (scheme == "tcp" || scheme == "http" || scheme == "https") {
    auto parsed = url::Parse("http://" + rest);
    if (!parsed || parsed->Host.empty() || parsed->Hostname().empty() || (!parsed->Path.empty() && parsed->Path != "/") ||
        !parsed->RawQuery.empty() || parsed->User) {
      return Fail("unable to parse docker host {:?}", host);
    }
  } else {
    return Fail("unable to parse docker host {:?}: unsupported protocol", host);
  }
  options.host = host;
  return Ok();
}

Result<std::shared_ptr<Engine>> Engine::New(const EngineOptions& options) {
  // The same checks as ApplyHost, for options made by hand.
  EngineOptions checked = options;
  if (auto applied = ApplyHost(checked, options.host); !applied) {
    return Fail(std::move(applied).error());
  }
  const auto scheme_end = options.host.find("://");
  const std::string scheme = options.host.substr(0, scheme_end);
  std::string rest = options.host.substr(scheme_end + 3);
  http::ClientSettings settings = http::DefaultClientSettings();
  std::string base;
  if (scheme == "unix") {
    settings.UnixSocketPath = rest;
    settings.ProxyFromEnvironment = false;
    base = "http://localhost";
  } else {
    while (!rest.empty() && rest.back() == '/') {
      rest.pop_back();
    }
    const bool tls = scheme == "https" || (scheme == "tcp" && options.useTLS);
    if (tls) {
      settings.TLS = options.tls;
    }
    base = (tls ? "https://" : "http://") + rest;
  }
  return std::shared_ptr<Engine>(new Engine(options.host, std::move(base), options.apiVersion, std::move(settings)));
}

Engine::Engine(std::string host, std::string baseURL, std::string apiVersion, http::ClientSettings settings)
    : host_(std::move(host)), baseURL_(std::move(baseURL)), apiVersion_(std::move(apiVersion)), client_(std::move(settings)) {}

Result<http::Response> Engine::Send(const Context& ctx, const std::string& method, const std::string& path,
                                    const QueryList& query, std::shared_ptr<http::RequestBody> body,
                                    const std::string& contentType, bool versioned) {
  std::string target = baseURL_ + (versioned ? "/v" + apiVersion_ : std::string()) + path;
  for (std::size_t i = 0; i < query.size(); ++i) {
    target += i == 0 ? '?' : '&';
    target += url::QueryEscape(query[i].first);
    target += '=';
    target += url::QueryEscape(query[i].second);
  }
  auto request = http::NewRequest(method, std::move(target), std::move(body));
  if (!request) {
    return Fail(std::move(request).error());
  }
  if (!contentType.empty()) {
    request->Headers.Set("Content-Type", contentType);
  }
  auto response = client_.Do(ctx, *request);
  if (!response) {
    return Fail(std::move(response).error(), "failed to reach the docker engine at {}", host_);
  }
  if (response->StatusCode >= 400) {
    auto text = http::ReadAll(*response->Body);
    response->Body->Close();
    return Fail("error response from daemon: {}", DaemonMessage(response->StatusCode, text.value_or("")));
  }
  return response;
}

Result<nlohmann::json> Engine::GetJSON(const Context& ctx, const std::string& path, const QueryList& query) {
  auto response = Send(ctx, "GET", path, query);
  if (!response) {
    return Fail(std::move(response).error());
  }
  auto text = http::ReadAll(*response->Body);
  response->Body->Close();
  if (!text) {
    return Fail(std::move(text).error(), "failed to read the engine's answer");
  }
  auto parsed = canonical_json::ParseOrDiscarded(*text);
  if (parsed.is_discarded()) {
    return Fail("failed to decode the engine's answer");
  }
  return parsed;
}

Status Engine::Post(const Context& ctx, const std::string& path) {
  auto response = Send(ctx, "POST", path, {});
  if (!response) {
    return Fail(std::move(response).error());
  }
  (void)http::ReadAll(*response->Body);
  response->Body->Close();
  return Ok();  // 204, and 304 when nothing had to change
}

Status Engine::Ping(const Context& ctx) {
  auto response = Send(ctx, "GET", "/_ping", {}, nullptr, "", false);
  if (!response) {
    return Fail(std::move(response).error());
  }
  (void)http::ReadAll(*response->Body);
  response->Body->Close();
  return Ok();
}

Result<nlohmann::json> Engine::Info(const Context& ctx) { return GetJSON(ctx, "/info", {}); }

Result<nlohmann::json> Engine::ContainerList(const Context& ctx) {
  return GetJSON(ctx, "/containers/json", {{"all", "1"}});
}

Result<nlohmann::json> Engine::ImageList(const Context& ctx) { return GetJSON(ctx, "/images/json", {{"all", "1"}}); }

Result<nlohmann::json> Engine::ConfigList(const Context& ctx) { return GetJSON(ctx, "/configs", {}); }

Result<std::unique_ptr<http::ResponseBody>> Engine::ImagePull(const Context& ctx, const std::string& reference) {
  if (!ValidImageReference(reference)) {
    return Fail("invalid reference format: {:?}", reference);
  }
  auto [repository, tag] = SplitReference(reference);
  auto response = Send(ctx, "POST", "/images/create", {{"fromImage", repository}, {"tag", tag}});
  if (!response) {
    return Fail(std::move(response).error());
  }
  return std::move(response->Body);
}

Status Engine::ContainerCreate(const Context& ctx, const std::string& name, nlohmann::json config,
                               nlohmann::json hostConfig) {
  config["HostConfig"] = std::move(hostConfig);
  config["NetworkingConfig"] = nlohmann::json::object();
  QueryList query;
  if (!name.empty()) {
    query.emplace_back("name", name);
  }
  auto response = Send(ctx, "POST", "/containers/create", query,
                       std::make_shared<http::StringReader>(canonical_json::LenientDump(config)), "application/json");
  if (!response) {
    return Fail(std::move(response).error());
  }
  (void)http::ReadAll(*response->Body);
  response->Body->Close();
  return Ok();
}

Status Engine::ContainerStart(const Context& ctx, const std::string& id) {
  return Post(ctx, "/containers/" + PathEscape(id) + "/start");
}

Status Engine::ContainerStop(const Context& ctx, const std::string& id) {
  return Post(ctx, "/containers/" + PathEscape(id) + "/stop");
}

Status Engine::ContainerRestart(const Context& ctx, const std::string& id) {
  return Post(ctx, "/containers/" + PathEscape(id) + "/restart");
}

Result<std::unique_ptr<http::ResponseBody>> Engine::ContainerStats(const Context& ctx, const std::string& id) {
  auto response = Send(ctx, "GET", "/containers/" + PathEscape(id) + "/stats", {{"stream", "false"}, {"one-shot", "true"}});
  if (!response) {
    return Fail(std::move(response).error());
  }
  return std::move(response->Body);
}

Result<nlohmann::json> Engine::ContainerTop(const Context& ctx, const std::string& id) {
  return GetJSON(ctx, "/containers/" + PathEscape(id) + "/top", {});
}

Status Engine::CopyToContainer(const Context& ctx, const std::string& container, const std::string& folder,
                               std::string archive) {
  auto response = Send(ctx, "PUT", "/containers/" + PathEscape(container) + "/archive",
                       {{"path", folder}, {"noOverwriteDirNonDir", "true"}},
                       std::make_shared<http::StringReader>(std::move(archive)), "application/x-tar");
  if (!response) {
    return Fail(std::move(response).error());
  }
  (void)http::ReadAll(*response->Body);
  response->Body->Close();
  return Ok();
}

Result<std::unique_ptr<http::ResponseBody>> Engine::CopyFromContainer(const Context& ctx, const std::string& container,
                                                                      const std::string& path) {
  auto response = Send(ctx, "GET", "/containers/" + PathEscape(container) + "/archive", {{"path", path}});
  if (!response) {
    return Fail(std::move(response).error());
  }
  return std::move(response->Body);
}

}  // namespace tarvo::kinds::docker
