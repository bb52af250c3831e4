// The Hamiltonian pieces of HMC and NUTS: the momentum half step and the mass matrix.
#include "leapfrog.hpp"

#include <cmath>

#include "sampler_setup.hpp"
#include "../misc/inv_jacobian_adjust.hpp"
#include "../misc/transform_vals.hpp"

namespace mcmc {
namespace internal {

mntm_update_fn_t make_mntm_update_fn(const grad_target_fn_t& target_log_kernel, const bool vals_bound,
                                     const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                                     const ColVec_t& upper_bounds)
{
    if (!vals_bound) {
        // The captures are copies, so the returned function may outlive the arguments it was made
        // from.
        return [target_log_kernel](const ColVec_t& pos_inp, const ColVec_t& mntm_inp, void* target_data,
                                   const fp_t step_size) -> ColVec_t {
            ColVec_t grad_obj(pos_inp.size());
            target_log_kernel(pos_inp, &grad_obj, target_data);
            // A negative step_size undoes the move for the same gradient: with gradient 4, a step
            // of 0.1 takes momentum 1 to 1.2 and a step of -0.1 takes it back.
            return mntm_inp + (step_size * grad_obj) / 2.0;
        };
    }

    return [target_log_kernel, bounds_type, lower_bounds, upper_bounds](
               const ColVec_t& pos_inp, const ColVec_t& mntm_inp, void* target_data, const fp_t step_size) -> ColVec_t {
        ColVec_t grad_obj(pos_inp.size());
        // The target sees the position mapped back to the bounded scale, while the Jacobian below
        // is evaluated at the unbounded one.
        const ColVec_t pos_inv_trans = inv_transform(pos_inp, bounds_type, lower_bounds, upper_bounds);
        target_log_kernel(pos_inv_trans, &grad_obj, target_data);

        const Mat_t jacob_matrix = inv_jacobian_adjust(pos_inp, bounds_type, lower_bounds, upper_bounds);
        // (step_size * J) * grad with J diagonal
        const ColVec_t scaled_diag = step_size * jacob_matrix.diagonal();
        return mntm_inp + (scaled_diag.cwiseProduct(grad_obj)) / 2.0;
    };
}

namespace {

// An empty diag means that the mass matrix has to be treated as dense; make_sqrt reads it the same
// way, so both members take the same route.
kinetic_energy_t make_kinetic(const ColVec_t& diag, const Mat_t& precond_mat, const Eigen::Index n_vals)
{
    if (diag.size() > 0) {
        // the dense inverse of a positive diagonal is its element-wise reciprocal
        return kinetic_energy_t(fixed_matrix_t::from_diagonal(diag.cwiseInverse()));
    }
    return kinetic_energy_t(matrix_or_identity(precond_mat, n_vals).inverse());
}

fixed_matrix_t make_sqrt(const ColVec_t& diag, const Mat_t& precond_mat, const Eigen::Index n_vals)
{
    if (diag.size() > 0) {
        // The Cholesky factor of a positive diagonal is its element-wise root: a mass of 4 gives 2
        // here and 0.25 in make_kinetic.
        return fixed_matrix_t::from_diagonal(diag.cwiseSqrt());
    }
    return fixed_matrix_t(lower_chol(matrix_or_identity(precond_mat, n_vals)), true);
}

}  // namespace

// The identity default and other positive diagonals need no O(n^3) inverse or factorisation.
mass_matrix_t::mass_matrix_t(const Mat_t& precond_mat, const Eigen::Index n_vals)
    : mass_matrix_t(positive_diagonal_or_empty(precond_mat, n_vals), precond_mat, n_vals)
{
}

// Takes the diagonal as an argument so that it is extracted once and serves both members.
mass_matrix_t::mass_matrix_t(const ColVec_t& diag, const Mat_t& precond_mat, const Eigen::Index n_vals)
    : kinetic_(make_kinetic(diag, precond_mat, n_vals)), sqrt_precond_matrix_(make_sqrt(diag, precond_mat, n_vals))
{
}

void mass_matrix_t::position_step(ColVec_t& draw, const ColVec_t& mntm, const fp_t step_size) const
{
    const fixed_matrix_t& inv = kinetic_.inv_precond_matrix();
    // The step must be finite too: an infinite one times the off-diagonal zeros gives NaN, which
    // the element-wise product would miss.
    if (inv.is_diagonal() && mntm.allFinite() && std::isfinite(step_size)) {
        draw += (step_size * inv.diagonal()).cwiseProduct(mntm);
        return;
    }

    const fp_t abs_step = std::abs(step_size);
    // Steps of 0.1 and -0.1 share one cached matrix, so reversing direction rebuilds nothing. A
    // NaN step never compares equal and always rebuilds. The cache is written from a const method,
    // so concurrent calls on one object need their own synchronisation.
    if (!(abs_step == cached_step_) || cached_scaled_inv_.size() == 0) {
        cached_step_ = abs_step;
        cached_scaled_inv_ = abs_step * inv.mat();
    }
    // (-s * inv) * p equals -((s * inv) * p) exactly
    if (step_size < 0) {
        draw -= cached_scaled_inv_ * mntm;
    } else if (step_size >= 0) {
        draw += cached_scaled_inv_ * mntm;
    } else {
        // A NaN step fails both comparisons above and is multiplied in directly, so the NaN
        // reaches the draw.
        draw += (step_size * inv.mat()) * mntm;
    }
}

}  // namespace internal
}  // namespace mcmc
