// The log-Jacobian of the map from the unbounded scale to the bounded one.
#include "log_jacobian.hpp"

#include <cmath>

namespace mcmc {

// The map acts on each parameter separately, so its Jacobian is diagonal and the log determinant
// is a sum of log slopes; unbounded parameters add 0.
fp_t log_jacobian(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                  const ColVec_t& upper_bounds)
{
    fp_t ret_val = 0.0;

    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        const fp_t x = vals_trans_inp(i);
        switch (bounds_type(i)) {
            case 2:
                ret_val += x;
                break;
            case 3:
                ret_val += -x;
                break;
            case 4: {
                const fp_t exp_x = std::exp(x);
                const fp_t log_range = std::log(upper_bounds(i) - lower_bounds(i));
                if (std::isfinite(exp_x)) {
                    // Log of (U - L) e^x / (1 + e^x)^2: with range 1 and x = 0 this is -2 log 2,
                    // about -1.386.
                    ret_val += ((x + log_range) - 2.0 * std::log(exp_x + 1.0));
                } else {
                    // Once e^x overflows (x above about 709), log(e^x + 1) equals x to rounding,
                    // so x - 2x leaves -x and the sum stays finite.
                    ret_val += (log_range - x);
                }
                break;
            }
            default:
                break;
        }
    }

    return ret_val;
}

}  // namespace mcmc
