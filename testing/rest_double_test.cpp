/*
 * Drives a RestDouble through a real httplib client on the loopback port that the double chose.
 * The fixture starts a fresh double for each test, so routes and recorded requests do not leak
 * from one test to the next. A test first registers its handlers, then sends requests, and last
 * compares the client's answers and the double's own record. Between them the tests cover route
 * precedence, recording, a handler that throws, and stopping while a client keeps its connection.
 */
#include "testing/rest_double.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <httplib.h>

#include "testing/support/temp_dir.h"

namespace tarvo::testing {
namespace {


class RestDoubleTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests may use rest_ without a null
  // check.
  void SetUp() override {
    auto started = RestDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    rest_ = std::move(*started);
  }

  // The handler owns its text and copies it into each response, so one route can answer many times
  // with the same body.
  static HttpHandler Answer(std::string body) {
    return [body = std::move(body)](const HttpRequest&) {
      HttpResponse response;
      response.body = body;
      return response;
    };
  }

  std::unique_ptr<RestDouble> rest_;
};

TEST_F(RestDoubleTest, RoutesByMethodAndPath) {
  rest_->Handle("GET", "/time", Answer("old"));
  rest_->Handle("GET", "/time", Answer("time"));  // replaces the first
  rest_->Handle("GET", "/projects/*", Answer("projects"));
  rest_->Handle("GET", "/projects/p-1/robots*", Answer("robots"));
  rest_->Handle("POST", "/projects/robots/token/refresh", Answer("refresh"));

  httplib::Client client("127.0.0.1", rest_->port());
  // A null body means that only the status is compared. "/timer" shows that the exact route
  // "/time" does not act as a prefix, and POST "/time" that a path routed for GET stays unrouted
  // for other methods.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/time", 200, "time"},
      {"GET", "/projects/p-1/robots", 200, "robots"},
      {"GET", "/projects/p-1/robots/rover-1", 200, "robots"},
      {"GET", "/projects/p-2", 200, "projects"},
      {"POST", "/projects/robots/token/refresh", 200, "refresh"},
      {"POST", "/time", 404, nullptr},
      {"GET", "/timer", 404, nullptr},
      {"GET", "/", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto result = std::string(c.method) == "GET" ? client.Get(c.path) : client.Post(c.path, "", "text/plain");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(result->body, c.body);
    }
  }
  EXPECT_EQ(rest_->Requests().size(), std::size(cases));  // unrouted requests are recorded too
}

TEST_F(RestDoubleTest, RecordsRequests) {
  rest_->Handle("POST", "/projects/p-1/robots", [](const HttpRequest& request) {
    HttpResponse response;
    response.status = 201;
    response.body = request.body;
    response.headers.emplace("X-Robot", "rover-1");
    return response;
  });
  httplib::Client client("127.0.0.1", rest_->port());
  const auto result = client.Post("/projects/p-1/robots?dry=1&tag=a&tag=b", {{"Authorization", "Bearer pat-1"}},
                                  R"({"callsign":"rover-1"})", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, R"({"callsign":"rover-1"})");
  EXPECT_EQ(result->get_header_value("X-Robot"), "rover-1");
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");

  ASSERT_TRUE(rest_->WaitForRequests(1, kTestWait));
  const HttpRequest request = rest_->Requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/projects/p-1/robots");
  EXPECT_EQ(request.Query("dry"), "1");
  // Both tag values survive because the query is a multimap; a plain map would keep one.
  EXPECT_EQ(request.query.count("tag"), 2u);
  EXPECT_EQ(request.Header("authorization"), "Bearer pat-1");
  EXPECT_EQ(request.Header("AUTHORIZATION"), "Bearer pat-1");
  EXPECT_EQ(request.Header("content-type"), "application/json");
  EXPECT_EQ(request.Header("x-missing"), std::nullopt);
  EXPECT_EQ(request.body, R"({"callsign":"rover-1"})");
}

TEST_F(RestDoubleTest, ThrowingHandlerAnswers500) {
  // The return type has to be spelled out: a body that only throws would deduce void, which does
  // not convert to HttpHandler.
  rest_->Handle("GET", "/time", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("broken clock"); });
  httplib::Client client("127.0.0.1", rest_->port());
  const auto result = client.Get("/time");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  EXPECT_EQ(result->body, "broken clock");
}

TEST_F(RestDoubleTest, StopsWithAConnectionHeldOpen) {
  rest_->Handle("GET", "/time", Answer("{}"));
  httplib::Client client("127.0.0.1", rest_->port());
  // Keep-alive leaves the connection open after the first answer, so Stop meets a client that
  // still holds one.
  client.set_keep_alive(true);
  ASSERT_TRUE(client.Get("/time"));

  rest_->Stop();
  EXPECT_FALSE(client.Get("/time"));
  // Still one: the request after Stop failed on the client's side and never reached the record.
  EXPECT_EQ(rest_->Requests().size(), 1u);
  rest_->Stop();  // again: nothing happens
}

}  // namespace
}  // namespace tarvo::testing
