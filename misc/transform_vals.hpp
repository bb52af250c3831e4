// Maps bounded parameters to the real line and back; eps shifts keep the logs finite at a bound.
#pragma once

#include <cmath>
#include <limits>

#include "mcmc_structs.hpp"

namespace mcmc {

// Codes 2 and 3 take the log of the distance to the bound, code 4 the log ratio of both distances,
// and other codes pass through. Values are expected within their bounds, because a distance below
// -eps makes the log NaN.
template <typename VecT>
VecT transform(const VecT& vals_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
               const ColVec_t& upper_bounds)
{
    constexpr fp_t eps = std::numeric_limits<fp_t>::epsilon();
    const Eigen::Index n = bounds_type.size();
    VecT vals_trans_out(n);

    for (Eigen::Index i = 0; i < n; ++i) {
        const fp_t theta = vals_inp(i);
        switch (bounds_type(i)) {
            case 2:
                // Exactly at the bound this is log(eps), about -36.04, instead of minus infinity.
                vals_trans_out(i) = std::log(theta - lower_bounds(i) + eps);
                break;
            case 3:
                // The minus sign keeps the map increasing: the result grows as theta nears the
                // upper bound.
                vals_trans_out(i) = -std::log(upper_bounds(i) - theta + eps);
                break;
            case 4:
                vals_trans_out(i) = std::log(theta - lower_bounds(i) + eps) - std::log(upper_bounds(i) - theta + eps);
                break;
            default:
                vals_trans_out(i) = theta;
                break;
        }
    }

    return vals_trans_out;
}

// Undoes transform code by code, so the eps shifts here must match the ones there; changing one
// side alone breaks the round trip.
template <typename VecT>
VecT inv_transform(const VecT& vals_trans_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                   const ColVec_t& upper_bounds)
{
    constexpr fp_t eps = std::numeric_limits<fp_t>::epsilon();
    const Eigen::Index n = bounds_type.size();
    VecT vals_out(n);

    for (Eigen::Index i = 0; i < n; ++i) {
        const fp_t x = vals_trans_inp(i);
        const bool finite = std::isfinite(x);
        switch (bounds_type(i)) {
            case 2:
                vals_out(i) = finite ? (lower_bounds(i) + eps) + std::exp(x) : lower_bounds(i) + eps;
                break;
            case 3:
                vals_out(i) = finite ? (upper_bounds(i) - eps) - std::exp(-x) : upper_bounds(i) - eps;
                break;
            case 4: {
                const fp_t L = lower_bounds(i);
                const fp_t U = upper_bounds(i);
                if (finite) {
                    const fp_t exp_x = std::exp(x);
                    // Solves x = log((v - L + eps) / (U - v + eps)) for v. With bounds 0 and 1, x
                    // = 0 gives 0.5, while x = 50 gives about 1 + eps, which the next test pulls
                    // back to 1 - eps.
                    const fp_t val = ((L - eps) + (U + eps) * exp_x) / (exp_x + 1.0);
                    // far out in either tail the formula lands eps outside the box; keep the
                    // value inside, where the infinite limits put it
                    if (!std::isfinite(val) || val > U) {
                        // Also reached when exp_x overflows: infinity over infinity is NaN, and a
                        // huge positive x belongs at the upper end.
                        vals_out(i) = U - eps;
                    } else if (val < L) {
                        vals_out(i) = L + eps;
                    } else {
                        vals_out(i) = val;
                    }
                } else if (std::isnan(x)) {
                    // NaN has no side to lean to, so it gets the midpoint. It must be tested
                    // before x < 0, which is false for NaN and would send it to the upper end.
                    vals_out(i) = (L + U) / 2.0;
                } else if (x < 0) {
                    vals_out(i) = L + eps;
                } else {
                    vals_out(i) = U - eps;
                }
                break;
            }
            default:
                vals_out(i) = x;
                break;
        }
    }

    return vals_out;
}

}  // namespace mcmc
