#!/usr/bin/python3
"""Runs a test program on a desktop of its own: the harness's Xvfb with
trayer and no session bus, so Qt docks a tray icon through XEmbed alone.
Exits with the program's status; a desktop that cannot start fails.

Usage: on_desktop.py PROGRAM [ARGUMENT...]
"""
import os
import shutil
import subprocess
import sys
import tempfile

import harness as h


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    h.stop_on_sigterm()
    folder = tempfile.mkdtemp(prefix="korvane-desktop-")
    processes = h.Processes()
    status = 1
    try:
        desktop = h.Desktop(processes, folder)
        environment = dict(desktop.environment, QT_QPA_PLATFORM="xcb", DBUS_SESSION_BUS_ADDRESS="disabled:",
                           NO_AT_BRIDGE="1")
        for variable in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORMTHEME"):
            environment.pop(variable, None)
        status = subprocess.run(sys.argv[1:], env=environment, timeout=120).returncode
    except h.Failure as failure:
        print(f"FAIL: {failure}", flush=True)
    finally:
        processes.stop_all()
        if status == 0:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            print(f"the desktop's logs are left in {folder}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
