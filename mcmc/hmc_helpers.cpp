/*
 * Supplies the two kinds of move in a leapfrog trajectory: a function that shifts the momentum
 * along the target's gradient, and a mass matrix that scales momenta and shifts the position. The
 * momentum function is chosen once, for bounded or unbounded targets, and carries copies of what
 * it captures. The mass matrix derives its inverse and Cholesky factor at construction; later
 * products use the diagonals alone when both are exactly diagonal and the input is finite.
 */
#include "mcmc/hmc_helpers.hpp"

#include <cmath>

#include "mcmc/sampler_common.hpp"
#include "misc/inv_jacobian_adjust.hpp"
#include "misc/transform_vals.hpp"

namespace mcmc {
namespace internal {

mntm_update_fn_t make_mntm_update_fn(const grad_target_fn_t& target_log_kernel, const bool vals_bound,
                                     const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                                     const ColVec_t& upper_bounds)
{
    if (!vals_bound) {
        return [target_log_kernel](const ColVec_t& pos_inp, const ColVec_t& mntm_inp, void* target_data,
                                   const fp_t step_size, Mat_t*) -> ColVec_t {
            ColVec_t grad_obj(pos_inp.size());
            target_log_kernel(pos_inp, &grad_obj, target_data);
            return mntm_inp + (step_size * grad_obj) / 2.0;
        };
    }

    return [target_log_kernel, bounds_type, lower_bounds, upper_bounds](
               const ColVec_t& pos_inp, const ColVec_t& mntm_inp, void* target_data, const fp_t step_size,
               Mat_t* jacob_matrix_out) -> ColVec_t {
        ColVec_t grad_obj(pos_inp.size());
        const ColVec_t pos_inv_trans = inv_transform(pos_inp, bounds_type, lower_bounds, upper_bounds);
        target_log_kernel(pos_inv_trans, &grad_obj, target_data);

        Mat_t jacob_matrix = inv_jacobian_adjust(pos_inp, bounds_type, lower_bounds, upper_bounds);
        // (step_size * J) * grad with J diagonal
        const ColVec_t scaled_diag = step_size * jacob_matrix.diagonal();
        // Each gradient entry is scaled by its Jacobian entry: momentum 1, step 0.1, Jacobian 0.5
        // and gradient 4 give 1 + 0.2 / 2 = 1.1.
        ColVec_t ret = mntm_inp + (scaled_diag.cwiseProduct(grad_obj)) / 2.0;

        // Moved out only after scaled_diag has its own copy of the scaled diagonal; a null pointer
        // skips the output.
        if (jacob_matrix_out) {
            *jacob_matrix_out = std::move(jacob_matrix);
        }
        return ret;
    };
}

// The initialisers follow the declaration order: the inverse and the factor need precond_matrix_,
// and kinetic_ keeps a reference to inv_precond_matrix_. The diagonal test is exact, so one tiny
// off-diagonal entry or a NaN selects the dense route.
mass_matrix_t::mass_matrix_t(const Mat_t& precond_mat, const Eigen::Index n_vals)
    : precond_matrix_(matrix_or_identity(precond_mat, n_vals)),
      inv_precond_matrix_(precond_matrix_.inverse()),
      sqrt_precond_matrix_(lower_chol(precond_matrix_)),
      is_diagonal_(Mat_t(inv_precond_matrix_.diagonal().asDiagonal()) == inv_precond_matrix_ &&
                   Mat_t(sqrt_precond_matrix_.diagonal().asDiagonal()) == sqrt_precond_matrix_),
      kinetic_(inv_precond_matrix_)
{
    if (is_diagonal_) {
        inv_diag_ = inv_precond_matrix_.diagonal();
        sqrt_diag_ = sqrt_precond_matrix_.diagonal();
    }
}

// With L the lower factor and standard normal input, L * z has covariance L * L^T, the mass
// matrix: a mass of 4 turns 0.5 into 1.
void mass_matrix_t::momentum(const ColVec_t& rand_vec, ColVec_t& mntm_out) const
{
    if (is_diagonal_ && rand_vec.allFinite()) {
        mntm_out = sqrt_diag_.cwiseProduct(rand_vec);
        return;
    }
    mntm_out.noalias() = sqrt_precond_matrix_.triangularView<Eigen::Lower>() * rand_vec;
}

void mass_matrix_t::position_step(ColVec_t& draw, const ColVec_t& mntm, const fp_t step_size) const
{
    if (is_diagonal_ && mntm.allFinite() && std::isfinite(step_size)) {
        draw += (step_size * inv_diag_).cwiseProduct(mntm);
        return;
    }

    const fp_t abs_step = std::abs(step_size);
    // The size test covers a first step of 0, which would match the initial cached_step_ while the
    // matrix is still empty.
    if (!(abs_step == cached_step_) || cached_scaled_inv_.size() == 0) {
        cached_step_ = abs_step;
        cached_scaled_inv_ = abs_step * inv_precond_matrix_;
    }
    // (-s * inv) * p equals -((s * inv) * p) exactly
    if (step_size < 0) {
        draw -= cached_scaled_inv_ * mntm;
    } else if (step_size >= 0) {
        draw += cached_scaled_inv_ * mntm;
    } else {
        // Reached only by a NaN step, which fails both comparisons.
        draw += (step_size * inv_precond_matrix_) * mntm;
    }
}

}  // namespace internal
}  // namespace mcmc
