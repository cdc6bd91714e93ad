// The "run" commands an agent has running, recorded in a directory so that
// the next agent can end what they left behind when this one is killed: the
// parent-death signal reaches the command itself, not what it started.
//
// Each command leads a process group of its own and carries a token of its
// own in its environment (kRunTokenVariable, inherited by what it starts).
// Its record, one file named after the token, holds the token, the group,
// the session it starts in and a time before its start, the start time of
// the group's leader (the command) and the agent that started it (boot,
// process id and start time). A sweep at start takes the records of agents
// that are gone: every process that still carries one of their tokens is
// killed, and so is every process group of theirs that one of those
// processes belongs to or whose recorded leader still runs; when the leader
// has gone, the processes left in its group and session that started after
// the recorded time are killed too, whatever their environment holds. Then
// the records go.
// A group is never killed on its number alone, which the system may have
// given to an unrelated process since: the system reuses a group's number
// only once its leader has gone and no process is left in it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "corelib/core/error.h"

namespace tarvo::kinds::shell {

inline constexpr const char* kRunTokenVariable = "TARVO_SHELL_RUN_TOKEN";

class RunRecords {
 public:
  // Records go into directory (created when missing, mode 0700).
  explicit RunRecords(std::string directory);

  struct Entry {
    std::string token;
    std::string env;   // "TARVO_SHELL_RUN_TOKEN=<token>", for the command's environment
    std::string path;  // the record
    // Before the command starts: the time (clock ticks after boot, as a
    // process's start time) and the session (the agent's) it starts in.
    unsigned long long since = 0;
    pid_t session = 0;
  };
  // Before the command starts: a fresh token and its record.
  Result<Entry> Begin();
  // Once it runs: its process group in the record.
  Status Started(const Entry& entry, pid_t group);
  // Once it has ended: the record goes.
  void End(const Entry& entry);

  // Ends what the commands of agents that are gone left running and removes
  // their records; the count of processes signalled.
  Result<std::size_t> Sweep();

  const std::string& directory() const { return directory_; }

 private:
  Status Write(const Entry& entry, pid_t group);

  std::string directory_;
};

}  // namespace tarvo::kinds::shell
