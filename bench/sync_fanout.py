#!/usr/bin/env python3
"""How a change spreads among many computers: N real headless nodes, each in its own network namespace
on one bridge, finding each other by multicast DNS. Run by hand through scripts/netns-harness (see
bench/sync_fanout.sh, which runs it for 20 and 50 nodes):

    scripts/netns-harness 20 python3 bench/sync_fanout.py path/to/varbo

Namespace 1 founds a collection with 50 books and grants the other N - 1 computers, which have just
joined; then all N start together. Printed, by namespace 1:
  - the time from the start until all N hold the same ledger;
  - for one book added on a running node (`varbo book add` beside it, through its control socket): the
    time from the command until all N hold it, and the exchanges it cost per computer ("finished
    successfully" lines of all nodes / 2 / N, counted until the nodes have been quiet for a while);
  - the same with a book added on every node at once.
A node "holds" a change once its ledger file has the change's signatures: the file is written right
after each evaluation, and reading it costs the nodes nothing, unlike a command per node and look.
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import netns_sync as ns  # noqa: E402  (the harness's helpers: folders, commands, files, nodes)

BOOKS = 50
QUIET = 3.0  # seconds without a new exchange line before the exchanges of a change are counted
# After the last node came up (its peer identity made, which under a start of 50 takes some nodes
# 10 s and more): past its catch-up window (15 s) and the deadline of a pass started in it (30 s), so
# that passes of the start do not count for an edit.
SETTLE_AFTER_UP = 45.0
WITHIN = 300.0
KEEP = os.environ.get("VARBO_FANOUT_KEEP")  # a folder to copy the nodes' logs to, for reading afterwards


def ledger_file(i):
    return os.path.join(ns.node_dir(i), "varbo", "transactions")


def log_file(i):
    return ns.path("node%d.run1.log" % i)


class Ledgers:
    """The signatures in every node's ledger file, read again only when a file has changed."""

    def __init__(self):
        self.seen = {}

    def signatures(self, i):
        try:
            st = os.stat(ledger_file(i))
        except FileNotFoundError:
            return set()
        key = (st.st_mtime_ns, st.st_size)
        if i not in self.seen or self.seen[i][0] != key:
            sigs, titles, value = set(), {}, None
            with open(ledger_file(i)) as f:
                for line in f:
                    if line.startswith("V "):
                        value = line[2:].rstrip("\n")
                    elif line.startswith("S "):
                        sigs.add(line[2:].strip())
                        titles[value] = line[2:].strip()
                        value = None
            self.seen[i] = (key, sigs, titles)
        return self.seen[i][1]

    def edit(self, i, title):
        """The signature of the book added on node i with `title`, once its file has it."""
        ns.wait_for(lambda: self.signatures(i) is not None and title in self.seen.get(i, (0, 0, {}))[2],
                    "the edit in node %d's file" % i, within=WITHIN)
        return self.seen[i][2][title]

    def wait_all_hold(self, want, since):
        """Seconds from `since` until every node's file holds `want`, looked at every 5 ms, and
        seconds from the first file that held all of it to the last (the files' write times: the
        spread among the nodes, without the command's own start), and the last three nodes with theirs."""
        pending = set(range(1, ns.COUNT + 1))
        written = {}
        deadline = time.monotonic() + WITHIN
        while pending:
            for i in list(pending):
                if want <= self.signatures(i):
                    written[i] = self.seen[i][0][0]
                    pending.discard(i)
            if not pending:
                break
            if time.monotonic() > deadline:
                raise SystemExit("timed out: nodes %s lack the change" % sorted(pending))
            time.sleep(0.005)
        first = min(written.values())
        last = sorted(((t - first) / 1e9, i) for i, t in written.items())[-3:]
        return time.time() - since, last[-1][0], last


def count_lines(text):
    total = 0
    for i in range(1, ns.COUNT + 1):
        try:
            with open(log_file(i)) as f:
                total += f.read().count(text)
        except FileNotFoundError:
            pass
    return total


def exchanges_when_quiet(before):
    """Exchange lines (successful, failed) since `before`, once no new one has come for QUIET s."""
    last = None
    still = time.monotonic()
    while True:
        now = (count_lines("finished successfully"), count_lines("failed with error"))
        if now != last:
            last, still = now, time.monotonic()
        elif time.monotonic() - still >= QUIET:
            return now[0] - before[0], now[1] - before[1]
        time.sleep(0.2)


def last_up():
    """When the last node logged its peer identity (to the second), once every node has."""
    def up(i):
        try:
            with open(log_file(i)) as f:
                for line in f:
                    if "Initialized, my identity is" in line:
                        return time.mktime(time.strptime(" ".join(line.split()[:2]), "%Y/%m/%d %H:%M:%S"))
        except FileNotFoundError:
            pass
        return None
    ns.wait_for(lambda: all(up(i) is not None for i in range(1, ns.COUNT + 1)), "every node's start", within=WITHIN)
    return max(up(i) for i in range(1, ns.COUNT + 1))


def nodes_cpu():
    """CPU seconds all nodes' processes have used so far (user and system, from /proc)."""
    total = 0
    for i in range(1, ns.COUNT + 1):
        try:
            with open("/proc/%s/stat" % ns.read("pid%d" % i).strip()) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime and stime
        except (FileNotFoundError, ValueError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def tcp_retransmissions():
    """TCP segments all nodes' namespaces have sent again so far, and SYNs their listeners dropped
    (from each node's /proc/PID/net, which shows its own namespace)."""
    def table(path, prefix):
        with open(path) as f:
            rows = [line.split() for line in f if line.startswith(prefix)]
        return dict(zip(rows[0][1:], map(int, rows[1][1:])))
    resent = dropped = 0
    for i in range(1, ns.COUNT + 1):
        try:
            pid = ns.read("pid%d" % i).strip()
            resent += table("/proc/%s/net/snmp" % pid, "Tcp:")["RetransSegs"]
            dropped += table("/proc/%s/net/netstat" % pid, "TcpExt:")["ListenDrops"]
        except (FileNotFoundError, ValueError, IndexError, KeyError):
            pass
    return resent, dropped


def loss_counts():
    """The counters losses() reads, for a phase to start from (nodes not yet started count none)."""
    return dropped_packets(), tcp_retransmissions()


def losses(since):
    """What went missing since `since` (loss_counts() then), as text."""
    resent, listen = tcp_retransmissions()
    return "%d packets dropped by the input queues, %d TCP segments sent again, %d SYNs dropped by listeners" % (
        dropped_packets() - since[0], resent - since[1][0], listen - since[1][1])


def idle_cpu(seconds=3.0):
    """CPU seconds per second all nodes use while nothing changes (discovery, timers)."""
    before = nodes_cpu()
    time.sleep(seconds)
    return (nodes_cpu() - before) / seconds


def dropped_packets():
    """Packets the kernel's per-CPU input queues dropped so far, all namespaces together: the veth
    pairs of one machine share them, and a drop costs a TCP retransmission (200 ms and more)."""
    with open("/proc/net/softnet_stat") as f:
        return sum(int(line.split()[1], 16) for line in f)


def report(what, took, ok, failed):
    per = ok / 2.0 / ns.COUNT
    print("%s: all %d nodes hold it %.2f s after it was made (%.2f s from the first ledger file holding it);"
          " %d successful exchanges (%.2f per computer), %d failed exchange lines" %
          (what, ns.COUNT, took[0], took[1], ok // 2, per, failed), flush=True)
    print("%s: the last nodes to hold it: %s" % (what, ", ".join("node %d after %.2f s" % (i, t) for t, i in took[2])),
          flush=True)


def mark(what):
    """A line in the kept folder's marks file: a phase's name and every node's log size when it began,
    to split the logs by phase."""
    if KEEP:
        sizes = [os.path.getsize(log_file(i)) if os.path.exists(log_file(i)) else 0 for i in range(1, ns.COUNT + 1)]
        with open(ns.path("marks"), "a") as f:
            f.write("%s %s\n" % (what.replace(" ", "_"), " ".join(map(str, sizes))))


def keep_logs():
    """Copies every node's log, and the marks, to the folder named by VARBO_FANOUT_KEEP."""
    if not KEEP:
        return
    os.makedirs(KEEP, exist_ok=True)
    ns.wait_for(lambda: all(os.path.exists(ns.path("stopped%d" % i)) for i in range(2, ns.COUNT + 1)),
                "the nodes' stop", within=WITHIN)
    for name in os.listdir(ns.SHARED):
        if name.endswith(".log") or name == "marks":
            shutil.copy(ns.path(name), os.path.join(KEEP, name))


def follower():
    ns.wait_for(lambda: os.path.exists(ns.path("root")), "the root key", within=WITHIN)
    ns.run(["join", ns.read("root")])
    ns.write("key%d" % ns.INDEX, ns.info("Public key (hex)", ns.INDEX))
    ns.wait_for(lambda: os.path.exists(ns.path("go")), "the start", within=WITHIN)
    node = ns.Node()
    node.start(1)
    ns.wait_for(lambda: os.path.exists(ns.path("exit")), "the end", within=3600)
    node.stop()
    ns.write("stopped%d" % ns.INDEX)


def add_book(i, title):
    return subprocess.Popen([ns.BINARY, "book", "add", "--title", title], env=ns.env_for(i),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def finish(procs):
    for p in procs:
        _, err = p.communicate(timeout=120)
        if p.returncode != 0:
            raise SystemExit("varbo book add failed (%d): %s" % (p.returncode, err))


def coordinator():
    ns.run(["found"])
    csv = ns.path("books.csv")
    with open(csv, "w") as f:
        f.write("Title,Author,Year\n")
        for k in range(BOOKS):
            f.write("Book %d,Author %d,%d\n" % (k, k, 1950 + k))
    ns.run(["import", csv])
    ns.write("root", ns.info("Root key (hex)", 1))
    for j in range(2, ns.COUNT + 1):
        ns.wait_for(lambda: os.path.exists(ns.path("key%d" % j)), "node %d's key" % j, within=WITHIN)
        ns.run(["user", "add", ns.read("key%d" % j), "--user"])
    ledgers = Ledgers()
    founded = set(ledgers.signatures(1))
    print("load before the start: %s" % open("/proc/loadavg").read().strip(), flush=True)
    mark("start")

    drops = loss_counts()
    started = time.time()
    ns.write("go")
    node = ns.Node()
    node.start(1)
    took = ledgers.wait_all_hold(founded, started)[0]
    print("first start: all %d nodes hold the founded ledger (%d transactions) %.2f s after the start" %
          (ns.COUNT, len(founded), took), flush=True)
    time.sleep(max(0.0, last_up() + 1 + SETTLE_AFTER_UP - time.time()))
    ok, failed = exchanges_when_quiet((0, 0))
    print("first start: %d successful exchanges (%.2f per computer), %d failed exchange lines; %s" %
          (ok // 2, ok / 2.0 / ns.COUNT, failed, losses(drops)), flush=True)

    idle = idle_cpu()
    print("nodes' CPU while idle: %.3f s per second" % idle, flush=True)

    before = (count_lines("finished successfully"), count_lines("failed with error"))
    cpu, made, drops = nodes_cpu(), time.time(), loss_counts()
    mark("one edit")
    finish([add_book(1, "One edit")])
    took = ledgers.wait_all_hold({ledgers.edit(1, "One edit")}, made)
    report("one edit on node 1", took, *exchanges_when_quiet(before))
    print("one edit on node 1: the nodes used %.2f CPU s beyond idle; %s" %
          (nodes_cpu() - cpu - idle * (time.time() - made), losses(drops)), flush=True)

    before = (count_lines("finished successfully"), count_lines("failed with error"))
    cpu, made, drops = nodes_cpu(), time.time(), loss_counts()
    mark("every node")
    finish([add_book(i, "Edit on node %d" % i) for i in range(1, ns.COUNT + 1)])
    took = ledgers.wait_all_hold({ledgers.edit(i, "Edit on node %d" % i) for i in range(1, ns.COUNT + 1)}, made)
    report("an edit on every node at once", took, *exchanges_when_quiet(before))
    print("an edit on every node at once: the nodes used %.2f CPU s beyond idle; %s" %
          (nodes_cpu() - cpu - idle * (time.time() - made), losses(drops)), flush=True)
    print("load at the end: %s" % open("/proc/loadavg").read().strip(), flush=True)
    mark("end")

    ns.write("exit")
    node.stop()
    keep_logs()
    versions = {ns.info("Ledger version", i) for i in range(1, ns.COUNT + 1)}
    if len(versions) != 1:
        raise SystemExit("the nodes end with %d different versions" % len(versions))
    print("PASS: %d nodes end with one version" % ns.COUNT, flush=True)


if __name__ == "__main__":
    if ns.INDEX == 1:
        try:
            coordinator()
        finally:
            ns.write("exit")  # followers stop their nodes and end
    else:
        follower()
