// Lock chain benchmark (Linux): how long lock_system takes on the lock worker's
// thread against dbusmock peers on private buses. Measures the latency of a lock that
// the desktop confirms, each way's time when it cannot confirm, and the whole
// chain when every way takes its longest. Run:
//   build/default/benchmarks/bench_lock_chain

#include "system_controller/lock_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace korvane::test;

namespace {

// The chain's own bounds: 3 s for each way's request, 2 s for its
// confirmation, seven ways (five screensavers, xdg-screensaver, logind), after
// one look of at most 1 s at whether the screen is locked already.
constexpr double way_bound_ms = 5000.0;
constexpr double already_locked_look_ms = 1000.0;
constexpr double chain_bound_ms = already_locked_look_ms + 7 * way_bound_ms;
// A confirmation counts once the locker still reports the lock 1 s later.
constexpr double settle_ms = 1000.0;
// A confirmed lock, on top of what the mocked locker itself takes and the settling.
constexpr double confirmed_latency_target_ms = settle_ms + 300.0;
// Slack for the last look at the lock state and for starting processes.
constexpr double slack_ms = 300.0;

struct Peers {
    PrivateBus session{PrivateBus::Role::Session};
    PrivateBus system{PrivateBus::Role::System};
    FakeXdgScreensaver xdg;
    LockedHintSetter hint_setter;
    QStringList on_session_bus;
    bool logind = false;

    // Screensavers and their answers; logind: 0 absent, 1 without, 2 with a LockedHint setter.
    bool set_up(const std::vector<std::pair<ScreensaverName, LockAnswer>>& screensavers, int with_logind,
                FakeXdgScreensaver::Behaviour xdg_behaviour)
    {
        for (const auto& [name, answer] : screensavers) {
            if (auto error = start_screensaver(session, name, answer))
                return fail(*error);
            on_session_bus << name.service;
        }
        if (with_logind > 0) {
            if (auto error = start_logind(system, true))
                return fail(*error);
            logind = true;
        }
        if (with_logind > 1) {
            if (auto error = hint_setter.start(system))
                return fail(*error);
        }
        if (auto error = xdg.set_behaviour(xdg_behaviour))
            return fail(*error);
        return true;
    }

    void tear_down()
    {
        hint_setter.stop();
        for (const QString& name : std::exchange(on_session_bus, {}))
            stop_mock(session, name);
        if (std::exchange(logind, false))
            stop_mock(system, QStringLiteral("org.freedesktop.login1"));
        xdg.take_runs();
    }

    static bool fail(const QString& error)
    {
        std::fprintf(stderr, "peer set-up failed: %s\n", qUtf8Printable(error));
        return false;
    }
};

struct Timing {
    double median_ms;
    double worst_ms;
    bool all_as_expected;
};

// A screen locked already gets no new request, so each run that locks meets
// its peers afresh (`fresh_peers` sets them up again).
Timing time_locks(LockCaller& caller, int count, bool expect_lock, const std::function<bool()>& fresh_peers)
{
    std::vector<double> times;
    bool as_expected = true;
    for (int i = 0; i < count; ++i) {
        if (expect_lock && i > 0 && !fresh_peers())
            return {0.0, 0.0, false};
        QElapsedTimer elapsed;
        elapsed.start();
        const bool locked = !caller.lock();
        times.push_back(static_cast<double>(elapsed.nsecsElapsed()) / 1e6);
        as_expected &= locked == expect_lock;
    }
    caller.take_lines();
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back(), as_expected};
}

bool report(const char* what, const Timing& timing, double target_ms, const char* target_name)
{
    const bool met = timing.all_as_expected && timing.worst_ms <= target_ms;
    std::printf("  %-62s median %8.1f ms, worst %8.1f ms (%s <= %.0f ms): %s\n", what, timing.median_ms,
                timing.worst_ms, target_name, target_ms, met ? "met" : "MISSED");
    return met;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    Peers peers;
    std::optional<QString> error = peers.session.start();
    if (!error)
        error = peers.system.start();
    if (!error)
        error = peers.xdg.install();
    if (error) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(*error));
        return 1;
    }
    LockCaller caller;
    using Xdg = FakeXdgScreensaver::Behaviour;
    bool all_met = true;

    struct Case {
        const char* what;
        std::vector<std::pair<ScreensaverName, LockAnswer>> screensavers;
        int logind;
        Xdg xdg;
        int runs;
        bool locks;
        double target_ms;
        const char* target_name;
    };
    const std::vector<Case> cases{
        {"confirmed: freedesktop (KDE) screensaver", {{kde_screensaver, LockAnswer::Confirms}}, 0, Xdg::ExitOne, 5,
         true, confirmed_latency_target_ms, "target"},
        {"confirmed: xfce screensaver (Lock without a reply)", {{xfce_screensaver, LockAnswer::Confirms}}, 0,
         Xdg::ExitOne, 5, true, confirmed_latency_target_ms, "target"},
        {"confirmed: logind, a locker sets LockedHint", {}, 2, Xdg::ExitOne, 5, true, confirmed_latency_target_ms,
         "target"},
        {"one way: screensaver accepts, never active", {{gnome_screensaver, LockAnswer::NeverActive}}, 0,
         Xdg::ExitOne, 3, false, way_bound_ms + slack_ms, "way bound"},
        {"one way: screensaver's Lock hangs", {{gnome_screensaver, LockAnswer::Hangs}}, 0, Xdg::ExitOne, 1, false,
         way_bound_ms + slack_ms, "way bound"},
        {"one way: xdg-screensaver hangs", {}, 0, Xdg::Hang, 3, false, way_bound_ms + slack_ms, "way bound"},
        {"two ways: xdg-screensaver exits 0, logind unconfirmed", {}, 1, Xdg::ExitZero, 3, false,
         2 * way_bound_ms + slack_ms, "two ways' bound"},
        {"every way at its longest", {{freedesktop_screensaver, LockAnswer::Hangs},
                                      {gnome_screensaver, LockAnswer::Hangs},
                                      {cinnamon_screensaver, LockAnswer::Hangs},
                                      {mate_screensaver, LockAnswer::NeverActive},
                                      {xfce_screensaver, LockAnswer::NeverActive}},
         1, Xdg::Hang, 1, false, chain_bound_ms + slack_ms, "chain bound"},
    };
    std::printf("== lock chain (every way: 3 s request + 2 s confirmation; a confirmation settles 1 s)\n");
    for (const Case& each : cases) {
        if (!peers.set_up(each.screensavers, each.logind, each.xdg))
            return 1;
        const auto fresh_peers = [&] {
            peers.tear_down();
            return peers.set_up(each.screensavers, each.logind, each.xdg);
        };
        all_met &= report(each.what, time_locks(caller, each.runs, each.locks, fresh_peers), each.target_ms,
                          each.target_name);
        peers.tear_down();
    }
    std::printf("%s\n", all_met ? "all targets met" : "some targets missed");
    return all_met ? 0 : 1;
}
