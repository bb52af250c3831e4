// MALA: a Langevin proposal and its Metropolis-Hastings correction.
#include "mala.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include "bounded_log_kernel.hpp"
#include "chain_driver.hpp"
#include "mala_proposal.hpp"
#include "../stats/dmvnorm.hpp"

namespace mcmc {
namespace internal {

namespace {

// Langevin proposal (half a preconditioned gradient step plus noise), Metropolis-Hastings accept
// step with the ratio of the reverse and forward proposal densities.
class mala_kernel_t : private kernel_base_t
{
public:
    static constexpr kernel_traits_t<mala_settings_t> traits{"mala", record_use::private_copy,
                                                        &algo_settings_t::mala_settings, true};

    // Members initialise in declaration order, whatever the order written here: step_size_ and
    // precond_matrix_ must stay declared ahead of sqrt_precond_matrix_ and mala_mean_fn_, which
    // are built from them.
    mala_kernel_t(chain_t& chain, const grad_target_fn_t& target_log_kernel)
        : kernel_base_t(chain), step_size_(chain.settings.mala_settings.step_size),
          precond_matrix_(matrix_or_identity(chain.settings.mala_settings.precond_mat, chain.n_vals)),
          sqrt_precond_matrix_(lower_chol(precond_matrix_)),
          box_log_kernel_(bounded_log_kernel(target_log_kernel)),
          mala_mean_fn_(make_mala_mean_fn(target_log_kernel, bounds_.vals_bound, bounds_.bounds_type,
                                          bounds_.lower_bounds, bounds_.upper_bounds, precond_matrix_, step_size_)),
          rand_vec_(chain.n_vals), noise_(chain.n_vals)
    {
        // without bounds the proposal's shape is the same at every iteration: scale and factorise it once
        if (!bounds_.vals_bound) {
            scaled_sqrt_precond_ = fixed_matrix_t(step_size_ * sqrt_precond_matrix_, true);
            // Stays null when bounds are active, because the Jacobian then changes with the
            // position; transition hands the pointer on either way.
            prop_factors_ =
                std::make_unique<stats_mcmc::dmvnorm_factors_t>(Mat_t((step_size_ * step_size_) * precond_matrix_));
        }
    }

    // Must run before the first transition, which reads both prev_draw_ and prev_LP_.
    void start(const ColVec_t& first_draw)
    {
        prev_draw_ = first_draw;
        new_draw_ = first_draw;
        // used as it comes, finite or not
        prev_LP_ = box_log_kernel_(first_draw, nullptr, target_data_);
    }

    // Each call runs the mean function three times, once here to propose and twice inside
    // mala_prop_adjustment, and each run evaluates the target with its gradient.
    bool transition(std::size_t)
    {
        draw_normals(rand_vec_);

        if (bounds_.vals_bound) {
            Mat_t jacob_matrix;
            const ColVec_t mean_vec = mala_mean_fn_(prev_draw_, target_data_, step_size_, &jacob_matrix);
            // the Cholesky factor of the diagonal Jacobian matrix is its element-wise square root
            const ColVec_t scaled_root = step_size_ * jacob_matrix.diagonal().cwiseSqrt();
            // Row i of the factor is multiplied by step_size_ * sqrt(J_ii): with step size 0.1 and
            // J_ii = 0.25 the row is scaled by 0.05.
            const Mat_t noise_factor = scaled_root.asDiagonal() * sqrt_precond_matrix_;
            new_draw_.noalias() = mean_vec + noise_factor * rand_vec_;
        } else {
            scaled_sqrt_precond_.times(rand_vec_, noise_);
            new_draw_.noalias() = mala_mean_fn_(prev_draw_, target_data_, step_size_, nullptr) + noise_;
        }

        fp_t prop_LP = box_log_kernel_(new_draw_, nullptr, target_data_);
        // NaN and +inf are mapped to -inf as well, so a failed evaluation counts as zero density
        // and cannot pass for a very good point.
        if (!std::isfinite(prop_LP)) {
            prop_LP = -std::numeric_limits<fp_t>::infinity();
        }

        // Log of the Metropolis-Hastings ratio. With prop_LP = -3, prev_LP_ = -2 and an adjustment
        // of 0.4 it is -0.6, a ratio of about 0.55.
        const fp_t comp_val = (prop_LP - prev_LP_) + mala_prop_adjustment(new_draw_, prev_draw_, step_size_,
                                                                           bounds_.vals_bound, precond_matrix_,
                                                                           mala_mean_fn_, target_data_,
                                                                           prop_factors_.get());

        if (accept(comp_val)) {
            // The draw and its log density change together; after a rejection both stay, and
            // position() returns the old draw again.
            prev_draw_ = new_draw_;
            prev_LP_ = prop_LP;
            return true;
        }
        return false;
    }

    const ColVec_t& position() const { return prev_draw_; }

private:
    fp_t step_size_;
    Mat_t precond_matrix_;
    Mat_t sqrt_precond_matrix_;
    grad_target_fn_t box_log_kernel_;
    mala_mean_fn_t mala_mean_fn_;
    fixed_matrix_t scaled_sqrt_precond_;
    std::unique_ptr<stats_mcmc::dmvnorm_factors_t> prop_factors_;
    ColVec_t rand_vec_;
    ColVec_t noise_;
    ColVec_t prev_draw_;
    ColVec_t new_draw_;
    // Log density at prev_draw_, kept so that the current point's density is not evaluated again
    // at the next iteration.
    fp_t prev_LP_ = 0.0;
};

}  // namespace

}  // namespace internal

MCMC_PRIVATE_RECORD_SAMPLER(mala, mala_kernel_t, grad_target_fn_t)

}  // namespace mcmc
