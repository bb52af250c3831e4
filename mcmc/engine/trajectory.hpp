// A trajectory's phase point and the leapfrog step of the engine, whole (its opening kick and drift,
// and its closing kick for a caller that sweeps the momentum), with one fused value-and-gradient
// evaluation per step (the five samplers' leapfrog evaluates the gradient twice, as their stream fixes).
#pragma once

#include <algorithm>

#include "../../misc/mcmc_structs.hpp"
#include "metric.hpp"

namespace mcmc {
namespace internal {

// Sweeps over the coordinates (the leapfrog's kick and drift, a leaf's ends, the U-turn test) go a
// block at a time, so that the several vectors a sweep reads stay in cache together.
constexpr Eigen::Index sweep_block = 512;

// A point of a trajectory together with what its one fused evaluation gave.
struct phase_point_t {
    ColVec_t q;     // position
    ColVec_t p;     // momentum
    ColVec_t grad;  // gradient of the log density at q
    fp_t logp = 0.0;
    fp_t H = 0.0;   // a trajectory's frontier: its energy, kept from the step that closed it
};

// How a step's closing half kick is done: by close_step with this half, or already (the adaptive
// leapfrog closes every micro step to judge its energy), with the velocity and p . v it gave.
struct closing_t {
    fp_t half = 0.0;
    ColVec_t* velocity = nullptr;  // not null: the momentum is whole and this is its velocity
    fp_t p_dot_v = 0.0;
};

// Leapfrog with one fused value-and-gradient evaluation per step: the gradient at the end of a step
// is the start of the next, so nothing is evaluated twice.
class fused_leapfrog_t
{
public:
    fused_leapfrog_t(const fused_target_fn_t& target, void* target_data, const Eigen::Index n)
        : target_(target), target_data_(target_data), velocity_(n)
    {
    }

    // one step of size step_size (negative: backwards in time) over the metric
    void operator()(phase_point_t& z, const fp_t step_size, const metric_t& metric) const
    {
        open_step(z, step_size, metric);
        z.p += (0.5 * step_size) * z.grad;
    }

    // the step without its closing half kick, for a caller that sweeps the momentum anyway (a
    // trajectory's leaf) and does the kick in that sweep
    void open_step(phase_point_t& z, const fp_t step_size, const metric_t& metric) const
    {
        open_step(z, z, step_size, metric);
    }

    // the same step from `from` into `to` (which may be from itself): a trial step from a point
    // that must stay as it is needs no copy of it first
    void open_step(const phase_point_t& from, phase_point_t& to, const fp_t step_size, const metric_t& metric) const
    {
        const fp_t half = 0.5 * step_size;
        to.grad.resize(from.grad.size());  // no-op but at a scratch point's first use
        if (elementwise(metric)) {
            drift_elementwise(from, to, half, step_size, metric);
        } else {
            to.p = from.p + half * from.grad;
            metric.velocity(to.p, velocity_);
            to.q = from.q + step_size * velocity_;
        }
        to.logp = target_(to.q, to.grad, target_data_);
    }

    // The leapfrog step's closing half kick and the velocity v at its end; returns p . v (twice the
    // kinetic energy). each_block(at, len) then does the caller's work on the new momentum and velocity
    // of those coordinates. Under an elementwise metric all of it is one sweep a block at a time, which
    // reads the momentum and gradient once instead of from memory in several passes; otherwise the
    // velocity goes through the metric first. A step closed already hands over its velocity (swapped
    // into v, nothing computed again).
    template <class EachBlock>
    static fp_t close_step(phase_point_t& z, const closing_t& closing, const metric_t& metric, ColVec_t& v,
                           EachBlock&& each_block)
    {
        const Eigen::Index n = z.p.size();
        if (closing.velocity != nullptr) {
            v.swap(*closing.velocity);
            for (Eigen::Index at = 0; at < n; at += sweep_block) {
                each_block(at, std::min(sweep_block, n - at));
            }
            return closing.p_dot_v;
        }
        const fp_t half = closing.half;
        if (!elementwise(metric)) {
            z.p += half * z.grad;
            metric.velocity(z.p, v);
            const fp_t p_dot_v = z.p.dot(v);
            for (Eigen::Index at = 0; at < n; at += sweep_block) {
                each_block(at, std::min(sweep_block, n - at));
            }
            return p_dot_v;
        }
        const bool scaled = metric.kind() == metric_kind_t::diag;
        fp_t p_dot_v = 0.0;
        for (Eigen::Index at = 0; at < n; at += sweep_block) {
            const Eigen::Index len = std::min(sweep_block, n - at);
            auto p = z.p.segment(at, len);
            auto v_block = v.segment(at, len);
            p += half * z.grad.segment(at, len);
            if (scaled) {
                v_block = metric.diagonal_part().segment(at, len).cwiseProduct(p);
            } else {
                v_block = p;
            }
            p_dot_v += p.dot(v_block);
            each_block(at, len);
        }
        return p_dot_v;
    }

    // a velocity that is the momentum scaled element by element (identity, diagonal)
    static bool elementwise(const metric_t& metric)
    {
        return metric.kind() == metric_kind_t::identity || metric.kind() == metric_kind_t::diag;
    }

private:
    // The half kick and the drift in one sweep a block at a time (a velocity that is the momentum
    // scaled element by element needs no vector of its own); the same operations on each element,
    // element by element, so that `to` may be `from`.
    static void drift_elementwise(const phase_point_t& from, phase_point_t& to, const fp_t half, const fp_t step_size,
                                  const metric_t& metric)
    {
        const bool scaled = metric.kind() == metric_kind_t::diag;
        const Eigen::Index n = from.q.size();
        to.q.resize(n);
        to.p.resize(n);
        for (Eigen::Index at = 0; at < n; at += sweep_block) {
            const Eigen::Index len = std::min(sweep_block, n - at);
            auto p = to.p.segment(at, len);
            p = from.p.segment(at, len) + half * from.grad.segment(at, len);
            if (scaled) {
                to.q.segment(at, len) =
                    from.q.segment(at, len) + step_size * metric.diagonal_part().segment(at, len).cwiseProduct(p);
            } else {
                to.q.segment(at, len) = from.q.segment(at, len) + step_size * p;
            }
        }
    }

    const fused_target_fn_t& target_;
    void* target_data_;
    mutable ColVec_t velocity_;
};

}  // namespace internal
}  // namespace mcmc
