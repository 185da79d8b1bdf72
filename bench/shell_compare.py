#!/usr/bin/env python3
"""Start-up time and memory of the shell against a bare WebKitGTK window, in one run.

Each program prints "ready <CLOCK_MONOTONIC ns> ..." once: the floor when about:blank has
finished loading, the shell when its page's first script has reached the native side. Time is
counted from just before the process is spawned. Memory is the proportional set size (PSS)
summed over the program and every process below it (the web view's helper processes), read
from /proc/PID/smaps_rollup once at "ready" and again after a settling pause.

Runs are interleaved (one of each variant per round) after one discarded warm-up run per
variant, so that a busy machine hurts every variant alike. Each variant keeps its own fresh
home folder for the whole run. Needs a display and a session bus: see bench/shell_bench.
"""

import argparse
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def descendants(root):
    """The pids of root and of every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: fields follow the last ")".
        fields = stat[stat.rindex(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def rollup_kib(pid):
    """Pss and its anonymous part, in KiB; None when the process is gone or unreadable."""
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Pss", "Pss_Anon"):
                    values[key] = int(rest.split()[0])
    except OSError:
        return None
    return values if "Pss" in values else None


TICK_MS = 1000 / os.sysconf("SC_CLK_TCK")


def cpu_ms(pids):
    """User plus system CPU time spent so far by these processes, in ms: unlike the wall-clock
    time it hardly depends on how busy the rest of the machine is."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total * TICK_MS


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def tree_pss(root):
    """PSS in KiB summed over the tree, its anonymous part (the share of libraries and files
    varies with whatever else maps them; the anonymous memory does not), and (name, KiB) of
    each process that could be read."""
    parts, anon = [], 0
    for pid in descendants(root):
        values = rollup_kib(pid)
        if values is not None:
            parts.append((comm(pid), values["Pss"]))
            anon += values.get("Pss_Anon", 0)
    return sum(k for _, k in parts), anon, parts


def stop_tree(proc, pids):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    # Helper processes end with their UI process; make sure none outlives the run.
    deadline = time.monotonic() + 5
    for pid in pids:
        if pid == proc.pid:
            continue
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def run_once(cmd, env, settle, timeout):
    t0 = time.monotonic_ns()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            break
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        line += chunk
    words = line.decode(errors="replace").split()
    if len(words) < 2 or words[0] != "ready":
        pids = descendants(proc.pid)
        stop_tree(proc, pids)
        raise RuntimeError(f"{cmd[0]} gave no ready line within {timeout} s: {line!r}")
    ready_ms = (int(words[1]) - t0) / 1e6
    ready_cpu = cpu_ms(descendants(proc.pid))
    extra = " ".join(words[2:])
    at_ready, _, _ = tree_pss(proc.pid)
    time.sleep(settle)
    settled, anon, parts = tree_pss(proc.pid)
    stop_tree(proc, descendants(proc.pid))
    return {"ready_ms": ready_ms, "cpu_ms": ready_cpu, "pss_ready_kib": at_ready, "pss_kib": settled,
            "pss_anon_kib": anon, "processes": parts, "extra": extra}


def summary(values):
    values = sorted(values)
    q = statistics.quantiles(values, n=4) if len(values) >= 2 else [values[0]] * 3
    return {"median": statistics.median(values), "q1": q[0], "q3": q[2],
            "min": values[0], "max": values[-1]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--floor", required=True, help="the bare WebKitGTK program")
    ap.add_argument("--shell", help="the shell's benchmark program (left out if not given)")
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=PROGRAM",
                    help="another build to compare alongside, e.g. an experimental shell")
    ap.add_argument("--policies", default="default,never",
                    help="hardware-acceleration policies to run, comma-separated")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--settle", type=float, default=2.0, help="seconds before the PSS reading")
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--json", help="write every run here")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        sys.exit("shell_compare: no display; run it through bench/shell_bench")

    policies = args.policies.split(",")
    programs = [("floor", args.floor), ("shell", args.shell)]
    programs += [tuple(a.split("=", 1)) for a in args.also]
    variants = []
    for name, program in programs:
        if program:
            for policy in policies:
                variants.append((f"{name}/{policy}", [program, f"--accel={policy}"]))

    homes = tempfile.TemporaryDirectory(prefix="shell-bench-")
    envs = {}
    for label, _ in variants:
        home = os.path.join(homes.name, label.replace("/", "-"))
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_CACHE_HOME=f"{home}/.cache", XDG_CONFIG_HOME=f"{home}/.config")
        for d in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            os.makedirs(env[d], exist_ok=True)
        envs[label] = env

    results = {label: [] for label, _ in variants}
    for label, cmd in variants:  # warm-up: page cache, a11y bus, fresh data folders
        run_once(cmd, envs[label], 0.0, args.timeout)
    for r in range(args.runs):
        for label, cmd in variants:
            results[label].append(run_once(cmd, envs[label], args.settle, args.timeout))
        print(f"round {r + 1}/{args.runs} done", file=sys.stderr)

    stats = {}
    for label, runs in results.items():
        stats[label] = {
            "ready_ms": summary([x["ready_ms"] for x in runs]),
            "cpu_ms": summary([x["cpu_ms"] for x in runs]),
            "pss_ready_mib": summary([x["pss_ready_kib"] / 1024 for x in runs]),
            "pss_mib": summary([x["pss_kib"] / 1024 for x in runs]),
            "pss_anon_mib": summary([x["pss_anon_kib"] / 1024 for x in runs]),
            "extra": runs[-1]["extra"],
            "processes": runs[-1]["processes"],
        }

    print(f"\n{args.runs} runs per variant, load average {os.getloadavg()[0]:.1f}, "
          f"PSS after {args.settle:g} s; medians [interquartile range]")
    print(f"{'variant':14} {'ready ms':>23} {'CPU ms to ready':>23} {'PSS MiB at ready':>23} {'PSS MiB settled':>23}"
          f" {'its anon part':>23}")
    for label, s in stats.items():
        cells = []
        for key in ("ready_ms", "cpu_ms", "pss_ready_mib", "pss_mib", "pss_anon_mib"):
            v = s[key]
            cells.append(f"{v['median']:7.1f} [{v['q1']:6.1f}-{v['q3']:6.1f}]")
        print(f"{label:14} " + " ".join(f"{c:>23}" for c in cells) + f"   {s['extra']}")
    for label, s in stats.items():
        print(f"  {label} processes: " +
              ", ".join(f"{n} {k / 1024:.1f}" for n, k in s["processes"]))

    if args.shell:
        print("\nshell / floor            time: median   min    CPU  PSS: at ready  settled  anon"
              " (medians)")
        for label in [v for v, _ in variants if not v.startswith("floor/")]:
            for base in policies:
                sh, fl = stats[label], stats[f"floor/{base}"]
                ratio = lambda key, at="median": sh[key][at] / fl[key][at]
                print(f"  {label:14} vs floor/{base:7}  {ratio('ready_ms'):6.2f} "
                      f"{ratio('ready_ms', 'min'):6.2f} {ratio('cpu_ms'):5.2f}"
                      f"  {ratio('pss_ready_mib'):12.2f} "
                      f"{ratio('pss_mib'):8.2f} {ratio('pss_anon_mib'):5.2f}")
        print("  goals: time within 1.15x, PSS within 1.10x")

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"stats": stats, "runs": results}, f, indent=1)


if __name__ == "__main__":
    main()
