// log_jacobian: the change-of-variables term of bounded parameters.
#pragma once

#include "mcmc_structs.hpp"

namespace mcmc {

// Log of the absolute Jacobian determinant of inv_transform at vals_trans_inp.
fp_t log_jacobian(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                  const ColVec_t& upper_bounds);

}  // namespace mcmc
