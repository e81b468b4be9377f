#!/usr/bin/env python3
"""Two real headless nodes on one computer without a network: one namespace with nothing but `lo`
(multicast flag on), two data folders, discovery on. Run by the harness:

    scripts/netns-harness --loopback-only 1 tests/e2e/netns_loopback.py path/to/varbo

Checked: the nodes find each other through loopback alone (by discovery, or from the stream of the
node that discovered it first), and an edit made before the start reaches the other node with equal
versions. Printed: the time from the start to equal versions.
"""

import os
import signal
import subprocess
import sys
import time

BINARY = os.path.abspath(sys.argv[1])
SHARED = os.environ["VARBO_NS_DIR"]
DEADLINE = 60.0


def env_for(i):
    env = dict(os.environ)
    env["VARBO_DIR"] = os.path.join(SHARED, "node%d" % i)
    for name in ("VARBO_PEERS", "VARBO_MDNS", "VARBO_LISTEN"):
        env.pop(name, None)
    return env


def run(args, i):
    r = subprocess.run([BINARY] + args, env=env_for(i), capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise SystemExit("varbo %s on node %d failed (%d): %s" % (" ".join(args), i, r.returncode, r.stderr))
    return r.stdout


def info(label, i):
    for line in run(["info"], i).splitlines():
        if line.startswith(label + ": "):
            return line[len(label) + 2:]
    return ""


def wait_for(condition, what):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.05)


def main():
    run(["found"], 1)
    run(["join", info("Root key (hex)", 1)], 2)
    run(["user", "add", info("Public key (hex)", 2), "--user"], 1)
    run(["book", "add", "--title", "Offline"], 1)
    want = info("Ledger version", 1)

    logs = [os.path.join(SHARED, "node%d.log" % i) for i in (1, 2)]
    started = time.time()
    procs = [subprocess.Popen([BINARY, "--headless", "--verbose"], env=env_for(i), stdout=subprocess.DEVNULL,
                              stderr=open(logs[i - 1], "w")) for i in (1, 2)]
    try:
        # Discovery brings the nodes together; the one found first may learn of the other from the
        # stream it is then sent, before the other's announcement reaches it, and counts it as known.
        wait_for(lambda: any("Discovered a new peer" in open(log).read() for log in logs), "a discovery")
        for log in logs:
            wait_for(lambda: any(line in open(log).read() for line in
                                 ("Discovered a new peer", "from the connection of its stream")),
                     "the other node in " + log)
        wait_for(lambda: info("Ledger version", 2) == want, "the edit on node 2")
        print("equal versions on both nodes %.2f s after their start" % (time.time() - started))
    except SystemExit:
        for log in logs:
            sys.stdout.write(open(log).read())
        raise
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
    for p in procs:
        if p.wait(timeout=60) != 0:
            raise SystemExit("a node stopped with status %d" % p.returncode)
    print("PASS: two nodes met over loopback")


if __name__ == "__main__":
    main()
