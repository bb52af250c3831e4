// AutoMALA: one Langevin step whose step size is chosen afresh each iteration by doubling or halving.
#include "automala.hpp"

#include <algorithm>
#include <cmath>

#include "automala_step_size.hpp"
#include "bounded_log_kernel.hpp"
#include "chain_driver.hpp"
#include "../stats/runif.hpp"

namespace mcmc {
namespace internal {

namespace {

// Fresh momentum and two uniform thresholds; a step size found by doubling or halving from
// step_size; the same search from the proposal with reversed momentum must end at the same power
// of two before the energy test can accept. Nothing carries over between iterations.
class automala_kernel_t : private kernel_base_t
{
public:
    // the first leapfrog step reports that bounds are not supported
    static constexpr kernel_traits_t<automala_settings_t> traits{"automala", record_use::private_copy,
                                                        &algo_settings_t::automala_settings, false};

    automala_kernel_t(chain_t& chain, const grad_target_fn_t& target_log_kernel)
        : kernel_base_t(chain),
          n_adapt_draws_(chain.settings.automala_settings.n_adapt_draws),
          eps_init_(chain.settings.automala_settings.step_size),
          // M: the momentum factor, the lower Cholesky factor of the preconditioning matrix
          M_(lower_chol(matrix_or_identity(chain.settings.automala_settings.precond_mat, chain.n_vals))),
          box_log_kernel_(bounded_log_kernel(target_log_kernel)),
          leap_frog_(make_automala_leap_frog(target_log_kernel, bounds_.vals_bound, M_)),
          momentum_density_(M_), rand_vec_(chain.n_vals), prev_momentum_(chain.n_vals)
    {
    }

    void start(const ColVec_t& first_draw)
    {
        prev_draw_ = first_draw;
        // not tested for finiteness anywhere in this sampler
        prev_LP_ = box_log_kernel_(first_draw, nullptr, target_data_);
    }

    bool transition(const std::size_t draw_ind)
    {
        draw_normals(rand_vec_);
        momentum_density_.factor().times(rand_vec_, prev_momentum_);

        const fp_t u_1 = pelk::stats::runif(rand_engine_);
        const fp_t u_2 = pelk::stats::runif(rand_engine_);
        const fp_t a = std::min(u_1, u_2);
        const fp_t b = std::max(u_1, u_2);

        step_size_result_t forward = search(prev_draw_, prev_momentum_, a, b, prev_LP_);

        // In the window the chain stands still; a kept row inside it holds the current state
        // rather than unset memory.
        if (draw_ind < n_adapt_draws_) {
            return false;
        }

        const step_size_result_t reverse = search(forward.x_prime, forward.p_prime, a, b, forward.logp_prime);

        const fp_t alpha = ((forward.logp_prime - prev_LP_) + momentum_density_(forward.p_prime)) -
                           momentum_density_(prev_momentum_);

        // the uniform is drawn whether or not the exponents agree
        const bool passed = accept(alpha);
        if (forward.j == reverse.j && passed) {
            prev_draw_ = std::move(forward.x_prime);
            prev_LP_ = forward.logp_prime;
            return true;
        }
        return false;
    }

    const ColVec_t& position() const { return prev_draw_; }

private:
    step_size_result_t search(const ColVec_t& x, const ColVec_t& p, const fp_t a, const fp_t b, const fp_t logp) const
    {
        return automala_select_step_size(leap_frog_, x, p, a, b, eps_init_, logp, target_data_, M_,
                                         momentum_density_);
    }

    std::size_t n_adapt_draws_;
    fp_t eps_init_;  // every search starts here; never changed
    Mat_t M_;
    grad_target_fn_t box_log_kernel_;
    automala_leap_frog_fn_t leap_frog_;
    momentum_density_t momentum_density_;
    ColVec_t rand_vec_;
    ColVec_t prev_momentum_;
    ColVec_t prev_draw_;
    fp_t prev_LP_ = 0.0;
};

}  // namespace

}  // namespace internal

MCMC_PRIVATE_RECORD_SAMPLER(automala, automala_kernel_t, grad_target_fn_t)

}  // namespace mcmc
