// The engine's settings and a chain's state between runs: the records below the warm-up and the
// chain loop, which both take.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "../../misc/mcmc_structs.hpp"
#include "metric.hpp"
#include "warmup_schedule.hpp"

namespace mcmc {

// How warm-up estimates the metric (see metric_estimator.hpp).
enum class nuts_metric_t {
    identity,   // not adapted
    diag,       // regularised variances of the warm-up draws
    diag_grad,  // sqrt(variance of the draws / variance of their gradients), per coordinate
    low_rank,   // diag_grad and the directions in which the target is narrower or wider than it says
    dense,      // the whole spectrum of draws and gradients as a dense matrix
    automatic,  // diag_grad, low_rank or dense, whichever the warm-up draws show to pay for itself
};

// Each metric's one spelling, the Python package's too, the default first.
inline constexpr std::pair<const char*, nuts_metric_t> nuts_metric_names[] = {
    {"auto", nuts_metric_t::automatic}, {"diag_grad", nuts_metric_t::diag_grad},
    {"diag", nuts_metric_t::diag},      {"low_rank", nuts_metric_t::low_rank},
    {"dense", nuts_metric_t::dense},    {"identity", nuts_metric_t::identity},
};

// How a trajectory is integrated.
enum class nuts_integrator_t {
    leapfrog,   // one leapfrog step size throughout
    adaptive,   // macro steps refined within the orbit where one step would break the energy
    automatic,  // leapfrog, or adaptive where warm-up shows a scale that varies across the posterior
};

// Each integrator's one spelling, the Python package's too, the default first.
inline constexpr std::pair<const char*, nuts_integrator_t> nuts_integrator_names[] = {
    {"auto", nuts_integrator_t::automatic},
    {"leapfrog", nuts_integrator_t::leapfrog},
    {"adaptive", nuts_integrator_t::adaptive},
};

// How finely the adaptive leapfrog may split a macro step.
struct step_refinement_t {
    fp_t max_energy_range = 0.5;  // the largest max H - min H over a macro step's micro points
    // at most 2^max_halvings micro steps. Finer splits let a chain deep into a neck at up to a
    // thousand gradients a step: on a centred 100-group hierarchy (up to 2^10) that nearly doubled
    // the gradients per draw (111 against 63, 8 long runs) and brought its tails no closer.
    std::size_t max_halvings = 6;
};

struct nuts_engine_settings_t {
    std::size_t n_tune = 1000;    // warm-up iterations (not kept unless asked for)
    std::size_t n_draws = 1000;   // iterations after warm-up
    fp_t target_accept = 0.8;     // what dual averaging aims the acceptance statistic at
    std::size_t max_tree_depth = 10;
    nuts_metric_t metric = nuts_metric_t::automatic;
    fp_t max_energy_error = 1000.0;  // a leaf whose energy error exceeds this is divergent
    std::size_t max_rank = 10;       // low-rank: at most this many directions
    fp_t eigen_cutoff = 2.0;         // low-rank: directions whose variance is within this factor stay diagonal
    std::size_t max_dense_dim = 400; // automatic: the largest dimension at which dense is considered
    // automatic: the modelled seconds of one target call (never measured, so that a seed gives the
    // same metric on any machine); 0: modelled_seconds_per_call(n, true)
    fp_t seconds_per_call = 0.0;
    // when empty (n_tune == 0 and no updates), warmup_schedule_t::standard(n_tune)
    warmup_schedule_t schedule;
    bool custom_schedule = false;
    nuts_integrator_t integrator = nuts_integrator_t::automatic;
    step_refinement_t refinement;      // adaptive: how finely a macro step may be split
};

// What links one run of a chain to the next: a finished run leaves it, a continuing run starts
// from it (with n_tune = 0 nothing is searched or adapted).
struct nuts_chain_state_t {
    rand_engine_t rand_engine;
    ColVec_t position;
    fp_t step_size = 1.0;
    metric_t metric;             // size 0: the identity of the position's size
    std::string metric_reason;   // why warm-up chose this metric (automatic)
    // what the last run's warm-up had to do: searches for a step size made afresh after the
    // adapted one collapsed (it moved no coordinate)
    std::size_t step_size_restarts = 0;
    // the integrator in use (never automatic once a run has decided) and why; a continuing run
    // under automatic keeps it
    nuts_integrator_t integrator = nuts_integrator_t::automatic;
    std::string integrator_reason;
    // of the last run's draws' macro steps, how many were refined (statistics)
    std::size_t macro_steps = 0, refined_steps = 0;
};

}  // namespace mcmc
