#!/usr/bin/env bash
# ./scripts/run and its demonstrations against the programs of a build tree
# that exists already (TARVO_RUN_NO_BUILD=1: nothing is installed or built),
# each in a run directory of its own, all at once:
#  - the main road, twice in the same run directory (a second run works):
#    the agent's heartbeat reaches the double; in the first run the next
#    steps the script prints are run at once, as pasted, and must succeed;
#  - each demonstration: its first telemetry reaches the double, then every
#    "ctl" command it prints is run as printed and must succeed, and what
#    the commands change shows at the double (Spot's lease, motors and map,
#    the dock's debug mode, the counter flow's globals and its end);
# then SIGTERM to the script, which must end with status 0 and leave no
# process behind: none that carries the run's mark in its environment (the
# script's children inherit it: the agent, the doubles, the daemons, the
# line printer).
#
#   run_demonstrations_test.sh ROOT BUILD [GROUP...]
#
# A group is "main" or a demonstration's name; without any, every group
# runs.
set -euo pipefail
root=$1
build=$2
work="$(mktemp -d)"
# Whatever a run of this test left, also when the test itself is ended
# (ctest's time-out): every process that carries one of its marks gets
# SIGTERM (a script then stops its own children), and SIGKILL 10 s later.
cleanup() {
  local pid _
  for pid in $(marked "[^=]*-$$-[0-9]*" | cut -d' ' -f1); do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for _ in $(seq 1 100); do
    [ -z "$(marked "[^=]*-$$-[0-9]*")" ] && break
    sleep 0.1
  done
  for pid in $(marked "[^=]*-$$-[0-9]*" | cut -d' ' -f1); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

# wait_for FILE PATTERN SECONDS [AFTER]: until a line of FILE after its
# first AFTER lines matches PATTERN (grep -E); false when the time is over
# or the script under test has ended.
wait_for() {
  local _ ended=0
  for _ in $(seq 1 $(($3 * 10))); do
    tail -n +$((${4:-0} + 1)) "$1" 2>/dev/null | grep -Eq "$2" && return 0
    [ "$ended" = 1 ] && return 1
    # One more look once it has ended, at what it wrote last.
    kill -0 "$script" 2>/dev/null || ended=1
    sleep 0.1
  done
  return 1
}

# The processes that carry a mark that matches $1 (grep's basic pattern) in
# their environment.
marked() {
  local environ
  for environ in /proc/[0-9]*/environ; do
    if grep -qxz "TARVO_RUN_TEST_MARK=$1" "$environ" 2>/dev/null; then
      local pid=${environ#/proc/}
      pid=${pid%/environ}
      echo "$pid $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
    fi
  done
}

# Reports the case's failure with the script's output (without the agent's
# JSON log lines), then ends what the run left: the script, and after 10 s
# whatever still carries its mark.
fail() {
  echo "FAIL [$case_name]: $*"
  echo "---- output of ./scripts/run ----"
  grep -v '^{' "$out" | tail -n 60 || true
  kill -TERM "$script" 2>/dev/null || true
  local _ pid
  for _ in $(seq 1 100); do
    kill -0 "$script" 2>/dev/null || break
    sleep 0.1
  done
  for pid in $(marked "$mark" | cut -d' ' -f1); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  exit 1
}

# run_case NAME RUN_DIR DEMONSTRATION FIRST_TOPIC [N:PATTERN...]: one run
# of the script; FIRST_TOPIC is the source of the first telemetry awaited at
# the double. The printed commands run one after another; after the N-th
# has run, its PATTERN must show in a line of the output that came after it.
run_case() {
  case_name=$1
  local run_dir=$2 demo=$3 first=$4
  shift 4
  mark="$case_name-$$-$RANDOM$RANDOM"
  out="$work/$case_name.out"
  : >"$out"
  (cd "$root" && exec env TARVO_RUN_TEST_MARK="$mark" TARVO_RUN_NO_BUILD=1 TARVO_RUN_BUILD_DIR="$build" \
    TARVO_RUN_DIR="$run_dir" ./scripts/run $demo </dev/null >>"$out" 2>&1) &
  script=$!
  if [ "$case_name" = main-1 ]; then
    # The main road's printed next steps, pasted into another terminal at
    # once, as soon as they are printed: each one run straight after the one
    # before must succeed, and the topic the last one watches reaches the
    # double.
    wait_for "$out" '^run: next' 120 || fail "no next steps printed"
    local step steps n=0
    mapfile -t steps < <(grep '^run:   [^ ]' "$out" | sed 's/^run:   //')
    [ "${#steps[@]}" -gt 0 ] || fail "no next steps printed"
    for step in "${steps[@]}"; do
      n=$((n + 1))
      (cd "$root" && eval "$step") >"$work/$case_name.step$n" 2>&1 ||
        fail "the printed step failed: $step: $(cat "$work/$case_name.step$n")"
    done
    local watched
    watched=$(printf '%s\n' "${steps[@]}" | sed -n 's/.* subscribe \([^ ]*\).*/\1/p' | tail -n 1)
    [ -n "$watched" ] || fail "no printed step subscribes to a topic"
    wait_for "$out" "^double: telemetry $watched " 60 || fail "no telemetry of $watched, the printed step's topic"
  fi
  wait_for "$out" "^double: telemetry $first " 120 || fail "no telemetry of $first at the double"
  if [ -n "$demo" ]; then
    wait_for "$out" '^run: next' 60 || fail "no commands printed"
    local commands command n=0 seen expect
    mapfile -t commands < <(grep '^run:   [^ ]' "$out" | sed 's/^run:   //')
    [ "${#commands[@]}" -gt 0 ] || fail "no commands printed"
    for command in "${commands[@]}"; do
      n=$((n + 1))
      seen=$(wc -l <"$out")
      (cd "$root" && eval "$command") >"$work/$case_name.ctl$n" 2>&1 ||
        fail "the printed command failed: $command: $(cat "$work/$case_name.ctl$n")"
      for expect in "$@"; do
        if [ "${expect%%:*}" = "$n" ]; then
          wait_for "$out" "${expect#*:}" 60 "$seen" || fail "no line after \"$command\" matches ${expect#*:}"
        fi
      done
    done
  fi
  kill -TERM "$script"
  local status=0
  wait "$script" || status=$?
  [ "$status" = 0 ] || fail "./scripts/run ended with status $status"
  local left
  left="$(marked "$mark")"
  [ -z "$left" ] || fail "left running: $left"
  # Every log line the agent wrote is one JSON object whose members each
  # have a name of their own.
  local refused
  refused="$(python3 - "$out" <<'PY'
import json, sys

def unique(pairs):
    names = [name for name, _ in pairs]
    repeated = sorted({name for name in names if names.count(name) > 1})
    if repeated:
        raise ValueError("repeated member " + ", ".join(repeated))
    return dict(pairs)

for number, line in enumerate(open(sys.argv[1], errors="replace"), 1):
    if not line.startswith("{"):
        continue
    try:
        value = json.loads(line, object_pairs_hook=unique)
        if not isinstance(value, dict):
            raise ValueError("not an object")
    except ValueError as error:
        print("line %d: %s: %s" % (number, error, line.strip()[:300]))
PY
)"
  [ -z "$refused" ] || fail "log lines that are no JSON object with unique member names: $refused"
  echo "ok [$case_name]"
}

# The cases of a group, each in the background; the group runs those that
# the command line names (all of them when it names none).
pids=()
wanted() {
  [ "${#groups[@]}" = 0 ] && return 0
  local g
  for g in "${groups[@]}"; do
    [ "$g" = "$1" ] && return 0
  done
  return 1
}
groups=("${@:3}")

if wanted main; then
(
  run_case main-1 "$work/main" "" /tarvo/agent/telemetry/heartbeat
  run_case main-2 "$work/main" "" /tarvo/agent/telemetry/heartbeat
) &
pids+=($!)
fi
if wanted spot; then
(
  run_case spot "$work/spot" spot /spot/robot_state/power_state \
    '1:^double: telemetry /spot/lease/leaseHeld .*: true$' \
    '4:^double: telemetry /spot/robot_state/power_state .*"motor_power_state":2' \
    '6:^double: telemetry /spot/graphnav/waypoints .*: 2$'
  for n in 1 2 3 4 5 6; do
    grep -q '"status": "COMPLETE_SUCCESS"' "$work/spot.ctl$n" || fail "command $n not done: $(cat "$work/spot.ctl$n")"
  done
) &
pids+=($!)
fi
if wanted dock; then
(
  run_case dock "$work/dock" dock /dji/raw/osd/dock \
    '2:^double: telemetry /dji/system/dockState/desc .*"remote debugging"' \
    '3:^double: telemetry /dji/system/aircraft/isDocked '
  grep -q '"payload_text": "{\\"result\\":0}"' "$work"/dock.ctl1 || fail "cover_open answered: $(cat "$work"/dock.ctl1)"
) &
pids+=($!)
fi
if wanted flow; then
(
  run_case flow "$work/flow" flow /tarvo/agent/telemetry/heartbeat \
    '1:^double: telemetry /flow-engine/flows at .*0123456789abcdef0123456789abcdef' \
    '1:^double: telemetry /flow-engine/flows/agg/state[^ ]* .*"state":"running"' \
    '1:^double: telemetry /flow-engine/flows/agg/globals .*"count":1[,}]' \
    '3:^double: telemetry /flow-engine/flows at .*: \{\}$'
) &
pids+=($!)
fi
if wanted ros; then
(
  run_case ros "$work/ros" ros /ros/chatter
  grep -q '"payload_text": "{\\"success\\":true,\\"message\\":\\"on\\"}"' "$work/ros.ctl1" ||
    fail "the service answered: $(cat "$work/ros.ctl1")"
  grep -q '"success": true' "$work/ros.ctl2" || fail "the publish was acknowledged: $(cat "$work/ros.ctl2")"
  # The listener had it before the run ended, and printed it into its file.
  grep -q '^got /demo/said .*hello from the platform' "$work/ros/ros-listener.out" ||
    fail "the listener got: $(cat "$work/ros/ros-listener.out")"
) &
pids+=($!)
fi
if wanted mavlink; then
(
  run_case mavlink "$work/mavlink" mavlink /mavlink/HEARTBEAT \
    '1:^double: telemetry /mavlink/HEARTBEAT .*"base_mode":209'
  grep -q '"message": "successfully sent 2 mission items"' "$work/mavlink.ctl2" ||
    fail "the mission upload answered: $(cat "$work/mavlink.ctl2")"
) &
pids+=($!)
fi
if wanted gnss; then
(
  run_case gnss "$work/gnss" gnss /gnss/parsed/dop \
    '1:^double: telemetry /gnss/raw/nmea ' \
    '2:^double: telemetry /gnss/raw/ubx '
) &
pids+=($!)
fi
if wanted mqtt; then
(
  run_case mqtt "$work/mqtt" mqtt /mqtt/sensors/temperature \
    '1:^double: telemetry /mqtt/sensors/lamp .*\{"on":true\}'
  grep -q '"success": true' "$work/mqtt.ctl1" || fail "the control message was acknowledged: $(cat "$work/mqtt.ctl1")"
) &
pids+=($!)
fi
if wanted map; then
(
  run_case map "$work/map" map /tarvo/agent/telemetry/heartbeat \
    '3:^double: telemetry /map/dynamicMaps/site '
  tr -d ' \n\\' <"$work/map.ctl1" | grep -q '"id":"dock".*"id":"hall".*"id":"charger"' ||
    fail "the shortest path: $(cat "$work/map.ctl1")"
  tr -d ' \n\\' <"$work/map.ctl1" | grep -q '"id":"lab"' && fail "the shortest path goes by the lab: $(cat "$work/map.ctl1")"
  grep -q 'COMPLETE_SUCCESS' "$work/map.ctl2" || fail "the transform lookup: $(cat "$work/map.ctl2")"
) &
pids+=($!)
fi

status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit "$status"
