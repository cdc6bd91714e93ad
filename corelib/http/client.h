// The HTTP client under the agent's HTTP helper: one small wrapper over
// libcurl.
//
// A Client sends one request at a time per call and hands back the response
// as soon as its headers have arrived; the body is read from the response
// while the transfer goes on, so long-lived streams (server-sent events,
// camera streams) work. TLS is checked against the system's trust store
// unless the client's TLS settings say otherwise; the proxy comes from the
// environment (http_proxy, HTTPS_PROXY, NO_PROXY, ...) unless disabled.
// A client may instead reach its server through a Unix-domain socket (a local
// daemon's API), never through a proxy.
// Connections are kept and reused between calls of one client.
//
// A Client may be used by any number of threads at once. libcurl stays inside
// client.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::http {

// A source of bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf. Gives the number read, 0 only at the end
  // of the data (or when n is 0), or an error.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Reads r to its end.
Result<std::string> ReadAll(Reader& r);
// Reads r to its end, at most max bytes: a longer text fails with "the body
// is larger than <max> bytes", read no further.
Result<std::string> ReadAtMost(Reader& r, std::size_t max);

// A request body. One that can start again from its first byte (Rewind)
// can be sent again by a retry or a redirect.
class RequestBody : public Reader {
 public:
  // The number of bytes, when known in advance (sent as Content-Length);
  // otherwise the body goes out chunked.
  virtual std::optional<std::uint64_t> Length() const = 0;
  // Goes back to the first byte. True when the body is at its first byte
  // afterwards: always for a body that can go back, and for one that cannot
  // only while nothing has been read from it.
  virtual bool Rewind() = 0;
};

// A body held in memory; it can be sent any number of times.
class StringReader final : public RequestBody {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  std::optional<std::uint64_t> Length() const override { return data_.size(); }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Header fields in the order received or added. Names are compared without
// regard to case.
class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends one field.
  void Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of the name by one with the value.
  void Set(std::string name, std::string value);
  // The first value of the name, or nothing.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // The fields as a JSON object of name to the list of its values; names in
  // their canonical form.
  std::string ToJSON() const;

 private:
  std::vector<Entry> entries_;
};

// "content-type" gives "Content-Type": the first letter and every letter after
// a "-" upper-case, the rest lower-case. A name with a character that cannot
// be in a header name (a blank, a colon, a control character, ...) is given
// back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The body of a response, read while the transfer goes on.
class ResponseBody : public Reader {
 public:
  // Ends the transfer; later reads give the end of the data. Idempotent.
  virtual void Close() = 0;
};

// A received response: the status and headers of the final response (after
// redirects), and its body.
struct Response {
  int StatusCode = 0;
  Header Headers;
  // Never null for responses made by a Client; callers that build a response
  // themselves may leave it null.
  std::unique_ptr<ResponseBody> Body;
};

// A request to send.
struct Request {
  std::string Method;  // an HTTP token such as "GET"
  std::string URL;
  Header Headers;
  std::shared_ptr<RequestBody> Body;  // null: no body
};

// Builds a request: the method must be an HTTP token and the URL an absolute
// URL that parses. Fails with "invalid method" or "invalid URL: ..." (the
// request is then never sent). Whether the scheme is supported is found out
// when the request is sent.
Result<Request> NewRequest(std::string method, std::string url, std::shared_ptr<RequestBody> body);

// True when the header name is an HTTP token and the value holds no CR, LF or
// NUL, so that the field cannot change the request around it.
bool ValidHeaderField(std::string_view name, std::string_view value);

// TLS client settings. Empty texts leave the defaults: the system's trust
// store, no client certificate.
struct TLSSettings {
  std::string RootCAsPEM;   // trusted roots in place of the system's store
  std::string CertPEM;      // client certificate
  std::string KeyPEM;       // its private key
  bool InsecureSkipVerify = false;  // accept any server certificate and name
  // The SHA-256 digest of the server's certificate (its DER bytes) as 64
  // hexadecimal digits, either case. When set, exactly that certificate is
  // accepted, whatever signed it and whatever names it holds: the roots are
  // not consulted. Checked during the handshake, so nothing of the request
  // reaches a server with another certificate.
  std::string CertificateSHA256;
};

// Checks a certificate fingerprint of TLSSettings::CertificateSHA256 and
// gives its 32 bytes.
Result<std::array<unsigned char, 32>> ParseCertificateSHA256(std::string_view text);

// Where a client reports the bytes it moves: the HTTP bytes of each request
// and response (request line and headers, bodies), as they pass.
class ByteCounter {
 public:
  virtual ~ByteCounter() = default;
  virtual void RegisterSent(std::chrono::system_clock::time_point t, std::uint64_t bytes) = 0;
  virtual void RegisterReceived(std::chrono::system_clock::time_point t, std::uint64_t bytes) = 0;
};

struct ClientSettings {
  // Time allowed to connect, TLS handshake included; zero is libcurl's own
  // default.
  std::chrono::milliseconds ConnectTimeout{0};
  // TCP keep-alive probes after this idle time (and between probes); zero
  // turns them off.
  std::chrono::seconds KeepAlive{0};
  // Take the proxy from the environment; false never uses a proxy.
  bool ProxyFromEnvironment = false;
  // Offer HTTP/2 on TLS connections (plain connections stay HTTP/1.1).
  bool AttemptHTTP2 = false;
  // Idle connections kept for reuse, and how long one may stay idle; zero
  // age keeps them until the server closes them.
  std::size_t MaxIdleConnections = 0;
  std::chrono::seconds IdleConnectionTimeout{0};
  // How long to wait for a server's "100 Continue" when a request asks for one.
  std::chrono::milliseconds ExpectContinueTimeout{1000};
  TLSSettings TLS;
  // Follow redirects (see Client::Do); false hands every redirect back as
  // the response itself.
  bool FollowRedirects = true;
  // Connect to the server through this Unix-domain socket instead of the
  // URL's host and port, which then only name the server in the request
  // ("http://localhost/v1/info"). No proxy is used on such a connection,
  // whatever ProxyFromEnvironment says. Empty: connect over TCP.
  std::string UnixSocketPath;
  // Null: bytes are counted nowhere.
  std::shared_ptr<ByteCounter> Counter;
};

// The platform defaults of a shared transport: proxy from the environment,
// connect within 30 s (TLS handshake included) with 30 s keep-alive, HTTP/2
// attempted, at most 100 idle connections closed after 90 s idle, 1 s wait for
// a "100 Continue".
ClientSettings DefaultClientSettings();

namespace internal {
struct ConnectionPool;
}  // namespace internal

class Client {
 public:
  explicit Client(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the headers of the final response
  // (redirects are followed, up to 10, over HTTP and HTTPS only, unless the
  // settings say not to). A redirect from HTTPS to anything but HTTPS is not
  // followed, nor a 307 or 308 that would send the body to another server:
  // the caller gets the redirect itself. A redirect to another server
  // (another scheme, host or port) goes without the request's Authorization
  // and Cookie fields. Fails when
  // no response arrives: connection, TLS, protocol or time-out failures, and
  // the context's error (ErrCanceled, ErrDeadlineExceeded) when ctx ends first.
  // The body stays readable until ctx ends or the response goes.
  Result<Response> Do(const Context& ctx, Request& request);

  const ClientSettings& settings() const { return settings_; }

 private:
  ClientSettings settings_;
  std::shared_ptr<internal::ConnectionPool> pool_;  // shared with transfers whose responses outlive the client
};

}  // namespace tarvo::http
