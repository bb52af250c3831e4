// Which sides of each parameter are bounded, as the codes 1 to 4.
#include "determine_bounds_type.hpp"

#include <cmath>
#include <stdexcept>

namespace mcmc {

ColVecInt_t determine_bounds_type(const bool vals_bound, const std::size_t n_vals, const ColVec_t& lower_bounds,
                                  const ColVec_t& upper_bounds)
{
    const Eigen::Index n = static_cast<Eigen::Index>(n_vals);
    ColVecInt_t bounds_type = ColVecInt_t::Constant(n, 1);

    if (!vals_bound) {
        return bounds_type;
    }

    // reading past a short bounds vector would be out of bounds
    if (lower_bounds.size() < n || upper_bounds.size() < n) {
        throw std::invalid_argument("lower_bounds and upper_bounds must hold one entry per parameter");
    }

    for (Eigen::Index i = 0; i < n; ++i) {
        const bool has_lower = std::isfinite(lower_bounds(i));
        const bool has_upper = std::isfinite(upper_bounds(i));
        if (has_lower && has_upper) {
            bounds_type(i) = 4;
        } else if (has_lower) {
            bounds_type(i) = 2;
        } else if (has_upper) {
            bounds_type(i) = 3;
        }
    }

    return bounds_type;
}

}  // namespace mcmc
