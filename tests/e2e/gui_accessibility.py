"""Drives the real window as a screen reader user would: every control is found by its role and
accessible name, text is typed into entries and buttons are pressed through the accessibility tree.

Run by gui_accessibility.sh inside a virtual X display and a private session bus.
Usage: gui_accessibility.py bootstrap|member|books|pages

The books scenario expects the catalogue that gui_accessibility.sh writes (Der Zauberberg, Anna
Karenina, The Hobbit) and opens, edits, saves, deletes and adds books. The add page is filled by
Autofill only when VARBO_AUTOFILL_ISBN names an ISBN that a loopback book-lookup server (configured
for the program through its environment) knows; the step is skipped otherwise, so that no test ever
asks the public service. "pages" adds the user whose key is in NEW_USER_KEY. When SCREENSHOT (the
screenshot binary) and ARTEFACTS (a folder) are set, the scenarios keep pictures of the pages there.
"""
import os
import re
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


def find_any(app, roles, name):
    """The showing node named `name` whose role is one of `roles` (a list's role depends on its columns)."""
    def probe():
        for node in walk(app):
            try:
                if node.getRoleName() in roles and node.name == name and node.getState().contains(pyatspi.STATE_SHOWING):
                    return node
            except Exception:
                continue
        return None
    return wait_for(f"{'/'.join(roles)} '{name}'", probe)


TABLE_ROLES = ("tree table", "tree", "table")


def cell(table, row, column):
    node = table.queryTable().getAccessibleAt(row, column)
    return node.name if node is not None else None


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


def menu_item(app, name):
    """A menu bar item, shown or not: its action works either way."""
    def probe():
        for node in walk(app):
            try:
                if node.getRoleName() in ("menu item", "check menu item", "radio menu item") and node.name == name:
                    return node
            except Exception:
                continue
        return None
    return wait_for(f"menu item '{name}'", probe)


def titles(table):
    """The book list's titles, top to bottom (the first column of the table)."""
    t = table.queryTable()
    return [cell(table, row, 0) for row in range(t.nRows)]


def select_book(table, row):
    table.queryTable().addRowSelection(row)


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


def bootstrap():
    app = application()
    frame = find(app, "frame", "V.A.R.B.O.")
    # Sized to its text, at least 400x220.
    wait_for("the bootstrap screen of at least 400x220",
             lambda: size_of(frame)[0] >= 400 and size_of(frame)[1] >= 220)
    opened = size_of(frame)
    print(f"bootstrap screen: {opened[0]}x{opened[1]}")
    find(app, "label", "V.A.R.B.O. has not been configured. So")
    find(app, "push button", "Start a New V.A.R.B.O.")
    find(app, "label", "- or -")
    entry = find(app, "text", "Root Key")
    connect = find(app, "push button", "Connect to an Existing V.A.R.B.O.")

    # A 16-byte key is refused with the error dialog, and the bootstrap screen stays.
    entry.queryEditableText().setTextContents("00112233445566778899aabbccddeeff")
    press(connect)
    message = find(app, "label", "That does not look like a root key: it should be 16 words or 64 hexadecimal digits.")
    print(f"error dialog: {message.name}")
    find(app, "push button", "OK")
    press(find(app, "push button", "OK"))
    wait_for("the error dialog to close", lambda: absent(app, "push button", "OK"))
    check(size_of(frame) == opened, "the bootstrap screen did not stay after a refused key")
    find(app, "push button", "Connect to an Existing V.A.R.B.O.")
    print("PASS bootstrap")


def member():
    app = application()
    frame = find(app, "frame", "V.A.R.B.O.")
    wait_for("the main window at 1280x720", lambda: size_of(frame) == (1280, 720))
    check(absent(app, "push button", "Start a New V.A.R.B.O."), "a member computer shows the bootstrap")
    search = find(app, "text", "Search Books")
    search.queryEditableText().setTextContents("tolkien")
    find_any(app, TABLE_ROLES, "Books")
    # An empty catalogue is welcomed with the ways to fill it.
    find(app, "label", "Welcome to V.A.R.B.O.")
    find(app, "push button", "Import Books")
    # Each button opens its page: the add page's first entry, the other pages' headings.
    for name, role, shows in (("Add Book", "text", "Title"), ("Settings", "page tab", "Users"),
                              ("Information", "page tab", "Quick Help")):
        press(find(app, "push button", name))
        find(app, role, shows)
    print("PASS member")


def books():
    app = application()
    frame = find(app, "frame", "V.A.R.B.O.")
    wait_for("the main window at 1280x720", lambda: size_of(frame) == (1280, 720))
    book_list = find_any(app, TABLE_ROLES, "Books")
    wait_for("the three books in the list", lambda: book_list.queryTable().nRows == 3)
    # No query: by title, A to Z; the count under the list says how many.
    check(titles(book_list) == ["Anna Karenina", "Der Zauberberg", "The Hobbit"], f"the list reads {titles(book_list)}")
    find(app, "label", "3 books")

    # Sort by Author through the View menu, as a screen reader user would: the authored book first,
    # the two without an author after it.
    press(menu_item(app, "Sort by Author"))
    wait_for("the list sorted by author", lambda: titles(book_list)[0] == "Der Zauberberg")
    # (The two without an author follow in the order of their ids.)
    check(titles(book_list)[0] == "Der Zauberberg" and len(titles(book_list)) == 3, f"by author: {titles(book_list)}")
    screenshot("sorted-by-author.png")
    press(menu_item(app, "Sort by Title"))
    wait_for("the list sorted by title again", lambda: titles(book_list)[0] == "Anna Karenina")

    # Open: choosing a row opens the book's view page.
    row = titles(book_list).index("Der Zauberberg")
    select_book(book_list, row)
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

    # History: every change, newest first; this computer's key marked "(me)".
    press(find(app, "push button", "Book History"))
    find(app, "label", "History of Der Zauberberg")
    changes = find_any(app, TABLE_ROLES, "Changes")
    wait_for("six changes in the history", lambda: changes.queryTable().nRows == 6)
    check(cell(changes, 0, 1) == "Author", f"the newest change is of {cell(changes, 0, 1)!r}")
    check(cell(changes, 0, 2) == "Thomas Mann → Thomas Mann (edited)", f"the newest change reads {cell(changes, 0, 2)!r}")
    check(cell(changes, 5, 2) == "(new book) → Der Zauberberg", f"the oldest change reads {cell(changes, 5, 2)!r}")
    check((cell(changes, 0, 3) or "").endswith(" (me)"), f"the change's author reads {cell(changes, 0, 3)!r}")
    screenshot("history-page.png")
    press(find(app, "push button", "Back to Book"))
    find(app, "push button", "Edit Book")

    # Delete: no confirmation; the book leaves the list.
    press(find(app, "push button", "Delete Book"))
    find(app, "label", "Nothing open yet.")
    wait_for("the deleted book to leave the list",
             lambda: titles(book_list) != [] and "Der Zauberberg" not in titles(book_list))
    print("deleted: the list holds", sorted(titles(book_list)))

    # The deleted book is found from the information page and restored with one action.
    press(find(app, "push button", "Information"))
    press(find(app, "push button", "Deleted Books"))
    deleted = find_any(app, TABLE_ROLES, "Deleted Books List")
    wait_for("the deleted book in its list", lambda: deleted.queryTable().nRows == 1)
    check(cell(deleted, 0, 0) == "Der Zauberberg", f"the deleted book reads {cell(deleted, 0, 0)!r}")
    deleted.queryTable().addRowSelection(0)
    screenshot("deleted-books.png")
    press(find(app, "push button", "Restore Book"))
    find(app, "label", "Thomas Mann (edited)")
    wait_for("the restored book back in the list", lambda: "Der Zauberberg" in titles(book_list))
    print("restored: the list holds", sorted(titles(book_list)))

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
    wait_for("the added book in the list", lambda: added in titles(book_list))
    print("PASS books")



def key_press(keysym):
    pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)
    time.sleep(0.2)


def choose(app, combo_name, down_presses):
    """Opens the select and chooses an option with the keyboard, as a screen reader user does."""
    combo = find(app, "combo box", combo_name)
    action = combo.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "ShowMenu":
            action.doAction(i)
    wait_for("the options of the select", lambda: find(app, "list item", "Admin"))
    time.sleep(0.3)
    for _ in range(down_presses):
        key_press(0xFF54)  # Down
    key_press(0xFF0D)  # Return


def screenshot(name, title="V.A.R.B.O."):
    """A screenshot of the window titled `title` into ARTEFACTS, once it is drawn and has settled."""
    tool, artefacts = os.environ.get("SCREENSHOT"), os.environ.get("ARTEFACTS")
    if not tool or not artefacts:
        return
    info = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True, check=True).stdout
    window = re.search(r"Window id: (0x[0-9a-f]+)", info).group(1)
    out = os.path.join(artefacts, name)
    last, same = None, 0
    deadline = time.time() + 10
    while same < 3 and time.time() < deadline:
        now = subprocess.run([tool, window, out], capture_output=True, text=True, check=True).stdout
        same = same + 1 if now == last else 0
        last = now
        time.sleep(0.2)
    width, height, colours = last.split()
    check(int(colours) > 8, f"{name} stays blank")
    print(f"{name}: {width}x{height}, {colours} colours")


def labelled_by(node):
    """The names of the labels that say what `node` is for (a select's name is its choice)."""
    names = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return names


def user_controls(app):
    """The selects of the users' rows, by the key each row shows."""
    controls = {}
    for node in walk(app):
        try:
            if node.getRoleName() == "combo box" and node.getState().contains(pyatspi.STATE_SHOWING):
                for name in labelled_by(node):
                    controls[name] = node
        except Exception:
            continue
    return controls


def pages():
    app = application()
    frame = find(app, "frame", "V.A.R.B.O.")
    wait_for("the main window at 1280x720", lambda: size_of(frame) == (1280, 720))
    press(find(app, "push button", "Settings"))
    find(app, "radio button", "Yes")
    screenshot("settings-general.png")

    # An admin adds the invitee's key, pasted with a space and a line feed around it.
    press(find(app, "page tab", "Users"))
    find(app, "label", "(me)")
    before = len(user_controls(app))
    choose(app, "New User Permissions", 2)  # the second option, "User"
    key = os.environ["NEW_USER_KEY"]
    find(app, "text", "User Public Key").queryEditableText().setTextContents(" " + key + "\n")
    press(find(app, "push button", "Add User"))
    wait_for("the new user's row", lambda: key in user_controls(app))
    check(len(user_controls(app)) == before + 1, "the list did not grow by one row")
    check(user_controls(app)[key].name == "User", "the new user's select does not show User")
    check(find(app, "text", "User Public Key").queryText().characterCount == 0, "the key entry was not emptied")
    screenshot("settings-users.png")

    press(find(app, "push button", "Information"))
    find(app, "label", "My Address(es)")
    find(app, "push button", "Copy Root Key")
    screenshot("info-general.png")
    for tab, shown, shot in (("Logs", ("list", "Log"), "info-logs.png"),
                             ("Quick Help", ("label", "Quick Help"), "info-help.png"),
                             ("Copyright", ("label", "Copyright"), "info-copyright.png")):
        press(find(app, "page tab", tab))
        find(app, *shown)
        screenshot(shot)
    print("PASS pages")


def importing():
    """A spreadsheet imported through the information page: the file chosen in the file dialog, the
    summary read before anything changes, then the import."""
    app = application()
    frame = find(app, "frame", "V.A.R.B.O.")
    wait_for("the main window at 1280x720", lambda: size_of(frame) == (1280, 720))
    press(find(app, "push button", "Information"))
    press(find(app, "push button", "Import Books"))
    files = find(app, "dialog", "Choose a File to Import")

    def file_name_entry():
        for node in walk(files):
            try:
                if node.getRoleName() == "text" and node.getState().contains(pyatspi.STATE_EDITABLE) \
                        and node.getState().contains(pyatspi.STATE_SHOWING):
                    return node
            except Exception:
                continue
        return None
    set_text(wait_for("the file name entry", file_name_entry), os.environ["IMPORT_FILE"])
    press(find(app, "push button", "Open"))
    summary = find(app, "label", "Import Summary")
    wait_for("the summary", lambda: "Skipped duplicates" in summary.description)
    check("Books to add: 1\n" in summary.description, "summary: " + summary.description)
    check("Skipped duplicates: 1\n" in summary.description, "summary: " + summary.description)
    check("Ignored columns: Colour" in summary.description, "summary: " + summary.description)
    screenshot("import-summary.png", "Import Books")
    press(find(app, "push button", "Import"))
    wait_for("the import's end", lambda: summary.description.startswith("Imported in "))
    screenshot("import-done.png", "Import Books")
    press(find(app, "push button", "Close"))
    print("PASS importing")


if __name__ == "__main__":
    {"bootstrap": bootstrap, "member": member, "books": books, "pages": pages, "importing": importing}[sys.argv[1]]()
