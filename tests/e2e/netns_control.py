#!/usr/bin/env python3
"""Commands beside running nodes: two real headless nodes, each in its own network namespace with its
own VARBO_DIR, finding each other by multicast DNS. Run by scripts/netns-harness:

    scripts/netns-harness 2 tests/e2e/netns_control.py path/to/varbo

Namespace 1 coordinates through files in the harness's shared folder, as netns_sync.py does.

Checked: while both nodes run, `varbo book add` on either hands the book to its node, which syncs it
to the other; `varbo status` on both then names the same ledger version and says it is up to date
with the other computer; a process of another user cannot use a node's control socket even when the
file's mode would let it, and the node logs the refusal.
"""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

BINARY = os.path.abspath(sys.argv[1])
INDEX = int(os.environ["VARBO_NS_INDEX"])
SHARED = os.environ["VARBO_NS_DIR"]
DEADLINE = 90.0
NOBODY = 65534


def node_dir(i):
    return os.path.join(SHARED, "node%d" % i)


def path(name):
    return os.path.join(SHARED, name)


def env_for(i):
    env = dict(os.environ)
    env["VARBO_DIR"] = node_dir(i)
    for name in ("VARBO_PEERS", "VARBO_MDNS", "VARBO_LISTEN", "XDG_RUNTIME_DIR"):
        env.pop(name, None)
    return env


def run(args, i=INDEX, check=True):
    r = subprocess.run([BINARY] + args, env=env_for(i), capture_output=True, text=True, timeout=150)
    if check and r.returncode != 0:
        raise SystemExit("varbo %s on node %d failed (%d): %s" % (" ".join(args), i, r.returncode, r.stderr))
    return r


def wait_for(condition, what, within=DEADLINE):
    deadline = time.monotonic() + within
    while not condition():
        if time.monotonic() > deadline:
            # The nodes' own account of the wait, for whoever reads the failure.
            for i in (1, 2):
                try:
                    lines = open(path("node%d.log" % i)).readlines()
                except OSError:
                    continue
                sys.stderr.write("node %d's log:\n%s" % (i, "".join(lines[-40:])))
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.1)


def write(name, text=""):
    tmp = path(name + ".tmp%d" % INDEX)
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path(name))


def read(name):
    with open(path(name)) as f:
        return f.read()


def start_node():
    log = open(path("node%d.log" % INDEX), "w")
    return subprocess.Popen([BINARY, "--headless", "--verbose"], env=env_for(INDEX), stdout=log, stderr=log)


def stop_node(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=60)
        if status != 0:
            raise SystemExit("node %d stopped with status %d" % (INDEX, status))


def follower():
    wait_for(lambda: os.path.exists(path("root")), "the root key")
    run(["join", read("root")])
    for line in run(["info"]).stdout.splitlines():
        if line.startswith("Public key (hex): "):
            write("key%d" % INDEX, line.split(": ", 1)[1])
    proc = None
    step = 0
    while True:
        name = "cmd%d.%d" % (INDEX, step)
        wait_for(lambda: os.path.exists(path(name)) or os.path.exists(path("abort")), name, within=600)
        if os.path.exists(path("abort")):
            stop_node(proc)
            return
        verb, _, rest = read(name).partition(" ")
        reply = ""
        if verb == "start":
            proc = start_node()
        elif verb == "varbo":
            r = run(json.loads(rest), check=False)
            reply = json.dumps([r.returncode, r.stdout, r.stderr])
        elif verb == "exit":
            stop_node(proc)
            write("done%d.%d" % (INDEX, step))
            return
        write("done%d.%d" % (INDEX, step), reply)
        step += 1


class Remote:
    def __init__(self, i):
        self.i = i
        self.step = 0

    def command(self, text):
        write("cmd%d.%d" % (self.i, self.step), text)
        done = "done%d.%d" % (self.i, self.step)
        wait_for(lambda: os.path.exists(path(done)), done)
        self.step += 1
        return read(done)

    def varbo(self, args):
        return json.loads(self.command("varbo " + json.dumps(args)))


def status_fields(text):
    fields = {}
    for line in text.splitlines():
        label, _, value = line.partition(": ")
        fields.setdefault(label, value)
    return fields


def refused_to_nobody(socket_path):
    """Connects as the nobody user and sends a status request; True when the node closes the
    connection without a reply."""
    request = b"status\n"
    frame = struct.pack(">I", len(request)) + request
    code = ("import socket,struct,sys\n"
            "s=socket.socket(socket.AF_UNIX)\n"
            "s.settimeout(30)\n"
            "s.connect(sys.argv[1])\n"
            "try:\n"
            "    s.sendall(bytes.fromhex(sys.argv[2]))\n"
            "    sys.exit(0 if s.recv(1) == b'' else 2)\n"
            "except (BrokenPipeError, ConnectionResetError):\n"  # closed before or with our request unread
            "    sys.exit(0)\n")

    def become_nobody():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)

    # The system's interpreter: one installed under root's home is out of the nobody user's reach.
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    r = subprocess.run([python, "-c", code, socket_path, frame.hex()], preexec_fn=become_nobody,
                       capture_output=True, text=True, timeout=60)
    # 2 is an answer; any other status is the client's own trouble (an exception ends with 1).
    if r.returncode not in (0, 2):
        raise SystemExit("the nobody client could not connect: " + r.stderr)
    return r.returncode == 0


def coordinator():
    run(["found"])
    for line in run(["info"]).stdout.splitlines():
        if line.startswith("Root key (hex): "):
            write("root", line.split(": ", 1)[1])
    wait_for(lambda: os.path.exists(path("key2")), "node 2's key")
    run(["user", "add", read("key2"), "--user"])
    remote = Remote(2)
    remote.command("start")
    local = start_node()
    try:
        def statuses():
            mine = run(["status"], check=False)
            theirs = remote.varbo(["status"])
            return status_fields(mine.stdout), status_fields(theirs[1])

        def agree(books):
            a, b = statuses()
            return (a.get("Node", "").startswith("running") and b.get("Node", "").startswith("running")
                    and a.get("Ledger version") == b.get("Ledger version") and a.get("Books") == b.get("Books") == books
                    and a.get("Sync") == b.get("Sync") == "Up to date with 1 computer")

        wait_for(lambda: agree("0"), "both nodes up to date with each other")
        print("both nodes run and agree")

        added = run(["book", "add", "--title", "Added beside node 1"])
        if added.stderr:
            raise SystemExit("book add beside node 1 wrote to standard error: " + added.stderr)
        started = time.time()
        wait_for(lambda: agree("1"), "the book added beside node 1 on both nodes")
        print("a book added beside running node 1 reached node 2; both agree %.2f s later" % (time.time() - started))

        code, out, err = remote.varbo(["book", "add", "--title", "Added beside node 2"])
        if code != 0:
            raise SystemExit("book add beside node 2 failed (%d): %s" % (code, err))
        started = time.time()
        wait_for(lambda: agree("2"), "the book added beside node 2 on both nodes")
        print("a book added beside running node 2 reached node 1; both agree %.2f s later" % (time.time() - started))
        a, b = statuses()
        print("status on node 1: %s; %s" % (a.get("Sync"), a.get("Last successful exchange")))
        print("status on node 2: %s; %s" % (b.get("Sync"), b.get("Last successful exchange")))

        # Another user: even with every folder on the way and the socket itself opened to everyone,
        # the node refuses the connection by its peer's user id.
        socket_path = os.path.join(node_dir(1), "varbo", "control")
        opened = [SHARED, node_dir(1), os.path.dirname(socket_path)]
        modes = {p: os.stat(p).st_mode & 0o7777 for p in opened + [socket_path]}
        try:
            for p in opened:
                os.chmod(p, 0o755)
            os.chmod(socket_path, 0o666)
            if not refused_to_nobody(socket_path):
                raise SystemExit("another user's process was answered on the control socket")
        finally:
            for p, mode in modes.items():
                os.chmod(p, mode)
        wait_for(lambda: "Refused a control connection from user %d" % NOBODY in open(path("node1.log")).read(),
                 "node 1's line about the refused connection")
        print("another user's process was refused")
    finally:
        remote.command("exit")
        stop_node(local)
    books = [run(["books"], i).stdout for i in (1, 2)]
    # Books of equal score may come in any order.
    if sorted(books[0].splitlines()) != sorted(books[1].splitlines()) or books[0].count("\n") != 2:
        raise SystemExit("the nodes list different books: %r" % books)
    print("PASS: 2 nodes agree on 2 books added beside them")


if __name__ == "__main__":
    if INDEX == 1:
        try:
            coordinator()
        finally:
            write("abort")
    else:
        follower()
