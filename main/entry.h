// The program entry of tarvo-agent: log output, command line and
// environment, the dependency registry, the static configuration, the
// one-shot commands (--help, --version, --whoami, --self-test), the banner,
// and then registration, the refusal "Agent already initialised", or the
// daemon.
#pragma once

namespace tarvo::entry {

// Sets the log output format and sends the standard library's log stream
// into the root logger; runs before anything else logs.
void SetupLogOutput();

// The start sequence. Returns the exit status once the daemon has stopped
// after a signal; every other outcome ends the process from inside with its
// own status, without running destructors (other tasks may still run).
int Main(int argc, char** argv);

}  // namespace tarvo::entry
