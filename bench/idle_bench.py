#!/usr/bin/env python3
"""What the agent costs at idle, beside the least any agent can cost.

Run by hand, not in CI:

  bench/idle_bench.py [--build DIR] [--window SECONDS] [--settle SECONDS]
                      [--configs minimal,run,full] [--json FILE] [--threads]
                      [--cold]

For each configuration the benchmark starts the platform double
(tarvo-platform-double), registers and starts the release agent against it
in a run directory of its own (as ./scripts/run does), lets it settle, and
then measures the agent and, at the same time, a bare gRPC client
(tarvo_idle_client) holding the same long-lived streams open to the same
double over a window (60 s by default):

  VmRSS and threads  /proc/PID/status at the end of the window
  PSS                /proc/PID/smaps_rollup at the end of the window (it
                     shares the pages of libraries and of the program among
                     the processes that map them, so it moves with what else
                     runs; RssAnon, the private memory, does not)
  CPU                processor time over the window, in % of one core:
                     perf's task-clock (every thread's time on a processor,
                     in nanoseconds, threads that end inside the window
                     included); without perf, utime + stime, which count
                     whole clock ticks (at 0.3 % over 40 s, one tick is a
                     tenth of the figure)
  wake-ups           voluntary context switches of every thread over the
                     window, per second: each is a thread that went to sleep
                     and was woken again
  preemptions        involuntary context switches, per second: a running
                     thread set aside for another (on a virtual machine whose
                     idle processors the kernel sees as taken, a woken thread
                     often waits on its waker's processor, which adds two per
                     hand-off)
  switches           the two together
  of ended threads   switches of threads that started and ended inside the
                     window (a task started for one pass of periodic work),
                     which /proc loses with the thread: counted with perf
                     stat when it is installed, and added to the wake-ups

(The agent is started with --multi, so that an agent already running on
this machine does not stop it.) It prints one table with the agent's figures, the client's and their
ratios (agent / client), then the growth per component between each two
neighbouring configurations and between the smallest and the largest; with --threads, the agent's threads
grouped by name with their switches per second, to see where they go.

The program's file in the page cache moves the memory figures: right after
a build all of it is cached, and the kernel maps cached neighbours at every
fault, so the agent's code reads 2 to 4 MiB higher than after a cold start.
With --cold the program's file leaves the page cache before each
configuration starts (as after a reboot), so that runs compare alike; its
start then reads the program from the disk.

Configurations (the components the agent runs):
  minimal  the mandatory kinds alone (the fewest the agent runs)
  run      the mandatory kinds and the telemetry sender: ./scripts/run's
  road     the mandatory kinds and the main road's senders and receivers
           (telemetry, persistent, service, control, command)
  full     every kind of the table but docker, each with the settings it
           needs to idle against the double

The build directory (default: build/release when it holds the agent, else
build/idle-release) must hold main/tarvo-agent and
testing/tarvo-platform-double built in release mode (./scripts/run's build,
which leaves the benchmarks out). The bare client is taken from
bench/tarvo_idle_client there when present, else compiled once with -O2
into that directory from bench/idle_client.cpp.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

MANDATORY = [
    "subscription-manager", "telemetry-router-in", "telemetry-router-out", "service-router-in",
    "service-router-out", "control-router-in", "control-router-out", "command-executor", "tarvo",
    "transfer-manager", "events",
]
# Every kind of the table that is not mandatory and needs no outside daemon
# (docker needs one).
OPTIONAL = [
    "telemetry-control-bridge", "telemetry-receiver", "telemetry-sender", "persistent-sender",
    "service-receiver", "service-sender", "control-receiver", "control-sender", "command-receiver",
    "shell", "video", "files", "mediabridge", "provisioner", "files-transfer-gcs", "file-transfer",
    "gstreamer", "whip-sender", "video-file",
]
# Kinds whose "address" setting names the platform's gRPC endpoint.
PLATFORM_CLIENTS = {
    "telemetry-receiver", "telemetry-sender", "persistent-sender", "service-receiver", "service-sender",
    "control-receiver", "control-sender", "command-receiver", "file-transfer",
}

CONFIG_STREAM = "/edmund.v2.ConfigReceiver/RegisterReceiver"
# The long-lived streams a kind holds open to the platform while it idles.
KIND_STREAMS = {
    "telemetry-sender": ["/marmalade.v1.TelemetryGateway/RegisterSender"],
    "service-receiver": ["/placemat.v1.ServiceReceiver/RegisterReceiver"],
    "service-sender": ["/placemat.v1.ServiceCaller/CallServices"],
    "control-receiver": ["/quoits.v1.RobotControl/ConnectRobotWithAckStream"],
    "command-receiver": ["/tusker.v1.CommandReceiver/RegisterReceiver"],
}

# The main road: every sender and receiver of telemetry, service calls,
# control messages and commands beside the mandatory kinds (the executor
# among them). At idle five of them hold streams open to the platform
# (KIND_STREAMS), beside the agent's configuration stream.
ROAD = [
    "telemetry-sender", "persistent-sender", "telemetry-receiver", "service-receiver", "service-sender",
    "control-receiver", "control-sender", "command-receiver",
]

CONFIGS = {
    "minimal": [],
    "run": ["telemetry-sender"],
    "road": ROAD,
    "full": OPTIONAL,
}

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def read_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kib(text):
    return int(text.split()[0])


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return kib(line.split(":", 1)[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold blanks: the fields after it start at ")".
        rest = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of stat(5); rest starts at field 3.
    return int(rest[11]) + int(rest[12])


def thread_switches(pid):
    """Each thread alive now: its id, its name and its voluntary and
    involuntary context switches."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            status = read_status(f"{pid}/task/{tid}")
        except FileNotFoundError:
            continue
        threads[tid] = (status.get("Name", "?"), int(status.get("voluntary_ctxt_switches", 0)),
                        int(status.get("nonvoluntary_ctxt_switches", 0)))
    return threads


def switches(threads):
    """Voluntary and involuntary context switches of every thread alive: a
    thread that ends inside the window takes its count with it (rare at
    idle)."""
    return (sum(v for _, v, _ in threads.values()), sum(i for _, _, i in threads.values()))


def by_thread_name(before, after, elapsed):
    """Threads alive at the end of the window, grouped by name: how many and
    their context switches per second over the window."""
    groups = {}
    for tid, (name, vol, invol) in after.items():
        _, vol0, invol0 = before.get(tid, (name, 0, 0))
        n, wakes, preempts = groups.get(name, (0, 0.0, 0.0))
        groups[name] = (n + 1, wakes + (vol - vol0) / elapsed, preempts + (invol - invol0) / elapsed)
    return groups


def start_switch_count(pid):
    """perf counting every context switch of the process, the threads it
    starts during the window included (perf stat follows them), or None
    without perf."""
    if shutil.which("perf") is None:
        return None
    try:
        return subprocess.Popen(["perf", "stat", "-x,", "-e", "context-switches,task-clock", "-p", str(pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except OSError:
        return None


def finish_switch_count(perf):
    """The context switches and the processor time in seconds (task-clock:
    every thread's time on a processor, in nanoseconds, where /proc's
    utime and stime count whole clock ticks) that perf counted, each None
    when it has none."""
    if perf is None:
        return None, None
    perf.send_signal(signal.SIGINT)
    try:
        _, err = perf.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        perf.kill()
        return None, None
    count, cpu = None, None
    for line in err.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("context-switches") and fields[0].isdigit():
            count = int(fields[0])
        elif len(fields) > 2 and fields[2].startswith("task-clock") and fields[1] == "msec":
            try:
                cpu = float(fields[0]) / 1000.0
            except ValueError:
                pass
    return count, cpu


class Sample:
    def __init__(self, pid):
        self.pid = pid
        self.perf = start_switch_count(pid)
        self.t0 = time.monotonic()
        self.cpu0 = cpu_ticks(pid)
        self.threads0 = thread_switches(pid)
        self.sw0 = switches(self.threads0)

    def finish(self):
        elapsed = time.monotonic() - self.t0
        status = read_status(self.pid)
        threads = thread_switches(self.pid)
        every, cpu_seconds = finish_switch_count(self.perf)
        if cpu_seconds is None:
            cpu_seconds = (cpu_ticks(self.pid) - self.cpu0) / CLOCK_TICKS
        wakes, preempts = (now - then for now, then in zip(switches(threads), self.sw0))
        # The switches of threads that ended inside the window (short tasks
        # started for one pass of periodic work) are lost from /proc with
        # their threads; perf saw them. Each counts as a wake-up here.
        ended = max(0, every - wakes - preempts) if every is not None else 0
        wakes += ended
        return {
            "rss_kib": kib(status["VmRSS"]),
            "rss_anon_kib": kib(status.get("RssAnon", "0 kB")),
            "rss_file_kib": kib(status.get("RssFile", "0 kB")),
            "pss_kib": pss_kib(self.pid),
            "threads": int(status["Threads"]),
            "cpu_percent": 100.0 * cpu_seconds / elapsed,
            "wakeups_per_s": wakes / elapsed,
            "preemptions_per_s": preempts / elapsed,
            "switches_per_s": (wakes + preempts) / elapsed,
            "ended_threads_switches_per_s": ended / elapsed,
            "thread_names": by_thread_name(self.threads0, threads, elapsed),
        }


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise RuntimeError(f"{what} did not happen within {timeout} s")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def idle_client(build):
    path = os.path.join(build, "bench", "tarvo_idle_client")
    source = os.path.join(ROOT, "bench", "idle_client.cpp")
    if os.path.exists(path) and os.path.getmtime(path) >= os.path.getmtime(source):
        return path
    os.makedirs(os.path.dirname(path), exist_ok=True)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "grpc++", "fmt"], check=True,
                           capture_output=True, text=True).stdout.split()
    print(f"idle: compiling {path}", file=sys.stderr)
    subprocess.run(["c++", "-std=c++23", "-O2", "-o", path, source] + flags, check=True)
    return path


def drop_from_page_cache(path):
    """Has the kernel drop the file's cached pages that no process maps."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def start_double(build, out_dir, extra_args=()):
    """Starts the platform double with the personal access token "local-pat"
    of the project "local-project"; returns the process, its output file
    (the double's lines) and its addresses once it is ready."""
    double_out = open(os.path.join(out_dir, "double.out"), "w+")
    double = subprocess.Popen(
        [os.path.join(build, "testing", "tarvo-platform-double"), "--pat", "local-pat", "--project", "local-project",
         *extra_args],
        stdout=double_out, stderr=subprocess.DEVNULL, start_new_session=True)

    def addresses():
        double_out.seek(0)
        lines = double_out.read().splitlines()
        return dict(line.split("=", 1) for line in lines if "=" in line) if "ready" in lines else None

    try:
        wait_for(lambda: addresses() is not None, 10, "the double's start")
    except RuntimeError:
        stop(double)
        raise
    return double, double_out, addresses()


def write_agent_json(run_dir, addr):
    """The agent's static configuration in the run directory: the double's
    addresses, every directory the run directory, no time sync."""
    grpc, rest = addr["grpc"], addr["rest"]
    agent_json = {
        "accountsaddress": addr["accounts"], "configaddress": grpc, "ntpaddress": "ntp://127.0.0.1:123",
        "path-bin": run_dir, "path-cache": run_dir, "path-config": run_dir, "path-log": run_dir,
        "path-res": run_dir, "path-res-static": run_dir, "path-tmp": os.path.join(run_dir, "tmp"),
        "portaladdress": rest, "redirecturl": addr["redirect"], "robotsaddress": rest,
        "time-sync-disable": True,
    }
    with open(os.path.join(run_dir, "agent.json"), "w") as f:
        json.dump(agent_json, f)


def run_config(name, kinds, build, window, settle, cold=False):
    if cold:
        drop_from_page_cache(os.path.join(build, "main", "tarvo-agent"))
    run_dir = tempfile.mkdtemp(prefix=f"tarvo-idle-{name}-")
    os.makedirs(os.path.join(run_dir, "tmp"))
    # The benchmark's own output (the double's lines, one per telemetry
    # message, and the agent's console) goes to a folder of its own: written
    # into the agent's configuration directory, it would wake the agent's
    # watchers of that directory at every line, which no installed agent
    # sees (its configuration, caches and logs have directories of their own).
    out_dir = os.path.join(run_dir, "out")
    os.makedirs(out_dir)
    procs = []
    try:
        double, double_out, addr = start_double(build, out_dir)
        procs.append(double)
        grpc = addr["grpc"]
        write_agent_json(run_dir, addr)
        settings = [{"id": kind, "enabled": True, "settings": {"address": grpc} if kind in PLATFORM_CLIENTS else {}}
                    for kind in kinds]
        with open(os.path.join(run_dir, "agent-settings.json"), "w") as f:
            json.dump({"configitems": {"agent-settings": {"settings": settings}}}, f)

        env = dict(os.environ, TARVO_PAT="local-pat", TARVO_PATH_CONFIG_STATIC=run_dir,
                   TMPDIR=os.path.join(run_dir, "tmp"))
        agent_log = open(os.path.join(out_dir, "agent.log"), "w")
        started = time.monotonic()
        agent = subprocess.Popen(
            [os.path.join(build, "main", "tarvo-agent"), "--init", "--callsign", "idle-robot", "--name", "Idle Robot",
             "--daemon", "--multi"], cwd=run_dir, env=env, stdout=agent_log, stderr=subprocess.STDOUT)
        procs.append(agent)

        first_telemetry = None
        if "telemetry-sender" in kinds:
            def telemetry():
                double_out.seek(0)
                return "\ntelemetry " in double_out.read()
            wait_for(telemetry, 30, "the first telemetry")
            first_telemetry = time.monotonic() - started

        streams = [CONFIG_STREAM] + [s for kind in kinds for s in KIND_STREAMS.get(kind, [])]
        client = subprocess.Popen([idle_client(build), grpc] + streams,
                                  stderr=subprocess.DEVNULL)
        procs.append(client)

        time.sleep(settle)
        for proc, what in ((agent, "agent"), (client, "idle client")):
            if proc.poll() is not None:
                raise RuntimeError(f"the {what} ended early (status {proc.returncode}); see {run_dir}")
        a, c = Sample(agent.pid), Sample(client.pid)
        time.sleep(window)
        result = {"agent": a.finish(), "client": c.finish(), "components": len(MANDATORY) + len(kinds),
                  "first_telemetry_s": first_telemetry, "streams": len(streams)}
        return result
    finally:
        for proc in reversed(procs):
            stop(proc)
        if os.environ.get("TARVO_IDLE_KEEP"):
            print(f"idle: run directory kept: {run_dir}", file=sys.stderr)
        else:
            shutil.rmtree(run_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    default_build = "build/release" if os.path.exists(os.path.join(ROOT, "build/release/main/tarvo-agent")) \
        else "build/idle-release"
    parser.add_argument("--build", default=default_build)
    parser.add_argument("--window", type=float, default=60.0, help="measuring window in seconds (default 60)")
    parser.add_argument("--settle", type=float, default=20.0, help="seconds between the start and the window")
    parser.add_argument("--configs", default="minimal,run,full")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--threads", action="store_true",
                        help="also print the agent's threads by name: how many, and their wake-ups and "
                        "preemptions per second")
    parser.add_argument("--cold", action="store_true",
                        help="drop the program's file from the page cache before each configuration starts")
    args = parser.parse_args()
    build = os.path.join(ROOT, args.build)

    results = {}
    for name in args.configs.split(","):
        print(f"idle: measuring '{name}' ({args.settle:g} s settling, {args.window:g} s window)...", file=sys.stderr)
        results[name] = run_config(name, CONFIGS[name], build, args.window, args.settle, args.cold)

    rows = [
        ("VmRSS MiB", "rss_kib", 1 / 1024), ("RssAnon MiB", "rss_anon_kib", 1 / 1024),
        ("RssFile MiB", "rss_file_kib", 1 / 1024), ("PSS MiB", "pss_kib", 1 / 1024), ("threads", "threads", 1),
        ("CPU % of a core", "cpu_percent", 1), ("wake-ups/s", "wakeups_per_s", 1),
        ("preemptions/s", "preemptions_per_s", 1), ("switches/s", "switches_per_s", 1),
        ("of ended threads/s", "ended_threads_switches_per_s", 1),
    ]
    header = f"{'figure':<18}" + "".join(
        f"{name + ' (' + str(r['components']) + ')':>22}{'client':>9}{'ratio':>8}" for name, r in results.items())
    print(header)
    for label, key, scale in rows:
        line = f"{label:<18}"
        for r in results.values():
            agent, client = r["agent"][key] * scale, r["client"][key] * scale
            ratio = agent / client if client else float("inf")
            line += f"{agent:>22.2f}{client:>9.2f}{ratio:>8.1f}"
        print(line)
    line = f"{'first telemetry s':<18}"
    for r in results.values():
        t = r["first_telemetry_s"]
        line += f"{(f'{t:.2f}' if t is not None else '-'):>22}{'':>17}"
    print(line)
    if len(results) > 1:
        # Each step between neighbouring configurations, then the whole span:
        # the first step (the mandatory kinds to ./scripts/run's) adds the
        # telemetry sender, which unlike the idle kinds carries the agent's
        # own telemetry every second, so the code of the whole telemetry road
        # comes into memory with it.
        names = sorted(results, key=lambda n: results[n]["components"])
        steps = list(zip(names, names[1:]))
        if len(names) > 2:
            steps.append((names[0], names[-1]))
        for a, b in steps:
            lo, hi = results[a], results[b]
            n = hi["components"] - lo["components"]
            if n <= 0:
                continue
            print(f"growth per component ({a} to {b}, {n} component{'s' if n > 1 else ''}): "
                  f"{(hi['agent']['threads'] - lo['agent']['threads']) / n:.2f} threads, "
                  f"{(hi['agent']['pss_kib'] - lo['agent']['pss_kib']) / n:.0f} KiB PSS "
                  f"({(hi['agent']['rss_anon_kib'] - lo['agent']['rss_anon_kib']) / n:.0f} KiB of it private), "
                  f"{(hi['agent']['wakeups_per_s'] - lo['agent']['wakeups_per_s']) / n:.2f} wake-ups/s")
    if args.threads:
        for name, r in results.items():
            groups = sorted(r["agent"]["thread_names"].items(),
                            key=lambda g: (-g[1][1] - g[1][2], -g[1][0], g[0]))
            print(f"threads of the agent, {name} ({r['components']}): name, count, wake-ups/s, preemptions/s")
            for thread, (count, wakes, preempts) in groups:
                print(f"  {thread:<18}{count:>5}{wakes:>10.1f}{preempts:>10.1f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
