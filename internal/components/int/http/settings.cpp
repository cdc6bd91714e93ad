#include "internal/components/int/http/settings.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/float_text.h"
#include "internal/shared/settings/settings.h"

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

// One source's members as the settings give them.
struct SourceSettings {
  std::string response;
  std::string address;
  std::string method;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds interval{0};
  bool skipVerifyTLS = false;
};

// The refusal of a member of the wrong type: "source '<name>' property
// should be <what>"; for a number, the reader's own reason.
std::string ShouldBe(const std::string& name, const char* what) {
  return "source '" + name + "' property should be " + what;
}

// Every member refuses a value of the wrong type, null included; the first
// refusal, in the order the members are declared, is the source's error.
// Nothing is logged: the error is the kind's only word on it.
const settings::Spec<SourceSettings>& SourceSpec() {
  using S = SourceSettings;
  static const auto spec =
      settings::Spec<S>(
          settings::String("response", &S::response).Default("").NullIsAValue().OnMissing(settings::Policy::kSilent)
              .OnInvalid(settings::Policy::kRequired).Unlogged(),
          settings::String("address", &S::address).NullIsAValue().Required().Unlogged(),
          settings::String("method", &S::method).Default("GET").NullIsAValue()
              .OnMissing(settings::Policy::kSilent).OnInvalid(settings::Policy::kRequired).Unlogged(),
          settings::String("body", &S::body).Default("").NullIsAValue().OnMissing(settings::Policy::kSilent)
              .OnInvalid(settings::Policy::kRequired).Unlogged(),
          settings::Value<S, std::vector<std::pair<std::string, std::string>>>(
              "headers", &S::headers,
              [](const nlohmann::json& v, std::vector<std::pair<std::string, std::string>>& out)
                  -> std::optional<std::string> {
                if (!v.is_object()) {
                  return ShouldBe("headers", "an object");
                }
                for (const auto& [key, value] : v.items()) {
                  out.emplace_back(key, HeaderValueText(value));
                }
                return std::nullopt;
              })
              .NullIsAValue().OnMissing(settings::Policy::kSilent).OnInvalid(settings::Policy::kRequired).Unlogged(),
          settings::Value<S, std::chrono::milliseconds>(
              "timeout", &S::timeout,
              [](const nlohmann::json& v, std::chrono::milliseconds& out) -> std::optional<std::string> {
                if (!v.is_number()) {
                  return ShouldBe("timeout", "a uint");
                }
                out = Milliseconds(v);
                return std::nullopt;
              })
              .Default(kDefaultTimeout).NullIsAValue().OnMissing(settings::Policy::kSilent)
              .OnInvalid(settings::Policy::kRequired).Unlogged(),
          settings::Value<S, std::chrono::milliseconds>(
              "interval", &S::interval,
              [](const nlohmann::json& v, std::chrono::milliseconds& out) -> std::optional<std::string> {
                if (!v.is_number()) {
                  return ShouldBe("interval", "a uint");
                }
                // A ticker needs a positive period.
                out = Milliseconds(v);
                if (out < std::chrono::milliseconds(1)) {
                  return ShouldBe("interval", "at least 1 millisecond");
                }
                return std::nullopt;
              })
              .NullIsAValue().Required().Unlogged(),
          settings::Bool("skipVerifyTLS", &S::skipVerifyTLS).Default(false).NullIsAValue()
              .OnMissing(settings::Policy::kSilent).OnInvalid(settings::Policy::kRequired).Unlogged())
          .FailWith([](const std::vector<settings::Problem>& problems) {
            for (const settings::Problem& p : problems) {
              if (p.policy != settings::Policy::kRequired) {
                continue;
              }
              if (p.missing) {
                return Error("source config missing property '" + p.path + "'");
              }
              if (p.path == "headers" || p.path == "timeout" || p.path == "interval") {
                return Error(p.reason);
              }
              return Error(ShouldBe(p.path, p.path == "skipVerifyTLS" ? "a boolean" : "string"));
            }
            return Error("failed to read source settings");
          });
  return spec;
}

Result<Source> ReadSource(const std::string& name, const nlohmann::json& v, const logging::Logger& log) {
  if (!v.is_object()) {
    return Fail(Error("sources contents should be objects"));
  }
  const settings::Spec<SourceSettings>& spec = SourceSpec();
  // Onto the defaults: members no setting names are passed over quietly.
  auto decoded = spec.DecodeOnto(v, spec.Defaults(), log);
  if (auto failed = spec.Failure(decoded.problems); !failed) {
    return Fail(std::move(failed.error()));
  }
  SourceSettings& read = decoded.value;
  Source s;
  s.Name = name;
  s.Response = std::move(read.response);
  s.Interval = read.interval;
  s.Req.Address = std::move(read.address);
  s.Req.Method = std::move(read.method);
  s.Req.Body = std::move(read.body);
  s.Req.Headers = std::move(read.headers);
  s.Req.Timeout = read.timeout;
  s.Req.SkipVerifyTLS = read.skipVerifyTLS;
  if (s.Req.SkipVerifyTLS) {
    log.warn("skipping TLS certificate verification", {{"source", name}, {"address", s.Req.Address}});
  }
  return s;
}

// The kind's own members: the instance name, and the sources, which
// ReadSources takes apart one by one so that a failure keeps those before it.
struct KindSettings {
  std::string name;
  nlohmann::json sources;
};

const settings::Spec<KindSettings>& KindSpec() {
  static const settings::Spec<KindSettings> spec{
      settings::InstanceName(&KindSettings::name).Unlogged(),
      settings::Json("sources", &KindSettings::sources).NullIsAValue().OnMissing(settings::Policy::kSilent).Unlogged()};
  return spec;
}

}  // namespace

std::string ReadInstanceName(const nlohmann::json& settings) {
  return settings.is_object() ? KindSpec().DecodeOnto(settings, KindSettings{}).value.name : std::string();
}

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
  const auto decoded = KindSpec().DecodeOnto(settings, KindSettings{}, log);
  if (!decoded.given("sources")) {
    return Ok();
  }
  const nlohmann::json& given = decoded.value.sources;
  if (!given.is_object()) {
    return Fail(Error("sources should be an object"));
  }
  for (const auto& [name, value] : given.items()) {
    auto source = ReadSource(name, value, log);
    if (!source) {
      return Fail(std::move(source.error()));
    }
    sources.insert_or_assign(name, std::move(*source));
  }
  return Ok();
}

}  // namespace tarvo::kinds::http
