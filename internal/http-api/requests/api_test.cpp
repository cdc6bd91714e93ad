/*
 * Checks how request addresses and credentials are derived from small API documents written as
 * JSON text. The V2 and V3 helpers turn that text into models, which a test places in an API
 * record beside the document's origin or the configured credentials before calling the matching
 * getter. Most tests walk a table of cases, whose names appear in the failure messages. The
 * address tables also capture the log, because choosing a fallback must both give an address and
 * leave a particular warning. The last test covers the version ranges that separate the two
 * models.
 */
#include "internal/http-api/requests/api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"

namespace tarvo::http_api::requests {
namespace {

// Requires a model built without errors, so a slip in a table row is reported here with the
// document's text and is not mistaken for a wrong address or credential.
openapi::V2Model V2(const std::string& text) {
  auto doc = openapi::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  auto built = openapi::BuildV2(*doc);
  EXPECT_TRUE(built.Errors.empty()) << text;
  return built.Model;
}

// Counterpart of V2 for OpenAPI 3 documents, with the same demand for an error-free build.
openapi::V3Model V3(const std::string& text) {
  auto doc = openapi::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  auto built = openapi::BuildV3(*doc);
  EXPECT_TRUE(built.Errors.empty()) << text;
  return built.Model;
}

// A logger whose entries stay readable in memory. The member order matters: members are
// initialised in declaration order and log's initialiser reads out, so out has to come first. The
// tables make a new one for each case, which keeps one row's warnings out of the next row's
// comparison.
struct Logged {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  std::vector<std::string> Messages() const {
    std::vector<std::string> msgs;
    for (const auto& e : testing::LogEntries(*out)) {
      // An entry without "msg" yields an empty string instead of being dropped, so it still makes
      // a comparison with the expected list fail.
      msgs.push_back(e.value("msg", ""));
    }
    return msgs;
  }
};

// Covers the choice of scheme, then host, then path. "https" wins wherever it stands in the list
// and in whatever letter case; a list with neither "https" nor "http" falls back to "http" with a
// warning. The operation's own list replaces the document's. A missing host is taken from the
// document's origin, and failing that becomes localhost.
TEST(Address, Swagger2SchemeHostAndPath) {
  struct Case {
    std::string name;
    std::string doc;  // the members beside "swagger" and "paths"
    std::string op;   // the operation object of GET /robots/{id}
    std::string spec_host;
    std::string expanded;
    std::string want;
    // Compared as a whole list, so both count and order matter: the scheme warning comes before
    // the host warning.
    std::vector<std::string> warnings;
  };
  // Dot segments are resolved after the base path is joined: "/v1/" and "robots/../status" give
  // "/v1/status". Surplus ".." segments may remove the base path but never reach the host, so
  // "../../../evil.example/x" under "/v1" leaves "evil.example" as an ordinary path segment of
  // host h.
  const std::vector<Case> cases = {
      {"https first", R"("host":"h","schemes":["https","http"])", "{}", "", "robots/1", "https://h/robots/1", {}},
      {"https second", R"("host":"h","schemes":["http","https"])", "{}", "", "robots/1", "https://h/robots/1", {}},
      {"https in capitals", R"("host":"h","schemes":["HTTPS"])", "{}", "", "robots/1", "https://h/robots/1", {}},
      {"only ws", R"("host":"h","schemes":["ws"])", "{}", "", "robots/1", "http://h/robots/1",
       {"failed to detect scheme to use for API; defaulting to HTTP"}},
      {"operation's own schemes win", R"("host":"h","schemes":["https"])", R"({"schemes":["http"]})", "", "robots/1",
       "http://h/robots/1", {}},
      {"base path, dot segments", R"("host":"h:8080","basePath":"/v1/","schemes":["http"])", "{}", "",
       "robots/../status", "http://h:8080/v1/status", {}},
      {"document origin as host", R"("schemes":["http"])", "{}", "dev:81", "robots//1/", "http://dev:81/robots/1", {}},
      {"localhost", R"("basePath":"v2")", "{}", "", "robots/1", "http://localhost/v2/robots/1",
       {"failed to detect scheme to use for API; defaulting to HTTP",
        "failed to determine host to use for API; defaulting to localhost"}},
      {"dot segments stay below the host", R"("host":"h","basePath":"/v1","schemes":["http"])", "{}", "",
       "../../../evil.example/x", "http://h/evil.example/x", {}},
      {"placeholders stay", R"("host":"h","schemes":["http"])", "{}", "", "robots/{id}", "http://h/robots/{id}", {}},
  };
  for (const auto& c : cases) {
    Logged l;
    API api;
    api.SpecHost = c.spec_host;
    // The fixed text has a comma on either side of c.doc, so a row must supply at least one member
    // there; an empty string would make the document invalid JSON.
    api.V2 = V2(R"({"swagger":"2.0",)" + c.doc + R"(,"paths":{"/robots/{id}":{"get":)" + c.op + "}}}");
    auto got = getAddressV2(l.log, "arm", api, "robots/{id}", c.expanded, "get");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(l.Messages(), c.warnings) << c.name;
    // Each warning must also name the API it concerns, since the message texts themselves do not.
    for (const auto& e : testing::LogEntries(*l.out)) {
      EXPECT_EQ(e.value("api", ""), "arm") << c.name;
    }
  }
}

TEST(Address, OpenAPI3Servers) {
  struct Case {
    std::string name;
    std::string doc_servers;
    std::string path_servers;
    std::string op_servers;
    std::string origin_scheme, origin_host;
    std::string expanded;
    // For an error row this is only the beginning of the message, which leaves room for details
    // after it.
    std::string want;  // or the error text
    bool error = false;
    std::string warning = "";
  };
  const std::vector<Case> cases = {
      {"absolute server", R"([{"url":"http://h/api"}])", "[]", "[]", "", "", "robots/1", "http://h/api/robots/1"},
      {"relative server joined to the origin", R"([{"url":"/v1"}])", "[]", "[]", "http", "h:8080", "robots",
       "http://h:8080/v1/robots"},
      {"server ending in a slash", R"([{"url":"http://h/api/"}])", "[]", "[]", "", "", "robots",
       "http://h/api/robots"},
      {"operation level first", R"([{"url":"http://doc"}])", R"([{"url":"http://path"}])", R"([{"url":"http://op"}])",
       "", "", "x", "http://op/x"},
      {"path level next", R"([{"url":"http://doc"}])", R"([{"url":"http://path"}])", "[]", "", "", "x",
       "http://path/x"},
      {"servers with variables skipped", "[]", "[]",
       R"([{"url":"http://{h}/","variables":{"h":{"default":"a"}}},{"url":""},{"url":"http://b"}])", "", "", "x",
       "http://b/x"},
      {"all rejected at op level", R"([{"url":"http://doc"}])", "[]",
       R"([{"url":"http://{h}","variables":{"h":{"default":"a"}}}])", "https", "o", "x", "https://o/x", false,
       "failed to find usable server for API: servers defined at op level, but all were rejected"},
      {"all rejected at path level", "[]", R"([{"url":""}])", "[]", "https", "o", "x", "https://o/x", false,
       "failed to find usable server for API: servers defined at path level, but all were rejected"},
      {"all rejected at API level", R"([{"url":""}])", "[]", "[]", "https", "o", "x", "https://o/x", false,
       "failed to find usable server for API: servers defined at API level, but all were rejected"},
      {"no servers at all", "[]", "[]", "[]", "http", "o", "a/b", "http://o/a/b"},
      {"relative server, origin unknown", R"([{"url":"/v1"}])", "[]", "[]", "", "", "x",
       "failed to resolve relative server URL for API: document origin unknown", true},
      {"unparsable server", R"([{"url":"http://h:port/"}])", "[]", "[]", "", "", "x",
       "failed to parse server URI for API", true},
      {"dot segments stay below the server path", R"([{"url":"http://h/api"}])", "[]", "[]", "", "", "../../x",
       "http://h/api/x"},
  };
  for (const auto& c : cases) {
    Logged l;
    API api;
    api.SpecScheme = c.origin_scheme;
    api.SpecHost = c.origin_host;
    // All three "servers" members are written in every document, with "[]" for a level that has
    // none. An empty list therefore has to count as no servers, or the search would stop at the
    // operation in every row. The four closing braces end the operation, the path, "paths" and the
    // document.
    api.V3 = V3(R"({"openapi":"3.0.3","servers":)" + c.doc_servers + R"(,"paths":{"/r":{"servers":)" +
                c.path_servers + R"(,"get":{"servers":)" + c.op_servers + "}}}}");
    auto got = getAddressV3(l.log, "dock", api, "r", c.expanded, "get");
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.name << ": " << got.error().message();
      // Error rows end here, so their log entries are not compared.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    const auto msgs = l.Messages();
    // A row expects either exactly one warning or an empty log; an unexpected extra message fails
    // it too.
    EXPECT_EQ(msgs, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning}) << c.name;
  }
}

// Both models sit in one API record, and each getter must consult its own. The error texts differ
// in what they quote: the address getters name the expanded path ("robots/x"), while the
// credential getters, which are given no expanded path, name the template ("robots").
TEST(Address, LookupFailures) {
  Logged l;
  API api;
  // No "schemes" are given, so the expected Swagger 2 address relies on the fallback to "http".
  api.V2 = V2(R"({"swagger":"2.0","host":"h","paths":{"/robots/{id}":{"get":{}}}})");
  api.V3 = V3(R"({"openapi":"3.0.3","servers":[{"url":"http://h"}],"paths":{"/robots/{id}":{"get":{}}}})");
  EXPECT_EQ(getAddressV2(l.log, "a", api, "robots/{id}", "robots/1", "get").value(), "http://h/robots/1");
  // A template already beginning with "/" is looked up as it is.
  EXPECT_EQ(getAddressV3(l.log, "a", api, "/robots/{id}", "robots/1", "get").value(), "http://h/robots/1");
  EXPECT_EQ(getAddressV2(l.log, "a", api, "robots", "robots/x", "get").error().message(), "bad path 'robots/x'");
  EXPECT_EQ(getAddressV3(l.log, "a", api, "robots", "robots/x", "get").error().message(), "bad path 'robots/x'");
  EXPECT_EQ(getAddressV3(l.log, "a", api, "robots/{id}", "robots/1", "put").error().message(), "bad method 'put'");
  EXPECT_EQ(getApiCredsV2("a", api, "robots", "get").error().message(), "bad path 'robots'");
  EXPECT_EQ(getApiCredsV3("a", api, "robots/{id}", "post").error().message(), "bad method 'post'");
}

// Schemes shared by the rows of the table below. A and B write to the same header, which makes
// visible which of them won: A gives the bare token, B the token after "Bearer ". Basic and Bearer
// have no name and so land in "Authorization". Cookie, Http and OAuth are there to be refused. The
// text closes "components" but not the document, which the caller must do.
constexpr const char* kSchemesV3 = R"("components":{"securitySchemes":{
  "A":{"type":"apiKey","in":"header","name":"X-Key"},
  "B":{"type":"bearer","in":"header","name":"X-Key"},
  "Q":{"type":"apiKey","in":"query","name":"token"},
  "BQ":{"type":"bearer","in":"query","name":"bt"},
  "Basic":{"type":"basic"},
  "BasicNamed":{"type":"basic","name":"X-Basic"},
  "Bearer":{"type":"bearer","in":"header"},
  "Cookie":{"type":"apiKey","in":"cookie","name":"c"},
  "Http":{"type":"http","scheme":"bearer"},
  "OAuth":{"type":"oauth2","flows":{}}}})";

// Two precedence rules meet here: inside one requirement the first scheme declared keeps the
// header, while across requirements a later one overwrites an earlier one. The default credentials
// are added only if both maps are still empty afterwards. A scheme that cannot be handled fails
// the whole call, even after a usable one, as the row with A followed by OAuth shows.
TEST(Credentials, FromTheOperationsRequirements) {
  struct Case {
    std::string name;
    std::string security;  // the operation's "security" member, or empty
    APICreds creds;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> queries;
    std::string error = "";
  };
  // The fields are user, password and token in that order. With all of them set, the default
  // prefers the token, but a requirement of type "basic" still takes the user and password. "dTpw"
  // in the table is the Base64 text of "u:p".
  const APICreds both{"u", "p", "tok"};
  const APICreds user{"u", "p", ""};
  const APICreds token{"", "", "tok"};
  const std::vector<Case> cases = {
      {"first declared of one requirement wins", R"([{"A":[],"B":[]}])", token, {{"X-Key", "tok"}}, {}},
      {"the last requirement wins", R"([{"A":[]},{"B":[]}])", token, {{"X-Key", "Bearer tok"}}, {}},
      {"no requirements: bearer default", "", both, {{"Authorization", "Bearer tok"}}, {}},
      {"no requirements: basic default", "", user, {{"Authorization", "Basic dTpw"}}, {}},
      {"apiKey in the query leaves out the default", R"([{"Q":[]}])", both, {}, {{"token", "tok"}}},
      {"bearer in the query without prefix", R"([{"BQ":[]}])", token, {}, {{"bt", "tok"}}},
      {"None adds nothing, defaults follow", R"([{"None":[]}])", token, {{"Authorization", "Bearer tok"}}, {}},
      {"basic without a name", R"([{"Basic":[]}])", both, {{"Authorization", "Basic dTpw"}}, {}},
      {"basic with a name", R"([{"BasicNamed":[]}])", user, {{"X-Basic", "Basic dTpw"}}, {}},
      {"bearer without a name", R"([{"Bearer":[]}])", token, {{"Authorization", "Bearer tok"}}, {}},
      {"empty credential adds nothing", R"([{"A":[]}])", user, {{"Authorization", "Basic dTpw"}}, {}},
      {"no credentials at all", R"([{"A":[],"Basic":[]}])", APICreds{}, {}, {}},
      {"undefined scheme", R"([{"Nope":[]}])", token, {}, {}, "no security schema found for requirement 'Nope'"},
      {"cookie", R"([{"Cookie":[]}])", token, {}, {}, "authorization in cookie not supported"},
      {"http type", R"([{"Http":[]}])", token, {}, {}, "authorization type 'http' not supported"},
      {"oauth2 type", R"([{"A":[]},{"OAuth":[]}])", token, {}, {}, "authorization type 'oauth2' not supported"},
  };
  for (const auto& c : cases) {
    API api;
    api.Creds = c.creds;
    // An empty string leaves the "security" member out altogether, which is a different input from
    // an empty list.
    const std::string op = c.security.empty() ? "{}" : R"({"security":)" + c.security + "}";
    api.V3 = V3(R"({"openapi":"3.0.3","paths":{"/r":{"get":)" + op + "}}," + kSchemesV3 + "}");
    auto got = getApiCredsV3("dock", api, "r", "get");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->headers, c.headers) << c.name;
    EXPECT_EQ(got->queries, c.queries) << c.name;
  }
}

// The same kind of query key that the OpenAPI 3 table accepts is an error for Swagger 2. Schemes
// come from "securityDefinitions" at the top of the document, and a header key again carries the
// token without a prefix.
TEST(Credentials, Swagger2RefusesQueryKeysAndReadsItsDefinitions) {
  API api;
  api.Creds = APICreds{"", "", "tok"};
  api.V2 = V2(R"({"swagger":"2.0","paths":{"/r":{
      "get":{"security":[{"q":[]}]},
      "put":{"security":[{"k":[]}]},
      "post":{"security":[{"k":[]}]}}},
    "securityDefinitions":{"q":{"type":"apiKey","in":"query","name":"t"},"k":{"type":"apiKey","in":"header","name":"K"}}})");
  EXPECT_EQ(getApiCredsV2("a", api, "r", "get").error().message(), "authorization in query not supported");
  auto put = getApiCredsV2("a", api, "r", "put");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->headers, (std::map<std::string, std::string>{{"K", "tok"}}));
  // This record has neither definitions nor credentials; the undefined scheme is reported all the
  // same, so missing credentials do not hide it.
  API none;
  none.V2 = V2(R"({"swagger":"2.0","paths":{"/r":{"get":{"security":[{"k":[]}]}}}})");
  EXPECT_EQ(getApiCredsV2("a", none, "r", "get").error().message(), "no security schema found for requirement 'k'");
}

// A single query value is enough to hold back the default header. The second record is passed on
// from call to call and must stay empty after absent and after blank credentials, since otherwise
// the last call would add nothing.
TEST(Credentials, GuessDefaultCreds) {
  requestCreds filled;
  filled.queries["k"] = "v";
  guessDefaultCreds(filled, APICreds{"u", "p", "t"});
  EXPECT_TRUE(filled.headers.empty());
  requestCreds empty;
  guessDefaultCreds(empty, std::nullopt);
  EXPECT_TRUE(empty.headers.empty());
  guessDefaultCreds(empty, APICreds{"", "", ""});
  EXPECT_TRUE(empty.headers.empty());
  guessDefaultCreds(empty, APICreds{"", "only-pass", ""});
  // A password alone still gives Basic credentials, encoded from ":only-pass" with an empty user
  // before the colon.
  EXPECT_EQ(empty.headers["Authorization"], "Basic Om9ubHktcGFzcw==");
}

// Also shows that versions of two parts, such as "2.0", can be parsed and compared. A version
// below 2 belongs to neither range; here "1.2" is tried against the upper one.
TEST(Versions, TheTwoModelRanges) {
  EXPECT_TRUE(constraintV2.Check(semver::Parse("2.0").value()));
  EXPECT_FALSE(constraintV2.Check(semver::Parse("3.0.3").value()));
  EXPECT_TRUE(constraintV3.Check(semver::Parse("3.1.0").value()));
  EXPECT_FALSE(constraintV3.Check(semver::Parse("1.2").value()));
}

}  // namespace
}  // namespace tarvo::http_api::requests
