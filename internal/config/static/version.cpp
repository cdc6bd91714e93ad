// The build identity: values fixed at build time (TARVO_BUILD_VERSION,
// TARVO_BUILD_ID, TARVO_BUILD_RELEASE), or worked out at run time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/config/static/static_config.h"

#ifndef TARVO_BUILD_VERSION
#define TARVO_BUILD_VERSION ""
#endif
#ifndef TARVO_BUILD_ID
#define TARVO_BUILD_ID ""
#endif
#ifndef TARVO_BUILD_RELEASE
#define TARVO_BUILD_RELEASE ""
#endif

extern char** environ;

namespace tarvo::config::static_config {

namespace {

// Runs the program (found on PATH) with the arguments and gives its standard
// output, or nothing when it cannot run or does not exit with status 0.
std::optional<std::string> RunAndRead(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n > 0) {
      text.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

std::string TrimSpace(std::string_view s) {
  const char* space = " \t\r\n\v\f";
  const auto begin = s.find_first_not_of(space);
  if (begin == std::string_view::npos) {
    return "";
  }
  const auto end = s.find_last_not_of(space);
  return std::string(s.substr(begin, end - begin + 1));
}

}  // namespace

namespace internal {

std::string ComputeVersion(std::string_view built, const std::string& static_dir,
                           const std::set<std::string, std::less<>>& variants) {
  if (!built.empty()) {
    return std::string(built);
  }
  std::string version = "x.x.x";
  std::ifstream in(std::filesystem::path(static_dir) / "internal/config/version", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad()) {
      version = text.str();
      if (!version.empty() && version.back() == '\n') {
        version.pop_back();
      }
    }
  }
  version += "-dev";
  if (variants.contains("cloud")) {
    version += "-cloud";
  }
  return version;
}

std::string ComputeBuild(std::string_view built, const std::string& directory) {
  if (!built.empty()) {
    return std::string(built);
  }
  auto out = RunAndRead({"git", "-C", directory, "rev-parse", "HEAD"});
  return out ? TrimSpace(*out) : std::string();
}

}  // namespace internal

const std::set<std::string, std::less<>>& BuildVariants() {
  static const std::set<std::string, std::less<>> variants = {
#ifdef __linux__
      "linux",
#endif
  };
  return variants;
}

std::string ReadVersion() {
  static const std::string version =
      internal::ComputeVersion(TARVO_BUILD_VERSION, GetStaticConfigPath(), BuildVariants());
  return version;
}

std::string ReadBuild() {
  static const std::string build = [] {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    return internal::ComputeBuild(TARVO_BUILD_ID, ec ? std::string(".") : cwd.string());
  }();
  return build;
}

std::string ReadRelease() { return TARVO_BUILD_RELEASE; }

}  // namespace tarvo::config::static_config
