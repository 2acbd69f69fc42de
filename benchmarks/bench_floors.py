#!/usr/bin/python3
"""The whole program against fair floors and a peer, all side by side on one
mocked BlueZ stream, several repetitions in one run.

The floors (benchmarks/bench_floor.cpp) follow the target by name with the
program's moving average the plainest way in Qt:
  (a) label    a 430 x 620 window with one QLabel set per report to a text like
               the status line, in Qt's default look;
  (b) styled   the same with the program's fonts and a dark style sheet;
  (c) bare     the agent and the average, no window (QCoreApplication);
  (c') widgets the same as a QApplication, the widget libraries loaded.
The peer (bench_peer.py) is what a user might run instead: a Python script on
bleak doing the same and printing each value.
The program runs three times at once: shown with the focus elsewhere, shown
and focused, and hidden to the tray (trayer hosts the icons), each protecting.

Every run starts all of them together under Xvfb on private buses (bluez5 and
gnome_screensaver mocks), each with its own settings folder, so each figure is
taken from all of them over the same reports:
- load: 200 other devices at 10 reports a second each and the target at 5 a
  second; CPU time of all each process's threads over the reports sent;
- RSS at the end of the load;
- target only: the target alone at 5 a second; CPU time over its reports;
- idle: context switches of every thread over a quiet while once protection
  is switched off again (the floors: their agent running), as wake-ups a second.
The stream's driver keeps at most 100 calls in flight and counts the calls the
mock answers with an error. Start to the first frame (a pixel of the toggle
button; of the styled floor's background) and its CPU are taken over further
starts, the program and the floors by turns.

Prints each figure as min / median / max over the repetitions and the ratio
of the program's median to its fair floor's with the goal, writes the samples
as JSON when asked, and exits 1 when a goal is missed.

With --load-runs it also runs the in-process load benchmark (bench_load) that
many times: lock latency under load, the dead loop's timing and memory growth
over 10^5 reports, as min / median / max over the runs.

  bench_floors.py --build build/default [--runs 3] [--load-runs 1] [--json out.json] [--before DIR]
"""
import argparse
import contextlib
import ctypes
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "acceptance"))
import harness as h  # noqa: E402

TARGET_ADDRESS = "AA:BB:CC:DD:EE:01"
TARGET_NAME = "Tag"
OTHER_DEVICES = 200
OTHER_RATE = 10.0
TARGET_RATE = 5.0

# Left of the toggle button's text, inside the button.
TOGGLE_PIXEL = (50, 522)
BG_DARK = "#0f172a"

# Where each window is placed, apart, on a screen wide enough for all of them.
SCREEN = (1920, 1400)
PLACES = {"shown": (0, 40), "focused": (440, 40), "label": (880, 40), "styled": (1320, 40),
          "before_shown": (0, 700)}

# name: (title, what it is)
PROGRAMS = {
    "shown": "the program, shown, focus elsewhere",
    "focused": "the program, shown and focused",
    "hidden": "the program, hidden to the tray",
    "label": "(a) a window with one QLabel",
    "styled": "(b) the same, the program's fonts and a dark style sheet",
    "bare": "(c) the agent and the average, no window",
    "widgets": "(c') the same with the widget libraries",
    "peer": "the bleak script, printing",
}
# The program as built elsewhere (--before), measured beside the others.
BEFORE = {"before_shown": "the program before, shown", "before_hidden": "the program before, hidden to the tray"}
KORVANE_STATES = ("shown", "focused", "hidden", "before_shown", "before_hidden")
FLOORS = ("label", "styled", "bare", "widgets")


def other_address(index):
    return f"10:00:00:00:{index // 256:02X}:{index % 256:02X}"


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_uint8))]


class Screen:
    """Reads single pixels and finds top-level windows by title, fast enough to
    poll every millisecond (one X connection, no helper processes)."""

    def __init__(self, display):
        self.xlib = h.x11_helper.load_xlib()
        x = self.xlib
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        # A window that goes away between two calls is no error here.
        self._ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(ctypes.cast(self._ignore_errors, ctypes.c_void_p))
        self.display = x.XOpenDisplay(display.encode())
        h.check(self.display, f"cannot open {display}")
        self.root = x.XDefaultRootWindow(self.display)

    def close(self):
        self.xlib.XCloseDisplay(self.display)

    def window_titled(self, title, known=()):
        """The newest top-level window titled `title`, other than the `known` ones."""
        x = self.xlib
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not x.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                            ctypes.byref(children), ctypes.byref(count)):
            return None
        found = None
        try:
            for index in range(count.value):
                name = ctypes.c_char_p()
                if x.XFetchName(self.display, children[index], ctypes.byref(name)) and name.value:
                    matches = name.value.decode(errors="replace") == title
                    x.XFree(name)
                    if matches and children[index] not in known:
                        found = children[index]
        finally:
            if children:
                x.XFree(children)
        return found

    def origin(self, window):
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.xlib.XTranslateCoordinates(self.display, window, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                        ctypes.byref(child))
        return x.value, y.value

    def pixel(self, x, y):
        all_planes = 0xFFFFFFFF
        z_pixmap = 2
        image = self.xlib.XGetImage(self.display, self.root, x, y, 1, 1, all_planes, z_pixmap)
        if not image:
            return None
        data = image.contents.data
        colour = (data[2], data[1], data[0])
        self.xlib.XFree(data)
        self.xlib.XFree(image)
        return colour


def cpu_seconds(pid):
    """Time on a CPU of all the process's threads, from the scheduler's own count."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                total += int(stat.read().split()[0])
    return total / 1e9


def context_switches(pid):
    """{thread id: (name, voluntary + nonvoluntary switches)}."""
    switches = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            values = {}
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    key, _, value = line.partition(":")
                    values[key] = value.strip()
            switches[task] = (values["Name"],
                              int(values["voluntary_ctxt_switches"]) + int(values["nonvoluntary_ctxt_switches"]))
    return switches


def resident_megabytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Bench:
    def __init__(self, arguments):
        self.arguments = arguments
        self.build = os.path.abspath(arguments.build)
        korvane = os.path.join(self.build, "src", "korvane")
        self.binaries = {state: korvane for state in ("shown", "focused", "hidden")}
        for floor, suffix in (("label", "_label"), ("styled", "_styled"), ("bare", ""), ("widgets", "_widgets")):
            self.binaries[floor] = os.path.join(self.build, "benchmarks", f"bench_floor{suffix}")
        self.programs = list(PROGRAMS)
        if arguments.before:
            before = os.path.join(os.path.abspath(arguments.before), "src", "korvane")
            self.binaries.update(before_shown=before, before_hidden=before)
            self.programs += list(BEFORE)
        self.stream = os.path.join(self.build, "benchmarks", "bench_stream")
        self.samples = {program: {} for program in self.programs}
        # {program: [{thread: wake-ups a second}]}
        self.idle_threads = {}

    def note(self, program, figure, value):
        self.samples[program].setdefault(figure, []).append(value)

    def run(self):
        with h.Harness(self.binaries["shown"], name="bench", screen=SCREEN) as harness:
            self.harness = harness
            for index in range(OTHER_DEVICES):
                harness.bluez.add_device(other_address(index), f"Beacon-{index:03d}", 0)
            harness.bluez.add_device(TARGET_ADDRESS, TARGET_NAME, 0)
            # The bluez5 mock types these two as arrays of dictionaries, which
            # bleak rejects; BlueZ sends dictionaries.
            for address in [other_address(index) for index in range(OTHER_DEVICES)] + [TARGET_ADDRESS]:
                for name, signature in (("ManufacturerData", "qv"), ("ServiceData", "sv")):
                    harness.bluez.bus.call(h.BLUEZ, h.Bluez.device_path("hci0", address),
                                           "org.freedesktop.DBus.Properties", "Set", "org.bluez.Device1", name,
                                           dbus.Dictionary({}, signature=signature))
            self.screen = Screen(harness.desktop.display)
            try:
                # Start-up alone is cheap to repeat and the noisiest figure.
                for repetition in range(self.arguments.starts):
                    for program in ("shown", "styled") + (("before_shown",) if self.arguments.before else ()):
                        self.measure_start(program)
                for repetition in range(self.arguments.runs):
                    print(f"run {repetition + 1}/{self.arguments.runs}", file=sys.stderr, flush=True)
                    self.measure_side_by_side()
            finally:
                self.screen.close()

    def start(self, program, arguments=()):
        harness = self.harness
        workdir = tempfile.mkdtemp(prefix=f"{program}-", dir=harness.folder)
        runtime = os.path.join(workdir, "runtime")
        os.mkdir(runtime, 0o700)
        with open(os.path.join(workdir, "config.json"), "w") as out:
            json.dump({"target": TARGET_NAME, "threshold": -70, "timeout": 3}, out)
        environment = harness.environment()
        environment["XDG_RUNTIME_DIR"] = runtime
        command = ([sys.executable, os.path.join(HERE, "bench_peer.py"), TARGET_NAME] if program == "peer"
                   else [self.binaries[program], *arguments])
        started = time.monotonic()
        process = harness.processes.start(command, cwd=workdir, env=environment, stdin=subprocess.PIPE,
                                          stdout=open(os.path.join(workdir, "stdout.log"), "w"),
                                          stderr=open(os.path.join(workdir, "stderr.log"), "w"))
        process.workdir = workdir
        return process, started

    def wait_drawn(self, title, colour, started, process, known=()):
        """Seconds from `started` until the toggle pixel of the window titled
        `title` shows `colour`, and the window; `known` windows are others'."""
        wanted = h.hex_colour(colour)
        deadline = started + 20
        window = None
        while time.monotonic() < deadline:
            h.check(process.poll() is None, f"{title} ended at start")
            if window is None:
                window = self.screen.window_titled(title, known)
            if window is not None:
                x, y = self.screen.origin(window)
                if self.screen.pixel(x + TOGGLE_PIXEL[0], y + TOGGLE_PIXEL[1]) == wanted:
                    took = time.monotonic() - started
                    self.start_cpu_ms = cpu_seconds(process.pid) * 1000
                    return took, window
            time.sleep(0.0005)
        raise h.Failure(f"{title} was not drawn within 20 s")

    def measure_start(self, program):
        process, started = self.start(program)
        try:
            title, colour = ("Floor", BG_DARK) if program == "styled" else ("Korvane", h.SUCCESS)
            took, _ = self.wait_drawn(title, colour, started, process)
            self.note(program, "start_ms", took * 1000)
            self.note(program, "start_cpu_ms", self.start_cpu_ms)
        finally:
            self.harness.processes.stop(process)

    def place(self, window, place):
        self.harness.desktop.run("xdotool", "windowmove", "--sync", str(window), str(place[0]), str(place[1]))
        h.wait_for(lambda: self.screen.origin(window) == place, 5, "the window to move")

    def toggle_pixel(self, place):
        return self.screen.pixel(place[0] + TOGGLE_PIXEL[0], place[1] + TOGGLE_PIXEL[1])

    def click_toggle(self, place, colour, what):
        desktop = self.harness.desktop
        desktop.click(place[0] + h.TOGGLE_BUTTON[0], place[1] + h.TOGGLE_BUTTON[1])
        desktop.move_away()
        h.wait_for(lambda: self.toggle_pixel(place) == h.hex_colour(colour), 10, what, interval=0.05)

    def start_korvane(self, state, known):
        """Starts the program, shown apart from the others (the focused one
        with the focus, started by a click as a user does) or hidden to the
        tray, protecting; returns the process and where its window is."""
        protect_at_start = state != "focused"
        process, started = self.start(state, ["--protect"] if protect_at_start else [])
        # One window at a time: they all start at the same place.
        _, window = self.wait_drawn("Korvane", h.DANGER if protect_at_start else h.SUCCESS, started, process, known)
        place = PLACES.get(state, (0, 40))
        self.place(window, place)
        if state == "focused":
            self.harness.desktop.run("xdotool", "windowfocus", "--sync", str(window))
            self.click_toggle(place, h.DANGER, "protection to start")
        if state.endswith("hidden"):
            # What the window manager's close button does; the tray is set up after the first frame.
            h.wait_for(lambda: self.harness.desktop.request_close(window) or not self.harness.desktop.is_viewable(window),
                       10, "the window to hide to the tray", interval=0.2)
        return process, place, window

    def stream_reports(self, seconds, others, target_rate):
        out = subprocess.run([self.stream, str(seconds), str(others), str(OTHER_RATE), str(target_rate)],
                             env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.harness.bluez.bus.address),
                             capture_output=True, text=True, timeout=seconds + 60, check=True).stdout.split()
        values = dict(zip(out[0::2], out[1::2]))
        return int(values["others"]), int(values["targets"]), int(values["errors"])

    def measure_idle(self, processes, figure):
        time.sleep(self.arguments.settle)
        before = {program: context_switches(process.pid) for program, process in processes.items()}
        time.sleep(self.arguments.idle)
        for program, process in processes.items():
            per_thread = {}
            for task, (name, count) in context_switches(process.pid).items():
                per_thread[f"{name}[{task}]"] = (count - before[program].get(task, (name, 0))[1]) / self.arguments.idle
            self.note(program, figure, sum(per_thread.values()))
            self.idle_threads.setdefault(figure, {}).setdefault(program, []).append(per_thread)

    def cpu_over(self, processes, stream):
        """CPU seconds each process used while `stream` ran, and what it returned."""
        before = {program: cpu_seconds(process.pid) for program, process in processes.items()}
        result = stream()
        return {program: cpu_seconds(process.pid) - before[program] for program, process in processes.items()}, result

    def measure_side_by_side(self):
        processes = {}
        places = {}
        windows = {}
        try:
            for program in self.programs:
                if program in KORVANE_STATES:
                    processes[program], places[program], windows[program] = self.start_korvane(program, set(windows.values()))
                    continue
                processes[program], started = self.start(program)
                if program in ("label", "styled"):
                    colour = BG_DARK if program == "styled" else None
                    window = h.wait_for(lambda: self.screen.window_titled("Floor"), 20, f"the {program} window")
                    # The next floor's window is found by its title once this one is apart.
                    self.place(window, PLACES[program])
                    if colour:
                        h.wait_for(lambda: self.toggle_pixel(PLACES[program]) == h.hex_colour(colour), 20,
                                   "the styled floor to draw")
                    self.harness.desktop.run("xdotool", "set_window", "--name", f"Floor {program}", str(window))
            # The focused program keeps the focus while the others run.
            self.harness.desktop.move_away()
            time.sleep(self.arguments.settle)

            started = time.monotonic()
            cpu, (others, targets, errors) = self.cpu_over(
                processes, lambda: self.stream_reports(self.arguments.load, OTHER_DEVICES, TARGET_RATE))
            self.note("shown", "stream_rate", (others + targets) / (time.monotonic() - started))
            self.note("shown", "stream_errors", errors)
            for program, seconds in cpu.items():
                self.note(program, "cpu_load_us", seconds / (others + targets) * 1e6)
                self.note(program, "rss_mb", resident_megabytes(processes[program].pid))
            time.sleep(self.arguments.settle)
            cpu, (_, targets, errors) = self.cpu_over(
                processes, lambda: self.stream_reports(self.arguments.target_only, 0, TARGET_RATE))
            self.note("shown", "stream_errors", errors)
            for program, seconds in cpu.items():
                self.note(program, "cpu_target_us", seconds / targets * 1e6)

            # Switched off again, nothing may keep ticking; the focused one last, with the focus back.
            for state in ("shown", "before_shown", "focused"):
                if state in places:
                    if state == "focused":
                        self.harness.desktop.run("xdotool", "windowfocus", "--sync", str(windows[state]))
                    self.click_toggle(places[state], h.SUCCESS, f"{state}: protection to stop")
            idle = {program: processes[program] for program in processes if not program.endswith("hidden")}
            self.measure_idle(idle, "wakeups_after")
            self.check_heard(processes, targets)
        finally:
            for process in processes.values():
                self.harness.processes.stop(process)

    def check_heard(self, processes, least):
        """Every floor and the peer heard at least the target-only stream's reports."""
        for program, process in processes.items():
            if program in KORVANE_STATES:
                continue
            process.stdin.write(b"counts\n")
            process.stdin.flush()
            answer_file = os.path.join(process.workdir, "stderr.log" if program == "peer" else "stdout.log")

            def answer():
                lines = [line for line in open(answer_file).read().splitlines() if "target" in line]
                return lines[-1] if lines else None
            line = h.wait_for(answer, 10, f"{program}'s counts")
            heard = int(line.split()[line.split().index("target") + 1])
            h.check(heard >= least, f"{program} heard {heard} of the target's reports, fewer than {least}: {line}")
            self.note(program, "target_heard", heard)

    # (figure, title, unit, [(program, floor, goal)])
    FIGURES = (
        ("cpu_load_us", "CPU per report, 200 others at 10/s + target at 5/s", "µs",
         [("shown", "bare", 1.1), ("focused", "bare", None), ("hidden", "bare", None)]),
        ("cpu_target_us", "CPU per report, target only at 5/s", "µs",
         [("shown", "styled", 0.6), ("focused", "styled", None), ("shown", "label", None),
          ("hidden", "bare", 1.15), ("hidden", "widgets", None), ("hidden", "peer", 1.0), ("shown", "peer", None)]),
        ("rss_mb", "RSS while protecting", "MB",
         [("shown", "styled", 1.1), ("focused", "styled", None), ("hidden", "widgets", 1.25)]),
        ("start_ms", "start to the first frame (Xvfb)", "ms", [("shown", "styled", 1.1)]),
        ("start_cpu_ms", "CPU time until the first frame", "ms", [("shown", "styled", None)]),
        ("wakeups_after", "wake-ups per second, idle after protection on -> off (floors: idle)", "/s",
         [("focused", None, 0.0), ("shown", None, 0.0)]),
        ("stream_rate", "reports a second the loaded stream reached (schedule 2005)", "/s", []),
        ("stream_errors", "calls the mock answered with an error, per stream", "", [("shown", None, 0.0)]),
    )

    def report(self):
        result = {}
        all_met = True
        print(f"== the program against fair floors and the peer ({self.arguments.runs} runs side by side, "
              f"{self.arguments.starts} starts by turns; min / median / max)")
        for key, title, unit, comparisons in self.FIGURES:
            print(f"  {title}:")
            medians = {}
            for program in self.programs:
                values = self.samples[program].get(key)
                if not values:
                    continue
                medians[program] = statistics.median(values)
                name = "program" if key.startswith("start") and program == "shown" else program
                print(f"    {name:13s} {min(values):9.2f} / {medians[program]:9.2f} / {max(values):9.2f} {unit}"
                      f"   {PROGRAMS.get(program, BEFORE.get(program, ''))}")
                result.setdefault(key, {})[program] = values
            for program, floor, goal in comparisons:
                if program not in medians:
                    continue
                if floor is None:
                    met = medians[program] <= goal + 0.5
                    all_met = all_met and met
                    print(f"    ratio -- {program}: {medians[program]:.2f} (goal {goal:g}: {'met' if met else 'MISSED'})")
                    continue
                if not medians.get(floor):
                    continue
                ratio = medians[program] / medians[floor]
                values = self.samples[program][key]
                spread = f"[{min(values) / medians[floor]:.2f}-{max(values) / medians[floor]:.2f}]"
                line = f"    ratio {program} / {floor}: {ratio:.2f} {spread}"
                if goal is not None:
                    met = ratio <= goal
                    all_met = all_met and met
                    line += f" (goal <= {goal}: {'met' if met else 'MISSED'})"
                print(line)
            for program, earlier in (("shown", "before_shown"), ("hidden", "before_hidden")):
                if program in medians and medians.get(earlier):
                    print(f"    ratio {program} / {earlier}: {medians[program] / medians[earlier]:.2f}")
        for figure, runs_by_program in self.idle_threads.items():
            print(f"  {figure.replace('_', ' ')} a second by thread (median over runs):")
            for program, runs in runs_by_program.items():
                names = {}
                for run in runs:
                    for thread, wakeups in run.items():
                        names.setdefault(thread.split("[")[0], []).append(wakeups)
                shown = ", ".join(f"{name} {statistics.median(values):.1f}" for name, values in sorted(names.items()))
                print(f"    {program:13s} {shown}")
        result["idle_threads"] = self.idle_threads
        sys.stdout.flush()
        return result, all_met


def run_load_benchmark(build, runs):
    """Runs the in-process load benchmark `runs` times (its own output goes
    through) and returns {figure: [values]} and whether every run met its targets."""
    figures = {}
    all_met = True
    drives = {"real BLE layer": "mock", "scanner handler": "direct"}
    for run in range(runs):
        print(f"load benchmark run {run + 1}/{runs}", file=sys.stderr, flush=True)
        result = subprocess.run([os.path.join(build, "benchmarks", "bench_load")], capture_output=True, text=True,
                                env=dict(os.environ, QT_QPA_PLATFORM="offscreen"), timeout=600)
        all_met = all_met and result.returncode == 0
        drive = None
        for line in result.stdout.splitlines():
            if line.startswith("== "):
                drive = next((name for prefix, name in drives.items() if line[3:].startswith(prefix)),
                             "dead" if "dead loop" in line else None)
            match = re.search(r"p99 ([\d.]+) ms", line)
            if match and drive:
                figures.setdefault(f"lock_p99_{drive}", []).append(float(match.group(1)))
            match = re.search(r"growth once warm (-?[\d.]+) MB", line)
            if match and drive:
                figures.setdefault(f"growth_{drive}", []).append(float(match.group(1)))
            match = re.search(r"min ([\d.]+) s, median ([\d.]+) s, max ([\d.]+) s", line)
            if match and drive == "dead":
                figures.setdefault("dead_loop", []).extend(float(value) for value in match.groups())
        if result.returncode != 0:
            print(result.stdout, result.stderr[-2000:], sep="\n")
    return figures, all_met


def report_load(figures, runs):
    print(f"== load benchmark, in process ({runs} runs; min / median / max)")
    rows = (("lock_p99_mock", "lock latency p99 under load, mocked BlueZ", "ms"),
            ("lock_p99_direct", "lock latency p99 under load, straight to the scanner", "ms"),
            ("dead_loop", "dead loop: lock after the target's last report", "s"),
            ("growth_mock", "RSS growth over 10^5 reports, mocked BlueZ", "MB"),
            ("growth_direct", "RSS growth over 10^5 reports, straight to the scanner", "MB"))
    for key, title, unit in rows:
        values = figures.get(key)
        if values:
            print(f"  {title}: {min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f} {unit}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--runs", type=int, default=3, help="repetitions of the side-by-side run")
    parser.add_argument("--starts", type=int, default=10, help="starts of the program and the styled floor, "
                        "to the first frame only")
    parser.add_argument("--idle", type=float, default=5.0, help="seconds of the idle count")
    parser.add_argument("--load", type=float, default=10.0, help="seconds of the loaded stream")
    parser.add_argument("--target-only", type=float, default=10.0, help="seconds of the target alone")
    parser.add_argument("--settle", type=float, default=1.0, help="seconds before a count begins")
    parser.add_argument("--json", help="also write the samples here")
    parser.add_argument("--load-runs", type=int, default=0, help="runs of the in-process load benchmark "
                        "(lock latency, dead loop, memory growth); none when not given")
    parser.add_argument("--before", help="a build folder of the program before a change, measured beside the "
                        "others, shown and hidden")
    arguments = parser.parse_args()
    h.stop_on_sigterm()
    bench = Bench(arguments)
    bench.run()
    result, all_met = bench.report()
    if arguments.load_runs > 0:
        load_figures, load_met = run_load_benchmark(os.path.abspath(arguments.build), arguments.load_runs)
        report_load(load_figures, arguments.load_runs)
        result["load"] = load_figures
        all_met = all_met and load_met
    if arguments.json:
        with open(arguments.json, "w") as out:
            json.dump(result, out, indent=1)
    sys.exit(0 if all_met else 1)


if __name__ == "__main__":
    main()
