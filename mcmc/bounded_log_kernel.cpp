// The target on the unbounded scale: bounded values mapped back and the log-Jacobian added.
#include "bounded_log_kernel.hpp"

#include "../misc/log_jacobian.hpp"
#include "../misc/transform_vals.hpp"

namespace mcmc {
namespace internal {

// Turns a target into a density on the unbounded scale that never asks for a gradient: the target
// gets a null gradient pointer, and one passed by the caller is left untouched. The choice between
// plain forwarding and mapping is made once, when the function is built. The returned closures
// hold their own copies of the target and bounds, so they may outlive the arguments.
grad_target_fn_t make_box_log_kernel(const grad_target_fn_t& target_log_kernel, const bool vals_bound,
                                     const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                                     const ColVec_t& upper_bounds)
{
    if (!vals_bound) {
        return [target_log_kernel](const ColVec_t& vals_inp, ColVec_t*, void* target_data) -> fp_t {
            return target_log_kernel(vals_inp, nullptr, target_data);
        };
    }

    return [target_log_kernel, bounds_type, lower_bounds, upper_bounds](const ColVec_t& vals_inp, ColVec_t*,
                                                                         void* target_data) -> fp_t {
        const ColVec_t vals_inv_trans = inv_transform(vals_inp, bounds_type, lower_bounds, upper_bounds);
        const fp_t lp = target_log_kernel(vals_inv_trans, nullptr, target_data);
        // The Jacobian term is taken at the unbounded input, not at the mapped-back values.
        return lp + log_jacobian(vals_inp, bounds_type, lower_bounds, upper_bounds);
    };
}

}  // namespace internal
}  // namespace mcmc
