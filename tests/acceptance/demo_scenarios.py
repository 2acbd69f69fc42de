#!/usr/bin/python3
"""scripts/demo as a user runs it on their desktop: the harness's X server,
tray and buses stand for the user's own display, tray, session bus (with a
screensaver that would really lock) and system bus (with a Bluetooth adapter).
The demo must show the program protecting and locking in its own simulated
world, touch neither of the user's buses, and leave no process and no file
behind however it ends.

Usage: demo_scenarios.py --korvane BINARY NAME
"""
import contextlib
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import harness as h
import scenarios as s
from harness import check, wait_for

DEMO = os.path.abspath(os.path.join(h.HERE, "..", "..", "scripts", "demo"))
PR_SET_CHILD_SUBREAPER = 36
START = 30  # from the demo's start until the program protects, under ASan too
SIGTERM_LINE = "[Core] Otrzymano SIGTERM: zamykam program."
STAND_IN_LOCK = "[demo] The stand-in locker got Lock"
REMOVED_LINE = re.compile(r"\[demo\] Stopped .*; (/\S+) removed\.")


def processes_now():
    """{pid: (state, parent, process group)} of every process."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rpartition(")")[2].split()
        except OSError:
            continue
        found[int(entry)] = (fields[0], int(fields[1]), int(fields[2]))
    return found


def running_children():
    """This process's children that have not ended (zombies have)."""
    return {pid for pid, (state, parent, _) in processes_now().items() if parent == os.getpid() and state != "Z"}


def press_ctrl_c(pid):
    """What a terminal's Ctrl-C does to a command it runs: SIGINT to every
    process of its process group, here `pid` and those of its descendants
    that are still in its group."""
    table = processes_now()
    group = table[pid][2]
    family, grown = {pid}, True
    while grown:
        children = {child for child, (_, parent, _) in table.items() if parent in family}
        grown = not children <= family
        family |= children
    for member in family:
        if table[member][2] == group:
            with contextlib.suppress(ProcessLookupError):
                os.kill(member, signal.SIGINT)


def command_of(pid):
    """The command line of `pid`, or its name while it is ending."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            command = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
        with open(f"/proc/{pid}/comm") as comm:
            return command or f"{comm.read().strip()} (ending)"
    except OSError:
        return f"{pid} (ended)"


class BusMonitor:
    """dbus-monitor on one of the user's buses, from before the demo starts."""

    def __init__(self, processes, bus, folder):
        self.name = bus.name
        self._path = os.path.join(folder, f"monitor-{bus.name}.log")
        self._process = processes.start(["dbus-monitor", "--address", bus.address],
                                        stdout=open(self._path, "w"), stderr=subprocess.STDOUT)
        # It has become a monitor once it has given up its own name.
        wait_for(lambda: "member=NameLost" in self._text(), 10, f"dbus-monitor on the {bus.name} bus")

    def _text(self):
        with open(self._path, errors="replace") as log:
            return log.read()

    def connections(self):
        """Who connected to the bus since the monitor started."""
        return re.findall(r"^method call .* sender=(\S+) .*member=Hello$", self._text(), re.MULTILINE)


class Demo:
    """scripts/demo started with `arguments` in the harness's session, its
    temporary files going to a folder of the test's own; this process adopts
    whatever the demo leaves running."""

    def __init__(self, harness, *arguments):
        self._harness = harness
        # Short, as in /tmp: the buses' socket paths must fit in 108 bytes.
        self.temp = tempfile.mkdtemp(prefix="kd-")
        self._monitors = [BusMonitor(harness.processes, bus, harness.folder)
                          for bus in (harness.screensaver.bus, harness.bluez.bus)]
        libc = ctypes.CDLL(None, use_errno=True)
        check(libc.prctl(PR_SET_CHILD_SUBREAPER, 1) == 0, "cannot adopt orphaned processes")
        self._before = running_children()
        environment = dict(harness.environment(), TMPDIR=self.temp)
        self.program = h.Program(harness.processes, [DEMO, "--korvane", harness.korvane, *arguments],
                                 harness.folder, harness.workdir, environment, log_name="demo")
        harness.programs.append(self.program)
        harness.program = self.program

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        self._harness.processes.stop(self.program.process)
        shutil.rmtree(self.temp, ignore_errors=True)
        return False

    @property
    def pid(self):
        return self.program.process.pid

    def wait_protecting(self):
        """The program's window shows protection on and the device's live values."""
        wait_for(lambda: self.program.has_ended() or self._harness.desktop.shown_window("Korvane"), START,
                 "the program's window", interval=0.1)
        check(not self.program.has_ended(), f"the demo ended: {self.program.lines()}")
        window = self._harness.find_window()
        window.wait_toggle(h.DANGER, START, "protection on from the start")
        window.wait_status(h.SUCCESS, s.SLOW, "the demo device's live values")
        return window

    def end(self, timeout, status):
        """Waits for the demo's end with `status`; checks it stopped all it
        started and removed its folder, and that nothing it started came near
        the user's buses. Returns its output."""
        try:
            self.program.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise h.Failure(f"the demo did not end within {timeout} s: {self.program.lines()}")
        # Taken at once: a process it left may end soon after it, as its standard output closes.
        leftovers = {pid: command_of(pid) for pid in running_children() - self._before}
        ended = self.program.wait_end(s.SLOW)
        lines = self.program.lines()
        check(ended == status, f"the demo ended with status {ended}, not {status}: {lines}")
        check(not leftovers, f"left running: {sorted(leftovers.values())}")
        check(os.listdir(self.temp) == [], f"left in the temporary folder: {os.listdir(self.temp)}")
        removed = [match.group(1) for match in map(REMOVED_LINE.fullmatch, lines) if match]
        check(len(removed) == 1 and removed[0].startswith(self.temp + os.sep),
              f"the demo did not say it removed its folder: {lines}")
        for monitor in self._monitors:
            check(not monitor.connections(),
                  f"connected to the user's {monitor.name} bus: {monitor.connections()}")
        with open(self._harness.screensaver.log) as log:
            calls = log.read().strip()
        check(not calls, f"the user's screensaver got calls: {calls}")
        return lines


def check_program_lines(lines, *expected):
    """Each of `expected` (a line's beginning) is in the program's log, in this order."""
    at = 0
    for start in expected:
        found = [i for i in range(at, len(lines)) if lines[i].startswith(start)]
        check(found, f"no line {start!r} after line {at} of the demo's output: {lines}")
        at = found[0] + 1


@s.scenario
def demo_runs_for_its_seconds(korvane):
    """--seconds 30: the window shows protection on with live values from the
    start, the tray icon docks in the X tray (the tray host watch's session
    bus is the demo's own, an XEmbed tray is still reachable), the walk away
    locks through the stand-in locker, confirmed, and after 30 s the demo
    stops the program as a signal does and ends with status 0."""
    with h.Harness(korvane, "demo_runs_for_its_seconds") as harness, Demo(harness, "--seconds", "30") as demo:
        demo.wait_protecting()
        wait_for(harness.desktop.docked_icon, s.SLOW, "the tray icon in the X tray", interval=0.1)
        lines = demo.end(30 + s.SLOW, 0)
        check_program_lines(lines, h.STARTUP_LINE, "[demo] Korvane Demo walks away.",
                            "[Core] Blokada natywna z powodu: Niski sygnał", s.LOCKED_LINE)
        check_program_lines(lines, "[Core] Blokada natywna z powodu: ", STAND_IN_LOCK,
                            "[demo] The stand-in locker unlocked the screen.")
        check_program_lines(lines, "[demo] 30 s are up.", SIGTERM_LINE, "[demo] Stopped ")
        check(not any(line.startswith("[ERROR]") for line in lines), f"errors in the demo: {lines}")


@s.scenario
def demo_ends_on_ctrl_c(korvane):
    """Ctrl-C while the program protects reaches the demo alone: it stops the
    program as a signal does, then the peers, and ends with 130 as an
    interrupted command."""
    with h.Harness(korvane, "demo_ends_on_ctrl_c") as harness, Demo(harness) as demo:
        demo.wait_protecting()
        press_ctrl_c(demo.pid)
        lines = demo.end(s.SLOW, 130)
        check_program_lines(lines, h.STARTUP_LINE, "[demo] Got SIGINT.", SIGTERM_LINE, "[demo] Stopped ")


@s.scenario
def demo_ends_with_the_program(korvane):
    """On a desktop without a tray: the user stops protection and closes the
    window, which ends the program; the demo ends with it, with its status."""
    with h.Harness(korvane, "demo_ends_with_the_program", tray=False) as harness, Demo(harness) as demo:
        window = demo.wait_protecting()
        window.toggle()
        window.wait_toggle(h.SUCCESS, s.SLOW, "protection off")
        harness.desktop.request_close(window.id)
        lines = demo.end(s.SLOW, 0)
        check_program_lines(lines, h.STARTUP_LINE, "[demo] The program ended with status 0.", "[demo] Stopped ")
        check(SIGTERM_LINE not in lines, "the demo stopped a program that was ending by itself")


if __name__ == "__main__":
    sys.exit(s.main(__doc__))
