#include "nuts_engine.hpp"

#include <algorithm>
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
#include "step_size_adaptation.hpp"

namespace mcmc {

namespace {

using internal::fused_leapfrog_t;
using internal::mass_matrix_t;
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

// The mass matrix of an inverse metric (empty: identity; a vector: diagonal; a matrix: dense).
std::unique_ptr<mass_matrix_t> make_mass(const nuts_chain_state_t& state, const Eigen::Index n_vals)
{
    if (state.inv_metric_dense.size() > 0) {
        return std::make_unique<mass_matrix_t>(Mat_t(state.inv_metric_dense.inverse()), n_vals);
    }
    if (state.inv_metric_diag.size() > 0) {
        return std::make_unique<mass_matrix_t>(Mat_t(state.inv_metric_diag.cwiseInverse().asDiagonal()), n_vals);
    }
    return std::make_unique<mass_matrix_t>(Mat_t(), n_vals);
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

// v = inv_metric * p, the velocity
void velocity(const mass_matrix_t& mass, const ColVec_t& p, ColVec_t& out)
{
    const ColVec_t& inv_diag = mass.inv_diagonal();
    if (inv_diag.size() > 0) {
        out = inv_diag.cwiseProduct(p);
    } else {
        mass.kinetic_fn().inv_precond_matrix().times(p, out);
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
    const mass_matrix_t& mass;
    rand_engine_t& rand_engine;
    std::vector<tree_level_t>& levels;
    fp_t step_size;
    fp_t H0;                // energy of the starting point
    fp_t max_energy_error;
    std::size_t n_leapfrog = 0;
    fp_t sum_metro_prob = 0.0;  // sum over leaves of min(1, exp(H0 - H))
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
        t.leapfrog(z, sign * t.step_size, t.mass);
        ++t.n_leapfrog;

        // the velocity once, and the kinetic energy from it
        velocity(t.mass, z.p, p_sharp_beg);
        fp_t h = -z.logp + z.p.dot(p_sharp_beg) / 2.0;
        if (std::isnan(h)) {
            h = inf;
        }
        if (h - t.H0 > t.max_energy_error) {
            t.divergent = true;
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
transition_t nuts_transition(proposal_t& current, const fused_leapfrog_t& leapfrog, const mass_matrix_t& mass,
                             rand_engine_t& rand_engine, const fp_t step_size, const nuts_engine_settings_t& settings,
                             chain_workspace_t& w)
{
    phase_point_t& z_fwd = w.z_fwd;
    phase_point_t& z_bck = w.z_bck;
    z_fwd.q = current.q;
    z_fwd.grad = current.grad;
    z_fwd.logp = current.logp;
    fill_standard_normals(rand_engine, w.rand_vec);
    mass.momentum(w.rand_vec, z_fwd.p);

    trajectory_t t{leapfrog, mass, rand_engine, w.levels, step_size, 0.0, settings.max_energy_error};
    velocity(mass, z_fwd.p, w.p_sharp_fwd_fwd);
    t.H0 = -z_fwd.logp + z_fwd.p.dot(w.p_sharp_fwd_fwd) / 2.0;
    if (std::isnan(t.H0)) {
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
    return {t.n_leapfrog > 0 ? t.sum_metro_prob / static_cast<fp_t>(t.n_leapfrog) : 0.0, current.H, depth,
            t.n_leapfrog, t.divergent};
}

// A first step size: double or halve until one leapfrog step's acceptance crosses 0.8.
fp_t find_initial_step_size(const proposal_t& start, const fused_leapfrog_t& leapfrog, const mass_matrix_t& mass,
                            rand_engine_t& rand_engine, fp_t step_size, ColVec_t& rand_vec)
{
    const fp_t log_target = std::log(0.8);
    int direction = 0;
    phase_point_t z;
    for (;;) {
        z.q = start.q;
        z.grad = start.grad;
        z.logp = start.logp;
        fill_standard_normals(rand_engine, rand_vec);
        mass.momentum(rand_vec, z.p);
        const fp_t H0 = -z.logp + mass.kinetic(z.p);
        leapfrog(z, step_size, mass);
        fp_t h = -z.logp + mass.kinetic(z.p);
        if (std::isnan(h)) {
            h = inf;
        }
        const fp_t delta_H = H0 - h;
        if (direction == 0) {
            direction = delta_H > log_target ? 1 : -1;
        } else if ((direction == 1 && !(delta_H > log_target)) || (direction == -1 && !(delta_H < log_target))) {
            return step_size;
        }
        step_size = direction == 1 ? 2.0 * step_size : 0.5 * step_size;
        if (step_size > 1e7) {
            throw std::runtime_error("NUTS step-size search: the step size grew past 1e7; the log density appears "
                                     "flat or improper around the starting point");
        }
        if (step_size == 0.0) {
            throw std::runtime_error("NUTS step-size search: the step size shrank to zero; the log density or its "
                                     "gradient is not finite, or is noisy, near the starting point");
        }
    }
}

// Running mean and variance of the draws (and of their gradients) of one slow window.
class window_estimator_t
{
public:
    explicit window_estimator_t(const Eigen::Index n_vals)
        : n_vals_(n_vals), mean_q_(ColVec_t::Zero(n_vals)), m2_q_(ColVec_t::Zero(n_vals)),
          mean_g_(ColVec_t::Zero(n_vals)), m2_g_(ColVec_t::Zero(n_vals))
    {
    }

    void add(const ColVec_t& q, const ColVec_t& grad, const bool dense)
    {
        ++n_;
        const fp_t n = static_cast<fp_t>(n_);
        const ColVec_t dq = q - mean_q_;
        mean_q_ += dq / n;
        m2_q_ += dq.cwiseProduct(q - mean_q_);
        const ColVec_t dg = grad - mean_g_;
        mean_g_ += dg / n;
        m2_g_ += dg.cwiseProduct(grad - mean_g_);
        if (dense) {
            if (cov_.size() == 0) {
                cov_ = Mat_t::Zero(n_vals_, n_vals_);
            }
            cov_ += ((n - 1.0) / n) * (dq * dq.transpose());
        }
    }

    // regularised towards a small multiple of the identity, more so for short windows
    ColVec_t diag() const
    {
        const fp_t n = static_cast<fp_t>(n_);
        const ColVec_t var = m2_q_ / (n - 1.0);
        return (n / (n + 5.0)) * var.array() + 1e-3 * (5.0 / (n + 5.0));
    }

    Mat_t dense() const
    {
        const fp_t n = static_cast<fp_t>(n_);
        Mat_t cov = cov_ / (n - 1.0);
        cov *= n / (n + 5.0);
        cov.diagonal().array() += 1e-3 * (5.0 / (n + 5.0));
        return cov;
    }

    // sqrt(var(q) / var(grad)): exact for Gaussian targets, and settles after few draws
    ColVec_t diag_grad() const
    {
        ColVec_t out(n_vals_);
        for (Eigen::Index i = 0; i < n_vals_; ++i) {
            const fp_t ratio = m2_q_(i) / m2_g_(i);
            out(i) = std::isfinite(ratio) && ratio > 0.0 ? std::sqrt(ratio) : 1.0;
        }
        return out.cwiseMax(1e-10).cwiseMin(1e10);
    }

    std::size_t size() const { return n_; }

    void restart()
    {
        n_ = 0;
        mean_q_.setZero();
        m2_q_.setZero();
        mean_g_.setZero();
        m2_g_.setZero();
        cov_.resize(0, 0);
    }

private:
    Eigen::Index n_vals_;
    std::size_t n_ = 0;
    ColVec_t mean_q_, m2_q_, mean_g_, m2_g_;
    Mat_t cov_;
};

}  // namespace

nuts_warmup_schedule_t::nuts_warmup_schedule_t(const std::size_t n_tune, const std::size_t init_buffer,
                                               std::size_t base_window, const std::size_t term_buffer)
    : n_tune_(n_tune), init_buffer_(init_buffer), term_buffer_(term_buffer)
{
    if (n_tune < 20) {
        // too short to estimate a metric: the step size alone is tuned
        init_buffer_ = n_tune;
        term_buffer_ = 0;
        base_window = 0;
    } else if (init_buffer_ + term_buffer_ + base_window > n_tune) {
        init_buffer_ = static_cast<std::size_t>(0.15 * static_cast<double>(n_tune));
        term_buffer_ = static_cast<std::size_t>(0.1 * static_cast<double>(n_tune));
        base_window = n_tune - (init_buffer_ + term_buffer_);
    }
    window_size_ = base_window;
    window_end_ = init_buffer_ + base_window;  // one past the first slow window
}

bool nuts_warmup_schedule_t::in_slow_window(const std::size_t i) const
{
    return window_size_ > 0 && i >= init_buffer_ && i + term_buffer_ < n_tune_;
}

bool nuts_warmup_schedule_t::end_of_slow_window(const std::size_t i)
{
    if (window_size_ == 0 || i + 1 != window_end_ || window_end_ + term_buffer_ > n_tune_) {
        return false;
    }
    const std::size_t last_end = n_tune_ - term_buffer_;
    if (window_end_ != last_end) {
        // the next window doubles; one that would leave too little room for its successor takes
        // up the rest of the slow phase
        window_size_ *= 2;
        window_end_ = i + 1 + window_size_;
        if (window_end_ + 2 * window_size_ > last_end) {
            window_end_ = last_end;
        }
    } else {
        window_end_ = n_tune_ + 1;  // no further window
    }
    return true;
}

void run_nuts_chain(const fused_target_fn_t& target, void* target_data, const nuts_engine_settings_t& settings,
                    nuts_chain_state_t& state, const nuts_chain_buffers_t& out, std::size_t& completed,
                    const nuts_progress_fn_t& progress, const double progress_interval)
{
    const Eigen::Index n_vals = state.position.size();
    if (n_vals == 0) {
        throw std::invalid_argument("run_nuts_chain: the starting point is empty");
    }
    completed = 0;
    rand_engine_t rand_engine = state.rand_engine;  // the caller's state changes only on success
    const fused_leapfrog_t leapfrog(target, target_data);

    nuts_chain_state_t working = state;
    working.rand_engine = rand_engine_t();
    std::unique_ptr<mass_matrix_t> mass = make_mass(working, n_vals);

    proposal_t current{state.position, ColVec_t::Zero(n_vals)};
    current.logp = target(current.q, current.grad, target_data);
    if (!std::isfinite(current.logp) || !current.grad.allFinite()) {
        throw std::invalid_argument("the log density and its gradient must be finite at the starting point");
    }

    chain_workspace_t workspace(n_vals, settings.max_tree_depth);
    ColVec_t& rand_vec = workspace.rand_vec;
    fp_t step_size = state.step_size;
    const std::size_t n_tune = settings.n_tune;
    const std::size_t n_total = n_tune + settings.n_draws;

    nuts_warmup_schedule_t schedule(n_tune, settings.init_buffer, settings.base_window, settings.term_buffer);
    window_estimator_t window(n_vals);
    const bool adapt_metric = settings.metric != nuts_metric_t::identity;
    const bool dense = settings.metric == nuts_metric_t::dense;
    internal::dual_averaging_t adapter(step_size, settings.target_accept, 0.05, 10.0, 0.75);
    if (n_tune > 0) {
        step_size = find_initial_step_size(current, leapfrog, *mass, rand_engine, step_size, rand_vec);
        adapter.restart(step_size);
    }

    using clock = std::chrono::steady_clock;
    auto last_report = clock::now();
    std::size_t adapt_iteration = 0;

    for (std::size_t i = 0; i < n_total; ++i) {
        const transition_t tr = nuts_transition(current, leapfrog, *mass, rand_engine, step_size, settings, workspace);

        const auto row = static_cast<std::ptrdiff_t>(i);
        std::copy(current.q.data(), current.q.data() + n_vals, out.positions + row * n_vals);
        out.lp[row] = current.logp;
        out.acceptance_rate[row] = tr.acceptance_rate;
        out.step_size[row] = step_size;
        out.energy[row] = tr.energy;
        out.tree_depth[row] = static_cast<std::int64_t>(tr.tree_depth);
        out.n_steps[row] = static_cast<std::int64_t>(tr.n_steps);
        out.diverging[row] = tr.diverging ? 1 : 0;

        if (i < n_tune) {
            ++adapt_iteration;
            step_size = adapter.learn(adapt_iteration, tr.acceptance_rate);
            if (adapt_metric && schedule.in_slow_window(i)) {
                window.add(current.q, current.grad, dense);
            }
            if (adapt_metric && schedule.end_of_slow_window(i) && window.size() > 1) {
                if (dense) {
                    working.inv_metric_dense = window.dense();
                    working.inv_metric_diag.resize(0);
                } else {
                    working.inv_metric_diag =
                        settings.metric == nuts_metric_t::diag_grad ? window.diag_grad() : window.diag();
                    working.inv_metric_dense.resize(0, 0);
                }
                window.restart();
                mass = make_mass(working, n_vals);
                step_size = find_initial_step_size(current, leapfrog, *mass, rand_engine, step_size, rand_vec);
                adapter.restart(step_size);
                adapt_iteration = 0;
            }
            if (i + 1 == n_tune) {
                step_size = adapter.finish();
            }
        }
        completed = i + 1;

        if (progress) {
            const auto now = clock::now();
            if (i + 1 == n_total || std::chrono::duration<double>(now - last_report).count() >= progress_interval) {
                last_report = now;
                progress(i + 1);
            }
        }
    }

    state.rand_engine = rand_engine;
    state.position = current.q;
    state.step_size = step_size;
    state.inv_metric_diag = working.inv_metric_diag;
    state.inv_metric_dense = working.inv_metric_dense;
}

}  // namespace mcmc
