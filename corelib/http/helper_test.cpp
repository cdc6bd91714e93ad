/*
 * Tests the HTTP helper mostly by sending requests over loopback, either to an in-process server
 * or to a port where a refusal is expected. Each exchange is judged by the Status it returns, by
 * what the server's route recorded or by what the helper logged. Server routes run on other
 * threads than the test body, so the state they share sits in an atomic or behind a mutex. Routes
 * are registered before Start, and the server's URL or port is read after it. Response handlers
 * have finished when Get or Post returns, so plain locals are enough for their results.
 */
#include "corelib/http/helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

#include "corelib/core/mutex.h"
#include "corelib/http/test_server.h"
#include "corelib/logging/memory_output.h"
#include "testing/support/temp_dir.h"

namespace tarvo::http {
namespace {

using namespace std::chrono_literals;

// Keeps a handle on the memory output that the logger writes to, so a test can hand log to a
// helper and search the lines afterwards. The field order matters: log's initializer uses out, and
// members are initialized in the order they are declared.
struct CapturedLog {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);

  std::size_t Count(const std::string& text) const { return out->count(text); }
  // Lines are joined with nothing between them. That suits substring searches, but a check that
  // two texts stand on the same line has to go through out->lines() instead.
  std::string All() const {
    std::string s;
    for (const auto& l : out->lines()) {
      s += l;
    }
    return s;
  }
};

// Returns without touching the body, which leaves the helper to deal with the unread bytes.
Status Ignore(Response&) { return Ok(); }

TEST(HttpHelper, ParseMethod) {
  struct Case {
    const char* text;
    const char* want;
    bool ok;
  };
  // The input's case doesn't matter and the result is upper case. The two failing inputs want
  // "GET" only because the check below falls back to MethodGet through value_or.
  for (const Case& c : {Case{"patch", "PATCH", true}, Case{"Get", "GET", true}, Case{"options", "OPTIONS", true},
                        Case{"DELETE", "DELETE", true}, Case{"FETCH", "GET", false}, Case{"", "GET", false}}) {
    auto method = ParseMethod(c.text);
    EXPECT_EQ(method.has_value(), c.ok) << c.text;
    EXPECT_EQ(method.value_or(MethodGet).String(), c.want) << c.text;
    if (!method) {
      EXPECT_EQ(method.error().what(), "unknown HTTP method");
    }
  }
}

TEST(HttpHelper, ResponseHeaderReaders) {
  struct Case {
    std::optional<std::string> length;
    std::uint64_t want;
  };
  // Zero stands for a missing header as well as an unusable one: "-5" is not wrapped to a huge
  // unsigned number, and "12x" is not cut to 12. The last case is the largest 64-bit value, so
  // parsing through a signed type would fail it.
  for (const Case& c : {Case{"1234", 1234}, Case{"abc", 0}, Case{std::nullopt, 0}, Case{"-5", 0}, Case{"12x", 0},
                        Case{"18446744073709551615", 18446744073709551615ull}}) {
    Response r;
    if (c.length) {
      r.Headers.Add("content-length", *c.length);
    }
    EXPECT_EQ(GetContentLengthFromResponseHeaders(r), c.want) << c.length.value_or("(none)");
  }
  Response r;
  r.StatusCode = 204;
  // Added in lower case, so the readers must find the headers whatever spelling the server chose.
  r.Headers.Add("location", "/next");
  r.Headers.Add("etag", "\"v1\"");
  EXPECT_EQ(GetLocationFromResponseHeaders(r), "/next");
  EXPECT_EQ(GetETagFromResponseHeader(r).String(), "\"v1\"");
  EXPECT_TRUE(GetETagFromResponseHeader(r).IsValid());
  EXPECT_FALSE(GetETagFromResponseHeader(Response{}).IsValid());
  EXPECT_EQ(GetLocationFromResponseHeaders(Response{}), "");
  EXPECT_TRUE(Is2xxNetworkRequestResponse(r));
  EXPECT_TRUE(DoesNetworkRequestResponseMatchStatusCode(r, 204));
  // 300 and 199 are the nearest codes outside the range on either side, which pins both ends of
  // the 2xx check.
  r.StatusCode = 300;
  EXPECT_FALSE(Is2xxNetworkRequestResponse(r));
  r.StatusCode = 199;
  EXPECT_FALSE(Is2xxNetworkRequestResponse(r));
}

TEST(HttpHelper, RefusedConnectionIsRetriedWithinTheBudget) {
  CapturedLog captured;
  auto helper = NewHelper(captured.log, ForInternalTrafficOnly());
  int handled = 0;
  auto counting = [&](Response&) -> Status {
    ++handled;
    return Ok();
  };
  const auto start = std::chrono::steady_clock::now();
  // Nothing is expected to listen on port 1, so each attempt is refused at once and the time
  // measured is almost wholly back-off.
  auto st = helper->Get(Context::Background(), "http://127.0.0.1:1/refused", counting);
  ASSERT_FALSE(st);
  // Once the retries are used up, the error is a wrapper with a fixed message, and the connection
  // error has to be reached through cause().
  EXPECT_EQ(st.error().message(), "failed to process HTTP request; maximum retry count reached");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "100 ms, then 100 to 200 ms between the attempts";
  // The default budget gives three retry lines and then one line for giving up. The handler count
  // stays 0 because there was no response to pass on.
  EXPECT_EQ(captured.Count("retrying HTTP request..."), 3u);
  EXPECT_EQ(captured.Count("stopped retrying HTTP requests"), 1u);
  EXPECT_EQ(handled, 0);

  CapturedLog once;
  auto single = NewHelper(once.log, ForInternalTrafficOnly());
  // With no retries allowed there is nothing to sum up, so the connection error comes back itself:
  // cause() is null and its text is in what() directly.
  auto st0 = single->Get(Context::Background(), "http://127.0.0.1:1/refused", counting, {WithRetries(0)});
  ASSERT_FALSE(st0);
  EXPECT_EQ(st0.error().cause(), nullptr) << "the connection error, unwrapped: " << st0.error().what();
  EXPECT_NE(st0.error().what().find("Couldn't connect to server"), std::string::npos) << st0.error().what();
  EXPECT_NE(st.error().cause()->what().find("Couldn't connect to server"), std::string::npos);
  EXPECT_EQ(once.Count("retrying"), 0u);
}

TEST(HttpHelper, StatusCodesReachTheHandlerAndHandlerErrorsAreNotRetried) {
  testing::TestServer srv;
  std::atomic<int> requests{0};
  srv.server().Get("/fail", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  srv.Start();
  CapturedLog captured;
  auto helper = NewHelper(captured.log, ForInternalTrafficOnly());

  int seen_status = 0;
  // Only the exchange is judged by the helper. A handler that wants a 500 to count as a failure
  // must return an error itself, as the next call does.
  auto ok = helper->Get(Context::Background(), srv.url("/fail"), [&](Response& r) -> Status {
    seen_status = r.StatusCode;
    return Ok();
  });
  EXPECT_TRUE(ok) << "a 500 is a successful exchange";
  EXPECT_EQ(seen_status, 500);

  int calls = 0;
  auto st = helper->Get(Context::Background(), srv.url("/fail"), [&](Response& r) -> Status {
    ++calls;
    return Fail("server said {}", r.StatusCode);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "server said 500");
  EXPECT_EQ(calls, 1);
  // One request for each of the two Get calls so far. A retry after the handler's error would have
  // made it three.
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(captured.Count("error in response handling"), 1u);
  bool error_line_has_status = false;
  // Both texts must stand on one line. Searching for them separately could match a status code
  // logged by some other message.
  for (const auto& l : captured.out->lines()) {
    error_line_has_status |= l.find("error in response handling") != std::string::npos &&
                             l.find("\"status-code\":500") != std::string::npos;
  }
  EXPECT_TRUE(error_line_has_status);

  auto canceled = helper->Get(Context::Background(), srv.url("/fail"), [](Response&) -> Status {
    return Fail(core::ErrCanceled);
  });
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().is(core::ErrCanceled));
  // Still the one line from the call before, since the same log is used throughout this test.
  EXPECT_EQ(captured.Count("error in response handling"), 1u) << "a cancellation is not logged as an error";
}

TEST(HttpHelper, UnreadBodiesAreDrainedSoTheConnectionIsReused) {
  testing::TestServer srv;
  core::Mutex mu;
  std::set<int> ports;
  srv.server().Get("/big", [&](const httplib::Request& req, httplib::Response& res) {
    {
      core::MutexLock lock(mu);
      // The client's port identifies its connection, and the set drops repeats: three requests
      // over one connection leave one entry, while a new connection would add another.
      ports.insert(req.remote_port);
    }
    // Large enough that the body isn't simply used up along with the headers. Bytes left on the
    // connection would stand in the way of the next response, so it can be reused only after they
    // are read.
    res.set_content(std::string(300000, 'b'), "application/octet-stream");
  });
  srv.Start();
  auto helper = NewHelper(logging::Nop(), ForInternalTrafficOnly());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(helper->Get(Context::Background(), srv.url("/big"), Ignore));
  }
  core::MutexLock lock(mu);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(HttpHelper, HeadersFromDefaultsAndCallOptionsTheCallWins) {
  testing::TestServer srv;
  core::Mutex mu;
  httplib::Headers seen;
  std::string seen_body;
  srv.server().Post("/h", [&](const httplib::Request& req, httplib::Response& res) {
    core::MutexLock lock(mu);
    seen = req.headers;
    seen_body = req.body;
    res.status = 201;
  });
  srv.Start();
  auto helper = NewHelper(
      logging::Nop(), ForInternalTrafficOnly(),
      {WithDefaultRequestOptions({WithHeader("x-shared", "default"), WithHeader("x-default-only", "d")})});
  ASSERT_TRUE(helper->Post(Context::Background(), srv.url("/h"), std::make_shared<StringReader>("{\"a\":1}"), Ignore,
                           {WithHeader("x-shared", "call"),
                            WithHeaders({{"content-type", "application/json"}, {"x-more", "m"}})}));
  core::MutexLock lock(mu);
  // httplib compares header names without regard to case, so the spelling used here need not match
  // the one sent. A missing header shows up as "(none)" rather than as an empty value.
  auto value = [&](const std::string& k) {
    auto it = seen.find(k);
    return it == seen.end() ? std::string("(none)") : it->second;
  };
  // x-shared is set in both places with different values, so this line decides the precedence.
  // X-Default-Only shows that call options add to the defaults instead of replacing the whole set.
  EXPECT_EQ(value("X-Shared"), "call");
  EXPECT_EQ(value("X-Default-Only"), "d");
  EXPECT_EQ(value("Content-Type"), "application/json");
  EXPECT_EQ(value("X-More"), "m");
  EXPECT_EQ(seen_body, "{\"a\":1}");
}

TEST(HttpHelper, RequestsThatCannotBeBuiltAreNeverSent) {
  testing::TestServer srv;
  std::atomic<int> requests{0};
  srv.server().Get("/x", [&](const httplib::Request&, httplib::Response&) { ++requests; });
  srv.Start();
  auto helper = NewHelper(logging::Nop(), ForInternalTrafficOnly());
  struct Case {
    std::string uri;
    std::vector<RequestOption> options;
  };
  // Three ways to fail before sending: a port above 65535, a header value with a line break, which
  // would otherwise start a header line of its own, and a header name with a space. The last two
  // use the live server's URL, so the request count at the end would reveal them if they were
  // sent.
  for (const Case& c : {Case{"http://127.0.0.1:99999999/x", {}},
                        Case{srv.url("/x"), {WithHeader("X-Injected", "a\r\nEvil: 1")}},
                        Case{srv.url("/x"), {WithHeader("bad name", "v")}}}) {
    auto st = helper->Get(Context::Background(), c.uri, Ignore, c.options);
    ASSERT_FALSE(st) << c.uri;
    EXPECT_EQ(st.error().message(), "failed to create GET network request") << c.uri;
  }
  EXPECT_EQ(requests.load(), 0);
}

TEST(HttpHelper, EndedContextsGiveThePlainCancellation) {
  auto helper = NewHelper(logging::Nop(), ForInternalTrafficOnly());
  auto [done, cancel] = WithCancel(Context::Background());
  // Canceled before the call, so the result must be the cancellation and not the refused
  // connection that port 1 would give.
  cancel();
  auto st = helper->Get(done, "http://127.0.0.1:1/", Ignore);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(core::ErrCanceled));

  // The deadline passes during the back-off between attempts.
  auto [short_ctx, c2] = WithTimeout(Context::Background(), 50ms);
  // Ten retries keep the helper in back-off well beyond 50 ms, as the first wait alone is about
  // 100 ms. The expected error is ErrCanceled even though a deadline ended the context.
  auto st2 = helper->Get(short_ctx, "http://127.0.0.1:1/", Ignore, {WithRetries(10)});
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().is(core::ErrCanceled)) << st2.error().what();
  EXPECT_FALSE(st2.error().is(core::ErrDeadlineExceeded));
}

TEST(HttpHelper, LoggedURIsHideSecrets) {
  testing::TestServer srv;
  srv.server().Get("/upload", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=cookie-secret; HttpOnly");
    res.set_content("", "text/plain");
  });
  srv.Start();
  CapturedLog captured;
  auto helper = NewHelper(captured.log, ForInternalTrafficOnly());
  // Puts one secret in the user info and one in the query; the route above adds a third in a
  // response header.
  const std::string uri = "http://user:pw@127.0.0.1:" + std::to_string(srv.port()) + "/upload?X-Sig=abc123&part=2";
  ASSERT_TRUE(helper->Get(Context::Background(), uri, Ignore));
  const std::string all = captured.All();
  EXPECT_EQ(all.find("abc123"), std::string::npos) << all;
  EXPECT_EQ(all.find(":pw@"), std::string::npos) << all;
  EXPECT_EQ(all.find("cookie-secret"), std::string::npos) << all;
  // The checks above would also pass on an empty log. These show that the lines were written, with
  // header and query names kept and the values replaced, even that of the harmless part=2.
  EXPECT_NE(all.find("\"Set-Cookie\":[\"xxxxx\"]"), std::string::npos) << all;
  EXPECT_NE(all.find("/upload?X-Sig=xxxxx&part=xxxxx"), std::string::npos) << all;
  EXPECT_NE(all.find("received response headers; body not yet read"), std::string::npos);
  EXPECT_NE(all.find("\"statusCode\":200"), std::string::npos);
}

// A resumable upload's Location carries its upload id, and callers can name
// further headers that carry capabilities: the trace log shows neither, and
// still shows the others.
TEST(HttpHelper, LoggedResponseHeadersHideLocationAndMarkedSecrets) {
  testing::TestServer srv;
  srv.server().Post("/session", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Location", "http://127.0.0.1/upload?upload_id=upload-id-secret");
    res.set_header("X-Upload-Token", "token-secret");
    res.set_header("X-Request-Id", "request-17");
    res.set_content("", "text/plain");
  });
  srv.Start();
  const std::string uri = "http://127.0.0.1:" + std::to_string(srv.port()) + "/session";
  const struct {
    const char* name;
    std::vector<RequestOption> options;
    bool token_shown;
  } cases[] = {
      {"nothing marked", {}, true},
      {"token marked in another spelling", {WithSecretResponseHeader("x-upload-token")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log and helper for each case, so the token shown in the first can't be found in the
    // second.
    CapturedLog captured;
    auto helper = NewHelper(captured.log, ForInternalTrafficOnly());
    ASSERT_TRUE(helper->Post(Context::Background(), uri, nullptr, Ignore, c.options));
    const std::string all = captured.All();
    // Asserted first because the searches for absent text prove nothing unless the headers were
    // logged.
    ASSERT_NE(all.find("received response headers; body not yet read"), std::string::npos) << all;
    EXPECT_EQ(all.find("upload-id-secret"), std::string::npos) << all;
    EXPECT_NE(all.find("\"Location\":[\"xxxxx\"]"), std::string::npos) << all;
    EXPECT_EQ(all.find("token-secret") != std::string::npos, c.token_shown) << all;
    EXPECT_EQ(all.find("\"X-Upload-Token\":[\"xxxxx\"]") != std::string::npos, !c.token_shown) << all;
    EXPECT_NE(all.find("request-17"), std::string::npos) << all;
  }
}

TEST(HttpHelper, WithTLSReplacesTheClient) {
  const testing::TestCert tc = testing::MakeTestCert();
  testing::TestServer srv(tc);
  srv.server().Get("/s", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  srv.Start();
  std::string got;
  auto read = [&](Response& r) -> Status {
    auto body = ReadAll(*r.Body);
    if (!body) {
      return Fail(body.error());
    }
    got = *body;
    return Ok();
  };
  auto plain = NewHelper(logging::Nop(), ForInternalTrafficOnly());
  // The default client doesn't accept the test certificate, so the request fails. Without retries
  // that failure comes back with no back-off.
  EXPECT_FALSE(plain->Get(Context::Background(), srv.url("/s"), read, {WithRetries(0)}));
  auto trusting = NewHelper(logging::Nop(), ForInternalTrafficOnly(), {WithTLS(TLSSettings{tc.cert_pem, "", "", false, ""})});
  auto st = trusting->Get(Context::Background(), srv.url("/s"), read);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(got, "tls");
}

TEST(HttpHelper, ProxyComesFromTheEnvironmentUnlessWithTLS) {
  // The proxy answers every request itself; the target address has nobody
  // listening, so only a request that went through the proxy succeeds.
  testing::TestServer proxy;
  core::Mutex mu;
  std::string proxied_target;
  // A proxy request names the whole URL as its target, not just a path, so the pattern has to
  // match anything.
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    core::MutexLock lock(mu);
    proxied_target = req.target;
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  tarvo::testing::ScopedEnv http_proxy("http_proxy", proxy.url(""));
  // Both spellings are cleared because an exemption for loopback addresses in the surrounding
  // environment would send the request past the proxy. The three settings are in place before a
  // helper is made and last until the test ends, so the direct helper below sees them too.
  tarvo::testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  tarvo::testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  const std::string target = "http://127.0.0.2:1/through";

  std::string got;
  auto read = [&](Response& r) -> Status {
    got = ReadAll(*r.Body).value_or("read failed");
    return Ok();
  };
  auto helper = NewHelper(logging::Nop(), ForInternalTrafficOnly());
  auto st = helper->Get(Context::Background(), target, read, {WithRetries(0)});
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(got, "via proxy");
  {
    // The inner scope gives the mutex back before the next request. If that request did reach the
    // proxy, its route would otherwise wait on mu instead of letting the test fail.
    core::MutexLock lock(mu);
    EXPECT_EQ(proxied_target, target) << "the proxy is asked for the whole URL";
  }

  // Even empty TLS settings turn the proxy off: it is the use of the option that counts, not what
  // the settings hold.
  auto direct = NewHelper(logging::Nop(), ForInternalTrafficOnly(), {WithTLS(TLSSettings{})});
  EXPECT_FALSE(direct->Get(Context::Background(), target, read, {WithRetries(0)}))
      << "a helper with its own TLS settings uses no proxy";
}

// Adds up the byte counts and ignores the times. The totals are atomic, so they don't depend on
// which thread reports the traffic.
class Counter final : public ByteCounter {
 public:
  void RegisterSent(std::chrono::system_clock::time_point, std::uint64_t b) override { sent += b; }
  void RegisterReceived(std::chrono::system_clock::time_point, std::uint64_t b) override { received += b; }
  std::atomic<std::uint64_t> sent{0}, received{0};
};

TEST(HttpHelper, ExternalTrafficIsCounted) {
  testing::TestServer srv;
  srv.server().Get("/c", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2048, 'c'), "text/plain");
  });
  srv.Start();
  auto counter = std::make_shared<Counter>();
  auto helper = NewHelper(logging::Nop(), ForExternalTraffic(counter));
  ASSERT_TRUE(helper->Get(Context::Background(), srv.url("/c"), Ignore));
  // Strictly more than the 2048 body bytes, since the status line and headers count too. The
  // handler read none of the body, so unread bytes are counted as well.
  EXPECT_GT(counter->received.load(), 2048u);
  EXPECT_GT(counter->sent.load(), 0u);
}

}  // namespace
}  // namespace tarvo::http
