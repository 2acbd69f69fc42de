#pragma once

#include "ble_scanner/ble_scan.h"

#include <deque>
#include <vector>

namespace korvane {

// Tells from the radios that a followed name's reports come from whether more
// than one device advertises that name at once. Protection follows the name,
// so a second device keeps the average up while the real one walks away; this
// cannot tell which one is real, only that the user should know.
//
// Two radios count as devices heard at once when each has reported at least
// twice while the other was being heard, that is between the later of their
// first reports and the earlier of their last reports, all within the last
// WINDOW_SECONDS. A phone that changes its address is one device: its old
// address falls silent before or right as the new one starts, so one of the
// two has at most one report in the span they share. An episode begins when
// two radios are heard at once, and ends when for WINDOW_SECONDS only one
// radio has been heard.
//
// Times come from the owner's clock, in seconds that never go back.
class SharedNameWatch {
public:
    static constexpr double WINDOW_SECONDS = 10.0;
    // Bounds the work per report and the memory whatever floods the air: the
    // radio heard least recently, and a radio's oldest reports, go first.
    static constexpr std::size_t MOST_RADIOS = 8;
    static constexpr std::size_t MOST_REPORTS_PER_RADIO = 256;

    // One report of the name from `radio`.
    void heard(const BleRadio& radio, double now);
    // Time passing without reports: radios fall silent, and an episode ends.
    void expire(double now);
    // Forgets every radio; no episode.
    void reset();

    // 0 outside an episode; during one the number of radios heard within the
    // last WINDOW_SECONDS (at least 2).
    int devices() const { return _devices; }

private:
    struct Radio {
        BleRadio radio;
        std::deque<double> times;
    };

    void _forget_before(double now);
    void _evaluate();
    bool _heard_at_once(const Radio& first, const Radio& second) const;
    bool _any_heard_at_once() const;

    std::vector<Radio> _radios;
    int _devices = 0;
};

} // namespace korvane
