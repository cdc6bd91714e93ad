// The device endpoints the "http" tests serve on a loopback server: text,
// an image, a 404, a slow answer and chains of redirects.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "internal/shared/http/test_server.h"

namespace tarvo::kinds::http::testutil {

// The first bytes of a PNG file; its base64 text is "iVBORw0KGgoAAQ==".
inline const std::string kPng("\x89PNG\r\n\x1a\n\x00\x01", 10);

// "/text" hi, "/png" kPng, "/missing" a 404 with "Not found", "/slow" an
// answer after 2 s, "/hop/<n>" n redirects before {"end":true}.
inline void AddDeviceRoutes(httplib::Server& s) {
  s.Get("/text", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  s.Get("/png", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPng, "image/png"); });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Not found", "text/plain");
  });
  s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    res.set_content("late", "text/plain");
  });
  s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content(R"({"end":true})", "application/json");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1));
    }
  });
}

}  // namespace tarvo::kinds::http::testutil
