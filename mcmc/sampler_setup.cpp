// The five samplers' start check.
#include "sampler_setup.hpp"

#include <stdexcept>
#include <string>

#include "../misc/determine_bounds_type.hpp"

namespace mcmc {
namespace internal {

// Tests a starting point in stages and throws std::invalid_argument at the first failure,
// returning silently otherwise. Emptiness is tested even when bounds are off. The length test must
// precede the loop, which indexes both bounds vectors at every coordinate.
void check_start(const char* sampler_name, const ColVec_t& initial_vals, const algo_settings_t& settings,
                 const bool check_box)
{
    const std::string who = std::string("mcmc::") + sampler_name + ": ";
    if (initial_vals.size() == 0) {
        throw std::invalid_argument(who + "the starting point is empty; it needs one value per parameter");
    }
    if (!settings.vals_bound || !check_box) {
        return;
    }
    const Eigen::Index n_vals = initial_vals.size();
    // Longer bounds vectors pass; the loop below reads just their first n_vals entries.
    if (settings.lower_bounds.size() < n_vals || settings.upper_bounds.size() < n_vals) {
        throw std::invalid_argument(who + "with vals_bound set, lower_bounds and upper_bounds need one entry per " +
                                    "parameter (" + std::to_string(n_vals) + "), got " +
                                    std::to_string(settings.lower_bounds.size()) + " and " +
                                    std::to_string(settings.upper_bounds.size()));
    }
    const ColVecInt_t bounds_type = determine_bounds_type(true, static_cast<std::size_t>(n_vals),
                                                          settings.lower_bounds, settings.upper_bounds);
    for (Eigen::Index i = 0; i < n_vals; ++i) {
        const fp_t x = initial_vals(i);
        const fp_t lower = settings.lower_bounds(i);
        const fp_t upper = settings.upper_bounds(i);
        const int code = bounds_type(i);
        // Codes 2 and 4 test the lower side, 3 and 4 the upper. With code 4 and bounds (0, 1), x =
        // 0 fails because 0 > 0 is false. A NaN start fails any side that is tested.
        const bool above_lower = (code != 2 && code != 4) || x > lower;
        const bool below_upper = (code != 3 && code != 4) || x < upper;
        if (!(above_lower && below_upper)) {
            // The reported index is zero-based; 17 digits keep a start distinguishable from a
            // bound it nearly equals.
            throw std::invalid_argument(who + "starting value " + std::to_string(i) + " (" + format_number(x, 17) +
                                        ") must lie strictly inside its bounds (" + format_number(lower, 17) + ", " +
                                        format_number(upper, 17) + ")");
        }
    }
}

}  // namespace internal
}  // namespace mcmc
