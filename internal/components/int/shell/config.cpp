#include "internal/components/int/shell/config.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"
#include "corelib/duration/duration.h"
#include "internal/shared/process/words.h"

namespace tarvo::kinds::shell {

using nlohmann::json;

shellConfig defaultShellConfig() { return shellConfig{}; }

Result<ParsedSettings> ParseSettings(const json& settings, std::vector<webrtc::ServerDef> default_servers,
                                     const logging::Logger& log) {
  ParsedSettings out{.name = std::nullopt, .address = std::nullopt, .servers = std::move(default_servers),
                     .config = defaultShellConfig()};
  if (!settings.is_object()) {
    return out;
  }
  auto find = [&](const char* key) -> const json* {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &*it;
  };
  if (const json* name = find("name"); name != nullptr && name->is_string() && !name->get<std::string>().empty()) {
    out.name = name->get<std::string>();
  }
  if (const json* address = find("address"); address != nullptr && address->is_string()) {
    auto parsed = types::ParseAddress(address->get<std::string>(), "dns");
    if (!parsed) {
      return Fail(parsed.error(), "failed to parse address");
    }
    out.address = *parsed;
  }
  if (const json* servers = find("servers"); servers != nullptr) {
    auto read = webrtc::ServerDefsFromJSON(*servers);
    if (!read) {
      log.error("could not remarshal server settings", {{"error", read.error().what()}});
      return Fail(read.error(), "could not remarshal server settings");
    }
    out.servers = std::move(*read);
  }
  if (const json* command = find("shellSessionCommand"); command != nullptr) {
    if (!command->is_string()) {
      return Fail("'shellSessionCommand' must be a string");
    }
    auto words = process::SplitWords(command->get<std::string>());
    if (!words) {
      return Fail(words.error(), "failed to parse 'shellSessionCommand'");
    }
    if (!words->empty()) {
      out.config.shellCommand = std::move(*words);
    }
  }
  if (const json* tmpl = find("serviceCommandTemplate"); tmpl != nullptr) {
    if (!tmpl->is_string()) {
      return Fail("'serviceCommandTemplate' must be a string");
    }
    out.config.commandTemplate = tmpl->get<std::string>();
  }
  if (const json* enable = find("enableInteractiveShells"); enable != nullptr) {
    if (!enable->is_boolean()) {
      return Fail("'enableInteractiveShells' should be true or false");
    }
    out.config.enableInteractiveShells = enable->get<bool>();
  }
  if (const json* timeout = find("serviceCommandTemplateTimeout"); timeout != nullptr) {
    if (!timeout->is_string()) {
      return Fail("'commandTemplateTimeout' should be a string duration e.g. '2s' or '1000ms'");
    }
    if (auto parsed = duration::Parse(timeout->get<std::string>())) {
      out.config.commandTemplateTimeout = *parsed;
    }
  }
  if (const json* limit = find("serviceCommandOutputLimit"); limit != nullptr) {
    const bool positive = limit->is_number_unsigned() ? limit->get<std::uint64_t>() > 0
                                                      : limit->is_number_integer() && limit->get<std::int64_t>() > 0;
    if (!positive) {
      return Fail("'serviceCommandOutputLimit' should be a positive number of bytes");
    }
    out.config.commandOutputLimit = limit->get<std::uint64_t>();
  }
  if (const json* rtc = find("rtc"); rtc != nullptr) {
    if (!rtc->is_object()) {
      return Fail("'rtc' should be an object");
    }
    if (auto it = rtc->find("enableLogging"); it != rtc->end()) {
      if (!it->is_boolean()) {
        return Fail("rtc 'enableLogging' should be true or false");
      }
      out.config.enableRTCLogging = it->get<bool>();
    }
    if (auto it = rtc->find("logLevel"); it != rtc->end()) {
      if (!it->is_number()) {
        return Fail("rtc 'logLevel' should be a number");
      }
      out.config.rtcLogLevel = logging::ConvertFloat64ToLevel(it->get<double>());
    }
  }
  return out;
}

}  // namespace tarvo::kinds::shell
