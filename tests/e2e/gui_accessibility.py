"""Drives the real window as a screen reader user would: every control is found by its role and
accessible name, text is typed into entries and buttons are pressed through the accessibility tree.

Run by gui_accessibility.sh inside a virtual X display and a private session bus.
Usage: gui_accessibility.py bootstrap|member
"""
import sys
import time

import pyatspi

# Generous: the accessibility bus and registry start on demand, slowly on a loaded machine.
DEADLINE_S = 40


def wait_for(what, probe):
    deadline = time.time() + DEADLINE_S
    while time.time() < deadline:
        found = probe()
        if found:
            return found
        time.sleep(0.1)
    raise SystemExit(f"FAIL: timed out waiting for {what}")


def walk(node):
    try:
        yield node
        for child in node:
            if child is not None:
                yield from walk(child)
    except Exception:  # a node that vanished while walking
        return


def application():
    def probe():
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "varbo":
                return app
        return None
    return wait_for("the varbo application on the accessibility bus", probe)


def find(app, role, name, prefix=False):
    def probe():
        for node in walk(app):
            try:
                if node.getRoleName() == role and (node.name.startswith(name) if prefix else node.name == name):
                    if node.getState().contains(pyatspi.STATE_SHOWING):
                        return node
            except Exception:
                continue
        return None
    return wait_for(f"{role} '{name}'", probe)


def absent(app, role, name):
    for node in walk(app):
        try:
            if node.getRoleName() == role and node.name == name and node.getState().contains(pyatspi.STATE_SHOWING):
                return False
        except Exception:
            continue
    return True


def press(button):
    action = button.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click"):
            action.doAction(i)
            return
    action.doAction(0)


def size_of(frame):
    extents = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return extents.width, extents.height


def check(condition, message):
    if not condition:
        raise SystemExit(f"FAIL: {message}")


def bootstrap():
    app = application()
    frame = find(app, "frame", "V.A.R.B.O.")
    wait_for("the bootstrap screen at 400x220", lambda: size_of(frame) == (400, 220))
    find(app, "label", "V.A.R.B.O. has not been configured. So")
    find(app, "push button", "Start a New V.A.R.B.O.")
    find(app, "label", "- or -")
    entry = find(app, "text", "Root Key")
    connect = find(app, "push button", "Connect to an Existing V.A.R.B.O.")

    # A 16-byte key is refused with the error dialog, and the bootstrap screen stays.
    entry.queryEditableText().setTextContents("00112233445566778899aabbccddeeff")
    press(connect)
    message = find(app, "label", "Invalid root key: ", prefix=True)
    print(f"error dialog: {message.name}")
    find(app, "push button", "OK")
    press(find(app, "push button", "OK"))
    wait_for("the error dialog to close", lambda: absent(app, "push button", "OK"))
    check(size_of(frame) == (400, 220), "the bootstrap screen did not stay after a refused key")
    find(app, "push button", "Connect to an Existing V.A.R.B.O.")
    print("PASS bootstrap")


def member():
    app = application()
    frame = find(app, "frame", "V.A.R.B.O.")
    wait_for("the main window at 1280x720", lambda: size_of(frame) == (1280, 720))
    check(absent(app, "push button", "Start a New V.A.R.B.O."), "a member computer shows the bootstrap")
    search = find(app, "text", "Search Books")
    search.queryEditableText().setTextContents("tolkien")
    find(app, "list", "Books")
    find(app, "label", "Nothing open yet.")
    for name in ("Add Book", "Settings", "Information"):
        press(find(app, "push button", name))
        find(app, "label", name)  # the page's heading
    print("PASS member")


if __name__ == "__main__":
    {"bootstrap": bootstrap, "member": member}[sys.argv[1]]()
