// HMC: a fixed number of leapfrog steps per iteration, then one accept test.
#include "hmc.hpp"

#include <cmath>
#include <limits>

#include "bounded_log_kernel.hpp"
#include "chain_driver.hpp"
#include "leapfrog.hpp"

namespace mcmc {
namespace internal {

namespace {

// Fresh Gaussian momentum, a fixed number of leapfrog steps, Metropolis test on the total energy.
class hmc_kernel_t : private kernel_base_t
{
public:
    static constexpr kernel_traits_t<hmc_settings_t> traits{"hmc", record_use::private_copy,
                                                        &algo_settings_t::hmc_settings, true};

    // The leapfrog takes the unwrapped target because its momentum update handles the bounds
    // itself, while the potential energy goes through the wrapped kernel. mass_ is declared before
    // leapfrog_, so it is already built when leapfrog_ receives it.
    hmc_kernel_t(chain_t& chain, const grad_target_fn_t& target_log_kernel)
        : kernel_base_t(chain),
          step_size_(chain.settings.hmc_settings.step_size),
          // held as 32 bits (the Python layer refuses larger counts)
          n_leap_steps_(static_cast<uint_t>(chain.settings.hmc_settings.n_leap_steps)),
          mass_(chain.settings.hmc_settings.precond_mat, chain.n_vals),
          box_log_kernel_(bounded_log_kernel(target_log_kernel)),
          leapfrog_(make_mntm_update_fn(target_log_kernel, bounds_.vals_bound, bounds_.bounds_type,
                                        bounds_.lower_bounds, bounds_.upper_bounds),
                    mass_),
          new_mntm_(chain.n_vals), rand_vec_(chain.n_vals)
    {
    }

    // Must run before the first transition, which reads prev_U_ as the potential energy at
    // prev_draw_.
    void start(const ColVec_t& first_draw)
    {
        prev_draw_ = first_draw;
        new_draw_ = first_draw;
        // no finiteness test on the first value
        prev_U_ = -box_log_kernel_(first_draw, nullptr, target_data_);
    }

    bool transition(std::size_t)
    {
        draw_normals(rand_vec_);
        mass_.momentum(rand_vec_, new_mntm_);
        // Taken before the leapfrog steps, which overwrite new_mntm_; the test needs the energy at
        // the start of the trajectory.
        const fp_t prev_K = mass_.kinetic(new_mntm_);

        // After a rejection new_draw_ still holds the refused proposal, so each trajectory is
        // reset to the current position.
        new_draw_ = prev_draw_;
        leapfrog_(step_size_, n_leap_steps_, new_draw_, new_mntm_, target_data_);

        fp_t prop_U = -box_log_kernel_(new_draw_, nullptr, target_data_);
        // NaN and both infinities become an infinite potential, so with the other terms finite
        // comp_val is minus infinity.
        if (!std::isfinite(prop_U)) {
            prop_U = std::numeric_limits<fp_t>::infinity();
        }

        const fp_t prop_K = mass_.kinetic(new_mntm_);
        // Log of the acceptance ratio: energies 10 + 2 before and 10.5 + 1.8 after give -0.3, a
        // probability of about 0.74.
        const fp_t comp_val = (prev_U_ + prev_K) - (prop_U + prop_K);

        if (accept(comp_val)) {
            // Position and potential change together; keeping prev_U_ spares a target evaluation
            // at the next transition.
            prev_draw_ = new_draw_;
            prev_U_ = prop_U;
            return true;
        }
        return false;
    }

    const ColVec_t& position() const { return prev_draw_; }

private:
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

}  // namespace internal

MCMC_PRIVATE_RECORD_SAMPLER(hmc, hmc_kernel_t, grad_target_fn_t)

}  // namespace mcmc
