// The warm-up schedule as data: when draws start to count, when the metric is estimated afresh,
// when its window drops the oldest draws, and when the metric stops changing.
#pragma once

#include <cstddef>
#include <vector>

namespace mcmc {

// Iterations are counted from 1 (after the i-th warm-up iteration). Two windows collect the draws
// from collect_from on; at a switch the newer one replaces the older and a new one starts, so the
// metric never rests on the early draws of a chain still finding its way.
struct warmup_schedule_t {
    std::size_t n_tune = 0;
    std::size_t collect_from = 0;            // draws after this many iterations are collected
    std::vector<std::size_t> updates;        // the metric is estimated after these iterations (ascending)
    std::vector<std::size_t> switches;       // the newer window takes over after these (ascending)
    std::size_t metric_end = 0;              // no update after this; the step size alone is tuned
    // from here to the end of warm-up the step size stays at dual averaging's result while the
    // acceptance statistic is measured, and is then corrected once towards the target (n_tune: never)
    std::size_t settle_from = 0;
    // until the first update (and, for spectral metrics up to 128 coordinates, until the window
    // spans every direction, at the latest metric_end) trajectories stop at this depth: the first
    // metric is often far off, and its long trajectories would cost more than all later warm-up
    std::size_t early_max_depth = 4;
    // from the first update to settle_from, trajectories stop one doubling below what the chain's
    // full-length probes (every probe_every-th iteration) needed; 0: full length throughout
    std::size_t probe_every = 8;

    // Early and frequent updates: the first after 15 iterations, then at intervals
    // growing with the run, windows switching at doubling points, the last tenth for the step size.
    static warmup_schedule_t standard(std::size_t n_tune);

    bool is_update(std::size_t iteration) const;
    bool is_switch(std::size_t iteration) const;
    // throws std::invalid_argument when the lists are not ascending or lie outside the warm-up
    void check() const;
};

}  // namespace mcmc
