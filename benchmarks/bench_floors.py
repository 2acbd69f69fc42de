#!/usr/bin/python3
"""The whole program against its floors, side by side on one mocked BlueZ
stream, several repetitions in one run.

The floors: bench_floor, a bare Qt program with one continuous low-energy
discovery agent that counts what it hears, and bench_floor_window, the same
with an empty 430 x 620 window. Every program runs under Xvfb with trayer as
the tray host, on private buses (bluez5 and gnome_screensaver mocks), one at
a time, in turns (korvane, floor, floor with window, and again), each through:

- start to the window drawn: from starting the process until a pixel of the
  toggle button (the floor: of its window) shows its colour, and the CPU
  time the process used until then; also measured over further starts that
  stop there;
- idle: context switches of every thread over a quiet while, protection off
  (the floors: their agent running, nothing advertising), as wake-ups a second;
- load: protection on, 200 other devices at 10 reports a second each and the
  target at 5 a second; CPU time of all its threads over the reports sent;
- RSS at the end of the load, while protecting;
- target only: the target alone at 5 a second; CPU time over its reports;
- idle again (korvane only): the same count after protection is switched off.

Prints each figure as min / median / max over the repetitions and the ratio
of the medians to each floor's with the goal, writes the samples as JSON when
asked, and exits 1 when a goal is missed.

With --load-runs it also runs the in-process load benchmark (bench_load) that
many times: lock latency under load, the dead loop's timing and memory growth
over 10^5 reports, as min / median / max over the runs.

  bench_floors.py --build build/default [--runs 3] [--load-runs 1] [--json out.json]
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

PROGRAMS = ("korvane", "floor", "floor_window")
# The program as built elsewhere (--before), measured in the same turns.
BEFORE = "korvane_before"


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

    def window_titled(self, title):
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
                    if matches:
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
        self.binaries = {
            "korvane": os.path.join(self.build, "src", "korvane"),
            "floor": os.path.join(self.build, "benchmarks", "bench_floor"),
            "floor_window": os.path.join(self.build, "benchmarks", "bench_floor_window"),
        }
        self.programs = list(arguments.programs)
        if arguments.before:
            self.binaries[BEFORE] = os.path.join(os.path.abspath(arguments.before), "src", "korvane")
            self.programs.append(BEFORE)
        self.stream = os.path.join(self.build, "benchmarks", "bench_stream")
        self.samples = {program: {} for program in PROGRAMS + (BEFORE,)}
        # {figure: {program: [{thread: wake-ups a second}]}}
        self.idle_threads = {}

    def note(self, program, figure, value):
        self.samples[program].setdefault(figure, []).append(value)

    def run(self):
        with h.Harness(self.binaries["korvane"], name="bench") as harness:
            self.harness = harness
            for index in range(OTHER_DEVICES):
                harness.bluez.add_device(other_address(index), f"Beacon-{index:03d}", 0)
            harness.bluez.add_device(TARGET_ADDRESS, TARGET_NAME, 0)
            self.screen = Screen(harness.desktop.display)
            try:
                # Start-up alone is cheap to repeat and the noisiest figure.
                for repetition in range(self.arguments.starts):
                    for program in ("korvane", "floor_window", BEFORE):
                        if program in self.programs:
                            self.measure_start(program)
                for repetition in range(self.arguments.runs):
                    for program in self.programs:
                        print(f"run {repetition + 1}/{self.arguments.runs}: {program}", file=sys.stderr, flush=True)
                        self.measure(program)
            finally:
                self.screen.close()

    def start(self, program):
        harness = self.harness
        workdir = tempfile.mkdtemp(prefix=f"{program}-", dir=harness.folder)
        self.workdir = workdir
        runtime = os.path.join(workdir, "runtime")
        os.mkdir(runtime, 0o700)
        with open(os.path.join(workdir, "config.json"), "w") as out:
            json.dump({"target": TARGET_NAME, "threshold": -70, "timeout": 3}, out)
        environment = harness.environment()
        environment["XDG_RUNTIME_DIR"] = runtime
        log = open(os.path.join(workdir, "stdout.log"), "w")
        started = time.monotonic()
        process = harness.processes.start([self.binaries[program]], cwd=workdir, env=environment,
                                          stdin=subprocess.PIPE, stdout=log,
                                          stderr=open(os.path.join(workdir, "stderr.log"), "w"))
        return process, started

    def wait_drawn(self, title, colour, started, process):
        """Seconds from `started` until the window's toggle pixel shows `colour`, and its origin."""
        wanted = h.hex_colour(colour)
        deadline = started + 20
        window = None
        while time.monotonic() < deadline:
            h.check(process.poll() is None, f"{title} ended at start")
            if window is None:
                window = self.screen.window_titled(title)
            if window is not None:
                x, y = self.screen.origin(window)
                if self.screen.pixel(x + TOGGLE_PIXEL[0], y + TOGGLE_PIXEL[1]) == wanted:
                    took = time.monotonic() - started
                    self.start_cpu_ms = cpu_seconds(process.pid) * 1000
                    return took, (x, y)
            time.sleep(0.0005)
        raise h.Failure(f"{title} was not drawn within 20 s")

    def stream_reports(self, seconds, others, target_rate):
        out = subprocess.run([self.stream, str(seconds), str(others), str(OTHER_RATE), str(target_rate)],
                             env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.harness.bluez.bus.address),
                             capture_output=True, text=True, timeout=seconds + 60, check=True).stdout.split()
        values = dict(zip(out[0::2], out[1::2]))
        return int(values["others"]), int(values["targets"])

    def measure_idle(self, program, pid, figure="wakeups"):
        time.sleep(self.arguments.settle)
        before = context_switches(pid)
        time.sleep(self.arguments.idle)
        after = context_switches(pid)
        per_thread = {}
        for task, (name, count) in after.items():
            wakeups = (count - before.get(task, (name, 0))[1]) / self.arguments.idle
            per_thread[f"{name}[{task}]"] = wakeups
        self.note(program, figure, sum(per_thread.values()))
        self.idle_threads.setdefault(figure, {}).setdefault(program, []).append(per_thread)

    def measure_stream(self, program, pid):
        cpu = cpu_seconds(pid)
        started = time.monotonic()
        others, targets = self.stream_reports(self.arguments.load, OTHER_DEVICES, TARGET_RATE)
        self.note(program, "stream_rate", (others + targets) / (time.monotonic() - started))
        self.note(program, "cpu_load_us", (cpu_seconds(pid) - cpu) / (others + targets) * 1e6)
        self.note(program, "rss_mb", resident_megabytes(pid))
        cpu = cpu_seconds(pid)
        _, targets = self.stream_reports(self.arguments.target_only, 0, TARGET_RATE)
        self.note(program, "cpu_target_us", (cpu_seconds(pid) - cpu) / targets * 1e6)

    def measure_start(self, program):
        process, started = self.start(program)
        try:
            title, colour = ("Floor", BG_DARK) if program == "floor_window" else ("Korvane", h.SUCCESS)
            took, _ = self.wait_drawn(title, colour, started, process)
            self.note(program, "start_ms", took * 1000)
            self.note(program, "start_cpu_ms", self.start_cpu_ms)
        finally:
            self.harness.processes.stop(process)

    def measure(self, program):
        process, started = self.start(program)
        try:
            if program in ("korvane", BEFORE):
                took, origin = self.wait_drawn("Korvane", h.SUCCESS, started, process)
                self.note(program, "start_ms", took * 1000)
                self.note(program, "start_cpu_ms", self.start_cpu_ms)
                self.measure_idle(program, process.pid)
                desktop = self.harness.desktop
                desktop.click(origin[0] + h.TOGGLE_BUTTON[0], origin[1] + h.TOGGLE_BUTTON[1])
                desktop.move_away()
                h.wait_for(lambda: self.screen.pixel(origin[0] + TOGGLE_PIXEL[0], origin[1] + TOGGLE_PIXEL[1])
                           == h.hex_colour(h.DANGER), 10, "protection to start", interval=0.05)
                time.sleep(self.arguments.settle)
            elif program == "floor_window":
                took, _ = self.wait_drawn("Floor", BG_DARK, started, process)
                self.note(program, "start_ms", took * 1000)
                self.note(program, "start_cpu_ms", self.start_cpu_ms)
                self.measure_idle(program, process.pid)
            else:
                self.measure_idle(program, process.pid)
            self.measure_stream(program, process.pid)
            if program in ("korvane", BEFORE):
                # Switched off again, nothing may keep ticking.
                self.harness.desktop.click(origin[0] + h.TOGGLE_BUTTON[0], origin[1] + h.TOGGLE_BUTTON[1])
                self.harness.desktop.move_away()
                h.wait_for(lambda: self.screen.pixel(origin[0] + TOGGLE_PIXEL[0], origin[1] + TOGGLE_PIXEL[1])
                           == h.hex_colour(h.SUCCESS), 10, "protection to stop", interval=0.05)
                self.measure_idle(program, process.pid, "wakeups_after")
            if program in ("floor", "floor_window"):
                # The floor heard the stream: it answers with its counts.
                process.stdin.write(b"counts\n")
                process.stdin.flush()
                log = os.path.join(self.workdir, "stdout.log")
                answer = h.wait_for(lambda: open(log).read().strip(), 5, f"{program}'s counts")
                updated = int(answer.split()[3])
                h.check(updated > 0, f"{program} heard no report: {answer}")
        finally:
            self.harness.processes.stop(process)

    def report(self):
        figures = (
            ("cpu_load_us", "CPU per report, 200 others at 10/s + target at 5/s", "µs", "floor", 1.2),
            ("cpu_target_us", "CPU per report, only the target at 5/s", "µs", "floor", 1.5),
            ("rss_mb", "RSS while protecting", "MB", "floor_window", 1.2),
            ("start_ms", "start to the window drawn (Xvfb)", "ms", "floor_window", 1.5),
            ("start_cpu_ms", "CPU time until the window is drawn (the start's least noisy part)", "ms", None, None),
            ("wakeups", "wake-ups per second, protection off, idle", "/s", None, None),
            ("wakeups_after", "wake-ups per second, idle again after protection was on", "/s", None, None),
            ("stream_rate", "reports a second the loaded stream reached (schedule 2005)", "/s", None, None),
        )
        result = {}
        all_met = True
        print(f"== whole program against its floors ({self.arguments.runs} runs each; min / median / max)")
        for key, title, unit, goal_floor, goal in figures:
            print(f"  {title}:")
            medians = {}
            for program in PROGRAMS + (BEFORE,):
                values = self.samples[program].get(key)
                if not values:
                    continue
                medians[program] = statistics.median(values)
                print(f"    {program:13s} {min(values):9.2f} / {medians[program]:9.2f} / {max(values):9.2f} {unit}")
                result.setdefault(key, {})[program] = values
            ratios = []
            for floor in () if key == "stream_rate" else ("floor", "floor_window"):
                if floor in medians and medians[floor] > 0 and "korvane" in medians:
                    ratio = medians["korvane"] / medians[floor]
                    ratios.append(f"{ratio:.2f}x {floor}")
                    if floor == goal_floor:
                        verdict = "met" if ratio <= goal else "MISSED"
                        all_met = all_met and ratio <= goal
                        ratios[-1] += f" (goal <= {goal}x: {verdict})"
            if key in ("wakeups", "wakeups_after") and "korvane" in medians:
                verdict = "met" if medians["korvane"] <= 1.0 else "MISSED"
                all_met = all_met and medians["korvane"] <= 1.0
                ratios.append(f"goal <= 1/s: {verdict}")
            if BEFORE in medians and medians[BEFORE] > 0 and "korvane" in medians:
                ratios.append(f"{medians['korvane'] / medians[BEFORE]:.2f}x before")
            if ratios:
                print("    ratio " + ", ".join(ratios))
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
    parser.add_argument("--runs", type=int, default=3, help="repetitions of each program")
    parser.add_argument("--starts", type=int, default=10, help="further starts of each windowed program, "
                        "to the window drawn only")
    parser.add_argument("--idle", type=float, default=5.0, help="seconds of the idle count")
    parser.add_argument("--load", type=float, default=10.0, help="seconds of the loaded stream")
    parser.add_argument("--target-only", type=float, default=10.0, help="seconds of the target alone")
    parser.add_argument("--settle", type=float, default=1.0, help="seconds before a count begins")
    parser.add_argument("--json", help="also write the samples here")
    parser.add_argument("--load-runs", type=int, default=0, help="runs of the in-process load benchmark "
                        "(lock latency, dead loop, memory growth); none when not given")
    parser.add_argument("--before", help="a build folder of the program before a change, measured in the same "
                        "turns as korvane_before")
    parser.add_argument("--programs", nargs="+", choices=PROGRAMS, default=list(PROGRAMS),
                        help="which programs to run (all three when not given)")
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
