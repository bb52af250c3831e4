// The helpers of MALA: the Langevin proposal's mean and the normal density it is corrected with.
#pragma once

#include <functional>
#include <memory>

#include "../misc/mcmc_structs.hpp"
#include "../stats/dmvnorm.hpp"

namespace mcmc {
namespace internal {

// Centre of the MALA proposal from vals_inp; receives the bounded case's Jacobian matrix when asked.
using mala_mean_fn_t = std::function<ColVec_t(const ColVec_t& vals_inp, void* target_data, fp_t step_size,
                                              Mat_t* jacob_matrix_out)>;

mala_mean_fn_t make_mala_mean_fn(const grad_target_fn_t& target_log_kernel, bool vals_bound,
                                 const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                                 const ColVec_t& upper_bounds, const Mat_t& precond_mat, fp_t step_size);

// log q(prev | prop) - log q(prop | prev). In the unbounded case the proposal covariance h^2 P is
// the same at every call, so its factorisations can be passed in (null: factorise here).
fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, fp_t step_size, bool vals_bound,
                          const Mat_t& precond_mat, const mala_mean_fn_t& mala_mean_fn, void* target_data,
                          const stats_mcmc::dmvnorm_factors_t* unbounded_factors);

// Log density at x of N(0, L L^T), L the lower triangle of chol_cov.
fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov);

// The same with log(det L) summed once by the caller (see chol_log_diag_sum).
fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov, fp_t log_diag_sum);

fp_t chol_log_diag_sum(const Mat_t& chol_cov);

}  // namespace internal
}  // namespace mcmc
