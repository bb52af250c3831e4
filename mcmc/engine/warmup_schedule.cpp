// The standard warm-up schedule and the checks of a custom one.
#include "warmup_schedule.hpp"

#include <algorithm>
#include <stdexcept>

namespace mcmc {

warmup_schedule_t warmup_schedule_t::standard(const std::size_t n_tune)
{
    warmup_schedule_t s;
    s.n_tune = n_tune;
    // the last part of the final fast window measures the acceptance at a fixed step size
    const auto settle_length = [](const std::size_t fast) { return fast >= 25 ? (3 * fast) / 5 : 0; };
    if (n_tune < 40) {
        // too short to estimate a metric: the step size alone is tuned
        s.collect_from = n_tune;
        s.metric_end = 0;
        s.settle_from = n_tune - settle_length(n_tune);
        return s;
    }
    const std::size_t final_fast = std::max<std::size_t>(20, n_tune / 10);
    s.metric_end = n_tune - final_fast;
    s.collect_from = std::min<std::size_t>(5, n_tune / 20);
    std::size_t next = s.collect_from + 10;
    while (next < s.metric_end) {
        s.updates.push_back(next);
        next += std::max<std::size_t>(5, next / 5);
    }
    s.updates.push_back(s.metric_end);
    s.settle_from = n_tune - settle_length(final_fast);

    // a switch keeps only when the window it starts still grows to half the collecting phase
    const std::size_t span = s.metric_end - s.collect_from;
    for (std::size_t at = s.collect_from + 25; at < s.metric_end; at = s.collect_from + 2 * (at - s.collect_from)) {
        if (2 * (s.metric_end - at) >= span) {
            s.switches.push_back(at);
        }
    }
    return s;
}

bool warmup_schedule_t::is_update(const std::size_t iteration) const
{
    return std::binary_search(updates.begin(), updates.end(), iteration);
}

bool warmup_schedule_t::is_switch(const std::size_t iteration) const
{
    return std::binary_search(switches.begin(), switches.end(), iteration);
}

void warmup_schedule_t::check() const
{
    const auto ascending_within = [this](const std::vector<std::size_t>& v) {
        return std::is_sorted(v.begin(), v.end()) && std::adjacent_find(v.begin(), v.end()) == v.end() &&
               (v.empty() || (v.front() > collect_from && v.back() <= metric_end));
    };
    if (metric_end > n_tune || collect_from > n_tune || settle_from > n_tune || settle_from < metric_end) {
        throw std::invalid_argument(
            "warm-up schedule: collect_from, metric_end and settle_from must lie within the warm-up, settle_from "
            "not before metric_end");
    }
    if (!ascending_within(updates) || !ascending_within(switches)) {
        throw std::invalid_argument(
            "warm-up schedule: updates and switches must be ascending, after collect_from and at most metric_end");
    }
}

}  // namespace mcmc
