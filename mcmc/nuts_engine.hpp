// A modern NUTS engine for several-chain sampling: multinomial sampling among trajectory points
// (biased progressive sampling across subtrees), the generalised U-turn criterion with the checks
// across subtrees, divergence detection, one fused value-and-gradient evaluation per leapfrog step,
// per-draw statistics, and windowed warm-up of the step size and the metric.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "../misc/mcmc_structs.hpp"

namespace mcmc {

// The metric (inverse mass matrix) and how warm-up estimates it.
enum class nuts_metric_t {
    identity,   // not adapted
    diag,       // regularised variances of the warm-up draws
    diag_grad,  // sqrt(variance of the draws / variance of their gradients), per coordinate
    dense,      // regularised covariance of the warm-up draws
};

struct nuts_engine_settings_t {
    std::size_t n_tune = 1000;    // warm-up iterations (not kept unless asked for)
    std::size_t n_draws = 1000;   // iterations after warm-up
    fp_t target_accept = 0.8;     // what dual averaging aims the acceptance statistic at
    std::size_t max_tree_depth = 10;
    nuts_metric_t metric = nuts_metric_t::diag;
    fp_t max_energy_error = 1000.0;  // a leaf whose energy error exceeds this is divergent
    // warm-up windows: a first fast window, the first slow window (doubling after it), a last fast window
    std::size_t init_buffer = 75;
    std::size_t base_window = 25;
    std::size_t term_buffer = 50;
};

// What links one run of a chain to the next: a finished run leaves it, a continuing run starts
// from it (with n_tune = 0 nothing is searched or adapted).
struct nuts_chain_state_t {
    rand_engine_t rand_engine;
    ColVec_t position;
    fp_t step_size = 1.0;
    // the inverse mass matrix: empty means the identity; a vector is a diagonal, a square matrix dense
    ColVec_t inv_metric_diag;
    Mat_t inv_metric_dense;
};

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
};

// Called from the chain loop with the number of finished iterations, at most every
// progress_interval seconds and once at the end; it may throw to stop the chain.
using nuts_progress_fn_t = std::function<void(std::size_t finished_iterations)>;

// Runs n_tune + n_draws iterations from state and writes each into the buffers as it finishes
// (completed counts them, so that a run stopped by an exception leaves its finished rows usable).
// On success state holds the advanced engine, the last position, the step size and metric in use.
void run_nuts_chain(const fused_target_fn_t& target, void* target_data, const nuts_engine_settings_t& settings,
                    nuts_chain_state_t& state, const nuts_chain_buffers_t& out, std::size_t& completed,
                    const nuts_progress_fn_t& progress = nullptr, double progress_interval = 0.2);

// The warm-up schedule: a first fast window for the step size, doubling slow windows that
// estimate the metric, and a last fast window.
class nuts_warmup_schedule_t
{
public:
    nuts_warmup_schedule_t(std::size_t n_tune, std::size_t init_buffer = 75, std::size_t base_window = 25,
                           std::size_t term_buffer = 50);

    // true when iteration i (counted from 0) belongs to a slow window
    bool in_slow_window(std::size_t i) const;
    // true when the slow window ends with iteration i; moves on to the next window
    bool end_of_slow_window(std::size_t i);

    std::size_t init_buffer() const { return init_buffer_; }
    std::size_t term_buffer() const { return term_buffer_; }

private:
    std::size_t n_tune_;
    std::size_t init_buffer_ = 0;
    std::size_t term_buffer_ = 0;
    std::size_t window_size_ = 0;
    std::size_t window_end_ = 0;  // one past the current window's last iteration
};

}  // namespace mcmc
