/*
 * Runs the connectivity checks of the self-test and streams their results as one record per suite.
 * RunWithChannel picks suites by name and runs them side by side; a suite works out its targets
 * from the context, calls the single checks one after another and turns each outcome into a
 * TestResult, so a failed check becomes a result and does not stop the suite. Targets start from
 * built-in defaults, which configuration can override, and some endpoints prefer the platform's
 * own URLs. The checks bound their waits by the context, several with a shorter limit of their
 * own.
 */
#include "corelib/strings/strings.h"
#include "internal/selftest/selftest.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/sync.h"
#include "corelib-shared/time/syncer/syncer.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/duration/duration.h"
#include "corelib/url/url.h"
#include "internal/selftest/netspeed.h"
#include "internal/shared/http/client.h"

namespace tarvo::selftest {

using nlohmann::json;
using namespace std::chrono_literals;

// Empty texts are left out, while success is written in both cases: a passed TLS check gives
// {"name":"a.test:443","success":true}.
void to_json(json& j, const TestResult& r) {
  j = json::object();
  if (!r.Name.empty()) {
    j["name"] = r.Name;
  }
  if (!r.Details.empty()) {
    j["details"] = r.Details;
  }
  j["success"] = r.Success;
}

void to_json(json& j, const TestData& d) {
  j = json::object();
  if (!d.Test.empty()) {
    j["test"] = d.Test;
  }
  if (!d.Results.empty()) {
    j["results"] = d.Results;
  }
}

// ---------------------------------------------------------------------------
// Targets

std::vector<webrtc::ServerDef> Targets::iceServers() const {
  // The port is added here, so relayHost must be a bare host: "r.test" gives
  // "turn:r.test:443?transport=tcp".
  const std::string host = relayHost + ":443";
  return {
      {.Urls = {"turn:" + host + "?transport=tcp"}, .User = relayUser, .Password = relayPassword},
      {.Urls = {"turn:" + host + "?transport=udp"}, .User = relayUser, .Password = relayPassword},
      {.Urls = {"stun:" + host}},
      {.Urls = {"stuns:" + host}, .User = relayUser, .Password = relayPassword},
  };
}

namespace {

// The result is null when the context carries no registry, so callers test it before use.
std::shared_ptr<types::Config> StaticConfig(const Context& ctx) {
  auto registry = dependency::FromContext(ctx);
  return registry == nullptr ? nullptr : dependency::GetFromRegistry<types::Config>(*registry);
}

std::shared_ptr<types::PlatformURI> Platform(const Context& ctx) {
  auto registry = dependency::FromContext(ctx);
  return registry == nullptr ? nullptr : dependency::GetFromRegistry<types::PlatformURI>(*registry);
}

void Override(types::Config& config, std::string_view key, std::string& target) {
  if (!config.Exists(key)) {
    return;
  }
  // A key that is present but empty keeps the default, so a blank setting cannot erase a target.
  if (auto value = config.String(key); !value.empty()) {
    target = std::move(value);
  }
}

// The text form of a URL: scheme, "//" and host when there is one, path and query.
std::string URLText(const url::URL& u) {
  std::string out;
  if (!u.Scheme.empty()) {
    out += u.Scheme + ":";
  }
  // An opaque URL has no host or path to add: scheme "x" with opaque "a:1" becomes "x:a:1".
  if (!u.Opaque.empty()) {
    return out + u.Opaque;
  }
  if (!u.Host.empty()) {
    out += "//" + u.Host;
  }
  out += u.Path;
  if (!u.RawQuery.empty()) {
    out += "?" + u.RawQuery;
  }
  return out;
}

}  // namespace

// Without a configuration in the context the defaults stand as they are. Every call reads the
// settings again, as nothing is cached.
Targets TargetsFromContext(const Context& ctx) {
  Targets t;
  auto config = StaticConfig(ctx);
  if (config == nullptr) {
    return t;
  }
  Override(*config, "selftest-api-host", t.apiHost);
  Override(*config, "selftest-portal-host", t.portalHost);
  Override(*config, "selftest-ntp-host", t.ntpHost);
  Override(*config, "selftest-web-host", t.webHost);
  Override(*config, "selftest-storage-host", t.storageHost);
  Override(*config, "selftest-speedtest-url", t.speedTestServersURL);
  Override(*config, "webrtc-relay-host", t.relayHost);
  Override(*config, "webrtc-relay-user", t.relayUser);
  Override(*config, "webrtc-relay-password", t.relayPassword);
  return t;
}

std::string TarvoTimeSyncAddress(const Context& ctx) {
  auto platform = Platform(ctx);
  if (platform != nullptr) {
    const url::URL rest = platform->REST();
    if (!rest.Host.empty() || !rest.Opaque.empty()) {
      return URLText(rest) + "/time";
    }
  }
  return TargetsFromContext(ctx).apiHost + "/time";
}

std::vector<std::string> TLSEndpoints(const Context& ctx) {
  const Targets targets = TargetsFromContext(ctx);
  auto platform = Platform(ctx);
  // Each platform address falls back on its own, so a platform that lacks just a portal host still
  // supplies the other two. The host may include a port, which is kept.
  auto host_or = [](const std::optional<url::URL>& u, const std::string& fallback) {
    if (u && !u->Host.empty()) {
      return u->Host;
    }
    return fallback;
  };
  std::vector<std::string> candidates = {
      host_or(platform ? std::optional(platform->GRPC()) : std::nullopt, targets.apiHost),
      host_or(platform ? std::optional(platform->REST()) : std::nullopt, targets.apiHost),
      host_or(platform ? std::optional(platform->Portal()) : std::nullopt, targets.portalHost),
      targets.webHost,
      targets.storageHost,
  };
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& entry : candidates) {
    // The port is completed before duplicates are looked for, so "api.test" and "api.test:443"
    // count as one endpoint. The first occurrence keeps its place in the list.
    if (entry.find(':') == std::string::npos) {
      entry += ":443";
    }
    // A blank target has become ":443" by now and is dropped here.
    if (entry.empty() || entry == ":443" || !seen.insert(entry).second) {
      continue;
    }
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> ResolutionTestNames(const Context& ctx) {
  std::vector<std::string> out;
  for (auto endpoint : TLSEndpoints(ctx)) {
    // The default port is cut off for display, four characters with its colon. "api.test:8443"
    // does not end in ":443" and stays whole; LookupHost removes its port when the name is looked
    // up.
    if (endpoint.ends_with(":443")) {
      endpoint.resize(endpoint.size() - 4);
    }
    out.push_back(std::move(endpoint));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Single checks

namespace {

// The host part of a name that may carry a port ("host:8443", "[::1]:53").
std::string LookupHost(const std::string& name) {
  // A name that does not split into host and port, such as a bare host, is used whole.
  if (auto hp = url::SplitHostPort(name); hp && !hp->Host.empty()) {
    return hp->Host;
  }
  return name;
}

std::string AddressText(const sockaddr* addr) {
  char host[NI_MAXHOST] = {};
  // NI_NUMERICHOST makes this a plain conversion to text with no reverse lookup. The length passed
  // has to fit the address family. A failure gives "", which FirstAddress takes as a reason to try
  // the next entry.
  if (::getnameinfo(addr, addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), host,
                    sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

// The reason phrase of an HTTP status code, for the status line.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes not listed have no phrase, and HttpSelfTest then leaves out the space as well.
    default: return "";
  }
}

// A client of its own for each check: no connection is kept once the check
// is over.
http::Client NewClient() {
  auto settings = http::DefaultClientSettings();
  settings.ProxyFromEnvironment = true;
  settings.MaxIdleConnections = 0;
  return http::Client(settings);
}

// One deleter serves both handle types, chosen by overload.
struct SslCloser {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

std::string SslErrorText() {
  // OpenSSL queues errors per thread and this takes the oldest one. The rest are cleared below so
  // that a later check on the same thread does not report them as its own.
  const unsigned long code = ERR_get_error();
  if (code == 0) {
    return "unknown TLS error";
  }
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof(buffer));
  ERR_clear_error();
  return buffer;
}

// Waits until the descriptor is ready for the events, the deadline passes or
// the context ends.
Status WaitReady(const Context& ctx, int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    // Real time: a wait on a real socket.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so less than one counts as timed out.
    if (left.count() <= 0) {
      return Fail("i/o timeout");
    }
    pollfd pfd{fd, events, 0};
    // Waiting in slices of at most 50 ms lets the loop look at the context again soon: with 5000
    // ms left it sleeps 50, with 20 left it sleeps 20.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    // poll also reports errors and hang-ups that were not asked for, so Ok means the descriptor
    // has news, not that a connection succeeded. Callers find out by their next call on the
    // socket.
    if (ready > 0) {
      return Ok();
    }
    // A signal that interrupts poll is no failure; the loop works out the time left and waits
    // again.
    if (ready < 0 && errno != EINTR) {
      return Fail("poll: {}", std::strerror(errno));
    }
  }
}

// The first address the system resolver gives for host (flags as for
// getaddrinfo), or "" for none.
std::string FirstAddress(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  std::string first;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    // The walk ends at the first address that converts to text, in the order the resolver prefers.
    // IPv4 and IPv6 are both accepted.
    for (const addrinfo* a = found; a != nullptr && first.empty(); a = a->ai_next) {
      first = AddressText(a->ai_addr);
    }
    ::freeaddrinfo(found);
  }
  return first;
}

}  // namespace

Result<std::string> ResolveNameSelfTest(const Context& ctx, const std::string& name) {
  // An address written as such needs no resolver: it is read here, at once,
  // with no worker and no time limit (a busy machine could otherwise make
  // the worker miss the limit for a name that needs no lookup).
  if (std::string literal = FirstAddress(LookupHost(name), AI_NUMERICHOST); !literal.empty()) {
    return literal;
  }
  // The system resolver cannot be interrupted: the lookup runs on a task that
  // is let go of (joined by the reaper) when it takes longer than 100 ms.
  struct Lookup {
    // The mutex guards both fields, and done is set together with first, so a waiter that sees
    // done also sees the answer.
    core::Mutex mu;
    std::condition_variable_any cv;
    bool done TARVO_GUARDED_BY(mu) = false;
    std::string first TARVO_GUARDED_BY(mu);
  };
  // Shared ownership is needed because the task may still be in the resolver after this function
  // has returned. For the same reason the task gets its own copy of the host.
  auto lookup = std::make_shared<Lookup>();
  TaskGroup tasks;
  tasks.spawn([lookup, host = LookupHost(name)](const Context&) {
    std::string first = FirstAddress(host, 0);
    const core::MutexLock lock(lookup->mu);
    lookup->first = std::move(first);
    lookup->done = true;
    lookup->cv.notify_all();
  });
  auto [limited, cancel] = WithTimeout(ctx, 100ms);
  std::string first;
  {
    core::UniqueLock lock(lookup->mu);
    // The wait ends when the answer is in, after 100 ms, or when the caller's context ends.
    lock.Wait(lookup->cv, limited.stop_token(), [&]() TARVO_REQUIRES(lookup->mu) { return lookup->done; });
    // After a timeout first is still empty, so a slow lookup and one that found nothing end in the
    // same failure below.
    first = lookup->first;
  }
  cancel();
  // Letting go of the task is what keeps the 100 ms limit; joining it here would wait for the
  // resolver to finish.
  tasks.abandon();
  if (first.empty()) {
    return Fail("empty addresses returned");
  }
  return first;
}

Status HttpSelfTest(const Context& ctx, const std::string& url) {
  auto request = http::NewRequest("GET", url, nullptr);
  if (!request) {
    return Fail(request.error());
  }
  auto response = NewClient().Do(ctx, *request);
  if (!response) {
    return Fail(response.error());
  }
  // Exactly 200 passes; other 2xx codes such as 204 fail too.
  if (response->StatusCode != 200) {
    const auto reason = ReasonPhrase(response->StatusCode);
    return Fail("unexpected status {}{}{}", response->StatusCode, reason.empty() ? "" : " ", reason);
  }
  char buffer[1024];
  // One read is enough to show that a body arrives. Zero bytes mean the end came first, so the
  // body was empty.
  auto read = response->Body->Read(buffer, sizeof(buffer));
  if (!read) {
    return Fail(read.error());
  }
  if (*read == 0) {
    return Fail("received empty body");
  }
  response->Body->Close();
  return Ok();
}

Status DialTLSSelfTest(const Context& parent, const std::string& hostport) {
  auto [ctx, cancel] = WithTimeout(parent, 5s);
  // The context and this deadline both allow five seconds. WaitReady checks the two, so an end of
  // the parent context also stops the dial early.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto hp = url::SplitHostPort(hostport);
  if (!hp) {
    return Fail(hp.error());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(hp->Host.c_str(), hp->Port.c_str(), &hints, &found); rc != 0) {
    return Fail("dial tcp {}: lookup {}: {}", hostport, hp->Host, ::gai_strerror(rc));
  }
  // The list is freed on every way out, including the returns inside the loop that walks it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(found, ::freeaddrinfo);
  int fd = -1;
  std::string last_error = "no address";
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    // A non-blocking socket makes connect return at once with EINPROGRESS, which leaves the
    // waiting to WaitReady and its limits.
    const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    if (::connect(s, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last_error = std::strerror(errno);
      ::close(s);
      continue;
    }
    if (auto ready = WaitReady(ctx, s, POLLOUT, deadline); !ready) {
      ::close(s);
      return Fail("dial tcp {}: {}", hostport, ready.error().what());
    }
    // Being writable does not tell whether the connection was made. SO_ERROR holds the outcome,
    // for example ECONNREFUSED, and zero means connected; on an error the next address is tried.
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last_error = std::strerror(err);
      ::close(s);
      continue;
    }
    fd = s;
  }
  if (fd < 0) {
    return Fail("dial tcp {}: {}", hostport, last_error);
  }
  // SSL_set_fd does not hand over the descriptor, so this object is what closes it. It is declared
  // before the TLS handles and therefore destroyed after them, while they can still use the
  // socket.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  std::unique_ptr<SSL_CTX, SslCloser> ssl_ctx(SSL_CTX_new(TLS_client_method()));
  if (!ssl_ctx) {
    return Fail("tls: {}", SslErrorText());
  }
  SSL_CTX_set_default_verify_paths(ssl_ctx.get());
  // With SSL_VERIFY_PEER a certificate that does not verify against the system's trusted roots,
  // loaded above, makes the handshake fail.
  SSL_CTX_set_verify(ssl_ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ssl_ctx.get(), TLS1_2_VERSION);
  std::unique_ptr<SSL, SslCloser> ssl(SSL_new(ssl_ctx.get()));
  if (!ssl) {
    return Fail("tls: {}", SslErrorText());
  }
  SSL_set_fd(ssl.get(), fd);
  // A wildcard must stand for a whole label: "*.a.test" can match, "w*.a.test" cannot.
  SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  in6_addr ip6{};
  in_addr ip4{};
  const bool literal = ::inet_pton(AF_INET, hp->Host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, hp->Host.c_str(), &ip6) == 1;
  // A literal address is compared with the IP addresses in the certificate, and no server name is
  // sent, since that extension carries DNS names only.
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), hp->Host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), hp->Host.c_str());
    // This ties the certificate to the name dialled. Without it a valid chain issued for some
    // other host would pass.
    SSL_set1_host(ssl.get(), hp->Host.c_str());
  }
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) {
      break;
    }
    const int why = SSL_get_error(ssl.get(), rc);
    // On a non-blocking socket the handshake pauses whenever it needs the network. The loop waits
    // for the direction OpenSSL names and calls SSL_connect again, which carries on where it
    // stopped.
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      if (auto ready = WaitReady(ctx, fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !ready) {
        return Fail("tls handshake with {}: {}", hostport, ready.error().what());
      }
      continue;
    }
    // The verification result is looked at first because it gives the precise reason, such as an
    // expired certificate. If it is in order, the general error text is used.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      return Fail("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    }
    return Fail("tls handshake with {}: {}", hostport, SslErrorText());
  }
  if (!SSL_is_init_finished(ssl.get())) {
    return Fail("handshake did not complete");
  }
  // This sends the closing alert without waiting for the peer's; the outcome is ignored because
  // the check has already passed.
  SSL_shutdown(ssl.get());
  return Ok();
}

Status NtpSelfTest(const Context& ctx, const std::string& host) {
  struct Outcome {
    Result<time::syncer::Offset> result = Fail("no answer");
  };
  // The query runs on a task of its own so that the end of the context is
  // seen at once; the hand-over is a rendezvous the query gives up once the
  // context has ended.
  auto results = std::make_shared<Channel<Outcome>>(0);
  TaskGroup tasks(ctx);
  // The task holds its own copy of the host and a share of the channel, so it does not refer to
  // this function's locals.
  tasks.spawn([results, host](const Context& task) {
    Outcome outcome{time::syncer::QueryNtp(task, host, 5s)};
    (void)results->send(task, std::move(outcome));
  });
  auto got = results->receive(ctx);
  // Nothing received means the wait ended without an answer; a query that failed does arrive, with
  // its error inside the outcome.
  if (!got) {
    return Fail("ntp self-test cancelled");
  }
  if (!got->result) {
    return Fail(got->result.error());
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Suites

std::pair<std::string, std::vector<TestResult>> RunNameResolutionTestSuite(const Context& ctx) {
  std::vector<TestResult> results;
  for (const auto& name : ResolutionTestNames(ctx)) {
    auto address = ResolveNameSelfTest(ctx, name);
    if (address) {
      results.push_back({name, "IP: " + *address, true});
    } else {
      results.push_back({name, address.error().what(), false});
    }
  }
  return {"Name Resolution", std::move(results)};
}

std::pair<std::string, std::vector<TestResult>> RunTimeSyncTestSuite(const Context& ctx) {
  std::vector<TestResult> results;
  const std::string time_url = TarvoTimeSyncAddress(ctx);
  if (auto ok = HttpSelfTest(ctx, time_url); ok) {
    results.push_back({"HTTP Connection to Tarvo Time Server", time_url, true});
  } else {
    results.push_back({"HTTP Connection to Tarvo Time Server", time_url + ": " + ok.error().what(), false});
  }
  const std::string ntp = TargetsFromContext(ctx).ntpHost;
  if (auto ok = NtpSelfTest(ctx, ntp); ok) {
    results.push_back({"NTP Connection to NTP Server Pool", ntp, true});
  } else {
    results.push_back({"NTP Connection to NTP Server Pool", ntp + ": " + ok.error().what(), false});
  }
  // Success here means that an offset could be estimated. Its size goes into the details and is
  // not judged.
  if (auto offset = time::CheckTimeSync(); offset) {
    results.push_back({"Estimated System Clock Offset", duration::Format(*offset), true});
  } else {
    results.push_back({"Estimated System Clock Offset", offset.error().what(), false});
  }
  return {"Time Sync", std::move(results)};
}

std::pair<std::string, std::vector<TestResult>> RunHttpTLSTestSuite(const Context& ctx) {
  std::vector<TestResult> results;
  for (const auto& endpoint : TLSEndpoints(ctx)) {
    if (auto ok = DialTLSSelfTest(ctx, endpoint); ok) {
      results.push_back({endpoint, "", true});
    } else {
      results.push_back({endpoint, ok.error().what(), false});
    }
  }
  return {"Http w/ TLS", std::move(results)};
}

std::pair<std::string, std::vector<TestResult>> RunNetSpeedTestSuite(const Context& ctx) {
  std::vector<TestResult> results;
  auto servers = NetSpeedGetServers(ctx);
  // A list that could not be fetched and an empty one are reported alike, and the measurements are
  // skipped because they need a server.
  if (!servers || servers->empty()) {
    results.push_back({"Get Server", "no available servers", false});
    return {"Netspeed", std::move(results)};
  }
  // The list puts the nearest server first. The reference points into servers, which must outlive
  // the measurements below.
  const SpeedTestServer& server = servers->front();
  results.push_back({"Get Server", server.Name + " " + server.URL, true});
  if (auto latency = NetSpeedTestLatency(ctx, server); latency) {
    results.push_back(
        {"Latency", fmt::format("{} ({})", duration::Format(latency->Value), ToString(latency->Health)), true});
  } else {
    results.push_back({"Latency", latency.error().what(), false});
  }
  auto rate = [&](const char* name, const Result<MbpsResult>& r) {
    if (r) {
      results.push_back({name, fmt::format("{:.3f} Mbps ({})", r->Value, ToString(r->Health)), true});
    } else {
      results.push_back({name, r.error().what(), false});
    }
  };
  // The upload starts after the download has finished, so the two do not compete for the link. One
  // second for the 1 MB would read "8.000 Mbps (good)".
  rate("Download Mbps", NetSpeedTestDownload(ctx, server));
  rate("Upload Mbps", NetSpeedTestUpload(ctx, server));
  return {"Netspeed", std::move(results)};
}

// ---------------------------------------------------------------------------
// Selection and the streaming run

namespace {

std::optional<TestFunc> getTestByName(std::string name) {
  // Case and spaces do not matter: "Name Resolution" and "nameresolution" both pick the same
  // suite.
  std::string key = strings::ToLower(name);
  std::erase(key, ' ');
  if (key == "webrtc") {
    return TestFunc(RunWebRTCTestSuite);
  }
  if (key == "netspeed") {
    return TestFunc(RunNetSpeedTestSuite);
  }
  if (key == "timesync") {
    return TestFunc(RunTimeSyncTestSuite);
  }
  if (key == "httpwithtls") {
    return TestFunc(RunHttpTLSTestSuite);
  }
  if (key == "nameresolution") {
    return TestFunc(RunNameResolutionTestSuite);
  }
  return std::nullopt;
}

}  // namespace

std::vector<TestFunc> getTestsFromNames(const std::vector<std::string>& names) {
  // No names at all, or "all" in first place, selects every suite; whatever follows "all" is
  // ignored.
  if (names.empty() || names.front() == "all") {
    return {RunNameResolutionTestSuite, RunWebRTCTestSuite, RunTimeSyncTestSuite, RunHttpTLSTestSuite,
            RunNetSpeedTestSuite};
  }
  std::vector<TestFunc> out;
  for (const auto& name : names) {
    // Unknown names are skipped without an error, and a repeated name runs its suite again. If no
    // name is known the list is empty and RunWithChannel just closes the channel.
    if (auto test = getTestByName(name)) {
      out.push_back(std::move(*test));
    }
  }
  return out;
}

void RunWithChannel(const Context& ctx, const TestDataQueue& out, const std::vector<std::string>& names) {
  {
    TaskGroup suites(ctx);
    for (auto& test : getTestsFromNames(names)) {
      // The task owns its suite function and copies of the queue and context. Records arrive as
      // suites finish, not in the order of the names.
      suites.spawn([test = std::move(test), out, ctx](const Context&) {
        auto [name, results] = test(ctx);
        auto record = std::make_shared<TestData>();
        record->Test = std::move(name);
        record->Results = std::move(results);
        (void)out->send(ctx, std::move(record));
      });
    }
    // All suites must be done before the channel is closed below, so that none of them sends on a
    // closed channel. The close tells the reader that no more records will come.
    suites.wait();
  }
  out->close();
}

}  // namespace tarvo::selftest
