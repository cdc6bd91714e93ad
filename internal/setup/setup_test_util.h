// Helpers of the registration tests: the platform's REST API on loopback, a
// static configuration that names it, a context whose registry holds what
// start-up puts there, captured log lines, and the process's standard input
// and output swapped for texts.
#pragma once

#include <initializer_list>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clientkit/common/client.h"
#include "clientkit/common/test_tokens.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/config/static/static_config.h"
#include "testing/platform_rest_api.h"
#include "testing/rest_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::setup::testing {

using tarvo::testing::Eventually;
using tarvo::testing::PlatformRestApi;
using tarvo::testing::ReadFile;
using tarvo::testing::RestDouble;
using tarvo::testing::ScopedEnv;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// Log lines written at any level, as text and as parsed objects.
struct CapturedLog {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);

  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> entries;
    for (const auto& line : out->lines()) {
      entries.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return entries;
  }
  // The entries whose "msg" is the message.
  std::vector<nlohmann::json> With(const std::string& message) const {
    std::vector<nlohmann::json> found;
    for (auto& entry : Entries()) {
      if (entry.is_object() && entry.value("msg", "") == message) {
        found.push_back(entry);
      }
    }
    return found;
  }
  std::string All() const {
    std::string all;
    for (const auto& line : out->lines()) {
      all += line;
    }
    return all;
  }
};

// The platform's REST API on loopback and a static configuration "agent" in a
// temporary directory whose addresses name it. The file's "path-cache" is the
// directory itself.
class PlatformFixture {
 public:
  // extra: keys of "agent.json" to set or replace.
  explicit PlatformFixture(std::initializer_list<std::pair<const std::string, std::string>> extra = {}) {
    auto started = RestDouble::Start();
    if (!started) {
      throw std::runtime_error(started.error().what());
    }
    rest = std::move(*started);
    api = std::make_unique<PlatformRestApi>(*rest);
    nlohmann::json doc = {
        {"accountsaddress", api->accounts_url()}, {"robotsaddress", api->robots_url()},
        {"redirecturl", api->redirect_url()},     {"portaladdress", "https://portal.tarvo.example"},
        {"configaddress", "dns://127.0.0.1:1"},  {"ntpaddress", "ntp://127.0.0.1"},
        {"path-cache", dir.path()},               {"path-res", dir.path()},
    };
    for (const auto& [key, value] : extra) {
      doc[key] = value;
    }
    WriteFile(dir.file("agent.json"), doc.dump(1, '\t'));
    Context root = registry::ContextWithRegistry(Context(), std::make_shared<logging::Logger>(captured.log));
    registry::Register(root, types::NewHost("1.2.3", "rev", "local"));
    if (auto st = config::static_config::SetupStatic(root, logging::Nop()); !st) {
      throw std::runtime_error(st.error().what());
    }
    registry::Register(root, config::static_config::StaticConfig());
    registry::Register(root, std::make_shared<logging::Logger>(captured.log));
    ctx = root;
  }

  ~PlatformFixture() {
    // Replace the static configuration by one without a file, so that the
    // watch of this directory ends before the directory goes.
    ScopedEnv nowhere("TARVO_PATH_CONFIG_STATIC", dir.file("no-such-directory"));
    Context bare = registry::ContextWithRegistry(Context(), nullptr);
    registry::Register(bare, types::NewHost("1.2.3", "rev", "no-such-release"));
    (void)config::static_config::SetupStatic(bare, logging::Nop(), {config::WithReadOnly()});
  }

  // The "robot" section of "agent.json" as it is on disk now.
  nlohmann::json StoredRobot() const {
    auto doc = nlohmann::json::parse(ReadFile(dir.file("agent.json")), nullptr, false);
    return doc.is_object() && doc.contains("robot") ? doc["robot"] : nlohmann::json();
  }

  TempDir dir;
  ScopedEnv static_dir{"TARVO_PATH_CONFIG_STATIC", dir.path()};
  ScopedEnv no_robot{"TARVO_ROBOT", std::nullopt};
  ScopedEnv no_pat{"TARVO_PAT", std::nullopt};
  ScopedEnv no_local{"TARVO_LOCAL", std::nullopt};
  CapturedLog captured;
  std::unique_ptr<RestDouble> rest;
  std::unique_ptr<PlatformRestApi> api;
  Context ctx;
};

// Standard input reads the text and standard output is kept, for the scope.
class ScopedTerminal {
 public:
  explicit ScopedTerminal(std::string input) : input_(std::move(input)) {
    old_in_ = std::cin.rdbuf(input_.rdbuf());
    old_out_ = std::cout.rdbuf(output_.rdbuf());
  }
  ~ScopedTerminal() {
    std::cin.rdbuf(old_in_);
    std::cin.clear();
    std::cout.rdbuf(old_out_);
  }
  ScopedTerminal(const ScopedTerminal&) = delete;
  ScopedTerminal& operator=(const ScopedTerminal&) = delete;

  std::string output() const { return output_.str(); }

 private:
  std::istringstream input_;
  std::ostringstream output_;
  std::streambuf* old_in_;
  std::streambuf* old_out_;
};

// A user token of Ada that is valid for an hour.
inline std::string UserToken() {
  const auto later = std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                         .count();
  return clientkit::common::test_tokens::MakeToken(
      {{std::string(clientkit::common::TenantClaim()), {{"name", "Ada"}, {"userEmail", "ada@example.org"}}}}, later);
}

// How often the text occurs in the haystack.
inline std::size_t Count(const std::string& haystack, const std::string& text) {
  std::size_t n = 0;
  for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

}  // namespace tarvo::setup::testing
