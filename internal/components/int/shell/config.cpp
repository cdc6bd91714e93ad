#include "internal/components/int/shell/config.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"
#include "corelib/duration/duration.h"
#include "internal/shared/process/words.h"
#include "internal/shared/settings/settings.h"
#include "internal/webrtc/server_def.h"

namespace tarvo::kinds::shell {

using nlohmann::json;

shellConfig defaultShellConfig() { return shellConfig{}; }

namespace {

// The settings as declared. Every setting is silent; a value given (null
// included) of the wrong type is the failure of its own text below.
struct DeclaredRtc {
  bool enableLogging = false;
  double logLevel = 0;
};

struct Declared {
  std::string name;
  std::string address;
  std::vector<webrtc::ServerDef> servers;
  std::string shellSessionCommand;
  std::string serviceCommandTemplate;
  bool enableInteractiveShells = false;
  std::string serviceCommandTemplateTimeout;
  std::uint64_t serviceCommandOutputLimit = 0;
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
      webrtc::Servers(&Declared::servers),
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
      // A JSON integer: a whole number written as 4096.0 is refused.
      Quiet(settings::Uint64("serviceCommandOutputLimit", &Declared::serviceCommandOutputLimit)
                .Default(kDefaultCommandOutputLimit)
                .Min(1)
                .Describe("The most standard output of \"run\" kept, in bytes.")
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
  auto servers = webrtc::ServersOf(read.problems, v.servers);
  if (!servers) {
    log.error("could not remarshal server settings", {{"error", servers.error().what()}});
    return Fail(servers.error(), "could not remarshal server settings");
  }
  if (*servers) {
    out.servers = std::move(**servers);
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
  switch (state("serviceCommandOutputLimit")) {
    case State::kWrong:
      return Fail("'serviceCommandOutputLimit' should be a positive number of bytes");
    case State::kGiven:
      out.config.commandOutputLimit = v.serviceCommandOutputLimit;
      break;
    case State::kAbsent:
      break;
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
