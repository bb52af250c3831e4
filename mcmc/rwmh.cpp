#include "rwmh.hpp"

#include <cmath>
#include <limits>

#include "chain_driver.hpp"
#include "../misc/log_jacobian.hpp"
#include "../stats/rnorm.hpp"
#include "../stats/runif.hpp"

namespace mcmc {
namespace internal {

namespace {

// Gaussian random-walk proposal, Metropolis accept step.
class rwmh_kernel_t
{
public:
    static constexpr const char* name = "rwmh";
    static constexpr record_use record = record_use::private_copy;
    static constexpr rwmh_settings_t algo_settings_t::*block = &algo_settings_t::rwmh_settings;
    static constexpr bool supports_bounds = true;

    rwmh_kernel_t(chain_t& chain, const target_fn_t& target_log_kernel)
        : target_log_kernel_(target_log_kernel), bounds_(chain.bounds), rand_engine_(chain.settings.rand_engine),
          target_data_(chain.target_data), n_vals_(chain.n_vals),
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
        pelk::stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n_vals_), rand_engine_, rand_vec_);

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
    const bounds_t& bounds_;
    rand_engine_t& rand_engine_;
    void* target_data_;
    Eigen::Index n_vals_;
    fixed_matrix_t step_factor_;
    ColVec_t rand_vec_;
    ColVec_t step_;
    ColVec_t prev_draw_;
    ColVec_t new_draw_;
    fp_t prev_LP_ = 0.0;
};

}  // namespace

bool rwmh_impl(const ColVec_t& initial_vals, target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
               algo_settings_t* settings_inp, rand_engine_t* engine_out)
{
    return run_chain<rwmh_kernel_t>(initial_vals, target_log_kernel, draws_out, target_data, settings_inp,
                                    engine_out);
}

}  // namespace internal

bool rwmh(const ColVec_t& initial_vals, target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings)
{
    return internal::rwmh_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

bool rwmh(const ColVec_t& initial_vals, target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings, rand_engine_t& engine_out)
{
    return internal::rwmh_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings, &engine_out);
}

}  // namespace mcmc
