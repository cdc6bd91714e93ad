// The Docker Engine API client of the docker component: the Engine's HTTP
// API over the agent's one HTTP client, on a Unix-domain socket
// ("unix:///var/run/docker.sock") or over TCP ("tcp://host:2376", with TLS
// when the environment gives certificates).
//
//   auto options = OptionsFromEnvironment();          // DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH, ...
//   ApplyHost(*options, "unix:///var/run/docker.sock");
//   auto engine = Engine::New(*options);
//   auto containers = (*engine)->ContainerList(ctx);   // the Engine's JSON records
//
// Every request runs on the context it is given, so ending that context ends
// a request in flight. Every text taken from outside (container names and
// identifiers, paths, image references) goes into the request URL
// percent-encoded, as one path segment or one query value, so it can never
// address another endpoint.
//
// An Engine is safe for use by any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/http/client.h"

namespace tarvo::kinds::docker {

// The API version asked for unless DOCKER_API_VERSION names another.
inline constexpr const char* kDefaultAPIVersion = "1.41";
// The daemon address unless the settings name another.
inline constexpr const char* kDefaultDockerHost = "unix:///var/run/docker.sock";

// How to reach the Engine.
struct EngineOptions {
  std::string host = kDefaultDockerHost;
  std::string apiVersion = kDefaultAPIVersion;
  // Use TLS on a TCP host (certificates from DOCKER_CERT_PATH, or
  // DOCKER_TLS_VERIFY set).
  bool useTLS = false;
  http::TLSSettings tls;
};

// The options the environment gives: "DOCKER_HOST" (checked like ApplyHost),
// "DOCKER_API_VERSION" (digits "." digits), "DOCKER_CERT_PATH" (ca.pem,
// cert.pem and key.pem of that folder, all three required) and
// "DOCKER_TLS_VERIFY". The server's certificate is always verified: against
// ca.pem when given, else against the system's trust store.
Result<EngineOptions> OptionsFromEnvironment();

// Sets the daemon address: "unix://" + an absolute socket path, or "tcp://",
// "http://" or "https://" + host and port. Anything else fails with
// "unable to parse docker host".
Status ApplyHost(EngineOptions& options, const std::string& host);

// A path segment with every byte but letters, digits and "-", ".", "_", "~"
// written as "%" and two hexadecimal digits.
std::string PathEscape(std::string_view segment);

// True for an image reference the Engine can pull: an optional registry host
// (with port), lower-case path components, an optional tag and an optional
// digest.
bool ValidImageReference(std::string_view reference);

// A container port in the Engine's notation ("80", "53/udp", "8000-8010/tcp"),
// normalised to "port/protocol" ("80/tcp"); fails with "invalid container
// port" for anything else.
Result<std::string> ParseContainerPort(std::string_view text);

class Engine {
 public:
  static Result<std::shared_ptr<Engine>> New(const EngineOptions& options);

  // The API version the client speaks.
  const std::string& ClientVersion() const { return apiVersion_; }

  Status Ping(const Context& ctx);
  Result<nlohmann::json> Info(const Context& ctx);
  // Every container, stopped ones included.
  Result<nlohmann::json> ContainerList(const Context& ctx);
  // Every image, intermediate ones included.
  Result<nlohmann::json> ImageList(const Context& ctx);
  Result<nlohmann::json> ConfigList(const Context& ctx);
  // Starts the pull of the reference (repository and tag, "latest" when it
  // names none) and gives the progress stream, to be read to its end.
  Result<std::unique_ptr<http::ResponseBody>> ImagePull(const Context& ctx, const std::string& reference);
  // Creates the container from the configuration and host configuration
  // (the Engine's JSON forms); an empty name lets the Engine choose one.
  Status ContainerCreate(const Context& ctx, const std::string& name, nlohmann::json config,
                         nlohmann::json hostConfig);
  // Start, stop and restart; the Engine's "not modified" answer is success.
  Status ContainerStart(const Context& ctx, const std::string& id);
  Status ContainerStop(const Context& ctx, const std::string& id);
  Status ContainerRestart(const Context& ctx, const std::string& id);
  // One statistics sample, not streamed and without waiting for a second
  // sample; the body is the Engine's JSON text.
  Result<std::unique_ptr<http::ResponseBody>> ContainerStats(const Context& ctx, const std::string& id);
  Result<nlohmann::json> ContainerTop(const Context& ctx, const std::string& id);
  // Unpacks the tar archive into the container's folder; a directory is
  // never replaced by a non-directory or the reverse.
  Status CopyToContainer(const Context& ctx, const std::string& container, const std::string& folder,
                         std::string archive);
  // The container's path as a tar stream.
  Result<std::unique_ptr<http::ResponseBody>> CopyFromContainer(const Context& ctx, const std::string& container,
                                                                const std::string& path);

 private:
  Engine(std::string host, std::string baseURL, std::string apiVersion, http::ClientSettings settings);

  // Sends the request; a response of status 400 or more becomes the error
  // "error response from daemon: " + the Engine's message.
  Result<http::Response> Send(const Context& ctx, const std::string& method, const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& query,
                              std::shared_ptr<http::RequestBody> body = nullptr, const std::string& contentType = "",
                              bool versioned = true);
  Result<nlohmann::json> GetJSON(const Context& ctx, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& query);
  Status Post(const Context& ctx, const std::string& path);

  std::string host_;
  std::string baseURL_;
  std::string apiVersion_;
  http::Client client_;
};

}  // namespace tarvo::kinds::docker
