/*
 * Turns a method call into an HTTP POST and its answer into a value or an error. Call builds the
 * document, sends it under one deadline, reads the answer up to a limit and then tells a result
 * from a fault. The HTTP client is shared between threads through a pointer guarded by a mutex;
 * each user copies the pointer under the lock and works on the copy, so the client can be replaced
 * while calls are running.
 */
#include "roswire/xmlrpc/client.h"

#include <fmt/core.h>

#include <utility>

#include "roswire/xmlrpc/codec.h"

namespace tarvo::xmlrpc {
namespace {

// A redirect is not followed, so it reaches Call as its own status and fails there, for example as
// "HTTP failed with code 302 Found".
http::ClientSettings TransportSettings(const ClientSettings& s) {
  http::ClientSettings t;
  t.ConnectTimeout = s.timeout;
  t.ProxyFromEnvironment = false;
  t.FollowRedirects = false;
  t.MaxIdleConnections = 4;
  return t;
}

// Gives an empty view for a code not in the table, which StatusText then prints as the bare
// number. The views point at string literals and stay valid.
std::string_view Reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// The status as "404 Not Found".
std::string StatusText(int code) {
  const std::string_view reason = Reason(code);
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

// The whole body, up to max bytes.
Result<std::string> ReadBody(http::Reader& body, std::size_t max) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    Result<std::size_t> n = body.Read(buf, sizeof buf);
    if (!n) {
      return Fail(n.error());
    }
    // Zero bytes read means the end of the body.
    if (*n == 0) {
      return out;
    }
    // Tested before the append, so out never grows past max. With max 10 and 8 bytes held, 2 more
    // pass and 3 more fail; an answer too long is an error, not a shortened text.
    if (out.size() + *n > max) {
      return Fail("response body larger than {} bytes", max);
    }
    out.append(buf, *n);
  }
}

}  // namespace

XMLClient::XMLClient(ClientSettings settings)
    : settings_(settings), client_(std::make_shared<http::Client>(TransportSettings(settings_))) {}

// The lock covers only the copy of the pointer. A caller's copy keeps the client alive for the
// length of its call, even after a swap.
std::shared_ptr<http::Client> XMLClient::client() const {
  core::MutexLock lock(mu_);
  return client_;
}

void XMLClient::CloseIdleConnections() {
  auto fresh = std::make_shared<http::Client>(TransportSettings(settings_));
  // Declared outside the locked block so that, if this is the last reference, the old client is
  // destroyed after the mutex is released.
  std::shared_ptr<http::Client> old;
  {
    core::MutexLock lock(mu_);
    old = std::exchange(client_, std::move(fresh));
  }
}

// Goes through the shared client even when keep_alive is off, and is bound by the caller's context
// instead of the timeout Call sets.
Result<http::Response> XMLClient::Do(const Context& ctx, http::Request& request) const {
  return client()->Do(ctx, request);
}

Result<Value> XMLClient::Call(std::string_view url, std::string_view method, const List& args) const {
  std::string document;
  // Arguments that cannot be written fail here, before a connection is made.
  if (Status s = emitRequest(document, method, args); !s) {
    return Fail(s.error(), "Building request failed for {}", url);
  }
  Result<http::Request> request =
      http::NewRequest("POST", std::string(url), std::make_shared<http::StringReader>(std::move(document)));
  if (!request) {
    return Fail(request.error(), "Sending request failed for {}", url);
  }
  request->Headers.Set("Content-Type", "text/xml");
  if (!settings_.keep_alive) {
    request->Headers.Set("Connection", "close");
  }
  // One context covers the whole exchange, so a slow answer cannot start a fresh time allowance.
  auto [ctx, cancel] = WithTimeout(Context::Background(), settings_.timeout);
  // Without keep-alive the call has a transport of its own, and its
  // connection closes with it.
  const std::shared_ptr<http::Client> transport =
      settings_.keep_alive ? client() : std::make_shared<http::Client>(TransportSettings(settings_));
  Result<http::Response> response = transport->Do(ctx, *request);
  if (!response) {
    return Fail(response.error(), "Sending request failed for {}", url);
  }
  // Closes the body on each return below. It is declared after response and transport, so it runs
  // before either of them is destroyed.
  struct Closer {
    http::ResponseBody* body;
    ~Closer() { body->Close(); }
  } closer{response->Body.get()};
  // Faults arrive with status 200 too, so another status is reported without reading the body.
  if (response->StatusCode != 200) {
    return Fail("HTTP failed with code {}", StatusText(response->StatusCode));
  }
  Result<std::string> body = ReadBody(*response->Body, settings_.max_response_bytes);
  if (!body) {
    return Fail(body.error(), "Parsing response failed for {}", url);
  }
  Result<ParsedResponse> parsed = parseResponse(*body);
  if (!parsed) {
    return Fail(parsed.error(), "Parsing response failed for {}", url);
  }
  if (parsed->ok) {
    return std::move(parsed->value);
  }
  // Null when the fault value is not a struct; code and text then stay null and the answer is
  // reported as malformed.
  const auto* fault = parsed->value.get_if<Struct>();
  const Value* code = nullptr;
  const Value* text = nullptr;
  if (fault != nullptr) {
    if (auto it = fault->find("faultCode"); it != fault->end()) {
      code = &it->second;
    }
    if (auto it = fault->find("faultString"); it != fault->end()) {
      text = &it->second;
    }
  }
  // Both members must be present with exactly these types: a faultCode sent as a string counts as
  // malformed. Further members are ignored.
  if (code == nullptr || text == nullptr || !code->is<std::int32_t>() || !text->is<std::string>()) {
    return Fail("Malformed XMLRPC Fault Response");
  }
  return Fail("XMLRPC Fault: code={} string={}", *code->get_if<std::int32_t>(), *text->get_if<std::string>());
}

}  // namespace tarvo::xmlrpc
