/*
 * Keeps recent report times per radio and derives the device count from them. A report and the
 * mere passing of time both first drop the times that left the window, then judge the radios that
 * remain. The count carries over between calls, so an episode once begun lasts until at most one
 * radio is left.
 */
#include "ble_scanner/shared_name_watch.h"

#include <algorithm>

namespace korvane {

void SharedNameWatch::heard(const BleRadio& radio, double now)
{
    _forget_before(now);
    auto found = std::find_if(_radios.begin(), _radios.end(), [&](const Radio& known) { return known.radio == radio; });
    if (found == _radios.end()) {
        if (_radios.size() == MOST_RADIOS) {
            // back() is valid on each radio here: _forget_before has just removed those without
            // times.
            _radios.erase(std::min_element(_radios.begin(), _radios.end(), [](const Radio& a, const Radio& b) {
                return a.times.back() < b.times.back();
            }));
        }
        _radios.push_back({radio, {}});
        found = std::prev(_radios.end());
    }
    found->times.push_back(now);
    if (found->times.size() > MOST_REPORTS_PER_RADIO)
        found->times.pop_front();
    _evaluate();
}

void SharedNameWatch::expire(double now)
{
    _forget_before(now);
    _evaluate();
}

void SharedNameWatch::reset()
{
    _radios.clear();
    _devices = 0;
}

void SharedNameWatch::_forget_before(double now)
{
    const double oldest_kept = now - WINDOW_SECONDS;
    for (Radio& radio : _radios) {
        // The bound itself is out: at 25.0 a report from 15.0 goes and one from 15.1 stays.
        while (!radio.times.empty() && radio.times.front() <= oldest_kept)
            radio.times.pop_front();
    }
    std::erase_if(_radios, [](const Radio& radio) { return radio.times.empty(); });
}

void SharedNameWatch::_evaluate()
{
    if (_radios.size() <= 1) {
        _devices = 0;
        return;
    }
    // During an episode no new overlap is needed: when three radios fall to two, the count becomes
    // 2 even if those two never overlapped.
    if (_devices > 0 || _any_heard_at_once())
        _devices = static_cast<int>(_radios.size());
}

bool SharedNameWatch::_heard_at_once(const Radio& first, const Radio& second) const
{
    // Times 1, 2, 3 and 3, 4, 5 share only the moment 3, one report each: not at once. With 2, 3,
    // 4 as the second, the span 2 to 3 holds two of each.
    const double shared_from = std::max(first.times.front(), second.times.front());
    const double shared_until = std::min(first.times.back(), second.times.back());
    const auto reports_within = [&](const std::deque<double>& times) {
        return std::upper_bound(times.begin(), times.end(), shared_until)
               - std::lower_bound(times.begin(), times.end(), shared_from);
    };
    return reports_within(first.times) >= 2 && reports_within(second.times) >= 2;
}

bool SharedNameWatch::_any_heard_at_once() const
{
    for (auto first = _radios.begin(); first != _radios.end(); ++first) {
        for (auto second = std::next(first); second != _radios.end(); ++second) {
            if (_heard_at_once(*first, *second))
                return true;
        }
    }
    return false;
}

} // namespace korvane
