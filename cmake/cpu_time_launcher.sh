#!/usr/bin/env bash
# Runs one build step (a compile, a link or a generator) and appends the CPU
# time it took, user plus system of the step and every process it started, to
# a log that scripts/ci-cost reads. CMake puts it in front of each step's
# command when TARVO_CPU_LOG names the log (cmake/TarvoBuild.cmake):
#
#   cpu_time_launcher.sh <log> <kind> <output> -- <command> [<argument> ...]
#
# One line per step, written in one piece (lines this short are appended
# whole even while steps run in parallel):
#   <kind> TAB <CPU seconds> TAB <wall seconds> TAB <output>
# The step's own exit status is returned unchanged.
set -u
log="$1" kind="$2" output="$3"
shift 3
if [ "${1:-}" = "--" ]; then
  shift
fi
start="${EPOCHREALTIME/,/.}"
"$@"
status=$?
end="${EPOCHREALTIME/,/.}"
# The shell's own record of its finished children (the step and what it
# started): cutime and cstime, fields 16 and 17 of /proc/<pid>/stat, in clock
# ticks. Read by the shell itself: a subshell would see children of its own.
read -r -a stat </proc/$$/stat
# Field 2 (the command name) has no blanks here: the shell is bash.
ticks=$((stat[15] + stat[16]))
read -r cpu wall < <(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v a="$start" -v b="$end" \
  'BEGIN { printf "%.2f %.3f\n", t / hz, b - a }')
printf '%s\t%s\t%s\t%s\n' "$kind" "$cpu" "$wall" "$output" >>"$log"
exit "$status"
