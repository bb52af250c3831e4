#include "hmc.hpp"

#include <cmath>
#include <limits>

#include "bounded_log_kernel.hpp"
#include "chain_driver.hpp"
#include "leapfrog.hpp"
#include "../stats/rnorm.hpp"
#include "../stats/runif.hpp"

namespace mcmc {
namespace internal {

namespace {

// Fresh Gaussian momentum, a fixed number of leapfrog steps, Metropolis test on the total energy.
class hmc_kernel_t
{
public:
    static constexpr const char* name = "hmc";
    static constexpr record_use record = record_use::private_copy;
    static constexpr hmc_settings_t algo_settings_t::*block = &algo_settings_t::hmc_settings;
    static constexpr bool supports_bounds = true;

    hmc_kernel_t(chain_t& chain, const grad_target_fn_t& target_log_kernel)
        : rand_engine_(chain.settings.rand_engine), target_data_(chain.target_data), n_vals_(chain.n_vals),
          step_size_(chain.settings.hmc_settings.step_size),
          // held as 32 bits (the Python layer refuses larger counts)
          n_leap_steps_(static_cast<uint_t>(chain.settings.hmc_settings.n_leap_steps)),
          mass_(chain.settings.hmc_settings.precond_mat, chain.n_vals),
          box_log_kernel_(make_box_log_kernel(target_log_kernel, chain.bounds.vals_bound, chain.bounds.bounds_type,
                                              chain.bounds.lower_bounds, chain.bounds.upper_bounds)),
          leapfrog_(make_mntm_update_fn(target_log_kernel, chain.bounds.vals_bound, chain.bounds.bounds_type,
                                        chain.bounds.lower_bounds, chain.bounds.upper_bounds),
                    mass_),
          new_mntm_(chain.n_vals), rand_vec_(chain.n_vals)
    {
    }

    void start(const ColVec_t& first_draw)
    {
        prev_draw_ = first_draw;
        new_draw_ = first_draw;
        // no finiteness test on the first value
        prev_U_ = -box_log_kernel_(first_draw, nullptr, target_data_);
    }

    bool transition(std::size_t)
    {
        pelk::stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n_vals_), rand_engine_, rand_vec_);
        mass_.momentum(rand_vec_, new_mntm_);
        const fp_t prev_K = mass_.kinetic(new_mntm_);

        new_draw_ = prev_draw_;
        leapfrog_(step_size_, n_leap_steps_, new_draw_, new_mntm_, target_data_);

        fp_t prop_U = -box_log_kernel_(new_draw_, nullptr, target_data_);
        if (!std::isfinite(prop_U)) {
            prop_U = std::numeric_limits<fp_t>::infinity();
        }

        const fp_t prop_K = mass_.kinetic(new_mntm_);
        const fp_t comp_val = (prev_U_ + prev_K) - (prop_U + prop_K);

        const fp_t z = pelk::stats::runif(rand_engine_);
        // strict, so a NaN energy difference rejects
        if (std::log(z) < comp_val) {
            prev_draw_ = new_draw_;
            prev_U_ = prop_U;
            return true;
        }
        return false;
    }

    const ColVec_t& position() const { return prev_draw_; }

private:
    rand_engine_t& rand_engine_;
    void* target_data_;
    Eigen::Index n_vals_;
    fp_t step_size_;
    uint_t n_leap_steps_;
    mass_matrix_t mass_;
    grad_target_fn_t box_log_kernel_;
    leapfrog_t leapfrog_;
    ColVec_t new_mntm_;
    ColVec_t rand_vec_;
    ColVec_t prev_draw_;
    ColVec_t new_draw_;
    fp_t prev_U_ = 0.0;
};

}  // namespace

bool hmc_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
              algo_settings_t* settings_inp, rand_engine_t* engine_out)
{
    return run_chain<hmc_kernel_t>(initial_vals, target_log_kernel, draws_out, target_data, settings_inp,
                                   engine_out);
}

}  // namespace internal

bool hmc(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
         algo_settings_t& settings)
{
    return internal::hmc_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

bool hmc(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
         algo_settings_t& settings, rand_engine_t& engine_out)
{
    return internal::hmc_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings, &engine_out);
}

}  // namespace mcmc
