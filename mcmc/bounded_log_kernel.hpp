// box_log_kernel: the target's log density on the unbounded scale of bounded parameters.
#pragma once

#include "../misc/mcmc_structs.hpp"

namespace mcmc {
namespace internal {

// The target's log density on the unbounded scale, always evaluated without a gradient:
// bounded parameters are mapped back first and the log-Jacobian is added.
grad_target_fn_t make_box_log_kernel(const grad_target_fn_t& target_log_kernel, bool vals_bound,
                                     const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                                     const ColVec_t& upper_bounds);

}  // namespace internal
}  // namespace mcmc
