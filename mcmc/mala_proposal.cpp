// The Langevin proposal's mean (mala_prop_adjustment) and the normal density of a proposal.
#include "mala_proposal.hpp"

#include <cmath>

#include "sampler_setup.hpp"
#include "../misc/inv_jacobian_adjust.hpp"
#include "../misc/transform_vals.hpp"

namespace mcmc {
namespace internal {

namespace {

// Everything the mean function captures, shared so that copying the function stays cheap.
struct mala_mean_state_t {
    grad_target_fn_t target_log_kernel;
    bool vals_bound;
    ColVecInt_t bounds_type;
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;
    Mat_t precond_mat;
    // The step size cached_scaled_precond was built with; the two are only valid as a pair.
    fp_t cached_step_size;
    fixed_matrix_t cached_scaled_precond;  // (h*h) * P for cached_step_size
};

}  // namespace

// The returned function owns copies of all the arguments, so the caller's references may end
// before it does. The state is const and shared between copies of the function; target_data is not
// stored but passed at each call.
mala_mean_fn_t make_mala_mean_fn(const grad_target_fn_t& target_log_kernel, const bool vals_bound,
                                 const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                                 const ColVec_t& upper_bounds, const Mat_t& precond_mat, const fp_t step_size)
{
    auto state = std::make_shared<const mala_mean_state_t>(
        mala_mean_state_t{target_log_kernel, vals_bound, bounds_type, lower_bounds, upper_bounds, precond_mat,
                          step_size, fixed_matrix_t((step_size * step_size) * precond_mat)});

    return [state](const ColVec_t& vals_inp, void* target_data, const fp_t h, Mat_t* jacob_matrix_out) -> ColVec_t {
        // Sized but not initialised: the target has to write every entry.
        ColVec_t grad_obj(vals_inp.size());

        if (state->vals_bound) {
            // The target is evaluated on the original scale, while the mean returned below stays
            // on the unbounded scale of vals_inp.
            const ColVec_t vals_inv_trans =
                inv_transform(vals_inp, state->bounds_type, state->lower_bounds, state->upper_bounds);
            state->target_log_kernel(vals_inv_trans, &grad_obj, target_data);

            Mat_t jacob_matrix =
                inv_jacobian_adjust(vals_inp, state->bounds_type, state->lower_bounds, state->upper_bounds);

            // (h*h * J) * P with J diagonal: a row scaling
            const ColVec_t scaled_diag = (h * h) * jacob_matrix.diagonal();
            // With h = 0.1 and J_ii = 0.25, row i of the preconditioner is multiplied by 0.0025;
            // the mean then takes half of the product with the gradient.
            const Mat_t scaled_precond = scaled_diag.asDiagonal() * state->precond_mat;

            // Moved out only after the diagonal has been read above. The unbounded path never
            // writes this output.
            if (jacob_matrix_out) {
                *jacob_matrix_out = std::move(jacob_matrix);
            }

            return vals_inp + (scaled_precond * grad_obj) / 2.0;
        }

        state->target_log_kernel(vals_inp, &grad_obj, target_data);

        // Exact comparison is enough, since a different h only falls through to the same formula
        // computed afresh.
        if (h == state->cached_step_size) {
            return vals_inp + (state->cached_scaled_precond * grad_obj) / 2.0;
        }
        return vals_inp + (((h * h) * state->precond_mat) * grad_obj) / 2.0;
    };
}

fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, const fp_t step_size,
                          const bool vals_bound, const Mat_t& precond_mat, const mala_mean_fn_t& mala_mean_fn,
                          void* target_data, const stats_mcmc::dmvnorm_factors_t* unbounded_factors)
{
    fp_t ret_val = 0.0;
    const fp_t step_size_sq = step_size * step_size;

    // The Jacobian differs between the two points, so each direction needs its own matrix and the
    // log determinants do not cancel.
    if (vals_bound) {
        Mat_t prop_inv_jacob;
        Mat_t prev_inv_jacob;

        const ColVec_t prop_mean = mala_mean_fn(prop_vals, target_data, step_size, &prop_inv_jacob);
        const ColVec_t prev_mean = mala_mean_fn(prev_vals, target_data, step_size, &prev_inv_jacob);

        const ColVec_t prop_diag = step_size_sq * prop_inv_jacob.diagonal();
        const ColVec_t prev_diag = step_size_sq * prev_inv_jacob.diagonal();

        ret_val = stats_mcmc::dmvnorm(prev_vals, prop_mean, Mat_t(prop_diag.asDiagonal() * precond_mat), true) -
                  stats_mcmc::dmvnorm(prop_vals, prev_mean, Mat_t(prev_diag.asDiagonal() * precond_mat), true);
    } else {
        // One-dimensional example with step size 1, P = 1 and gradient -x, moving from 0 to 1: the
        // means are 0.5 from the proposal and 0 from the previous point, so the result is -0.125 +
        // 0.5 = 0.375.
        const ColVec_t prop_mean = mala_mean_fn(prop_vals, target_data, step_size, nullptr);
        const ColVec_t prev_mean = mala_mean_fn(prev_vals, target_data, step_size, nullptr);

        // The factors must come from this same step_size and precond_mat; nothing here checks it.
        if (unbounded_factors) {
            ret_val = stats_mcmc::dmvnorm(prev_vals, prop_mean, *unbounded_factors, true) -
                      stats_mcmc::dmvnorm(prop_vals, prev_mean, *unbounded_factors, true);
        } else {
            const Mat_t Sigma = step_size_sq * precond_mat;
            ret_val = stats_mcmc::dmvnorm(prev_vals, prop_mean, Sigma, true) -
                      stats_mcmc::dmvnorm(prop_vals, prev_mean, Sigma, true);
        }
    }

    return ret_val;
}

// Needs a positive diagonal: a zero entry gives -inf and a negative one NaN. An empty matrix gives
// 0.
fp_t chol_log_diag_sum(const Mat_t& chol_cov)
{
    fp_t s = 0.0;
    for (Eigen::Index i = 0; i < chol_cov.rows(); ++i) {
        s += std::log(chol_cov(i, i));
    }
    return s;
}

fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov, const fp_t log_diag_sum)
{
    const fp_t d = static_cast<fp_t>(x.size());
    // The covariance is L L^T, so its log determinant is twice that of L.
    const fp_t log_det = log_diag_sum + log_diag_sum;
    // Solving L z = x gives the quadratic form as z . z without inverting the covariance: in one
    // dimension, L = 2 and x = 2 give z = 1. Entries above the diagonal are not read.
    const ColVec_t Lz = chol_cov.triangularView<Eigen::Lower>().solve(x);
    return -0.5 * (Lz.dot(Lz) + d * 1.8378770664093453 + log_det);
}

fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov)
{
    // Sums the diagonal at every call; for many points under one factor, compute the sum once and
    // use the other overload.
    return gaussian_log_density(x, chol_cov, chol_log_diag_sum(chol_cov));
}

}  // namespace internal
}  // namespace mcmc
