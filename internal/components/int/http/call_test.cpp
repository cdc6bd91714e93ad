// One HTTP exchange against a loopback server: the body forms by content
// type, error statuses, the destination file, redirects, limits, header
// injection refused before sending, TLS verification, and the payloads of
// control messages and "makeRequest".
#include "internal/components/int/http/call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/http/http_test_util.h"
#include "internal/shared/http/test_server.h"

namespace tarvo::kinds::http {
namespace {

using namespace std::chrono_literals;
namespace net = ::tarvo::http;

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/json", [](const httplib::Request&, httplib::Response& res) { res.set_content("[1,2]", "application/json"); });
    testutil::AddDeviceRoutes(s);
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
        static const std::string chunk(1 << 20, ' ');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      const core::MutexLock lock(mu_);
      seen_.push_back(req.method + " " + req.path + " " + req.get_header_value("X-Token") + " " +
                      req.get_header_value("Content-Length") + " " + req.body);
      res.set_content(R"({"ok":true})", "application/json");
    };
    s.Get("/echo", record);
    s.Post("/echo", record);
    server_.Start();
  }

  std::vector<std::string> Seen() {
    const core::MutexLock lock(mu_);
    return seen_;
  }

  Request Get(const std::string& path) {
    Request r;
    r.Address = server_.url(path);
    return r;
  }

  net::testing::TestServer server_;
  core::Mutex mu_;
  std::vector<std::string> seen_ TARVO_GUARDED_BY(mu_);
};

TEST_F(CallTest, BodiesByContentTypeAndStatus) {
  struct Case {
    std::string path;
    std::string body;
    bool json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/json", "[1,2]", true, ""},
      {"/text", R"("hi")", false, ""},
      {"/png", "\"iVBORw0KGgoAAQ==\"", false, ""},
      {"/missing", "Not found", false, "received error code from endpoint: 404, body: Not found"},
      {"/hop/10", R"({"end":true})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const CallOutcome out = CallHTTP(Get(c.path), logging::Nop());
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.json, c.json);
    EXPECT_EQ(out.error ? out.error->what() : "", c.error);
  }
  // Eleven redirects in a row are one too many.
  const CallOutcome hops = CallHTTP(Get("/hop/11"), logging::Nop());
  ASSERT_TRUE(hops.error.has_value());
  EXPECT_TRUE(hops.error->what().starts_with("error sending http request")) << hops.error->what();
  // Nobody listens on port 1.
  Request closed;
  closed.Address = "http://127.0.0.1:1/x";
  const CallOutcome refused = CallHTTP(closed, logging::Nop());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(refused.error->what().starts_with("error sending http request")) << refused.error->what();
  EXPECT_TRUE(refused.body.empty());
}

TEST_F(CallTest, LimitsTheExchangeAndTheBody) {
  Request slow = Get("/slow");
  slow.Timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  const CallOutcome cut = CallHTTP(slow, logging::Nop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
  ASSERT_TRUE(cut.error.has_value());
  EXPECT_TRUE(cut.error->what().starts_with("error sending http request")) << cut.error->what();

  Request endless = Get("/endless");
  endless.Timeout = 60s;
  const CallOutcome capped = CallHTTP(endless, logging::Nop());
  ASSERT_TRUE(capped.error.has_value());
  EXPECT_EQ(capped.error->what(), "could not read body: body larger than 64 MiB");
  EXPECT_TRUE(capped.body.empty());
}

TEST_F(CallTest, SendsHeadersBodyAndRefusesInjectedLines) {
  Request post = Get("/echo");
  post.Method = "POST";
  post.Body = "abc";
  post.Headers = {{"x-token", "t1"}};
  EXPECT_FALSE(CallHTTP(post, logging::Nop()).error.has_value());
  Request empty_post = Get("/echo");
  empty_post.Method = "POST";
  EXPECT_FALSE(CallHTTP(empty_post, logging::Nop()).error.has_value());
  EXPECT_EQ(Seen(), (std::vector<std::string>{"POST /echo t1 3 abc", "POST /echo  0 "}));

  Request injected = Get("/echo");
  injected.Headers = {{"x-token", "t\r\nX-Admin: yes"}};
  const CallOutcome out = CallHTTP(injected, logging::Nop());
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->what(), "error sending http request: invalid header field X-Token");
  EXPECT_EQ(Seen().size(), 2u);  // nothing more was sent
}

TEST_F(CallTest, DestinationFileHoldsTheBodyWhateverTheStatus) {
  const auto dir = std::filesystem::temp_directory_path() / ("http-call-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{{"/missing", "Not found"},
                                                                                   {"/json", "[1,2]"}}) {
    Request r = Get(path);
    r.DestinationFile = (dir / "out").string();
    const CallOutcome out = CallHTTP(r, logging::Nop());
    EXPECT_FALSE(out.error.has_value()) << out.error->what();
    EXPECT_TRUE(out.body.empty());
    std::ifstream in(r.DestinationFile, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), want);
  }
  Request nowhere = Get("/json");
  nowhere.DestinationFile = (dir / "no" / "such" / "out").string();
  const CallOutcome failed = CallHTTP(nowhere, logging::Nop());
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_TRUE(failed.error->what().starts_with("failed to write response to destination file")) << failed.error->what();
  std::filesystem::remove_all(dir);
}

TEST(CallTLS, VerificationOffOnlyWhenAsked) {
  net::testing::TestServer server(net::testing::MakeTestCert());
  server.server().Get("/t", [](const httplib::Request&, httplib::Response& res) { res.set_content("s", "text/plain"); });
  server.Start();
  Request r;
  r.Address = server.url("/t");
  EXPECT_TRUE(CallHTTP(r, logging::Nop()).error.has_value());
  r.SkipVerifyTLS = true;
  const CallOutcome out = CallHTTP(r, logging::Nop());
  EXPECT_FALSE(out.error.has_value()) << out.error->what();
  EXPECT_EQ(out.body, R"("s")");
}

TEST(ParsePayload, FieldsWithoutRegardToCaseAndItsRefusals) {
  auto parsed = ParsePayload(
      R"({"ADDRESS":"http://h/x","Headers":{"a":"1"},"timeout":200,"destinationfile":"/tmp/f","skipVerifyTLS":true})",
      logging::Nop());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
  EXPECT_EQ(parsed->Address, "http://h/x");
  EXPECT_EQ(parsed->Method, "GET");
  EXPECT_EQ(parsed->Timeout, 200ms);
  EXPECT_EQ(parsed->DestinationFile, "/tmp/f");
  EXPECT_TRUE(parsed->SkipVerifyTLS);
  ASSERT_EQ(parsed->Headers.size(), 1u);
  EXPECT_EQ(parsed->Headers[0], (std::pair<std::string, std::string>{"a", "1"}));

  struct Case {
    std::string payload;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {R"({"method":"GET"})", "could not create request - address must be provided"},
      {R"({"address":"http://h","timeout":1.5})", "could not unmarshal control payload to http request: "},
      {R"({"address":"http://h","headers":{"a":1}})", "could not unmarshal control payload to http request: "},
      {R"({"address":5})", "could not unmarshal control payload to http request: "},
      {"not json", "could not unmarshal control payload to http request: "},
      {"[]", "could not unmarshal control payload to http request: "},
  };
  for (const auto& c : cases) {
    auto refused = ParsePayload(c.payload, logging::Nop());
    ASSERT_FALSE(refused.has_value()) << c.payload;
    EXPECT_TRUE(refused.error().what().starts_with(c.prefix)) << c.payload << ": " << refused.error().what();
  }
}

// Members are read in the payload's (sorted) order, the first refused
// naming the key as sent and the type in the words callers know; of two
// spellings of one key the later stands, and a null leaves the earlier;
// a null header is an empty one; other keys are ignored.
TEST(ParsePayload, ReadsMembersInSortedOrderAndRefusesWithExactTexts) {
  const std::string refused = "could not unmarshal control payload to http request: ";
  const auto reader_text = [&](std::string_view payload) {
    const auto read = canonical_json::Parse(payload);
    return read ? std::string("a payload the reader reads") : refused + read.error().what();
  };
  const std::string no_address = "could not create request - address must be provided";
  struct Case {
    std::string payload;
    std::string error;  // empty: read
    std::string address{};
    std::string method{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds timeout{0};
  };
  const std::vector<Case> cases = {
      {"not json", reader_text("not json")},
      {"", reader_text("")},
      {"[]", refused + "cannot unmarshal array into request"},
      {"null", refused + "cannot unmarshal null into request"},
      {R"("x")", refused + "cannot unmarshal string into request"},
      {R"({"address":5})", refused + "cannot unmarshal number into field address of type string"},
      {R"({"address":"http://h","timeout":1.5})", refused + "cannot unmarshal number into field timeout of type int"},
      {R"({"address":"http://h","TimeOut":"5"})", refused + "cannot unmarshal string into field TimeOut of type int"},
      {R"({"address":"http://h","skipverifytls":"yes"})",
       refused + "cannot unmarshal string into field skipverifytls of type bool"},
      {R"({"address":"http://h","HEADERS":[]})",
       refused + "cannot unmarshal array into field HEADERS of type map[string]string"},
      {R"({"address":"http://h","Headers":{"a":"1","b":2}})",
       refused + "cannot unmarshal number into field Headers.b of type string"},
      {R"({"address":"http://h","destinationFile":{}})",
       refused + "cannot unmarshal object into field destinationFile of type string"},
      // The first refused in sorted order (upper case before lower case).
      {R"({"method":1,"body":2})", refused + "cannot unmarshal number into field body of type string"},
      {R"({"method":1,"Address":2})", refused + "cannot unmarshal number into field Address of type string"},
      // A refused member comes before a missing address.
      {R"({"timeout":"x"})", refused + "cannot unmarshal string into field timeout of type int"},
      {R"({"method":"GET"})", no_address},
      {R"({"address":""})", no_address},
      {R"({"address":null})", no_address},
      {R"({"ADDRESS":"http://a","address":"http://b"})", "", "http://b", "GET"},
      {R"({"Address":"http://a","address":null,"method":""})", "", "http://a", "GET"},
      {R"({"address":"http://h","METHOD":"put","extra":[1],"timeout":null})", "", "http://h", "put"},
      {R"({"address":"x","headers":{"b":null,"A":"1"}})", "", "x", "GET", {{"A", "1"}, {"b", ""}}},
      {R"({"address":"x","HEADERS":{"b":"2"},"headers":{"a":"1"}})", "", "x", "GET", {{"a", "1"}}},
      {R"({"address":"x","headers":{"a":"1"},"HEADERS":null})", "", "x", "GET", {{"a", "1"}}},
      {R"({"address":"x","timeout":-5})", "", "x", "GET", {}, 0ms},
      {R"({"address":"x","Timeout":250})", "", "x", "GET", {}, 250ms},
      {R"({"address":"x","timeout":18446744073709551615})", "", "x", "GET", {},
       std::chrono::milliseconds(9'000'000'000'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto parsed = ParsePayload(c.payload, logging::Nop());
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
    EXPECT_EQ(parsed->Address, c.address);
    EXPECT_EQ(parsed->Method, c.method);
    EXPECT_EQ(parsed->Headers, c.headers);
    EXPECT_EQ(parsed->Timeout, c.timeout);
  }
}

TEST(HandleResponseContentType, QuotesTextAndBase64) {
  const CallOutcome bell = HandleResponseContentType("text/plain; charset=utf-8", "a\ab", logging::Nop());
  EXPECT_EQ(bell.body, R"("a\ab")");
  EXPECT_FALSE(bell.json);
  EXPECT_EQ(HandleResponseContentType("", "\x01", logging::Nop()).body, R"("AQ==")");
}

}  // namespace
}  // namespace tarvo::kinds::http
