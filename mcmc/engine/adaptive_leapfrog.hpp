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
    fp_t p_dot_v = 0.0;            // at its end: p . v of the whole momentum (twice the kinetic energy)
    std::size_t micro_steps = 1;   // l
    std::size_t gradients = 0;     // evaluations, those of the trials and of the check included
    bool reversible = true;        // false: from its end the reversed step chooses fewer micro steps
};

// The scratch points of one chain's macro steps: sized at their first use (a chain on the
// leapfrog never allocates them), then reused.
struct macro_step_workspace_t {
    phase_point_t trial, check;
    ColVec_t velocity;        // the velocity at the trial's last micro point (at the end: the step's)
    ColVec_t check_velocity;  // the same for the check's trials
};

namespace adaptive_detail {

// How l micro steps went: whether every micro point's energy stayed finite and within range, and
// the last point's energy and p . v.
struct micro_run_t {
    bool within = true;
    fp_t H_end = 0.0;
    fp_t p_dot_v = 0.0;
};

// l micro steps of h / l from `from` (whose energy is H_from) into `to`, each closed as the
// trajectory closes a leapfrog step (so that the energy of the end is the one its weight takes),
// its velocity left in velocity. Stops at the first micro point whose energy is not finite or not
// within max_range of the others'.
inline micro_run_t micro_steps_within(const fused_leapfrog_t& leapfrog, const metric_t& metric,
                                      const phase_point_t& from, const fp_t H_from, phase_point_t& to, const fp_t h,
                                      const std::size_t l, const fp_t max_range, ColVec_t& velocity,
                                      std::size_t& gradients)
{
    const fp_t micro = h / static_cast<fp_t>(l);
    const closing_t closing{0.5 * micro};
    velocity.resize(from.p.size());  // no-op but at the first use
    micro_run_t run;
    fp_t lo = H_from, hi = H_from;
    for (std::size_t j = 1; j <= l; ++j) {
        // the first micro step reads from, the others continue in to
        leapfrog.open_step(j == 1 ? from : to, to, micro, metric);
        ++gradients;
        run.p_dot_v = fused_leapfrog_t::close_step(to, closing, metric, velocity, [](Eigen::Index, Eigen::Index) {});
        const fp_t H = -to.logp + run.p_dot_v / 2.0;
        run.H_end = H;
        if (!std::isfinite(H)) {
            run.within = false;
            return run;
        }
        lo = std::min(lo, H);
        hi = std::max(hi, H);
        if (!(hi - lo <= max_range)) {
            run.within = false;
            return run;
        }
    }
    return run;
}

}  // namespace adaptive_detail

// One macro step of signed size h from z (a point with its whole momentum, whose energy is H_z).
// The number of micro steps is the fewest l = 2^k that keep the energy range within the limit (the
// finest allowed when none does); the step is reversible when, from its end with the momentum
// reversed, every coarser l breaks the limit (so the reversed step chooses this l too). On return
// z is the step's end with its whole momentum, its velocity in w.velocity and p . v in .p_dot_v. At
// l = 1 this is one leapfrog step, with no evaluation more.
inline macro_step_t adaptive_macro_step(const fused_leapfrog_t& leapfrog, const metric_t& metric, phase_point_t& z,
                                        const fp_t H_z, const fp_t h, const step_refinement_t& refinement,
                                        macro_step_workspace_t& w)
{
    using adaptive_detail::micro_steps_within;
    macro_step_t out;
    adaptive_detail::micro_run_t run;
    std::size_t k = 0;
    for (;; ++k) {
        const std::size_t l = std::size_t{1} << k;
        const bool finest = k >= refinement.max_halvings;
        // the finest refinement is taken whatever its range (the weights then judge its end)
        const fp_t limit = finest ? std::numeric_limits<fp_t>::infinity() : refinement.max_energy_range;
        run = micro_steps_within(leapfrog, metric, z, H_z, w.trial, h, l, limit, w.velocity, out.gradients);
        if (run.within || finest || !std::isfinite(run.H_end)) {
            // a non-finite energy ends the trials: the point is a failed, divergent one
            out.micro_steps = l;
            break;
        }
    }
    out.p_dot_v = run.p_dot_v;
    if (k > 0 && std::isfinite(run.H_end)) {
        // the end reversed in time by stepping backwards from it (the trials read it, never write it)
        for (std::size_t coarser = 0; coarser < k && out.reversible; ++coarser) {
            if (micro_steps_within(leapfrog, metric, w.trial, run.H_end, w.check, -h, std::size_t{1} << coarser,
                                   refinement.max_energy_range, w.check_velocity, out.gradients)
                    .within) {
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
