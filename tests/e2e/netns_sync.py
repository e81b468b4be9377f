#!/usr/bin/env python3
"""Three real headless nodes, each in its own network namespace with its own VARBO_DIR, finding each
other by multicast DNS only. Run by scripts/netns-harness, which starts this script once in every
namespace:

    scripts/netns-harness 3 tests/e2e/netns_sync.py path/to/varbo

Namespace 1 coordinates: it founds the collection, grants the others their rights through the
command line, and asks the others (through files in the harness's shared folder) to start, stop and
edit. Files are shared by all namespaces; only the network is apart, so the coordinator reads every
node's ledger version with `varbo info` and may signal every node's process.

Checked: the nodes discover each other; an edit made on any node reaches the other two with equal
versions; a node killed during a sync and started again converges with the others. Printed: the
time from a node's start to its first discovery, and from an edit to equal versions everywhere.
"""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import time

BINARY = os.path.abspath(sys.argv[1])
INDEX = int(os.environ["VARBO_NS_INDEX"])
COUNT = int(os.environ["VARBO_NS_COUNT"])
SHARED = os.environ["VARBO_NS_DIR"]
DEADLINE = 90.0


def node_dir(i):
    return os.path.join(SHARED, "node%d" % i)


def path(name):
    return os.path.join(SHARED, name)


def env_for(i):
    env = dict(os.environ)
    env["VARBO_DIR"] = node_dir(i)
    env.pop("VARBO_PEERS", None)
    env.pop("VARBO_MDNS", None)
    env.pop("VARBO_LISTEN", None)
    return env


FAKETIME_LIBRARY = (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") + [""])[0]


def clock(i):
    """The command prefix that sets node i's clock: a file "clock<i>" in the shared folder names an
    offset as Debian's faketime takes it ("+10m", "+3y"); without it, the real clock. The program
    itself is started (env execs it), so its process ID stays the one signals go to."""
    try:
        offset = read("clock%d" % i).strip()
    except FileNotFoundError:
        return []
    # A sanitizer build insists on its runtime coming first; faketime's preload comes before it, which
    # is harmless for the clock calls it replaces.
    asan = os.environ.get("ASAN_OPTIONS", "")
    asan = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return ["env", "LD_PRELOAD=" + FAKETIME_LIBRARY, "FAKETIME=" + offset, "DONT_FAKE_MONOTONIC=1",
            "ASAN_OPTIONS=" + asan]


def run(args, i=INDEX, check=True):
    r = subprocess.run(clock(i) + [BINARY] + args, env=env_for(i), capture_output=True, text=True, timeout=60)
    if check and r.returncode != 0:
        raise SystemExit("varbo %s on node %d failed (%d): %s" % (" ".join(args), i, r.returncode, r.stderr))
    return r.stdout


def info(label, i):
    for line in run(["info"], i).splitlines():
        if line.startswith(label + ": "):
            return line[len(label) + 2:]
    return ""


def wait_for(condition, what, within=DEADLINE):
    deadline = time.monotonic() + within
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.05)


def write(name, text=""):
    tmp = path(name + ".tmp%d" % INDEX)
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path(name))


def read(name):
    with open(path(name)) as f:
        return f.read()


# ---- every namespace: starting and stopping its own node ----

class Node:
    def __init__(self):
        self.proc = None
        self.log = None

    def start(self, run_number):
        self.log = path("node%d.run%d.log" % (INDEX, run_number))
        out = open(path("node%d.run%d.out" % (INDEX, run_number)), "w")
        err = open(self.log, "w")
        started = time.time()
        self.proc = subprocess.Popen(clock(INDEX) + [BINARY, "--headless", "--verbose"], env=env_for(INDEX),
                                     stdout=out, stderr=err)
        write("pid%d" % INDEX, str(self.proc.pid))
        write("started%d.run%d" % (INDEX, run_number), repr(started))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            status = self.proc.wait(timeout=60)
            if status != 0:
                raise SystemExit("node %d stopped with status %d" % (INDEX, status))
        self.proc = None


def follower():
    """Namespaces 2..N: join, then obey the coordinator's commands in order."""
    wait_for(lambda: os.path.exists(path("root")), "the root key")
    run(["join", read("root")])
    write("key%d" % INDEX, info("Public key (hex)", INDEX))
    node = Node()
    runs = 0
    step = 0
    while True:
        name = "cmd%d.%d" % (INDEX, step)
        wait_for(lambda: os.path.exists(path(name)) or os.path.exists(path("abort")), name, within=600)
        if os.path.exists(path("abort")):
            node.stop()
            return
        command = read(name).split(" ", 1)
        reply = ""
        if command[0] == "start":
            runs += 1
            node.start(runs)
            reply = str(runs)
        elif command[0] == "stop":
            node.stop()
        elif command[0] == "forget":  # the coordinator killed the process
            if node.proc:
                node.proc.wait(timeout=60)
            node.proc = None
        elif command[0] == "edit":
            run(["book", "add", "--title", command[1]])
            reply = info("Ledger version", INDEX)
        elif command[0] == "varbo":  # any command line, as JSON
            reply = run(json.loads(command[1]))
        elif command[0] == "exit":
            node.stop()
            write("done%d.%d" % (INDEX, step))
            return
        write("done%d.%d" % (INDEX, step), reply)
        step += 1


# ---- namespace 1: the coordinator ----

class Remote:
    """A follower's node, driven through command files."""

    def __init__(self, i):
        self.i = i
        self.step = 0

    def command(self, text):
        write("cmd%d.%d" % (self.i, self.step), text)
        done = "done%d.%d" % (self.i, self.step)
        wait_for(lambda: os.path.exists(path(done)), done)
        self.step += 1
        return read(done)


def seen_at(log, texts, what):
    """The wall time at which one of `texts` was first seen in `log` (looked at every 50 ms)."""
    if isinstance(texts, str):
        texts = [texts]
    wait_for(lambda: any(t in open(log).read() for t in texts), what)
    return time.time()


# A node knows its first peer when discovery reports one, or when a peer that discovered it first
# opens a stream to it.
FIRST_PEER = ["Discovered a new peer", "from the connection of its stream"]


def versions():
    return [info("Ledger version", i) for i in range(1, COUNT + 1)]


def coordinator():
    run(["found"])
    write("root", info("Root key (hex)", 1))
    for j in range(2, COUNT + 1):
        wait_for(lambda: os.path.exists(path("key%d" % j)), "node %d's key" % j)
        run(["user", "add", read("key%d" % j), "--user"])
    remotes = {j: Remote(j) for j in range(2, COUNT + 1)}
    founded = info("Ledger version", 1)

    # The joined nodes first, then the founder, whose ledger read starts the first pass.
    runs = {}
    for j, r in remotes.items():
        runs[j] = int(r.command("start"))
    local = Node()
    local_runs = 1
    local.start(local_runs)
    runs[1] = local_runs
    started = float(read("started1.run1"))
    up = seen_at(local.log, "Initialized, my identity is", "node 1's peer node")
    found = seen_at(local.log, FIRST_PEER, "a discovery by node 1")
    print("node 1: peer node up %.2f s after its start, first peer known %.2f s after that" %
          (up - started, found - up))
    wait_for(lambda: all(v == founded for v in versions()), "the founded ledger everywhere")
    print("founded ledger on all %d nodes %.2f s after the founder's start" % (COUNT, time.time() - started))

    def restart_and_edit(i, title):
        if i == 1:
            nonlocal local_runs
            local.stop()
            run(["book", "add", "--title", title])
            want = info("Ledger version", 1)
            local_runs += 1
            local.start(local_runs)
            runs[1] = local_runs
        else:
            remotes[i].command("stop")
            want = remotes[i].command("edit " + title)
            runs[i] = int(remotes[i].command("start"))
        started = float(read("started%d.run%d" % (i, runs[i])))
        log = path("node%d.run%d.log" % (i, runs[i]))
        up = seen_at(log, "Initialized, my identity is", "node %d's peer node" % i) - started
        discovered = seen_at(log, FIRST_PEER, "a discovery by node %d" % i) - started
        wait_for(lambda: all(v == want for v in versions()), "the edit of node %d everywhere" % i)
        took = time.time() - started
        print("edit on node %d: peer node up %.2f s after its start, first peer known %.2f s after that; equal"
              " versions on all %d nodes %.2f s after its start (%.2f s after the first peer was known)" %
              (i, up, discovered - up, COUNT, took, took - discovered))
        return want

    for i in [2, 3, 1] if COUNT >= 3 else range(1, COUNT + 1):
        restart_and_edit(i, "Edit from node %d" % i)

    # Kill node 3 while it is in a sync: a large edit on node 1 makes the exchange last.
    victim = COUNT
    local.stop()
    csv = path("many.csv")
    with open(csv, "w") as f:
        f.write("Title,Author\n")
        for k in range(400):
            f.write("Book %d,Author %d\n" % (k, k))
    run(["import", csv])
    want = info("Ledger version", 1)
    victim_log = path("node%d.run%d.log" % (victim, runs[victim]))
    seen_before = open(victim_log).read().count("Initiating protocol v1 with")
    local_runs += 1
    local.start(local_runs)
    wait_for(lambda: open(victim_log).read().count("Initiating protocol v1 with") > seen_before,
             "a sync on node %d" % victim)
    os.kill(int(read("pid%d" % victim)), signal.SIGKILL)
    remotes[victim].command("forget")
    killed_version = info("Ledger version", victim)
    print("killed node %d during a sync (its ledger file then at %s, the edit at %s)" %
          (victim, killed_version[:12], want[:12]))
    runs[victim] = int(remotes[victim].command("start"))
    started = float(read("started%d.run%d" % (victim, runs[victim])))
    wait_for(lambda: all(v == want for v in versions()), "convergence after the restart of node %d" % victim)
    print("after the kill, equal versions on all %d nodes %.2f s after node %d's restart" %
          (COUNT, time.time() - started, victim))

    for r in remotes.values():
        r.command("exit")
    local.stop()
    # Books of equal score may come in any order (each computer's catalogue has its own history),
    # so the listings are compared as sets of lines.
    books = [run(["books"], i) for i in range(1, COUNT + 1)]
    if any(sorted(b.splitlines()) != sorted(books[0].splitlines()) for b in books):
        raise SystemExit("the nodes list different books")
    if books[0].count("\n") != 3 + 400:
        raise SystemExit("expected %d books, found %d" % (403, books[0].count("\n")))
    print("PASS: %d nodes agree on %d books" % (COUNT, books[0].count("\n")))


if __name__ == "__main__":
    if INDEX == 1:
        try:
            coordinator()
        finally:
            write("abort")  # followers still waiting for a command stop their nodes and end
            keep = os.environ.get("VARBO_NETNS_KEEP")
            if keep:  # the nodes' logs and files, for a look after the harness has cleaned up
                shutil.copytree(SHARED, keep, dirs_exist_ok=True)
    else:
        follower()
