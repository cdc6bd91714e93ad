// Remote groups against a real sshd on loopback: the test makes its own host
// and user keys, runs sshd on a free port of 127.0.0.1 with a configuration
// of its own, and puts an ssh wrapper first in the search path that uses the
// test's own known-hosts file and key (the account's ~/.ssh is untouched).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "corelib/robot-provisioning-engine/compiler.h"
#include "corelib/robot-provisioning-engine/engine_test_util.h"
#include "corelib/robot-provisioning-engine/template.h"
#include "testing/support/loopback_port.h"

namespace tarvo::robot_provisioning_engine {
namespace {

using nlohmann::json;
using testutil::Lines;
using testutil::RunShell;

// Compiles small recipes to shell scripts and runs them against a live sshd, so that the ssh
// command, its here-document and the remote shell are exercised together. Keys, daemon
// configuration and wrapper programs share one temporary directory, while the recipes sit in
// another. The daemon must accept connections before the first script runs, and it serves all
// three scripts. These cover a mix of local and remote steps, a remote step that fails, and a
// login with a password.
TEST(RemoteGroups, RunOverARealSshdAsOneHereDocument) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/sshd")) {
    GTEST_SKIP() << "needs root (sshd's privilege separation) and openssh-server";
  }
  const tarvo::testing::TempDir dir;
  std::error_code ec;
  std::filesystem::create_directories("/run/sshd", ec);  // sshd's privilege separation directory
  // The names are relative because the commands run in the temporary directory; the daemon's
  // configuration and the ssh wrapper refer to the same files by full path.
  ASSERT_EQ(RunShell("ssh-keygen -q -t ed25519 -N '' -f host_key && ssh-keygen -q -t ed25519 -N '' -f user_key && "
                     "cp user_key.pub authorized_keys && chmod 600 authorized_keys",
                     dir.path())
                .exitCode,
            0);
  // The port is picked before the daemon starts, since the configuration, the recipes' address and
  // the expected ssh command all need the number.
  const auto free_port = tarvo::testing::FreeTcpPortOnLoopback();
  ASSERT_TRUE(free_port.has_value()) << free_port.error().what();
  const int port = *free_port;
  // StrictModes is off so that sshd does not reject the key file over the ownership or mode of the
  // directories above it. Root may log in, but only by key.
  tarvo::testing::WriteFile(dir / "sshd_config", "ListenAddress 127.0.0.1\n"
                                                 "Port " + std::to_string(port) + "\n"
                                                 "HostKey " + (dir / "host_key") + "\n"
                                                 "AuthorizedKeysFile " + (dir / "authorized_keys") + "\n"
                                                 "PidFile " + (dir / "sshd.pid") + "\n"
                                                 "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                                 "PermitRootLogin prohibit-password\n");
  process::Options options;
  // With -D the daemon stays in the foreground, so the process handle refers to sshd itself and
  // the SIGTERM at the end reaches it.
  options.Argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir / "sshd_config"};
  options.Stderr = process::Stream::kNull;
  auto sshd = process::Process::Start(std::move(options));
  ASSERT_TRUE(sshd) << sshd.error().what();
  // A started process is not yet a listening one; without this wait the first ssh could be
  // refused.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return tarvo::testing::AcceptsOnLoopback(port); }));

  std::filesystem::create_directories(dir / "bin");
  // The real client is named by its full path, as a bare "ssh" would find this wrapper again.
  // BatchMode turns a would-be prompt into a failure instead of a hang, and IdentitiesOnly keeps
  // an agent's other keys out.
  tarvo::testing::WriteFile(dir / "bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes"
                                             " -o UserKnownHostsFile=" + (dir / "known_hosts") +
                                             " -i " + (dir / "user_key") + " \"$@\"\n");
  ::chmod((dir / "bin/ssh").c_str(), 0755);

  const tarvo::testing::TempDir recipes;
  // sshd sets SSH_CONNECTION in its sessions, so the second word logged is "remote" there and
  // empty where the variable is unset.
  const std::string step =
      "check() { CHANGE_REQUIRED=1; }\n"
      "apply() {\n"
      "  printf '%s %s\\n' \"$WHERE\" \"${SSH_CONNECTION:+remote}\" >> \"$LOG\"\n"
      "  sudo true\n"
      "}\n";
  tarvo::testing::WriteFile(recipes / "l.target", "#!/usr/bin/env sh\n# params: {n: {}, log: {}}\nWHERE={{ n }}\nLOG={{ log }}\n" + step);
  tarvo::testing::WriteFile(recipes / "r.target", "#!/usr/bin/env sh\n# host:\n#   user: {{ host_user }}\n#   addr: {{ host_addr }}\n"
                                                 "# params: {n: {}, log: {}}\nWHERE={{ n }}\nLOG={{ log }}\n" + step);
  const std::string log = dir / "log";
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Two neighbouring steps for the same host stand between local ones, so the log shows both the
  // switch to the remote side and the return from it.
  tarvo::testing::WriteFile(
      recipes / "all.target",
      "#!/usr/bin/env sh\n# dependencies:\n"
      "#   - {name: l, params: {n: first, log: {{ log }}}}\n"
      "#   - {name: r, params: {n: second, log: {{ log }}, host_user: root, host_addr: {{ addr }}}}\n"
      "#   - {name: r, params: {n: third, log: {{ log }}, host_user: root, host_addr: {{ addr }}}}\n"
      "#   - {name: l, params: {n: fourth, log: {{ log }}}}\n");
  auto compiler = NewScriptCompiler(recipes.path(), "", logging::Nop());
  ASSERT_TRUE(compiler);
  auto script = (*compiler)->CompileScript("all", {{"log", log}, {"addr", addr}});
  ASSERT_TRUE(script) << script.error().what();
  // The address is split into -p and the host. The quoted delimiter keeps the local shell from
  // expanding the body, so variables such as $WHERE are read on the remote side.
  EXPECT_NE(script->find("ssh -T -o ConnectTimeout=10 -o StrictHostKeyChecking=accept-new -p " + std::to_string(port) +
                         " -- 'root'@'127.0.0.1' <<'ENDSSH'"),
            std::string::npos);

  auto run = RunShell(*script, dir.path(), "PATH=" + ShellQuote(dir / "bin") + ":\"$PATH\"; export PATH\n");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  std::vector<std::string> markers;
  for (const auto& line : Lines(run.out)) {
    if (line.starts_with("BM_CONFIG_STEP_") && line.ends_with("APPLIED")) {
      markers.push_back(line);
    }
  }
  // Step numbers run on across the local and remote parts.
  EXPECT_EQ(markers, (std::vector<std::string>{"BM_CONFIG_STEP_0=l: APPLIED", "BM_CONFIG_STEP_1=r: APPLIED",
                                               "BM_CONFIG_STEP_2=r: APPLIED", "BM_CONFIG_STEP_3=l: APPLIED"}));
  // Both sides append to one file because the remote host is this machine. Local lines keep the
  // blank before their empty second word.
  EXPECT_EQ(tarvo::testing::ReadFile(log), "first \nsecond remote\nthird remote\nfourth \n");
  // accept-new records the unknown host key without asking, here in the wrapper's file.
  EXPECT_TRUE(std::filesystem::exists(dir / "known_hosts"));

  // A failing remote step reports its marker and its status through ssh.
  tarvo::testing::WriteFile(recipes / "bad.target", "#!/usr/bin/env sh\n# host: {user: root, addr: {{ addr }}}\n"
                                                   "check() { CHANGE_REQUIRED=1; }\napply() { exit 7; }\n");
  auto bad = (*compiler)->CompileScript("bad", {{"addr", addr}});
  ASSERT_TRUE(bad);
  run = RunShell(*bad, dir.path(), "PATH=" + ShellQuote(dir / "bin") + ":\"$PATH\"; export PATH\n");
  EXPECT_NE(run.out.find("BM_CONFIG_STEP_0=bad: FAILED - exit status: 7\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.exitCode, 7);

  // With a password: sshpass takes it from its environment, never from its
  // arguments, and the remote sudo prefix and credential refresh read it on
  // standard input. (The stub stands in for sshpass: the login itself is by
  // the test's key.)
  tarvo::testing::WriteFile(dir / "bin/sshpass",
                            "#!/bin/sh\n{ printf 'env=%s\\n' \"$SSHPASS\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } > " +
                                ShellQuote(dir / "sshpass.log") + "\n[ \"$1\" = -e ] && shift\nexec \"$@\"\n");
  ::chmod((dir / "bin/sshpass").c_str(), 0755);
  // The password holds a single quote, blanks, a command substitution and a literal backslash
  // followed by "n". Read again by a shell without proper quoting, it would change or create the
  // file PWNED.
  const std::string password = "p'w $(touch PWNED) \\n";
  tarvo::testing::WriteFile(recipes / "pw.target", "#!/usr/bin/env sh\n# host: {user: root, addr: {{ addr }}, pass: {{ pw }}}\n"
                                                  "check() { CHANGE_REQUIRED=1; }\napply() {\n  sudo true\n}\n");
  auto withPassword = (*compiler)->CompileScript("pw", {{"addr", addr}, {"pw", password}});
  ASSERT_TRUE(withPassword) << withPassword.error().what();
  run = RunShell(*withPassword, dir.path(), "PATH=" + ShellQuote(dir / "bin") + ":\"$PATH\"; export PATH\n");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("BM_CONFIG_STEP_0=pw: APPLIED\n"), std::string::npos) << run.out;
  const std::string recorded = tarvo::testing::ReadFile(dir / "sshpass.log");
  // The stub logs its environment and arguments before it drops -e and runs the rest, so "ssh"
  // still resolves to the wrapper.
  EXPECT_TRUE(recorded.starts_with("env=" + password + "\narg=-e\narg=ssh\n")) << recorded;
  EXPECT_EQ(recorded.find("arg=p'w"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "PWNED"));
  (*sshd)->Signal(SIGTERM);
  (*sshd)->Wait();
}

}  // namespace
}  // namespace tarvo::robot_provisioning_engine
