// inv_jacobian_adjust: the gradient on the unbounded scale of bounded parameters.
#pragma once

#include "mcmc_structs.hpp"

namespace mcmc {

// Diagonal matrix of reciprocal derivatives of inv_transform (identity where unbounded).
Mat_t inv_jacobian_adjust(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                          const ColVec_t& lower_bounds, const ColVec_t& upper_bounds);

}  // namespace mcmc
