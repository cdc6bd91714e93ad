// Test helpers of the provisioning engine: a recipe directory and a POSIX
// shell run on a script, as the provisioner runs it (script on standard
// input), in a working directory of the test's own.
#pragma once

#include <string>
#include <vector>

#include <unistd.h>

#include <thread>

#include "internal/shared/process/process.h"
#include "testing/support/temp_dir.h"

namespace tarvo::robot_provisioning_engine::testutil {

struct ShellRun {
  int exitCode = -1;
  std::string out;
};

// Runs the script with "/usr/bin/env <shell>" in dir; prefix is put before
// it (for example "PATH=<stubs>:$PATH\n").
inline ShellRun RunShell(const std::string& script, const std::string& dir, const std::string& prefix = "",
                         const std::string& shell = "sh") {
  process::Options options;
  options.Argv = {"/usr/bin/env", shell};
  options.Dir = dir;
  options.Stdin = process::Stream::kPipe;
  options.Stdout = process::Stream::kPipe;
  auto child = process::Process::Start(std::move(options));
  if (!child) {
    return {};
  }
  auto in = (*child)->TakeStdin();
  auto outFd = (*child)->TakeStdout();
  std::string all = prefix + script;
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < all.size()) {
      const auto n = ::write(in.get(), all.data() + done, all.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    in.reset();
  });
  ShellRun run;
  char buffer[4096];
  while (true) {
    const auto n = ::read(outFd.get(), buffer, sizeof(buffer));
    if (n <= 0) {
      break;
    }
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  run.exitCode = (*child)->Wait().ExitCode();
  return run;
}

// The lines of text.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) {
    lines.push_back(line);
  }
  return lines;
}

// Values that would change what a script does if they were pasted raw.
inline const std::vector<std::string>& HostileValues() {
  static const std::vector<std::string> values = {
      "plain",
      "x; touch PWNED",
      "$(touch PWNED)",
      "`touch PWNED`",
      "it's",
      "a\"b",
      "two\nlines",
      "x\nENDSSH\ntouch PWNED",
      "back\\slash\\n",
      "--option",
      "*",
      "{{ other }}",
      "host: evil\ndependencies: [{name: x}]",
      "",
  };
  return values;
}

}  // namespace tarvo::robot_provisioning_engine::testutil
