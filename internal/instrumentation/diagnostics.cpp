#include "internal/instrumentation/diagnostics.h"

#include <chrono>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"

namespace tarvo::instrumentation {
namespace {

std::string Json(const nlohmann::json& value, const canonical_json::Options& options = {}) {
  auto text = canonical_json::Encode(value, options);
  return text ? *text : canonical_json::LenientDump(value);
}

class DefaultDiagnostics final : public Diagnostics {
 public:
  void PublishInstrumentation(const EndpointPtr& endpoint, const Value& value) override {
    const core::WriterLock lock(valuesLock_);
    values_[endpoint->Topic()] = {time::Now(), value};
  }

  void ServeHTTP(diagnostics::Response& response, const diagnostics::Request& request) override {
    if (request.method != "GET") {
      response.status = 405;
      response.SetHeader("Content-Type", "application/json");
      response.body = "{\"error\":\"Only GET is supported.\"}\n";
      return;
    }
    const bool raw = request.path == "/instrumentation/raw";
    std::string body = raw ? "[" : "[\n";
    bool first = true;
    {
      const core::ReaderLock lock(valuesLock_);
      const auto now = time::Now();
      for (const auto& [topic, entry] : values_) {  // the map keeps topics in byte order
        const auto last_sent = std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.first).count();
        if (raw) {
          body += fmt::format("{}{{\"topic\":{},\"value\":{},\"last_sent\":{}}}", first ? "" : ",", Json(topic),
                              Json(entry.second), last_sent);
        } else {
          std::string value = Json(entry.second, canonical_json::Options::Indented("\t"));
          for (std::size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 3)) {
            value.insert(at + 1, "\t\t");
          }
          body += fmt::format("{}\t{{\n\t\t\"topic\": {},\n\t\t\"value\": {},\n\t\t\"last_sent\": {}\n\t}}",
                              first ? "" : ",\n", Json(topic), value, last_sent);
        }
        first = false;
      }
    }
    if (first) {
      body = "[]\n";
    } else {
      body += raw ? "]\n" : "\n]\n";
    }
    response.status = 200;
    response.SetHeader("Content-Type", raw ? "application/json" : "text/plain");
    response.body = std::move(body);
  }

 private:
  core::SharedMutex valuesLock_;
  std::map<std::string, std::pair<time::TimePoint, Value>> values_ TARVO_GUARDED_BY(valuesLock_);
};

}  // namespace

std::shared_ptr<Diagnostics> NewDiagnostics() { return std::make_shared<DefaultDiagnostics>(); }

diagnostics::Handler DiagnosticsHandler(std::shared_ptr<Diagnostics> page) {
  return [page = std::move(page)](diagnostics::Mux& mux) {
    mux.HandlerWithDescription("/instrumentation/", "Agent Instrumentation", page);
  };
}

}  // namespace tarvo::instrumentation
