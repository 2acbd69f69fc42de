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
import re
import sys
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
NEAR = -55
FAR = -85

LOCKED_LINE = "[System] Wykonano blokadę ekranu (Linux/xdg)."
START_FAILED = "[ERROR] Nie udało się uruchomić skanowania BLE: "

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


def check_walk_away_locks(harness, advertiser, since, threshold, timeout, smoothed=None, until=None):
    """The locks since `since` are exactly those the rule gives for the reports
    sent since then: as many, each Lock call no earlier than `timeout` after its
    weak period's first report and within LOCK_LATENCY of the report that
    qualifies, and each with its log lines. Returns the expected locks."""
    reports = advertiser.sent(since)
    if until is not None:
        reports = [report for report in reports if report[0] < until]
    expected = expected_locks(reports, threshold, timeout, smoothed)
    locks = [t for t in harness.screensaver.lock_times() if t >= since and (until is None or t < until + 1)]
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
    lines = [line for line in harness.program.lines(since) if line.startswith("[")]
    reasons = [line for line in lines if line.startswith("[Core] Blokada natywna")]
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


def check_log(harness, since, expected, what):
    """The tagged log lines since `since` are exactly `expected` (strings, or
    compiled patterns to match in full)."""
    lines = [line for line in harness.program.lines(since)]
    ok = len(lines) == len(expected) and all(
        (item.fullmatch(line) if isinstance(item, re.Pattern) else item == line)
        for item, line in zip(expected, lines))
    check(ok, f"{what}: log lines\n  " + "\n  ".join(lines) + "\nexpected\n  "
          + "\n  ".join(item.pattern if isinstance(item, re.Pattern) else item for item in expected))


def lock_pair(smoothed):
    return [lock_reason_pattern(smoothed), LOCKED_LINE]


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


def walk_away(harness, window, advertiser, threshold, timeout, locks=1, far=FAR, near=NEAR, smoothed=NEAR):
    """The device falls to `far`, and goes out of range right after the report
    that brings lock number `locks` by the rule; then it comes back to `near`.
    The lock calls and lines are checked against the rule; the window shows
    the locked look while the device is away, and live values again when it
    is back. `smoothed` is the program's smoothed value before the fall.
    Returns the locks by the rule."""
    start = time.time()

    def last_lock_sent(sent):
        walked = [report for report in sent if report[0] >= start]
        return len(expected_locks(walked, threshold, timeout, float(smoothed))) >= locks

    advertiser.set_level(far, silent_when=last_lock_sent)
    wait_for(advertiser.is_silent, timeout * locks + SLOW, f"the walk to bring {locks} lock(s) by the rule")
    wait_locks(harness, locks, start, SLOW)
    window.wait_status(h.DANGER, SLOW, "the locked look")
    check(window.toggle_colour() == h.DANGER, "protection went off with the lock")
    advertiser.set_level(near)
    window.wait_status(h.SUCCESS, SLOW, "live values after the device came back")
    # The smoothed value climbs back over the threshold within a few reports.
    time.sleep(1.0)
    return check_walk_away_locks(harness, advertiser, start, threshold, timeout, smoothed=float(smoothed))


def start_near(harness, config=None):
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
        expected = walk_away(harness, window, advertiser, -70, 3.0, locks=2)
        check(len(expected) == 2, f"the walk gave {len(expected)} locks by the rule, the scenario needs 2")
        check_log(harness, pressed, lock_pair(expected[0][1]) + lock_pair(expected[1][1]), "the walk-away")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--korvane", help="the korvane binary")
    parser.add_argument("--list", action="store_true", help="list the scenarios")
    parser.add_argument("name", nargs="?")
    arguments = parser.parse_args()
    if arguments.list:
        print("\n".join(SCENARIOS))
        return 0
    if arguments.name not in SCENARIOS or not arguments.korvane:
        parser.error(f"give --korvane and one of: {', '.join(SCENARIOS)}")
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
