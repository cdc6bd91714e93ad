/*
 * Each function here builds a closure that owns what it needs and stands in for the handler it
 * wraps. On a request the outermost closure runs first; it either answers by itself, as for a
 * refused method or a preflight, or calls the next handler and may act again once that returns. A
 * controller's failure reaches the client as plain text through WritePlainError. The closures keep
 * nothing that changes from one request to the next, and Cors relies on the matching helpers in
 * the unnamed namespace.
 */
#include "internal/components/int/mediabridge/middleware.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/clock.h"
#include "corelib/strings/strings.h"

namespace tarvo::kinds::mediabridge {

void WritePlainError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

Handler ErrorHandler(Controller controller) {
  return [controller = std::move(controller)](const httplib::Request& req, httplib::Response& res) {
    // An empty optional means the controller has written its own response, which is then left as
    // it is.
    if (auto failed = controller(req, res)) {
      WritePlainError(res, failed->StatusCode, failed->Status);
    }
  };
}

Middleware MethodFilter(std::string method) {
  return [method = std::move(method)](Handler next) -> Handler {
    // The method is copied, not moved, because one Middleware may wrap several handlers and each
    // of them needs its own.
    return [method, next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
      if (req.method != method) {
        WritePlainError(res, 405, "Method Not Allowed");
        return;
      }
      next(req, res);
    };
  };
}

Handler RequestLogger::WithLogging(Handler next) const {
  // The logger is copied into the closure, so the handler may outlive the RequestLogger that made
  // it.
  return [log = logger_, next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
    // The target as the request line gave it: path and query.
    const std::string uri = req.target.empty() ? req.path : req.target;
    log.trace("handle request", {{"uri", uri}, {"method", req.method}});
    const auto start = core::SteadyClock::now();
    next(req, res);
    const std::int64_t duration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(core::SteadyClock::now() - start).count();
    log.trace("request complete", {{"uri", uri}, {"method", req.method}, {"duration", duration}});
  };
}

namespace {

std::string Lower(std::string_view text) { return strings::ToLower(text); }

std::string Upper(std::string_view text) { return strings::ToUpper(text); }

std::string_view Trim(std::string_view text) { return strings::Trim(text, strings::kSpaceAndTab); }

const std::vector<std::string> kAllowedHeaders = {"origin", "accept", "content-type", "x-requested-with",
                                                  "authorization"};

// Folds case, so "post" passes here while MethodFilter would refuse it. "PUT" and "OPTIONS" fail.
bool MethodAllowed(std::string_view method) {
  const std::string upper = Upper(method);
  return upper == "GET" || upper == "POST" || upper == "HEAD";
}

// Walks the comma-separated list and fails at the first name that is not in kAllowedHeaders. For
// "Accept, X-Foo" the parts are "Accept", which passes once lowered, and "X-Foo", which ends the
// walk with false. Empty parts are skipped: after "accept," start is 7, equal to the size, where
// substr still gives an empty view. An empty list passes.
bool HeadersAllowed(std::string_view requested) {
  std::size_t start = 0;
  while (start <= requested.size()) {
    const std::size_t comma = requested.find(',', start);
    const std::string_view part =
        Trim(requested.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty() &&
        std::find(kAllowedHeaders.begin(), kAllowedHeaders.end(), Lower(part)) == kAllowedHeaders.end()) {
      return false;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return true;
}

class OriginRule {
 public:
  // Only the first star is a wildcard: "a*b*c" gives the prefix "a" and the suffix "b*c", whose
  // star is then matched literally.
  explicit OriginRule(std::string_view allowed) {
    const std::string lower = Lower(allowed);
    if (lower == "*") {
      any_ = true;
    } else if (const auto star = lower.find('*'); star != std::string::npos) {
      wildcard_ = true;
      prefix_ = lower.substr(0, star);
      suffix_ = lower.substr(star + 1);
    } else {
      exact_ = lower;
    }
  }
  bool any() const { return any_; }
  bool Allows(std::string_view origin) const {
    if (any_) {
      return true;
    }
    const std::string lower = Lower(origin);
    if (wildcard_) {
      // The size check keeps prefix and suffix from sharing characters: with "ab*bc", the origin
      // "abc" starts and ends rightly but has 3 characters where 4 are needed.
      return lower.size() >= prefix_.size() + suffix_.size() && lower.starts_with(prefix_) && lower.ends_with(suffix_);
    }
    return lower == exact_;
  }

 private:
  bool any_ = false;
  bool wildcard_ = false;
  std::string prefix_;
  std::string suffix_;
  std::string exact_;
};

}  // namespace

Middleware Cors(CorsOptions options) {
  return [options = std::move(options)](Handler next) -> Handler {
    // The rule is parsed once for each wrapped handler, not for each request.
    return [rule = OriginRule(options.AllowedOrigin), max_age = options.MaxAge, next = std::move(next)](
               const httplib::Request& req, httplib::Response& res) {
      const std::string origin = req.get_header_value("Origin");
      const std::string allow_origin = rule.any() ? std::string("*") : origin;
      if (req.method == "OPTIONS" && !req.get_header_value("Access-Control-Request-Method").empty()) {
        const std::string method = req.get_header_value("Access-Control-Request-Method");
        const std::string headers = req.get_header_value("Access-Control-Request-Headers");
        // set_header adds a line instead of replacing one, so the answer carries all three "Vary"
        // values.
        res.set_header("Vary", "Origin");
        res.set_header("Vary", "Access-Control-Request-Method");
        res.set_header("Vary", "Access-Control-Request-Headers");
        res.status = 204;
        // A refused preflight still gets 204; the missing allow headers are what tell the browser
        // no.
        if (origin.empty() || !rule.Allows(origin) || !MethodAllowed(method) || !HeadersAllowed(headers)) {
          return;
        }
        res.set_header("Access-Control-Allow-Origin", allow_origin);
        res.set_header("Access-Control-Allow-Methods", Upper(method));
        if (!Trim(headers).empty()) {
          res.set_header("Access-Control-Allow-Headers", headers);
        }
        if (max_age > 0) {
          res.set_header("Access-Control-Max-Age", std::to_string(max_age));
        }
        return;
      }
      // Sent for refused origins too, so that a cache keeps the answers for different origins
      // apart.
      res.set_header("Vary", "Origin");
      // A request that fails this test still reaches the inner handler; it only lacks the header
      // without which a browser withholds the answer from the page.
      if (!origin.empty() && rule.Allows(origin) && MethodAllowed(req.method)) {
        res.set_header("Access-Control-Allow-Origin", allow_origin);
      }
      next(req, res);
    };
  };
}

}  // namespace tarvo::kinds::mediabridge
