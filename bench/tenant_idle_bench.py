#!/usr/bin/env python3
"""What one tenant adds to an idle agent, beside what a second agent costs.

Run by hand, not in CI:

  bench/tenant_idle_bench.py [--build DIR] [--window SECONDS] [--settle SECONDS] [--json FILE]

Two runs, each against a platform double of its own (tarvo-platform-double)
in a run directory of its own, both with the default kinds (the mandatory
ones):

  alone    the release agent serving its own robot
  tenant   the same agent with one tenant component: a second robot,
           registered with the double's personal access token, whose child
           component manager runs the default kinds once the double has
           pushed it its (empty) component settings

After the settling time the agent is measured over the window (as
bench/idle_bench.py measures it: PSS from /proc/PID/smaps_rollup and the
thread count at the end of the window). The tenant's cost is what the
second run holds more than the first; the baseline is a second agent
process serving that identity with the same kinds, whose cost is the whole
of the first run's agent (both run the same program with the same kinds).
It prints both and tenant_to_second_agent_pss_ratio.

What limits the ratio: a tenant shares the process's code, libraries, heap
arenas and gRPC's pools with the host, so it adds only its own objects and
the threads of its components (one per component that keeps a task, plus
its identity's token refresh and its instrumentation hub); a second process
repeats its own copy of the program's private pages, the allocator's
arenas and every pool. The tenant's figure also carries the double's
configuration stream of the second robot, which the double keeps alive by
heartbeats to the newest stream only, so the host's and the tenant's
streams take turns reconnecting every ten seconds or so.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idle_bench  # noqa: E402  (the measuring and process helpers)

ROOT = idle_bench.ROOT
TENANT_CALLSIGN = "idle-tenant"
PROJECT = "local-project"  # the double's, with its token "local-pat"


def run(name, with_tenant, build, window, settle):
    run_dir = tempfile.mkdtemp(prefix=f"tarvo-tenant-idle-{name}-")
    os.makedirs(os.path.join(run_dir, "tmp"))
    out_dir = os.path.join(run_dir, "out")
    os.makedirs(out_dir)
    control_file = os.path.join(out_dir, "control.json")
    double_program = os.path.join(build, "testing", "tarvo-platform-double")
    procs = []
    try:
        double, _, addr = idle_bench.start_double(build, out_dir, ("--control-file", control_file))
        procs.append(double)
        idle_bench.write_agent_json(run_dir, addr)
        settings = []
        if with_tenant:
            settings.append({"id": "tenant", "enabled": True,
                             "settings": {"name": "bench", "callsign": TENANT_CALLSIGN, "pat": "local-pat"}})
        with open(os.path.join(run_dir, "agent-settings.json"), "w") as f:
            json.dump({"configitems": {"agent-settings": {"settings": settings}}}, f)

        env = dict(os.environ, TARVO_PAT="local-pat", TARVO_PATH_CONFIG_STATIC=run_dir,
                   TMPDIR=os.path.join(run_dir, "tmp"))
        log_path = os.path.join(out_dir, "agent.log")
        agent_log = open(log_path, "w")
        agent = subprocess.Popen(
            [os.path.join(build, "main", "tarvo-agent"), "--init", "--callsign", "idle-robot", "--name", "Idle Robot",
             "--daemon", "--multi"], cwd=run_dir, env=env, stdout=agent_log, stderr=subprocess.STDOUT)
        procs.append(agent)

        def logged(*texts):
            with open(log_path) as f:
                return any(all(t in line for t in texts) for line in f)

        if with_tenant:
            tenant_field = f'"tenant":"{TENANT_CALLSIGN}.{PROJECT}"'
            # The tenant's configuration stream is the double's newest once it
            # is healthy: the push goes down it.
            idle_bench.wait_for(lambda: logged(tenant_field, "config stream healthy"), 60,
                                "the tenant's configuration stream")
            document = os.path.join(out_dir, "tenant-settings.json")
            with open(document, "w") as f:
                json.dump({"configitems": {"agent-settings": {"settings": []}}, "profile": "bench", "version": "1"}, f)
            subprocess.run([double_program, "ctl", "--control-file", control_file, "push", "agent-settings",
                            document], check=True, stdout=subprocess.DEVNULL)
            idle_bench.wait_for(lambda: logged(tenant_field, "diag-tenant", "starting component"), 30,
                                "the tenant's components")

        time.sleep(settle)
        if agent.poll() is not None:
            raise RuntimeError(f"the agent ended early (status {agent.returncode}); see {run_dir}")
        sample = idle_bench.Sample(agent.pid)
        time.sleep(window)
        return sample.finish()
    finally:
        for proc in reversed(procs):
            idle_bench.stop(proc)
        if os.environ.get("TARVO_IDLE_KEEP"):
            print(f"tenant idle: run directory kept: {run_dir}", file=sys.stderr)
        else:
            shutil.rmtree(run_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    default_build = "build/release" if os.path.exists(os.path.join(ROOT, "build/release/main/tarvo-agent")) \
        else "build/idle-release"
    parser.add_argument("--build", default=default_build)
    parser.add_argument("--window", type=float, default=30.0, help="measuring window in seconds (default 30)")
    parser.add_argument("--settle", type=float, default=15.0, help="seconds between the start and the window")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    build = os.path.join(ROOT, args.build)

    results = {}
    for name, with_tenant in (("alone", False), ("tenant", True)):
        print(f"tenant idle: measuring '{name}' ({args.settle:g} s settling, {args.window:g} s window)...",
              file=sys.stderr)
        results[name] = run(name, with_tenant, build, args.window, args.settle)

    alone, tenant = results["alone"], results["tenant"]
    tenant_pss = tenant["pss_kib"] - alone["pss_kib"]
    tenant_threads = tenant["threads"] - alone["threads"]
    second_pss = alone["pss_kib"]
    second_threads = alone["threads"]
    print(f"{'figure':<30}{'PSS MiB':>10}{'threads':>9}")
    print(f"{'agent alone':<30}{alone['pss_kib'] / 1024:>10.2f}{alone['threads']:>9}")
    print(f"{'agent with one tenant':<30}{tenant['pss_kib'] / 1024:>10.2f}{tenant['threads']:>9}")
    print(f"{'one tenant (the difference)':<30}{tenant_pss / 1024:>10.2f}{tenant_threads:>9}")
    print(f"{'a second agent process':<30}{second_pss / 1024:>10.2f}{second_threads:>9}")
    ratio = tenant_pss / second_pss if second_pss else float("inf")
    print(f"tenant_to_second_agent_pss_ratio {ratio:.3f}")
    print(f"tenant_to_second_agent_threads_ratio {tenant_threads / second_threads if second_threads else 0:.3f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": results, "tenant_pss_kib": tenant_pss, "tenant_threads": tenant_threads,
                       "second_agent_pss_kib": second_pss, "second_agent_threads": second_threads,
                       "tenant_to_second_agent_pss_ratio": ratio}, f, indent=1)


if __name__ == "__main__":
    main()
