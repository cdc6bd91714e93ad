#include "internal/components/int/shell/config.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"
#include "corelib/duration/duration.h"
#include "internal/shared/process/words.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::shell {

using nlohmann::json;

shellConfig defaultShellConfig() { return shellConfig{}; }

namespace {

// The settings as declared, but for "servers", which the WebRTC library's
// own reader takes, and "serviceCommandOutputLimit", which must be a JSON
// integer (a whole number written as 4096.0 is refused). Every setting is
// silent; a value given (null included) of the wrong type is the failure of
// its own text below.
struct DeclaredRtc {
  bool enableLogging = false;
  double logLevel = 0;
};

struct Declared {
  std::string name;
  std::string address;
  std::string shellSessionCommand;
  std::string serviceCommandTemplate;
  bool enableInteractiveShells = false;
  std::string serviceCommandTemplateTimeout;
  DeclaredRtc rtc;
};

template <class B>
B Quiet(B builder) {
  return std::move(builder.OnMissing(settings::Policy::kSilent).OnInvalid(settings::Policy::kSilent));
}

const settings::Spec<DeclaredRtc>& RtcSpec() {
  static const settings::Spec<DeclaredRtc> spec{
      Quiet(settings::Bool("enableLogging", &DeclaredRtc::enableLogging).NullIsAValue()),
      Quiet(settings::Number("logLevel", &DeclaredRtc::logLevel).Describe("0 panic to 6 trace.").NullIsAValue()),
  };
  return spec;
}

const settings::Spec<Declared>& DeclaredSpec() {
  static const settings::Spec<Declared> spec{
      settings::InstanceName(&Declared::name).OnInvalid(settings::Policy::kSilent),
      Quiet(settings::String("address", &Declared::address).Describe("The signalling service.")),
      Quiet(settings::String("shellSessionCommand", &Declared::shellSessionCommand)
                .Describe("The login command of a terminal session, split into words.")
                .NullIsAValue()),
      Quiet(settings::String("serviceCommandTemplate", &Declared::serviceCommandTemplate)
                .Describe("The command line of \"run\", a template over \"$cmd\".")
                .NullIsAValue()),
      Quiet(settings::Bool("enableInteractiveShells", &Declared::enableInteractiveShells)
                .Default(shellConfig{}.enableInteractiveShells)
                .NullIsAValue()),
      Quiet(settings::String("serviceCommandTemplateTimeout", &Declared::serviceCommandTemplateTimeout)
                .Describe("A duration text.")
                .NullIsAValue()),
      Quiet(settings::Object("rtc", &Declared::rtc, RtcSpec()).NullIsAValue()),
  };
  return spec;
}

}  // namespace

Result<ParsedSettings> ParseSettings(const json& settings, std::vector<webrtc::ServerDef> default_servers,
                                     const logging::Logger& log) {
  ParsedSettings out{.name = std::nullopt, .address = std::nullopt, .servers = std::move(default_servers),
                     .config = defaultShellConfig()};
  if (!settings.is_object()) {
    return out;
  }
  const auto read = DeclaredSpec().Decode(settings);
  const Declared& v = read.value;
  // kGiven: present and of its type; kWrong: present (null included) of another.
  enum class State { kAbsent, kGiven, kWrong };
  const auto state = [&](std::string_view path) {
    const settings::Problem* p = read.problem(path);
    if (p == nullptr) {
      return State::kGiven;
    }
    return p->missing ? State::kAbsent : State::kWrong;
  };
  if (!v.name.empty()) {
    out.name = v.name;
  }
  if (state("address") == State::kGiven) {
    auto parsed = types::ParseAddress(v.address, "dns");
    if (!parsed) {
      return Fail(parsed.error(), "failed to parse address");
    }
    out.address = *parsed;
  }
  if (const auto servers = settings.find("servers"); servers != settings.end()) {
    auto list = webrtc::ServerDefsFromJSON(*servers);
    if (!list) {
      log.error("could not remarshal server settings", {{"error", list.error().what()}});
      return Fail(list.error(), "could not remarshal server settings");
    }
    out.servers = std::move(*list);
  }
  switch (state("shellSessionCommand")) {
    case State::kWrong:
      return Fail("'shellSessionCommand' must be a string");
    case State::kGiven: {
      auto words = process::SplitWords(v.shellSessionCommand);
      if (!words) {
        return Fail(words.error(), "failed to parse 'shellSessionCommand'");
      }
      if (!words->empty()) {
        out.config.shellCommand = std::move(*words);
      }
      break;
    }
    case State::kAbsent:
      break;
  }
  switch (state("serviceCommandTemplate")) {
    case State::kWrong:
      return Fail("'serviceCommandTemplate' must be a string");
    case State::kGiven:
      out.config.commandTemplate = v.serviceCommandTemplate;
      break;
    case State::kAbsent:
      break;
  }
  if (state("enableInteractiveShells") == State::kWrong) {
    return Fail("'enableInteractiveShells' should be true or false");
  }
  out.config.enableInteractiveShells = v.enableInteractiveShells;
  switch (state("serviceCommandTemplateTimeout")) {
    case State::kWrong:
      return Fail("'commandTemplateTimeout' should be a string duration e.g. '2s' or '1000ms'");
    case State::kGiven:
      if (auto parsed = duration::Parse(v.serviceCommandTemplateTimeout)) {
        out.config.commandTemplateTimeout = *parsed;
      }
      break;
    case State::kAbsent:
      break;
  }
  if (const auto limit = settings.find("serviceCommandOutputLimit"); limit != settings.end()) {
    const bool positive = limit->is_number_unsigned() ? limit->get<std::uint64_t>() > 0
                                                      : limit->is_number_integer() && limit->get<std::int64_t>() > 0;
    if (!positive) {
      return Fail("'serviceCommandOutputLimit' should be a positive number of bytes");
    }
    out.config.commandOutputLimit = limit->get<std::uint64_t>();
  }
  switch (state("rtc")) {
    case State::kWrong:
      return Fail("'rtc' should be an object");
    case State::kGiven:
      if (state("rtc.enableLogging") == State::kWrong) {
        return Fail("rtc 'enableLogging' should be true or false");
      }
      out.config.enableRTCLogging = v.rtc.enableLogging;
      switch (state("rtc.logLevel")) {
        case State::kWrong:
          return Fail("rtc 'logLevel' should be a number");
        case State::kGiven:
          out.config.rtcLogLevel = logging::ConvertFloat64ToLevel(v.rtc.logLevel);
          break;
        case State::kAbsent:
          break;
      }
      break;
    case State::kAbsent:
      break;
  }
  return out;
}

}  // namespace tarvo::kinds::shell
