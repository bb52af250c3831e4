// AutoMALA's step-size search and the leapfrog step it is made with.
#pragma once

#include <cstdint>
#include <functional>

#include "sampler_setup.hpp"
#include "../misc/mcmc_structs.hpp"

namespace mcmc {
namespace internal {

// One leapfrog step's end point.
struct leap_frog_result_t {
    ColVec_t x_prime;  // position
    ColVec_t p_prime;  // momentum, already reversed
    fp_t logp;         // log density at x_prime
};

// What a step-size search selects: the step size eps_init * 2^j and the leapfrog step made with it.
struct step_size_result_t {
    fp_t eps;
    std::int64_t j;
    ColVec_t x_prime;
    ColVec_t p_prime;  // reversed
    fp_t logp_prime;
};

using automala_leap_frog_fn_t =
    std::function<leap_frog_result_t(const ColVec_t& x, void* target_data, const ColVec_t& p, const Mat_t& M, fp_t eps)>;

// One leapfrog step. The position moves along A^{-1} p', A being the symmetric matrix that agrees
// with M on and below the diagonal; A does not change during a run, so its factorisation is made
// once here.
automala_leap_frog_fn_t make_automala_leap_frog(const grad_target_fn_t& target_log_kernel, bool vals_bound,
                                                const Mat_t& M);

// A: the symmetric matrix that agrees with M on and below the diagonal.
inline Mat_t automala_position_step_matrix(const Mat_t& M)
{
    return M.selfadjointView<Eigen::Lower>();
}

// The momentum factor M of a run: draws momenta as M * rand_vec and gives their log density
// gaussian_log_density(p, M), with what does not depend on p worked out once.
class momentum_density_t
{
public:
    explicit momentum_density_t(const Mat_t& M);
    fp_t operator()(const ColVec_t& p) const;
    const fixed_matrix_t& factor() const { return M_; }

private:
    fixed_matrix_t M_;
    fp_t log_diag_sum_;
    // a diagonal factor with a non-zero diagonal turns forward substitution into a division
    bool divide_;
};

// Doubling/halving search for the step size from (x, p); logp is the log density at x. Throws
// std::runtime_error once a doubled step size is no longer finite (a flat target never stops).
step_size_result_t automala_select_step_size(const automala_leap_frog_fn_t& leap_frog, const ColVec_t& x,
                                             const ColVec_t& p, fp_t a, fp_t b, fp_t eps_init, fp_t logp,
                                             void* target_data, const Mat_t& M,
                                             const momentum_density_t& momentum_density);

}  // namespace internal
}  // namespace mcmc
