#!/usr/bin/env python3
"""Clock skew: three real headless nodes in network namespaces (as netns_sync.py, whose machinery
this uses), node 3's clock running first minutes, then years ahead (Debian's faketime). Run by:

    scripts/netns-harness 3 tests/e2e/netns_clock.py path/to/varbo

Two computers edit one field while apart: node 3 first, with its clock ahead, then another node
later in real time. The ledger orders transactions by their time stamps, so the edit stamped later
wins on every node, whatever the real order: the computer whose clock runs ahead wins, for as
long as its clock is ahead. Checked: the three nodes converge to equal versions and show that
winner, after minutes and after years of skew.
"""

import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_sync as ns  # noqa: E402


def field(label, book, i):
    for line in ns.run(["book", "show", book], i).splitlines():
        if line.startswith(label + ": "):
            return line[len(label) + 2:]
    return ""


def coordinator():
    if not ns.FAKETIME_LIBRARY:
        print("SKIP: libfaketime is not installed (Debian package faketime)")
        ns.write("abort")
        sys.exit(77)
    ns.run(["found"])
    ns.write("root", ns.info("Root key (hex)", 1))
    for j in (2, 3):
        ns.wait_for(lambda: os.path.exists(ns.path("key%d" % j)), "node %d's key" % j)
        ns.run(["user", "add", ns.read("key%d" % j), "--user"])
    x = ns.run(["book", "add", "--title", "Original X"]).strip()
    y = ns.run(["book", "add", "--title", "Original Y"]).strip()
    # The others start from this ledger, as after an earlier sync.
    for j in (2, 3):
        shutil.copy(os.path.join(ns.node_dir(1), "varbo", "transactions"),
                    os.path.join(ns.node_dir(j), "varbo", "transactions"))
    remotes = {j: ns.Remote(j) for j in (2, 3)}

    def edit(i, book, title):
        args = ["book", "edit", book, "--title", title]
        if i == 1:
            ns.run(args)
        else:
            remotes[i].command("varbo " + json.dumps(args))

    def converged(book, want, what):
        ns.wait_for(lambda: len(set(ns.versions())) == 1, "equal versions " + what)
        titles = [field("Title", book, i) for i in (1, 2, 3)]
        if titles != [want] * 3:
            raise SystemExit("%s: titles %s, expected %r everywhere" % (what, titles, want))
        print("%s: equal versions, %r wins everywhere" % (what, want))

    # Minutes: node 3 edits first, node 1 a moment later in real time but ten minutes earlier by
    # its stamp.
    ns.write("clock3", "+10m")
    edit(3, x, "Ahead by minutes")
    edit(1, x, "Behind")
    # A command that only reads still takes a node's lock for a moment; a node that starts meanwhile
    # would stop. So nothing reads a node's files until its peer node is up.
    def start(i):
        if i == 1:
            local.start(1)
            run_number = 1
        else:
            run_number = int(remotes[i].command("start"))
        ns.seen_at(ns.path("node%d.run%d.log" % (i, run_number)), "Initialized, my identity is", "node %d up" % i)

    local = ns.Node()
    for i in (2, 3, 1):
        start(i)
    converged(x, "Ahead by minutes", "node 3 ten minutes ahead")

    # Years: node 3 restarts with its clock three years ahead; node 2 edits after it.
    for j in (3, 2):
        remotes[j].command("stop")
    ns.write("clock3", "+3y")
    edit(3, y, "Ahead by years")
    edit(2, y, "Behind")
    for j in (2, 3):
        start(j)
    converged(y, "Ahead by years", "node 3 three years ahead")

    for r in remotes.values():
        r.command("exit")
    local.stop()
    print("PASS: the node ahead wins; %d nodes agree" % ns.COUNT)


if __name__ == "__main__":
    if ns.INDEX == 1:
        try:
            coordinator()
        finally:
            ns.write("abort")
            keep = os.environ.get("VARBO_NETNS_KEEP")
            if keep:  # the nodes' logs and files, for a look after the harness has cleaned up
                shutil.copytree(ns.SHARED, keep, dirs_exist_ok=True)
    else:
        ns.follower()
