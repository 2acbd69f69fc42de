#include "ble_scanner/shared_name_watch.h"

#include <algorithm>
#include <bit>

namespace korvane {

void SharedNameWatch::heard(const BleRadio& radio, double now)
{
    _forget_before(now);
    auto found = std::find_if(_radios.begin(), _radios.end(), [&](const Radio& known) { return known.radio == radio; });
    if (found == _radios.end()) {
        if (_radios.size() == MOST_RADIOS) {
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
    const int at_once = _most_heard_at_once();
    if (_devices > 0)
        _devices = std::max(at_once, 2);
    else if (at_once >= 2)
        _devices = at_once;
}

bool SharedNameWatch::_heard_at_once(const Radio& first, const Radio& second) const
{
    const double shared_from = std::max(first.times.front(), second.times.front());
    const double shared_until = std::min(first.times.back(), second.times.back());
    const auto reports_within = [&](const std::deque<double>& times) {
        return std::upper_bound(times.begin(), times.end(), shared_until)
               - std::lower_bound(times.begin(), times.end(), shared_from);
    };
    return reports_within(first.times) >= 2 && reports_within(second.times) >= 2;
}

// The largest group of radios each two of which were heard at once.
int SharedNameWatch::_most_heard_at_once() const
{
    const std::size_t count = _radios.size();
    std::vector<unsigned> heard_with(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            if (_heard_at_once(_radios[i], _radios[j])) {
                heard_with[i] |= 1u << j;
                heard_with[j] |= 1u << i;
            }
        }
    }
    int most = 1;
    for (unsigned group = 1; group < (1u << count); ++group) {
        const int size = std::popcount(group);
        if (size <= most)
            continue;
        bool together = true;
        for (std::size_t i = 0; i < count && together; ++i) {
            if (group & (1u << i))
                together = (heard_with[i] | (1u << i) | ~group) == ~0u;
        }
        if (together)
            most = size;
    }
    return most;
}

} // namespace korvane
