#!/usr/bin/env python3
"""Hostile peers against the real headless node. Three network namespaces on one bridge, started by
the harness, which runs this script once in each:

    scripts/netns-harness 3 python3 tests/hostile/hostile_peers.py path/to/varbo path/to/hostile_attacker [names]

Namespace 1 runs the attacked node (discovery on, listening on a fixed port) and coordinates;
namespace 2 runs an honest node of the same collection; namespace 3 runs the attacker
(tests/hostile/attacker.cpp), whose data folder is also that of the lying member. For each scenario
the attacked node starts, the attack starts, and a few seconds later the honest node starts with an
edit made while it was off. Measured: the time from the honest node's start until the attacked node
holds the edit, the attacked node's peak memory (VmHWM), its most threads and file descriptors, and
the time it takes to exit on SIGTERM.

A scenario fails when the edit has not arrived within SYNC_LIMIT, memory reaches RSS_LIMIT_MIB,
threads reach THREAD_LIMIT, the node takes longer than EXIT_LIMIT to exit or exits with an error, or
the attack never got going. The 5 s goal for the edit is a figure in the table, not a check: on a
loaded machine a timed check would fail for the wrong reason.

Scenarios to run: the names after the two paths, or VARBO_HOSTILE_SCENARIOS (comma-separated);
all of them otherwise.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import netns_sync as ns  # noqa: E402  (folders, command files and the varbo command line)

ATTACKER = os.path.abspath(sys.argv[2])
PORT = 4100
WARMUP = 5.0       # the attack runs this long before the honest node starts
ATTACK = 20.0      # and this long at least in all
SYNC_LIMIT = 30.0
SYNC_GOAL = 5.0    # shown, not checked
EXIT_LIMIT = 15.0
KILL_AFTER = 30.0  # a node still running this long after SIGTERM is killed
RSS_LIMIT_MIB = 200
SAFETY_MIB = 1024  # beyond this the attacker is killed, to spare the machine; the scenario fails anyway
THREAD_LIMIT = int(os.environ.get("VARBO_HOSTILE_THREAD_LIMIT", "300"))

ATTACKED, HONEST, ATTACKER_NS = 1, 2, 3

# Name and the attacker's arguments ("{member}" is the lying member's data folder).
SCENARIOS = [
    ("baseline", None),
    ("silent", ["silent", "1000"]),
    ("stall", ["stall", "200"]),
    ("ping-noread", ["ping-noread", "2", "64"]),
    ("streams", ["streams", "4"]),
    ("trickle", ["trickle", "1"]),
    ("announce", ["announce", "10000", "100"]),
    ("liar", ["liar", "{member}"]),
    ("ws-slow", ["ws-slow", "8", "8"]),
    ("quic-initials", ["quic-initials", "10", "8"]),
]

# Where an attack needs the attacked node on more than TCP, the listeners it adds: QUIC on the TCP
# port's number, WebSocket on the next (the attacker assumes both).
EXTRA_LISTEN = {
    "ws-slow": ["/ip4/0.0.0.0/tcp/%d/ws" % (PORT + 1)],
    "quic-initials": ["/ip4/0.0.0.0/udp/%d/quic-v1" % PORT],
}
# The sources of ws-slow and quic-initials, off the harness's subnet on the attacker's namespace:
# the attacked node reaches them through it, as through a router.
OFF_SUBNET = "10.99.0.0/24"


def chosen_scenarios():
    names = sys.argv[3:] or [n for n in os.environ.get("VARBO_HOSTILE_SCENARIOS", "").split(",") if n]
    known = [n for n, _ in SCENARIOS]
    for n in names:
        if n not in known:
            raise SystemExit("unknown scenario %s (known: %s)" % (n, ", ".join(known)))
    return [s for s in SCENARIOS if not names or s[0] in names]


def stop_process(proc, on_hang=None):
    """SIGTERM, then SIGKILL after KILL_AFTER (`on_hang` called first with the PID): (seconds to exit
    or None, exit status)."""
    if proc.poll() is not None:
        return 0.0, proc.returncode
    started = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=KILL_AFTER)
        return time.monotonic() - started, proc.returncode
    except subprocess.TimeoutExpired:
        if on_hang:
            on_hang(proc.pid)
        proc.kill()
        proc.wait()
        return None, proc.returncode


# ---- namespaces 2 and 3: start and stop processes on the coordinator's word ----

def follower():
    procs = {}
    step = 0
    while True:
        name = "cmd%d.%d" % (ns.INDEX, step)
        ns.wait_for(lambda: os.path.exists(ns.path(name)) or os.path.exists(ns.path("abort")), name, within=3600)
        if os.path.exists(ns.path("abort")):
            for p in procs.values():
                stop_process(p)
            return
        kind, _, arg = ns.read(name).partition(" ")
        reply = ""
        if kind == "spawn":
            spec = json.loads(arg)
            env = ns.env_for(spec["node"]) if "node" in spec else dict(os.environ)
            env.update(spec.get("env", {}))
            log = open(ns.path(spec["log"]), "w")
            started = time.time()
            procs[spec["name"]] = subprocess.Popen(spec["argv"], env=env, stdout=log, stderr=subprocess.STDOUT)
            reply = json.dumps({"pid": procs[spec["name"]].pid, "started": started})
        elif kind == "stop":
            reply = json.dumps(stop_process(procs.pop(arg)) if arg in procs else (0.0, 0))
        elif kind == "exit":
            for p in procs.values():
                stop_process(p)
            ns.write("done%d.%d" % (ns.INDEX, step))
            return
        ns.write("done%d.%d" % (ns.INDEX, step), reply)
        step += 1


# ---- namespace 1: the attacked node and the coordinator ----

class Sampler(threading.Thread):
    """Peak memory, threads and descriptors of one process, read from /proc every 200 ms. Past
    SAFETY_MIB, `on_cap` is called once; at THREAD_LIMIT threads, `on_threads` once (the sampling
    waits for it)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.on_cap = None
        self.capped = False
        self.on_threads = None
        self.hwm_kib = self.rss_kib = self.threads = self.fds = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                with open("/proc/%d/status" % self.pid) as f:
                    for line in f:
                        key, _, value = line.partition(":")
                        if key == "VmHWM":
                            self.hwm_kib = max(self.hwm_kib, int(value.split()[0]))
                        elif key == "VmRSS":
                            self.rss_kib = max(self.rss_kib, int(value.split()[0]))
                        elif key == "Threads":
                            self.threads = max(self.threads, int(value))
                self.fds = max(self.fds, len(os.listdir("/proc/%d/fd" % self.pid)))
                if self.rss_kib > SAFETY_MIB * 1024 and self.on_cap and not self.capped:
                    self.capped = True
                    self.on_cap()
                if self.threads >= THREAD_LIMIT and self.on_threads:
                    on_threads, self.on_threads = self.on_threads, None
                    on_threads(self.pid)
            except (OSError, ValueError):
                pass  # gone, or going
            self.done.wait(0.2)


def attacked_env(extra_listen=()):
    env = ns.env_for(ATTACKED)
    env["VARBO_LISTEN"] = " ".join(["/ip4/0.0.0.0/tcp/%d" % PORT, "/ip6/::/tcp/%d" % PORT] + list(extra_listen))
    return env


def start_attacked(log, extra_listen=()):
    proc = subprocess.Popen([ns.BINARY, "--headless", "--verbose"], env=attacked_env(extra_listen),
                            stdout=open(log + ".out", "w"), stderr=open(log, "w"))
    marker = "Initialized, my identity is "
    ns.wait_for(lambda: marker in open(log).read() or proc.poll() is not None, "the attacked node's start", within=60)
    text = open(log).read()
    if marker not in text:
        raise SystemExit("the attacked node did not start:\n" + text)
    return proc, text.split(marker, 1)[1].split()[0]


def honest_spec(log):
    return {"name": "honest", "node": HONEST, "argv": [ns.BINARY, "--headless", "--verbose"], "log": log}


def initial_sync(honest):
    """The honest node and the liar joined on the command line; the honest node gets the ledger once."""
    want = ns.info("Ledger version", ATTACKED)
    proc, _ = start_attacked(ns.path("attacked.initial.log"))
    try:
        honest.command("spawn " + json.dumps(honest_spec("honest.initial.log")))
        ns.wait_for(lambda: ns.info("Ledger version", HONEST) == want, "the honest node's first sync", within=60)
    finally:
        honest.command("stop honest")
        stop_process(proc)


def where_stuck(pid, out):
    """The threads' stacks of a node, kept in `out`; returned summarised: per innermost frame of our
    own code, how many threads wait there."""
    try:
        r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"],
                           capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return "(no stacks: gdb missing or slow)"
    with open(out, "w") as f:
        f.write(r.stdout)
    counts = {}
    for thread in r.stdout.split("\nThread ")[1:]:
        frames = re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(varbo::[^(]*)\(.*?(?: at (\S+))?$", thread, re.M)
        if frames:
            name, at = frames[0]
            key = "%s (%s)" % (name.strip(), os.path.basename(at)) if at else name.strip()
            counts[key] = counts.get(key, 0) + 1
    top = sorted(counts.items(), key=lambda kv: -kv[1])[:6]
    return "; ".join("%d x %s" % (n, k) for k, n in top) or "(no frame of ours)"


def tail(path, lines=15):
    try:
        return "".join(open(path, errors="replace").readlines()[-lines:])
    except OSError:
        return ""


def run_scenario(name, args, honest, attacker):
    ns.run(["book", "add", "--title", "Edit during %s" % name], HONEST)
    want = ns.info("Ledger version", HONEST)
    log = ns.path("attacked.%s.log" % name)
    attacker_log = "attacker.%s.log" % name
    proc, peer_id = start_attacked(log, EXTRA_LISTEN.get(name, ()))
    sampler = Sampler(proc.pid)
    figures = {"name": name}
    def on_threads(pid):
        figures["crowd"] = where_stuck(pid, ns.path("attacked.%s.threads.stacks" % name))
    sampler.on_threads = on_threads
    sampler.start()
    problems = []
    try:
        attack_started = time.monotonic()
        if args:
            target = "/ip4/%s/tcp/%d/p2p/%s" % (os.environ["VARBO_NS_ADDR4"], PORT, peer_id)
            rest = [a.replace("{member}", ns.node_dir(ATTACKER_NS)) for a in args[1:]]
            spawned = attacker.command("spawn " + json.dumps({"name": "attacker", "argv": [ATTACKER, args[0], target] +
                                                              rest, "log": attacker_log}))
            sampler.on_cap = lambda: os.kill(json.loads(spawned)["pid"], signal.SIGKILL)
            time.sleep(WARMUP)
        started = json.loads(honest.command("spawn " + json.dumps(honest_spec("honest.%s.log" % name))))["started"]
        synced = None
        while time.time() - started < SYNC_LIMIT and proc.poll() is None:
            if ns.info("Ledger version", ATTACKED) == want:
                synced = time.time() - started
                break
            time.sleep(0.25)
        figures["sync"] = synced
        if args:
            time.sleep(max(0.0, ATTACK - (time.monotonic() - attack_started)))
        if args:
            # The attacker's counters as the node is asked to stop, still under attack.
            report = [line for line in tail(ns.path(attacker_log), 50).splitlines() if line.startswith("[")]
            figures["attack"] = report[-1] if report else "(no report)"
        crashed = proc.poll()
        def on_hang(pid):
            figures["stuck"] = where_stuck(pid, ns.path("attacked.%s.stacks" % name))
        exit_time, status = stop_process(proc, on_hang)
        figures["exit"] = exit_time if crashed is None else None
        figures["status"] = status
    finally:
        if proc.poll() is None:
            proc.kill()
        sampler.done.set()
        sampler.join()
        if args:
            attacker.command("stop attacker")
        honest.command("stop honest")
    figures.update(rss=sampler.hwm_kib / 1024, threads=sampler.threads, fds=sampler.fds)
    if sampler.capped:
        problems.append("the attacker was killed when the node passed %d MiB" % SAFETY_MIB)

    if args:
        made = re.search(r"made (\d+)", figures["attack"])
        if not made or int(made.group(1)) == 0:
            problems.append("the attack never got going: " + figures["attack"])
        # Where the attacker counts the node's answers (datagrams it cannot have sent without
        # receiving the attack), some must have come.
        answered = re.search(r"answered (\d+)", figures["attack"])
        if answered and int(answered.group(1)) == 0:
            problems.append("the node never answered the attack: " + figures["attack"])
    # The edit may still arrive through the attacked node's own dial; an honest computer turned away
    # is a failure all the same.
    prefix4, prefix6 = os.environ["VARBO_NS_ADDR4"].rsplit(".", 1)[0], os.environ["VARBO_NS_ADDR6"].rsplit(":", 1)[0]
    turned_away = sum(open(log, errors="replace").read().count("with address %s: " % a)
                      for a in ("%s.%d" % (prefix4, HONEST), "%s:%d" % (prefix6, HONEST)))
    if turned_away:
        problems.append("the honest node was refused %d time(s)" % turned_away)
    if figures["sync"] is None:
        problems.append("the edit did not arrive within %.0f s" % SYNC_LIMIT)
    if figures["rss"] >= RSS_LIMIT_MIB:
        problems.append("peak memory %.0f MiB >= %d MiB" % (figures["rss"], RSS_LIMIT_MIB))
    if figures["threads"] >= THREAD_LIMIT:
        problems.append("%d threads >= %d" % (figures["threads"], THREAD_LIMIT))
    if figures["exit"] is None:
        problems.append("no clean exit on SIGTERM (status %s)" % figures["status"])
    elif figures["exit"] > EXIT_LIMIT:
        problems.append("exit on SIGTERM took %.1f s > %.0f s" % (figures["exit"], EXIT_LIMIT))
    elif figures["status"] != 0:
        problems.append("exit status %d" % figures["status"])
    figures["problems"] = problems
    print("%-14s %s" % (name, format_row(figures)), flush=True)
    if "attack" in figures:
        print("               attacker: " + figures["attack"], flush=True)
    for p in problems:
        print("               FAIL: " + p, flush=True)
    if "stuck" in figures:
        print("               threads of the node that did not exit: " + figures["stuck"], flush=True)
    if "crowd" in figures:
        print("               threads when they reached %d: %s" % (THREAD_LIMIT, figures["crowd"]), flush=True)
    if problems:
        print("               last lines of the attacked node's log:\n" + tail(log), flush=True)
    return figures


def seconds(value, limit=None):
    if value is None:
        return ">%.0f s" % limit if limit else "none"
    return "%.1f s" % value


def format_row(f):
    return "%-11s %-9s %-8s %-6s %-12s %s" % (
        seconds(f["sync"], SYNC_LIMIT), "%.0f MiB" % f["rss"], f["threads"], f["fds"],
        seconds(f["exit"]) if f["exit"] is not None
        else "killed" if f["status"] == -signal.SIGKILL else "crashed %s" % f["status"],
        "FAIL" if f["problems"] else "pass")


def coordinator():
    scenarios = chosen_scenarios()
    ns.run(["found"], ATTACKED)
    root = ns.info("Root key (hex)", ATTACKED)
    for i in (HONEST, ATTACKER_NS):
        ns.run(["join", root], i)
        ns.run(["user", "add", ns.info("Public key (hex)", i), "--user"], ATTACKED)
    honest, attacker = ns.Remote(HONEST), ns.Remote(ATTACKER_NS)
    subnet = os.environ["VARBO_NS_ADDR4"].rsplit(".", 1)[0]
    subprocess.run(["ip", "route", "replace", OFF_SUBNET, "via", "%s.%d" % (subnet, ATTACKER_NS)], check=True)
    began = time.monotonic()
    initial_sync(honest)

    print("limits: edit synced within %.0f s (goal %.0f s, not checked), peak memory < %d MiB, threads < %d,"
          " exit on SIGTERM within %.0f s" % (SYNC_LIMIT, SYNC_GOAL, RSS_LIMIT_MIB, THREAD_LIMIT, EXIT_LIMIT))
    print("%-14s %-11s %-9s %-8s %-6s %-12s %s" % ("scenario", "edit synced", "peak RSS", "threads", "fds",
                                                  "SIGTERM exit", "result"), flush=True)
    results = [run_scenario(name, args, honest, attacker) for name, args in scenarios]
    for r in (honest, attacker):
        r.command("exit")

    print("\nsummary (%.0f s in all)" % (time.monotonic() - began))
    print("%-14s %-11s %-9s %-8s %-6s %-12s %s" % ("scenario", "edit synced", "peak RSS", "threads", "fds",
                                                  "SIGTERM exit", "result"))
    for f in results:
        print("%-14s %s" % (f["name"], format_row(f)))
    failed = [f for f in results if f["problems"]]
    if failed:
        raise SystemExit("FAIL: " + "; ".join("%s: %s" % (f["name"], ", ".join(f["problems"])) for f in failed))
    print("PASS: the node held up under %d scenarios" % len(results))


if __name__ == "__main__":
    if ns.INDEX == ATTACKED:
        try:
            coordinator()
        finally:
            ns.write("abort")
            keep = os.environ.get("VARBO_NETNS_KEEP")
            if keep:
                shutil.copytree(ns.SHARED, keep, dirs_exist_ok=True)
    else:
        follower()
