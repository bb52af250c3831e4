// Box bounds as a change of variables: the maps, the log-Jacobian and its gradient.
#include "bounds_transform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace mcmc {

namespace {

// log(1 + exp(z)) without overflow or loss for large |z|
fp_t softplus(const fp_t z)
{
    // For z > 0 this uses log(1 + exp(z)) = z + log(1 + exp(-z)), so the exponent is never
    // positive: z = 800 gives 800 where exp(800) would overflow.
    return std::max(z, 0.0) + std::log1p(std::exp(-std::abs(z)));
}

// logistic(y) and 1 - logistic(y), each computed where it does not cancel
struct logistic_pair_t {
    fp_t p;  // logistic(y)
    fp_t q;  // 1 - logistic(y)
};

// Each branch keeps the exponent at or below zero, so e cannot overflow. At y = 40, p rounds to 1
// and 1 - p would give 0, while q is still about 4e-18.
logistic_pair_t logistic(const fp_t y)
{
    if (y >= 0.0) {
        const fp_t e = std::exp(-y);
        return {1.0 / (1.0 + e), e / (1.0 + e)};
    }
    const fp_t e = std::exp(y);
    return {e / (1.0 + e), 1.0 / (1.0 + e)};
}

// rounding may land on a bound (or past it, for huge y): keep the value strictly inside
fp_t inside(fp_t x, const fp_t low, const fp_t high)
{
    // An infinite bound works too: with low = -inf, a value that overflowed to -inf becomes the
    // most negative finite number.
    if (!(x > low)) {
        x = std::nextafter(low, high);
    }
    if (!(x < high)) {
        x = std::nextafter(high, low);
    }
    return x;
}

std::string show(const fp_t v)
{
    std::ostringstream out;
    out.precision(12);
    out << v;
    return out.str();
}

}  // namespace

bounds_transform_t::bounds_transform_t(const ColVec_t& lower, const ColVec_t& upper) : lower_(lower), upper_(upper)
{
    if (lower.size() != upper.size()) {
        throw std::invalid_argument("bounds: the lower and upper bounds differ in length");
    }
    const fp_t inf = std::numeric_limits<fp_t>::infinity();
    sides_.resize(lower.size());
    for (Eigen::Index i = 0; i < lower.size(); ++i) {
        const fp_t low = lower(i);
        const fp_t high = upper(i);
        const std::string at = "bounds[" + std::to_string(i) + "]";
        if (std::isnan(low) || std::isnan(high)) {
            throw std::invalid_argument(at + ": a bound is NaN");
        }
        // The negated comparison also turns away equal bounds, which leave no interior.
        if (!(low < high) || low == inf || high == -inf) {
            throw std::invalid_argument(at + ": the lower bound " + show(low) + " must be below the upper bound " +
                                        show(high));
        }
        const bool has_low = std::isfinite(low);
        const bool has_high = std::isfinite(high);
        // Two finite bounds can still overflow: -1e308 and 1e308 are 2e308 apart. The two-sided
        // map multiplies by this width and pull_back takes its log.
        if (has_low && has_high && !std::isfinite(high - low)) {
            throw std::invalid_argument(at + ": the interval is too wide to represent its width");
        }
        // The side is named after where the value lies relative to nothing but its finite bounds:
        // (0, inf) is below, (-inf, 0) is above.
        sides_(i) = has_low ? (has_high ? side_t::both : side_t::below) : (has_high ? side_t::above : side_t::open);
        all_open_ = all_open_ && sides_(i) == side_t::open;
    }
}

// Writes x element by element without resizing it, so x must already have the length of y.
void bounds_transform_t::to_bounded(const ColVec_t& y, ColVec_t& x) const
{
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const fp_t low = lower_(i);
        const fp_t high = upper_(i);
        switch (sides_(i)) {
            case side_t::open:
                x(i) = y(i);
                break;
            case side_t::below:
                // For very negative y the sum rounds to the bound: low = 2 and y = -40 give
                // exactly 2, which inside() moves to the next number above.
                x(i) = inside(low + std::exp(y(i)), low, high);
                break;
            case side_t::above:
                x(i) = inside(high - std::exp(y(i)), low, high);
                break;
            case side_t::both: {
                // measured from the nearer bound, so that values near either bound keep their digits
                const auto [p, q] = logistic(y(i));
                const fp_t width = high - low;
                x(i) = inside(y(i) < 0.0 ? low + width * p : high - width * q, low, high);
                break;
            }
        }
    }
}

// Inverse of to_bounded, up to rounding, for values strictly between their bounds; anything else
// throws.
ColVec_t bounds_transform_t::to_unbounded(const ColVec_t& x) const
{
    if (x.size() != size()) {
        throw std::invalid_argument("bounds: " + std::to_string(size()) + " pairs for a vector of " +
                                    std::to_string(x.size()) + " values");
    }
    ColVec_t y(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const fp_t low = lower_(i);
        const fp_t high = upper_(i);
        // Written as a negation so that NaN is refused as well. A value on a finite bound would
        // give an infinite logarithm.
        if (!(x(i) > low && x(i) < high)) {
            throw std::invalid_argument("value " + std::to_string(i) + " (" + show(x(i)) +
                                        ") is not strictly inside its bounds (" + show(low) + ", " + show(high) +
                                        ")");
        }
        switch (sides_(i)) {
            case side_t::open:
                y(i) = x(i);
                break;
            case side_t::below:
                y(i) = std::log(x(i) - low);
                break;
            case side_t::above:
                y(i) = std::log(high - x(i));
                break;
            case side_t::both:
                // The width cancels out of the logit: for bounds (0, 10), x = 2 gives log(2) -
                // log(8) = -1.386, and logistic(-1.386) = 0.2 leads back to 2.
                y(i) = std::log(x(i) - low) - std::log(high - x(i));
                break;
        }
    }
    return y;
}

// Carries a log density and gradient at x over to y. Each gradient entry is grad_x * dx/dy plus
// the derivative of log|dx/dy| with respect to y, and the logs are summed into the density. grad_y
// must already be sized.
fp_t bounds_transform_t::pull_back(const ColVec_t& y, const fp_t logp_x, const ColVec_t& grad_x,
                                   ColVec_t& grad_y) const
{
    fp_t log_jacobian = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        switch (sides_(i)) {
            case side_t::open:
                grad_y(i) = grad_x(i);
                break;
            case side_t::below: {
                const fp_t e = std::exp(y(i));
                log_jacobian += y(i);
                // Here dx/dy = exp(y), so its log is y itself and contributes a derivative of 1.
                grad_y(i) = grad_x(i) * e + 1.0;
                break;
            }
            case side_t::above: {
                const fp_t e = std::exp(y(i));
                log_jacobian += y(i);
                // x falls as y grows, so the slope is -exp(y). The sign reaches only the target's
                // gradient, since the Jacobian uses the absolute value.
                grad_y(i) = -grad_x(i) * e + 1.0;
                break;
            }
            case side_t::both: {
                const auto [p, q] = logistic(y(i));
                const fp_t width = upper_(i) - lower_(i);
                // log(width * p * q), with log p = -softplus(-y) and log q = -softplus(y)
                log_jacobian += std::log(width) - softplus(-y(i)) - softplus(y(i));
                // The slope is width * p * q, and log p + log q has derivative q - p. With width
                // 10 and y = 0 the slope is 2.5 and the extra term is 0.
                grad_y(i) = grad_x(i) * (width * p * q) + (q - p);
                break;
            }
        }
    }
    return logp_x + log_jacobian;
}

fused_target_fn_t with_bounds(const fused_target_fn_t& target, const bounds_transform_t& bounds)
{
    // Without finite bounds the target is handed back unwrapped, which spares the extra copying on
    // each call.
    if (bounds.is_identity()) {
        return target;
    }
    struct work_t {
        ColVec_t x;
        ColVec_t grad_x;
    };
    // The buffers are reused between calls and shared by copies of the returned function, so calls
    // on such copies must not overlap.
    auto work = std::make_shared<work_t>();
    return [target, bounds, work](const ColVec_t& y, ColVec_t& grad_y, void* data) -> fp_t {
        // Sizing must come before to_bounded, which assigns single elements; it allocates again
        // only when the dimension changes.
        if (work->x.size() != y.size()) {
            work->x.resize(y.size());
            work->grad_x.resize(y.size());
        }
        bounds.to_bounded(y, work->x);
        const fp_t logp = target(work->x, work->grad_x, data);
        return bounds.pull_back(y, logp, work->grad_x, grad_y);
    };
}

}  // namespace mcmc
