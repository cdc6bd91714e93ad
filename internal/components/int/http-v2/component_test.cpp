// The "http-v2" component built outside the factory against a loopback
// device server: the services and topics of a document, operation and
// generic calls with their answers, and the pollers of subscriptions on the
// manual clock.
#include "internal/components/int/http-v2/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/http/test_server.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::http_v2 {
namespace {

using namespace std::chrono_literals;
using embedded_types::testutil::ComponentContext;
using embedded_types::testutil::RecordingRouter;
using nlohmann::json;
using tarvo::testing::Eventually;
namespace creds = config::helpers;

// Header fields are empty when the request carried no such header, so a plain comparison also
// shows absence.
struct Seen {
  std::string method, path, query, authorization, apiKey, custom, body;
};

// The device: JSON, a 404, server-sent events, a multipart stream of JPEG
// parts, an endless body and a recorder of every request.
class Device {
 public:
  // Routes are tried in the order they are registered and the first match answers, so the
  // catch-all patterns have to stay last. The server starts after the last route, so no request
  // meets a half-filled table.
  Device() {
    auto& s = server_.server();
    // A connection per request: the library leaves the body of a GET
    // unread (the operations' services send "null" with every request).
    s.set_keep_alive_max_count(1);
    s.Get("/status", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content(R"({"ok":true})", "application/json");
    });
    s.Get("/missing", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = 404;
      res.set_content(R"({"error":"nope"})", "application/json");
    });
    // Each event ends at its blank line. The three data forms differ on purpose: JSON, plain text,
    // and a word that also reads as base64.
    s.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content("data: [1,2]\n\ndata: hello\n\ndata: test\n\n", "text/event-stream");
    });
    s.Get("/jpeg", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::string body;
      // The letter after each \xd8 must not be a hex digit, or the escape would swallow it: "o"
      // and "t" end it, while an "e" would not.
      for (const char* part : {"\xff\xd8one", "\xff\xd8two"}) {
        body += "--frame\r\nContent-Type: image/jpeg\r\n\r\n" + std::string(part) + "\r\n";
      }
      body += "--frame--\r\n";
      res.set_content(body, "multipart/x-mixed-replace; boundary=frame");
    });
    // The provider hands back what the sink's write reports, so the body goes on until the client
    // closes the connection; nothing on the device's side ends it.
    s.Get("/endless", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
        // One block of 65536 bytes, built once and shared by all requests to this route.
        static const std::string chunk(1 << 16, 'x');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // Streams that break: an event line longer than the reader takes, a
    // multipart answer without its boundary, and bytes that are no MP4.
    s.Get("/longline", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // The single data line is 6 + 71680 bytes long and is well formed otherwise, so its length
      // is what the reader stumbles on.
      res.set_content("data: " + std::string(70 * 1024, 'a') + "\n\n", "text/event-stream");
    });
    s.Get("/noboundary", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content("--frame\r\n\r\nx\r\n--frame--\r\n", "multipart/x-mixed-replace");
    });
    s.Get("/garbage", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // The length is given because the bytes begin with NUL and would otherwise read as an empty
      // string: 4 bytes of box size and 8 of text make 12. The size field says 2, less than the 8
      // bytes of a box header.
      res.set_content(std::string("\x00\x00\x00\x02junkjunk", 12), "video/mp4");
    });
    // Answers what no earlier route took, among them POST /status, /items/7 and /keyed, so a test
    // can tell this answer from the {"ok":true} of GET /status.
    const auto any = [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content(R"({"done":true})", "application/json");
    };
    s.Get(R"(/.*)", any);
    s.Post(R"(/.*)", any);
    s.Delete(R"(/.*)", any);
    server_.Start();
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  // Returns a copy made under the lock, so callers can walk it while the server's threads go on
  // recording.
  std::vector<Seen> Requests() {
    const core::MutexLock lock(mu_);
    return seen_;
  }
  // Counts through the copy from Requests() and takes no lock itself. The query is not part of the
  // path, so "/status?limit=1" counts for "/status".
  std::size_t Count(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : Requests()) {
      n += r.path == path ? 1 : 0;
    }
    return n;
  }

 private:
  // Runs on the server's threads. The query is rebuilt from the decoded parameters, which the
  // library keeps sorted by name, so it is not the text on the wire: "tag=x%20y&limit=3" is
  // recorded as "limit=3&tag=x y".
  void Record(const httplib::Request& req) {
    std::string query;
    for (const auto& [k, v] : req.params) {
      query += (query.empty() ? "" : "&") + k + "=" + v;
    }
    const core::MutexLock lock(mu_);
    // Without a "?" the search gives npos and the whole target is the path. The target is taken
    // undecoded, so percent escapes would show here.
    seen_.push_back({req.method, req.target.substr(0, req.target.find('?')), query, req.get_header_value("Authorization"),
                     req.get_header_value("X-Api-Key"), req.get_header_value("X-Custom"), req.body});
  }
  core::Mutex mu_;
  std::vector<Seen> seen_ TARVO_GUARDED_BY(mu_);
  // Declared last and so destroyed first: the handlers use mu_ and seen_, which must outlive the
  // server.
  http::testing::TestServer server_;
};

// The document of the device: every path the tests call, a parameter the
// settings expand, one they leave to the caller, and a HEAD operation.
json Document(const Device& device) {
  // One minimal response object shared by every operation; the tests that use it care about paths
  // and methods and not about response schemas.
  const json ok = {{"200", {{"description", "ok"}}}};
  // The braces decide the JSON type: a list of pairs that start with a string becomes an object,
  // and one more pair of braces makes "servers" an array of one object. The security requirement
  // spells out json::array() because empty braces would give null. "/keyed" names the scheme that
  // sends the key as the query parameter "apikey"; the other paths name none.
  return {{"openapi", "3.0.3"},
          {"info", {{"title", "device"}, {"version", "1"}}},
          {"servers", {{{"url", device.url("")}}}},
          {"components", {{"securitySchemes", {{"key", {{"type", "apiKey"}, {"in", "query"}, {"name", "apikey"}}}}}}},
          {"paths",
           {{"/status", {{"get", {{"responses", ok}}}, {"post", {{"responses", ok}}}}},
            {"/robots/{id}", {{"get", {{"responses", ok}}}}},
            {"/items/{x}", {{"get", {{"responses", ok}}}}},
            {"/missing", {{"get", {{"responses", ok}}}}},
            {"/events", {{"get", {{"responses", ok}}}}},
            {"/jpeg", {{"get", {{"responses", ok}}}}},
            {"/endless", {{"get", {{"responses", ok}}}}},
            {"/keyed", {{"get", {{"responses", ok}, {"security", {{{"key", json::array()}}}}}}}},
            {"/longline", {{"get", {{"responses", ok}}}}},
            {"/noboundary", {{"get", {{"responses", ok}}}}},
            {"/garbage", {{"get", {{"responses", ok}}}}},
            {"/probe", {{"head", {{"responses", ok}}}}}}}};
}

// Gives the same credential whatever it is asked for. The token is captured by value, since the
// reader lives on in the component after the argument is gone.
CredentialsReader Bearer(const std::string& token) {
  return [token](const std::string&, std::vector<creds::CredentialsOption>) {
    struct Stored final : creds::Credentials {
      std::string key;
      std::optional<creds::DeviceCredentialACL> ACL() const override { return std::nullopt; }
      std::string ID() const override { return ""; }
      std::string Key() const override { return key; }
      std::optional<creds::DeviceCredentialMeta> Meta() const override {
        return creds::DeviceCredentialMeta{{"authType", "token"}};
      }
    };
    // Kept as the concrete type until the key is set, because the interface it is returned as
    // offers only getters.
    auto stored = std::make_shared<Stored>();
    stored->key = token;
    return creds::CredentialsRead{stored, Ok()};
  };
}

// A text that occurs nowhere else in the tests, so finding it in a log line can only mean that the
// credential was written there.
constexpr const char* kToken = "s3cret-t0ken";

// Runs one component on its own task against one device. The members are declared in the order of
// their dependence: the component comes after the context, router and device it uses and is
// therefore destroyed before them.
class HttpV2Component : public ::testing::Test {
 protected:
  // Also covers tests that leave early through a failed ASSERT: the task writes into this fixture
  // and has to end before the members go.
  ~HttpV2Component() override { Stop(); }

  // Router and configuration are registered in the context before the component is built from a
  // child of it. A failed ASSERT in here returns from this helper alone; the test body goes on.
  void Start(json settings) {
    // Registered as the interface and not as RecordingRouter, the type that only the tests know.
    registry::Register(env.ctx, std::shared_ptr<types::OutwardTelemetryRouter>(router));
    auto config = std::make_shared<types::ComponentConfig>();
    config->ID = "http-v2";
    config->Settings = std::make_shared<const json>(std::move(settings));
    registry::Register(env.ctx, config);
    // The run gets a context of its own, so Stop() can end it while env.ctx stays usable.
    auto [run_ctx, cancel] = WithCancel(env.ctx);
    end_ = cancel;
    component = std::make_shared<C>(run_ctx, Bearer(kToken));
    embedded_types::InitEmbeddedTypes(*component, run_ctx);
    // The result is written on the task's thread, so it may be read only after Stop() has ended
    // the task.
    run_ = std::make_unique<Task>(run_ctx, [this](const Context& c) { result = component->Run(c); });
    // Run registers on its own thread while the test goes on. The service "call" shows that the
    // generic services are arriving; the services of the APIs can still be outstanding, which
    // StartDevice() waits for.
    ASSERT_TRUE(Eventually([&] { return component->GetCallableDefinition("call").has_value(); }));
  }
  // The paths are registered from the document's last to its first; the
  // settings' JSON orders them by name, "endless" first.
  void StartDevice() {
    // "id" has two values, so "/robots/{id}" becomes robots/1 and robots/2. "x" has none, so
    // "/items/{x}" keeps its placeholder and each caller fills it.
    Start({{"name", "dev"}, {"apis", {{"d", {{"spec", Document(device)}, {"pathParams", {{"id", {"1", "2"}}}}}}}}});
    ASSERT_TRUE(Eventually([&] { return component->GetSourceDefinition("apis/d/endless") != nullptr; }));
  }
  // Cancel first, then wait for the task, then take down the embedded parts that Run was using.
  // The reset of run_ makes a second call do nothing, so a test may stop early and the destructor
  // may follow.
  void Stop() {
    if (run_ && component) {
      end_();
      run_->stop();
      run_.reset();
      embedded_types::StopEmbeddedTypes(*component);
    }
  }

  // A JSON string is sent as its bare text and everything else as its dump. That lets a test send
  // broken input: json("[1,") arrives as the three characters [1, and json("") as an empty
  // payload.
  std::vector<types::CallableResponse> Call(const std::string& service, const json& payload,
                                            const std::string& query = "") {
    auto endpoint = std::make_shared<types::TarvoURI>();
    endpoint->Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "dev", .Topic = service};
    // "enc" picks the encoding of the answer, such as "RAW"; an empty argument leaves the
    // parameter out altogether.
    if (!query.empty()) {
      endpoint->Query = types::QueryMap{{"enc", {query}}};
    }
    auto request = std::make_shared<types::DefaultCallableRequest>(
        endpoint, payload.is_string() ? payload.get<std::string>() : payload.dump(), "tx", std::map<std::string, std::string>{},
        time::Now());
    // One limit for the whole call, all of its answers included, so that a call which never
    // finishes cannot hang the test.
    auto [call, end] = WithTimeout(env.ctx, 30s);
    std::vector<types::CallableResponse> out;
    auto queue = component->HandleCall(call, request);
    // ADD_FAILURE and not ASSERT, which needs a function returning void. The caller gets an empty
    // list, and Final() turns that into a failed comparison.
    if (!queue) {
      ADD_FAILURE() << queue.error().what();
      return out;
    }
    // Collects until the stream has no more to give, so progress answers and several results stay
    // in the order they were sent.
    while (auto r = (*queue)->receive(call)) {
      out.push_back(std::move(*r));
    }
    end();
    return out;
  }
  // The final answer of a call: its last response.
  types::CallableResponse Final(const std::vector<types::CallableResponse>& rs) {
    // Calling back() on an empty vector is undefined, so a call without answers gets a made-up
    // cancelled response whose text shows up in the failure message.
    return rs.empty() ? types::CallableResponse{.Status = types::CallableStatusCancelled, .Msg = "no answer"} : rs.back();
  }
  // Keeps one entry per message whatever its content, so the size can be used as the message
  // count: a payload that does not encode becomes the string "unencodable", and text that does not
  // parse becomes a discarded value instead of an exception.
  std::vector<json> Published() {
    std::vector<json> out;
    for (const auto& m : router->Messages()) {
      auto bytes = m->Payload()->Bytes(types::JSONPayloadCodec);
      out.push_back(bytes ? json::parse(*bytes, nullptr, false) : json("unencodable"));
    }
    return out;
  }

  ComponentContext env{"http-v2", "dev"};
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
  Device device;
  std::shared_ptr<C> component;
  Status result = Ok();

 private:
  CancelFunc end_;
  std::unique_ptr<Task> run_;
};

TEST_F(HttpV2Component, DocumentBecomesServicesAndTopics) {
  StartDevice();
  for (const char* service : {"call", "call/get", "call/put", "call/post", "call/patch", "call/delete",
                              "apis/d/status/get", "apis/d/status/post", "apis/d/robots/1/get", "apis/d/robots/2/get",
                              "apis/d/items/{x}/get", "apis/d/probe/head"}) {
    EXPECT_TRUE(component->GetCallableDefinition(service).has_value()) << service;
  }
  // The template itself must be gone once its values are expanded, or a caller could reach a
  // service with an open placeholder.
  EXPECT_FALSE(component->GetCallableDefinition("apis/d/robots/{id}/get").has_value());
  for (const char* topic : {"apis/d/status", "apis/d/robots/1", "apis/d/robots/2", "apis/d/events"}) {
    EXPECT_NE(component->GetSourceDefinition(topic), nullptr) << topic;
  }
  // One path needs a value that no subscription supplies, the other has no GET operation. Both are
  // services all the same.
  for (const char* none : {"apis/d/items/{x}", "apis/d/probe"}) {
    EXPECT_EQ(component->GetSourceDefinition(none), nullptr) << none;
  }
  const auto call = json::parse((*component->GetCallableDefinition("call"))->Schema.RequestSchema);
  EXPECT_EQ(call["$id"], "/dev/call");
  EXPECT_EQ(call["type"], json::array({"object"}));
  EXPECT_TRUE(call["properties"].contains("method"));
  // The service's name already fixes the method here, so its schema does not offer one.
  EXPECT_FALSE(json::parse((*component->GetCallableDefinition("call/get"))->Schema.RequestSchema)["properties"].contains("method"));
  EXPECT_EQ(json::parse((*component->GetCallableDefinition("apis/d/status/get"))->Schema.RequestSchema)["$id"],
            "/dev/apis/d/status/get");
}

TEST_F(HttpV2Component, OperationCallsCarryPathQueryHeadersAndCredentials) {
  StartDevice();
  // The service keeps the placeholder in its name, and the value 7 comes with the payload. The
  // number 3 in the query is sent as the text "3".
  auto rs = Call("apis/d/items/{x}/get",
                 {{"path", {{"x", "7"}}}, {"query", {{"limit", 3}, {"tag", "x y"}}}, {"headers", {{"X-Custom", "c"}}}});
  EXPECT_EQ(Final(rs).Status, types::CallableStatusSuccess) << Final(rs).Msg;
  EXPECT_EQ(Final(rs).Payload, R"({"done":true})");
  // Credential headers come first; a call header of the same name wins.
  rs = Call("apis/d/status/post", {{"body", {{"b", 1}, {"a", "x"}}}, {"headers", {{"authorization", "Basic other"}}}});
  EXPECT_EQ(Final(rs).Status, types::CallableStatusSuccess) << Final(rs).Msg << Final(rs).Payload;
  // A call without "body" still sends one, the JSON text null.
  rs = Call("apis/d/status/post", json::object());
  rs = Call("apis/d/keyed/get", json::object());
  EXPECT_EQ(Final(rs).Status, types::CallableStatusSuccess) << Final(rs).Msg;
  const auto seen = device.Requests();
  // The calls ran one after another, each to its end, so the order of the records is the order of
  // the calls and the indexes below are fixed.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/items/7");
  EXPECT_EQ(seen[0].query, "limit=3&tag=x y");
  EXPECT_EQ(seen[0].custom, "c");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"a":"x","b":1})");
  // The call wrote "authorization" in lower case and still replaced the credential's header, so
  // the names are compared without regard to case.
  EXPECT_EQ(seen[1].authorization, "Basic other");
  EXPECT_EQ(seen[2].body, "null");
  EXPECT_EQ(seen[3].path, "/keyed");
  EXPECT_EQ(seen[3].query, std::string("apikey=") + kToken);
  // No line of the run shows the token.
  for (const auto& line : env.lines->lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
}

// The generic services' request documents as they are published, and the
// texts a request they cannot read is refused with, each member named as the
// decoder meets it; none of them reaches the device.
TEST_F(HttpV2Component, GenericServicesPublishTheirDocumentsAndRefuseWithTheirTexts) {
  StartDevice();
  const std::string draft = R"("$schema":"https://json-schema.org/draft-07/schema#")";
  // Compared as text and not as parsed JSON, so the order of the members and the lack of spaces
  // are fixed too.
  EXPECT_EQ((*component->GetCallableDefinition("call"))->Schema.RequestSchema,
            R"({"$id":"/dev/call",)" + draft +
                R"(,"type":["object"],"properties":{"method":{"type":"string"},"address":{"type":"string"},)"
                R"("headers":{"type":"object"},"body":{"type":"string"}}})");
  for (const char* service : {"call/get", "call/put", "call/post", "call/patch", "call/delete"}) {
    EXPECT_EQ((*component->GetCallableDefinition(service))->Schema.RequestSchema,
              R"({"$id":"/dev/)" + std::string(service) + R"(",)" + draft +
                  R"(,"type":["object"],"properties":{"address":{"type":"string"},"headers":{"type":"object"},)"
                  R"("body":{"type":"string"}}})")
        << service;
  }
  const std::string prefix = "failed to unmarshal request; err: ";
  // An empty payload is read, and refused, as JSON.
  const auto empty = canonical_json::Parse("");
  ASSERT_FALSE(empty);
  // The cases also fix the order in which members are read: address, then method, then headers.
  // {"method":1,"address":true} is refused for its address although the method is written first
  // and is wrong as well. "call/get" checks the type of a method that it will not use.
  struct Case {
    std::string service;
    std::string payload;
    std::string want;  // after the prefix
  } cases[] = {
      {"call/get", "", empty.error().what()},
      {"call", "[1]", "cannot unmarshal array into an object"},
      {"call/get", R"("text")", "cannot unmarshal string into an object"},
      {"call", R"({"address":1})", "cannot unmarshal number into field 'address' of type string"},
      {"call", R"({"method":1,"address":true})", "cannot unmarshal boolean into field 'address' of type string"},
      {"call", R"({"address":"x","method":[],"headers":5})", "cannot unmarshal array into field 'method' of type string"},
      {"call/get", R"({"address":"x","method":false})", "cannot unmarshal boolean into field 'method' of type string"},
      {"call/put", R"({"address":"x","headers":[]})", "cannot unmarshal array into field 'headers' of type object"},
      {"call/put", R"({"address":"x","headers":{"a":"1","b":null}})",
       "cannot unmarshal null into field 'headers.b' of type string"},
      {"call/post", R"({"address":"x","headers":{"a":{}}})",
       "cannot unmarshal object into field 'headers.a' of type string"},
      {"call/patch", R"({"address":"x","body":{}})", "cannot unmarshal object into field 'body' of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.payload);
    const auto rs = Call(c.service, json(c.payload));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].Status, types::CallableStatusFailed);
    EXPECT_EQ(rs[0].Msg, prefix + c.want);
  }
  // Null members read as absent: the method is still missing.
  const auto rs = Call("call", json(R"({"address":null,"method":null,"headers":null,"body":null,"other":1})"));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Msg, "failed to validate request: bad method: ");
  EXPECT_TRUE(device.Requests().empty());
}

// The exact texts an operation's service refuses a request it cannot read
// with, each member named as the decoder meets it; none reaches the device.
TEST_F(HttpV2Component, OperationServicesRefuseUnreadableRequestsWithTheirTexts) {
  StartDevice();
  const auto empty = canonical_json::Parse("");
  ASSERT_FALSE(empty);
  // Here the order is path, headers, query, and the first wrong one is named. "body" may hold any
  // JSON, so {"query":"x","body":{}} is refused for the query.
  struct Case {
    std::string payload;
    std::string want;  // after "failed to unmarshal request; err: "
  } cases[] = {
      {"", empty.error().what()},
      {"[1]", "cannot unmarshal array into an object"},
      {"7", "cannot unmarshal number into an object"},
      {R"({"path":5})", "cannot unmarshal number into field 'path' of type object"},
      {R"({"path":{"id":1}})", "cannot unmarshal number into field 'path.id' of type string"},
      {R"({"path":{"id":null}})", "cannot unmarshal null into field 'path.id' of type string"},
      {R"({"path":{"id":1},"headers":5})", "cannot unmarshal number into field 'path.id' of type string"},
      {R"({"headers":{"a":true}})", "cannot unmarshal boolean into field 'headers.a' of type string"},
      {R"({"headers":[],"query":1})", "cannot unmarshal array into field 'headers' of type object"},
      {R"({"query":"x","body":{}})", "cannot unmarshal string into field 'query' of type object"},
      {R"({"path":null,"headers":null,"query":[1]})", "cannot unmarshal array into field 'query' of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto rs = Call("apis/d/status/get", json(c.payload));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].Status, types::CallableStatusFailed);
    EXPECT_EQ(rs[0].Msg, "failed to unmarshal request; err: " + c.want);
  }
  // An operation whose method cannot be read says so before anything else.
  const auto rs = Call("apis/d/probe/head", json("[1]"));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Msg, "failed to perform API call: couldn't parse API method: unknown HTTP method");
  EXPECT_TRUE(device.Requests().empty());
}

TEST(HttpV2PathValues, AValueFillsItsOneSegmentAndNoOther) {
  const std::string address = "http://d/robots/{id}/arm/{id}";
  // The lone dot in "a.b-c" passes unchanged, while "../admin" has both dots and the slash
  // escaped. In "x?all=1#f" the "=" is escaped along with the rest, because one special character
  // is enough to escape the whole value. The value "{id}" stays as it is: inserted text is not
  // searched for placeholders again, so the replacement ends.
  struct Case {
    std::string value, want;
  } cases[] = {
      {"7", "http://d/robots/7/arm/7"},
      {"a.b-c", "http://d/robots/a.b-c/arm/a.b-c"},
      {"../admin", "http://d/robots/%2E%2E%2Fadmin/arm/%2E%2E%2Fadmin"},
      {"x?all=1#f", "http://d/robots/x%3Fall%3D1%23f/arm/x%3Fall%3D1%23f"},
      {"{id}", "http://d/robots/{id}/arm/{id}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvePathValues(address, {{"id", c.value}}), c.want) << c.value;
  }
  // A value whose name has no placeholder changes nothing, and a placeholder without a value stays
  // in the address.
  EXPECT_EQ(ResolvePathValues(address, {{"other", "1"}}), address);
}

TEST_F(HttpV2Component, RefusedCallsMakeNoRequest) {
  StartDevice();
  struct Case {
    std::string service;
    json payload;
    std::string want;  // the whole text, or its beginning when it ends with ": "
  } cases[] = {
      {"apis/d/items/{x}/get", json::object(), "failed to fully resolve address"},
      {"apis/d/probe/head", json::object(), "failed to perform API call: couldn't parse API method: unknown HTTP method"},
      {"apis/d/status/get", "[1,", "failed to unmarshal request; err: "},
      {"apis/d/status/get", {{"path", {{"id", 1}}}}, "failed to unmarshal request; err: "},
      {"call", {{"address", device.url("/status")}}, "failed to validate request: bad method: "},
      {"call", {{"method", "TRACE"}, {"address", device.url("/status")}}, "failed to validate request: bad method: TRACE"},
      {"call/get", {{"address", device.url("/status")}, {"body", {{"a", 1}}}}, "failed to unmarshal request; err: "},
  };
  for (const auto& c : cases) {
    const auto rs = Call(c.service, c.payload);
    ASSERT_EQ(rs.size(), 1u) << c.service;
    EXPECT_EQ(rs[0].Status, types::CallableStatusFailed) << c.service;
    // "bad method: " with nothing after it is a complete text, since the missing method is empty.
    // The other texts that end this way are beginnings and must be followed by a cause.
    if (c.want.ends_with(": ") && c.want != "failed to validate request: bad method: ") {
      EXPECT_TRUE(rs[0].Msg.starts_with(c.want) && rs[0].Msg.size() > c.want.size()) << rs[0].Msg;
    } else {
      EXPECT_EQ(rs[0].Msg, c.want);
    }
  }
  EXPECT_TRUE(device.Requests().empty());
}

TEST_F(HttpV2Component, GenericCallsAndTheirAnswers) {
  StartDevice();
  // The method is accepted in lower case and reaches the device as GET.
  auto rs = Call("call", {{"method", "get"}, {"address", device.url("/status")}});
  EXPECT_EQ(Final(rs).Payload, R"({"ok":true})");
  // The "method" in the payload has no effect here: the device sees POST, as the service's name
  // says.
  rs = Call("call/post", {{"method", "DELETE"}, {"address", device.url("/any")}, {"body", "raw text"}});
  EXPECT_EQ(Final(rs).Status, types::CallableStatusSuccess) << Final(rs).Msg;
  rs = Call("call/get", {{"address", device.url("/status")}}, "RAW");
  EXPECT_EQ(Final(rs).Payload, R"({"ok":true})");
  rs = Call("call/get", {{"address", device.url("/missing")}});
  EXPECT_EQ(Final(rs).Status, types::CallableStatusFailed);
  EXPECT_EQ(Final(rs).Msg,
            R"(call failed - response body: {"error":"nope"}: request returned bad response: 404 Not Found)");
  // Without a scheme the address is requested over HTTPS, which the plain
  // server does not speak.
  const std::string plain = device.url("/status").substr(std::string("http://").size());
  rs = Call("call/get", {{"address", plain}});
  EXPECT_TRUE(Final(rs).Msg.starts_with("failed to call: ")) << Final(rs).Msg;
  const auto seen = device.Requests();
  // At least four, because the attempt over HTTPS is not something the test counts on either way.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "raw text");
}

TEST_F(HttpV2Component, EventStreamGivesOneResultPerEventThenAnEmptyOne) {
  StartDevice();
  const auto rs = Call("apis/d/events/get", json::object());
  std::vector<std::string> results;
  std::size_t last_progress = 0;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    if (rs[i].Status == types::CallableStatusSuccess) {
      results.push_back(rs[i].Payload);
    } else {
      // Whatever is not a result must be progress; a failed answer anywhere in the stream fails
      // the test with its message.
      EXPECT_EQ(rs[i].Status, types::CallableStatusProgress) << rs[i].Msg;
      last_progress = i;
    }
  }
  // "test" is valid base64: its data is the three bytes it stands for.
  EXPECT_EQ(results, (std::vector<std::string>{"[1,2]", "hello", std::string("\xb5\xeb\x2d", 3), ""}));
  // Progress may come between results but not as the last answer, which belongs to the empty
  // result. Zero stands for no progress, or progress in first place.
  EXPECT_TRUE(last_progress == 0 || last_progress < rs.size() - 1);
}

// The device sends 64 KiB blocks without end, so the cap is reached after 1024 of them and the
// client has to be the one that stops.
TEST_F(HttpV2Component, EndlessBodyFailsAtTheCap) {
  StartDevice();
  const auto rs = Call("apis/d/endless/get", json::object());
  EXPECT_EQ(Final(rs).Status, types::CallableStatusFailed);
  EXPECT_EQ(Final(rs).Msg, "failed to call: failed to read response body: body larger than 64 MiB");
}

class HttpV2Polling : public HttpV2Component {
 protected:
  // Moves the clock by d once a wait falls due then.
  void Advance(std::chrono::nanoseconds d) {
    // Moving the clock before the wait is armed would let the test run past it. The wait must fall
    // due no later than the time the clock is about to reach.
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + std::chrono::duration_cast<core::SteadyClock::duration>(d)));
    clock.Advance(d);
  }
  // In place before a test body calls Start(), so the tickers of the pollers are made on this
  // clock and no interval passes in real time.
  core::ScopedManualClock clock;
};

TEST_F(HttpV2Polling, SubscriptionsShareAPollerPerKey) {
  // The device server's pool threads carry the program's name and come and
  // go on their own; every other thread counts.
  const tarvo::testing::ThreadFilter counted = [](std::string_view name) { return name != "tarvo_kind_http"; };
  // Taken before the component runs but after the fixture has built the device, so the server
  // belongs to the baseline.
  const auto baseline = tarvo::testing::ProcessResources::Now(counted);
  StartDevice();
  const tarvo::testing::ThreadFilter pollers = [](std::string_view name) { return name == "http-v2-poll"; };
  EXPECT_EQ(tarvo::testing::ThreadsNamed(pollers), 0u);  // nothing subscribed, no poller thread
  ASSERT_TRUE(component->Subscribe("apis/d/status?int=500ms&limit=1"));
  // 500ms and 0.5s are the same interval and "limit" is not part of the key, so this joins the
  // first poller. The requests keep the first subscription's address, which is why limit=1 is
  // expected below.
  ASSERT_TRUE(component->Subscribe("apis/d/status?int=0.5s&limit=2"));
  EXPECT_EQ(component->Pollers(), 1u);
  EXPECT_TRUE(Eventually([&] { return tarvo::testing::ThreadsNamed(pollers) == 1; }));
  // The first request one interval after the start, then one per interval.
  Advance(500ms);
  // The message of a request is made at the clock's time when it is
  // answered: the next move waits for it.
  ASSERT_TRUE(Eventually([&] { return device.Count("/status") == 1 && Published().size() == 1; }));
  Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return device.Count("/status") == 2; }));
  EXPECT_EQ(device.Requests()[0].query, "limit=1");
  ASSERT_TRUE(Eventually([&] { return Published().size() == 2; }));
  EXPECT_EQ(Published()[0], json::parse(R"({"ok":true})"));

  ASSERT_TRUE(component->Subscribe("apis/d/status?int=1s"));
  EXPECT_EQ(component->Pollers(), 2u);
  component->Unsubscribe("apis/d/status?int=500ms&limit=1");
  // One of the two subscribers is left on the shared poller, so it stays beside the one for 1s.
  EXPECT_EQ(component->Pollers(), 2u);
  component->Unsubscribe("apis/d/status?int=0.5s&limit=2");
  component->Unsubscribe("apis/d/status?int=1s");
  // The repeat finds no subscription and must end as one log line, without touching the count.
  component->Unsubscribe("apis/d/status?int=1s");
  EXPECT_EQ(component->Pollers(), 0u);
  EXPECT_EQ(env.LinesWith("can't unsubscribe; not subscribed").size(), 1u);
  EXPECT_FALSE(component->Subscribe("apis/d/nothing"));
  const auto refused = component->Subscribe("apis/d/status?int=0s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "can't subscribe: invalid interval format 0s: interval must be positive");
  // A stopped component leaves no poller, connection or descriptor.
  ASSERT_TRUE(component->Subscribe("apis/d/status?int=2s"));
  Stop();
  EXPECT_TRUE(result) << result.error().what();
  component.reset();
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, 20s, {}, counted));
}

TEST_F(HttpV2Polling, FailuresWarnOnceThenTrace) {
  StartDevice();
  // The two fail at different stages: "/status" answers with JSON where an event stream was
  // demanded, and "/missing" answers properly but with a 404. Each has its own log text.
  ASSERT_TRUE(component->Subscribe("apis/d/status?int=1s&stream=sse"));
  ASSERT_TRUE(component->Subscribe("apis/d/missing?int=1s"));
  for (int i = 1; i <= 3; ++i) {
    // Both pollers share the interval and fall due together, so one move gives one more line of
    // each text. Waiting for exactly i lines keeps the next move from overtaking a request.
    Advance(1s);
    ASSERT_TRUE(Eventually([&] {
      return env.LinesWith("failed to call endpoint for topic").size() == static_cast<std::size_t>(i) &&
             env.LinesWith("called endpoint for topic unsuccessfully").size() == static_cast<std::size_t>(i);
    })) << i;
  }
  for (const char* msg : {"failed to call endpoint for topic", "called endpoint for topic unsuccessfully"}) {
    const auto lines = env.LinesWith(msg);
    EXPECT_EQ(lines[0]["level"], "warn") << msg;
    EXPECT_EQ(lines[1]["level"], "trace") << msg;
    EXPECT_EQ(lines[2]["level"], "trace") << msg;
  }
  const auto sse = env.LinesWith("failed to call endpoint for topic")[0];
  EXPECT_NE(sse.value("err", "").find("response is not a server-sent events stream"), std::string::npos)
      << sse.dump();
  EXPECT_EQ(env.LinesWith("called endpoint for topic unsuccessfully")[0].value("err", ""),
            "request returned bad response: 404 Not Found");
  // Neither a failed request nor a 404 with a JSON body may reach subscribers as data.
  EXPECT_TRUE(Published().empty());
}

TEST_F(HttpV2Polling, ABrokenStreamEndsItsRequestAndThePollerGoesOn) {
  StartDevice();
  struct Case {
    std::string path, error;
  } cases[] = {
      {"longline", "error reading SSE stream"},
      {"noboundary", "multipart/x-mixed-replace response missing boundary parameter"},
      {"garbage", "error reading fMP4 box from stream"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(component->Subscribe("apis/d/" + c.path + "?int=1s"));
  }
  // The second round is the point: each poller must still be there to ask again after its stream
  // broke. The exact count also rules out a retry between ticks.
  for (std::size_t tick = 1; tick <= 2; ++tick) {
    Advance(1s);
    for (const auto& c : cases) {
      ASSERT_TRUE(Eventually([&] { return device.Count("/" + c.path) == tick; })) << c.path << " " << tick;
    }
  }
  // Three paths failing in two rounds make six lines; the loop below checks that each path has two
  // of them with its own cause.
  ASSERT_TRUE(Eventually([&] { return env.LinesWith("failed to call endpoint for topic").size() == 6; }));
  for (const auto& c : cases) {
    std::size_t seen = 0;
    for (const auto& line : env.LinesWith("failed to call endpoint for topic")) {
      if (line.value("path", "") == c.path) {
        ++seen;
        EXPECT_NE(line.value("err", "").find(c.error), std::string::npos) << line.dump();
      }
    }
    EXPECT_EQ(seen, 2u) << c.path;
  }
  EXPECT_TRUE(Published().empty());
}

TEST_F(HttpV2Component, ARecursiveSchemaStillLoadsAndRuns) {
  json doc = Document(device);
  // "next" refers back to Node itself, so replacing every reference by its schema would never end.
  doc["components"]["schemas"]["Node"] = {
      {"type", "object"}, {"properties", {{"next", {{"$ref", "#/components/schemas/Node"}}}}}};
  // Replaces the plain POST operation and uses the schema for the request and the response, so
  // both sides meet the recursion.
  doc["paths"]["/status"]["post"] = {
      {"requestBody", {{"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Node"}}}}}}}}},
      {"responses", {{"200", {{"description", "ok"}, {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Node"}}}}}}}}}}}};
  Start({{"name", "dev"}, {"apis", {{"d", {{"spec", doc}}}}}});
  // Waits for the last path to be registered, as StartDevice() does; that helper cannot be used
  // because it builds its own document.
  ASSERT_TRUE(Eventually([&] { return component->GetSourceDefinition("apis/d/endless") != nullptr; }));
  const auto rs = Call("apis/d/status/post", {{"body", {{"next", nullptr}}}});
  EXPECT_EQ(Final(rs).Status, types::CallableStatusSuccess) << Final(rs).Msg;
  // A null inside the body is kept and sent, unlike a missing body, which becomes null as a whole.
  EXPECT_EQ(device.Requests().at(0).body, R"({"next":null})");
}

TEST_F(HttpV2Polling, StreamsBecomeOneMessagePerEventAndPart) {
  StartDevice();
  // Without "int" the subscribers take every message; the pollers ask
  // every second.
  ASSERT_TRUE(component->Subscribe("apis/d/events"));
  ASSERT_TRUE(component->Subscribe("apis/d/jpeg"));
  Advance(1s);
  // Three events and two parts come from one request to each path.
  ASSERT_TRUE(Eventually([&] { return Published().size() == 5; }));
  // The two pollers publish from their own threads, so their messages can mix in any order. Sorted
  // by endpoint, each stream's own order can be checked.
  std::vector<json> events, parts;
  for (const auto& m : router->Messages()) {
    auto bytes = m->Payload()->Bytes(types::JSONPayloadCodec);
    ASSERT_TRUE(bytes);
    const bool is_event = m->Endpoints().at(0).find("events") != std::string::npos;
    (is_event ? events : parts).push_back(json::parse(*bytes));
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], json::parse("[1,2]"));
  // The quotes are part of the value: the payload is a JSON string that holds "hello" with its
  // quotation marks, whereas the operation's service returns the bare word.
  EXPECT_EQ(events[1], "\"hello\"");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "/9hvbmU=");  // base64 of the part's bytes
  EXPECT_EQ(parts[1], "/9h0d28=");
}

}  // namespace
}  // namespace tarvo::kinds::http_v2
