// The engine's warm-up as one object: the step size (dual averaging, then settling), the metric
// (two windows of draws and gradients, estimated on the schedule) and the trajectory limit.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "../../misc/mcmc_structs.hpp"
#include "../base/step_size_adaptation.hpp"
#include "metric.hpp"
#include "metric_estimator.hpp"
#include "engine_settings.hpp"
#include "nuts_transition.hpp"
#include "trajectory_limit.hpp"
#include "warmup_schedule.hpp"

namespace mcmc {
namespace internal {

// The warm-up's tuning constants.
struct warmup_options_t {
    // dual averaging; gamma twice the usual 0.05: the averaging is not restarted at each metric
    // update, and halving the scatter of its iterates spares the long trajectories of its small steps
    fp_t gamma = 0.1;
    fp_t t0 = 10.0;
    fp_t kappa = 0.75;

    // Where the settler aims, as a share of the way from target_accept to 1. A smooth chain aims at the
    // target itself, where the step is longest. A rough one (in the second half of warm-up more than
    // one transition in a hundred accepted under a tenth: a steep tail or a neck that the average
    // hides) aims a little above it, since landing below costs divergences and above only a few
    // leapfrog steps. A chain that diverged then aims a quarter of the way to 1 per divergence, at
    // most halfway (0.85, then 0.9 for the usual 0.8): one divergence there is often chance, several
    // mean a region the step does not fit.
    fp_t rough_settle_margin = 0.1;
    fp_t cautious_step = 0.25;
    fp_t cautious_settle_margin = 0.5;
    fp_t poor_acceptance = 0.1;
    fp_t rough_share = 0.01;
    // late warm-up transitions seen before a chain's share of poor ones can release its trajectories
    std::size_t rough_after = 50;

    // The automatic integrator: over the transitions of each window between these shares of
    // warm-up (the first after the metric's first estimates), a rank correlation of the acceptance
    // statistic with the log density, given the step size, below neck_correlation (the step fails
    // where the posterior is dense and narrow: a neck) turns the adaptive leapfrog on for the rest
    // of the run. The step size is partialled out since dual averaging moves it, and the
    // acceptance with it, from one transition to the next. A window too short to judge: the
    // leapfrog.
    fp_t decide_windows[3] = {0.1, 0.3, 0.6};
    std::size_t min_decide_transitions = 50;
    fp_t neck_correlation = -0.1;

    // A step size that moves no coordinate is searched afresh from this step, at most this often
    // per chain (a chain stuck where no step is accepted would otherwise search at every iteration).
    fp_t rescue_step = 1.0;
    std::size_t max_step_restarts = 10;

    // A spectral estimate costs O(n m^2) for m stored pairs. At every update it is made only up to
    // this dimension and while the window holds at most this many pairs; otherwise only when the
    // window has been renewed and at the last update, and the updates between keep the metric. (At
    // every update with a full window it cost 3.5 times the sampling of a cheap 100-D target.)
    Eigen::Index spectral_every_update_up_to = 128;
};

// What the warm-up has learnt, and what it counts towards its decisions.
struct warmup_state_t {
    fp_t step_size = 1.0;
    metric_t metric;
    std::string metric_reason;
    std::size_t adapt_iteration = 0;     // iterations since the averaging (re)started
    bool diverged_since_metric = false;  // a divergence under the final metric, before settling
    std::size_t late_divergences = 0;    // divergences in the second half of warm-up
    std::size_t late_iterations = 0;     // and how many transitions then,
    std::size_t late_poor = 0;           // how many of them accepted poorly
    std::size_t step_size_restarts = 0;  // searches made afresh after the step size collapsed
    nuts_integrator_t integrator = nuts_integrator_t::leapfrog;  // in use
    std::string integrator_reason;
};

// A step size searched afresh for a metric from the chain's current point (it draws variates).
using step_search_fn_t = std::function<fp_t(const metric_t& metric, fp_t step_size)>;

// Iteration by iteration: before() gives the trajectory's limits, after() learns from the
// transition. Past warm-up it keeps what it learnt and changes nothing.
class warmup_t
{
public:
    // state: the continued chain's step size and metric (an empty metric: start afresh)
    warmup_t(const nuts_engine_settings_t& settings, const warmup_schedule_t& schedule, const proposal_t& start,
             const nuts_chain_state_t& state, const warmup_options_t& options = {});

    // the first step-size search, when there is a warm-up
    void begin(const step_search_fn_t& search);
    transition_limits_t before(std::size_t iteration);
    void after(std::size_t iteration, const transition_t& tr, const proposal_t& current, const step_search_fn_t& search);

    fp_t step_size() const { return state_.step_size; }
    const metric_t& metric() const { return state_.metric; }
    const warmup_state_t& state() const { return state_; }

private:
    void start_settling();
    void rescue_step_size(std::size_t iteration, const proposal_t& current, const step_search_fn_t& search);
    void learn_step_size(std::size_t iteration, const transition_t& tr);
    void update_metric(std::size_t done, const step_search_fn_t& search);
    void choose_integrator(std::size_t done);
    bool estimate_now(std::size_t done) const;

    const nuts_engine_settings_t& settings_;
    const warmup_schedule_t& schedule_;
    warmup_options_t options_;
    bool adapt_metric_;
    bool spectral_;  // low_rank, dense and automatic keep pairs for their spectrum
    Eigen::Index n_vals_;
    warmup_state_t state_;
    dual_averaging_t adapter_;
    step_size_settler_t settler_;
    trajectory_limit_t trajectory_limit_;
    // two windows: the metric comes from the older, which the newer replaces at each switch
    draw_window_t window_, newer_;
    bool limited_ = false;  // the current iteration's trajectory is held short
    // a metric estimated from a window whose draws and gradients span every direction (spectral
    // metrics at moderate dimension); until then trajectories stay at the early depth
    bool spanned_ = true;
    ColVec_t velocity_sd_;  // per coordinate, the metric's typical velocity (for rescue_step_size)
    fp_t rescued_step_ = 1.0;  // the last step rescue_step_size searched
    // the automatic integrator's decision: pending, at the ends of windows over these iterations,
    // from these transitions
    bool deciding_ = false;
    std::size_t window_from_ = 0, window_ends_[2] = {0, 0};
    std::vector<fp_t> seen_accept_, seen_logp_, seen_step_;
    // asked for the adaptive leapfrog: the leapfrog until the chain has found the posterior (far
    // from it the energy changes by more than the range at every step, and every step is refined)
    std::size_t adaptive_from_ = 0;
};

}  // namespace internal
}  // namespace mcmc
