// A modern NUTS engine for several-chain sampling: multinomial sampling among trajectory points
// (biased progressive sampling across subtrees), the generalised U-turn criterion with the checks
// across subtrees, divergence detection, one fused value-and-gradient evaluation per leapfrog step,
// per-draw statistics, and windowed warm-up of the step size and the metric.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "../../misc/mcmc_structs.hpp"
#include "engine_settings.hpp"
#include "metric.hpp"

namespace mcmc {

// Per-iteration output, written into buffers the caller owns (rows of n_vals for the positions).
struct nuts_chain_buffers_t {
    fp_t* positions = nullptr;
    fp_t* lp = nullptr;
    fp_t* acceptance_rate = nullptr;
    fp_t* step_size = nullptr;
    fp_t* energy = nullptr;
    std::int64_t* tree_depth = nullptr;
    std::int64_t* n_steps = nullptr;
    std::uint8_t* diverging = nullptr;
    // iterations before this one are not written (0: warm-up rows too); row r holds iteration first_row + r
    std::size_t first_row = 0;
    // optional (both or neither): the draw's energy change, and the trajectory's largest
    fp_t* energy_error = nullptr;
    fp_t* max_energy_error = nullptr;
    // optional: each iteration's wall-clock seconds (statistics only; nothing decides by them)
    fp_t* seconds = nullptr;
    // optional: the buffers hold block_rows rows, filled again and again; flush(first, n) hands over
    // rows first..first+n-1 of the run (in the buffers' rows first % block_rows onwards) when the
    // block is full, at the end, and with flush_seconds > 0 once that long has passed since the
    // last hand-over. 0: the buffers hold every row.
    std::size_t block_rows = 0;
    double flush_seconds = 0.0;
    std::function<void(std::size_t first, std::size_t n)> flush;
};

// What the chain loop reports: how far it is and how it is going.
struct nuts_progress_t {
    std::size_t finished = 0;      // iterations done
    bool tuning = true;            // still in warm-up
    std::size_t divergences = 0;   // divergent transitions so far in this phase
    fp_t step_size = 0.0;          // the step size in use
    fp_t mean_steps = 0.0;         // leapfrog steps per iteration since the last report
};

// Called from the chain loop at most every progress_interval seconds and once at the end; it may
// throw to stop the chain.
using nuts_progress_fn_t = std::function<void(const nuts_progress_t&)>;

// Runs n_tune + n_draws iterations from state and writes each into the buffers as it finishes
// (completed counts them, so that a run stopped by an exception leaves its finished rows usable).
// On success state holds the advanced engine, the last position, the step size and metric in use.
void run_nuts_chain(const fused_target_fn_t& target, void* target_data, const nuts_engine_settings_t& settings,
                    nuts_chain_state_t& state, const nuts_chain_buffers_t& out, std::size_t& completed,
                    const nuts_progress_fn_t& progress = nullptr, double progress_interval = 0.2);

}  // namespace mcmc
