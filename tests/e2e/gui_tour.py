"""Takes the window through the pages a demanding reader looks at first and keeps a screenshot of each:
a book with a long title and three authors, its history with a tooltip over a cut cell, the edit page
with the location completion open, a menu, the file dialog, and the first-start screen.

Run by gui_tour.sh inside a virtual X display and a private session bus.
Usage: gui_tour.py bootstrap|books SCREENSHOT_BINARY ARTEFACT_DIR
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_accessibility as ga  # noqa: E402

TOOL, ARTEFACTS = sys.argv[2], sys.argv[3]
LONG_TITLE = "The Remarkable and Extraordinarily Long-Winded History of a Title That Never Seems to End, Vol. 2"


def shoot(name, whole_screen=False):
    """The main window, or the whole screen (popups are windows of their own), once it has settled."""
    if whole_screen:
        window = "0"
    else:
        info = subprocess.run(["xwininfo", "-name", "V.A.R.B.O."], capture_output=True, text=True, check=True).stdout
        window = info.split("Window id: ")[1].split()[0]
    out = os.path.join(ARTEFACTS, name)
    last, same = None, 0
    deadline = time.time() + 10
    while same < 3 and time.time() < deadline:
        now = subprocess.run([TOOL, window, out], capture_output=True, text=True, check=True).stdout
        same = same + 1 if now == last else 0
        last = now
        time.sleep(0.2)
    print(f"{out}: {last.strip()}")


def centre(node):
    e = node.queryComponent().getExtents(ga.pyatspi.DESKTOP_COORDS)
    return e.x + e.width // 2, e.y + e.height // 2


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


def bootstrap():
    app = ga.application()
    ga.find(app, "push button", "Start a New V.A.R.B.O.")
    time.sleep(0.5)
    shoot("bootstrap.png")
    entry = ga.find(app, "text", "Root Key")
    entry.queryEditableText().setTextContents("not a key")
    ga.press(ga.find(app, "push button", "Connect to an Existing V.A.R.B.O."))
    ga.find(app, "label", "That does not look like a root key: it should be 16 words or 64 hexadecimal digits.")
    time.sleep(0.5)
    shoot("bootstrap-error.png", whole_screen=True)
    ga.press(ga.find(app, "push button", "OK"))


def fit_to_screen():
    """The window as large as the screen, as a person would make it on a small one (without a window
    manager, nothing else keeps a 1280x720 window on an 800x600 screen)."""
    root = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, check=True).stdout
    width = int(root.split("Width: ")[1].split()[0])
    height = int(root.split("Height: ")[1].split()[0])
    window = subprocess.run(["xdotool", "search", "--name", "^V.A.R.B.O.$"], capture_output=True, text=True,
                            check=True).stdout.split()[0]
    if width < 1280 or height < 720:
        xdotool("windowmove", window, 0, 0)
        xdotool("windowsize", window, width, height)
    time.sleep(0.5)


def books():
    app = ga.application()
    fit_to_screen()
    book_list = ga.find_any(app, ga.TABLE_ROLES, "Books")
    ga.wait_for("the books", lambda: book_list.queryTable().nRows >= 3)
    time.sleep(1)
    shoot("catalogue.png")
    # The long title found by a search, as a person would find one book among thousands.
    ga.set_text(ga.find(app, "text", "Search Books"), "Remarkable")
    ga.wait_for("the search", lambda: book_list.queryTable().nRows == 1)
    ga.select_book(book_list, 0)
    ga.find(app, "label", "Ann Author, Bob Writer, Antoine de Saint-Exupéry")
    shoot("book-long-title.png")

    ga.press(ga.find(app, "push button", "Book History"))
    changes = ga.find_any(app, ga.TABLE_ROLES, "Changes")
    ga.wait_for("the history", lambda: changes.queryTable().nRows >= 2)
    time.sleep(0.5)
    shoot("history-long-title.png")
    # A tooltip over the cut "By" cell of the newest change.
    e = changes.queryComponent().getExtents(ga.pyatspi.DESKTOP_COORDS)
    header = changes.queryTable().getAccessibleAt(0, 3).queryComponent().getExtents(ga.pyatspi.DESKTOP_COORDS)
    x, y = e.x + e.width - 40, header.y + header.height // 2
    print(f"hovering at {x},{y} (table at {e.x},{e.y} {e.width}x{e.height}; cell at {header.x},{header.y})")
    for dx in (0, 3, 6):
        xdotool("mousemove", x + dx, y)
        time.sleep(0.3)
    time.sleep(2.0)
    shoot("history-tooltip.png", whole_screen=True)
    xdotool("mousemove", 1, 1)

    ga.press(ga.find(app, "push button", "Back to Book"))
    ga.press(ga.find(app, "push button", "Edit Book"))
    location = ga.find(app, "text", "Location")
    location.queryEditableText().setTextContents("")
    x, y = centre(location)
    xdotool("mousemove", x, y, "click", 1)
    time.sleep(0.3)
    xdotool("type", "--delay", "120", "Ce")
    time.sleep(1.0)
    shoot("edit-location-completer.png", whole_screen=True)
    xdotool("key", "Escape")
    ga.press(ga.find(app, "push button", "Cancel Editing"))

    # A menu: the search field's own.
    search = ga.find(app, "text", "Search Books")
    x, y = centre(search)
    xdotool("mousemove", x, y, "click", 3)
    time.sleep(1.0)
    shoot("menu.png", whole_screen=True)
    xdotool("key", "Escape")

    ga.press(ga.find(app, "push button", "Information"))
    ga.press(ga.find(app, "push button", "Import Books"))
    ga.find(app, "dialog", "Choose a File to Import")
    time.sleep(1.0)
    shoot("file-dialog.png", whole_screen=True)
    ga.press(ga.find(app, "push button", "Cancel"))
    ga.press(ga.find(app, "page tab", "General"))
    time.sleep(0.5)
    shoot("info-general.png")
    print("PASS tour")


if __name__ == "__main__":
    {"bootstrap": bootstrap, "books": books}[sys.argv[1]]()
