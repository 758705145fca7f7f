#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""usage: menu-entry.py [--extension] FILE_MANAGER WORK_DIR, in a display and session bus of its own

Opens the real FILE_MANAGER (pcmanfm, caja, nemo or thunar; with --extension
nautilus, caja or thunar, whose extension folder holds Fernlock's extension
alone) on folders that hold one file, two files and one folder (for an
extension also a link to a file), selects everything once the view shows it
all, opens the context menu with the keyboard and reads it through the
accessibility tree. Fernlock's entry must be offered by its name for the one
file only, and taking it must start fernseal with -- and that file's path: a
stub fernseal first on PATH records what it got. Caja's actions extension
also gets the preference that drops its "Caja-Actions actions" submenu; an
extension's entry must be at the top level of the menu.
"""

import os
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

ENTRY = "Encrypt or decrypt with Fernlock"
CAJA_SUBMENU = "Caja-Actions actions"
# GTK 4 (Nautilus) names an application by its id, and a menu's pages by
# their kind.
ACCESSIBLE_NAMES = {"nautilus": "org.gnome.Nautilus"}
POPOVER = "GtkPopoverMenu"
POPOVER_PAGE = "GtkStackPage"


class Failure(Exception):
    pass


def wait_for(what, probe, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = probe()
        if found:
            return found
        time.sleep(0.2)
        # The bus's news of applications that come and go arrives as events.
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)
    raise Failure(f"timed out waiting for {what}")


def children(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child


def application(name):
    return next((app for app in children(Atspi.get_desktop(0)) if app.get_name() == name), None)


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def popup_menu(app):
    """The context menu: a menu on screen that, unlike the menu bar's, has no
    name; in GTK 4, which says nothing of what is on screen, a popover menu."""
    pending = list(children(app))
    while pending:
        node = pending.pop()
        if node.get_role() == Atspi.Role.MENU and (
                node.get_name() == POPOVER or not node.get_name() and showing(node)):
            return node
        if node.get_role() != Atspi.Role.MENU_BAR:
            pending.extend(children(node))
    return None


def menu_items(menu, path=()):
    """(path of submenu names, item) for every item of the menu and its submenus."""
    if menu.get_name() == POPOVER:
        yield from popover_items(menu)
        return
    for child in children(menu):
        if child.get_role() == Atspi.Role.MENU:
            yield from menu_items(child, path + (child.get_name(),))
        elif child.get_role() in (Atspi.Role.MENU_ITEM, Atspi.Role.CHECK_MENU_ITEM):
            yield path, child


def popover_items(menu):
    """As menu_items for a GTK 4 popover menu, whose submenus are pages
    after its first one: they are named by their place."""
    pages = 0
    pending = [(menu, None)]
    while pending:
        node, path = pending.pop(0)
        if node.get_role() == Atspi.Role.PANEL and node.get_name() == POPOVER_PAGE:
            path = () if pages == 0 else (f"page {pages + 1}",)
            pages += 1
        if node.get_role() == Atspi.Role.MENU_ITEM and path is not None:
            yield path, node
        else:
            pending[0:0] = [(child, path) for child in children(node)]


def descendants(node):
    """Every node below node, the menu bar's menus left out: none of them is
    an entry of the folder."""
    pending = list(children(node))
    while pending:
        node = pending.pop()
        yield node
        if node.get_role() != Atspi.Role.MENU_BAR:
            pending.extend(children(node))


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=10, stdout=subprocess.DEVNULL)


class FileManager:
    def __init__(self, name, folder):
        self.command = {
            "nautilus": ["nautilus", "--new-window", folder],
            "pcmanfm": ["pcmanfm", folder],
            "caja": ["caja", "--no-desktop", folder],
            "nemo": ["nemo", folder],
            "thunar": ["thunar", folder],
        }[name]
        self.name = name
        self.folder = folder
        self.process = subprocess.Popen(self.command)

    def __enter__(self):
        # On a loaded machine a file manager now and then fails to open the
        # display ("Cannot open display") and ends at once: it gets one more
        # try, said on the test's output.
        for attempt in range(2):
            try:
                found = wait_for(f"{self.name} on the accessibility bus",
                                 lambda: application(ACCESSIBLE_NAMES.get(self.name, self.name))
                                 or self.process.poll() is not None)
            except Failure as failure:
                names = [app.get_name() for app in children(Atspi.get_desktop(0))]
                raise Failure(f"{failure}; it lists {names}, {self.name} is "
                              f"{'running' if self.process.poll() is None else 'gone'}") from None
            if found is not True:
                break
            if attempt == 0:
                print(f"note: {self.name} ended with status {self.process.returncode} before it showed; "
                      "starting it again", file=sys.stderr)
                self.process = subprocess.Popen(self.command)
        else:
            raise Failure(f"{self.name} ended twice with status {self.process.returncode} before it showed")
        self.app = found
        self.window_id = wait_for(f"a window of {self.name}", self.window)
        xdotool("windowfocus", "--sync", self.window_id)
        # Selecting before the view shows the whole folder would select too
        # little.
        wait_for(f"the view to show all of {os.listdir(self.folder)}", self.shows_folder)
        if self.name == "nautilus":
            self.click_first_entry()
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=10)

    def window(self):
        if self.process.poll() is not None:
            raise Failure(f"{self.name} ended with status {self.process.returncode}")
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)],
                               capture_output=True, text=True, timeout=10).stdout.split()
        return found[0] if found else None

    def shows_folder(self):
        """Whether the view shows every entry of the folder: by their names,
        or where the entries have none in the accessibility tree (PCManFM,
        Thunar), by their number in the status bar ("2 items", "2 files: ...")."""
        names = set(os.listdir(self.folder))
        count = f"{len(names)} "
        try:
            nodes = [(node.get_role(), node.get_name()) for node in descendants(self.app)]
        except GLib.Error:
            # A node went away as the view was filled.
            return False
        return names <= {name for role, name in nodes} or any(
            role == Atspi.Role.STATUS_BAR and name.startswith(count) for role, name in nodes)

    def click_first_entry(self):
        """Nautilus's view takes the keys only once it has been clicked."""
        names = os.listdir(self.folder)
        cell = wait_for("an entry of the folder in the view", lambda: next(
            (node for node in descendants(self.app)
             if node.get_role() == Atspi.Role.TABLE_CELL and node.get_name() in names), None))
        box = cell.get_extents(Atspi.CoordType.WINDOW)
        xdotool("mousemove", "--window", self.window_id,
                str(box.x + box.width // 2), str(box.y + box.height // 2), "click", "1")

    def context_menu(self):
        """The items of the context menu of everything in the folder."""
        for _ in range(3):
            xdotool("key", "ctrl+a")
            time.sleep(0.3)
            xdotool("key", "shift+F10")
            try:
                menu = wait_for("the context menu", lambda: popup_menu(self.app), timeout=5)
            except Failure:
                continue
            items = list(menu_items(menu))
            # Only a menu for selected items offers Cut; the folder's own does not.
            if any(item.get_name() == "Cut" for path, item in items):
                return items
            xdotool("key", "Escape")
        raise Failure(f"{self.name} opened no context menu for the selection")


def entries(items):
    """Fernlock's entries that the menu shows: Nemo keeps the others in it, hidden."""
    return [(path, item) for path, item in items
            if item.get_name() == ENTRY and item.get_state_set().contains(Atspi.StateType.VISIBLE)]


def check_offered(name, work, case, expected_path):
    """One file: the entry is offered once, under expected_path, and starts fernseal on it."""
    folder = os.path.join(work, case)
    file = os.path.join(folder, os.listdir(folder)[0])
    calls = os.path.join(work, "calls")
    if os.path.exists(calls):
        os.remove(calls)
    with FileManager(name, folder) as manager:
        found = entries(manager.context_menu())
        if [path for path, item in found] != [expected_path]:
            raise Failure(f"{case}: entry found under {[path for path, item in found]}, "
                          f"not once under {expected_path}")
        Atspi.Action.do_action(found[0][1], 0)
        wait_for("fernseal to start", lambda: os.path.exists(calls), timeout=10)
    with open(calls, "rb") as recorded:
        arguments = recorded.read().split(b"\0")[:-1]
    if arguments != [b"--", os.fsencode(file)]:
        raise Failure(f"{case}: fernseal started with {arguments}")


def check_hidden(name, work, case):
    with FileManager(name, os.path.join(work, case)) as manager:
        found = entries(manager.context_menu())
        if found:
            raise Failure(f"{case}: entry offered under {[path for path, item in found]}")


def check_offered_without_submenu(name, work, case, expected_path):
    config = os.path.join(os.environ["XDG_CONFIG_HOME"], "caja-actions")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "caja-actions.conf"), "w") as conf:
        conf.write("[runtime]\nitems-create-root-menu=false\n")
    check_offered(name, work, case, expected_path)


def main():
    extension = sys.argv[1] == "--extension"
    name, work = sys.argv[2:] if extension else sys.argv[1:]
    # Caja's actions extension puts every action into a submenu of its own
    # unless its preferences say otherwise.
    actions = name == "caja" and not extension
    cases = [
        (check_offered, "one file", (CAJA_SUBMENU,) if actions else ()),
        (check_hidden, "two files"),
        (check_hidden, "one folder"),
    ]
    if actions:
        cases.append((check_offered_without_submenu, "one file", ()))
    if extension:
        # The file manager's type of a link is its target's.
        cases.append((check_offered, "one link", ()))
    failures = 0
    for check, *arguments in cases:
        try:
            check(name, work, *arguments)
        except (Failure, subprocess.SubprocessError) as failure:
            print(f"FAIL ({name}, {check.__name__} {arguments[0]}): {failure}", file=sys.stderr)
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
