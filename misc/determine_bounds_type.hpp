// determine_bounds_type: the bounds code of each parameter.
#pragma once

#include <cstddef>

#include "mcmc_structs.hpp"

namespace mcmc {

// Codes: 1 none, 2 lower only, 3 upper only, 4 both (finite bounds only count as present).
ColVecInt_t determine_bounds_type(bool vals_bound, std::size_t n_vals, const ColVec_t& lower_bounds,
                                  const ColVec_t& upper_bounds);

}  // namespace mcmc
