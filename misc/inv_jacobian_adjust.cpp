// The gradient carried from the bounded scale to the unbounded one.
#include "inv_jacobian_adjust.hpp"

#include <cmath>

namespace mcmc {

Mat_t inv_jacobian_adjust(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                          const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    const Eigen::Index n = bounds_type.size();
    // Starting from the identity leaves unbounded parameters at 1 and the off-diagonal entries at
    // 0, as each parameter is mapped on its own.
    Mat_t ret_mat = Mat_t::Identity(n, n);

    for (Eigen::Index i = 0; i < n; ++i) {
        const fp_t x = vals_trans_inp(i);
        switch (bounds_type(i)) {
            case 2:
                ret_mat(i, i) = std::exp(-x);
                break;
            case 3:
                ret_mat(i, i) = std::exp(x);
                break;
            case 4: {
                const fp_t exp_x = std::exp(x);
                // Reciprocal of the logistic slope (U - L) e^x / (1 + e^x)^2. For bounds 0 and 1
                // at x = 0 the slope is 1/4, so the entry is 4.
                ret_mat(i, i) = ((exp_x + 1.0) * (1.0 + exp_x)) / ((upper_bounds(i) - lower_bounds(i)) * exp_x);
                break;
            }
            default:
                break;
        }
    }

    return ret_mat;
}

}  // namespace mcmc
