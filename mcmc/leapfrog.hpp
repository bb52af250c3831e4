// The Hamiltonian pieces of HMC and NUTS: the momentum half step, the mass matrix and the leapfrog.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "sampler_setup.hpp"
#include "../misc/mcmc_structs.hpp"

namespace mcmc {
namespace internal {

// One momentum half step: mntm + (step_size * grad) / 2, the gradient carried to the unbounded
// scale when bounds are active (without the log-Jacobian's gradient: the integrator stays
// reversible and volume-preserving, and the accept step uses the full density).
using mntm_update_fn_t =
    std::function<ColVec_t(const ColVec_t& pos_inp, const ColVec_t& mntm_inp, void* target_data, fp_t step_size)>;

mntm_update_fn_t make_mntm_update_fn(const grad_target_fn_t& target_log_kernel, bool vals_bound,
                                     const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                                     const ColVec_t& upper_bounds);

// K(p) = (p . (inv_precond_matrix * p)) / 2 for a fixed inverse mass matrix.
class kinetic_energy_t
{
public:
    explicit kinetic_energy_t(const Mat_t& inv_precond_matrix) : inv_(inv_precond_matrix) {}
    explicit kinetic_energy_t(fixed_matrix_t inv_precond_matrix) : inv_(std::move(inv_precond_matrix)) {}

    fp_t operator()(const ColVec_t& p) const { return p.dot(inv_ * p) / 2.0; }

    const fixed_matrix_t& inv_precond_matrix() const { return inv_; }

private:
    fixed_matrix_t inv_;
};

// The mass matrix of a run through its inverse and lower Cholesky factor, both fixed for the run.
class mass_matrix_t
{
public:
    mass_matrix_t(const Mat_t& precond_mat, Eigen::Index n_vals);

    const Mat_t& inv_precond_matrix() const { return kinetic_.inv_precond_matrix().mat(); }

    // sqrt_precond_matrix * rand_vec
    void momentum(const ColVec_t& rand_vec, ColVec_t& mntm_out) const { sqrt_precond_matrix_.times(rand_vec, mntm_out); }

    // (p . (inv_precond_matrix * p)) / 2
    fp_t kinetic(const ColVec_t& p) const { return kinetic_(p); }
    const kinetic_energy_t& kinetic_fn() const { return kinetic_; }

    // draw += (step_size * inv_precond_matrix) * mntm
    void position_step(ColVec_t& draw, const ColVec_t& mntm, fp_t step_size) const;

    // the diagonal of the inverse when the mass matrix is diagonal, else empty: a caller that does
    // not need non-finite values to spread as through a dense product can use it directly
    const ColVec_t& inv_diagonal() const { return kinetic_.inv_precond_matrix().diagonal(); }

private:
    // diag: the positive diagonal of precond_mat, or empty when it has none
    mass_matrix_t(const ColVec_t& diag, const Mat_t& precond_mat, Eigen::Index n_vals);

    kinetic_energy_t kinetic_;
    fixed_matrix_t sqrt_precond_matrix_;
    // step_size * inv_precond_matrix for the last step size seen (its negative serves -step_size)
    mutable fp_t cached_step_ = 0.0;
    mutable Mat_t cached_scaled_inv_;
};

// The leapfrog integrator of HMC and NUTS: per step a momentum half step, a position step along
// inv_precond_matrix * mntm, and a momentum half step. The gradient at the position shared by two
// consecutive steps is evaluated twice; nothing is cached between half steps.
class leapfrog_t
{
public:
    leapfrog_t(mntm_update_fn_t mntm_update_fn, const mass_matrix_t& mass)
        : mntm_update_fn_(std::move(mntm_update_fn)), mass_(mass)
    {
    }

    // Advances (draw, mntm) in place; a negative step_size integrates backwards in time.
    void operator()(fp_t step_size, uint_t n_leap_steps, ColVec_t& draw, ColVec_t& mntm, void* target_data) const
    {
        for (uint_t k = 0; k < n_leap_steps; ++k) {
            mntm = mntm_update_fn_(draw, mntm, target_data, step_size);
            mass_.position_step(draw, mntm, step_size);
            mntm = mntm_update_fn_(draw, mntm, target_data, step_size);
        }
    }

private:
    mntm_update_fn_t mntm_update_fn_;
    const mass_matrix_t& mass_;
};

}  // namespace internal
}  // namespace mcmc
