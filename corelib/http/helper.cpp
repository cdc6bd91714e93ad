/*
 * Sends HTTP requests for the helpers that NewHelper makes: the factory supplies the client, then
 * the options may change the helper. Call builds a fresh requestCfg, runs the default and per-call
 * options over it and turns the outcome into one Request. That request goes through Attempt once,
 * or through AttemptWithRetry, which repeats Attempt only while no response has arrived. The URI
 * and response headers added to log fields are redacted first. The client and the default options
 * are set during construction and only read by Call.
 */
#include "corelib/http/helper.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <set>

#include "corelib/core/backoff.h"
#include "corelib/strings/strings.h"

namespace tarvo::http {

namespace {

using namespace std::chrono_literals;

// Bounds for the waits between attempts. Each AttemptWithRetry call makes its own Backoff from
// them, so one call's failures do not lengthen another's waits.
constexpr auto kBackoffMin = 100ms;
constexpr auto kBackoffMax = 300s;

// The URI as it is logged: a password in the user part and the values of
// query parameters (pre-signed and SAS URLs carry their signatures there)
// are replaced by "xxxxx".
std::string RedactedURI(const std::string& uri) {
  std::string out = uri;
  const auto scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    const auto auth_start = scheme_end + 3;
    const auto auth_end = std::min(out.find_first_of("/?#", auth_start), out.size());
    // The last @ of the authority ends the user part, so a password that itself contains @ is
    // hidden whole. With u:pw@h:8443 the first colon and this @ enclose pw, giving u:xxxxx@h:8443.
    const auto at = out.rfind('@', auth_end);
    if (at != std::string::npos && at >= auth_start) {
      const auto colon = out.find(':', auth_start);
      // A colon after the @ introduces the port: u@h:8443 has no password and stays unchanged.
      if (colon != std::string::npos && colon < at) {
        out.replace(colon + 1, at - colon - 1, "xxxxx");
      }
    }
  }
  // Searched only now, because the replacement above can shift every later position.
  const auto q = out.find('?');
  if (q == std::string::npos) {
    return out;
  }
  const auto frag = std::min(out.find('#', q), out.size());
  std::string query;
  std::size_t pos = q + 1;
  // pos may equal frag, so an empty last parameter is still visited and a trailing & survives:
  // a=1&b& becomes a=xxxxx&b&.
  while (pos <= frag) {
    auto amp = std::min(out.find('&', pos), frag);
    const std::string_view pair(out.data() + pos, amp - pos);
    const auto eq = pair.find('=');
    // query is still empty after an empty first parameter, as in ?&a=1, so the position also
    // decides whether a separator is due.
    if (!query.empty() || pos > q + 1) {
      query += '&';
    }
    query += eq == std::string_view::npos ? std::string(pair) : std::string(pair.substr(0, eq)) + "=xxxxx";
    pos = amp + 1;
  }
  return out.substr(0, q + 1) + query + out.substr(frag);
}

// The response headers as they are logged: the values of cookies (session
// secrets), of Location (a resumable upload's address carries its upload id,
// which grants access to the upload) and of the headers the call marked
// secret are replaced by "xxxxx".
std::string RedactedHeaders(const Header& headers, const std::set<std::string>& secret) {
  Header shown;
  for (const auto& [name, value] : headers.entries()) {
    const std::string key = CanonicalHeaderKey(name);
    // The names in secret are canonical already, so the lookup needs the canonical key; the log
    // shows the name as received.
    const bool hidden = key == "Set-Cookie" || key == "Set-Cookie2" || key == "Location" || secret.contains(key);
    shown.Add(name, hidden ? "xxxxx" : value);
  }
  return shown.ToJSON();
}

class helper final : public Helper {
 public:
  explicit helper(logging::Logger log) : log_(std::move(log)) {}

  Status Call(const Context& ctx, const HTTPMethod& method, const std::string& uri, std::shared_ptr<RequestBody> body,
              const NetworkRequestResponseHandler& handler, std::vector<RequestOption> options) const override {
    const std::string logged_uri = RedactedURI(uri);
    logging::Logger rlog = log_.with({{"method", method.String()}, {"uri", logged_uri}});

    requestCfg cfg;
    // Options overwrite what earlier ones set, so a call's WithRetries(1) wins over a default
    // WithRetries(5).
    for (const auto& opt : defaultRequestOptions) {
      opt(cfg);
    }
    for (const auto& opt : options) {
      opt(cfg);
    }

    rlog.trace("creating HTTP request...");
    auto req = NewRequest(method.String(), uri, std::move(body));
    if (!req) {
      return Fail(std::move(req.error()), "failed to create {} network request", method.String());
    }
    for (const auto& [name, value] : cfg.headers) {
      const std::string key = CanonicalHeaderKey(name);
      // The error names the header but leaves out its value, which may be a credential.
      if (!ValidHeaderField(key, value)) {
        return Fail(Errorf("invalid header field {:?}", key), "failed to create {} network request",
                    method.String());
      }
      req->Headers.Set(key, value);
    }

    rlog.trace("starting HTTP request processing...");
    // The retryable flag is dropped here, so a transport error is returned without the retry-count
    // message, and an expired deadline is not turned into ErrCanceled.
    if (cfg.retries < 1) {
      return Attempt(ctx, *req, rlog, handler, cfg).second;
    }
    return AttemptWithRetry(ctx, *req, rlog, handler, cfg);
  }

  // performNetworkRequestAndHandleResponse: (retryable, result). A pair, not a
  // Result: on failure the caller needs both whether to retry and the error.
  std::pair<bool, Status> Attempt(const Context& ctx, Request& req, logging::Logger& rlog,
                                  const NetworkRequestResponseHandler& handler, const requestCfg& cfg) const {
    // Without a response the handler has not run, so a further attempt cannot repeat its effects.
    // Cancellation is flagged retryable here too; AttemptWithRetry sorts it out.
    auto resp = client->Do(ctx, req);
    if (!resp) {
      return {true, Fail(std::move(resp.error()))};
    }
    log_.trace("received response headers; body not yet read",
               {{"statusCode", resp->StatusCode}, {"responseHeaders", logging::RawJson{RedactedHeaders(resp->Headers, cfg.secret_response_headers)}}});
    // Changes the caller's logger through the reference. No attempt follows a received response,
    // so the field is added at most once per call.
    rlog = rlog.with({{"status-code", resp->StatusCode}});

    Status handled = handler(*resp);
    // Whatever the handler did, the body is read to its end and closed.
    std::array<char, 1024> sink{};
    // A read error ends the loop just as the end of the body does, and leaves the handler's result
    // untouched.
    while (true) {
      auto n = resp->Body->Read(sink.data(), sink.size());
      if (!n || *n == 0) {
        break;
      }
    }
    resp->Body->Close();

    if (!handled) {
      if (!handled.error().is(core::ErrCanceled)) {
        rlog.error("error in response handling", {{logging::kErrorFieldName, handled.error()}});
      }
      return {false, handled};
    }
    rlog.trace("completed response handling");
    return {false, Ok()};
  }

  // performNetworkRequestAndHandleResponseWithRetry.
  Status AttemptWithRetry(const Context& ctx, Request& req, logging::Logger& rlog,
                          const NetworkRequestResponseHandler& handler, const requestCfg& cfg) const {
    const int retries = cfg.retries;
    core::Backoff backoff(kBackoffMin, kBackoffMax);
    std::optional<Error> last;
    // The budget counts attempts, not repeats: 3 allows three attempts with two waits between
    // them.
    for (int a = 0; a < retries; ++a) {
      if (ctx.done()) {
        return Fail(core::ErrCanceled);
      }
      if (a != 0 && !core::WaitUntilBackoffComplete(ctx, backoff)) {
        return Fail(core::ErrCanceled);
      }
      auto [retryable, st] = Attempt(ctx, req, rlog, handler, cfg);
      if (st) {
        return st;
      }
      // Tested before retryable, because Attempt flags every failed Do as retryable. An expired
      // deadline is reported as ErrCanceled as well, whether the client or the handler returned
      // it.
      if (st.error().is(core::ErrCanceled) || st.error().is(core::ErrDeadlineExceeded)) {
        return Fail(core::ErrCanceled);
      }
      if (!retryable) {
        return st;
      }
      rlog.debug("retrying HTTP request...", {{logging::kErrorFieldName, st.error()}});
      last = std::move(st.error());
    }
    // Reached once every attempt has failed without a response; the cause kept is the last
    // attempt's error.
    Error err("failed to process HTTP request; maximum retry count reached",
              last ? std::move(*last) : Error("no attempt was made"));
    rlog.debug("stopped retrying HTTP requests", {{logging::kErrorFieldName, err}});
    return Fail(std::move(err));
  }

  // Public because the HelperOption functions below, which are not members, write these two fields
  // after a dynamic_cast.
  std::vector<RequestOption> defaultRequestOptions;
  std::shared_ptr<Client> client;

 private:
  logging::Logger log_;
};

}  // namespace

// "get" matches GET, while a method outside this list, such as HEAD, gives the error.
Result<HTTPMethod> ParseMethod(std::string_view text) {
  const std::string upper = strings::ToUpper(text);
  for (const HTTPMethod* m : {&MethodGet, &MethodPut, &MethodPost, &MethodPatch, &MethodDelete, &MethodOptions}) {
    if (m->String() == upper) {
      return *m;
    }
  }
  return Fail("unknown HTTP method");
}

RequestOption WithRetries(int n) {
  return [n](requestCfg& cfg) { cfg.retries = n; };
}

// The captures are copied into cfg rather than moved, since a default option runs again on every
// call.
RequestOption WithHeader(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](requestCfg& cfg) { cfg.headers[name] = value; };
}

// Canonicalised once here to match the keys RedactedHeaders looks up.
RequestOption WithSecretResponseHeader(std::string name) {
  return [key = CanonicalHeaderKey(name)](requestCfg& cfg) { cfg.secret_response_headers.insert(key); };
}

RequestOption WithHeaders(std::map<std::string, std::string> headers) {
  return [headers = std::move(headers)](requestCfg& cfg) {
    for (const auto& [k, v] : headers) {
      cfg.headers[k] = v;
    }
  };
}

ClientFactory ForInternalTrafficOnly() {
  return [](Helper&) { return std::make_shared<Client>(DefaultClientSettings()); };
}

// Each run of the factory makes a separate client, but all of them report to the same counter.
ClientFactory ForExternalTraffic(std::shared_ptr<ByteCounter> counter) {
  return [counter = std::move(counter)](Helper&) {
    ClientSettings s = DefaultClientSettings();
    s.Counter = counter;
    return std::make_shared<Client>(std::move(s));
  };
}

// A Helper of another class fails the cast and is left unchanged. When given twice, the later
// option's client stays.
HelperOption WithTLS(TLSSettings tls) {
  return [tls = std::move(tls)](Helper& h) {
    if (auto* impl = dynamic_cast<helper*>(&h)) {
      ClientSettings s;  // only the TLS settings: no proxy, no counter, libcurl's time-outs
      s.TLS = tls;
      impl->client = std::make_shared<Client>(std::move(s));
    }
  };
}

HelperOption WithDefaultRequestOptions(std::vector<RequestOption> options) {
  return [options = std::move(options)](Helper& h) {
    if (auto* impl = dynamic_cast<helper*>(&h)) {
      impl->defaultRequestOptions.insert(impl->defaultRequestOptions.end(), options.begin(), options.end());
    }
  };
}

std::shared_ptr<Helper> NewHelper(logging::Logger log, const ClientFactory& factory, std::vector<HelperOption> options) {
  auto h = std::make_shared<helper>(std::move(log));
  // The factory sees a helper whose client is still null. It must run before the options, or it
  // would overwrite the client set by WithTLS.
  h->client = factory(*h);
  // A factory may return null; the helper then gets a default client, so Attempt has one to call.
  if (!h->client) {
    h->client = std::make_shared<Client>(DefaultClientSettings());
  }
  for (const auto& opt : options) {
    opt(*h);
  }
  return h;
}

std::uint64_t GetContentLengthFromResponseHeaders(const Response& response) {
  const auto v = response.Headers.Get("Content-Length");
  if (!v || v->empty()) {
    return 0;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text must be consumed: "12abc" stops after 12 and gives 0, and a number too large
  // for 64 bits fails through ec. Callers cannot tell these from a real length of 0.
  if (ec != std::errc() || end != v->data() + v->size()) {
    return 0;
  }
  return n;
}

std::string GetLocationFromResponseHeaders(const Response& response) {
  return response.Headers.Get("Location").value_or("");
}

// A missing header and an empty one give the same tag, for which IsValid is false.
ETag GetETagFromResponseHeader(const Response& response) { return ETag(response.Headers.Get("ETag").value_or("")); }

bool Is2xxNetworkRequestResponse(const Response& response) {
  return response.StatusCode >= 200 && response.StatusCode <= 299;
}

bool DoesNetworkRequestResponseMatchStatusCode(const Response& response, int code) {
  return response.StatusCode == code;
}

}  // namespace tarvo::http
