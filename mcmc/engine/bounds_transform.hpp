// Box bounds as a change of variables for the NUTS engine: the chain moves on the real line, the
// target is evaluated on the bounded scale, and the log-Jacobian and its gradient are added.
#pragma once

#include "../../misc/mcmc_structs.hpp"

namespace mcmc {

// What the change of variables adds at one point: the log-Jacobian and, per coordinate, dx/dy and
// the log-Jacobian's derivative, recorded while mapping so that pulling a gradient back costs no
// further exp or log.
struct bounds_jacobian_t {
    fp_t log_jacobian = 0.0;
    ColVec_t dx_dy;
    ColVec_t dlog_jacobian_dy;

    // From the target's value and gradient at x: the log density of y and its gradient in y.
    fp_t pull_back(fp_t logp_x, const ColVec_t& grad_x, ColVec_t& grad_y) const;
};

// Per coordinate: open (identity), below (x = low + exp(y)), above (x = high - exp(y)) or both
// (x = low + (high - low) * logistic(y)), which is computed from the midpoint, as
// mid + half-width * tanh(y / 2), when the midpoint lies nearer zero than either bound (an interval
// around zero, however wide, then resolves values near zero to their own precision), else from the
// nearer bound. A one-sided bound with zero inside its side, at distance s from it, moves the
// chain's coordinate by log s: x = s * expm1(y) (below, low = -s) or -s * expm1(y) (above, high = s),
// the same map with y measured from zero's image, so that values near zero keep their own precision
// however far the bound (measured from the bound, a bound at 1e16 resolved x near zero to steps
// of 70). The log-Jacobian keeps the log s, so the log density on the unbounded scale is the same.
// The bounded value never lands on a bound: where rounding would put it there it is moved to the
// nearest representable value inside.
class bounds_transform_t {
public:
    enum class side_t : unsigned char { open, below, above, both, centred, below_offset, above_offset };

    bounds_transform_t() = default;
    // lower and upper of one length; -inf / +inf for an open side. Throws std::invalid_argument
    // when a pair is not low < high, is NaN, or has an infinite width between two finite bounds.
    bounds_transform_t(const ColVec_t& lower, const ColVec_t& upper);

    Eigen::Index size() const { return lower_.size(); }
    bool is_identity() const { return all_open_; }
    const ColVec_t& lower() const { return lower_; }
    const ColVec_t& upper() const { return upper_; }

    // y (unbounded) -> x (bounded); x must have y's size
    void to_bounded(const ColVec_t& y, ColVec_t& x) const { map(y, x, nullptr); }
    // the same, recording the Jacobian at y
    void to_bounded(const ColVec_t& y, ColVec_t& x, bounds_jacobian_t& jacobian) const { map(y, x, &jacobian); }
    // x strictly inside its bounds -> y; throws std::invalid_argument naming the coordinate otherwise
    ColVec_t to_unbounded(const ColVec_t& x) const;
    // per coordinate, log s where the map is measured from zero's image (0 elsewhere): what turns
    // a position under the maps measured from the bound into one under these
    ColVec_t log_offsets() const;

private:
    void map(const ColVec_t& y, ColVec_t& x, bounds_jacobian_t* jacobian) const;

    ColVec_t lower_;
    ColVec_t upper_;
    ColVec_t log_width_;  // log(upper - lower) where both are finite; log s for an offset side
    ColVec_t mid_, half_; // centred: the midpoint and the half-width; offset: half_ is s
    Eigen::Matrix<side_t, Eigen::Dynamic, 1> sides_;
    bool all_open_ = true;
};

// The target on the unbounded scale. The returned function keeps its own work space, so it must
// not be called from two threads at once (each chain makes its own).
fused_target_fn_t with_bounds(const fused_target_fn_t& target, const bounds_transform_t& bounds);

}  // namespace mcmc
