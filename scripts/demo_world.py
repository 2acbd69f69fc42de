#!/usr/bin/python3
"""Korvane at work with no Bluetooth hardware: the real program on your own
display, against a simulated world that lives only as long as the demo does.

- A private system bus with BlueZ mocked (python-dbusmock's bluez5 template):
  one adapter and the device "Korvane Demo", which advertises five times a
  second and walks away and back every 20 s (RSSI near, far, near).
- A private session bus with a stand-in screen locker (the GNOME screensaver
  mocked): a Lock is confirmed, as a real locker's is, and the "screen" counts
  as unlocked again a few seconds later. Nothing really locks.
- A temporary folder with the settings ("Korvane Demo", -70 dBm, 3 s), the
  buses' sockets, the runtime and configuration folders the program uses.

The program starts with --settings-dir <that folder> --protect, so protection
is on from the start; its log is printed as it comes. Everything the demo
started is stopped, and the folder removed, when the program ends, after
--seconds, or on Ctrl-C.

The program reaches only the private buses, so a tray that lives on your
session bus (StatusNotifierItem: KDE Plasma, GNOME's AppIndicator extension,
any Wayland session) does not show its icon; an XEmbed tray on X11 does.
"""
import argparse
import contextlib
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
# The mocked peers are the acceptance tests' own.
sys.path.insert(0, os.path.join(HERE, "..", "tests", "acceptance"))
import harness  # noqa: E402

DEVICE_NAME = "Korvane Demo"
# From the range set aside for documentation (RFC 7042): no real device has it.
DEVICE_ADDRESS = "00:00:5E:00:53:01"
THRESHOLD = -70
DELAY_SECONDS = 3

# One walk, in seconds from the start of each period: near, away, far, back, near.
WALK_PERIOD = 20.0
WALK_AWAY = (8.0, 10.5)
WALK_BACK = (13.5, 16.0)
NEAR_RSSI = -52
FAR_RSSI = -88
RSSI_NOISE = 2
# How long the stand-in locker keeps the screen "locked" after a Lock.
LOCKED_SECONDS = 4.0
TICK = 0.1


def walk_rssi(elapsed):
    """The device's signal `elapsed` seconds into the demo, before noise."""
    t = elapsed % WALK_PERIOD
    if t < WALK_AWAY[0] or t >= WALK_BACK[1]:
        return NEAR_RSSI
    if t < WALK_AWAY[1]:
        share = (t - WALK_AWAY[0]) / (WALK_AWAY[1] - WALK_AWAY[0])
        return NEAR_RSSI + share * (FAR_RSSI - NEAR_RSSI)
    if t < WALK_BACK[0]:
        return FAR_RSSI
    share = (t - WALK_BACK[0]) / (WALK_BACK[1] - WALK_BACK[0])
    return FAR_RSSI + share * (NEAR_RSSI - FAR_RSSI)


def walk_phase(elapsed):
    t = elapsed % WALK_PERIOD
    return "away" if WALK_AWAY[0] <= t < WALK_BACK[0] else "near"


def say(text):
    print(f"[demo] {text}", flush=True)


class StandInLocker:
    """The GNOME screensaver mocked on the private session bus: Lock makes
    GetActive true, which is how the program sees that a lock happened, and
    `LOCKED_SECONDS` after the last Lock the demo makes it false again, as
    the user unlocking would."""

    def __init__(self, processes, folder):
        self._saver = harness.ScreenSaver(processes, folder)
        self.bus = self._saver.bus
        self._seen_locks = 0
        self._unlock_at = None

    def follow(self, now):
        """Announces Locks that arrived since the last look; unlocks when due."""
        locks = self._saver.lock_times()
        for _ in locks[self._seen_locks:]:
            say(f'The stand-in locker got Lock: the screen counts as locked for {LOCKED_SECONDS:g} s '
                '(nothing is really locked).')
            self._unlock_at = now + LOCKED_SECONDS
        self._seen_locks = len(locks)
        if self._unlock_at is not None and now >= self._unlock_at:
            self._unlock_at = None
            self.bus.call(harness.ScreenSaver.SERVICE, harness.ScreenSaver.PATH, harness.ScreenSaver.SERVICE,
                          "SetActive", dbus.Boolean(False))
            say("The stand-in locker unlocked the screen.")


def write_settings(folder):
    os.mkdir(folder)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as out:
        json.dump({"target": DEVICE_NAME, "threshold": THRESHOLD, "timeout": DELAY_SECONDS}, out)


def write_no_lock_tool(folder):
    """An xdg-screensaver that refuses: should the stand-in locker not answer,
    the program's next way to lock must not reach the real screen."""
    os.mkdir(folder)
    path = os.path.join(folder, "xdg-screensaver")
    with open(path, "w") as out:
        out.write("#!/bin/sh\necho 'xdg-screensaver: the Korvane demo does not lock the real screen' >&2\nexit 1\n")
    os.chmod(path, 0o755)


def program_environment(folder, system_bus, session_bus):
    """The user's own environment, with the buses, the runtime folder (where
    the single-instance lock lives, so a Korvane the user runs is left alone),
    the configuration folder (a login entry), the state folder (the log file)
    and xdg-screensaver replaced."""
    environment = dict(os.environ)
    runtime = os.path.join(folder, "runtime")
    config_home = os.path.join(folder, "config-home")
    os.mkdir(runtime, 0o700)
    os.mkdir(config_home, 0o700)
    # The Wayland socket stays where the session put it.
    wayland = environment.get("WAYLAND_DISPLAY")
    if wayland and not os.path.isabs(wayland) and environment.get("XDG_RUNTIME_DIR"):
        environment["WAYLAND_DISPLAY"] = os.path.join(environment["XDG_RUNTIME_DIR"], wayland)
    tools = os.path.join(folder, "no-lock")
    write_no_lock_tool(tools)
    environment.update(
        DBUS_SYSTEM_BUS_ADDRESS=system_bus.address, DBUS_SESSION_BUS_ADDRESS=session_bus.address,
        XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=config_home, XDG_STATE_HOME=os.path.join(folder, "state-home"),
        PATH=tools + os.pathsep + environment.get("PATH", "/usr/bin:/bin"))
    return environment


class OwnSessionProcesses(harness.Processes):
    """Starts each process in a session of its own: a terminal's Ctrl-C, or
    its hang-up, reaches the demo alone, which then stops them in order, the
    program before the peers it talks to."""

    def start(self, command, ignored_signals=(), **options):
        return super().start(command, ignored_signals, start_new_session=True, **options)


# Signals that end the demo, noted by their handler and acted on between
# steps, so that none cuts a process's start short and leaves it untracked.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
stop_signals = []


def stop_status():
    """The exit status a signal asked for, or None."""
    if not stop_signals:
        return None
    say(f"Got {signal.Signals(stop_signals[0]).name}.")
    return 128 + stop_signals[0]


def run(korvane, seconds, folder, processes, advertisers):
    # Nothing the demo starts may reach the user's own buses, not even by
    # accident: each peer is given the private bus it serves, and this
    # address, where nothing listens, stands for the other one.
    nowhere = "unix:path=" + os.path.join(folder, "no-bus")
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"] = nowhere

    bluez = harness.Bluez(processes, folder)
    bluez.add_adapter()
    bluez.add_device(DEVICE_ADDRESS, DEVICE_NAME, NEAR_RSSI)
    advertiser = harness.Advertiser(bluez, DEVICE_ADDRESS)
    advertisers.append(advertiser)
    locker = StandInLocker(processes, folder)
    settings = os.path.join(folder, "settings")
    write_settings(settings)
    environment = program_environment(folder, bluez.bus, locker.bus)
    if (status := stop_status()) is not None:
        return status

    say(f'Mocked BlueZ with "{DEVICE_NAME}" ({DEVICE_ADDRESS}), which walks away and comes back every '
        f'{WALK_PERIOD:g} s; a stand-in screen locker; both on private buses. Nothing really locks.')
    command = [korvane, "--settings-dir", settings, "--protect"]
    say(f"Starting {' '.join(command)}  (threshold {THRESHOLD} dBm, delay {DELAY_SECONDS} s)")
    until = f"for {seconds:g} s, or " if seconds else ""
    say(f"Runs {until}until the program ends; Ctrl-C ends it too.")
    random_noise = random.Random()
    program = processes.start(command, env=environment, cwd=folder)
    started = time.monotonic()
    phase = "near"
    while True:
        now = time.monotonic()
        elapsed = now - started
        if (status := stop_status()) is not None:
            return status
        status = program.poll()
        if status is not None:
            say(f"The program ended with status {status}.")
            return status if status >= 0 else 128 - status
        if seconds and elapsed >= seconds:
            say(f"{seconds:g} s are up.")
            return 0
        level = round(walk_rssi(elapsed)) + random_noise.randint(-RSSI_NOISE, RSSI_NOISE)
        advertiser.set_level(level)
        if walk_phase(elapsed) != phase:
            phase = walk_phase(elapsed)
            say(f"{DEVICE_NAME} walks away." if phase == "away" else f"{DEVICE_NAME} is back.")
        locker.follow(now)
        time.sleep(TICK)


def main():
    parser = argparse.ArgumentParser(prog="scripts/demo", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, metavar="N",
                        help="end after N seconds (without it: when the program ends, or on Ctrl-C)")
    parser.add_argument("--korvane", metavar="PROGRAM",
                        help="run this build of the program (without it scripts/demo builds one)")
    arguments = parser.parse_args()
    if not arguments.korvane:
        parser.error("give --korvane PROGRAM, or start scripts/demo, which builds it")
    if arguments.seconds is not None and arguments.seconds <= 0:
        parser.error("--seconds takes a number above 0")
    korvane = os.path.abspath(arguments.korvane)
    if not os.access(korvane, os.X_OK):
        parser.error(f"{arguments.korvane} is not a program")

    for number in STOP_SIGNALS:
        signal.signal(number, lambda number, _frame: stop_signals.append(number))
    folder = tempfile.mkdtemp(prefix="korvane-demo-")
    processes = OwnSessionProcesses()
    advertisers = []
    status = 1
    try:
        status = run(korvane, arguments.seconds, folder, processes, advertisers)
    except harness.Failure as failure:
        say(f"Could not set up the simulated world: {failure}")
        for name in sorted(os.listdir(folder)):
            if name.endswith((".stderr", "-bus.log")) and os.path.getsize(os.path.join(folder, name)):
                with open(os.path.join(folder, name), errors="replace") as log:
                    print(f"--- {name}\n{log.read().rstrip()}", file=sys.stderr)
    finally:
        for advertiser in advertisers:
            advertiser.stop()
        processes.stop_all()
        harness.make_writable(folder)
        shutil.rmtree(folder, ignore_errors=True)
        gone = "removed" if not os.path.exists(folder) else "could not be removed"
        say(f"Stopped the program, the mocked BlueZ, the stand-in locker and their buses; {folder} {gone}.")
    return status


if __name__ == "__main__":
    with contextlib.suppress(BrokenPipeError):
        sys.exit(main())
