// What the tests that run the tarvo-agent program as a child process share:
// its command line and environment, made before the child is started, and a
// static configuration that names the platform's REST API on loopback.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/platform_rest_api.h"
#include "testing/rest_double.h"

extern char** environ;

namespace tarvo::entry::program_test {

// The program's path and arguments, and the test's own environment without
// the agent's variables ("TARVO_*", "TMPDIR") with env added, as the
// null-terminated arrays that exec and spawn take. Made whole before a fork:
// the child then only reads them.
class ProgramCommand {
 public:
  ProgramCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    argv_text_.emplace_back(TARVO_AGENT_PROGRAM);
    argv_text_.insert(argv_text_.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if (!entry.starts_with("TARVO_") && !entry.starts_with("TMPDIR=")) {
        env_text_.emplace_back(entry);
      }
    }
    for (const auto& [name, value] : env) {
      env_text_.push_back(name + "=" + value);
    }
    argv_ = Pointers(argv_text_);
    envp_ = Pointers(env_text_);
  }
  ProgramCommand(const ProgramCommand&) = delete;
  ProgramCommand& operator=(const ProgramCommand&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  static std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
      pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
  }

  std::vector<std::string> argv_text_;
  std::vector<std::string> env_text_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// The relay password of the self-test's targets: never shown.
inline constexpr std::string_view kRelayPassword = "selftest-relay-secret";

// The networking self-test's targets, all on loopback where nothing listens:
// each of its checks is refused at once, or ends within its own 5 s limit,
// and nothing leaves the machine. The relay address is one the WebRTC stack
// refuses to use: its two checks fail at once instead of the relayed data
// check waiting out its 30 s limit for a relay that never answers. The
// longest check is then the clock's: the platform's time service (the
// double, which has no /time unless a test adds one) is asked three times
// with back-offs of 5 to 10 s in between.
inline nlohmann::json SelfTestTargets() {
  return {{"selftest-api-host", "127.0.0.1:1"},
          {"selftest-portal-host", "127.0.0.1:1"},
          {"selftest-ntp-host", "127.0.0.1:1"},
          {"selftest-web-host", "127.0.0.1:1"},
          {"selftest-storage-host", "127.0.0.1:1"},
          {"selftest-speedtest-url", "http://127.0.0.1:1/servers"},
          {"webrtc-relay-host", "127.0.0.1/no-relay"},
          {"webrtc-relay-user", "selftest"},
          {"webrtc-relay-password", std::string(kRelayPassword)}};
}

// The platform time service's answer: this machine's time and `ahead`.
inline testing::HttpResponse PlatformTime(std::chrono::hours ahead) {
  testing::HttpResponse r;
  r.status = 200;
  r.body = nlohmann::json{{"now", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      (std::chrono::system_clock::now() + ahead).time_since_epoch())
                                      .count()}}
               .dump();
  return r;
}

// The portal of every run: on loopback, where nothing listens, since the
// self-test checks it too.
inline constexpr std::string_view kPortalAddress = "https://127.0.0.1:1";

// The static configuration of a run: the double's addresses, every directory
// dir (temporary files in dir + "/tmp"), time sync off, level info, and every
// target of the networking self-test on loopback (see SelfTestTargets).
inline nlohmann::json StaticDocument(const testing::PlatformRestApi& api, const std::string& dir) {
  nlohmann::json doc = {{"accountsaddress", api.accounts_url()},
                        {"robotsaddress", api.robots_url()},
                        {"configaddress", "127.0.0.1:1"},
                        {"ntpaddress", "ntp://127.0.0.1:1"},
                        {"portaladdress", kPortalAddress},
                        {"redirecturl", api.redirect_url()},
                        {"time-sync-disable", true},
                        {"verbosity", 4}};
  for (const char* key : {"path-config", "path-cache", "path-res", "path-log", "path-bin", "path-res-static"}) {
    doc[key] = dir;
  }
  doc["path-tmp"] = dir + "/tmp";
  doc.update(SelfTestTargets());
  return doc;
}

}  // namespace tarvo::entry::program_test
