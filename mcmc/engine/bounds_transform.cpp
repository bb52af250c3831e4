// Box bounds as a change of variables: the maps, the log-Jacobian and its gradient.
#include "bounds_transform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "../../misc/format_number.hpp"

namespace mcmc {

using internal::format_number;

namespace {

// logistic(y) and 1 - logistic(y), each computed where it does not cancel
struct logistic_pair_t {
    fp_t p;  // logistic(y)
    fp_t q;  // 1 - logistic(y)
    fp_t e;  // exp(-|y|), from which both came
};

// Only exp(-|y|) is ever taken, so e stays between 0 and 1 and a huge y of either sign cannot
// overflow. The small member of the pair is always e / (1 + e): at y = -40, p is about 4e-18 while
// q rounds to 1, so 1 - q would have given 0.
logistic_pair_t logistic(const fp_t y)
{
    if (y >= 0.0) {
        const fp_t e = std::exp(-y);
        return {1.0 / (1.0 + e), e / (1.0 + e), e};
    }
    const fp_t e = std::exp(y);
    return {e / (1.0 + e), 1.0 / (1.0 + e), e};
}

// rounding may land on a bound (or past it, for huge y): keep the value strictly inside
fp_t inside(fp_t x, const fp_t low, const fp_t high)
{
    // An infinite bound works here too: for a lower bound alone, low + exp(800) overflows to
    // infinity, fails x < high, and becomes the largest finite value.
    if (!(x > low)) {
        x = std::nextafter(low, high);
    }
    if (!(x < high)) {
        x = std::nextafter(high, low);
    }
    return x;
}

}  // namespace

bounds_transform_t::bounds_transform_t(const ColVec_t& lower, const ColVec_t& upper) : lower_(lower), upper_(upper)
{
    if (lower.size() != upper.size()) {
        throw std::invalid_argument("bounds: the lower and upper bounds differ in length");
    }
    const fp_t inf = std::numeric_limits<fp_t>::infinity();
    sides_.resize(lower.size());
    log_width_.resize(lower.size());
    mid_.resize(lower.size());
    half_.resize(lower.size());
    for (Eigen::Index i = 0; i < lower.size(); ++i) {
        const fp_t low = lower(i);
        const fp_t high = upper(i);
        const std::string at = "bounds[" + std::to_string(i) + "]";
        // Tested before the order, which a NaN would also fail, so that it gets its own message.
        if (std::isnan(low) || std::isnan(high)) {
            throw std::invalid_argument(at + ": a bound is NaN");
        }
        // Equal bounds are refused as well, since no value lies strictly between them.
        if (!(low < high) || low == inf || high == -inf) {
            throw std::invalid_argument(at + ": the lower bound " + format_number(low, 12) +
                                        " must be below the upper bound " + format_number(high, 12));
        }
        const bool has_low = std::isfinite(low);
        const bool has_high = std::isfinite(high);
        // Both the log of the width and the two-sided map need high - low as a finite number;
        // -1e308 and 1e308 are each finite but lie 2e308 apart.
        if (has_low && has_high && !std::isfinite(high - low)) {
            throw std::invalid_argument(at + ": the interval is too wide to represent its width");
        }
        // A first classification by which bounds are finite; the two tests below may replace it
        // with centred or with an offset side.
        sides_(i) = has_low ? (has_high ? side_t::both : side_t::below) : (has_high ? side_t::above : side_t::open);
        log_width_(i) = sides_(i) == side_t::both ? std::log(high - low) : 0.0;
        // halves first: the sum of two huge bounds would overflow
        mid_(i) = sides_(i) == side_t::both ? low / 2.0 + high / 2.0 : 0.0;
        half_(i) = sides_(i) == side_t::both ? high / 2.0 - low / 2.0 : 0.0;
        // Passes only for intervals with zero inside: (-1, 2) has midpoint 0.5, below 1, and
        // becomes centred, while (10, 20) has 15, not below 10, and stays both. log_width_ is
        // right for either.
        if (sides_(i) == side_t::both && std::abs(mid_(i)) < std::min(std::abs(low), std::abs(high))) {
            sides_(i) = side_t::centred;
        }
        // The comparisons are strict because a bound at zero has distance s = 0, whose log is not
        // finite; it keeps the plain exp map. With low = -5, s is 5 and y = 0 maps to x = 0.
        if ((sides_(i) == side_t::below && low < 0.0) || (sides_(i) == side_t::above && high > 0.0)) {
            sides_(i) = sides_(i) == side_t::below ? side_t::below_offset : side_t::above_offset;
            half_(i) = std::abs(sides_(i) == side_t::below_offset ? low : high);
            log_width_(i) = std::log(half_(i));
        }
        // Stays true only while no coordinate has a bound; with_bounds then returns the target
        // unwrapped.
        all_open_ = all_open_ && sides_(i) == side_t::open;
    }
}

// Both to_bounded overloads end here, so x is the same with or without the Jacobian. Each x(i)
// depends on y(i) alone, so the Jacobian is diagonal and its log determinant is the sum of the
// coordinates' terms.
void bounds_transform_t::map(const ColVec_t& y, ColVec_t& x, bounds_jacobian_t* const jacobian) const
{
    if (jacobian) {
        jacobian->log_jacobian = 0.0;
        jacobian->dx_dy.resize(y.size());
        jacobian->dlog_jacobian_dy.resize(y.size());
    }
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const fp_t low = lower_(i);
        const fp_t high = upper_(i);
        fp_t dx_dy = 1.0;
        fp_t dlog_jacobian_dy = 0.0;
        fp_t log_jacobian = 0.0;
        switch (sides_(i)) {
            case side_t::open:
                x(i) = y(i);
                break;
            case side_t::below: {
                // e is both the distance from the bound and dx/dy, so the log-Jacobian is y itself
                // and needs no log.
                const fp_t e = std::exp(y(i));
                x(i) = inside(low + e, low, high);
                dx_dy = e;
                dlog_jacobian_dy = 1.0;
                log_jacobian = y(i);
                break;
            }
            case side_t::above: {
                const fp_t e = std::exp(y(i));
                x(i) = inside(high - e, low, high);
                // x falls as y rises. The sign must stay here for the chain rule in pull_back,
                // while the log-Jacobian takes the absolute value and so is y again.
                dx_dy = -e;
                dlog_jacobian_dy = 1.0;
                log_jacobian = y(i);
                break;
            }
            case side_t::below_offset:
            case side_t::above_offset: {
                const fp_t e = std::exp(y(i));
                const fp_t sign = sides_(i) == side_t::below_offset ? 1.0 : -1.0;
                // expm1 keeps small y: with s = 5 and y = 1e-20 it gives x = 5e-20, where exp(y) -
                // 1 would round to 0.
                x(i) = inside(sign * (half_(i) * std::expm1(y(i))), low, high);
                // The derivative of s * expm1(y) is s * exp(y), whose log is log s + y.
                dx_dy = sign * (half_(i) * e);
                dlog_jacobian_dy = 1.0;
                log_jacobian = log_width_(i) + y(i);
                break;
            }
            case side_t::both:
            case side_t::centred: {
                // measured from the nearer bound, so that values near either bound keep their digits,
                // or from a midpoint nearer zero than both bounds
                const auto [p, q, e] = logistic(y(i));
                const fp_t width = high - low;
                // For (10, 20) and y = 0, p = q = 0.5 and x = 20 - 10 * 0.5 = 15. There dx/dy is
                // 10 * 0.25 = 2.5.
                x(i) = sides_(i) == side_t::centred ? inside(mid_(i) + half_(i) * std::tanh(y(i) / 2.0), low, high)
                                                    : inside(y(i) < 0.0 ? low + width * p : high - width * q, low, high);
                dx_dy = width * p * q;
                // The derivative of log p is q and that of log q is -p; the width is constant and
                // drops out.
                dlog_jacobian_dy = q - p;
                // log(width * p * q) without overflow: log p = -(max(-y, 0) + log1p(exp(-|y|))) and
                // log q = -(max(y, 0) + log1p(exp(-|y|)))
                const fp_t shared = std::log1p(e);
                // At y = 800 the product p * q underflows to 0 and its log would be minus
                // infinity; this sum gives log(width) - 800.
                log_jacobian = log_width_(i) - (std::max(-y(i), 0.0) + shared) - (std::max(y(i), 0.0) + shared);
                break;
            }
        }
        if (jacobian) {
            jacobian->dx_dy(i) = dx_dy;
            jacobian->dlog_jacobian_dy(i) = dlog_jacobian_dy;
            jacobian->log_jacobian += log_jacobian;
        }
    }
}

// The inverse of map, case by case: each branch must undo the formula that map uses for the same
// side, so the two switches change together.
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
        // Written as a negation so that a NaN is refused too. A value on a bound would need an
        // infinite y.
        if (!(x(i) > low && x(i) < high)) {
            throw std::invalid_argument("value " + std::to_string(i) + " (" + format_number(x(i), 12) +
                                        ") is not strictly inside its bounds (" + format_number(low, 12) + ", " +
                                        format_number(high, 12) + ")");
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
                // The logit of the position within the interval: for (10, 20), x = 15 gives log 5
                // - log 5 = 0. Each distance is taken from its own bound, and the width cancels.
                y(i) = std::log(x(i) - low) - std::log(high - x(i));
                break;
            case side_t::centred: {
                // r lies between -1 and 1. For (-1, 1) and x = 0.5, y = log 1.5 - log 0.5 =
                // 1.0986, and tanh(y / 2) gives 0.5 back.
                const fp_t r = (x(i) - mid_(i)) / half_(i);
                y(i) = std::log1p(r) - std::log1p(-r);  // 2 atanh(r)
                break;
            }
            case side_t::below_offset:
                // Here low = -s, so x > low means x / s > -1 and the log is defined. log1p keeps
                // the digits of an x near zero, matching expm1 in map.
                y(i) = std::log1p(x(i) / half_(i));
                break;
            case side_t::above_offset:
                y(i) = std::log1p(-x(i) / half_(i));
                break;
        }
    }
    return y;
}

// The offset is to be subtracted: with low = -5, x = 0 lies at log 5 when measured from the bound
// and at 0 under this map.
ColVec_t bounds_transform_t::log_offsets() const
{
    ColVec_t out = ColVec_t::Zero(size());
    for (Eigen::Index i = 0; i < size(); ++i) {
        // For a two-sided coordinate log_width_ holds the log of the interval's width, which is no
        // shift of y, so it must not be returned.
        if (sides_(i) == side_t::below_offset || sides_(i) == side_t::above_offset) {
            out(i) = log_width_(i);
        }
    }
    return out;
}

// The chain rule plus the log-Jacobian's own slope. grad_y must already have grad_x's size, and
// the members must come from the mapping of the same y that produced grad_x.
fp_t bounds_jacobian_t::pull_back(const fp_t logp_x, const ColVec_t& grad_x, ColVec_t& grad_y) const
{
    for (Eigen::Index i = 0; i < grad_x.size(); ++i) {
        grad_y(i) = grad_x(i) * dx_dy(i) + dlog_jacobian_dy(i);
    }
    return logp_x + log_jacobian;
}

fused_target_fn_t with_bounds(const fused_target_fn_t& target, const bounds_transform_t& bounds)
{
    if (bounds.is_identity()) {
        return target;
    }
    struct work_t {
        ColVec_t x;
        ColVec_t grad_x;
        bounds_jacobian_t jacobian;
    };
    // Held by shared pointer, so copies of the lambda write to the same buffers, and the lambda
    // can change them although its call operator is const.
    auto work = std::make_shared<work_t>();
    return [target, bounds, work](const ColVec_t& y, ColVec_t& grad_y, void* data) -> fp_t {
        // map writes x by index without resizing it, so the buffers must have y's size before the
        // call.
        if (work->x.size() != y.size()) {
            work->x.resize(y.size());
            work->grad_x.resize(y.size());
        }
        // Must come before pull_back, which reads the derivatives recorded here.
        bounds.to_bounded(y, work->x, work->jacobian);
        const fp_t logp = target(work->x, work->grad_x, data);
        return work->jacobian.pull_back(logp, work->grad_x, grad_y);
    };
}

}  // namespace mcmc
