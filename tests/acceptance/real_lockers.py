#!/usr/bin/python3
"""The screen lockers Debian ships, each started for real on the harness's own
display and private buses in place of the mocked screensaver: the program
protects from its start (--protect, a 1 s delay), the device walks away once,
and both must agree: the locker says by its own query that the screen is
locked, and the program's log says it locked, with no failure. Every process a
scenario starts, the locker's own children too, is stopped by its pid.

Usage: real_lockers.py --korvane BINARY NAME      (NAME from --list)
"""
import os
import pwd
import shutil
import subprocess
import sys
import time

import harness as h
import scenarios as s
from harness import check, wait_for
from scenarios import FAR, LOCKED_LINE, NEAR, SLOW, TAG, TAG_NAME, scenario, settings_text

LOCK_FAILED = "[ERROR] Błąd podczas blokowania Linux: "
LOW_SIGNAL = "[Core] Blokada natywna z powodu: Niski sygnał"
# The user the lockers that refuse to lock as root run as.
UNPRIVILEGED = "nobody"


def descendants(pid):
    """The pids of every process below `pid`, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, waiting = [], [pid]
    while waiting:
        for child in children.get(waiting.pop(), []):
            found.append(child)
            waiting.append(child)
    return found


class Locker:
    """A real locker started on the harness's desktop and session bus; its
    children (the lock dialog, the screen hacks) are stopped with it."""

    def __init__(self, harness, command, name, user=None, environment=None, system_bus=False):
        self._harness = harness
        self.environment = dict(harness.desktop.environment, DBUS_SESSION_BUS_ADDRESS=harness.session_bus.address,
                                GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", **(environment or {}))
        # The private system bus is BlueZ's, and logind's where a scenario mocks it.
        self.environment.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        if system_bus:
            self.environment["DBUS_SYSTEM_BUS_ADDRESS"] = harness.bluez.bus.address
        if user:
            # A home of its own, and no way back to root's privileges.
            home = os.path.join(harness.folder, f"{name}-home")
            os.mkdir(home, 0o700)
            entry = pwd.getpwnam(user)
            os.chown(home, entry.pw_uid, entry.pw_gid)
            os.chmod(harness.folder, 0o755)
            self.environment["HOME"] = home
            command = ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--clear-groups", *command]
        self.process = harness.processes.start(command, env=self.environment, stdout=subprocess.DEVNULL,
                                               stderr=open(os.path.join(harness.folder, f"{name}.log"), "w"))
        self.name = name

    def query(self, *command):
        result = subprocess.run(command, env=self.environment, capture_output=True, text=True, timeout=10)
        return result.stdout + result.stderr

    def check_running(self):
        check(self.process.poll() is None, f"{self.name} ended with status {self.process.returncode}")

    def stop(self):
        below = descendants(self.process.pid)
        self._harness.processes.stop(self.process)
        for pid in below:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass


def walk_away_once(harness, locker, is_locked, way):
    """The program protects from its start; the device reports near, then far:
    one lock, which the program's log reports as made by `way` (no failure)
    and the locker as in force. Returns the seconds from the lock's reason to the
    program's success line."""
    with open(harness.config_path, "w", encoding="utf-8") as out:
        out.write(settings_text(TAG_NAME, -70, 1.0))
    harness.bluez.add_device(TAG, TAG_NAME, NEAR)
    started = time.time()
    program, window = harness.start_program(arguments=["--protect"], toggle=h.DANGER)
    advertiser = harness.advertiser(TAG)
    advertiser.set_level(NEAR)
    window.wait_status(h.SUCCESS, SLOW, "live values")
    check(not is_locked(), f"{locker.name} says the screen is locked before the walk")
    advertiser.set_level(FAR)
    reason_at, _ = program.wait_line(lambda line: line.startswith(LOW_SIGNAL), SLOW, "the lock's reason",
                                     since=started)
    outcome_at, outcome = program.wait_line(lambda line: line == LOCKED_LINE or line.startswith(LOCK_FAILED), SLOW,
                                            "the lock's outcome", since=reason_at)
    advertiser.set_level(NEAR)
    check(outcome == LOCKED_LINE, f"with {locker.name} the program said: {outcome}")
    check(is_locked(), f"the program said it locked, {locker.name} says the screen is not locked")
    locker.check_running()
    # The line after the success line names the way that confirmed.
    named_at, named = program.wait_line(lambda line: line.startswith("[System] Blokada potwierdzona przez "), SLOW,
                                        "the way that confirmed", since=outcome_at)
    check(named.startswith(f"[System] Blokada potwierdzona przez {way} ("), f"the program said: {named}")
    took = outcome_at - reason_at
    print(f"measured: {named[len('[System] '):]}; the success line {took:.2f} s after the lock's reason "
          f"(the confirmation held for a second first)", flush=True)
    locker.stop()
    return took


def needs(*programs):
    missing = [program for program in programs if not shutil.which(program)]
    check(not missing, f"not installed: {', '.join(missing)} (scripts/deps.sh's test packages)")


@scenario
def mate_screensaver(korvane):
    """mate-screensaver on its own session bus: org.mate.ScreenSaver confirms,
    and mate-screensaver-command -q says active."""
    needs("mate-screensaver", "mate-screensaver-command")
    with h.Harness(korvane, "mate_screensaver", mocked_screensaver=False) as harness:
        locker = Locker(harness, ["mate-screensaver", "--no-daemon"], "mate-screensaver")
        wait_for(lambda: harness.session_bus.has_owner("org.mate.ScreenSaver") or locker.process.poll() is not None,
                 SLOW, "mate-screensaver on the session bus")
        locker.check_running()
        walk_away_once(harness, locker,
                       lambda: "The screensaver is active" in locker.query("mate-screensaver-command", "-q"),
                       "org.mate.ScreenSaver")


@scenario
def xscreensaver(korvane):
    """xscreensaver's daemon, run as an unprivileged user since it will not
    lock as root, has no D-Bus name: the program locks through
    xscreensaver-command, and -time says "locked since"."""
    needs("xscreensaver", "xscreensaver-command")
    with h.Harness(korvane, "xscreensaver", mocked_screensaver=False) as harness:
        locker = Locker(harness, ["xscreensaver", "-no-splash"], "xscreensaver", user=UNPRIVILEGED)
        def answers():
            return " since " in locker.query("xscreensaver-command", "-time") or locker.process.poll() is not None
        wait_for(answers, SLOW, "xscreensaver's daemon to answer", interval=0.1)
        locker.check_running()
        walk_away_once(harness, locker,
                       lambda: " locked since " in locker.query("xscreensaver-command", "-time"), "xscreensaver")


def connected(bus, pid):
    """Whether process `pid` has a connection to `bus`."""
    daemon = bus.connection.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    for name in daemon.ListNames(dbus_interface="org.freedesktop.DBus"):
        if name.startswith(":"):
            try:
                if daemon.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus") == pid:
                    return True
            except h.dbus.exceptions.DBusException:
                pass
    return False


@scenario
def gnome_screensaver_crashes(korvane):
    """gnome-screensaver 3.6 on Xvfb confirms the lock and then crashes (it
    cannot grab what Xvfb lacks): the program must not count it as locked,
    and says that it left the bus; gnome-screensaver-command finds no
    screensaver any more."""
    needs("gnome-screensaver", "gnome-screensaver-command")
    with h.Harness(korvane, "gnome_screensaver_crashes", mocked_screensaver=False) as harness:
        locker = Locker(harness, ["gnome-screensaver", "--no-daemon"], "gnome-screensaver")
        wait_for(lambda: harness.session_bus.has_owner("org.gnome.ScreenSaver") or locker.process.poll() is not None,
                 SLOW, "gnome-screensaver on the session bus")
        locker.check_running()
        with open(harness.config_path, "w", encoding="utf-8") as out:
            out.write(settings_text(TAG_NAME, -70, 1.0))
        harness.bluez.add_device(TAG, TAG_NAME, NEAR)
        started = time.time()
        program, window = harness.start_program(arguments=["--protect"], toggle=h.DANGER)
        advertiser = harness.advertiser(TAG)
        advertiser.set_level(NEAR)
        window.wait_status(h.SUCCESS, SLOW, "live values")
        advertiser.set_level(FAR)
        reason_at, _ = program.wait_line(lambda line: line.startswith(LOW_SIGNAL), SLOW, "the lock's reason",
                                         since=started)
        _, outcome = program.wait_line(lambda line: line == LOCKED_LINE or line.startswith(LOCK_FAILED), SLOW,
                                       "the lock's outcome", since=reason_at)
        advertiser.set_level(NEAR)
        check(outcome.startswith(LOCK_FAILED), f"the program counted a crashed gnome-screensaver as a lock: {outcome}")
        check("org.gnome.ScreenSaver: confirmed, then it left the bus within 1 s" in outcome,
              f"the failure does not say what happened: {outcome}")
        check(locker.process.poll() is not None, "gnome-screensaver still runs")
        answer = locker.query("gnome-screensaver-command", "-q")
        check("is active" not in answer, f"gnome-screensaver-command says: {answer}")
        print(f"measured: gnome-screensaver ended with status {locker.process.returncode}", flush=True)
        locker.stop()


@scenario
def cinnamon_screensaver(korvane):
    """cinnamon-screensaver on its own display (its backup locker, which it
    leaves running outside its process tree, stays with that display):
    org.cinnamon.ScreenSaver confirms, and cinnamon-screensaver-command -q
    says active."""
    needs("cinnamon-screensaver", "cinnamon-screensaver-command")
    with h.Harness(korvane, "cinnamon_screensaver", mocked_screensaver=False) as harness:
        locker = Locker(harness, ["cinnamon-screensaver"], "cinnamon-screensaver")
        wait_for(lambda: harness.session_bus.has_owner("org.cinnamon.ScreenSaver") or locker.process.poll() is not None,
                 SLOW, "cinnamon-screensaver on the session bus")
        locker.check_running()
        try:
            walk_away_once(harness, locker,
                           lambda: "The screensaver is active" in locker.query("cinnamon-screensaver-command", "-q"),
                           "org.cinnamon.ScreenSaver")
        finally:
            for pid in running_with("cs-backup-locker", f"DISPLAY={harness.desktop.display}"):
                os.kill(pid, 15)


LOGIND = "org.freedesktop.login1"
SESSION = "/org/freedesktop/login1/session/c1"


def mock_logind(harness):
    """logind mocked on the private system bus with the session c1, to which
    every process here belongs; returns its log."""
    logind, log = h.start_dbusmock(harness.processes, harness.bluez.bus, harness.folder, "logind", "system")
    wait_for(lambda: harness.bluez.bus.has_owner(LOGIND) or logind.poll() is not None, SLOW, "the logind mock")
    manager = "/org/freedesktop/login1"
    harness.bluez.bus.call(LOGIND, manager, h.MOCK_IFACE, "AddSession", "c1", "seat0", os.getuid(),
                           pwd.getpwuid(os.getuid()).pw_name, True)
    # The template has no GetSessionByPID.
    harness.bluez.bus.call(LOGIND, manager, h.MOCK_IFACE, "AddMethod", "org.freedesktop.login1.Manager",
                           "GetSessionByPID", "u", "o", f'ret = "{SESSION}"')
    return log


@scenario
def i3lock_behind_xss_lock(korvane):
    """i3lock run by xss-lock on logind's Lock signal (logind mocked with the
    user's session c1): the program's logind way confirms through LockedHint,
    which xss-lock sets while i3lock runs; i3lock is running, holding the screen."""
    needs("xss-lock", "i3lock")
    with h.Harness(korvane, "i3lock_behind_xss_lock", mocked_screensaver=False) as harness:
        mock_logind(harness)
        locker = Locker(harness, ["xss-lock", "--session=c1", "--", "i3lock", "--nofork"], "xss-lock",
                        system_bus=True)

        def locked_hint():
            return bool(harness.bluez.bus.call(LOGIND, SESSION, "org.freedesktop.DBus.Properties", "Get",
                                               "org.freedesktop.login1.Session", "LockedHint"))

        def i3lock_running():
            names = []
            for pid in descendants(locker.process.pid):
                try:
                    with open(f"/proc/{pid}/comm") as comm:
                        names.append(comm.read().strip())
                except OSError:
                    pass
            return "i3lock" in names

        wait_for(lambda: connected(harness.bluez.bus, locker.process.pid) or locker.process.poll() is not None, SLOW,
                 "xss-lock on the system bus", interval=0.05)
        locker.check_running()
        walk_away_once(harness, locker, lambda: locked_hint() and i3lock_running(), "logind")


def grim_colour(locker):
    """The colour in the middle of sway's output, as grim sees it."""
    shot = subprocess.run(["grim", "-t", "ppm", "-"], env=locker.environment, capture_output=True, timeout=10).stdout
    magic, size, _, pixels = shot.split(b"\n", 3)
    width, height = map(int, size.split())
    check(magic == b"P6", "grim gave no picture")
    middle = 3 * (width * (height // 2) + width // 2)
    return "#" + pixels[middle:middle + 3].hex()


@scenario
def swaylock_on_sway(korvane):
    """sway headless, run as an unprivileged user with swayidle waiting for
    logind's Lock signal to run its own swaylock: the program, on the sway
    session's Wayland display, locks with swaylock -f and counts its exit as
    the confirmation; the output shows swaylock's white, logind's Lock is
    never sent (so swayidle starts no second swaylock), and swaylock runs."""
    needs("sway", "swayidle", "swaylock", "grim")
    with h.Harness(korvane, "swaylock_on_sway", mocked_screensaver=False) as harness:
        logind_log = mock_logind(harness)
        runtime = os.path.join(harness.folder, "sway-runtime")
        os.mkdir(runtime, 0o700)
        entry = pwd.getpwnam(UNPRIVILEGED)
        os.chown(runtime, entry.pw_uid, entry.pw_gid)
        config = os.path.join(harness.folder, "sway.conf")
        with open(config, "w") as out:
            out.write("output HEADLESS-1 resolution 640x480 background #203040 solid_color\n")
        os.chmod(config, 0o644)
        sway = Locker(harness, ["sway", "-c", config], "sway", user=UNPRIVILEGED,
                      environment=dict(XDG_RUNTIME_DIR=runtime, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                                       WLR_RENDERER="pixman"))
        display = os.path.join(runtime, "wayland-1")
        wait_for(lambda: os.path.exists(display) or sway.process.poll() is not None, SLOW, "sway's Wayland display")
        sway.check_running()
        sway.environment["WAYLAND_DISPLAY"] = display
        wait_for(lambda: grim_colour(sway) == "#203040", SLOW, "sway's background")
        idle = Locker(harness, ["swayidle", "-w", "lock", "swaylock -f -c ff0000"], "swayidle", user=UNPRIVILEGED,
                      system_bus=True,
                      environment=dict(XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY=display, XDG_SESSION_ID="c1"))
        wait_for(lambda: connected(harness.bluez.bus, idle.process.pid) or idle.process.poll() is not None, SLOW,
                 "swayidle on the system bus", interval=0.05)
        idle.check_running()
        harness.program_environment = dict(WAYLAND_DISPLAY=display, XDG_CURRENT_DESKTOP="sway")

        def swaylock_running():
            return bool(swaylocks_on(display))

        walk_away_once(harness, sway, lambda: grim_colour(sway) == "#ffffff" and swaylock_running(), "swaylock")
        with open(logind_log) as log:
            check(not any(line.split()[1:2] == ["Lock"] for line in log), "logind's Lock was sent too")
        # swaylock -f left the program's process tree: it is found by the display it locks.
        for pid in swaylocks_on(display):
            os.kill(pid, 15)
        idle.stop()


DISPLAY_MANAGER = "org.gnome.DisplayManager"


SYSTEMD = "org.freedesktop.systemd1"


# Built for the shell's process alone: libsystemd's answer to which user unit
# a process runs in, so the shell counts as started by a systemd user manager.
USER_UNIT_SHIM = r"""
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
int sd_pid_get_user_unit(pid_t pid, char **unit)
{
    (void)pid;
    *unit = strdup("org.gnome.Shell@wayland.service");
    return *unit ? 0 : -12;
}
"""


def pretend_ibus_is_a_user_service(harness):
    """A systemd user manager on the session bus that knows every unit, and
    the shell inside one of its units: the shell then leaves ibus-daemon to
    it. Spawning it itself, the shell runs a script in the forked child
    before the exec, which can wait for good on a GLib lock that another
    thread held at the fork (about one start in six), and the shell's
    start-up with it. Returns the environment that puts the shell in a unit."""
    source = os.path.join(harness.folder, "user_unit.c")
    shim = os.path.join(harness.folder, "user_unit.so")
    with open(source, "w") as out:
        out.write(USER_UNIT_SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, source], check=True, timeout=60)
    environment = dict(os.environ)
    environment["DBUS_SESSION_BUS_ADDRESS"] = harness.session_bus.address
    harness.processes.start(
        ["/usr/bin/python3", "-m", "dbusmock", "--logfile", os.path.join(harness.folder, "systemd.log"), SYSTEMD,
         "/org/freedesktop/systemd1", f"{SYSTEMD}.Manager"],
        env=environment, stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(harness.folder, "systemd.stderr"), "w"))
    wait_for(lambda: harness.session_bus.has_owner(SYSTEMD), SLOW, "the systemd manager mock")
    harness.session_bus.call(SYSTEMD, "/org/freedesktop/systemd1", h.MOCK_IFACE, "AddMethod", f"{SYSTEMD}.Manager",
                             "GetUnit", "s", "o", "ret = dbus.ObjectPath('/org/freedesktop/systemd1/unit/ibus')")
    return {"LD_PRELOAD": shim}


def start_gnome_shell(harness, session):
    """GNOME Shell once it says its start-up is over (its shield answers then)."""
    in_a_unit = pretend_ibus_is_a_user_service(harness)
    shell = Locker(harness, ["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1024x768"],
                   "gnome-shell", system_bus=True, environment=dict(session, **in_a_unit))

    def started():
        with open(os.path.join(harness.folder, f"{shell.name}.log")) as log:
            return "GNOME Shell started at " in log.read() or shell.process.poll() is not None

    wait_for(started, SLOW, "GNOME Shell's start-up", interval=0.1)
    shell.check_running()
    return shell


@scenario
def gnome_shell(korvane):
    """GNOME Shell headless on a Wayland display of its own, with logind
    (the user's session c1) and GDM mocked on the system bus and the
    screensaver proxy, which a private bus does not start on demand, run by
    hand: org.gnome.ScreenSaver confirms, the proxy's GetActive says active
    and the shell set the session's LockedHint."""
    needs("gnome-shell", "gjs")
    # The shell has a screen shield only beside systemd's seats and a GDM of 3.5.91 or later.
    check(os.path.isdir("/run/systemd/seats"), "no /run/systemd/seats: GNOME Shell locks only beside systemd-logind")
    with h.Harness(korvane, "gnome_shell", mocked_screensaver=False) as harness:
        system_bus = harness.bluez.bus
        mock_logind(harness)
        environment = dict(os.environ)
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus.address
        harness.processes.start(
            ["/usr/bin/python3", "-m", "dbusmock", "--system", DISPLAY_MANAGER, "/org/gnome/DisplayManager/Manager",
             "org.gnome.DisplayManager.Manager"],
            env=environment, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(harness.folder, "display-manager.stderr"), "w"))
        wait_for(lambda: system_bus.has_owner(DISPLAY_MANAGER), SLOW, "the display manager mock")
        system_bus.call(DISPLAY_MANAGER, "/org/gnome/DisplayManager/Manager", h.MOCK_IFACE, "AddProperty",
                        "org.gnome.DisplayManager.Manager", "Version", "43.0")
        runtime = os.path.join(harness.folder, "shell-runtime")
        os.mkdir(runtime, 0o700)
        home = os.path.join(harness.folder, "shell-home")
        os.mkdir(home, 0o700)
        session = dict(XDG_RUNTIME_DIR=runtime, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                       XDG_SESSION_ID="c1", XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="GNOME")
        shell = start_gnome_shell(harness, session)
        # The shell's children too, also when the scenario fails.
        try:
            proxy = Locker(harness, ["gjs", "/usr/share/gnome-shell/org.gnome.ScreenSaver"], "screensaver-proxy",
                           environment=session)
            wait_for(lambda: harness.session_bus.has_owner("org.gnome.ScreenSaver") or proxy.process.poll() is not None,
                     SLOW, "the screensaver proxy on the session bus")
            proxy.check_running()

            def active():
                return bool(harness.session_bus.call("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                                                     "org.gnome.ScreenSaver", "GetActive"))

            def locked_hint():
                return bool(system_bus.call(LOGIND, SESSION, "org.freedesktop.DBus.Properties", "Get",
                                            "org.freedesktop.login1.Session", "LockedHint"))

            walk_away_once(harness, shell, lambda: active() and locked_hint(), "org.gnome.ScreenSaver")
            proxy.stop()
        finally:
            shell.stop()


def swaylocks_on(display):
    """The pids of the swaylocks on the Wayland display `display`."""
    return running_with("swaylock", f"WAYLAND_DISPLAY={display}")


def running_with(command, setting):
    """The pids of the live processes named `command` whose environment has
    `setting` ("NAME=value"): those a locker left outside its process tree."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # "1234 (swaylock) S 1 ...": the name, then the state.
                head, tail = stat.read().rsplit(")", 1)
            if head.split("(", 1)[1] != command[:15] or tail.split()[0] == "Z":
                continue
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if setting.encode() in environ.read().split(b"\0"):
                    found.append(int(entry))
        except (OSError, IndexError):
            continue
    return found


if __name__ == "__main__":
    sys.exit(s.main(__doc__))
