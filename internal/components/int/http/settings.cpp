#include "internal/components/int/http/settings.h"

#include <cmath>
#include <cstdint>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/float_text.h"

namespace tarvo::kinds::http {

namespace {

// A number of milliseconds as the settings give it: a fraction dropped, a
// negative number zero, and no more than a duration can hold.
std::chrono::milliseconds Milliseconds(const nlohmann::json& value) {
  constexpr double kMax = 9.0e15;  // well inside the nanoseconds of a duration
  const double d = value.get<double>();
  if (!(d > 0)) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(d < kMax ? d : kMax)));
}

Result<Source> ReadSource(const std::string& name, const nlohmann::json& v, const logging::Logger& log) {
  if (!v.is_object()) {
    return Fail(Error("sources contents should be objects"));
  }
  Source s;
  s.Name = name;
  if (const auto it = v.find("response"); it != v.end()) {
    if (!it->is_string()) {
      return Fail(Error("source 'response' property should be string"));
    }
    s.Response = it->get<std::string>();
  }
  const auto address = v.find("address");
  if (address == v.end()) {
    return Fail(Error("source config missing property 'address'"));
  }
  if (!address->is_string()) {
    return Fail(Error("source 'address' property should be string"));
  }
  s.Req.Address = address->get<std::string>();
  if (const auto it = v.find("method"); it != v.end()) {
    if (!it->is_string()) {
      return Fail(Error("source 'method' property should be string"));
    }
    s.Req.Method = it->get<std::string>();
  }
  if (const auto it = v.find("body"); it != v.end()) {
    if (!it->is_string()) {
      return Fail(Error("source 'body' property should be string"));
    }
    s.Req.Body = it->get<std::string>();
  }
  if (const auto it = v.find("headers"); it != v.end()) {
    if (!it->is_object()) {
      return Fail(Error("source 'headers' property should be an object"));
    }
    for (const auto& [key, value] : it->items()) {
      s.Req.Headers.emplace_back(key, HeaderValueText(value));
    }
  }
  s.Req.Timeout = kDefaultTimeout;
  if (const auto it = v.find("timeout"); it != v.end()) {
    if (!it->is_number()) {
      return Fail(Error("source 'timeout' property should be a uint"));
    }
    s.Req.Timeout = Milliseconds(*it);
  }
  const auto interval = v.find("interval");
  if (interval == v.end()) {
    return Fail(Error("source config missing property 'interval'"));
  }
  if (!interval->is_number()) {
    return Fail(Error("source 'interval' property should be a uint"));
  }
  // A ticker needs a positive period.
  s.Interval = Milliseconds(*interval);
  if (s.Interval < std::chrono::milliseconds(1)) {
    return Fail(Error("source 'interval' property should be at least 1 millisecond"));
  }
  if (const auto it = v.find("skipVerifyTLS"); it != v.end()) {
    if (!it->is_boolean()) {
      return Fail(Error("source 'skipVerifyTLS' property should be a boolean"));
    }
    s.Req.SkipVerifyTLS = it->get<bool>();
    if (s.Req.SkipVerifyTLS) {
      log.warn("skipping TLS certificate verification", {{"source", name}, {"address", s.Req.Address}});
    }
  }
  return s;
}

}  // namespace

std::string HeaderValueText(const nlohmann::json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_number()) {
    return strings::GeneralNumberText(value.get<double>());
  }
  if (value.is_boolean()) {
    return value.get<bool>() ? "true" : "false";
  }
  if (value.is_null()) {
    return "";
  }
  return canonical_json::LenientDump(value);
}

Status ReadSources(const nlohmann::json& settings, std::map<std::string, Source>& sources,
                   const logging::Logger& log) {
  if (!settings.is_object()) {
    return Ok();
  }
  const auto it = settings.find("sources");
  if (it == settings.end()) {
    return Ok();
  }
  if (!it->is_object()) {
    return Fail(Error("sources should be an object"));
  }
  for (const auto& [name, value] : it->items()) {
    auto source = ReadSource(name, value, log);
    if (!source) {
      return Fail(std::move(source.error()));
    }
    sources.insert_or_assign(name, std::move(*source));
  }
  return Ok();
}

}  // namespace tarvo::kinds::http
