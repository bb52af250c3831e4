// Pieces shared by the Hamiltonian samplers (HMC and NUTS).
#pragma once

#include <functional>
#include <memory>

#include "misc/mcmc_structs.hpp"

namespace mcmc {
namespace internal {

// One momentum half step: mntm + (step_size * grad) / 2, the gradient carried to the unbounded
// scale when bounds are active.
using mntm_update_fn_t = std::function<ColVec_t(const ColVec_t& pos_inp, const ColVec_t& mntm_inp,
                                                void* target_data, fp_t step_size, Mat_t* jacob_matrix_out)>;

mntm_update_fn_t make_mntm_update_fn(const grad_target_fn_t& target_log_kernel, bool vals_bound,
                                     const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                                     const ColVec_t& upper_bounds);

// K(p) = (p . (inv_precond_matrix * p)) / 2 for a fixed inverse mass matrix.
class kinetic_energy_t
{
public:
    explicit kinetic_energy_t(const Mat_t& inv_precond_matrix) : inv_precond_matrix_(inv_precond_matrix)
    {
        is_diagonal_ = Mat_t(inv_precond_matrix.diagonal().asDiagonal()) == inv_precond_matrix;
        if (is_diagonal_) {
            inv_diag_ = inv_precond_matrix.diagonal();
        }
    }

    fp_t operator()(const ColVec_t& p) const
    {
        // with a diagonal matrix, inv * p is the element-wise product whenever p is finite
        if (is_diagonal_ && p.allFinite()) {
            return p.dot(inv_diag_.cwiseProduct(p)) / 2.0;
        }
        return p.dot(inv_precond_matrix_ * p) / 2.0;
    }

private:
    const Mat_t& inv_precond_matrix_;
    bool is_diagonal_;
    ColVec_t inv_diag_;
};

// The mass matrix of a run with its inverse and lower Cholesky factor, all fixed for the run.
class mass_matrix_t
{
public:
    mass_matrix_t(const Mat_t& precond_mat, Eigen::Index n_vals);
    // kinetic_ refers to a member
    mass_matrix_t(const mass_matrix_t&) = delete;
    mass_matrix_t& operator=(const mass_matrix_t&) = delete;

    const Mat_t& precond_matrix() const { return precond_matrix_; }
    const Mat_t& inv_precond_matrix() const { return inv_precond_matrix_; }
    const Mat_t& sqrt_precond_matrix() const { return sqrt_precond_matrix_; }

    // sqrt_precond_matrix * rand_vec
    void momentum(const ColVec_t& rand_vec, ColVec_t& mntm_out) const;

    // (p . (inv_precond_matrix * p)) / 2
    fp_t kinetic(const ColVec_t& p) const { return kinetic_(p); }
    const kinetic_energy_t& kinetic_fn() const { return kinetic_; }

    // draw += (step_size * inv_precond_matrix) * mntm
    void position_step(ColVec_t& draw, const ColVec_t& mntm, fp_t step_size) const;

private:
    Mat_t precond_matrix_;
    Mat_t inv_precond_matrix_;
    Mat_t sqrt_precond_matrix_;
    // With a diagonal mass matrix (the identity default above all) the products reduce to
    // element-wise ones whenever the vector is finite; non-finite entries take the dense route so
    // that NaNs spread as they would there.
    bool is_diagonal_;
    ColVec_t inv_diag_;
    ColVec_t sqrt_diag_;
    kinetic_energy_t kinetic_;
    // step_size * inv_precond_matrix for the last step size seen (its negative serves -step_size)
    mutable fp_t cached_step_ = 0.0;
    mutable Mat_t cached_scaled_inv_;
};

}  // namespace internal
}  // namespace mcmc
