// The within-orbit adaptive leapfrog: a macro step of size h made of the fewest dyadic micro steps
// (1, 2, 4, ... of size h / l) that keep the energy within a range, with the check that makes the
// orbit reversible (the reversed step would choose the same number of micro steps).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "../../misc/mcmc_structs.hpp"
#include "engine_settings.hpp"
#include "metric.hpp"
#include "trajectory.hpp"

namespace mcmc {
namespace internal {

// What one macro step did.
struct macro_step_t {
    fp_t half = 0.0;               // the closing half kick still to be done (signed micro step / 2)
    std::size_t micro_steps = 1;   // l
    std::size_t gradients = 0;     // evaluations, those of the trials and of the check included
    bool reversible = true;        // false: from its end the reversed step chooses fewer micro steps
};

// The scratch points of one chain's macro steps: sized at their first use (a chain on the
// leapfrog never allocates them), then reused.
struct macro_step_workspace_t {
    phase_point_t trial, end, check;
    ColVec_t closed_p;
};

namespace adaptive_detail {

// l micro steps of h / l from `from` (whose energy is H_from) into `to`: true when every micro
// point's energy stays finite and within max_range of the others. Stops at the first that does
// not. With leave_open the last micro step's closing half kick is not done on to.p (its momentum,
// closed, is in closed_p), as fused_leapfrog_t::open_step leaves a step.
inline bool micro_steps_within(const fused_leapfrog_t& leapfrog, const metric_t& metric, const phase_point_t& from,
                               const fp_t H_from, phase_point_t& to, const fp_t h, const std::size_t l,
                               const fp_t max_range, const bool leave_open, ColVec_t& closed_p, fp_t& H_end,
                               std::size_t& gradients)
{
    const fp_t micro = h / static_cast<fp_t>(l);
    const fp_t half = 0.5 * micro;
    fp_t lo = H_from, hi = H_from;
    for (std::size_t j = 1; j <= l; ++j) {
        // the first micro step reads from, the others continue in to
        leapfrog.open_step(j == 1 ? from : to, to, micro, metric);
        ++gradients;
        fp_t H;
        if (j < l || !leave_open) {
            to.p += half * to.grad;
            H = -to.logp + metric.kinetic(to.p);
        } else {
            closed_p = to.p + half * to.grad;
            H = -to.logp + metric.kinetic(closed_p);
        }
        if (!std::isfinite(H)) {
            H_end = H;
            return false;
        }
        lo = std::min(lo, H);
        hi = std::max(hi, H);
        if (!(hi - lo <= max_range)) {
            H_end = H;
            return false;
        }
        H_end = H;
    }
    return true;
}

}  // namespace adaptive_detail

// One macro step of signed size h from z (a point with its whole momentum). The number of micro
// steps is the fewest l = 2^k that keep the energy range within the limit (the finest allowed
// when none does); the step is reversible when, from its end with the momentum reversed, every
// coarser l breaks the limit (so the reversed step chooses this l too). On return z is the step's
// end with its last closing half kick (returned in .half) still to do, as open_step leaves it. At
// l = 1 this is one open_step, with no evaluation more.
inline macro_step_t adaptive_macro_step(const fused_leapfrog_t& leapfrog, const metric_t& metric, phase_point_t& z,
                                        const fp_t h, const step_refinement_t& refinement, macro_step_workspace_t& w)
{
    using adaptive_detail::micro_steps_within;
    macro_step_t out;
    const fp_t H_start = -z.logp + metric.kinetic(z.p);
    fp_t H_end = 0.0;
    std::size_t k = 0;
    for (;; ++k) {
        const std::size_t l = std::size_t{1} << k;
        const bool finest = k >= refinement.max_halvings;
        // the finest refinement is taken whatever its range (the weights then judge its end)
        const fp_t limit = finest ? std::numeric_limits<fp_t>::infinity() : refinement.max_energy_range;
        const bool within = micro_steps_within(leapfrog, metric, z, H_start, w.trial, h, l, limit, true, w.closed_p,
                                               H_end, out.gradients);
        if (within || finest || !std::isfinite(H_end)) {
            // a non-finite energy ends the trials: the point is a failed, divergent one
            out.micro_steps = l;
            break;
        }
    }
    out.half = 0.5 * (h / static_cast<fp_t>(out.micro_steps));
    if (k > 0 && std::isfinite(H_end)) {
        // the end with its whole momentum, reversed in time by stepping backwards
        w.end.q = w.trial.q;
        w.end.p = w.closed_p;
        w.end.grad = w.trial.grad;
        w.end.logp = w.trial.logp;
        for (std::size_t coarser = 0; coarser < k && out.reversible; ++coarser) {
            fp_t H_back = 0.0;
            if (micro_steps_within(leapfrog, metric, w.end, H_end, w.check, -h, std::size_t{1} << coarser,
                                   refinement.max_energy_range, false, w.closed_p, H_back, out.gradients)) {
                out.reversible = false;
            }
        }
    }
    std::swap(z.q, w.trial.q);
    std::swap(z.p, w.trial.p);
    std::swap(z.grad, w.trial.grad);
    z.logp = w.trial.logp;
    return out;
}

}  // namespace internal
}  // namespace mcmc
