// The shipped recipes: each compiles with plain and with hostile values into
// a script the shell accepts; their check phases run against stub host tools
// that record their arguments; the file recipes run for real in a
// temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/robot-provisioning-engine/compiler.h"
#include "corelib/robot-provisioning-engine/engine_test_util.h"
#include "corelib/robot-provisioning-engine/template.h"
#include "internal/components/int/provisioner/embedded.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::provisioner {
namespace {

namespace rpe = robot_provisioning_engine;
using nlohmann::json;
using rpe::testutil::Lines;
using rpe::testutil::RunShell;

// A value that would run commands or split words if it were pasted raw.
const std::string kHostile = "a'b\"c $(touch PWNED) `touch PWNED`; touch PWNED\nENDSSH\n| touch PWNED &";
// The same without blanks, so that list parameters keep it one word.
const std::string kWord = "a'b\"c$(touch${IFS}PWNED)`touch${IFS}PWNED`;touch${IFS}PWNED|*";

struct ShippedRecipes : ::testing::Test {
  static void SetUpTestSuite() {
    dir = new tarvo::testing::TempDir();
    stubs = new tarvo::testing::TempDir();
    for (const auto& recipe : embedded::Recipes()) {
      tarvo::testing::WriteFile(*dir / std::filesystem::path(std::string(recipe.name)).filename().string(),
                                std::string(recipe.content));
    }
    // Every stub records its name and arguments (one per line, the argument
    // list ended by a line "--end--") and answers with its canned output.
    const std::string stub =
        "#!/bin/sh\n"
        "name=$(basename \"$0\")\n"
        "{ printf '%s\\n' \"$name\"; for a in \"$@\"; do printf '%s' \"$a\" | od -An -tx1 | tr -d ' \\n'; echo; done;"
        " printf -- '--end--\\n'; } >> \"" +
        *stubs / "calls" +
        "\"\n"
        "case \"$name\" in\n"
        "  sudo)\n"
        "    while [ $# -gt 0 ]; do case \"$1\" in -n|-S) shift ;; *) break ;; esac; done\n"
        "    exec env \"$@\" ;;\n"
        "  dpkg) [ \"$1\" = --compare-versions ] && exec /usr/bin/dpkg \"$@\" ;;\n"
        "  dpkg-query) printf 'install ok installed 9.9\\n' ;;\n"
        "  timedatectl) printf 'UTC\\n' ;;\n"
        "  docker) exit 1 ;;\n"
        "  id) printf 'root\\n' ;;\n"
        "esac\n"
        "exit 0\n";
    for (const char* tool : {"apt-get", "apt-key", "dpkg", "dpkg-query", "systemctl", "nmcli", "timedatectl", "docker",
                             "docker-compose", "udevadm", "curl", "wget", "gpg", "upsc", "usermod", "id", "getent",
                             "nvidia-ctk", "sudo", "useradd", "groupadd", "install", "cp", "chmod", "chown"}) {
      tarvo::testing::WriteFile(*stubs / tool, stub);
      ::chmod((*stubs / tool).c_str(), 0755);
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    delete stubs;
  }

  static std::unique_ptr<rpe::ScriptCompiler> Compiler(bool dryRun) {
    std::vector<rpe::CompilerOption> options;
    if (dryRun) {
      options.push_back(rpe::WithDryRun());
    }
    auto c = rpe::NewScriptCompiler(dir->path(), "", logging::Nop(), std::move(options));
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // The parameters a recipe declares, each with the value.
  static json Declared(std::string_view content, const std::string& value) {
    auto rendered = rpe::RenderRecipeTemplate(content, json::object());
    EXPECT_TRUE(rendered);
    auto yaml = rpe::ReadRecipeHeader(rendered->text);
    auto details = rpe::ExtractRecipeDetailsFromYaml(*yaml);
    EXPECT_TRUE(details) << details.error().what();
    json params = json::object();
    for (const auto& [name, requirement] : details->ParamsRequirements) {
      params[name] = value;
    }
    return params;
  }

  static bool ShellAccepts(const std::string& script, const std::string& cwd) {
    return RunShell("set -n\n" + script, cwd).exitCode == 0;
  }

  // The text as the stubs record an argument: its bytes in hexadecimal.
  static std::string Hex(const std::string& text) {
    std::string hex;
    for (const unsigned char c : text) {
      hex += fmt::format("{:02x}", c);
    }
    return hex;
  }

  // The calls the stubs recorded: tool and arguments.
  static std::vector<std::vector<std::string>> Calls() {
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> call;
    for (const auto& line : Lines(tarvo::testing::ReadFile(*stubs / "calls"))) {
      if (line == "--end--") {
        calls.push_back(std::move(call));
        call.clear();
      } else {
        call.push_back(line);
      }
    }
    return calls;
  }

  static inline tarvo::testing::TempDir* dir = nullptr;
  static inline tarvo::testing::TempDir* stubs = nullptr;
};

TEST_F(ShippedRecipes, ThereAreFiftyThreeAndEachCompilesWithPlainAndHostileValues) {
  ASSERT_EQ(embedded::Recipes().size(), 53U);
  const tarvo::testing::TempDir work;
  for (const auto& recipe : embedded::Recipes()) {
    const std::string name = rpe::StripExtension(std::filesystem::path(std::string(recipe.name)).filename().string());
    for (const auto& [value, dryRun] : {std::pair{std::string("plain"), false}, std::pair{kHostile, true}}) {
      auto script = Compiler(dryRun)->CompileScript(name, Declared(recipe.content, value));
      ASSERT_TRUE(script) << name << ": " << script.error().what();
      EXPECT_TRUE(ShellAccepts(*script, work.path())) << name;
    }
    // Aimed at a remote host, a value holding a line "ENDSSH" is refused;
    // a plain one compiles into a here-document the shell accepts.
    json remote = Declared(recipe.content, "plain");
    remote["host_user"] = "bob";
    remote["host_addr"] = "robot:2222";
    remote["host_pass"] = "pw'\\";
    auto script = Compiler(false)->CompileScript(name, remote);
    ASSERT_TRUE(script) << name << ": " << script.error().what();
    EXPECT_NE(script->find("<<'ENDSSH'"), std::string::npos) << name;
    EXPECT_TRUE(ShellAccepts(*script, work.path())) << name;
    json hostileRemote = Declared(recipe.content, kHostile);
    if (!hostileRemote.empty()) {
      hostileRemote["host_user"] = "bob";
      hostileRemote["host_addr"] = "robot";
      EXPECT_FALSE(Compiler(false)->CompileScript(name, hostileRemote)) << name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(work / "PWNED"));
}

TEST_F(ShippedRecipes, CheckPhasesHandValuesToTheirToolsUnchanged) {
  const tarvo::testing::TempDir work;
  const std::string path = "PATH=" + rpe::ShellQuote(stubs->path()) + ":\"$PATH\"; export PATH\n";
  // Every recipe's dry run with hostile values makes nothing.
  for (const auto& recipe : embedded::Recipes()) {
    const std::string name = rpe::StripExtension(std::filesystem::path(std::string(recipe.name)).filename().string());
    auto script = Compiler(true)->CompileScript(name, Declared(recipe.content, kHostile));
    ASSERT_TRUE(script) << name;
    RunShell(*script, work.path(), path);
    EXPECT_FALSE(std::filesystem::exists(work / "PWNED")) << name;
  }
  struct Case {
    std::string recipe;
    json params;
    std::string tool;
    std::string argument;  // one argument the tool must have been given exactly
  };
  const std::vector<Case> cases = {
      {"apt", {{"package", kWord}}, "dpkg-query", kWord},
      {"apt-with-cache", {{"package", kWord}}, "dpkg-query", kWord},
      {"docker-pull", {{"image", kWord}, {"tag", kHostile}}, "docker", kWord + ":" + kHostile},
      {"network-manager",
       {{"device", kHostile}, {"address", "a"}, {"gateway", "g"}, {"method", "manual"}},
       "nmcli",
       kHostile},
      {"group", {{"group", "docker"}, {"user", kHostile}}, "id", kHostile},
      {"edgebox-set-static-ip", {{"target-ip", "1.2.3.4/24"}, {"connection-name", kHostile}}, "nmcli", kHostile},
      {"edgebox-cellular", {{"connection-apn", "apn"}, {"connection-name", kHostile}}, "nmcli", kHostile},
      {"nut-enable-service", {{"ups_name", kHostile}}, "upsc", kHostile + "@localhost"},
      {"file-create", {{"file", kHostile}, {"content", "x"}}, "sudo", kHostile},
      {"spot-extension",
       {{"extension_name", "e"},
        {"docker_compose_content", "c"},
        {"env_file_content", "e"},
        {"manifest_file_content", "m"},
        {"docker_image", kWord},
        {"docker_image_tag", "t"}},
       "docker",
       kWord + ":t"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(*stubs / "calls");
    auto script = Compiler(true)->CompileScript(c.recipe, c.params);
    ASSERT_TRUE(script) << c.recipe << ": " << script.error().what();
    RunShell(*script, work.path(), path);
    bool found = false;
    for (const auto& call : Calls()) {
      if (!call.empty() && call[0] == c.tool && std::find(call.begin() + 1, call.end(), Hex(c.argument)) != call.end()) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << c.recipe << " did not hand " << c.tool << " the value";
  }
  EXPECT_FALSE(std::filesystem::exists(work / "PWNED"));

  // apt: an installed package without a version meets the constraint;
  // always_update "True" (any letter case) always applies.
  struct AptCase {
    json params;
    std::string last;
  };
  const std::vector<AptCase> apt = {
      {{{"package", "curl"}}, "BM_CONFIG_STEP_0=apt: UNCHANGED"},
      {{{"package", "curl"}, {"version", "9.9"}}, "BM_CONFIG_STEP_0=apt: UNCHANGED"},
      {{{"package", "curl"}, {"version", "10.0"}}, "BM_CONFIG_STEP_0=apt: APPLIED - DRY RUN ONLY"},
      {{{"package", "curl"}, {"always_update", "True"}}, "BM_CONFIG_STEP_0=apt: APPLIED - DRY RUN ONLY"},
      {{{"package", "curl"}, {"always_update", "tRUE"}}, "BM_CONFIG_STEP_0=apt: APPLIED - DRY RUN ONLY"},
  };
  for (const auto& c : apt) {
    auto script = Compiler(true)->CompileScript("apt", c.params);
    ASSERT_TRUE(script);
    const auto lines = Lines(RunShell(*script, work.path(), path).out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last) << c.params.dump();
  }
}

TEST_F(ShippedRecipes, FileRecipesRunForReal) {
  if (RunShell("sudo -n true", "/").exitCode != 0) {
    GTEST_SKIP() << "sudo does not run without a password here";
  }
  const tarvo::testing::TempDir work;
  const std::string target = work / "a dir/it's $(touch PWNED)";
  auto markers = [&](const std::string& recipe, const json& params) {
    auto script = Compiler(false)->CompileScript(recipe, params);
    EXPECT_TRUE(script) << script.error().what();
    auto run = RunShell(*script, work.path());
    EXPECT_EQ(run.exitCode, 0) << run.out;
    std::vector<std::string> found;
    for (const auto& line : Lines(run.out)) {
      if (line.starts_with("BM_CONFIG_STEP_")) {
        found.push_back(line.substr(line.find(": ") + 2));
      }
    }
    return found;
  };
  using Steps = std::vector<std::string>;
  EXPECT_EQ(markers("mkdir", {{"directory", target}}), (Steps{"CHECKING...", "APPLYING...", "APPLIED"}));
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(markers("mkdir", {{"directory", target}}), (Steps{"CHECKING...", "UNCHANGED"}));

  const std::string file = target + "/file\nname";
  const std::string content = "first line\n  'second' $(touch PWNED) \\n \"third\"\nENDSSH\n";
  const json params = {{"file", file}, {"content", content}, {"permissions", "640"}, {"owner", "root"}, {"group", "root"}};
  EXPECT_EQ(markers("file", params),
            (Steps{"CHECKING...", "APPLYING...", "APPLIED", "CHECKING...", "APPLYING...", "APPLIED"}));
  EXPECT_EQ(tarvo::testing::ReadFile(file), content);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  EXPECT_EQ(markers("file", params), (Steps{"CHECKING...", "UNCHANGED", "CHECKING...", "UNCHANGED"}));
  EXPECT_EQ(markers("file-create", {{"file", file}, {"content", "changed"}}),
            (Steps{"CHECKING...", "APPLYING...", "APPLIED"}));
  EXPECT_EQ(tarvo::testing::ReadFile(file), "changed\n");
  EXPECT_EQ(markers("file-permissions", {{"file", file}, {"permissions", "600"}, {"owner", "root"}, {"group", "root"}}),
            (Steps{"CHECKING...", "APPLYING...", "APPLIED"}));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_FALSE(std::filesystem::exists(work / "PWNED"));
}

TEST_F(ShippedRecipes, DockerRunsTheSharedCurlStepOnce) {
  auto details = Compiler(false)->CompileImplementationDetails("docker", json::object());
  ASSERT_TRUE(details) << details.error().what();
  const std::string& script = details->front().Script;
  std::size_t apt = 0;
  for (std::size_t at = script.find("###### apt ######"); at != std::string::npos;
       at = script.find("###### apt ######", at + 1)) {
    ++apt;
  }
  // ca-certificates..., curl (shared by the keyring and the repository), gnupg, docker-ce...
  EXPECT_EQ(apt, 4U);
  // The local bootstrap steps of the Spot CORE I/O stay local when the
  // bootstrap is aimed at a remote host.
  auto io = Compiler(false)->CompileImplementationDetails(
      "bootstrap-spotcore-io-ethernet", {{"timezone", "UTC"}, {"pat", "p"}, {"callsign", "c"}, {"name", "n"},
                                         {"project", "x"}, {"host_pass", "pw"}, {"host_user", "bob"},
                                         {"host_addr", "robot"}});
  ASSERT_TRUE(io) << io.error().what();
  ASSERT_GE(io->size(), 2U);
  EXPECT_EQ(io->front().Host, "robot");
  for (const char* local : {"###### gstreamer ######", "###### insta360 ######"}) {
    bool found = false;
    for (const auto& detail : *io) {
      if (detail.Script.find(local) != std::string::npos) {
        found = true;
        EXPECT_EQ(detail.Host, "") << local;
      }
    }
    EXPECT_TRUE(found) << local;
  }
}

}  // namespace
}  // namespace tarvo::kinds::provisioner
