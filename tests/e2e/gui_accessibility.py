"""Drives the real window as a screen reader user would: every control is found by its role and
accessible name, text is typed into entries and buttons are pressed through the accessibility tree.

Run by gui_accessibility.sh inside a virtual X display and a private session bus.
Usage: gui_accessibility.py bootstrap|member|books [X_SCREENSHOT_BINARY ARTEFACT_DIR]

The books scenario expects the catalogue that gui_accessibility.sh writes (Der Zauberberg, Anna
Karenina, The Hobbit). With a screenshot binary and a folder it keeps pictures of the view, edit and
add pages there. The add page is filled by Autofill only when VARBO_AUTOFILL_ISBN names an ISBN that a
loopback book-lookup server (configured for the program through its environment) knows; the step is
skipped otherwise, so that no test ever asks the public service.
"""
import os
import subprocess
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


def set_text(entry, text):
    entry.queryEditableText().setTextContents(text)


def text_of(entry):
    t = entry.queryText()
    return t.getText(0, t.characterCount)


def items(lst):
    out = []
    for i in range(lst.childCount):
        child = lst.getChildAtIndex(i)
        if child is not None and child.getRoleName() == "list item":
            out.append(child)
    return out


def select_row(lst, row):
    """Selects a row as a screen reader user would, through whichever interface the list offers."""
    item = items(lst)[row]
    try:
        action = item.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        print("row actions:", names)
    except NotImplementedError:
        names = []
    for wanted in ("select", "Select", "toggle", "Toggle", "press", "Press", "click"):
        if wanted in names:
            action.doAction(names.index(wanted))
            return
    try:
        lst.queryTable().addRowSelection(row)
        return
    except NotImplementedError:
        pass
    raise SystemExit(f"FAIL: no way to select row {row} through the accessibility tree")


def screenshot(name):
    """Grabs the window into ARTEFACT_DIR/name once it is drawn; does nothing without the arguments."""
    if len(sys.argv) < 4:
        return
    binary, folder = sys.argv[2], sys.argv[3]
    os.makedirs(folder, exist_ok=True)
    info = subprocess.run(["xwininfo", "-name", "V.A.R.B.O."], capture_output=True, text=True, check=True).stdout
    window = next(line.split()[3] for line in info.splitlines() if line.startswith("xwininfo: Window id:"))
    out = os.path.join(folder, name)
    deadline = time.time() + 10
    while True:
        result = subprocess.run([binary, window, out], capture_output=True, text=True, check=True).stdout.split()
        if int(result[2]) > 8 or time.time() > deadline:
            break
        time.sleep(0.2)
    check(int(result[2]) > 8, f"{name} stays blank")
    print(f"{out}: {result[0]}x{result[1]}, {result[2]} colours")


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
    # Each button opens its page: the add page's first entry, the other pages' headings.
    for name, role, shows in (("Add Book", "text", "Title"), ("Settings", "label", "Settings"),
                              ("Information", "label", "Information")):
        press(find(app, "push button", name))
        find(app, role, shows)
    print("PASS member")


def books():
    app = application()
    frame = find(app, "frame", "V.A.R.B.O.")
    wait_for("the main window at 1280x720", lambda: size_of(frame) == (1280, 720))
    book_list = find(app, "list", "Books")
    wait_for("the three books in the list", lambda: len(items(book_list)) == 3)

    # Open: choosing a row opens the book's view page.
    row = next(i for i, item in enumerate(items(book_list)) if item.name == "Der Zauberberg")
    select_row(book_list, row)
    find(app, "label", "Der Zauberberg")
    find(app, "label", "Thomas Mann")
    for name in ("Title", "Author", "Publisher", "Year", "ISBN", "Scannable", "Location"):
        find(app, "label", name)
    find(app, "push button", "Delete Book")
    screenshot("view-page.png")

    # Edit and save.
    press(find(app, "push button", "Edit Book"))
    author = find(app, "text", "Author")
    check(text_of(author) == "Thomas Mann", f"the Author entry holds {text_of(author)!r}")
    check(text_of(find(app, "text", "Title")) == "Der Zauberberg", "the Title entry is not filled")
    find(app, "push button", "Autofill from ISBN")
    find(app, "push button", "Cancel Editing")
    set_text(author, "Thomas Mann (edited)")
    screenshot("edit-page.png")
    press(find(app, "push button", "Save Book"))
    find(app, "label", "Thomas Mann (edited)")
    find(app, "push button", "Edit Book")
    print("saved: the view page shows the new author")

    # Delete: no confirmation; the book leaves the list.
    press(find(app, "push button", "Delete Book"))
    find(app, "label", "Nothing open yet.")
    wait_for("the deleted book to leave the list",
             lambda: [item.name for item in items(book_list)] != [] and
             "Der Zauberberg" not in [item.name for item in items(book_list)])
    print("deleted: the list holds", sorted(item.name for item in items(book_list)))

    # Add, with Autofill from a loopback lookup server when one is given.
    press(find(app, "push button", "Add Book"))
    title = find(app, "text", "Title")
    isbn = os.environ.get("VARBO_AUTOFILL_ISBN", "")
    if not isbn:
        print("SKIP autofill: no loopback book-lookup server given (VARBO_AUTOFILL_ISBN unset)")
        set_text(title, "Added Through Accessibility")
        screenshot("add-page.png")
    else:
        set_text(find(app, "text", "ISBN"), isbn)
        press(find(app, "push button", "Autofill from ISBN"))
        wait_for("the lookup's answer", lambda: text_of(title) != "" or not absent(app, "push button", "OK"))
        if not absent(app, "push button", "OK"):
            raise SystemExit("FAIL: the lookup answered with an error dialog")
        wait_for("the author from the lookup", lambda: text_of(find(app, "text", "Author")) == "Franz Kafka")
        print(f"autofill filled the title: {text_of(title)!r}")
        screenshot("add-page-autofill.png")
    added = text_of(title)
    press(find(app, "push button", "Save Book"))
    find(app, "label", added)
    find(app, "push button", "Delete Book")
    wait_for("the added book in the list", lambda: added in [item.name for item in items(book_list)])
    print("PASS books")


if __name__ == "__main__":
    {"bootstrap": bootstrap, "member": member, "books": books}[sys.argv[1]]()
