// One NUTS transition of the engine and the first step-size search. The U-turn test is the
// five samplers' criterion in the engine's form (velocities through the metric, checks across subtrees).
#include "nuts_transition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "../../stats/rnorm_ziggurat.hpp"
#include "../../stats/runif.hpp"

namespace mcmc {
namespace internal {

namespace {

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

// One trajectory: what stays fixed while it grows, and its running totals.
struct trajectory_t {
    const fused_leapfrog_t& leapfrog;
    const metric_t& metric;
    rand_engine_t& rand_engine;
    std::vector<tree_level_t>& levels;
    fp_t step_size;
    fp_t H0;                // energy of the starting point
    const transition_limits_t& limits;  // the divergence threshold, the integrator
    macro_step_workspace_t& macro;
    std::size_t n_leapfrog = 0;  // gradient evaluations
    std::size_t n_leaves = 0;    // points after the start (macro steps)
    std::size_t n_refined = 0;
    fp_t sum_metro_prob = 0.0;  // sum over leaves of min(1, exp(H0 - H))
    fp_t max_error = 0.0;       // the leaves' H - H0 of the largest size
    bool divergent = false;
    bool irreversible = false;
};

// Two adjacent halves of a trajectory, the first earlier in time: their momentum sums, and the
// velocities (and momenta) at their ends.
struct halves_t {
    const ColVec_t& rho_first;
    const ColVec_t& rho_second;
    const ColVec_t& v_first_beg;
    const ColVec_t& v_first_end;
    const ColVec_t& p_first_end;
    const ColVec_t& v_second_beg;
    const ColVec_t& p_second_beg;
    const ColVec_t& v_second_end;
};

// The generalised U-turn test of two joined halves: over the whole (both outer velocities along the
// sum of the momenta) and across the join (each half extended by the momentum just beyond it).
// Sets total to the halves' momentum sum. One sweep a block of
// coordinates at a time, so that the six products read their vectors from cache, not from memory
// six times (at high dimension this test was a third of a leapfrog step).
bool no_u_turn_across(const halves_t& h, ColVec_t& total)
{
    const Eigen::Index n = total.size();
    fp_t whole_beg = 0.0, whole_end = 0.0, first_beg = 0.0, first_end = 0.0, second_beg = 0.0, second_end = 0.0;
    for (Eigen::Index at = 0; at < n; at += sweep_block) {
        const Eigen::Index len = std::min(sweep_block, n - at);
        const auto a = h.rho_first.segment(at, len);
        const auto b = h.rho_second.segment(at, len);
        const auto sum = a + b;
        whole_beg += h.v_first_beg.segment(at, len).dot(sum);
        whole_end += h.v_second_end.segment(at, len).dot(sum);
        const auto first_extended = a + h.p_second_beg.segment(at, len);
        first_beg += h.v_first_beg.segment(at, len).dot(first_extended);
        first_end += h.v_second_beg.segment(at, len).dot(first_extended);
        const auto second_extended = b + h.p_first_end.segment(at, len);
        second_beg += h.v_first_end.segment(at, len).dot(second_extended);
        second_end += h.v_second_end.segment(at, len).dot(second_extended);
        total.segment(at, len) = sum;
    }
    return whole_beg > 0.0 && whole_end > 0.0 && first_beg > 0.0 && first_end > 0.0 && second_beg > 0.0 &&
           second_end > 0.0;
}

// One step from the frontier z (a leapfrog step, or a macro step of the adaptive leapfrog) and what
// its point adds to the trajectory: its energy against H0 (a divergence, the largest error), its
// weight in the subtree's multinomial draw. close(closing) ends the step (fused_leapfrog_t::close_step)
// and returns p . v. Returns false on a divergence or an irreversible macro step (which, like a
// U-turn inside a subtree, discards the subtree: from any point kept, the orbit would meet it again).
template <class Close>
bool take_step(trajectory_t& t, phase_point_t& z, proposal_t& z_propose, const fp_t sign, fp_t& log_sum_weight,
               Close&& close)
{
    closing_t closing{0.5 * (sign * t.step_size)};
    ++t.n_leaves;
    if (t.limits.adaptive) {
        const macro_step_t m = adaptive_macro_step(t.leapfrog, t.metric, z, z.H, sign * t.step_size,
                                                   t.limits.refinement, t.macro);
        t.n_leapfrog += m.gradients;
        t.n_refined += m.micro_steps > 1 ? 1 : 0;
        closing = {0.0, &t.macro.velocity, m.p_dot_v};
        t.irreversible = !m.reversible;
    } else {
        t.leapfrog.open_step(z, sign * t.step_size, t.metric);
        ++t.n_leapfrog;
    }

    // a point whose energy is not finite (a log density of +inf or NaN included) is a failed,
    // divergent point
    fp_t h = -z.logp + close(closing) / 2.0;
    if (!std::isfinite(h)) {
        h = inf;
    }
    z.H = h;
    if (h - t.H0 > t.limits.max_energy_error) {
        t.divergent = true;
    }
    if (!(std::abs(h - t.H0) <= std::abs(t.max_error))) {
        t.max_error = h - t.H0;
    }
    if (t.irreversible) {
        // its energy counts in the acceptance statistic (the step size's adaptation sees it)
        t.sum_metro_prob += (t.H0 - h > 0.0) ? 1.0 : std::exp(t.H0 - h);
        return false;
    }
    // progressive multinomial sampling within the subtree: the new point replaces the subtree's
    // proposal with probability (its weight) / (the subtree's weight so far), which draws each
    // point with probability proportional to its weight, and copies a point only when it is taken
    const fp_t log_weight = t.H0 - h;
    if (log_sum_weight == -inf) {
        z_propose.take(z, h);
        log_sum_weight = log_weight;
    } else {
        // the new sum and the chance from one exponential: with e = exp(-|a - b|) of the two log
        // weights, log(exp(a) + exp(b)) = max + log1p(e), and the new point's share 1 / (1 + e)
        // when it is the heavier, e / (1 + e) when not
        const fp_t e = std::exp(-std::abs(log_weight - log_sum_weight));
        const fp_t share = log_weight > log_sum_weight ? 1.0 / (1.0 + e) : e / (1.0 + e);
        if (pelk::stats::runif(t.rand_engine) < share) {
            z_propose.take(z, h);
        }
        log_sum_weight = std::max(log_sum_weight, log_weight) + std::log1p(e);
    }
    t.sum_metro_prob += (t.H0 - h > 0.0) ? 1.0 : std::exp(t.H0 - h);
    return !t.divergent;
}

// Builds a subtree of 2^depth leapfrog steps from the frontier z (which it advances), in
// direction sign. Within the subtree a point is drawn with probability proportional to its
// weight exp(H0 - H); log_sum_weight (-inf on entry) ends as the log of the subtree's weight.
// rho is set to the sum of the subtree's momenta; p_beg/p_end and p_sharp_beg/p_sharp_end are
// the momenta and velocities at the subtree's first and last points. Returns false on a
// divergence or a U-turn anywhere inside.
bool build_tree(trajectory_t& t, const std::size_t depth, phase_point_t& z, proposal_t& z_propose,
                ColVec_t& p_sharp_beg, ColVec_t& p_sharp_end, ColVec_t& rho, ColVec_t& p_beg, ColVec_t& p_end,
                const fp_t sign, fp_t& log_sum_weight)
{
    if (depth == 0) {
        // a leaf is both ends of its subtree, and its momentum the subtree's sum
        return take_step(t, z, z_propose, sign, log_sum_weight, [&](const closing_t& closing) {
            return fused_leapfrog_t::close_step(
                z, closing, t.metric, p_sharp_beg, [&](const Eigen::Index at, const Eigen::Index len) {
                const auto p = z.p.segment(at, len);
                p_sharp_end.segment(at, len) = p_sharp_beg.segment(at, len);
                rho.segment(at, len) = p;
                p_beg.segment(at, len) = p;
                p_end.segment(at, len) = p;
            });
        });
    }

    if (depth == 1) {
        // Two leaves: each is both ends of its half and its momentum the half's sum, so the six
        // products of the U-turn test come down to the outer velocities along p1 + p2, computed in
        // the second leaf's sweep (the same values the general test gives).
        if (!take_step(t, z, z_propose, sign, log_sum_weight, [&](const closing_t& closing) {
                return fused_leapfrog_t::close_step(
                z, closing, t.metric, p_sharp_beg, [&](const Eigen::Index at, const Eigen::Index len) {
                    p_beg.segment(at, len) = z.p.segment(at, len);
                });
            })) {
            return false;
        }
        fp_t whole_beg = 0.0, whole_end = 0.0;
        if (!take_step(t, z, z_propose, sign, log_sum_weight, [&](const closing_t& closing) {
                return fused_leapfrog_t::close_step(
                    z, closing, t.metric, p_sharp_end, [&](const Eigen::Index at, const Eigen::Index len) {
                    const auto p = z.p.segment(at, len);
                    auto sum = rho.segment(at, len);
                    p_end.segment(at, len) = p;
                    sum = p_beg.segment(at, len) + p;
                    whole_beg += p_sharp_beg.segment(at, len).dot(sum);
                    whole_end += p_sharp_end.segment(at, len).dot(sum);
                });
            })) {
            return false;
        }
        return whole_beg > 0.0 && whole_end > 0.0;
    }

    tree_level_t& own = t.levels[depth];

    // both halves feed the same proposal and running weight
    if (!build_tree(t, depth - 1, z, z_propose, p_sharp_beg, own.p_sharp_init_end, own.rho_init, p_beg,
                    own.p_init_end, sign, log_sum_weight)) {
        return false;
    }
    if (!build_tree(t, depth - 1, z, z_propose, own.p_sharp_final_beg, p_sharp_end, own.rho_final, own.p_final_beg,
                    p_end, sign, log_sum_weight)) {
        return false;
    }

    return no_u_turn_across({own.rho_init, own.rho_final, p_sharp_beg, own.p_sharp_init_end, own.p_init_end,
                             own.p_sharp_final_beg, own.p_final_beg, p_sharp_end},
                            rho);
}

// Doubles the trajectory by a subtree of 2^depth steps at a random end; false on a divergence or a
// U-turn inside the new subtree.
bool extend_trajectory(trajectory_t& t, chain_workspace_t& w, const std::size_t depth, const bool forward,
                       fp_t& log_sum_weight_subtree)
{
    if (depth == 0) {
        // The starting point alone becomes one half: its momentum (still in both frontiers) and
        // velocity (left in p_sharp_fwd_fwd) are its sum and both its ends. Only the half that
        // stays is written (both its ends, since a later doubling on the other side borders its
        // outer end); the new subtree writes its own.
        if (forward) {
            w.rho_bck = w.z_bck.p;
            w.p_bck_fwd = w.z_bck.p;
            w.p_bck_bck = w.z_bck.p;
            w.p_sharp_bck_fwd = w.p_sharp_fwd_fwd;
            w.p_sharp_bck_bck.swap(w.p_sharp_fwd_fwd);
        } else {
            w.rho_fwd = w.z_fwd.p;
            w.p_fwd_bck = w.z_fwd.p;
            w.p_fwd_fwd = w.z_fwd.p;
            w.p_sharp_fwd_bck = w.p_sharp_fwd_fwd;
        }
    } else if (forward) {
        // The old trajectory becomes the earlier half: its momentum sum moves over, and its inner end
        // (the point that borders the new subtree) is its outer forward end. Swaps suffice, since what
        // they swap with is written before it is read (the sum by the U-turn test, the new subtree's
        // ends by its leaves).
        w.rho_bck.swap(w.rho);
        w.p_bck_fwd.swap(w.p_fwd_fwd);
        w.p_sharp_bck_fwd.swap(w.p_sharp_fwd_fwd);
    } else {
        w.rho_fwd.swap(w.rho);
        w.p_fwd_bck.swap(w.p_bck_bck);
        w.p_sharp_fwd_bck.swap(w.p_sharp_bck_bck);
    }
    if (forward) {
        return build_tree(t, depth, w.z_fwd, w.z_propose, w.p_sharp_fwd_bck, w.p_sharp_fwd_fwd, w.rho_fwd, w.p_fwd_bck,
                          w.p_fwd_fwd, 1.0, log_sum_weight_subtree);
    }
    return build_tree(t, depth, w.z_bck, w.z_propose, w.p_sharp_bck_fwd, w.p_sharp_bck_bck, w.rho_bck, w.p_bck_fwd,
                      w.p_bck_bck, -1.0, log_sum_weight_subtree);
}

}  // namespace

// One transition from current (q, grad, logp); current becomes the draw.
transition_t nuts_transition(proposal_t& current, const fused_leapfrog_t& leapfrog, const metric_t& metric,
                             rand_engine_t& rand_engine, const fp_t step_size, const transition_limits_t& limits,
                             chain_workspace_t& w, const fixed_growth_t* fixed)
{
    phase_point_t& z_fwd = w.z_fwd;
    phase_point_t& z_bck = w.z_bck;
    z_fwd.q = current.q;
    z_fwd.grad = current.grad;
    z_fwd.logp = current.logp;
    if (fixed != nullptr) {
        z_fwd.p = fixed->momentum;
    } else {
        pelk::stats::rnorm_ziggurat_inplace(rand_engine, w.rand_vec);
        metric.momentum(w.rand_vec, z_fwd.p);
    }

    trajectory_t t{leapfrog, metric, rand_engine, w.levels, step_size, 0.0, limits, w.macro};
    metric.velocity(z_fwd.p, w.p_sharp_fwd_fwd);
    t.H0 = -z_fwd.logp + z_fwd.p.dot(w.p_sharp_fwd_fwd) / 2.0;
    if (!std::isfinite(t.H0)) {
        t.H0 = inf;
    }
    z_fwd.H = t.H0;
    z_bck = z_fwd;
    // the draw is the starting point (current, untouched until the end) until a subtree's proposal
    // takes over: no copy of it is made
    bool sample_is_start = true;
    fp_t log_sum_weight = 0.0;  // the starting point has weight exp(0)

    const std::size_t max_depth = fixed != nullptr ? fixed->forward.size() : limits.max_tree_depth;
    std::size_t depth = 0;
    bool turned = false;
    while (depth < max_depth) {
        fp_t log_sum_weight_subtree = -inf;
        const bool forward = fixed != nullptr ? static_cast<bool>(fixed->forward[depth])
                                              : pelk::stats::runif(rand_engine) > 0.5;
        if (!extend_trajectory(t, w, depth, forward, log_sum_weight_subtree)) {
            turned = !t.divergent;
            break;
        }
        ++depth;

        // biased progressive sampling: a heavier new subtree always takes over
        // (the proposal's old contents are never read: a subtree's first point always takes it)
        if (log_sum_weight_subtree > log_sum_weight ||
            pelk::stats::runif(rand_engine) < std::exp(log_sum_weight_subtree - log_sum_weight)) {
            std::swap(w.z_sample, w.z_propose);
            sample_is_start = false;
        }
        log_sum_weight = log_sum_exp(log_sum_weight, log_sum_weight_subtree);

        // the backward part comes first in time
        if (!no_u_turn_across({w.rho_bck, w.rho_fwd, w.p_sharp_bck_bck, w.p_sharp_bck_fwd, w.p_bck_fwd,
                               w.p_sharp_fwd_bck, w.p_fwd_bck, w.p_sharp_fwd_fwd},
                              w.rho)) {
            turned = true;
            break;
        }
    }

    if (sample_is_start) {
        current.H = t.H0;
    } else {
        std::swap(current, w.z_sample);
    }
    return {t.n_leaves > 0 ? t.sum_metro_prob / static_cast<fp_t>(t.n_leaves) : 0.0,
            current.H,
            current.H - t.H0,
            t.max_error,
            depth,
            t.n_leapfrog,
            t.divergent,
            turned && !t.irreversible,
            t.n_leaves,
            t.n_refined,
            t.irreversible};
}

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
        pelk::stats::rnorm_ziggurat_inplace(rand_engine, rand_vec);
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

}  // namespace internal
}  // namespace mcmc
