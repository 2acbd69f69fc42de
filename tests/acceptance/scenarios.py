#!/usr/bin/python3
"""What a user of korvane meets, scenario by scenario, on the harness's desktop
and buses. Each scenario checks the program's exact log lines, the lock calls
that reach the screensaver (how many, and when) and the colours the window
shows.

Usage: scenarios.py --korvane BINARY NAME      (NAME from --list)
"""
import argparse
import json
import os
import pwd
import re
import signal
import subprocess
import sys
import threading
import time

import harness as h
from harness import check, wait_for

SCENARIOS = {}


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


TAG = "AA:BB:CC:DD:EE:01"
TAG_NAME = "Opaska Ani"
NEIGHBOUR = "AA:BB:CC:DD:EE:02"
NEIGHBOUR_NAME = "Zegarek sąsiada"
# A second device that advertises the tag's name.
TWIN = "AA:BB:CC:DD:EE:03"
NEAR = -55
FAR = -85

LOCKED_LINE = "[System] Wykonano blokadę ekranu (Linux/xdg)."
# The line after it: the harness's screensaver confirmed the lock.
CONFIRMED = re.compile(r"\[System\] Blokada potwierdzona przez org\.gnome\.ScreenSaver \(\d+,\d\d s\)")
SCAN_LOST = "[Bluetooth] Skanowanie przerwane: "
NO_TRAY_LINE = "Tray creation failed: no system tray on this desktop"
TRAY_CAME_LINE = "[Core] Zasobnik systemowy jest dostępny: ikona w zasobniku."
TRAY_WENT_LINE = "[Core] Zasobnik systemowy zniknął: zamknięcie okna nie schowa go do zasobnika."
TRAY_NAME = "Pellorin"
START_FAILED = "[ERROR] Nie udało się uruchomić skanowania BLE: "
CHART_TITLE = "Korvane — sygnał"
LOCK_NOW_LINE = "[Core] Blokada natywna z powodu: na żądanie z zasobnika"

# The product's promises, measured between the mock's times.
LOCK_LATENCY = 0.3          # from the report that qualifies to the Lock call
DEAD_LOOP_WINDOW = (6.0, 7.2)  # from the last report to the dead-loop Lock call
# How long the suite allows things that have no promise, on a loaded machine.
SLOW = 15


def one_decimal(value):
    return f"{value:.1f}"


# --- the lock rule, written plainly from its description --------------------

def expected_locks(reports, threshold, timeout, smoothed=None):
    """Which reports report a lock. Smoothing: exponential moving average with
    alpha 0.3, the first sample taken as it is. Weak: smoothed strictly below
    the threshold. The first weak sample starts the weak period; the first
    weak sample `timeout` or more after the period's start locks, and the
    period ends; a sample that is not weak ends it too.
    Returns (report time, smoothed, elapsed, first weak time) for each lock."""
    alpha = 0.3
    locks = []
    weak_since = None
    for sent, rssi in reports:
        smoothed = float(rssi) if smoothed is None else alpha * rssi + (1.0 - alpha) * smoothed
        if smoothed < threshold:
            if weak_since is None:
                weak_since = sent
            elif sent - weak_since >= timeout:
                locks.append((sent, smoothed, sent - weak_since, weak_since))
                weak_since = None
        else:
            weak_since = None
    return locks


def lock_reason_pattern(smoothed):
    return re.compile(r"\[Core\] Blokada natywna z powodu: Niski sygnał \(EMA RSSI: "
                      + re.escape(one_decimal(smoothed)) + r"\) przez (\d+\.\d)s")


class Run:
    """One protection run as its scanner sees it: its threshold and delay, and
    the time from which every report the advertiser sent reached it, with the
    scanner's smoothed value at that time (None for a scanner that had no
    sample yet). Reports that a fresh scanner missed before its scan was up
    were all at NEAR, which leaves the smoothed value as it is."""

    def __init__(self, since, threshold, timeout, smoothed=None):
        check(timeout % 2 == 1, "the advertiser's schedule keeps clear of lock boundaries only for odd delays")
        self.since = since
        self.threshold = threshold
        self.timeout = timeout
        self.smoothed = smoothed

    def expected_locks(self, reports):
        return expected_locks([report for report in reports if report[0] >= self.since],
                              self.threshold, self.timeout, self.smoothed)


def check_run_locks(harness, advertiser, run):
    """The locks of the run are exactly those the rule gives for the reports
    sent: as many, each Lock call no earlier than the delay after its weak
    period's first report and within LOCK_LATENCY of the report that
    qualifies, and each with its log line. Returns the expected locks."""
    since, timeout = run.since, run.timeout
    expected = run.expected_locks(advertiser.sent(since))
    locks = locks_since(harness, since)
    check(len(locks) == len(expected),
          f"{len(locks)} lock calls, expected {len(expected)}: calls at {relative(locks, since)}, "
          f"qualifying reports at {relative([e[0] for e in expected], since)}")
    for number, (lock, (qualifying, smoothed_value, elapsed, weak_since)) in enumerate(zip(locks, expected), 1):
        check(lock - weak_since >= timeout,
              f"lock {number} came {lock - weak_since:.3f} s after its first weak report, before the delay")
        check(0 <= lock - qualifying <= LOCK_LATENCY,
              f"lock {number} came {lock - qualifying:.3f} s after the report that qualifies")
        measured(f"lock {number}: {lock - weak_since:.3f} s after its first weak report, "
                 f"{lock - qualifying:.3f} s after the report that qualifies")
    reasons = [line for line in harness.program.lines(since) if line.startswith("[Core] Blokada natywna")]
    check(len(reasons) == len(expected), f"lock log lines: {reasons}")
    for reason, (qualifying, smoothed_value, elapsed, weak_since) in zip(reasons, expected):
        match = lock_reason_pattern(smoothed_value).fullmatch(reason)
        check(match, f"lock line {reason!r}, expected EMA {one_decimal(smoothed_value)} after {elapsed:.3f} s")
        logged_elapsed = float(match.group(1))
        check(abs(logged_elapsed - elapsed) <= 0.1 + 1e-9,
              f"lock line {reason!r} gives {logged_elapsed} s, the reports were {elapsed:.3f} s apart")
    return expected


def measured(text):
    print(f"measured: {text}", flush=True)


def relative(times, origin):
    return "[" + ", ".join(f"{t - origin:+.3f}" for t in times) + "]"


def check_log(harness, since, expected, what, until=None):
    """The log lines from `since` (to `until`) are exactly `expected` (strings,
    or compiled patterns to match in full)."""
    lines = [line for arrived, line in harness.program.timed_lines(since) if until is None or arrived < until]
    ok = len(lines) == len(expected) and all(
        (item.fullmatch(line) if isinstance(item, re.Pattern) else item == line)
        for item, line in zip(expected, lines))
    check(ok, f"{what}: log lines\n  " + "\n  ".join(lines) + "\nexpected\n  "
          + "\n  ".join(item.pattern if isinstance(item, re.Pattern) else item for item in expected))


def lock_pair(smoothed):
    return [lock_reason_pattern(smoothed), LOCKED_LINE, CONFIRMED]


def wait_confirmed(harness, count, since, timeout):
    """The program has logged `count` confirmed locks since `since`, each a
    moment after its Lock call."""
    wait_for(lambda: len([line for line in harness.program.lines(since) if CONFIRMED.fullmatch(line)]) >= count,
             timeout, f"{count} confirmed lock(s) in the log")


def wait_locks(harness, count, since, timeout):
    return wait_for(lambda: len([t for t in harness.screensaver.lock_times() if t >= since]) >= count,
                    timeout, f"{count} lock call(s)")


def locks_since(harness, since):
    return [t for t in harness.screensaver.lock_times() if t >= since]


def config_text(path):
    with open(path, encoding="utf-8") as config:
        return config.read()


def settings_text(target, threshold, timeout):
    return json.dumps({"target": target, "threshold": threshold, "timeout": timeout}, ensure_ascii=True)


def start_protection(harness, window, advertiser=None):
    """Presses the toggle; waits for the active look and, with an advertiser,
    for live values. Returns the time of the press."""
    pressed = time.time()
    window.toggle()
    window.wait_toggle(h.DANGER, SLOW, "protection to turn on")
    if advertiser:
        window.wait_status(h.SUCCESS, SLOW, "live values")
    return pressed


def walk_away(harness, window, advertiser, run, locks=1, far=FAR, near=NEAR):
    """The device falls to `far`, and goes out of range right after the report
    that brings the walk's lock number `locks` by the rule; then it comes back
    to `near`. All the run's locks so far are checked against the rule. With a
    window, it shows the locked look while the device is away, and live values
    again when it is back. Returns the walk's locks by the rule."""
    before = len(run.expected_locks(advertiser.sent()))
    start = time.time()
    advertiser.set_level(far, silent_when=lambda sent: len(run.expected_locks(sent)) >= before + locks)
    wait_for(advertiser.is_silent, run.timeout * locks + SLOW, f"the walk to bring {locks} lock(s) by the rule")
    wait_locks(harness, locks, start, SLOW)
    wait_confirmed(harness, locks, start, SLOW)
    if window:
        window.wait_status(h.DANGER, SLOW, "the locked look")
        check(window.toggle_colour() == h.DANGER, "protection went off with the lock")
    advertiser.set_level(near)
    if window:
        window.wait_status(h.SUCCESS, SLOW, "live values after the device came back")
    # The smoothed value climbs back over the threshold within a few reports.
    time.sleep(1.0)
    return check_run_locks(harness, advertiser, run)[before:]


def restart_protection(window, what):
    """Protection off and on again with the window's toggle, which saves the settings it starts with."""
    window.toggle()
    window.wait_toggle(h.SUCCESS, SLOW, "protection off")
    window.toggle()
    window.wait_toggle(h.DANGER, SLOW, what)


def start_near(harness):
    """The tag known to BlueZ at NEAR, the program started, the tag advertising at NEAR."""
    harness.bluez.add_device(TAG, TAG_NAME, NEAR)
    program, window = harness.start_program()
    advertiser = harness.advertiser(TAG)
    advertiser.set_level(NEAR)
    return program, window, advertiser


# --- scenarios ----------------------------------------------------------------

@scenario
def walk_away_locks(korvane):
    """Device at -55; the user types its name, clicks the distance slider at
    -70, drags the delay to 3 s and starts protection; the device falls to -85
    at 5 reports a second: a lock when the rule says, the next one a delay
    later while the signal stays weak, and no other; the window shows the
    locked look, then live values when the device returns."""
    seeded = settings_text("Inny", -50, 1.0)
    with h.Harness(korvane, "walk_away_locks", config_text=seeded) as harness:
        _, window, advertiser = start_near(harness)
        window.type_device(TAG_NAME)
        window.set_threshold(-70)
        window.set_delay(3, current=1)
        pressed = start_protection(harness, window, advertiser)
        check(config_text(harness.config_path) == settings_text(TAG_NAME, -70, 3.0),
              f"config.json after the start: {config_text(harness.config_path)}")
        time.sleep(1.0)
        expected = walk_away(harness, window, advertiser, Run(pressed, -70, 3.0), locks=2)
        check(len(expected) == 2, f"the walk gave {len(expected)} locks by the rule, the scenario needs 2")
        check_log(harness, pressed, lock_pair(expected[0][1]) + lock_pair(expected[1][1]), "the walk-away")


def wait_dead_loop(harness, last_report, since):
    """One dead-loop lock 6.0 to 7.2 s after `last_report`'s time, with its log
    lines; then no other. Returns the log lines it expects since `since`."""
    wait_locks(harness, 1, last_report, DEAD_LOOP_WINDOW[1] + SLOW)
    locks = locks_since(harness, last_report)
    after = locks[0] - last_report
    check(DEAD_LOOP_WINDOW[0] <= after <= DEAD_LOOP_WINDOW[1],
          f"the dead-loop lock came {after:.3f} s after the last report")
    measured(f"dead-loop lock {after:.3f} s after the last report")
    # The watchdog looks once a second: a second lock would have come by now.
    time.sleep(2.5)
    check(len(locks_since(harness, last_report)) == 1,
          f"{len(locks_since(harness, last_report))} lock calls after the device went silent, expected 1")
    elapsed = r"(6\.[0-9]|7\.[0-2])"
    return [re.compile(r"\[Watchdog\] DEAD LOOP — urządzenie utracone \(" + elapsed + r"s > 6\.0s\)"),
            re.compile(r"\[Core\] DEAD LOOP \(lock\) z powodu: Utrata sygnału \(Watchdog " + elapsed
                       + r"s > 6\.0s\)"),
            LOCKED_LINE, CONFIRMED]


def check_clean_end(harness, status, what):
    """The program ended with status 0, its loop thread joined, and left
    neither its lock file nor its socket behind."""
    check(status == 0, f"{what}: the program ended with status {status}")
    check(not any(line.startswith("[Core] Wątek skanera") for line in harness.program.lines()),
          f"{what}: the loop thread did not end in time")
    leftovers = [name for name in os.listdir(harness.runtime) if name.startswith("korvane")]
    check(not leftovers, f"{what}: left behind in XDG_RUNTIME_DIR: {leftovers}")


def quit_from_tray(harness):
    """Chooses "Wyjdź": the program ends with status 0 and leaves nothing behind."""
    harness.choose_tray_item("Wyjdź")
    check_clean_end(harness, harness.program.wait_end(SLOW), "\"Wyjdź\"")


@scenario
def silence_dead_loop(korvane):
    """Protection on, the device's reports stop: one dead-loop lock 6.0 to 7.2 s
    after the last report, and only one; the locked look; live values again
    when the device is back."""
    with h.Harness(korvane, "silence_dead_loop", config_text=settings_text(TAG_NAME, -70, 3.0)) as harness:
        _, window, advertiser = start_near(harness)
        pressed = start_protection(harness, window, advertiser)
        time.sleep(1.0)
        last_report, _ = advertiser.silence()
        expected = wait_dead_loop(harness, last_report, pressed)
        window.wait_status(h.DANGER, SLOW, "the locked look")
        check(window.toggle_colour() == h.DANGER, "protection went off with the dead-loop lock")
        advertiser.set_level(NEAR)
        window.wait_status(h.SUCCESS, SLOW, "live values after the device came back")
        check_log(harness, pressed, expected, "the silence")
        check(len(locks_since(harness, pressed)) == 1, "locks after the device came back")


def start_fails_then_works(korvane, name, prepare, recover, adapter):
    """Protection cannot start: the failure in the window (DANGER), the button
    back to inactive, the log line, no lock, the program still answering.
    After `recover`, protection started again works."""
    with h.Harness(korvane, name, config_text=settings_text(TAG_NAME, -70, 1.0), adapter=adapter) as harness:
        prepare(harness)
        program, window = harness.start_program()
        pressed = time.time()
        window.toggle()
        program.wait_line(lambda line: line.startswith(START_FAILED), SLOW, "the start's failure line",
                          since=pressed)
        window.wait_status(h.DANGER, SLOW, "the failure in the status line")
        window.wait_toggle(h.SUCCESS, SLOW, "the button back to inactive")
        # A watchdog left running would lock 6 s after the start.
        time.sleep(7.5)
        check(not locks_since(harness, pressed), "a failed start locked")
        check_log(harness, pressed, [re.compile(re.escape(START_FAILED) + r".+")], "the failed start")
        check(window.toggle_colour() == h.SUCCESS and window.status_colour() == h.DANGER,
              "the window changed after the failed start")

        recover(harness)
        advertiser = harness.advertiser(TAG)
        advertiser.set_level(NEAR)
        restarted = start_protection(harness, window, advertiser)
        time.sleep(1.0)
        expected = walk_away(harness, window, advertiser, Run(restarted, -70, 1.0))
        check_log(harness, restarted, lock_pair(expected[0][1]), "protection after the recovery")
        quit_from_tray(harness)


@scenario
def start_without_adapter(korvane):
    def recover(harness):
        harness.bluez.add_adapter()
        harness.bluez.add_device(TAG, TAG_NAME, NEAR)
    start_fails_then_works(korvane, "start_without_adapter", lambda harness: None, recover, adapter=False)


@scenario
def start_with_adapter_off(korvane):
    def prepare(harness):
        harness.bluez.add_device(TAG, TAG_NAME, NEAR)
        harness.bluez.set_powered(False)
    start_fails_then_works(korvane, "start_with_adapter_off", prepare,
                           lambda harness: harness.bluez.set_powered(True), adapter=True)


def adapter_lost_mid_run(korvane, name, lose, restore, lost_reason=".+"):
    """The adapter is lost while protecting (`lose`): the loss in the log, the
    status in DANGER, protection still on, the watchdog's lock; when it is back
    (`restore`), live values, and a later walk-away locks."""
    with h.Harness(korvane, name, config_text=settings_text(TAG_NAME, -70, 1.0)) as harness:
        _, window, advertiser = start_near(harness)
        pressed = start_protection(harness, window, advertiser)
        time.sleep(1.0)
        with advertiser_paused(advertiser):
            last_report = advertiser.sent()[-1][0]
            lose(harness)
        window.wait_status(h.DANGER, SLOW, "the lost adapter in the status line")
        check(window.toggle_colour() == h.DANGER, "losing the adapter turned protection off")
        expected = [re.compile(re.escape(SCAN_LOST) + lost_reason)] + wait_dead_loop(harness, last_report, pressed)
        check_log(harness, pressed, expected, "the lost adapter")

        back = time.time()
        restore(harness)
        window.wait_status(h.SUCCESS, SLOW, "live values with the adapter back")
        measured(f"live values {time.time() - back:.1f} s after the adapter came back")
        # The re-added tag's first sighting at the mock's -79 (twice when it comes while
        # discovery starts) fades from the average before the walk.
        time.sleep(2.5)
        walked = time.time()
        # Nothing reached the scanner while the adapter was away.
        locks = walk_away(harness, window, advertiser, Run(back, -70, 1.0, smoothed=NEAR))
        check_log(harness, walked, lock_pair(locks[0][1]), "the walk-away with the adapter back")


@scenario
def adapter_removed_mid_run(korvane):
    def restore(harness):
        harness.bluez.add_adapter()
        harness.bluez.add_device(TAG, TAG_NAME, NEAR)
    adapter_lost_mid_run(korvane, "adapter_removed_mid_run", lambda harness: harness.bluez.remove_adapter(),
                         restore)


@scenario
def adapter_off_mid_run(korvane):
    """As above, with the adapter switched off and on; the device goes on
    advertising meanwhile, unheard."""
    adapter_lost_mid_run(korvane, "adapter_off_mid_run", lambda harness: harness.bluez.set_powered(False),
                         lambda harness: harness.bluez.set_powered(True))


@scenario
def bluez_restarted_mid_run(korvane):
    """As above, with bluetoothd going away and a new one coming back, which
    announces the adapter and the device a moment after taking its name."""
    def restore(harness):
        harness.bluez.start_service()
        time.sleep(0.3)
        adapter_back = time.time()
        harness.bluez.add_adapter()
        harness.bluez.add_device(TAG, TAG_NAME, NEAR)
        # Discovery restarts on the adapter's appearance, not on the next 3 s retry.
        started = wait_for(lambda: [t for t in harness.bluez.call_times("StartDiscovery") if t >= adapter_back],
                           SLOW, "StartDiscovery on the new BlueZ")
        after = started[0] - adapter_back
        measured(f"StartDiscovery on the new BlueZ {after:.3f} s after its adapter appeared")
        check(after < 1.0, f"StartDiscovery came {after:.3f} s after the adapter")
    adapter_lost_mid_run(korvane, "bluez_restarted_mid_run", lambda harness: harness.bluez.stop_service(), restore,
                         lost_reason=re.escape("usługa BlueZ nie działa"))


class advertiser_paused:
    """No report is sent inside the block (the device goes silent), and the
    level it had comes back after it."""

    def __init__(self, advertiser):
        self._advertiser = advertiser

    def __enter__(self):
        last = self._advertiser.silence()
        self._level = last[1]
        return self

    def __exit__(self, *failure):
        self._advertiser.set_level(self._level)
        return False


# The far end of a walk that wanders: every report changes the smoothed value
# at its first decimal, so the lock line shows whether a report was missed.
WANDERING = [-80, -95, -84, -91, -99, -82, -88]


class PointerInUse:
    """Someone at the desk: the pointer moves every half second, away from the
    window, until the block ends; `last_move` brackets the last move."""

    def __init__(self, desktop):
        self._desktop = desktop
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._move, daemon=True)
        self.last_move = None

    def _move(self):
        x, y = h.AWAY_FROM_WINDOW
        step = 1
        while not self._stop.is_set():
            began = time.time()
            # Without --sync, which waits for a motion that a move to where
            # the pointer already is never makes.
            self._desktop.run("xdotool", "mousemove", str(x - 10 * (step % 2)), str(y))
            self.last_move = (began, time.time())
            step += 1
            self._stop.wait(0.5)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *failure):
        self._stop.set()
        self._thread.join()
        return False


# The idle option's wait, and the longest gap between two of the advertiser's reports.
IDLE_WAIT = 15.0
REPORT_GAP = 0.3


@scenario
def idle_wait_at_the_desk(korvane):
    """The user ticks "Nie blokuj, gdy używam komputera" and starts protection
    with a 3 s delay; the device falls to -85 while the pointer moves every
    half second: no lock through 10 s of weak reports, and the window says
    what it waits for. The pointer stops: the lock comes 15 s after its last
    move, within a report."""
    with h.Harness(korvane, "idle_wait_at_the_desk") as harness:
        _, window, advertiser = start_near(harness)
        window.type_device(TAG_NAME)
        window.set_delay(3, current=1)
        window.click(h.IDLE_CHECKBOX)
        pressed = start_protection(harness, window, advertiser)
        saved = json.dumps({"target": TAG_NAME, "threshold": -70, "timeout": 3.0, "idle_seconds": 15},
                           ensure_ascii=True)
        check(config_text(harness.config_path) == saved, f"config.json: {config_text(harness.config_path)}")
        with PointerInUse(harness.desktop) as pointer:
            advertiser.set_level(FAR)
            weak_from = time.time()
            window.wait_status(h.WARNING, SLOW, "the wait for idleness")
            time.sleep(max(0.0, weak_from + 10.0 - time.time()))
            check(not locks_since(harness, pressed), "a lock while the computer was in use")
        first, last = pointer.last_move
        wait_locks(harness, 1, pressed, IDLE_WAIT + SLOW)
        lock = locks_since(harness, pressed)[0]
        check(IDLE_WAIT <= lock - first and lock - last <= IDLE_WAIT + REPORT_GAP + LOCK_LATENCY,
              f"the lock came {lock - last:.2f} s after the last input, not {IDLE_WAIT} s")
        wait_confirmed(harness, 1, pressed, SLOW)
        check(len(locks_since(harness, pressed)) == 1, "more than one lock for the walk")


WEAK_WARNING = "Słaby sygnał — blokada za 3 s"
HOLD_LINE = "[Core] Jestem tu: blokada przy słabym sygnale wstrzymana na 300.0 s."


@scenario
def here_at_the_desk(korvane):
    """Protection with a 3 s delay, on a desktop whose notifications offer
    actions: as the device falls to -85 a notification warns of the lock with
    "Jestem tu"; answered, no lock comes through 10 s of weak reports while the
    window shows the hold, and a device that then falls silent still locks
    once, by the watchdog."""
    with h.Harness(korvane, "here_at_the_desk", config_text=settings_text(TAG_NAME, -70, 3.0),
                   notification_capabilities=["body", "actions"]) as harness:
        program, window, advertiser = start_near(harness)
        pressed = start_protection(harness, window, advertiser)
        time.sleep(1.0)
        advertiser.set_level(FAR)
        weak_from = time.time()
        wait_for(lambda: harness.notifications.notifications(pressed), SLOW, "the warning before the lock",
                 interval=0.05)
        [(warning, summary, body, actions)] = harness.notifications.notifications(pressed)
        harness.notifications.invoke(warning, "keep")
        answered = time.time()
        measured(f"the warning {answered - weak_from:.3f} s after the device fell to {FAR}")
        check(summary == WEAK_WARNING, f"the warning's summary: {summary!r}")
        check(list(zip(actions[::2], actions[1::2])).count(("keep", "Jestem tu")) == 1,
              f"the warning's actions: {actions}")
        check(not locks_since(harness, pressed), f"a lock before the warning was answered ({body!r})")
        program.wait_line(lambda line: line == HOLD_LINE, SLOW, "the hold in the log", since=pressed)
        window.wait_status(h.WARNING, SLOW, "the hold's status")
        # Protection stays on: the watchdog still watches.
        check(window.toggle_colour() == h.DANGER, "the toggle during the hold offers no stop")
        time.sleep(max(0.0, weak_from + 10.0 - time.time()))
        check(not locks_since(harness, pressed), "a weak-signal lock after \"Jestem tu\"")

        last_report, _ = advertiser.silence()
        expected = wait_dead_loop(harness, last_report, pressed)
        check_log(harness, pressed, [HOLD_LINE] + expected, "the hold, then the silence")


@scenario
def scan_while_protecting(korvane):
    """A device scan while protection runs and the device walks away: the lock
    comes as the rule gives it for every report sent (the lock line's smoothed
    value shows a missed one), the scan's list arrives (the device chosen from
    it is the one the next start saves), and protection goes on after it."""
    with h.Harness(korvane, "scan_while_protecting", config_text=settings_text(TAG_NAME, -70, 3.0)) as harness:
        harness.bluez.add_device(NEIGHBOUR, NEIGHBOUR_NAME, -60)
        neighbour = harness.advertiser(NEIGHBOUR)
        neighbour.set_level(-60)
        _, window, advertiser = start_near(harness)
        pressed = start_protection(harness, window, advertiser)
        time.sleep(1.0)
        window.click(h.SCAN_BUTTON)
        scanning = time.time()
        wait_for(lambda: window.scan_button_colour() == h.CARD_BORDER, SLOW, "the scan button to be disabled",
                 interval=0.1)
        run = Run(pressed, -70, 3.0)
        expected = walk_away(harness, window, advertiser, run, far=WANDERING)
        check(expected[0][0] < scanning + 5.0, "the lock came after the scan had ended")
        wait_for(lambda: window.scan_button_colour() == h.ACCENT, SLOW, "the scan's list (the scan button back)",
                 interval=0.1)
        # Protection goes on after the scan has ended.
        time.sleep(1.0)
        after_scan = walk_away(harness, window, advertiser, run, far=WANDERING)
        check_log(harness, pressed, lock_pair(expected[0][1]) + lock_pair(after_scan[0][1]),
                  "the walk-aways during and after the scan")

        # The list holds the chosen device and then the neighbour, in name order.
        window.click(h.COMBO_ARROW)
        wait_for(lambda: harness.desktop.popup_window(), SLOW, "the combo box's list")
        harness.desktop.key("Down", "Return")
        restart_protection(window, "protection on with the neighbour")
        check(config_text(harness.config_path) == settings_text(NEIGHBOUR_NAME, -70, 3.0),
              f"config.json after choosing from the list: {config_text(harness.config_path)}")


@scenario
def two_devices_one_name(korvane):
    """A second device advertises the tag's name while protection runs: one
    warning line in the log and the warning beside the device title, and no
    lock; 10 s after the second device fell silent the warning goes, and when
    it is heard again the log says so again."""
    with h.Harness(korvane, "two_devices_one_name", config_text=settings_text(TAG_NAME, -70, 3.0)) as harness:
        harness.bluez.add_device(TWIN, TAG_NAME, NEAR)
        _, window, advertiser = start_near(harness)
        check(window.shared_name_colour() is None, "a shared-name warning before protection started")
        pressed = start_protection(harness, window, advertiser)
        twin = harness.advertiser(TWIN)
        twin.set_level(NEAR)
        wait_for(lambda: window.shared_name_colour() == h.WARNING, SLOW, "the shared-name warning", interval=0.1)
        measured(f"shared-name warning {time.time() - twin.sent()[0][0]:.3f} s after the second device's first report")
        warning = f"[Core] Uwaga: 2 urządzenia nadają nazwę {TAG_NAME}"
        time.sleep(2.0)
        check_log(harness, pressed, [warning], "two devices with one name")
        check(window.status_colour() == h.SUCCESS, "the live values went with the warning")

        last_twin, _ = twin.silence()
        wait_for(lambda: window.shared_name_colour() is None, 10 + SLOW, "the warning to go", interval=0.1)
        after = time.time() - last_twin
        check(after >= 9.9, f"the warning went {after:.3f} s after the second device's last report")
        measured(f"warning gone {after:.3f} s after the second device's last report")

        twin.set_level(NEAR)
        wait_for(lambda: window.shared_name_colour() == h.WARNING, SLOW, "the warning again", interval=0.1)
        time.sleep(1.0)
        check_log(harness, pressed, [warning, warning], "the second device heard again")
        check(not locks_since(harness, pressed), "a lock while both devices were near")


@scenario
def paired_device_followed(korvane):
    """The tag is paired, and a second device advertises its name at the desk
    all along: after a device scan the user ticks "Śledź tylko to sparowane
    urządzenie" and starts protection; config.json keeps the tag's address
    after the three keys, no shared-name warning comes, and the tag walking
    away locks by the rule while the second device stays near."""
    with h.Harness(korvane, "paired_device_followed", config_text=settings_text(TAG_NAME, -70, 3.0)) as harness:
        harness.bluez.add_device(TAG, TAG_NAME, NEAR)
        harness.bluez.pair_device(TAG)
        harness.bluez.add_device(TWIN, TAG_NAME, NEAR)
        _, window = harness.start_program()
        advertiser = harness.advertiser(TAG)
        advertiser.set_level(NEAR)
        twin = harness.advertiser(TWIN)
        twin.set_level(NEAR)
        window.click(h.SCAN_BUTTON)
        wait_for(lambda: window.scan_button_colour() == h.CARD_BORDER, SLOW, "the scan button to be disabled",
                 interval=0.1)
        wait_for(lambda: window.scan_button_colour() == h.ACCENT, SLOW, "the scan's list (the scan button back)",
                 interval=0.1)
        window.click(h.FOLLOW_CHECKBOX)
        pressed = start_protection(harness, window, advertiser)
        followed = json.dumps({"target": TAG_NAME, "threshold": -70, "timeout": 3.0, "address": TAG},
                              ensure_ascii=True)
        check(config_text(harness.config_path) == followed, f"config.json: {config_text(harness.config_path)}")
        time.sleep(2.0)
        check(window.shared_name_colour() is None, "a shared-name warning for the followed address")
        expected = walk_away(harness, window, advertiser, Run(pressed, -70, 3.0))
        check_log(harness, pressed, lock_pair(expected[0][1]), "the walk-away beside the second device")


@scenario
def calibration_while_protecting(korvane):
    """A calibration walk while protecting: the threshold measured, no lock
    during the walk, protection resumed with the measured threshold at once
    (a later walk-away locks by it, not by the one before), which is saved
    at once and again by the next start."""
    with h.Harness(korvane, "calibration_while_protecting",
                   config_text=settings_text(TAG_NAME, -70, 3.0)) as harness:
        program, window, advertiser = start_near(harness)
        pressed = start_protection(harness, window, advertiser)
        time.sleep(1.0)
        # The device is at the calibration's distance when the user clicks.
        walking = time.time()
        advertiser.set_level(-75)
        wait_for(lambda: advertiser.sent(walking), SLOW, "a report from the calibration's distance")
        window.click(h.CALIBRATE_BUTTON)
        wait_for(lambda: harness.desktop.shown_window("Kalibracja dystansu"), SLOW, "the calibration window",
                 interval=0.1)
        began, _ = program.wait_line(lambda line: line == f"[Core] Rozpoczynamy kalibracje dla: {TAG_NAME}",
                                     SLOW, "the calibration's start line", since=pressed)
        ready, line = program.wait_line(lambda line: line.startswith("[Core] Kalibracja gotowa."), 5 + SLOW,
                                        "the calibration's result line", since=pressed)
        advertiser.set_level(NEAR)
        match = re.fullmatch(r"\[Core\] Kalibracja gotowa\. Próbki: (\d+), Średnia: -75\.0, Nowy próg: -85", line)
        check(match, f"calibration result line {line!r}")
        sampled = len([report for report in advertiser.sent(began) if report[0] < ready])
        # One more: BlueZ reports the device it knows when the calibration's discovery starts.
        check(sampled - 5 <= int(match.group(1)) <= sampled + 1,
              f"{match.group(1)} samples, {sampled} reports were sent during the calibration")
        measured(f"calibration: {match.group(1)} samples of {sampled} reports sent, "
                 f"result {ready - began:.2f} s after its start line")
        wait_for(lambda: window.calibrate_status_colour() == h.SUCCESS, SLOW, "the calibration's result",
                 interval=0.1)
        wait_for(lambda: not harness.desktop.shown_window("Kalibracja dystansu"), SLOW,
                 "the calibration window to close", interval=0.1)
        check(not locks_since(harness, pressed), "a lock during the calibration walk")
        check(window.toggle_colour() == h.DANGER, "protection shows off after the calibration")
        check(config_text(harness.config_path) == settings_text(TAG_NAME, -85, 3.0),
              f"config.json after the calibration: {config_text(harness.config_path)}")

        # The resumed scanner may have begun with a sample or two from the
        # calibration's distance: 6.5 s at NEAR bring its smoothed value within
        # 0.001 dB of NEAR. It protects with the measured -85 and 3 s: a walk
        # to -90 would lock sooner under the -70 it had before.
        time.sleep(6.5)
        walked = time.time()
        expected = walk_away(harness, window, advertiser, Run(walked, -85, 3.0, smoothed=NEAR), far=-90)
        check_log(harness, pressed, [f"[Core] Rozpoczynamy kalibracje dla: {TAG_NAME}", line]
                  + lock_pair(expected[0][1]), "the calibration and the walk-away after it")
        check(walked < expected[0][0], "the lock came before the walk")

        restart_protection(window, "protection on again")
        check(config_text(harness.config_path) == settings_text(TAG_NAME, -85, 3.0),
              f"config.json after the next start: {config_text(harness.config_path)}")


@scenario
def tray_menu(korvane):
    """Closing the window hides it and protection goes on (a walk-away locks);
    "Pokaż panel" shows it with its state; "Zablokuj teraz" locks at once with
    its own log line; "Zatrzymaj ochronę" turns protection off (no lock any
    more). Started again, "Wstrzymaj na 15 minut" pauses it (no lock, the
    settings file untouched) until "Zatrzymaj ochronę" ends the pause;
    "Wykres sygnału" opens the signal chart; "Wyjdź" ends the program with
    status 0."""
    with h.Harness(korvane, "tray_menu", config_text=settings_text(TAG_NAME, -70, 1.0)) as harness:
        program, window, advertiser = start_near(harness)
        pressed = start_protection(harness, window, advertiser)
        harness.desktop.request_close(window.id)
        wait_for(lambda: not harness.desktop.is_viewable(window.id), SLOW, "the window to hide", interval=0.1)
        check(not program.has_ended(), "closing the window ended the program")

        expected = walk_away(harness, None, advertiser, Run(pressed, -70, 1.0))
        check_log(harness, pressed, lock_pair(expected[0][1]), "the walk-away with the window hidden")

        harness.choose_tray_item("Pokaż panel")
        window = harness.find_window()
        window.wait_toggle(h.DANGER, SLOW, "the shown window to be still protecting")
        window.wait_status(h.SUCCESS, SLOW, "the shown window's live values")

        lock_now = time.time()
        harness.choose_tray_item("Zablokuj teraz")
        wait_locks(harness, 1, lock_now, SLOW)
        wait_confirmed(harness, 1, lock_now, SLOW)
        measured(f"\"Zablokuj teraz\": Lock {locks_since(harness, lock_now)[0] - lock_now:.3f} s after the click")
        check_log(harness, lock_now, [LOCK_NOW_LINE, LOCKED_LINE, CONFIRMED], "\"Zablokuj teraz\"")
        check(window.toggle_colour() == h.DANGER, "protection went off with the lock from the tray")

        harness.choose_tray_item("Zatrzymaj ochronę")
        window.wait_toggle(h.SUCCESS, SLOW, "\"Zatrzymaj ochronę\" to turn protection off")
        window.wait_status(h.TEXT_SECONDARY, SLOW, "the stopped status")
        stopped = time.time()
        advertiser.set_level(FAR)
        time.sleep(3.0)
        check(not locks_since(harness, stopped), "a lock after \"Zatrzymaj ochronę\"")
        check(window.status_colour() == h.TEXT_SECONDARY, "the status changed after the stop")

        advertiser.set_level(NEAR)
        start_protection(harness, window, advertiser)
        saved = os.stat(harness.config_path).st_mtime_ns
        paused = time.time()
        harness.choose_tray_item("Wstrzymaj na 15 minut")
        window.wait_status(h.WARNING, SLOW, "the paused status")
        check(window.toggle_colour() == h.SUCCESS, "the toggle while paused offers a start")
        advertiser.set_level(FAR)
        time.sleep(3.0)
        check(not locks_since(harness, paused), "a lock while paused")
        harness.choose_tray_item("Zatrzymaj ochronę")
        window.wait_status(h.TEXT_SECONDARY, SLOW, "the stopped status after the pause")
        check(os.stat(harness.config_path).st_mtime_ns == saved, "the pause wrote config.json")

        harness.choose_tray_item("Wykres sygnału")
        wait_for(lambda: harness.desktop.shown_window(CHART_TITLE), SLOW, "the signal chart window", interval=0.1)
        check_log(harness, pressed, lock_pair(expected[0][1]) + [LOCK_NOW_LINE, LOCKED_LINE, CONFIRMED],
                  "the tray's actions")
        quit_from_tray(harness)
        check(config_text(harness.config_path) == settings_text(TAG_NAME, -70, 1.0),
              f"config.json at the end: {config_text(harness.config_path)}")


SCAN_LOST_NOTICE = ("Ochrona zagrożona: skanowanie Bluetooth przerwane", "Bluetooth: usługa BlueZ nie działa")


def lock_failed_notice(harness):
    """The failed lock's notification, which names the log file."""
    return ("Blokada nie powiodła się",
            f"Komputer nie został zablokowany. Przyczyna jest w dzienniku programu: {harness.log_file}")


def check_log_file(harness, program):
    """The log file holds what standard output showed, private to the user."""
    with open(harness.log_file, encoding="utf-8") as log:
        kept = log.read().splitlines()
    check(kept == program.lines(), f"the log file differs from standard output: {kept}")
    folder_mode = os.stat(os.path.dirname(harness.log_file)).st_mode & 0o777
    file_mode = os.stat(harness.log_file).st_mode & 0o777
    check((folder_mode, file_mode) == (0o700, 0o600), f"the log's folder and file modes: {folder_mode:o}, {file_mode:o}")


@scenario
def notifications_while_hidden(korvane):
    """The window hidden to the tray: a walk-away's lock brings no
    notification; BlueZ going away brings one, and the watchdog's lock that
    the screensaver refuses one more, naming the log file, which holds what
    standard output showed; nothing repeats. Shown again, the window's
    problems bring none."""
    with h.Harness(korvane, "notifications_while_hidden", config_text=settings_text(TAG_NAME, -70, 1.0)) as harness:
        program, window, advertiser = start_near(harness)
        pressed = start_protection(harness, window, advertiser)
        close_hides(harness, program, window)
        walk_away(harness, None, advertiser, Run(pressed, -70, 1.0))
        check(not harness.notifications.notified(), "a notification for an ordinary lock")

        with advertiser_paused(advertiser):
            harness.screensaver.bus.call(h.ScreenSaver.SERVICE, h.ScreenSaver.PATH, h.MOCK_IFACE, "AddMethod",
                                         h.ScreenSaver.SERVICE, "Lock", "", "",
                                         "raise dbus.exceptions.DBusException('Locking is disabled', "
                                         "name='org.gnome.ScreenSaver.Error')")
            lost = time.time()
            harness.bluez.stop_service()
            wait_for(harness.notifications.notified, SLOW, "the lost scan's notification")
            measured(f"the lost scan's notification {time.time() - lost:.3f} s after BlueZ went")
            wait_for(lambda: len(harness.notifications.notified()) >= 2, DEAD_LOOP_WINDOW[1] + SLOW,
                     "the failed lock's notification")
            program.wait_line(lambda line: line.startswith("[Core] DEAD LOOP"), SLOW, "the watchdog's lock",
                              since=lost)
            # The scan goes on failing to start again meanwhile.
            time.sleep(4.0)
            notified = harness.notifications.notified()
            check(notified == [SCAN_LOST_NOTICE, lock_failed_notice(harness)], f"notifications: {notified}")

            harness.choose_tray_item("Pokaż panel")
            window = harness.find_window()
            window.toggle()
            window.wait_toggle(h.SUCCESS, SLOW, "protection off")
            shown = time.time()
            window.toggle()
            program.wait_line(lambda line: line.startswith(START_FAILED), SLOW, "the failed start", since=shown)
            window.wait_status(h.DANGER, SLOW, "the failed start while shown")
            time.sleep(1.0)
            check(not harness.notifications.notified(shown), "a notification while the window is shown")
        quit_from_tray(harness)
        check_log_file(harness, program)


# Each ends the program as "Wyjdź" does; the name is what the log says.
EXIT_SIGNALS = ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT"), (signal.SIGHUP, "SIGHUP"))


@scenario
def signals_end_like_exit(korvane):
    """SIGTERM (a logout), SIGINT (Ctrl-C) and SIGHUP (the terminal gone), one
    run each, while protecting: the signal's log line, discovery stopped at
    BlueZ, the loop joined, lock file and socket gone, status 0; the next
    start is a new protector. Last, a start with SIGHUP ignored (nohup)
    stays through a SIGHUP and ends through "Wyjdź"."""
    with h.Harness(korvane, "signals_end_like_exit", config_text=settings_text(TAG_NAME, -70, 1.0)) as harness:
        harness.bluez.add_device(TAG, TAG_NAME, NEAR)
        advertiser = harness.advertiser(TAG)
        advertiser.set_level(NEAR)
        for number, name in EXIT_SIGNALS:
            program, window = harness.start_program()
            pressed = start_protection(harness, window, advertiser)
            check(harness.bluez.call_times("StartDiscovery")[-1] >= pressed, f"{name}: no discovery to stop")
            sent = time.time()
            program.process.send_signal(number)
            status = program.wait_end(SLOW)
            ended = time.time()
            check_clean_end(harness, status, name)
            stops = [t for t in harness.bluez.call_times("StopDiscovery") if t >= sent]
            check(stops, f"{name}: no StopDiscovery reached BlueZ")
            check_log(harness, sent, [f"[Core] Otrzymano {name}: zamykam program."], name)
            measured(f"{name}: StopDiscovery {stops[0] - sent:.3f} s and the end {ended - sent:.3f} s "
                     f"after the signal")
        program, window = harness.start_program(ignored_signals=(signal.SIGHUP,))
        pressed = start_protection(harness, window, advertiser)
        program.process.send_signal(signal.SIGHUP)
        time.sleep(1.0)
        check(not program.has_ended(), "a SIGHUP ignored from the start ended the program")
        check_log(harness, pressed, [], "the ignored SIGHUP")
        window.wait_status(h.SUCCESS, SLOW, "live values after the ignored SIGHUP")
        quit_from_tray(harness)


def close_hides(harness, program, window):
    """The window manager's close button hides the window; the program goes on."""
    harness.desktop.request_close(window.id)
    wait_for(lambda: not harness.desktop.is_viewable(window.id), SLOW, "the window to hide", interval=0.1)
    time.sleep(1.0)
    check(not program.has_ended(), "closing the window ended the program")


@scenario
def late_tray(korvane):
    """The panel starts after the program: the icon docks in it, named
    "Pellorin", its menu works, and closing the idle window now hides it. The
    panel ends while the window is hidden: the window comes back, and closing
    it ends the idle program as on a desktop without a tray."""
    with h.Harness(korvane, "late_tray", tray=False) as harness:
        started = time.time()
        program, window = harness.start_program()
        tray_came = time.time()
        harness.desktop.start_tray_host()
        docked = wait_for(harness.desktop.docked_icon_named, SLOW, "the icon to dock in the late tray",
                          interval=0.05)
        measured(f"icon docked {time.time() - tray_came:.3f} s after trayer started")
        check(docked[1] == TRAY_NAME, f"the docked icon's window is named {docked[1]!r}")
        program.wait_line(lambda line: line == TRAY_CAME_LINE, SLOW, "the tray's arrival line", since=started)

        close_hides(harness, program, window)
        harness.choose_tray_item("Pokaż panel")
        window = harness.find_window()
        close_hides(harness, program, window)

        harness.desktop.stop_tray_host()
        tray_went = time.time()
        window = harness.find_window()
        measured(f"window back {time.time() - tray_went:.3f} s after the tray went")
        harness.desktop.request_close(window.id)
        check_clean_end(harness, harness.program.wait_end(SLOW), "closing the window without a tray")
        check_log(harness, started, [NO_TRAY_LINE, h.STARTUP_LINE, TRAY_CAME_LINE, TRAY_WENT_LINE],
                  "the tray's coming and going")


@scenario
def status_notifier_tray(korvane):
    """A StatusNotifierItem tray and no XEmbed one: the item registers, its
    Id, Title and tooltip are "Pellorin", and closing the window hides it.
    The panel's watcher leaves the bus while the window is hidden: the window
    comes back. It returns: the item registers again and closing hides."""
    with h.Harness(korvane, "status_notifier_tray", tray=False) as harness:
        watcher = h.StatusNotifierWatcher(harness.processes, harness.screensaver.bus, harness.folder)
        watcher.start()
        started = time.time()
        program, window = harness.start_program()
        items = wait_for(watcher.registered_items, SLOW, "the item to register with the watcher")
        check(len(items) == 1, f"registered items: {items}")
        for name in ("Id", "Title"):
            value = watcher.item_property(items[0], name)
            check(value == TRAY_NAME, f"the item's {name} is {value!r}")
        tooltip = watcher.item_property(items[0], "ToolTip")
        check(tooltip[2] == TRAY_NAME + "\nOchrona wyłączona", f"the item's tooltip title is {tooltip[2]!r}")
        close_hides(harness, program, window)

        watcher.stop()
        program.wait_line(lambda line: line == TRAY_WENT_LINE, SLOW, "the tray's leaving line", since=started)
        window = harness.find_window()

        returned = time.time()
        watcher.start()
        items = wait_for(watcher.registered_items, SLOW, "the item to register with the new watcher")
        measured(f"item registered again {time.time() - returned:.3f} s after the watcher returned")
        program.wait_line(lambda line: line == TRAY_CAME_LINE, SLOW, "the tray's return line", since=returned)
        close_hides(harness, program, window)
        check_log(harness, started, [h.STARTUP_LINE, TRAY_WENT_LINE, TRAY_CAME_LINE], "the watcher's going and return")


@scenario
def settings_come_back(korvane):
    """The values a start saves are the next run's: the second run starts
    protection straight away, saves the same file and locks by them."""
    with h.Harness(korvane, "settings_come_back") as harness:
        _, window, advertiser = start_near(harness)
        window.type_device(TAG_NAME)
        window.set_threshold(-60)
        window.set_delay(5, current=1)
        start_protection(harness, window, advertiser)
        saved = settings_text(TAG_NAME, -60, 5.0)
        check(config_text(harness.config_path) == saved, f"config.json: {config_text(harness.config_path)}")
        check(window.save_warning_colour() is None, "a save warning after a save that worked")
        quit_from_tray(harness)

        program, window = harness.start_program()
        pressed = start_protection(harness, window, advertiser)
        check(config_text(harness.config_path) == saved,
              f"config.json after the second start: {config_text(harness.config_path)}")
        time.sleep(1.0)
        # -65 is weak only under -60, and locks only after 5 s.
        expected = walk_away(harness, window, advertiser, Run(pressed, -60, 5.0), far=-65)
        check_log(harness, pressed, lock_pair(expected[0][1]), "the second run")


@scenario
def settings_read_only(korvane):
    """A working directory where config.json cannot be written (it is a
    directory, which no file can replace, and the folder is read-only): the
    program starts with the built-in values, logs the failed save, warns of
    it under the toggle, and protects. Its state folder cannot be made either
    (a file is in its place): the log says so once and goes on, whole, on
    standard output."""
    with h.Harness(korvane, "settings_read_only") as harness:
        os.mkdir(harness.config_path)
        os.chmod(harness.workdir, 0o555)
        with open(harness.state_home, "w"):
            pass
        started = time.time()
        _, window, advertiser = start_near(harness)
        window.type_device(TAG_NAME)
        check(window.save_warning_colour() is None, "a save warning before any start")
        pressed = start_protection(harness, window, advertiser)
        wait_for(lambda: window.save_warning_colour() == h.WARNING, SLOW,
                 "the warning that the settings were not saved", interval=0.1)
        time.sleep(1.0)
        expected = walk_away(harness, window, advertiser, Run(pressed, -70, 1.0))
        check(window.save_warning_colour() == h.WARNING, "the save warning went with the walk-away")
        check_log(harness, pressed, [re.compile(r"\[ERROR\] Nie udało się zapisać ustawień: nie można otworzyć "
                                                + re.escape(harness.config_path) + r" do zapisu: .+")]
                  + lock_pair(expected[0][1]), "the read-only folder")
        log_failed = re.compile(re.escape(f"[ERROR] Nie można zapisywać dziennika w pliku {harness.log_file}: ")
                                + r".+")
        check_log(harness, started, [log_failed, re.compile(r"Błąd czytania configu: .+"), h.STARTUP_LINE],
                  "the start", until=pressed)
        check(os.path.isdir(harness.config_path), "config.json stopped being a directory")
        check(os.path.isfile(harness.state_home), "the file in the state folder's place was replaced")


@scenario
def settings_malformed(korvane):
    """A config.json cut short: its error line, the built-in values (no device,
    -70 dBm, 1 s), and the file left as it was until protection starts."""
    malformed = '{"target": "' + TAG_NAME + '", "threshold": -50, "timeout": 4'
    with h.Harness(korvane, "settings_malformed", config_text=malformed) as harness:
        started = time.time()
        program, window, advertiser = start_near(harness)
        check_log(harness, started, [re.compile(r"Błąd czytania configu: .+"), h.STARTUP_LINE], "the start")
        check(window.status_colour() == h.TEXT_SECONDARY, "the status at the start")
        window.toggle()
        window.wait_status(h.WARNING, SLOW, "the warning that no device is chosen")
        check(window.toggle_colour() == h.SUCCESS, "protection started without a device")
        check(config_text(harness.config_path) == malformed, "config.json changed without a start")
        window.type_device(TAG_NAME)
        start_protection(harness, window, advertiser)
        check(config_text(harness.config_path) == settings_text(TAG_NAME, -70, 1.0),
              f"config.json after the start: {config_text(harness.config_path)}")


@scenario
def settings_not_a_file(korvane):
    """config.json a FIFO, then a symlink to /dev/zero: each start reads
    nothing, logs the one read error, shows the window with the built-in
    values and ends through "Wyjdź" as usual."""
    with h.Harness(korvane, "settings_not_a_file") as harness:
        for kind, make in (("a FIFO", os.mkfifo), ("/dev/zero", lambda path: os.symlink("/dev/zero", path))):
            make(harness.config_path)
            started = time.time()
            _, window = harness.start_program()
            check_log(harness, started, ["Błąd czytania configu: to nie jest zwykły plik", h.STARTUP_LINE], kind)
            check(window.status_colour() == h.TEXT_SECONDARY, f"{kind}: the status at the start")
            quit_from_tray(harness)
            os.remove(harness.config_path)


def desktop_file_problems(path):
    """What desktop-file-validate finds wrong with an entry (hints aside)."""
    result = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True, timeout=20)
    report = (result.stdout + result.stderr).strip()
    if result.returncode != 0 or "error:" in report or "warning:" in report:
        return report or f"status {result.returncode}"
    return None


@scenario
def login_entry_protects(korvane):
    """A run with --settings-dir (a folder whose name has spaces, quotes and a
    dollar): ticking the login checkbox writes a valid autostart entry that
    runs this program with that folder and --protect. The program that entry
    starts, from another working directory, turns protection on with the
    saved settings without a click (and saves them, as a click does), shows
    the box ticked, locks on a walk-away and writes nothing into its working
    directory; unticking removes the entry."""
    with h.Harness(korvane, "login_entry_protects") as harness:
        folder = os.path.join(harness.folder, 'moje "ustawienia" $HOME')
        os.mkdir(folder)
        saved_config = os.path.join(folder, "config.json")
        with open(saved_config, "w", encoding="utf-8") as out:
            out.write('{"target": "' + TAG_NAME + '", "threshold": -70}')
        harness.bluez.add_device(TAG, TAG_NAME, NEAR)
        _, window = harness.start_program(arguments=["--settings-dir", folder])
        advertiser = harness.advertiser(TAG)
        advertiser.set_level(NEAR)
        check(not window.login_box_checked(), "the login box is ticked with nothing registered")
        window.click(h.LOGIN_CHECKBOX)
        wait_for(lambda: os.path.isfile(harness.login_entry), SLOW, "the login entry")
        wait_for(window.login_box_checked, SLOW, "the login box to show the tick", interval=0.1)
        problems = desktop_file_problems(harness.login_entry)
        check(problems is None, f"desktop-file-validate on the login entry: {problems}")
        command = h.desktop_exec_arguments(harness.login_entry)
        check(command == [os.path.realpath(harness.korvane), "--settings-dir", folder, "--protect"],
              f"the login entry runs {command}")
        check(window.toggle_colour() == h.SUCCESS, "ticking the box started protection")
        quit_from_tray(harness)
        check(os.listdir(harness.workdir) == [], f"written into the working directory: {os.listdir(harness.workdir)}")

        # As the session starts it at login: from the home folder, no click.
        home = os.path.join(harness.folder, "home")
        os.mkdir(home)
        started = time.time()
        _, window = harness.start_program(arguments=command[1:], cwd=home, toggle=h.DANGER)
        window.wait_status(h.SUCCESS, SLOW, "live values without a click")
        check(window.login_box_checked(), "the login box does not show the registered start")
        check(config_text(saved_config) == settings_text(TAG_NAME, -70, 1.0),
              f"config.json after the login start: {config_text(saved_config)}")
        time.sleep(1.0)
        expected = walk_away(harness, window, advertiser, Run(started, -70, 1.0))
        check_log(harness, started, [h.STARTUP_LINE] + lock_pair(expected[0][1]), "the login start")

        window.click(h.LOGIN_CHECKBOX)
        wait_for(lambda: not os.path.exists(harness.login_entry), SLOW, "the login entry to go")
        wait_for(lambda: not window.login_box_checked(), SLOW, "the login box to lose its tick", interval=0.1)
        check(window.toggle_colour() == h.DANGER, "unticking the box stopped protection")
        quit_from_tray(harness)
        check(os.listdir(home) == [], f"written into the working directory: {os.listdir(home)}")
        check(os.listdir(harness.workdir) == [], f"written into the first working directory: "
              f"{os.listdir(harness.workdir)}")


@scenario
def second_start_protects(korvane):
    """With one run inactive, a later start with --protect shows its window,
    turns its protection on with the saved settings and ends; a later start
    without it only shows the window; one with --protect while protecting
    changes nothing."""
    with h.Harness(korvane, "second_start_protects", config_text=settings_text(TAG_NAME, -70, 1.0)) as harness:
        _, window, advertiser = start_near(harness)
        shown_line = "[Core] Program już działa: pokazano jego okno."
        status, lines = harness.run_to_end([])
        check(status == 0 and lines == [shown_line], f"a plain later start: status {status}, lines {lines}")
        time.sleep(1.0)
        check(window.toggle_colour() == h.SUCCESS, "a plain later start turned protection on")

        asked = time.time()
        status, lines = harness.run_to_end(["--protect"])
        check(status == 0 and lines == [shown_line], f"a later start with --protect: status {status}, lines {lines}")
        window.wait_toggle(h.DANGER, SLOW, "the running one to turn protection on")
        window.wait_status(h.SUCCESS, SLOW, "live values")
        status, lines = harness.run_to_end(["--protect"])
        check(status == 0 and lines == [shown_line], f"a third start: status {status}, lines {lines}")
        time.sleep(1.0)
        check(window.toggle_colour() == h.DANGER, "a later start with --protect while protecting turned it off")
        expected = walk_away(harness, window, advertiser, Run(asked, -70, 1.0))
        check_log(harness, asked, lock_pair(expected[0][1]), "the protection a later start asked for")


PLAIN_SETTINGS = '{"target": "Telefon Ani", "threshold": -65, "timeout": 4.0}'
SHOWN_LINE = "[Core] Program już działa: pokazano jego okno."

# Another local user's planting, run as "nobody": the runtime folder Qt would
# use made first, then in the shared temporary folder a live lock of the
# user's name and a socket that answers "ok" to every request.
PLANTER = r"""
import os, socket, sys
shared, uid = sys.argv[1], sys.argv[2]
os.mkdir(os.path.join(shared, "runtime-root"), 0o700)
with open(os.path.join(shared, f"korvane-{uid}.lock"), "w") as lock:
    lock.write(f"{os.getpid()}\n{os.path.basename(os.readlink('/proc/self/exe'))}\n{socket.gethostname()}\n")
server = socket.socket(socket.AF_UNIX)
path = os.path.join(shared, f"korvane-{uid}.socket")
server.bind(path)
os.chmod(path, 0o777)
server.listen(8)
print("planted", flush=True)
while True:
    peer, _ = server.accept()
    peer.recv(64)
    peer.sendall(b"ok\n")
    peer.close()
"""


@scenario
def planted_instance(korvane):
    """With XDG_RUNTIME_DIR unset and one temporary folder for all users,
    another user has planted a live lock and an answering socket where the
    program would look: `korvane --protect` starts protecting all the same,
    in a folder of the user's own, and a later start reaches it, not the
    planted socket."""
    with h.Harness(korvane, "planted_instance", config_text=settings_text(TAG_NAME, -70, 1.0)) as harness:
        shared = os.path.join(harness.folder, "shared-tmp")
        # The other user reaches the shared folder through the scenario's own.
        os.chmod(harness.folder, 0o711)
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        nobody = pwd.getpwnam("nobody").pw_uid
        planter = harness.processes.start(
            [sys.executable, "-c", PLANTER, shared, str(os.getuid())], stdout=subprocess.PIPE,
            stderr=open(os.path.join(harness.folder, "planter.log"), "w"),
            user=nobody, group=nobody, extra_groups=[])
        check(planter.stdout.readline() == b"planted\n", "the other user could not plant the lock and socket")
        environment = harness.environment

        def shared_temporary_folder():
            shared_environment = environment()
            del shared_environment["XDG_RUNTIME_DIR"]
            shared_environment["TMPDIR"] = shared
            return shared_environment
        harness.environment = shared_temporary_folder

        harness.bluez.add_device(TAG, TAG_NAME, NEAR)
        program, window = harness.start_program(arguments=["--protect"], toggle=h.DANGER)
        advertiser = harness.advertiser(TAG)
        advertiser.set_level(NEAR)
        window.wait_status(h.SUCCESS, SLOW, "live values")
        own = os.path.join(shared, f"korvane-{os.getuid()}")
        check(os.stat(own).st_mode & 0o7777 == 0o700, f"the program's folder has mode {os.stat(own).st_mode:o}")
        check(sorted(os.listdir(own)) == [f"korvane-{os.getuid()}.lock", f"korvane-{os.getuid()}.socket"],
              f"the program's folder holds {os.listdir(own)}")
        status, lines = harness.run_to_end([])
        check(status == 0 and lines == [SHOWN_LINE], f"a later start: status {status}, lines {lines}")
        check(program.written().count(h.STARTUP_LINE) == 1, "no start line")
        # Shown by the later start, it is held on top for a moment, which would close the tray menu.
        harness.find_window()
        quit_from_tray(harness)
        check(os.listdir(own) == [], f"left behind: {os.listdir(own)}")



def shown_window_named(harness, name):
    """The first viewable top-level window whose name is `name`."""
    for window, description in harness.desktop.top_windows():
        if description.startswith(f'"{name}": ') and harness.desktop.is_viewable(window):
            return window
    return None


@scenario
def whole_program(korvane):
    """On a desktop with trayer, no window manager and no session bus (Qt docks
    through XEmbed alone): the icon docks; closing the window hides it while
    the program goes on; a second start shows and raises the first window and
    ends with status 0 without starting a second protector; the tray menu's
    "Wyjdź" ends the program with status 0 and leaves nothing behind."""
    with h.Harness(korvane, "whole_program", config_text=PLAIN_SETTINGS, session_bus=False) as harness:
        program, window = harness.start_program()
        check(not any("Tray creation failed" in line for line in program.written()), "the first start found no tray")

        harness.desktop.request_close(window.id)
        wait_for(lambda: not harness.desktop.is_viewable(window.id), 5, "closing to hide the window", interval=0.1)
        time.sleep(0.3)
        check(not program.has_ended(), "closing the window ended the program")

        # Another window over it, so raising shows.
        harness.processes.start(["xmessage", "-geometry", "500x700+0+0", "cover"], env=harness.desktop.environment,
                                stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(harness.folder, "cover.log"), "w"))
        cover = wait_for(lambda: shown_window_named(harness, "xmessage"), 5, "the covering window", interval=0.1)

        second = os.path.join(harness.folder, "second")
        os.mkdir(second)
        with open(os.path.join(second, "config.json"), "w", encoding="utf-8") as out:
            out.write(PLAIN_SETTINGS)
        status, _ = harness.run_to_end([], timeout=10, cwd=second)
        check(status == 0, f"the second start ended with status {status}")
        written = harness.programs[-1].written()
        check(SHOWN_LINE in written, "the second start did not reach the first")
        check(h.STARTUP_LINE not in written, "the second start ran a second protector")
        check(config_text(os.path.join(second, "config.json")) == PLAIN_SETTINGS,
              "the second start rewrote config.json")
        # Qt may give the window a new X window when it changes its stay-on-top flag.
        wait_for(lambda: harness.desktop.shown_window("Korvane"), 5, "the second start to show the first window",
                 interval=0.1)
        # It stays on top for a moment, then goes back to an ordinary window; a
        # popup opened meanwhile would close when it does.
        time.sleep(0.5)
        shown = harness.desktop.shown_window("Korvane")
        check(shown, "the first window did not stay shown")
        stacking = [window for window, _ in harness.desktop.top_windows()]
        check(cover in stacking and stacking.index(shown) < stacking.index(cover), "the first window was not raised")
        check(not program.has_ended(), "the first start ended")

        harness.choose_tray_item("Wyjdź")
        status = program.wait_end(10)
        check(status == 0, f"the program ended with status {status}")
        check(not any("nie zakończył się w czasie" in line for line in program.written()),
              "the loop thread did not end in time")
        leftovers = [name for name in os.listdir(harness.runtime) if name.startswith("korvane-")]
        check(not leftovers, f"the lock file or socket was left behind: {leftovers}")
        check(config_text(harness.config_path) == PLAIN_SETTINGS, "config.json changed without protection started")


def main(description=__doc__):
    """Runs the scenario named on the command line, from this file or from one
    that adds its own with @scenario and calls this with its own docstring."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--korvane", help="the korvane binary")
    parser.add_argument("--list", action="store_true", help="list the scenarios")
    parser.add_argument("name", nargs="?")
    arguments = parser.parse_args()
    if arguments.list:
        print("\n".join(SCENARIOS))
        return 0
    if arguments.name not in SCENARIOS or not arguments.korvane:
        parser.error(f"give --korvane and one of: {', '.join(SCENARIOS)}")
    h.stop_on_sigterm()
    started = time.monotonic()
    try:
        SCENARIOS[arguments.name](arguments.korvane)
    except h.Failure as failure:
        print(f"FAIL {arguments.name}: {failure}", flush=True)
        return 1
    print(f"PASS {arguments.name} ({time.monotonic() - started:.1f} s)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
