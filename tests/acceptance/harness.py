#!/usr/bin/python3
"""The whole program as a user meets it, with every peer it talks to real or
mocked on private buses:

- a private system bus with python-dbusmock's bluez5 template: adapters,
  devices, and advertisements as RSSI changes sent on a schedule;
- a private session bus with dbusmock's gnome_screensaver template, so every
  lock the program requests arrives as a Lock call, timed by the mock;
- Xvfb with trayer as the tray host, no window manager;
- a temporary folder holding the working directory (with a seeded or absent
  config.json) and a private XDG_RUNTIME_DIR;
- the korvane binary started there, its standard output taken line by line
  with the time each line arrived.

Widgets are reached the way a user reaches them: xdotool clicks at their
places in the window, typing into the combo box, the tray icon's menu.

Every process the harness starts, it stops, also when a scenario fails; a
failed scenario leaves its folder (program log, bus logs, screenshot) behind
and prints where it is.

By hand, for debugging:
  harness.py --korvane build/accept/src/korvane [--keep] [--config '{"target": ...}'] [--no-adapter]
starts everything with an adapter and one device ("Opaska", AA:BB:CC:DD:EE:01,
last heard at -55), prints the folder, the display and the bus addresses, and
waits for Ctrl-C; --keep keeps the folder afterwards. KORVANE_ACCEPT_KEEP=1
keeps the folder of a scenario that passed.
"""
import argparse
import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import dbus

import x11_helper

HERE = os.path.dirname(os.path.abspath(__file__))

# The tray menu's items, top to bottom, all of one height.
TRAY_ITEMS = ("Pokaż panel", "Zatrzymaj ochronę", "Zablokuj teraz", "Wstrzymaj na 15 minut", "Wstrzymaj na godzinę",
              "Wznów ochronę", "Wykres sygnału", "Pokaż dziennik", "O programie", "Wyjdź")
STARTUP_LINE = "-> System włączony. Konfiguracja poprzez aplikacje okienkową."

# Colours of the window's theme.
CARD_BORDER = "#334155"
ACCENT = "#3b82f6"
SUCCESS = "#22c55e"
SUCCESS_HOVER = "#16a34a"
DANGER = "#ef4444"
DANGER_HOVER = "#dc2626"
WARNING = "#f59e0b"
TEXT_PRIMARY = "#f1f5f9"
TEXT_SECONDARY = "#94a3b8"

# Places in the 430 x 620 main window (x, y from its top-left corner), taken
# once from a screenshot of the fixed layout.
WINDOW_SIZE = (430, 620)
COMBO_EDIT = (120, 114)           # the combo box's text field
COMBO_ARROW = (243, 114)          # its drop-down arrow
SCAN_BUTTON = (346, 114)
SCAN_AREA = (296, 102, 100, 24)
SLIDER_CANVAS = (40, 212)         # top-left corner of the distance slider's drawing area
SLIDER_TRACK_Y = SLIDER_CANVAS[1] + 26
CALIBRATE_BUTTON = (215, 290)
CALIBRATE_STATUS = (20, 306, 390, 20)   # x, y, width, height
DELAY_SLIDER = (60, 409, 310)           # groove's left end x, centre y, width
DELAY_KNOB_WIDTH = 18
STATUS_TEXT = (24, 442, 382, 36)        # the status card's text line
TOGGLE_BUTTON = (215, 522)
TOGGLE_AREA = (30, 502, 370, 40)
SAVE_WARNING = (30, 552, 370, 18)       # the line under the toggle: the settings were not saved
SHARED_NAME = (190, 66, 220, 20)        # beside the device title: several devices have the name
LOGIN_CHECKBOX = (215, 579)             # the login checkbox's text
LOGIN_INDICATOR = (100, 570, 18, 18)    # its box
IDLE_CHECKBOX = (300, 347)              # the idle option's text, beside the delay title
FOLLOW_CHECKBOX = (150, 141)            # "Śledź tylko to sparowane urządzenie", under the device field
AWAY_FROM_WINDOW = (1000, 740)          # where the pointer rests between actions


def slider_x_for(threshold):
    """The x in the distance slider's drawing area where a click sets `threshold`."""
    return 50 + (-40 - threshold) / 50 * 265


def desktop_exec_arguments(path):
    """The Exec key of a desktop entry split into arguments as a launcher does
    (the freedesktop desktop entry rules): the string value's escapes first, then
    double quotes group and inside them a backslash escapes ", `, $ and \\;
    %% is a percent sign. A reserved character outside quotes fails."""
    with open(path, encoding="utf-8") as entry:
        lines = [line.rstrip("\n") for line in entry]
    values = [line[len("Exec="):] for line in lines if line.startswith("Exec=")]
    check(len(values) == 1, f"{path} has {len(values)} Exec keys")
    value = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)),
                   values[0])
    arguments, current, in_argument, i = [], "", False, 0
    while i < len(value):
        c = value[i]
        if c == " ":
            if in_argument:
                arguments.append(current)
            current, in_argument = "", False
        elif c == '"':
            in_argument = True
            i += 1
            while value[i] != '"':
                if value[i] == "\\":
                    i += 1
                    check(value[i] in '"`$\\', f"Exec escapes {value[i]!r} inside quotes")
                elif value[i] == "%":
                    i += 1
                    check(value[i] == "%", "a field code in Exec")
                current += value[i]
                i += 1
        elif c == "%":
            i += 1
            check(value[i] == "%", "a field code in Exec")
            current, in_argument = current + "%", True
        else:
            check(c not in " \t\n\"'\\><~|&;$*?#()`", f"Exec has {c!r} outside quotes: {value}")
            current, in_argument = current + c, True
        i += 1
    if in_argument:
        arguments.append(current)
    return arguments


class Failure(Exception):
    """A scenario's assertion that did not hold."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, timeout, what, interval=0.02):
    """Polls `predicate` until it returns something true, which is returned;
    fails with `what` when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def hex_colour(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


# Signals a child starts with at their default action, unless it is asked
# to start with some of them ignored, as nohup or a shell's background job does.
CHILD_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def _start_child(ignored_signals):
    def prepare():
        # The child gets SIGTERM when the harness dies, however it dies.
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_pdeathsig = 1
        libc.prctl(pr_set_pdeathsig, signal.SIGTERM)
        for number in CHILD_SIGNALS:
            signal.signal(number, signal.SIG_IGN if number in ignored_signals else signal.SIG_DFL)
    return prepare


class Processes:
    """Every process started, stopped in reverse order of starting."""

    def __init__(self):
        self._started = []

    def start(self, command, ignored_signals=(), **options):
        options.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(command, preexec_fn=_start_child(ignored_signals), **options)
        self._started.append(process)
        return process

    def stop(self, process, grace=3.0):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self._started = [started for started in self._started if started is not process]

    def stop_all(self):
        for process in reversed(list(self._started)):
            self.stop(process)


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">{other_users}
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    """A dbus-daemon of the harness's own, standing in for the system or the
    session bus. Its configuration is the session bus's minus the service
    folders: nothing is started on demand behind the test's back (such as
    the accessibility bus launcher)."""

    def __init__(self, processes, folder, name):
        self.name = name
        config = os.path.join(folder, f"{name}-bus.conf")
        socket_folder = os.path.join(folder, f"{name}-bus")
        os.mkdir(socket_folder)
        with open(config, "w") as out:
            # As on the real system bus, every user's processes may connect
            # to it (a locker run as an unprivileged user).
            other_users = '\n    <allow user="*"/>' if name == "system" else ""
            out.write(BUS_CONFIG.format(folder=socket_folder, other_users=other_users))
        self._daemon = processes.start(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=open(os.path.join(folder, f"{name}-bus.log"), "w"))
        self.address = self._daemon.stdout.readline().decode().strip()
        check(self.address, f"the {name} bus printed no address")
        self.connection = dbus.bus.BusConnection(self.address)

    def has_owner(self, bus_name):
        return self.connection.name_has_owner(bus_name)

    def call(self, service, path, interface, method, *arguments, timeout=10):
        proxy = self.connection.get_object(service, path, introspect=False)
        return proxy.get_dbus_method(method, interface)(*arguments, timeout=timeout)


def start_dbusmock(processes, bus, folder, template, role, name=None, parameters=None):
    """Starts the template, with the template's `parameters` when given; its log
    and standard error go to files called `name` (the template's own name unless given)."""
    name = name or template
    log = os.path.join(folder, f"{name}.log")
    environment = dict(os.environ)
    environment["DBUS_SYSTEM_BUS_ADDRESS" if role == "system" else "DBUS_SESSION_BUS_ADDRESS"] = bus.address
    given = ["--parameters", json.dumps(parameters)] if parameters else []
    process = processes.start(
        ["/usr/bin/python3", "-m", "dbusmock", f"--{role}", "--template", template, "--logfile", log] + given,
        env=environment, stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, f"{name}.stderr"), "w"))
    return process, log


BLUEZ = "org.bluez"
MOCK_IFACE = "org.freedesktop.DBus.Mock"
BLUEZ_MOCK_IFACE = "org.bluez.Mock"


class Bluez:
    """BlueZ on the private system bus, driven as an adapter and advertising
    devices would change it."""

    def __init__(self, processes, folder):
        self._processes = processes
        self._folder = folder
        self._logs = []
        self.bus = PrivateBus(processes, folder, "system")
        self.start_service()

    def start_service(self):
        """A bluez5 mock owning org.bluez, with no adapter and no device yet,
        logging to a file of its own."""
        name = "bluez5" if not self._logs else f"bluez5-{len(self._logs) + 1}"
        self._process, log = start_dbusmock(self._processes, self.bus, self._folder, "bluez5", "system", name)
        self._logs.append(log)
        wait_for(lambda: self.bus.has_owner(BLUEZ) or self._process.poll() is not None, 15, "the bluez5 mock")
        check(self._process.poll() is None, "the bluez5 mock ended at start")

    def stop_service(self):
        """bluetoothd going away: org.bluez leaves the bus with every adapter and device."""
        self._processes.stop(self._process)
        wait_for(lambda: not self.bus.has_owner(BLUEZ), 15, "org.bluez to leave the bus")

    def call_times(self, method):
        """When each call of `method` reached a mock, from their logs."""
        times = []
        for path in self._logs:
            with open(path) as log:
                for line in log:
                    match = re.fullmatch(r"(\d+\.\d+) " + re.escape(method) + r"\b.*", line.strip())
                    if match:
                        times.append(float(match.group(1)))
        return times

    @staticmethod
    def device_path(adapter, address):
        return f"/org/bluez/{adapter}/dev_" + address.replace(":", "_").upper()

    def _mock(self, method, *arguments):
        return self.bus.call(BLUEZ, "/org/bluez", BLUEZ_MOCK_IFACE, method, *arguments)

    def add_adapter(self, adapter="hci0"):
        self._mock("AddAdapter", adapter, "korvane-acceptance")

    def remove_adapter(self, adapter="hci0"):
        self._mock("RemoveAdapterWithDevices", adapter)

    def set_powered(self, powered, adapter="hci0"):
        self.bus.call(BLUEZ, f"/org/bluez/{adapter}", MOCK_IFACE, "UpdateProperties",
                      "org.bluez.Adapter1", {"Powered": dbus.Boolean(powered)})

    def add_device(self, address, alias, rssi, adapter="hci0"):
        """A device BlueZ already knows, last heard at `rssi` (0: not in range)."""
        self._mock("AddDevice", adapter, address, alias)
        self.set_rssi(address, rssi, adapter)

    def pair_device(self, address, adapter="hci0"):
        """The adapter has paired with the device (a phone's class of device)."""
        self._mock("PairDevice", adapter, address, dbus.UInt32(0x5a020c))

    def set_rssi(self, address, rssi, adapter="hci0", connection=None):
        """One advertisement from the device at this strength; returns when the
        mock has sent it on."""
        bus = connection or self.bus.connection
        proxy = bus.get_object(BLUEZ, self.device_path(adapter, address), introspect=False)
        proxy.UpdateProperties("org.bluez.Device1", {"RSSI": dbus.Int16(rssi)}, dbus_interface=MOCK_IFACE)


class Advertiser:
    """One device advertising from a thread of its own at 5 reports a second,
    in pairs 100 ms apart (intervals 0.1 s and 0.3 s by turns): no two reports
    are an odd whole number of seconds apart, so with a delay of 1, 3, 5, 7 or
    9 s no report lands within 100 ms of a lock's time boundary and the
    delivery's jitter cannot decide which report qualifies. The level can be changed at any time; None is silence. Every
    report sent is recorded with the time its sending began."""

    INTERVALS = (0.1, 0.3)

    def __init__(self, bluez, address, adapter="hci0"):
        self._bluez = bluez
        self._address = address
        self._adapter = adapter
        self._lock = threading.Lock()
        # Held while a report is being sent: who takes it sees no report in flight.
        self._sending = threading.Lock()
        self._levels = None
        self._turn = 0
        self._silent_when = None
        self._sent = []
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def set_level(self, rssi, silent_when=None):
        """Advertises at `rssi` (a number, or a list of numbers sent by turns)
        from the next report on. With `silent_when`, a test of the reports sent
        so far, it goes silent right after the first report that passes it."""
        with self._sending, self._lock:
            self._levels = rssi if isinstance(rssi, (list, tuple)) else [rssi]
            self._turn = 0
            self._silent_when = silent_when

    def is_silent(self):
        with self._lock:
            return self._levels is None

    def silence(self):
        """Stops advertising; returns the last report sent, (time, rssi)."""
        with self._sending, self._lock:
            self._levels = None
            return self._sent[-1] if self._sent else None

    def sent(self, since=0.0):
        with self._lock:
            return [report for report in self._sent if report[0] >= since]

    def stop(self):
        self._stopping.set()
        self._thread.join(5)

    def _send(self, connection):
        with self._sending:
            with self._lock:
                if self._levels is None:
                    return
                level = self._levels[self._turn % len(self._levels)]
                self._turn += 1
                silent_when = self._silent_when
            # The report cannot reach the program before this.
            sending = time.time()
            try:
                self._bluez.set_rssi(self._address, level, self._adapter, connection)
            except dbus.DBusException:
                # The adapter, and its devices with it, may be gone for a while.
                return
            with self._lock:
                self._sent.append((sending, level))
                sent = list(self._sent)
            if silent_when and silent_when(sent):
                with self._lock:
                    self._levels = None

    def _run(self):
        connection = dbus.bus.BusConnection(self._bluez.bus.address)
        turn = 0
        next_time = time.monotonic()
        while not self._stopping.is_set():
            self._send(connection)
            next_time += self.INTERVALS[turn % 2]
            turn += 1
            delay = next_time - time.monotonic()
            if delay > 0:
                self._stopping.wait(delay)
            else:
                next_time = time.monotonic()


# Seconds after each Lock until the acceptance suite's screen counts as unlocked.
SCREEN_UNLOCKED_AFTER = 2.0


class ScreenSaver:
    """gnome-shell's screensaver on the private session bus. Lock answers at
    once (the template's Lock sleeps a second, as the shell's fade does, and
    that would only hold the program's loop back); the mock's log gives every
    call's arrival time. With `unlocks_after`, the screen counts as unlocked
    again that many seconds after each Lock, as if the user had unlocked it;
    otherwise it stays locked until SetActive(False)."""

    SERVICE = "org.gnome.ScreenSaver"
    PATH = "/org/gnome/ScreenSaver"

    def __init__(self, processes, folder, unlocks_after=None):
        self.bus = PrivateBus(processes, folder, "session")
        self._process, self.log = start_dbusmock(processes, self.bus, folder, "gnome_screensaver", "session")
        wait_for(lambda: self.bus.has_owner(self.SERVICE) or self._process.poll() is not None, 15,
                 "the gnome_screensaver mock")
        check(self._process.poll() is None, "the gnome_screensaver mock ended at start")
        lock_code = "self.SetActive(True)"
        if unlocks_after is not None:
            lock_code += f"; self.unlocks_at = time.time() + {unlocks_after!r}"
            self.bus.call(self.SERVICE, self.PATH, MOCK_IFACE, "AddMethod", self.SERVICE, "GetActive", "", "b",
                          "ret = self.is_active and time.time() < getattr(self, 'unlocks_at', 0)")
        self.bus.call(self.SERVICE, self.PATH, MOCK_IFACE, "AddMethod", self.SERVICE, "Lock", "", "", lock_code)

    def lock_times(self):
        times = []
        with open(self.log) as log:
            for line in log:
                match = re.fullmatch(r"(\d+\.\d+) Lock", line.strip())
                if match:
                    times.append(float(match.group(1)))
        return times


class NotificationServer:
    """The desktop's notification server (org.freedesktop.Notifications) on
    the private session bus, mocked by dbusmock's notification_daemon: with
    its own capabilities, or with `capabilities` (a list of words) when given."""

    SERVICE = "org.freedesktop.Notifications"
    PATH = "/org/freedesktop/Notifications"

    def __init__(self, processes, bus, folder, capabilities=None):
        self.bus = bus
        parameters = {"capabilities": " ".join(capabilities)} if capabilities else None
        self._process, _ = start_dbusmock(processes, bus, folder, "notification_daemon", "session",
                                          parameters=parameters)
        wait_for(lambda: bus.has_owner(self.SERVICE) or self._process.poll() is not None, 15,
                 "the notification_daemon mock")
        check(self._process.poll() is None, "the notification_daemon mock ended at start")

    def notified(self, since=0.0):
        """(summary, body) of each notification since `since`, in order."""
        return [(summary, body) for _, summary, body, _ in self.notifications(since)]

    def notifications(self, since=0.0):
        """(id, summary, body, actions) of each notification since `since`, in
        order; the mock numbers new notifications 1, 2, … as they come."""
        calls = self.bus.call(self.SERVICE, self.PATH, MOCK_IFACE, "GetMethodCalls", "Notify")
        shown = []
        for number, (called, arguments) in enumerate(calls, start=1):
            check(int(arguments[1]) == 0, "a notification that replaces another")
            if called >= since:
                shown.append((number, str(arguments[3]), str(arguments[4]), [str(word) for word in arguments[5]]))
        return shown

    def invoke(self, notification, action):
        """The user answers notification `notification` with `action`."""
        self.bus.call(self.SERVICE, self.PATH, MOCK_IFACE, "EmitSignal", self.SERVICE, "ActionInvoked", "us",
                      dbus.Array([dbus.UInt32(notification), dbus.String(action)], signature="v"))


class StatusNotifierWatcher:
    """A StatusNotifierItem tray (what KDE's and other panels offer on the
    session bus): org.kde.StatusNotifierWatcher with a host registered,
    mocked by dbusmock. Items register with RegisterStatusNotifierItem."""

    SERVICE = "org.kde.StatusNotifierWatcher"
    PATH = "/StatusNotifierWatcher"
    ITEM_PATH = "/StatusNotifierItem"
    ITEM_IFACE = "org.kde.StatusNotifierItem"

    def __init__(self, processes, bus, folder):
        self._processes = processes
        self.bus = bus
        self._folder = folder
        self._process = None
        self._started = 0

    def start(self):
        self._started += 1
        environment = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        self._process = self._processes.start(
            ["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
             os.path.join(HERE, "..", "support", "status_notifier_watcher.py")],
            env=environment, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self._folder, f"status-notifier-watcher-{self._started}.stderr"), "w"))
        wait_for(lambda: self.bus.has_owner(self.SERVICE) or self._process.poll() is not None, 15,
                 "the StatusNotifierWatcher mock")
        check(self._process.poll() is None, "the StatusNotifierWatcher mock ended at start")

    def stop(self):
        """The panel quits: the watcher leaves the bus."""
        self._processes.stop(self._process)
        wait_for(lambda: not self.bus.has_owner(self.SERVICE), 10, "the StatusNotifierWatcher to leave the bus")

    def registered_items(self):
        """The service names items registered with, in order."""
        calls = self.bus.call(self.SERVICE, self.PATH, MOCK_IFACE, "GetMethodCalls", "RegisterStatusNotifierItem")
        return [str(arguments[0]) for _, arguments in calls]

    def item_property(self, service, name):
        return self.bus.call(service, self.ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                             self.ITEM_IFACE, name)


class Program:
    """The korvane process; its standard output line by line with arrival times."""

    def __init__(self, processes, command, folder, cwd, environment, log_name="korvane", ignored_signals=()):
        self._processes = processes
        self._lock = threading.Lock()
        self._lines = []
        self._ended_as_asked = False
        self.log_path = os.path.join(folder, f"{log_name}.log")
        self.stderr_path = os.path.join(folder, f"{log_name}.stderr")
        self._log = open(self.log_path, "w", encoding="utf-8")
        self.process = processes.start(command, ignored_signals, cwd=cwd, env=environment, stdout=subprocess.PIPE,
                                       stderr=open(self.stderr_path, "w"))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            arrived = time.time()
            with self._lock:
                self._lines.append((arrived, line))
            self._log.write(f"{arrived:.3f} {line}\n")
            self._log.flush()

    def lines(self, since=0.0):
        with self._lock:
            return [line for arrived, line in self._lines if arrived >= since]

    def written(self):
        """Every line it wrote, its standard output's and then its standard error's."""
        with open(self.stderr_path, encoding="utf-8", errors="replace") as errors:
            return self.lines() + [line.rstrip("\n") for line in errors]

    def timed_lines(self, since=0.0):
        with self._lock:
            return [(arrived, line) for arrived, line in self._lines if arrived >= since]

    def wait_line(self, predicate, timeout, what, since=0.0):
        """The first (time, line) since `since` for which `predicate(line)` holds."""
        def found():
            for arrived, line in self.timed_lines(since):
                if predicate(line):
                    return arrived, line
            return None
        return wait_for(found, timeout, what)

    def has_ended(self):
        return self.process.poll() is not None

    def wait_end(self, timeout):
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end within {timeout} s")
        self._ended_as_asked = True
        self._reader.join(5)
        self._processes.stop(self.process)
        return status

    def ended_by_itself(self):
        """The status of a program that ended when nobody asked it to, or None."""
        if self._ended_as_asked:
            return None
        return self.process.poll()

    SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: ",
                       "WARNING: ThreadSanitizer")

    def sanitizer_reports(self):
        """The lines of its standard error where a sanitizer reports a fault."""
        with open(self.stderr_path, encoding="utf-8", errors="replace") as errors:
            return [line.strip() for line in errors if any(mark in line for mark in self.SANITIZER_MARKS)]


class Screenshot:
    """The screen's pixels (from ImageMagick's import, as PPM)."""

    def __init__(self, display):
        data = subprocess.run(["import", "-display", display, "-window", "root", "-depth", "8", "ppm:-"],
                              check=True, capture_output=True, timeout=20).stdout
        match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        self.width, self.height = int(match.group(1)), int(match.group(2))
        check(int(match.group(3)) == 255, "the screenshot is not 8 bits a channel")
        self._pixels = data[match.end():]

    def pixel(self, x, y):
        offset = (y * self.width + x) * 3
        return tuple(self._pixels[offset:offset + 3])

    def dominant(self, region, colours, least=15, tolerance=6):
        """Which of `colours` covers most of `region`, or None when none covers
        `least` pixels. Each pixel counts for the nearest of the colours within
        `tolerance` on every channel."""
        targets = [hex_colour(colour) for colour in colours]
        counts = [0] * len(colours)
        x0, y0, width, height = region
        for y in range(y0, y0 + height):
            for x in range(x0, x0 + width):
                pixel = self.pixel(x, y)
                distances = [max(abs(pixel[i] - target[i]) for i in range(3)) for target in targets]
                nearest = min(range(len(targets)), key=distances.__getitem__)
                if distances[nearest] <= tolerance:
                    counts[nearest] += 1
        best = max(range(len(colours)), key=counts.__getitem__)
        return colours[best] if counts[best] >= least else None


STATUS_COLOURS = (SUCCESS, DANGER, WARNING, TEXT_PRIMARY, TEXT_SECONDARY)
TOGGLE_COLOURS = (SUCCESS, SUCCESS_HOVER, DANGER, DANGER_HOVER)


class Desktop:
    """Xvfb with trayer; windows found with xwininfo and xdotool."""

    ATTEMPTS = 3

    def __init__(self, processes, folder, tray=True, screen=(1024, 768)):
        self._processes = processes
        self._folder = folder
        self._screen = screen
        self._tray_host = None
        self._tray_hosts_started = 0
        self.display = self._start_x_server()
        self.environment = dict(os.environ, DISPLAY=self.display)
        if tray:
            self.start_tray_host()

    def _start_x_server(self):
        # Xvfb servers starting side by side can both pick a display, and the
        # loser may then report one it does not serve: check, and start another.
        for attempt in range(1, self.ATTEMPTS + 1):
            read_end, write_end = os.pipe()
            server = self._processes.start(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "{}x{}x24".format(*self._screen),
                 "-nolisten", "tcp"],
                pass_fds=(write_end,), stderr=open(os.path.join(self._folder, f"xvfb-{attempt}.log"), "w"))
            os.close(write_end)
            with os.fdopen(read_end) as numbers:
                number = numbers.readline().strip()
            display = f":{number}"
            if number and wait_for(lambda: server.poll() is not None or self._can_open(display), 5,
                                   "the X server to answer") and server.poll() is None:
                return display
            self._processes.stop(server)
        raise Failure(f"the X server did not start in {self.ATTEMPTS} attempts")

    def start_tray_host(self):
        """Starts trayer; returns once it owns the tray selection."""
        for attempt in range(1, self.ATTEMPTS + 1):
            self._tray_hosts_started += 1
            tray_host = self._processes.start(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
                 "--height", "32"],
                env=self.environment, stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(self._folder, f"trayer-{self._tray_hosts_started}.log"), "w"))
            with contextlib.suppress(Failure):
                wait_for(lambda: tray_host.poll() is not None or self._tray_ready(), 10, "trayer", interval=0.1)
            if tray_host.poll() is None and self._tray_ready():
                self._tray_host = tray_host
                return
            self._processes.stop(tray_host)
        raise Failure(f"trayer did not take the tray in {self.ATTEMPTS} attempts")

    def stop_tray_host(self):
        """Ends trayer, as a panel that quits or crashes; returns once the tray selection is free."""
        self._processes.stop(self._tray_host)
        self._tray_host = None
        wait_for(lambda: not self._tray_ready(), 10, "the tray selection to be free", interval=0.1)

    @property
    def has_tray(self):
        return self._tray_host is not None

    @staticmethod
    def _can_open(display):
        xlib = x11_helper.load_xlib()
        connection = xlib.XOpenDisplay(display.encode())
        if connection:
            xlib.XCloseDisplay(connection)
        return bool(connection)

    def run(self, *command, check_status=True):
        result = subprocess.run(command, env=self.environment, capture_output=True, text=True, timeout=20)
        if check_status and result.returncode != 0:
            raise Failure(f"{' '.join(command)} failed: {result.stderr.strip()}")
        return result.stdout

    def _with_xlib(self, action):
        xlib = x11_helper.load_xlib()
        display = xlib.XOpenDisplay(self.display.encode())
        check(display, f"cannot open {self.display}")
        try:
            return action(xlib, display)
        finally:
            xlib.XCloseDisplay(display)

    def _tray_ready(self):
        return self._with_xlib(x11_helper.tray_ready)

    def request_close(self, window):
        """What a window manager's close button does."""
        self._with_xlib(lambda xlib, display: x11_helper.close(xlib, display, window))

    def top_windows(self):
        """(id, description) of the root's children, top first."""
        out = self.run("xwininfo", "-root", "-children")
        windows = []
        for line in out.splitlines():
            match = re.match(r"\s+(0x[0-9a-f]+) (.*)", line)
            if match:
                windows.append((int(match.group(1), 16), match.group(2)))
        return windows

    def is_viewable(self, window):
        out = self.run("xwininfo", "-id", str(window), check_status=False)
        return "Map State: IsViewable" in out

    def geometry(self, window, gone_ok=False):
        """(x, y, width, height) of `window`; with `gone_ok`, None for a window
        that has gone meanwhile (a tooltip)."""
        out = self.run("xwininfo", "-id", str(window), check_status=not gone_ok)
        if "Absolute upper-left X:" not in out:
            return None
        values = {}
        for key, pattern in (("x", r"Absolute upper-left X:\s+(-?\d+)"), ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                             ("w", r"Width:\s+(\d+)"), ("h", r"Height:\s+(\d+)")):
            values[key] = int(re.search(pattern, out).group(1))
        return values["x"], values["y"], values["w"], values["h"]

    def shown_window(self, title):
        """The first viewable top-level window of the program titled `title`."""
        for window, description in self.top_windows():
            if description.startswith(f'"{title}": ("korvane" "korvane")') and self.is_viewable(window):
                return window
        return None

    def tray_panel(self):
        for window, description in self.top_windows():
            if '"panel": ("panel" "trayer")' in description:
                return window
        return None

    def docked_icon(self):
        docked = self.docked_icon_named()
        return docked[0] if docked else None

    def docked_icon_named(self):
        """(id, WM_NAME) of the program's icon docked in trayer, or None."""
        panel = self.tray_panel()
        if not panel:
            return None
        out = self.run("xwininfo", "-id", str(panel), "-tree", check_status=False)
        match = re.search(r"(0x[0-9a-f]+) (?:\"([^\"]*)\"|\(has no name\)): \(\"korvane\" \"korvane\"\)", out)
        return (int(match.group(1), 16), match.group(2)) if match else None

    def popup_window(self, least_height=40):
        """A shown popup of the program (the tray menu, the combo box's list):
        untitled, and taller than a tooltip."""
        for window, description in self.top_windows():
            if '("korvane" "korvane")' in description and not description.startswith(('"Korvane"', '"Kalibracja')) \
                    and self.is_viewable(window):
                geometry = self.geometry(window, gone_ok=True)
                if geometry and geometry[3] >= least_height:
                    return window
        return None

    def tray_menu(self):
        return self.popup_window()

    def click(self, x, y, button=1):
        self.run("xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button))

    def drag(self, start, end, steps=8):
        self.run("xdotool", "mousemove", "--sync", str(start[0]), str(start[1]), "mousedown", "1")
        for step in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * step // steps
            y = start[1] + (end[1] - start[1]) * step // steps
            self.run("xdotool", "mousemove", "--sync", str(x), str(y))
            time.sleep(0.02)
        self.run("xdotool", "mouseup", "1")

    def move_away(self):
        self.run("xdotool", "mousemove", "--sync", *map(str, AWAY_FROM_WINDOW))

    def key(self, *keys):
        self.run("xdotool", "key", "--delay", "30", *keys)

    def type(self, text):
        self.run("xdotool", "type", "--delay", "30", text)

    def screenshot(self):
        return Screenshot(self.display)

    def save_screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       capture_output=True, timeout=20)


class Window:
    """The program's main window as the user sees it."""

    def __init__(self, desktop, window_id):
        self.desktop = desktop
        self.id = window_id
        self.x, self.y, width, height = desktop.geometry(window_id)
        check((width, height) == WINDOW_SIZE, f"the window is {width} x {height}, not 430 x 620")

    def at(self, place):
        return self.x + place[0], self.y + place[1]

    def click(self, place, button=1):
        self.desktop.click(*self.at(place), button=button)
        self.desktop.move_away()

    def region(self, region):
        return (self.x + region[0], self.y + region[1], region[2], region[3])

    def type_device(self, name):
        """Types a device name into the combo box over what it shows."""
        self.desktop.click(*self.at(COMBO_EDIT))
        self.desktop.key("ctrl+a", "BackSpace")
        self.desktop.type(name)
        self.desktop.key("Tab")
        self.desktop.move_away()

    def set_threshold(self, threshold):
        """Clicks the distance slider's track where `threshold` is."""
        x = SLIDER_CANVAS[0] + round(slider_x_for(threshold))
        self.desktop.click(*self.at((x, SLIDER_TRACK_Y)))
        self.desktop.move_away()

    def set_delay(self, seconds, current):
        """Drags the delay slider's knob from `current` to `seconds`."""
        left, y, width = DELAY_SLIDER
        def knob_x(value):
            return left + DELAY_KNOB_WIDTH // 2 + round((value - 1) / 9 * (width - DELAY_KNOB_WIDTH))
        self.desktop.drag(self.at((knob_x(current), y)), self.at((knob_x(seconds), y)))
        self.desktop.move_away()

    def toggle(self):
        self.click(TOGGLE_BUTTON)

    def status_colour(self, screenshot=None):
        shot = screenshot or self.desktop.screenshot()
        return shot.dominant(self.region(STATUS_TEXT), STATUS_COLOURS)

    def toggle_colour(self, screenshot=None):
        shot = screenshot or self.desktop.screenshot()
        # A focused button is drawn a shade lighter.
        return shot.dominant(self.region(TOGGLE_AREA), TOGGLE_COLOURS, least=500, tolerance=24)

    def scan_button_colour(self, screenshot=None):
        shot = screenshot or self.desktop.screenshot()
        return shot.dominant(self.region(SCAN_AREA), (ACCENT, CARD_BORDER), least=300, tolerance=24)

    def save_warning_colour(self, screenshot=None):
        shot = screenshot or self.desktop.screenshot()
        return shot.dominant(self.region(SAVE_WARNING), (WARNING,), least=30)

    def shared_name_colour(self, screenshot=None):
        shot = screenshot or self.desktop.screenshot()
        return shot.dominant(self.region(SHARED_NAME), (WARNING,), least=30)

    def calibrate_status_colour(self, screenshot=None):
        shot = screenshot or self.desktop.screenshot()
        return shot.dominant(self.region(CALIBRATE_STATUS), (SUCCESS, DANGER, TEXT_SECONDARY), least=8)

    def login_box_checked(self, screenshot=None):
        """Whether the login checkbox shows its check mark: a thin, smoothed
        stroke in the accent blue, so it counts clearly blue pixels rather
        than the accent itself (the text beside it is grey, the box dark)."""
        shot = screenshot or self.desktop.screenshot()
        x0, y0, width, height = self.region(LOGIN_INDICATOR)
        blue = 0
        for y in range(y0, y0 + height):
            for x in range(x0, x0 + width):
                red, _, b = shot.pixel(x, y)
                blue += b >= 120 and b - red >= 60
        return blue >= 12

    def wait_status(self, colour, timeout, what):
        wait_for(lambda: self.status_colour() == colour, timeout, f"{what} (status text in {colour})",
                 interval=0.1)

    def wait_toggle(self, colour, timeout, what):
        wait_for(lambda: self.toggle_colour() == colour, timeout, f"{what} (toggle button in {colour})",
                 interval=0.1)


class Harness:
    """Everything one scenario needs; a context manager that stops all of it."""

    def __init__(self, korvane, name="manual", config=None, config_text=None, adapter=True, keep=False, tray=True,
                 session_bus=True, screen=(1024, 768), mocked_screensaver=True, notification_capabilities=None):
        self.korvane = os.path.abspath(korvane)
        self.name = name
        # KORVANE_ACCEPT_KEEP=1 keeps the folder of a scenario that passed.
        self.keep = keep or os.environ.get("KORVANE_ACCEPT_KEEP") == "1"
        self.folder = tempfile.mkdtemp(prefix=f"korvane-accept-{name}-")
        self.workdir = os.path.join(self.folder, "work")
        self.runtime = os.path.join(self.folder, "runtime")
        # The user's configuration folder, where a login entry goes.
        self.config_home = os.path.join(self.folder, "config-home")
        # The per-user state folder, where the log file goes; the program makes it.
        self.state_home = os.path.join(self.folder, "state-home")
        self.log_file = os.path.join(self.state_home, "korvane", "korvane.log")
        os.mkdir(self.workdir)
        os.mkdir(self.runtime, 0o700)
        os.mkdir(self.config_home, 0o700)
        # What xdg-screensaver does depends on the lockers installed here; the
        # program's runs get one that refuses, so only the mocked screensaver locks.
        self.tools = os.path.join(self.folder, "tools")
        os.mkdir(self.tools)
        xdg_screensaver = os.path.join(self.tools, "xdg-screensaver")
        with open(xdg_screensaver, "w") as out:
            out.write("#!/bin/sh\necho 'xdg-screensaver: not in the acceptance suite' >&2\nexit 1\n")
        os.chmod(xdg_screensaver, 0o755)
        if config is not None:
            config_text = json.dumps(config)
        if config_text is not None:
            with open(self.config_path, "w", encoding="utf-8") as out:
                out.write(config_text)
        self._adapter = adapter
        self._tray = tray
        # Without a session bus Qt docks through XEmbed alone, and nothing can
        # start a bus behind the test's back.
        self._session_bus = session_bus
        self._screen = screen
        # Without the mocked screensaver the session bus starts empty, for a
        # scenario that starts a real locker on it.
        self._mocked_screensaver = mocked_screensaver
        self._notification_capabilities = notification_capabilities
        # Set in the program's environment over the harness's own (a Wayland session's variables).
        self.program_environment = {}
        self.processes = Processes()
        self.programs = []
        self.advertisers = []

    @property
    def config_path(self):
        return os.path.join(self.workdir, "config.json")

    @property
    def login_entry(self):
        return os.path.join(self.config_home, "autostart", "io.github.korvane.Korvane.desktop")

    def __enter__(self):
        try:
            self.desktop = Desktop(self.processes, self.folder, tray=self._tray, screen=self._screen)
            self.bluez = Bluez(self.processes, self.folder)
            if self._session_bus and self._mocked_screensaver:
                # The program confirms a lock over a second and sends no new Lock to
                # a screen still locked; each lock the rule gives meets an unlocked one.
                self.screensaver = ScreenSaver(self.processes, self.folder, unlocks_after=SCREEN_UNLOCKED_AFTER)
                self.session_bus = self.screensaver.bus
            elif self._session_bus:
                self.session_bus = PrivateBus(self.processes, self.folder, "session")
            if self._session_bus:
                self.notifications = NotificationServer(self.processes, self.session_bus, self.folder,
                                                        self._notification_capabilities)
            if self._adapter:
                self.bluez.add_adapter()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, kind, error, trace):
        # A program that crashed, or a sanitizer's report, fails a scenario
        # that saw nothing else wrong.
        problems = [f"the program ended by itself with status {program.ended_by_itself()}"
                    for program in self.programs if program.ended_by_itself() is not None]
        failed = kind is not None or bool(problems)
        if failed and hasattr(self, "desktop"):
            with contextlib.suppress(Exception):
                self.desktop.save_screenshot(os.path.join(self.folder, "screenshot.png"))
                with open(os.path.join(self.folder, "windows.log"), "w") as out:
                    out.write(self.desktop.run("xwininfo", "-root", "-tree", check_status=False))
        for advertiser in self.advertisers:
            advertiser.stop()
        self.processes.stop_all()
        for program in self.programs:
            problems += program.sanitizer_reports()
        failed = failed or bool(problems)
        if failed or self.keep:
            print(f"logs, bus logs and screenshot left in {self.folder}", flush=True)
        else:
            make_writable(self.folder)
            shutil.rmtree(self.folder, ignore_errors=True)
        if problems and kind is None:
            raise Failure("; ".join(problems))
        return False

    def environment(self):
        environment = dict(os.environ)
        for variable in ("WAYLAND_DISPLAY", "XDG_SESSION_ID", "SESSION_MANAGER", "QT_QPA_PLATFORMTHEME"):
            environment.pop(variable, None)
        environment.update(
            DISPLAY=self.desktop.display, QT_QPA_PLATFORM="xcb", LC_ALL="C.UTF-8",
            XDG_RUNTIME_DIR=self.runtime, XDG_CONFIG_HOME=self.config_home, XDG_STATE_HOME=self.state_home,
            DBUS_SYSTEM_BUS_ADDRESS=self.bluez.bus.address,
            DBUS_SESSION_BUS_ADDRESS=self.session_bus.address if self._session_bus else "disabled:",
            NO_AT_BRIDGE="1", PATH=self.tools + os.pathsep + environment.get("PATH", "/usr/bin:/bin"))
        environment.update(self.program_environment)
        return environment

    def start_program(self, wait_window=True, ignored_signals=(), arguments=(), cwd=None, toggle=SUCCESS):
        """Starts korvane with `arguments` in the working directory (or `cwd`),
        with `ignored_signals` ignored from the start; waits for its start-up
        line, its docked tray icon (on a desktop with a tray) and its shown
        window, drawn with the toggle in `toggle`, which it returns."""
        started = time.time()
        program = Program(self.processes, [self.korvane, *arguments], self.folder, cwd or self.workdir,
                          self.environment(), log_name=f"korvane-{len(self.programs) + 1}",
                          ignored_signals=ignored_signals)
        self.programs.append(program)
        self.program = program
        program.wait_line(lambda line: line == STARTUP_LINE, 20, "the start-up line", since=started)
        if not wait_window:
            return program, None
        if self.desktop.has_tray:
            wait_for(self.desktop.docked_icon, 10, "the tray icon to dock in trayer", interval=0.1)
        window = self.find_window()
        # Qt maps the window before it has drawn it.
        wait_for(lambda: window.toggle_colour() == toggle, 10, "the window to be drawn", interval=0.1)
        return program, window

    def run_to_end(self, arguments, timeout=15, cwd=None):
        """Runs a later start of korvane in the working directory (or `cwd`) to
        its end; returns its status and log lines."""
        program = Program(self.processes, [self.korvane, *arguments], self.folder, cwd or self.workdir,
                          self.environment(), log_name=f"korvane-{len(self.programs) + 1}")
        self.programs.append(program)
        status = program.wait_end(timeout)
        return status, program.lines()

    SETTLE = 0.3

    def find_window(self):
        """The shown main window, once Qt stops replacing its X window: shown
        from the tray, it is held on top for 100 ms, which gives it a new X
        window twice."""
        def settled():
            first = self.desktop.shown_window("Korvane")
            if not first:
                return None
            time.sleep(self.SETTLE)
            return first if self.desktop.shown_window("Korvane") == first else None
        window_id = wait_for(settled, 10, "the main window", interval=0.1)
        self.window = Window(self.desktop, window_id)
        return self.window

    def advertiser(self, address):
        advertiser = Advertiser(self.bluez, address)
        self.advertisers.append(advertiser)
        return advertiser

    def open_tray_menu(self):
        icon = wait_for(self.desktop.docked_icon, 5, "the docked tray icon")
        x, y, width, height = self.desktop.geometry(icon)
        self.desktop.click(x + width // 2, y + height // 2, button=3)
        return wait_for(self.desktop.tray_menu, 5, "the tray menu", interval=0.05)

    def choose_tray_item(self, text):
        """Opens the tray menu and chooses its item `text`, one of TRAY_ITEMS."""
        index = TRAY_ITEMS.index(text)
        menu = self.open_tray_menu()
        x, y, width, height = self.desktop.geometry(menu)
        item_y = y + height * (2 * index + 1) // (2 * len(TRAY_ITEMS))
        self.desktop.run("xdotool", "mousemove", "--sync", str(x + width // 2), str(item_y))
        # Qt highlights the item under the pointer first; a click before that may miss.
        time.sleep(0.2)
        self.desktop.run("xdotool", "click", "1")
        wait_for(lambda: not self.desktop.is_viewable(menu), 5, "the tray menu to close", interval=0.05)
        self.desktop.move_away()


def stop_on_sigterm():
    """A SIGTERM (a killed test run) unwinds like a failure: everything started
    is stopped and the folder stays."""
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))


def make_writable(folder):
    for root, folders, _ in os.walk(folder):
        for name in folders:
            with contextlib.suppress(OSError):
                os.chmod(os.path.join(root, name), 0o700)
    with contextlib.suppress(OSError):
        os.chmod(folder, 0o700)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--korvane", required=True, help="the korvane binary")
    parser.add_argument("--keep", action="store_true", help="keep the folder after Ctrl-C")
    parser.add_argument("--config", help="config.json's text; absent when not given")
    parser.add_argument("--no-adapter", action="store_true", help="start without a Bluetooth adapter")
    arguments = parser.parse_args()
    stop_on_sigterm()
    with Harness(arguments.korvane, config_text=arguments.config, adapter=not arguments.no_adapter,
                 keep=arguments.keep) as harness:
        if not arguments.no_adapter:
            harness.bluez.add_device("AA:BB:CC:DD:EE:01", "Opaska", -55)
        _, window = harness.start_program()
        print(f"folder {harness.folder}\nDISPLAY={harness.desktop.display}\n"
              f"DBUS_SYSTEM_BUS_ADDRESS={harness.bluez.bus.address}\n"
              f"DBUS_SESSION_BUS_ADDRESS={harness.session_bus.address}\n"
              f"main window {window.id:#x} at {window.x},{window.y}", flush=True)
        with contextlib.suppress(KeyboardInterrupt):
            signal.pause()


if __name__ == "__main__":
    main()
