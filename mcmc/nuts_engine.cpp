// The chain loop of the several-chain NUTS engine: transitions, the step-size search and warm-up.
#include "nuts_engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../stats/rnorm.hpp"
#include "../stats/runif.hpp"
#include "hmc_helpers.hpp"
#include "metric_estimator.hpp"
#include "step_size_adaptation.hpp"
#include "trajectory_limit.hpp"

namespace mcmc {

namespace {

using internal::fused_leapfrog_t;
using internal::phase_point_t;

constexpr fp_t inf = std::numeric_limits<fp_t>::infinity();

fp_t log_sum_exp(const fp_t a, const fp_t b)
{
    if (a == -inf) {
        return b;
    }
    if (b == -inf) {
        return a;
    }
    const fp_t hi = std::max(a, b);
    return hi + std::log1p(std::exp(-std::abs(a - b)));
}

// Both ends' velocities point along rho: the trajectory has not turned back on itself.
bool no_u_turn(const ColVec_t& p_sharp_minus, const ColVec_t& p_sharp_plus, const ColVec_t& rho)
{
    return p_sharp_plus.dot(rho) > 0.0 && p_sharp_minus.dot(rho) > 0.0;
}

// Standard normals by the polar method, using both values of each accepted pair (half the cost
// of drawing one per pair; the momentum draw is a large part of the engine's own work).
void fill_standard_normals(rand_engine_t& rand_engine, ColVec_t& out)
{
    const Eigen::Index n = out.size();
    Eigen::Index i = 0;
    while (i < n) {
        const fp_t x = 2.0 * pelk::stats::runif(rand_engine) - 1.0;
        const fp_t y = 2.0 * pelk::stats::runif(rand_engine) - 1.0;
        const fp_t r2 = x * x + y * y;
        if (r2 > 1.0 || r2 == 0.0) {
            continue;
        }
        const fp_t factor = std::sqrt(-2.0 * std::log(r2) / r2);
        out(i++) = y * factor;
        if (i < n) {
            out(i++) = x * factor;
        }
    }
}

// A candidate draw: what the next iteration needs of it, and its energy for the statistics.
struct proposal_t {
    ColVec_t q;
    ColVec_t grad;
    fp_t logp = 0.0;
    fp_t H = 0.0;

    void take(const phase_point_t& z, const fp_t h)
    {
        q = z.q;
        grad = z.grad;
        logp = z.logp;
        H = h;
    }
};

// The locals of one level of the tree recursion, allocated once per chain: a level's children
// run one after the other on the level below, so each level needs one set.
struct tree_level_t {
    ColVec_t p_sharp_init_end, p_init_end, rho_init;
    ColVec_t p_sharp_final_beg, p_final_beg, rho_final;

    explicit tree_level_t(const Eigen::Index n)
        : p_sharp_init_end(n), p_init_end(n), rho_init(n), p_sharp_final_beg(n), p_final_beg(n), rho_final(n)
    {
    }
};

// One trajectory: what stays fixed while it grows, and its running totals.
struct trajectory_t {
    const fused_leapfrog_t& leapfrog;
    const metric_t& metric;
    rand_engine_t& rand_engine;
    std::vector<tree_level_t>& levels;
    fp_t step_size;
    fp_t H0;                // energy of the starting point
    fp_t max_energy_error;
    std::size_t n_leapfrog = 0;
    fp_t sum_metro_prob = 0.0;  // sum over leaves of min(1, exp(H0 - H))
    fp_t max_error = 0.0;       // the leaves' H - H0 of the largest size
    bool divergent = false;
};

// both velocities point along rho + extra (one more momentum added at the join)
bool no_u_turn_extended(const ColVec_t& p_sharp_minus, const ColVec_t& p_sharp_plus, const ColVec_t& rho,
                        const ColVec_t& extra)
{
    return p_sharp_plus.dot(rho) + p_sharp_plus.dot(extra) > 0.0 && p_sharp_minus.dot(rho) + p_sharp_minus.dot(extra) > 0.0;
}

// Builds a subtree of 2^depth leapfrog steps from the frontier z (which it advances), in
// direction sign. Within the subtree a point is drawn with probability proportional to its
// weight exp(H0 - H); log_sum_weight (-inf on entry) ends as the log of the subtree's weight. rho accumulates the momenta; p_beg/p_end and p_sharp_beg/p_sharp_end are
// the momenta and velocities at the subtree's first and last points. Returns false on a
// divergence or a U-turn anywhere inside.
bool build_tree(trajectory_t& t, const std::size_t depth, phase_point_t& z, proposal_t& z_propose,
                ColVec_t& p_sharp_beg, ColVec_t& p_sharp_end, ColVec_t& rho, ColVec_t& p_beg, ColVec_t& p_end,
                const fp_t sign, fp_t& log_sum_weight)
{
    if (depth == 0) {
        t.leapfrog(z, sign * t.step_size, t.metric);
        ++t.n_leapfrog;

        // the velocity once, and the kinetic energy from it; a point whose energy is not finite
        // (a log density of +inf or NaN included) is a failed, divergent point
        t.metric.velocity(z.p, p_sharp_beg);
        fp_t h = -z.logp + z.p.dot(p_sharp_beg) / 2.0;
        if (!std::isfinite(h)) {
            h = inf;
        }
        if (h - t.H0 > t.max_energy_error) {
            t.divergent = true;
        }
        if (!(std::abs(h - t.H0) <= std::abs(t.max_error))) {
            t.max_error = h - t.H0;
        }
        // progressive multinomial sampling within the subtree: the new point replaces the
        // subtree's proposal with probability (its weight) / (the subtree's weight so far), which
        // draws each point with probability proportional to its weight, and copies a point only
        // when it is taken
        const fp_t new_log_sum_weight = log_sum_exp(log_sum_weight, t.H0 - h);
        if (log_sum_weight == -inf || pelk::stats::runif(t.rand_engine) < std::exp((t.H0 - h) - new_log_sum_weight)) {
            z_propose.take(z, h);
        }
        log_sum_weight = new_log_sum_weight;
        t.sum_metro_prob += (t.H0 - h > 0.0) ? 1.0 : std::exp(t.H0 - h);

        p_sharp_end = p_sharp_beg;
        rho += z.p;
        p_beg = z.p;
        p_end = z.p;
        return !t.divergent;
    }

    tree_level_t& own = t.levels[depth];

    // both halves feed the same proposal and running weight
    own.rho_init.setZero();
    if (!build_tree(t, depth - 1, z, z_propose, p_sharp_beg, own.p_sharp_init_end, own.rho_init, p_beg,
                    own.p_init_end, sign, log_sum_weight)) {
        return false;
    }
    own.rho_final.setZero();
    if (!build_tree(t, depth - 1, z, z_propose, own.p_sharp_final_beg, p_sharp_end, own.rho_final, own.p_final_beg,
                    p_end, sign, log_sum_weight)) {
        return false;
    }

    // generalised U-turn over the subtree, and across its two halves joined by one step each way
    rho += own.rho_init;
    rho += own.rho_final;
    own.rho_init += own.rho_final;  // the subtree's own sum
    bool persist = no_u_turn(p_sharp_beg, p_sharp_end, own.rho_init);
    own.rho_init -= own.rho_final;
    persist = persist && no_u_turn_extended(p_sharp_beg, own.p_sharp_final_beg, own.rho_init, own.p_final_beg);
    persist = persist && no_u_turn_extended(own.p_sharp_init_end, p_sharp_end, own.rho_final, own.p_init_end);
    return persist;
}

struct transition_t {
    fp_t acceptance_rate;
    fp_t energy;
    fp_t energy_error;      // H of the draw - H of the start
    fp_t max_energy_error;  // the trajectory's H - H0 of the largest size
    std::size_t tree_depth;
    std::size_t n_steps;
    bool diverging;
};

// Workspace of one chain, reused by every transition.
struct chain_workspace_t {
    std::vector<tree_level_t> levels;
    phase_point_t z_fwd, z_bck;
    proposal_t z_sample, z_propose;
    ColVec_t rand_vec, rho, rho_fwd, rho_bck;
    ColVec_t p_sharp_fwd_fwd, p_sharp_fwd_bck, p_sharp_bck_fwd, p_sharp_bck_bck;
    ColVec_t p_fwd_fwd, p_fwd_bck, p_bck_fwd, p_bck_bck;

    chain_workspace_t(const Eigen::Index n, const std::size_t max_depth)
        : z_sample{ColVec_t(n), ColVec_t(n)}, z_propose{ColVec_t(n), ColVec_t(n)}, rand_vec(n), rho(n), rho_fwd(n),
          rho_bck(n), p_sharp_fwd_fwd(n), p_sharp_fwd_bck(n), p_sharp_bck_fwd(n), p_sharp_bck_bck(n), p_fwd_fwd(n),
          p_fwd_bck(n), p_bck_fwd(n), p_bck_bck(n)
    {
        levels.reserve(max_depth + 1);
        for (std::size_t d = 0; d <= max_depth; ++d) {
            levels.emplace_back(n);
        }
    }
};

// One transition from current (q, grad, logp); current becomes the draw.
transition_t nuts_transition(proposal_t& current, const fused_leapfrog_t& leapfrog, const metric_t& metric,
                             rand_engine_t& rand_engine, const fp_t step_size, const nuts_engine_settings_t& settings,
                             chain_workspace_t& w)
{
    phase_point_t& z_fwd = w.z_fwd;
    phase_point_t& z_bck = w.z_bck;
    z_fwd.q = current.q;
    z_fwd.grad = current.grad;
    z_fwd.logp = current.logp;
    fill_standard_normals(rand_engine, w.rand_vec);
    metric.momentum(w.rand_vec, z_fwd.p);

    trajectory_t t{leapfrog, metric, rand_engine, w.levels, step_size, 0.0, settings.max_energy_error};
    metric.velocity(z_fwd.p, w.p_sharp_fwd_fwd);
    t.H0 = -z_fwd.logp + z_fwd.p.dot(w.p_sharp_fwd_fwd) / 2.0;
    if (!std::isfinite(t.H0)) {
        t.H0 = inf;
    }
    z_bck = z_fwd;
    w.z_sample = current;
    w.z_sample.H = t.H0;

    // at each end: the momentum and velocity of the outermost point, and of the point next to the
    // join of the last two subtrees ("inner" ends)
    w.p_sharp_fwd_bck = w.p_sharp_fwd_fwd;
    w.p_sharp_bck_fwd = w.p_sharp_fwd_fwd;
    w.p_sharp_bck_bck = w.p_sharp_fwd_fwd;
    w.p_fwd_fwd = z_fwd.p;
    w.p_fwd_bck = z_fwd.p;
    w.p_bck_fwd = z_fwd.p;
    w.p_bck_bck = z_fwd.p;
    w.rho = z_fwd.p;
    fp_t log_sum_weight = 0.0;  // the starting point has weight exp(0)

    std::size_t depth = 0;
    while (depth < settings.max_tree_depth) {
        fp_t log_sum_weight_subtree = -inf;
        bool valid_subtree = false;

        if (pelk::stats::runif(rand_engine) > 0.5) {
            w.rho_bck = w.rho;
            w.rho_fwd.setZero();
            w.p_bck_fwd = w.p_fwd_bck;
            w.p_sharp_bck_fwd = w.p_sharp_fwd_bck;
            valid_subtree = build_tree(t, depth, z_fwd, w.z_propose, w.p_sharp_fwd_bck, w.p_sharp_fwd_fwd, w.rho_fwd,
                                       w.p_fwd_bck, w.p_fwd_fwd, 1.0, log_sum_weight_subtree);
        } else {
            w.rho_fwd = w.rho;
            w.rho_bck.setZero();
            w.p_fwd_bck = w.p_bck_fwd;
            w.p_sharp_fwd_bck = w.p_sharp_bck_fwd;
            valid_subtree = build_tree(t, depth, z_bck, w.z_propose, w.p_sharp_bck_fwd, w.p_sharp_bck_bck, w.rho_bck,
                                       w.p_bck_fwd, w.p_bck_bck, -1.0, log_sum_weight_subtree);
        }
        if (!valid_subtree) {
            break;
        }
        ++depth;

        // biased progressive sampling: a heavier new subtree always takes over
        if (log_sum_weight_subtree > log_sum_weight) {
            std::swap(w.z_sample, w.z_propose);
        } else {
            const fp_t accept_prob = std::exp(log_sum_weight_subtree - log_sum_weight);
            if (pelk::stats::runif(rand_engine) < accept_prob) {
                std::swap(w.z_sample, w.z_propose);
            }
        }
        log_sum_weight = log_sum_exp(log_sum_weight, log_sum_weight_subtree);

        w.rho = w.rho_bck + w.rho_fwd;
        bool persist = no_u_turn(w.p_sharp_bck_bck, w.p_sharp_fwd_fwd, w.rho);
        persist = persist && no_u_turn_extended(w.p_sharp_bck_bck, w.p_sharp_fwd_bck, w.rho_bck, w.p_fwd_bck);
        persist = persist && no_u_turn_extended(w.p_sharp_bck_fwd, w.p_sharp_fwd_fwd, w.rho_fwd, w.p_bck_fwd);
        if (!persist) {
            break;
        }
    }

    std::swap(current, w.z_sample);
    return {t.n_leapfrog > 0 ? t.sum_metro_prob / static_cast<fp_t>(t.n_leapfrog) : 0.0, current.H, current.H - t.H0,
            t.max_error, depth, t.n_leapfrog, t.divergent};
}

// A first step size: double or halve until one leapfrog step's acceptance crosses 0.8. Every
// search ends: after 200 steps either way (a factor 1e60) the target shows no scale.
fp_t find_initial_step_size(const proposal_t& start, const fused_leapfrog_t& leapfrog, const metric_t& metric,
                            rand_engine_t& rand_engine, fp_t step_size, ColVec_t& rand_vec)
{
    const fp_t log_target = std::log(0.8);
    int direction = 0;
    phase_point_t z;
    for (int tries = 0;; ++tries) {
        z.q = start.q;
        z.grad = start.grad;
        z.logp = start.logp;
        fill_standard_normals(rand_engine, rand_vec);
        metric.momentum(rand_vec, z.p);
        const fp_t H0 = -z.logp + metric.kinetic(z.p);
        leapfrog(z, step_size, metric);
        fp_t h = -z.logp + metric.kinetic(z.p);
        if (!std::isfinite(h)) {
            h = inf;
        }
        const fp_t delta_H = H0 - h;
        if (direction == 0) {
            direction = delta_H > log_target ? 1 : -1;
        } else if ((direction == 1 && !(delta_H > log_target)) || (direction == -1 && !(delta_H < log_target))) {
            return step_size;
        }
        step_size = direction == 1 ? 2.0 * step_size : 0.5 * step_size;
        if (!std::isfinite(step_size) || (direction == 1 && tries >= 200)) {
            throw std::runtime_error("NUTS step-size search: the step size grew without bound; the log density "
                                     "appears flat or improper around the starting point");
        }
        if (!(step_size > 0.0)) {
            throw std::runtime_error("NUTS step-size search: the step size shrank to zero; the log density or its "
                                     "gradient is not finite, or is noisy, near the starting point");
        }
    }
}


// The first metric of a warm-up that adapts one: the diagonal 1/|gradient| at the start (the right
// order of scale where the start is a typical point), else the identity.
metric_t starting_metric(const nuts_engine_settings_t& settings, const proposal_t& start)
{
    const Eigen::Index n = start.q.size();
    if (settings.metric == nuts_metric_t::identity || settings.metric == nuts_metric_t::diag) {
        return metric_t::identity(n);
    }
    ColVec_t d(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const fp_t a = std::abs(start.grad(i));
        d(i) = a > 0.0 && std::isfinite(a) ? std::min(std::max(1.0 / a, 1e-10), 1e10) : 1.0;
    }
    return metric_t::diagonal(d);
}

// Estimates the metric from the window as the settings ask (automatic: by modelled cost).
metric_choice_t estimate_metric(const nuts_engine_settings_t& settings, const draw_window_t& window)
{
    const fp_t seconds_per_call = settings.seconds_per_call > 0.0
                                      ? settings.seconds_per_call
                                      : modelled_seconds_per_call(window.dim(), true);
    // few pairs in many dimensions scatter the eigenvalues by about 1 + sqrt(n / m) around the
    // truth: a correction must stand out of that noise
    const fp_t noise = 1.0 + std::sqrt(static_cast<fp_t>(window.dim()) /
                                       static_cast<fp_t>(std::max<std::size_t>(window.stored(), 1)));
    const fp_t cutoff = std::max(settings.eigen_cutoff, noise);
    switch (settings.metric) {
    case nuts_metric_t::identity:
        return {metric_t::identity(window.dim()), "identity"};
    case nuts_metric_t::diag:
        return {estimate_diag(window), "diag"};
    case nuts_metric_t::diag_grad:
        return {estimate_diag_grad(window), "diag_grad"};
    case nuts_metric_t::low_rank:
        return {low_rank_from(estimate_scaled_spectrum(window), static_cast<Eigen::Index>(settings.max_rank), cutoff),
                "low_rank"};
    case nuts_metric_t::dense:
        return {dense_from(estimate_scaled_spectrum(window)), "dense"};
    case nuts_metric_t::automatic:
        break;
    }
    metric_choice_settings_t choice;
    choice.max_rank = static_cast<Eigen::Index>(settings.max_rank);
    choice.cutoff = cutoff;
    choice.max_dense_dim = static_cast<Eigen::Index>(settings.max_dense_dim);
    return choose_metric(estimate_scaled_spectrum(window), window.stored(), seconds_per_call, choice);
}

// Where the settler aims, as a share of the way from target_accept to 1. A smooth chain aims at the
// target itself, where the step is longest. A rough one (in the second half of warm-up more than
// one transition in a hundred accepted under a tenth: a steep tail or a neck that the average
// hides) aims a little above it, since landing below costs divergences and above only a few
// leapfrog steps. A chain that diverged then aims a quarter of the way to 1 per divergence, at
// most halfway (0.85, then 0.9 for the usual 0.8): one divergence there is often chance, several
// mean a region the step does not fit.
constexpr fp_t rough_settle_margin = 0.1;
constexpr fp_t cautious_step = 0.25;
constexpr fp_t cautious_settle_margin = 0.5;
constexpr fp_t poor_acceptance = 0.1;
constexpr fp_t rough_share = 0.01;
// late warm-up transitions seen before a chain's share of poor ones can release its trajectories
constexpr std::size_t rough_after = 50;

// A spectral estimate costs O(n m^2) for m stored pairs. At every update it is made only up to
// this dimension and while the window holds at most this many pairs; otherwise only when the
// window has been renewed and at the last update, and the updates between keep the metric. (At
// every update with a full window it cost 3.5 times the sampling of a cheap 100-D target.)
constexpr Eigen::Index spectral_every_update_up_to = 128;

// How many recent pairs the covariance estimators keep: enough to span the space several times
// at moderate dimension, few enough that an estimate (O(n m^2)) stays cheap.
std::size_t window_capacity(const nuts_engine_settings_t& settings, const Eigen::Index n)
{
    const bool spectral = settings.metric == nuts_metric_t::low_rank || settings.metric == nuts_metric_t::dense ||
                          settings.metric == nuts_metric_t::automatic;
    if (!spectral) {
        return 0;
    }
    return n <= spectral_every_update_up_to ? static_cast<std::size_t>(std::max<Eigen::Index>(256, 4 * n)) : 64;
}

}  // namespace

void run_nuts_chain(const fused_target_fn_t& target, void* target_data, const nuts_engine_settings_t& settings,
                    nuts_chain_state_t& state, const nuts_chain_buffers_t& out, std::size_t& completed,
                    const nuts_progress_fn_t& progress, const double progress_interval)
{
    const Eigen::Index n_vals = state.position.size();
    if (n_vals == 0) {
        throw std::invalid_argument("run_nuts_chain: the starting point is empty");
    }
    if (state.metric.size() != 0 && state.metric.size() != n_vals) {
        throw std::invalid_argument("run_nuts_chain: the metric's size differs from the starting point's");
    }
    if (!(state.step_size > 0.0) || !std::isfinite(state.step_size)) {
        throw std::invalid_argument("run_nuts_chain: the step size must be positive and finite");
    }
    const std::size_t n_tune = settings.n_tune;
    const warmup_schedule_t schedule =
        settings.custom_schedule ? settings.schedule : warmup_schedule_t::standard(n_tune);
    schedule.check();
    if (schedule.n_tune != n_tune) {
        throw std::invalid_argument("run_nuts_chain: the warm-up schedule is for another number of warm-up iterations");
    }
    completed = 0;
    rand_engine_t rand_engine = state.rand_engine;  // the caller's state changes only on success
    const fused_leapfrog_t leapfrog(target, target_data, n_vals);

    proposal_t current{state.position, ColVec_t::Zero(n_vals)};
    current.logp = target(current.q, current.grad, target_data);
    if (!std::isfinite(current.logp) || !current.grad.allFinite()) {
        throw std::invalid_argument("the log density and its gradient must be finite at the starting point");
    }

    const bool adapt_metric = n_tune > 0 && settings.metric != nuts_metric_t::identity && !schedule.updates.empty();
    nuts_engine_settings_t early_settings = settings;
    early_settings.max_tree_depth = std::min(settings.max_tree_depth, schedule.early_max_depth);
    metric_t metric = state.metric.size() == 0 ? metric_t::identity(n_vals) : state.metric;
    std::string metric_reason = state.metric_reason;
    if (adapt_metric && state.metric.size() == 0) {
        metric = starting_metric(settings, current);
    }

    nuts_engine_settings_t limited_settings = settings;
    trajectory_limit_t trajectory_limit(schedule.probe_every, settings.max_tree_depth);
    chain_workspace_t workspace(n_vals, settings.max_tree_depth);
    ColVec_t& rand_vec = workspace.rand_vec;
    fp_t step_size = state.step_size;
    const std::size_t n_total = n_tune + settings.n_draws;

    // two windows: the metric comes from the older, which the newer replaces at each switch
    const std::size_t capacity = adapt_metric ? window_capacity(settings, n_vals) : 0;
    const bool spectral = capacity > 0;  // low_rank, dense and automatic keep pairs for their spectrum
    draw_window_t window(n_vals, capacity), newer(n_vals, capacity);
    // gamma twice the usual 0.05: the averaging is not restarted at each metric update, and halving
    // the scatter of its iterates spares the long trajectories of its small steps
    internal::dual_averaging_t adapter(step_size, settings.target_accept, 0.1, 10.0, 0.75);
    if (n_tune > 0) {
        step_size = find_initial_step_size(current, leapfrog, metric, rand_engine, step_size, rand_vec);
        adapter.restart(step_size);
    }

    using clock = std::chrono::steady_clock;
    auto last_report = clock::now();
    auto last_tick = last_report;  // the end of the previous iteration
    std::size_t adapt_iteration = 0;
    const auto settle_target = [&settings](const fp_t margin) {
        return std::min(settings.target_accept + margin * (1.0 - settings.target_accept), 0.999);
    };
    bool diverged_since_metric = false;  // a divergence under the final metric, before settling
    std::size_t late_divergences = 0;    // divergences in the second half of warm-up
    std::size_t late_iterations = 0, late_poor = 0;  // and how many transitions then, how many accepted poorly
    const std::size_t settle_length = n_tune - std::min(schedule.settle_from, n_tune);
    internal::step_size_settler_t settler(settings.target_accept, settle_length);
    nuts_progress_t report;
    std::size_t steps_since_report = 0, iterations_since_report = 0;

    for (std::size_t i = 0; i < n_total; ++i) {
        if (i == schedule.settle_from && i < n_tune) {
            // settling starts from the averaged step (or, with no iterate yet since the averaging
            // started, from the step in use)
            if (adapt_iteration > 0) {
                step_size = adapter.finish();
            }
            const bool rough = static_cast<fp_t>(late_poor) > rough_share * static_cast<fp_t>(late_iterations);
            const fp_t margin = late_divergences > 0
                                    ? std::min(cautious_settle_margin, cautious_step * static_cast<fp_t>(late_divergences))
                                    : (rough ? rough_settle_margin : 0.0);
            settler = internal::step_size_settler_t(settle_target(margin), settle_length);
            settler.start(step_size, diverged_since_metric);
        }
        const bool early = adapt_metric && i < schedule.updates.front();
        // in the middle of warm-up, trajectories one doubling shorter than the chain's probes show
        const bool limited = adapt_metric && !early && i < schedule.settle_from;
        if (limited) {
            limited_settings.max_tree_depth = trajectory_limit.depth_limit(i);
        }
        const transition_t tr = nuts_transition(current, leapfrog, metric, rand_engine, step_size,
                                                early ? early_settings : (limited ? limited_settings : settings),
                                                workspace);

        if (i >= out.first_row) {
            const auto row = static_cast<std::ptrdiff_t>(i - out.first_row);
            std::copy(current.q.data(), current.q.data() + n_vals, out.positions + row * n_vals);
            out.lp[row] = current.logp;
            out.acceptance_rate[row] = tr.acceptance_rate;
            out.step_size[row] = step_size;
            out.energy[row] = tr.energy;
            if (out.energy_error != nullptr) {
                out.energy_error[row] = tr.energy_error;
                out.max_energy_error[row] = tr.max_energy_error;
            }
            out.tree_depth[row] = static_cast<std::int64_t>(tr.tree_depth);
            out.n_steps[row] = static_cast<std::int64_t>(tr.n_steps);
            out.diverging[row] = tr.diverging ? 1 : 0;
        }
        if (limited) {
            trajectory_limit.record(i, tr.tree_depth);
        }
        report.divergences += tr.diverging ? 1 : 0;
        steps_since_report += tr.n_steps;
        ++iterations_since_report;

        if (i < n_tune) {
            const std::size_t done = i + 1;
            if (i < schedule.settle_from) {
                ++adapt_iteration;
                step_size = adapter.learn(adapt_iteration, tr.acceptance_rate);
            } else {
                step_size = settler.learn(tr.acceptance_rate, tr.diverging);
            }
            if (i >= schedule.metric_end && tr.diverging) {
                diverged_since_metric = true;
            }
            if (2 * done > n_tune && i < schedule.settle_from) {
                late_divergences += tr.diverging ? 1 : 0;
                ++late_iterations;
                late_poor += tr.acceptance_rate < poor_acceptance ? 1 : 0;
            }
            // a chain that diverges after the first fifth of warm-up (before, while step and metric
            // are first found, smooth chains diverge too) or accepts poorly late in it explores at
            // full length: short trajectories would miss the regions (a funnel's neck) its step must suit
            if ((tr.diverging && 5 * done > n_tune) ||
                (late_iterations >= rough_after &&
                 static_cast<fp_t>(late_poor) > rough_share * static_cast<fp_t>(late_iterations))) {
                trajectory_limit.release();
            }
            if (adapt_metric && i >= schedule.collect_from && done <= schedule.metric_end) {
                window.add(current.q, current.grad);
                newer.add(current.q, current.grad);
            }
            const bool update_now = schedule.is_update(done) &&
                                    (!spectral ||
                                     (n_vals <= spectral_every_update_up_to &&
                                      window.stored() <= static_cast<std::size_t>(spectral_every_update_up_to)) ||
                                     schedule.is_switch(done) ||
                                     done == schedule.metric_end || done == schedule.updates.front());
            if (adapt_metric && update_now && window.size() >= 3) {
                // an estimate that cannot be used (a window far from the typical set, rounding) keeps
                // the metric in use: it must never end the run
                metric_choice_t choice;
                try {
                    choice = estimate_metric(settings, window);
                } catch (const std::exception& err) {
                    choice = {metric, std::string(metric_kind_name(metric.kind())) +
                                          ": kept the metric in use; the estimate at warm-up iteration " +
                                          std::to_string(done) + " failed (" + err.what() + ")"};
                }
                // The first metric moves the right step size far, and the last one decides the
                // step to sample with: search and restart the averaging, so that its result rests
                // on iterations under that metric alone. A new kind or rank of metric moves it by
                // a factor: search, and shift the averaging by that factor. Otherwise (renewed
                // windows) the averaging carries on: restarting it kept its gain high, and its
                // scattered iterates cost long trajectories through much of warm-up.
                const bool restart = done == schedule.updates.front() || done == schedule.metric_end;
                const bool new_kind = choice.metric.kind() != metric.kind() || choice.metric.rank() != metric.rank();
                metric = std::move(choice.metric);
                metric_reason = std::move(choice.reason);
                if (restart || new_kind) {
                    const fp_t searched =
                        find_initial_step_size(current, leapfrog, metric, rand_engine, step_size, rand_vec);
                    if (restart) {
                        adapter.restart_near(searched);
                        adapt_iteration = 0;
                    } else {
                        adapter.rescale(searched / step_size);
                    }
                    step_size = searched;
                }
            }
            if (adapt_metric && schedule.is_switch(done)) {
                std::swap(window, newer);
                newer.clear();
            }
            if (done == n_tune) {
                if (schedule.settle_from >= n_tune) {
                    step_size = adapter.finish();
                }
                report.divergences = 0;
            }
        }
        // one clock read per iteration serves both the seconds statistic and the progress reports
        const bool timed = progress || out.seconds != nullptr;
        const auto now = timed ? clock::now() : clock::time_point();
        if (out.seconds != nullptr && i >= out.first_row) {
            out.seconds[i - out.first_row] = std::chrono::duration<double>(now - last_tick).count();
        }
        last_tick = now;
        // the row is whole before it is counted (a reader may be another process)
        std::atomic_signal_fence(std::memory_order_release);
        completed = i + 1;

        if (progress) {
            if (i + 1 == n_total || std::chrono::duration<double>(now - last_report).count() >= progress_interval) {
                last_report = now;
                report.finished = i + 1;
                report.tuning = i + 1 < n_tune;
                report.step_size = step_size;
                report.mean_steps =
                    static_cast<fp_t>(steps_since_report) / static_cast<fp_t>(std::max<std::size_t>(iterations_since_report, 1));
                steps_since_report = 0;
                iterations_since_report = 0;
                progress(report);
            }
        }
    }

    state.rand_engine = rand_engine;
    state.position = current.q;
    state.step_size = step_size;
    state.metric = metric;
    state.metric_reason = metric_reason;
}

}  // namespace mcmc
