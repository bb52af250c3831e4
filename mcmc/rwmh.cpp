// Random-walk Metropolis-Hastings: a normal proposal through the covariance's Cholesky factor.
#include "rwmh.hpp"

#include <cmath>
#include <limits>

#include "chain_driver.hpp"
#include "../misc/log_jacobian.hpp"
#include "../stats/runif.hpp"

namespace mcmc {
namespace internal {

namespace {

// Gaussian random-walk proposal, Metropolis accept step.
class rwmh_kernel_t : private kernel_base_t
{
public:
    static constexpr kernel_traits_t<rwmh_settings_t> traits{"rwmh", record_use::private_copy,
                                                        &algo_settings_t::rwmh_settings, true};

    rwmh_kernel_t(chain_t& chain, const target_fn_t& target_log_kernel)
        : kernel_base_t(chain), target_log_kernel_(target_log_kernel),
          // the proposal step: par_scale times the lower Cholesky factor of the proposal covariance
          step_factor_(chain.settings.rwmh_settings.par_scale *
                           lower_chol(matrix_or_identity(chain.settings.rwmh_settings.cov_mat, chain.n_vals)),
                       true),
          rand_vec_(chain.n_vals), step_(chain.n_vals)
    {
    }

    void start(const ColVec_t& first_draw)
    {
        prev_draw_ = first_draw;
        new_draw_ = first_draw;
        // used as it comes, finite or not
        prev_LP_ = box_log_kernel(first_draw);
    }

    bool transition(std::size_t)
    {
        draw_normals(rand_vec_);

        step_factor_.times(rand_vec_, step_);
        new_draw_.noalias() = prev_draw_ + step_;

        fp_t prop_LP = box_log_kernel(new_draw_);
        if (!std::isfinite(prop_LP)) {
            prop_LP = -std::numeric_limits<fp_t>::infinity();
        }

        // a NaN difference counts as no loss, so the proposal is accepted
        const fp_t diff = prop_LP - prev_LP_;
        const fp_t comp_val = diff < 0.0 ? diff : 0.0;

        const fp_t z = pelk::stats::runif(rand_engine_);
        if (std::exp(comp_val) > z) {
            prev_draw_ = new_draw_;
            prev_LP_ = prop_LP;
            return true;
        }
        return false;
    }

    const ColVec_t& position() const { return prev_draw_; }

private:
    // the log kernel on the unbounded scale: the target at the mapped-back point plus the log-Jacobian
    fp_t box_log_kernel(const ColVec_t& vals_inp) const
    {
        if (bounds_.vals_bound) {
            const ColVec_t vals_inv_trans =
                inv_transform(vals_inp, bounds_.bounds_type, bounds_.lower_bounds, bounds_.upper_bounds);
            const fp_t lp = target_log_kernel_(vals_inv_trans, target_data_);
            return lp + log_jacobian(vals_inp, bounds_.bounds_type, bounds_.lower_bounds, bounds_.upper_bounds);
        }
        return target_log_kernel_(vals_inp, target_data_);
    }

    const target_fn_t& target_log_kernel_;
    fixed_matrix_t step_factor_;
    ColVec_t rand_vec_;
    ColVec_t step_;
    ColVec_t prev_draw_;
    ColVec_t new_draw_;
    fp_t prev_LP_ = 0.0;
};

}  // namespace

}  // namespace internal

MCMC_PRIVATE_RECORD_SAMPLER(rwmh, rwmh_kernel_t, target_fn_t)

}  // namespace mcmc
