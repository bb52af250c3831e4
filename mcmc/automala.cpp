#include "automala.hpp"

#include <algorithm>
#include <cmath>

#include "automala_step_size.hpp"
#include "bounded_log_kernel.hpp"
#include "chain_driver.hpp"
#include "../stats/rnorm.hpp"
#include "../stats/runif.hpp"

namespace mcmc {
namespace internal {

namespace {

// Fresh momentum and two uniform thresholds; a step size found by doubling or halving from
// step_size; the same search from the proposal with reversed momentum must end at the same power
// of two before the energy test can accept. Nothing carries over between iterations.
class automala_kernel_t
{
public:
    static constexpr const char* name = "automala";
    static constexpr record_use record = record_use::private_copy;
    static constexpr automala_settings_t algo_settings_t::*block = &algo_settings_t::automala_settings;
    // the first leapfrog step reports that bounds are not supported
    static constexpr bool supports_bounds = false;

    automala_kernel_t(chain_t& chain, const grad_target_fn_t& target_log_kernel)
        : rand_engine_(chain.settings.rand_engine), target_data_(chain.target_data), n_vals_(chain.n_vals),
          n_adapt_draws_(chain.settings.automala_settings.n_adapt_draws),
          eps_init_(chain.settings.automala_settings.step_size),
          // M: the momentum factor, the lower Cholesky factor of the preconditioning matrix
          M_(lower_chol(matrix_or_identity(chain.settings.automala_settings.precond_mat, chain.n_vals))),
          box_log_kernel_(make_box_log_kernel(target_log_kernel, chain.bounds.vals_bound, chain.bounds.bounds_type,
                                              chain.bounds.lower_bounds, chain.bounds.upper_bounds)),
          leap_frog_(make_automala_leap_frog(target_log_kernel, chain.bounds.vals_bound, M_)),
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
        pelk::stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n_vals_), rand_engine_, rand_vec_);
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

        // drawn whether or not the exponents agree
        const fp_t z = pelk::stats::runif(rand_engine_);
        if (forward.j == reverse.j && std::log(z) < alpha) {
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

    rand_engine_t& rand_engine_;
    void* target_data_;
    Eigen::Index n_vals_;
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

bool automala_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out,
                   void* target_data, algo_settings_t* settings_inp, rand_engine_t* engine_out)
{
    return run_chain<automala_kernel_t>(initial_vals, target_log_kernel, draws_out, target_data, settings_inp,
                                        engine_out);
}

}  // namespace internal

bool automala(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out,
              void* target_data, algo_settings_t& settings)
{
    return internal::automala_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

bool automala(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
              algo_settings_t& settings, rand_engine_t& engine_out)
{
    return internal::automala_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings, &engine_out);
}

}  // namespace mcmc
