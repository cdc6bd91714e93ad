#include "testing/kinds/echo/settings.h"

#include <nlohmann/json.hpp>

#include "corelib/duration/duration.h"

namespace tarvo::kinds::echo {
namespace {

void Invalid(const logging::Logger& log, const char* key, const nlohmann::json& value) {
  log.warn("invalid setting, using its default", {{"setting", key}, {"value", value.dump()}});
}

}  // namespace

Settings ReadSettings(const nlohmann::json& settings, const logging::Logger& log) {
  Settings read;
  if (!settings.is_object()) {
    return read;
  }
  if (auto prefix = settings.find("prefix"); prefix != settings.end()) {
    if (prefix->is_string()) {
      read.prefix = prefix->get<std::string>();
    } else {
      Invalid(log, "prefix", *prefix);
    }
  }
  if (auto interval = settings.find("interval"); interval != settings.end()) {
    auto parsed = interval->is_string() ? duration::Parse(interval->get<std::string>())
                                        : Result<std::chrono::nanoseconds>(Fail("not a duration text"));
    if (!parsed) {
      Invalid(log, "interval", *interval);
    } else if (parsed->count() > 0) {
      read.interval = *parsed;
    }
  }
  return read;
}

}  // namespace tarvo::kinds::echo
