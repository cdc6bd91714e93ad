/*
 * Runs Client against small servers inside the test process and checks both what the caller gets
 * and what the server saw. Requests mostly travel from NewRequest through Do to a handler on a
 * server thread; the handler records what arrived, under a core::Mutex or in an atomic, and the
 * test compares it after the response. Where a handler may still be blocked when the test ends,
 * the state it waits on is declared before the server, so that it is destroyed after it.
 * ConnectProxy and UnixSocketServer are written on raw sockets and each serve one connection at a
 * time on a thread of their own. The first tests need no server: they cover header fields and the
 * building of requests.
 */
#include "corelib/http/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/http/test_server.h"
#include "testing/support/temp_dir.h"

namespace tarvo::http {
namespace {

using namespace std::chrono_literals;

// Does a whole GET in one call: a failure to build the request, to get the headers or to read the
// body comes back through the same Result. The background context sets no deadline, so tests about
// time-outs or cancellation call Do themselves.
Result<std::string> Fetch(Client& c, const std::string& url, Header* headers_out = nullptr, int* status = nullptr) {
  auto req = NewRequest("GET", url, nullptr);
  if (!req) {
    return Fail(req.error());
  }
  auto resp = c.Do(Context::Background(), *req);
  if (!resp) {
    return Fail(resp.error());
  }
  // The headers and status are copied before the body is read, so they are filled even when
  // reading the body then fails. They stay untouched when no response arrives.
  if (headers_out != nullptr) {
    *headers_out = resp->Headers;
  }
  if (status != nullptr) {
    *status = resp->StatusCode;
  }
  // Reading to the end also matters for the connection: over HTTP/1.1 it can carry the next
  // request only after this body has been taken off it.
  return ReadAll(*resp->Body);
}

TEST(HttpHeader, CanonicalKeysAndCaseInsensitiveLookup) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The last two names hold a blank and a colon, which cannot be in a header name, so they come
  // back as they are: "bad name" does not become "Bad Name".
  for (const Case& c : {Case{"authorization", "Authorization"}, Case{"content-TYPE", "Content-Type"},
                        Case{"x-amz-meta-a1", "X-Amz-Meta-A1"}, Case{"bad name", "bad name"}, Case{"a:b", "a:b"}}) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
  Header h;
  h.Add("ETag", "\"1\"");
  h.Add("etag", "\"2\"");
  // Both spellings count as one name, so Get gives the value added first and Values gives both in
  // the order of the Add calls.
  EXPECT_EQ(h.Get("ETAG"), "\"1\"");
  EXPECT_EQ(h.Values("Etag"), (std::vector<std::string>{"\"1\"", "\"2\""}));
  // Set must remove both earlier fields, not just the first, or Values would still hold a second
  // entry.
  h.Set("eTag", "x");
  EXPECT_EQ(h.Values("etag"), std::vector<std::string>{"x"});
  // The field was set as "eTag", but the JSON uses the canonical form: with no "-" in the name
  // only its first letter is upper-case, hence "Etag".
  EXPECT_EQ(h.ToJSON(), R"({"Etag":["x"]})");
  EXPECT_FALSE(h.Get("missing"));
}

TEST(HttpHeader, FieldsThatWouldChangeTheRequestAreInvalid) {
  EXPECT_TRUE(ValidHeaderField("X-Token", "abc def"));
  // An empty value is a legal field, while an empty name, checked below, is not a token.
  EXPECT_TRUE(ValidHeaderField("X-Empty", ""));
  // The CR LF would end the X-Token field, and the rest would be sent as a field of its own.
  EXPECT_FALSE(ValidHeaderField("X-Token", "a\r\nInjected: 1"));
  // A bare LF is refused too, since some servers take it as the end of a line.
  EXPECT_FALSE(ValidHeaderField("X-Token", "a\nb"));
  EXPECT_FALSE(ValidHeaderField("Bad Name", "v"));
  EXPECT_FALSE(ValidHeaderField("", "v"));
}

TEST(HttpRequest, BuildingChecksMethodAndURL) {
  EXPECT_TRUE(NewRequest("GET", "http://127.0.0.1:1/x?y=1", nullptr));
  EXPECT_TRUE(NewRequest("GET", "ftp://127.0.0.1/", nullptr)) << "the scheme is checked when sending";
  // The blank makes the method two words, which would shift every later part of the request line.
  auto bad_method = NewRequest("GE T", "http://127.0.0.1/", nullptr);
  ASSERT_FALSE(bad_method);
  EXPECT_NE(bad_method.error().what().find("invalid method"), std::string::npos);
  // A port has 16 bits, so 99999999 is past the limit of 65535 and the URL does not parse.
  auto bad_url = NewRequest("GET", "http://127.0.0.1:99999999/", nullptr);
  ASSERT_FALSE(bad_url);
  EXPECT_NE(bad_url.error().what().find("invalid URL"), std::string::npos);
}

// Adds up the reported bytes and ignores the times. The totals are atomic, so the reports and the
// test's reads need no lock, whichever threads they come from.
class CountingSink final : public ByteCounter {
 public:
  void RegisterSent(std::chrono::system_clock::time_point, std::uint64_t bytes) override { sent += bytes; }
  void RegisterReceived(std::chrono::system_clock::time_point, std::uint64_t bytes) override { received += bytes; }
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};

TEST(HttpClient, SendsMethodHeadersAndBodyAndCountsBytes) {
  testing::TestServer srv;
  core::Mutex mu;
  std::string seen_body, seen_accept, seen_token, seen_method, seen_length;
  srv.server().Put("/put", [&](const httplib::Request& req, httplib::Response& res) {
    // The handler runs on a thread of the server, while the test thread reads these strings later;
    // both sides take mu.
    core::MutexLock lock(mu);
    seen_method = req.method;
    seen_body = req.body;
    seen_accept = req.get_header_value("Accept");
    seen_token = req.get_header_value("X-Token");
    seen_length = req.get_header_value("Content-Length");
    // The size is a round number so that the received total can be compared with it: anything
    // above 5000 must come from the status line and headers.
    res.set_content(std::string(5000, 'r'), "text/plain");
  });
  srv.server().Post("/empty", [&](const httplib::Request& req, httplib::Response& res) {
    core::MutexLock lock(mu);
    seen_length = req.get_header_value("Content-Length");
    res.status = 204;
  });
  srv.Start();

  auto counter = std::make_shared<CountingSink>();
  ClientSettings settings = DefaultClientSettings();
  settings.Counter = counter;
  Client c(settings);
  // StringReader knows its length, so the request carries a Content-Length (10 for "hello body")
  // and is not sent chunked.
  auto req = NewRequest("PUT", srv.url("/put"), std::make_shared<StringReader>("hello body"));
  ASSERT_TRUE(req);
  req->Headers.Set("X-Token", "t1");
  auto resp = c.Do(Context::Background(), *req);
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Headers.Get("content-type"), "text/plain");
  auto body = ReadAll(*resp->Body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 5000u);
  {
    core::MutexLock lock(mu);
    EXPECT_EQ(seen_method, "PUT");
    EXPECT_EQ(seen_body, "hello body");
    EXPECT_EQ(seen_length, "10");
    EXPECT_EQ(seen_token, "t1");
    EXPECT_EQ(seen_accept, "") << "only the caller's headers are added";
  }
  // The comparison is strict: counting the body alone would give exactly 5000 and fail.
  EXPECT_GT(counter->received.load(), 5000u) << "body and headers";
  EXPECT_GT(counter->sent.load(), 10u) << "request headers and body";

  auto post = NewRequest("POST", srv.url("/empty"), nullptr);
  ASSERT_TRUE(post);
  auto presp = c.Do(Context::Background(), *post);
  ASSERT_TRUE(presp) << presp.error().what();
  EXPECT_EQ(presp->StatusCode, 204);
  core::MutexLock lock(mu);
  // seen_length still held "10" from the PUT, so "0" can only have been written by the /empty
  // handler.
  EXPECT_EQ(seen_length, "0") << "a POST without a body says so";
}

TEST(HttpClient, ReusesTheConnectionOfAFullyReadResponse) {
  testing::TestServer srv;
  core::Mutex mu;
  std::set<int> ports;
  srv.server().Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    core::MutexLock lock(mu);
    // Each new TCP connection from the client gets its own local port, so the number of distinct
    // remote ports is the number of connections seen. Three requests on one connection leave one
    // entry in the set.
    ports.insert(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  srv.Start();
  Client c(DefaultClientSettings());
  for (int i = 0; i < 3; ++i) {
    auto body = Fetch(c, srv.url("/a"));
    ASSERT_TRUE(body) << body.error().what();
    EXPECT_EQ(*body, "ok");
  }
  core::MutexLock lock(mu);
  EXPECT_EQ(ports.size(), 1u) << "one connection served every request";
}

// Shows that Do returns, and the first Read delivers, while the server is holding back the rest of
// the body.
TEST(HttpClient, StreamsTheBodyWhileTheServerIsStillSending) {
  // Declared before the server: its handler may still read it while the
  // server stops and joins its threads at the end of the test.
  auto [released, release] = WithCancel(Context::Background());
  testing::TestServer srv;
  srv.server().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    // The provider runs after the handler has returned, so it may refer only to things that live
    // as long as the test, such as released.
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      // The rest only comes once the client has read the first piece.
      (void)released.wait_for(5s);
      sink.write("second", 6);
      sink.done();
      return true;
    });
  });
  srv.Start();
  Client c(DefaultClientSettings());
  auto req = NewRequest("GET", srv.url("/stream"), nullptr);
  ASSERT_TRUE(req);
  auto resp = c.Do(Context::Background(), *req);
  ASSERT_TRUE(resp) << resp.error().what();
  // The buffer has room for both pieces (5 + 6 bytes), so getting just "first" shows that Read
  // returns what has arrived and does not wait to fill the buffer.
  char buf[64];
  auto n = resp->Body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");
  // Only now may the server go on. A client that collected the whole body first would have sat out
  // the server's 5 s wait and then had both pieces at hand for the first Read.
  release();
  auto rest = ReadAll(*resp->Body);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "second");
}

TEST(HttpClient, ContextEndsAWaitForASlowServer) {
  // Declared before the server: its handler may still read it while the
  // server stops and joins its threads at the end of the test.
  auto [stopped, stop] = WithCancel(Context::Background());
  testing::TestServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    (void)stopped.wait_for(10s);
    res.set_content("late", "text/plain");
  });
  srv.Start();
  Client c(DefaultClientSettings());
  auto req = NewRequest("GET", srv.url("/slow"), nullptr);
  ASSERT_TRUE(req);
  // The 200 ms deadline lies far below the 10 s the handler would wait, so the context ends first
  // and Do has to give up without any response.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto resp = c.Do(ctx, *req);
  // Releases the handler before the first assertion that can leave the test; otherwise stopping
  // the server would have to wait for the rest of the handler's 10 s.
  stop();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(core::ErrDeadlineExceeded)) << resp.error().what();
  // The bound leaves room for a slow machine but stays well under 10 s, so it fails if Do waited
  // for the server's answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClient, FollowsRedirectsAndKeepsCredentialsOnTheirHost) {
  testing::TestServer other;
  core::Mutex mu;
  // Starts with a text no request would give, so that the empty value expected later proves that
  // the handler ran and found no Authorization field.
  std::string auth_at_other = "unset";
  other.server().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    core::MutexLock lock(mu);
    auth_at_other = req.get_header_value("Authorization");
    res.set_content("landed", "text/plain");
  });
  // Another loopback address makes this a different host, not merely a different port.
  other.Start("127.0.0.2");
  testing::TestServer srv;
  std::string auth_at_same;
  srv.server().Get("/same", [&](const httplib::Request& req, httplib::Response& res) {
    core::MutexLock lock(mu);
    auth_at_same = req.get_header_value("Authorization");
    res.set_content("same", "text/plain");
  });
  srv.server().Get("/to-same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/same"); });
  // A 307 keeps the method and body, but this request has no body, so it may be followed to the
  // other host.
  srv.server().Get("/to-other", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/landing"), 307);
  });
  // The target is the path itself, so only the client's own limit can end the chain.
  srv.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  srv.Start();
  Client c(DefaultClientSettings());

  // Sends a GET with credentials to srv and folds a failed Do and a failed body read into one
  // Result, so that value_or can turn either into "failed".
  auto get = [&](const std::string& path) {
    auto req = NewRequest("GET", srv.url(path), nullptr);
    req->Headers.Set("Authorization", "Bearer secret");
    auto resp = c.Do(Context::Background(), *req);
    return resp ? ReadAll(*resp->Body) : Result<std::string>(Fail(resp.error()));
  };
  EXPECT_EQ(get("/to-same").value_or("failed"), "same");
  EXPECT_EQ(get("/to-other").value_or("failed"), "landed");
  {
    core::MutexLock lock(mu);
    EXPECT_EQ(auth_at_same, "Bearer secret");
    EXPECT_EQ(auth_at_other, "") << "a redirect to another host drops the credentials";
  }
  auto loop = get("/loop");
  ASSERT_FALSE(loop);
  // Ten redirects are followed and the next one is an error. Here the caller does not get the
  // redirect itself, unlike the refused redirects tested further down.
  EXPECT_EQ(loop.error().what(), "stopped after 10 redirects");
}

TEST(HttpClient, AClientThatFollowsNoRedirectGetsTheRedirectItself) {
  testing::TestServer srv;
  std::atomic<int> landed{0};
  srv.server().Get("/landing", [&](const httplib::Request&, httplib::Response& res) {
    ++landed;
    res.set_content("landed", "text/plain");
  });
  srv.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/landing", 302);
    // The redirect has a body of its own, so the test can tell that the caller gets the complete
    // 302 response and not only its status.
    res.set_content("moved", "text/plain");
  });
  srv.Start();
  // Plain ClientSettings rather than the defaults used elsewhere: no proxy from the environment
  // and no HTTP/2, with redirects on until the next line turns them off.
  ClientSettings settings;
  settings.FollowRedirects = false;
  Client c(settings);
  auto req = NewRequest("GET", srv.url("/moved"), nullptr);
  ASSERT_TRUE(req);
  auto resp = c.Do(Context::Background(), *req);
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(resp->Headers.Get("Location").value_or(""), "/landing");
  EXPECT_EQ(ReadAll(*resp->Body).value_or("failed"), "moved");
  // The status alone would not show whether the target had been asked as well; the counter does.
  EXPECT_EQ(landed.load(), 0);
}

// What a redirect may carry: nothing sent over TLS goes out again in clear,
// and credentials and bodies stay with the server (scheme, host and port)
// they were sent to.
TEST(HttpClient, RedirectsCarryNoCredentialsOrBodiesToAnotherServer) {
  struct Seen {
    std::string path;
    std::string authorization;
    std::string cookie;
    std::string body;
  };
  core::Mutex mu;
  std::vector<Seen> seen;  // what the servers the redirects lead to received
  // One recorder serves both redirect targets, for GET and POST. It refers to mu and seen, which
  // are declared before the servers and so outlive their threads.
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    core::MutexLock lock(mu);
    seen.push_back({req.path, req.get_header_value("Authorization"), req.get_header_value("Cookie"), req.body});
    res.set_content("landed", "text/plain");
  };
  testing::TestServer clear;  // plain HTTP on the same host as the others
  clear.server().Get("/landing", record);
  clear.server().Post("/landing", record);
  clear.Start();
  testing::TestServer other_port;
  other_port.server().Get("/landing", record);
  other_port.server().Post("/landing", record);
  other_port.Start();

  const testing::TestCert tc = testing::MakeTestCert();
  // Only this server speaks TLS, so its redirects to the clear server are the step from HTTPS to
  // HTTP.
  testing::TestServer secure(tc);
  secure.server().Get("/to-clear", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(clear.url("/landing"), 302);
  });
  // A 307 asks for the same method and body again, so following it would send "password=p" in
  // clear.
  secure.server().Post("/to-clear", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(clear.url("/landing"), 307);
  });
  secure.Start();
  testing::TestServer plain;
  // plain and other_port share scheme and host and differ only in the port, which is already
  // enough to make them different servers.
  plain.server().Get("/to-port", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other_port.url("/landing"), 302);
  });
  plain.server().Post("/to-port", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other_port.url("/landing"), 307);
  });
  // A relative target stays on the same scheme, host and port, so the credentials and the body may
  // both go along with the 307.
  plain.server().Post("/to-same", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/echo", 307);
  });
  plain.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // Sends back both things that must survive the redirect, so that the one body text checks them
    // together.
    res.set_content(req.get_header_value("Authorization") + "|" + req.body, "text/plain");
  });
  plain.Start();

  ClientSettings settings = DefaultClientSettings();
  settings.ProxyFromEnvironment = false;
  // The self-signed certificate is made its own root; without it the two HTTPS cases would fail in
  // the handshake, before any redirect.
  settings.TLS.RootCAsPEM = tc.cert_pem;
  Client c(settings);
  // When the redirect is refused, the caller gets status 302 or 307 and landed is empty. When it
  // is followed, the status is 200. In "another port", for example, the 302 leads to other_port,
  // which records one request for /landing with no credentials, no cookie and no body. The
  // same-server case is followed too, but landed stays empty because /echo records nothing in
  // seen.
  const struct {
    const char* name;
    std::string method;
    std::string url;
    int status;                // of the response the caller gets
    std::string body;          // of that response
    std::optional<Seen> landed;  // what the redirect's target received, if anything
  } cases[] = {
      {"https to http", "GET", secure.url("/to-clear"), 302, "", std::nullopt},
      {"https to http with the body", "POST", secure.url("/to-clear"), 307, "", std::nullopt},
      {"another port", "GET", plain.url("/to-port"), 200, "landed", Seen{"/landing", "", "", ""}},
      {"another port with the body", "POST", plain.url("/to-port"), 307, "", std::nullopt},
      {"the same server with the body", "POST", plain.url("/to-same"), 200, "Basic dXNlcjpwYXNz|password=p",
       std::nullopt},
  };
  for (const auto& tc_ : cases) {
    {
      // The servers are shared by all cases, so what an earlier case recorded must go before the
      // next request. The inner scope gives mu back before Do, since a handler needs it to answer.
      core::MutexLock lock(mu);
      seen.clear();
    }
    // Each POST gets a fresh body at its first byte; a GET has none.
    auto req = NewRequest(tc_.method, tc_.url,
                          tc_.method == "POST" ? std::make_shared<StringReader>("password=p") : nullptr);
    ASSERT_TRUE(req) << tc_.name;
    req->Headers.Set("Authorization", "Basic dXNlcjpwYXNz");
    req->Headers.Set("Cookie", "session=s");
    auto resp = c.Do(Context::Background(), *req);
    ASSERT_TRUE(resp) << tc_.name << ": " << resp.error().what();
    EXPECT_EQ(resp->StatusCode, tc_.status) << tc_.name;
    auto body = ReadAll(*resp->Body);
    ASSERT_TRUE(body) << tc_.name;
    // The body text is compared only for a followed redirect or an echo; for a redirect handed
    // back it is enough that the body can be read.
    if (tc_.status == 200) {
      EXPECT_EQ(*body, tc_.body) << tc_.name;
    }
    core::MutexLock lock(mu);
    if (!tc_.landed) {
      // The message reads seen.front() only when the expectation has failed, and then seen has at
      // least one entry.
      EXPECT_TRUE(seen.empty()) << tc_.name << ": the redirect was followed to " << seen.front().path;
      continue;
    }
    // Exactly one entry: the redirect was followed once, and the request was not sent again.
    ASSERT_EQ(seen.size(), 1u) << tc_.name;
    EXPECT_EQ(seen[0].path, tc_.landed->path) << tc_.name;
    EXPECT_EQ(seen[0].authorization, "") << tc_.name << ": the credentials followed the redirect";
    EXPECT_EQ(seen[0].cookie, "") << tc_.name << ": the cookie followed the redirect";
    EXPECT_EQ(seen[0].body, "") << tc_.name;
  }
}

TEST(HttpClient, TLSIsCheckedAgainstTheTrustStore) {
  const testing::TestCert tc = testing::MakeTestCert();
  testing::TestServer srv(tc);
  srv.server().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  srv.Start();

  Client system_store(DefaultClientSettings());
  auto refused = Fetch(system_store, srv.url("/secure"));
  ASSERT_FALSE(refused) << "a self-signed certificate is not in the system's store";

  ClientSettings trusting = DefaultClientSettings();
  // A self-signed certificate is its own issuer, so giving it as the only root makes the chain
  // complete.
  trusting.TLS.RootCAsPEM = tc.cert_pem;
  Client with_root(trusting);
  auto ok = Fetch(with_root, srv.url("/secure"));
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(*ok, "secret");
}

TEST(HttpClient, APinnedCertificateIsAcceptedByItsDigestAlone) {
  // A device certificate of no known root that names no host: only its
  // digest can admit it.
  const testing::TestCert device = ::tarvo::testing::MakeUnnamedSelfSignedCert("mesh radio");
  const testing::TestCert other = testing::MakeTestCert();
  testing::TestServer srv(device);
  // Counts the requests that reached the handler, so a refusal can be shown to have come before
  // anything was sent and not only after the answer.
  std::atomic<int> served{0};
  srv.server().Get("/secure", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  srv.Start();

  std::string upper = ::tarvo::testing::CertSHA256Hex(device);
  // The fingerprint may be written in either case; this makes the second form from the first.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  struct Case {
    const char* name;
    std::string pin;
    std::string roots;
    bool accepted;
    std::string error;  // part of the error text of a refusal
  };
  // The malformed pins each miss the rule in one way: substr(2) alone leaves 62 digits, "zz" plus
  // 62 digits has the right length but not the right characters, and "ab:" plus 61 digits makes 64
  // characters with a separator among them. For a mismatch, the error names the digest of the
  // certificate the server showed, not the configured one. The pairs with roots show that the pin
  // decides alone: wrong roots do not spoil a right pin, and right roots do not rescue a wrong
  // one.
  const std::vector<Case> cases = {
      {"the digest", ::tarvo::testing::CertSHA256Hex(device), "", true, ""},
      {"the digest in upper case", upper, "", true, ""},
      {"the digest with roots that do not hold the certificate", ::tarvo::testing::CertSHA256Hex(device), other.cert_pem, true,
       ""},
      {"another certificate's digest", ::tarvo::testing::CertSHA256Hex(other), "", false,
       "(SHA-256 " + ::tarvo::testing::CertSHA256Hex(device) + ") does not match the configured certificate fingerprint"},
      {"another certificate's digest beside roots that hold the server's", ::tarvo::testing::CertSHA256Hex(other),
       device.cert_pem, false, "does not match the configured certificate fingerprint"},
      {"too short", ::tarvo::testing::CertSHA256Hex(device).substr(2), "", false, "64 hexadecimal digits"},
      {"not hexadecimal", "zz" + ::tarvo::testing::CertSHA256Hex(device).substr(2), "", false, "64 hexadecimal digits"},
      {"with separators", "ab:" + ::tarvo::testing::CertSHA256Hex(device).substr(3), "", false, "64 hexadecimal digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The accepted cases raise the counter as well, so a refusal is measured against its value at
    // the start of the case, not against zero.
    const int before = served.load();
    ClientSettings settings;
    settings.TLS.CertificateSHA256 = c.pin;
    settings.TLS.RootCAsPEM = c.roots;
    Client client(settings);
    auto got = Fetch(client, srv.url("/secure"));
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(*got, "secret");
      continue;
    }
    ASSERT_FALSE(got);
    // The error must also have the right cause: a connection failure, for example, would satisfy
    // the check above but not this one.
    EXPECT_THAT(got.error().what(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(served.load(), before) << "a refused certificate sees no request";
  }

  // The same server without a pin or roots falls back to the system's trust store, which shows
  // that the earlier successes came from the pin.
  Client unpinned(ClientSettings{});
  EXPECT_FALSE(Fetch(unpinned, srv.url("/secure"))) << "without the pin the certificate is refused as before";
}

// Sets environment variables for the scope of a test and puts the old values
// back afterwards.
class ScopedEnv {
 public:
  // An empty optional removes the variable for the scope. The environment belongs to the whole
  // process, so the change is seen by every thread until the object goes.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      // getenv points into the environment itself, which Apply is about to change, so the old text
      // is copied first.
      const char* old = std::getenv(name);
      // emplace keeps an entry that is already there, so a name listed twice still gets back the
      // value it had before the object was made.
      saved_.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      Apply(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      Apply(name.c_str(), value);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The values from before the scope; nothing for a variable that was not set, so that the
  // destructor unsets it and does not leave it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A forwarding proxy on 127.0.0.1 that answers CONNECT to 127.0.0.1 only and
// then relays bytes both ways, one tunnel at a time. Its answer carries a
// header of its own, which must never show up in a response.
class ConnectProxy {
 public:
  ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname then reads back for url(). This
    // way tests running side by side do not compete for a fixed number.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "proxy: cannot listen on 127.0.0.1";
      // Without a listener no thread is started: the test is already marked as failed, and the
      // destructor finds nothing to join.
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once the listener and the port are set, because Serve uses the listener at
    // once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ConnectProxy() {
    // The order matters: the flag ends the thread's loops, the join waits until it has let go of
    // the listener, and only then may the listener be closed.
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (listener_ >= 0) {
      ::close(listener_);
    }
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int tunnels() const { return tunnels_; }
  std::string last_request_line() {
    core::MutexLock lock(mu_);
    return last_line_;
  }

 private:
  // Waits up to 100 ms for fd to be readable, so that every loop sees stop_.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A closed or failed socket also counts as readable, so the accept or recv that follows
    // reports it. A time-out (0) and a failed poll (-1) both count as not readable, and the
    // caller's loop then looks at stop_ again.
    return ::poll(&p, 1, 100) > 0;
  }

  void Serve() {
    while (!stop_) {
      if (!Readable(listener_)) {
        continue;
      }
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // Runs the tunnel to its end on this thread, so a second client waits in the listen queue
        // meanwhile. The client's socket is closed here whichever way Tunnel returns.
        Tunnel(client);
        ::close(client);
      }
    }
  }

  // Reads the request head, opens the connection to the target and relays until one side closes.
  // It owns the upstream socket; the client's belongs to Serve.
  void Tunnel(int client) {
    std::string head;
    char buf[4096];
    // A head may arrive in several pieces, so reading goes on until the blank line that ends it.
    // The size limit stops a client that never sends one.
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      if (!Readable(client)) {
        continue;
      }
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        return;
      }
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      core::MutexLock lock(mu_);
      // Noted before the request is judged, so that a test can also see the line of a refused
      // request.
      last_line_ = line;
    }
    const std::string prefix = "CONNECT 127.0.0.1:";
    // Anything but a CONNECT to this address, a plain GET through the proxy included, gets a 403.
    // A request that took the wrong way therefore shows up as a failure.
    if (!line.starts_with(prefix)) {
      Send(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const int port = std::atoi(line.c_str() + prefix.size());
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Send(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      if (upstream >= 0) {
        ::close(upstream);
      }
      return;
    }
    // Counted before the answer goes out, so a client that has its response through the tunnel is
    // sure to find it counted.
    ++tunnels_;
    Send(client, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test-proxy\r\n\r\n");
    // Relay until either side closes (or the proxy stops).
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, 100) <= 0) {
        continue;
      }
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        // poll reports POLLHUP and POLLERR without being asked. Taking them here lets recv find
        // the end or the error; skipping them would make the loop spin on the same event.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // What came from one end goes to the other: index 0 is the client, 1 the upstream, and 1 -
        // i the opposite one. The test of n comes first, so a negative n is never turned into a
        // length.
        closed = n <= 0 || !Send(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
      }
      if (closed) {
        break;
      }
    }
    ::close(upstream);
  }

  static bool Send(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL
      // makes a closed peer an error result; otherwise SIGPIPE could end the whole test program.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
  // Set by the destructor and read by the proxy's thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  core::Mutex mu_;
  std::string last_line_ TARVO_GUARDED_BY(mu_);
  std::thread thread_;
};

TEST(HttpClient, HTTPSThroughAProxyGivesTheServersResponse) {
  const testing::TestCert tc = testing::MakeTestCert();
  testing::TestServer srv(tc);
  srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    // This field and the 404 come from the server alone, so they tell its answer apart from the
    // proxy's "200 Connection established".
    res.set_header("X-Origin", "server");
    res.set_content("not here", "text/plain");
  });
  srv.Start();
  ConnectProxy proxy;
  // The proxy is used for 127.0.0.1 only when nothing exempts it.
  ScopedEnv env({{"https_proxy", proxy.url()},
                 {"HTTPS_PROXY", std::nullopt},
                 {"ALL_PROXY", std::nullopt},
                 {"all_proxy", std::nullopt},
                 {"no_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt}});

  ClientSettings settings = DefaultClientSettings();
  // The proxy only relays bytes, so the TLS handshake is with the server itself and its
  // certificate is the one to trust.
  settings.TLS.RootCAsPEM = tc.cert_pem;
  Client c(settings);
  Header headers;
  int status = 0;
  auto body = Fetch(c, srv.url("/missing"), &headers, &status);
  ASSERT_TRUE(body) << body.error().what();
  // Without this check the test would also pass if the client had connected straight to the
  // server.
  EXPECT_EQ(proxy.tunnels(), 1) << "the request went through the proxy";
  // rfind with position 0 can match only at the start, so this asks whether the line begins with
  // the text and names the server's own port.
  EXPECT_EQ(proxy.last_request_line().rfind("CONNECT 127.0.0.1:" + std::to_string(srv.port()), 0), 0u)
      << proxy.last_request_line();
  EXPECT_EQ(status, 404) << "the server's status, not the proxy's answer to CONNECT";
  EXPECT_EQ(headers.Get("X-Origin"), "server");
  EXPECT_EQ(headers.Get("Content-Type"), "text/plain");
  EXPECT_FALSE(headers.Has("Proxy-Agent")) << "the proxy's own headers are not the response's";
  EXPECT_EQ(*body, "not here");
}

// CPU time used by the calling thread alone, in seconds, so the work of the server's threads does
// not count. For 1 s and 500000000 ns it gives 1.5.
double ThreadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(HttpClient, AReaderWaitingForBodyBytesSleeps) {
  // Declared before the server: its handler may still read it while the
  // server stops and joins its threads at the end of the test.
  std::atomic<bool> stop{false};
  testing::TestServer srv;
  srv.server().Get("/quiet", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
      // The headers are out; the body follows after 2 s of silence.
      for (int i = 0; i < 200 && !stop; ++i) {
        // Short steps add up to the silence (200 times 10 ms) while letting the loop see stop
        // between them.
        std::this_thread::sleep_for(10ms);
      }
      sink.write("late", 4);
      sink.done();
      return true;
    });
  });
  srv.Start();
  Client c(DefaultClientSettings());
  auto req = NewRequest("GET", srv.url("/quiet"), nullptr);
  ASSERT_TRUE(req);
  auto resp = c.Do(Context::Background(), *req);
  ASSERT_TRUE(resp) << resp.error().what();

  const auto wall_start = std::chrono::steady_clock::now();
  // Taken on the thread that does the reading, after Do has returned, so neither connecting nor
  // sending is part of the measurement.
  const double cpu_start = ThreadCPUSeconds();
  auto body = ReadAll(*resp->Body);
  const double cpu = ThreadCPUSeconds() - cpu_start;
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  ASSERT_TRUE(body) << body.error().what();
  EXPECT_EQ(*body, "late");
  // The silence lasts about 2 s but begins before wall_start is taken, so the lower bound leaves a
  // margin. Without a real wait the CPU check below would prove nothing.
  EXPECT_GT(wall, 1s) << "the reader did wait for the body";
  // A reader that kept polling without blocking would use nearly the whole 2 s; 0.4 s separates
  // that from a sleeping one even on a slow machine.
  EXPECT_LT(cpu, 0.4) << "the wait spent " << cpu << " s of CPU time; a sleeping reader spends next to none";
}

TEST(HttpClient, EndingTheContextWakesAReaderWaitingForBodyBytes) {
  // Declared before the server: its handler may still read it while the
  // server stops and joins its threads at the end of the test.
  auto [stopped, stop] = WithCancel(Context::Background());
  testing::TestServer srv;
  srv.server().Get("/never", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      (void)stopped.wait_for(10s);
      sink.done();
      return true;
    });
  });
  srv.Start();
  Client c(DefaultClientSettings());
  auto req = NewRequest("GET", srv.url("/never"), nullptr);
  ASSERT_TRUE(req);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto resp = c.Do(ctx, *req);
  ASSERT_TRUE(resp) << resp.error().what();

  // Shared with the canceller thread. cancelled_at is a plain value: it is written before the
  // thread ends and read only after the join, which puts the two accesses in order.
  std::atomic<bool> cancelled{false};
  std::chrono::steady_clock::time_point cancelled_at;
  // cancel is copied into the thread's function, while the other names are used by reference, so
  // the thread must be joined before the test leaves this scope.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(200ms);  // long enough for the reader to be waiting in the poll
    // Taken before cancel() is called, so the measured time includes all of the wake-up.
    cancelled_at = std::chrono::steady_clock::now();
    cancelled = true;
    cancel();
  });
  char buf[16];
  auto n = resp->Body->Read(buf, sizeof buf);
  const auto returned_at = std::chrono::steady_clock::now();
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable would end the program.
  canceller.join();
  // Lets the handler finish now, so that the server can stop without sitting out its 10 s.
  stop();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(core::ErrCanceled)) << n.error().what();
  // Rules out a Read that failed early, before the context was ended, for which the time
  // difference would mean nothing.
  ASSERT_TRUE(cancelled);
  // The wait is woken, not left to its own timeout of a second.
  EXPECT_LT(returned_at - cancelled_at, 500ms);
}

// An HTTP server on a Unix-domain socket: answers each request with the
// request's first line and its Host field as the body, then closes the
// connection.
class UnixSocketServer {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor has
  // returned.
  explicit UnixSocketServer(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts the path to the fixed size of sun_path and always ends it with a zero byte.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~UnixSocketServer() {
    // The flag comes first, so that the thread leaves its loop when it next wakes. The listener is
    // closed only after the join, so its number cannot go to another descriptor while the thread
    // still uses it.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  int served() const { return served_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // Waits at most 50 ms at a time, so that stop_ is looked at regularly even when no client
      // comes.
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      std::string in;
      char buf[4096];
      // A GET has no body, so the blank line ends the request. A client that closes early ends the
      // loop too.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) {
          break;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string host;
      if (auto at = in.find("\r\nHost: "); at != std::string::npos) {
        // "\r\nHost: " is 8 characters long, so the value starts at at + 8 and runs to the next CR
        // LF. For "localhost" the length comes out as 9.
        host = in.substr(at + 8, in.find("\r\n", at + 8) - at - 8);
      }
      const std::string body = in.substr(0, in.find("\r\n")) + "|" + host;
      // "Connection: close" announces that the connection ends here, so the client must open a new
      // one for its next request and does not try to reuse this one.
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
      ++served_;  // before the answer: the client may count as soon as it reads it
      (void)!::write(fd, out.data(), out.size());
      ::close(fd);
    }
  }

  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

TEST(HttpClient, UnixSocketCarriesTheRequestAndNeverAProxy) {
  // Declared before the server, so the directory holding the socket goes only after the server has
  // stopped.
  tarvo::testing::TempDir dir;
  UnixSocketServer server(dir / "api.sock");
  // A proxy that cannot be reached: a request that tried it would fail.
  ScopedEnv env({{"http_proxy", "http://127.0.0.1:1"}, {"HTTP_PROXY", "http://127.0.0.1:1"}, {"no_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt}});
  ClientSettings settings = DefaultClientSettings();  // proxy from the environment
  settings.UnixSocketPath = dir / "api.sock";
  Client c(settings);
  // The second round shows that a fresh connection goes through the socket as well, since the
  // server closes each one after its answer.
  for (int i = 0; i < 2; ++i) {
    auto body = Fetch(c, "http://localhost/v1.41/containers/json?all=1");
    ASSERT_TRUE(body.has_value()) << body.error().what();
    // The request line holds only the path and query; a request meant for a proxy would carry the
    // whole URL. The URL's host appears only in the Host field and is not connected to.
    EXPECT_EQ(*body, "GET /v1.41/containers/json?all=1 HTTP/1.1|localhost");
  }
  EXPECT_EQ(server.served(), 2);

  // A socket path where nothing listens is a transport failure.
  settings.UnixSocketPath = dir / "missing.sock";
  // Client takes its settings by value, so changing the path and making a second client leaves the
  // first one as it was.
  Client missing(settings);
  auto failed = Fetch(missing, "http://localhost/_ping");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().what().empty());
}

TEST(HttpClient, TransportFailuresAreErrors) {
  Client c(DefaultClientSettings());
  // Port 1 is one where normally nothing listens, so the connection is refused at once and no
  // time-out is needed.
  auto refused = Fetch(c, "http://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().what().empty());
  // NewRequest accepts this scheme, so the failure has to come from Do.
  auto unsupported = Fetch(c, "ftp://127.0.0.1:1/");
  ASSERT_FALSE(unsupported);
}

}  // namespace
}  // namespace tarvo::http
