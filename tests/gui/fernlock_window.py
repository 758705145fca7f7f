# SPDX-License-Identifier: MIT
"""Finds the key window of a fernseal process in the accessibility tree, for
the tests that measure or watch the real window."""

import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def window_of(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(i)
        if application is None or application.get_process_id() != pid:
            continue
        for j in range(application.get_child_count()):
            window = application.get_child_at_index(j)
            if window is not None and window.get_name() == "Fernlock":
                return window
    return None


def wait_for_window(pid, timeout=60.0):
    """The window, or None when it has not appeared within `timeout` seconds.
    A loaded machine can take many seconds to announce a new application."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        window = window_of(pid)
        if window is not None:
            return window
        time.sleep(0.1)
        # The bus's news of applications that come and go arrives as events.
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)
    return None
