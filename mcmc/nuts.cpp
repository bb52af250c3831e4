// NUTS with dual-averaging step-size adaptation: the five samplers' NUTS driver.
#include "nuts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bounded_log_kernel.hpp"
#include "chain_driver.hpp"
#include "leapfrog.hpp"
#include "nuts_tree.hpp"
#include "base/step_size_adaptation.hpp"
#include "../stats/runif.hpp"

namespace mcmc {
namespace internal {

namespace {

// One NUTS iteration: fresh momentum and slice level, a trajectory doubled in random directions
// until it turns back on itself, diverges or reaches max_tree_depth, then one step of the
// step-size adaptation. Works on the caller's record: its engine advances and its step size holds
// the value in use.
class nuts_kernel_t : private kernel_base_t
{
public:
    static constexpr kernel_traits_t<nuts_settings_t> traits{"nuts", record_use::in_place,
                                                        &algo_settings_t::nuts_settings, true};

    nuts_kernel_t(chain_t& chain, const grad_target_fn_t& target_log_kernel)
        : kernel_base_t(chain),
          step_size_(chain.settings.nuts_settings.step_size),
          resets_(chain.settings.nuts_settings.n_step_size_resets),
          n_adapt_draws_(std::min(chain.settings.nuts_settings.n_adapt_draws, chain.n_total_draws)),
          // without adaptation the run keeps the step size it is given (adapt once, then sample)
          adapting_(chain.settings.nuts_settings.n_adapt_draws > 0),
          max_tree_depth_(chain.settings.nuts_settings.max_tree_depth),
          adapter_(1.0, chain.settings.nuts_settings.target_accept_rate, chain.settings.nuts_settings.gamma_val,
                   chain.settings.nuts_settings.t0_val, chain.settings.nuts_settings.kappa_val),
          mass_(chain.settings.nuts_settings.precond_mat, chain.n_vals),
          box_log_kernel_fn_(bounded_log_kernel(target_log_kernel)),
          leapfrog_(make_mntm_update_fn(target_log_kernel, bounds_.vals_bound, bounds_.bounds_type,
                                        bounds_.lower_bounds, bounds_.upper_bounds),
                    mass_),
          leap_frog_fn_(std::cref(leapfrog_)), rand_vec_(chain.n_vals), mntm_vec_(chain.n_vals)
    {
    }

    void start(const ColVec_t& first_draw)
    {
        resets_ = 0;
        if (adapting_) {
            // the search's momentum serves only the search
            draw_normals(rand_vec_);
            mass_.momentum(rand_vec_, mntm_vec_);
            step_size_ = nuts_find_initial_step_size(first_draw, mntm_vec_, mass_.inv_precond_matrix(),
                                                     box_log_kernel_fn_, leap_frog_fn_, target_data_, step_size_);
            adapter_.restart(step_size_);
        }
        // no finiteness test on the first value
        prev_U_ = -box_log_kernel_fn_(first_draw, nullptr, target_data_);
        prev_draw_ = first_draw;
    }

    bool transition(const std::size_t draw_ind)
    {
        draw_normals(rand_vec_);
        mass_.momentum(rand_vec_, mntm_vec_);
        const fp_t prev_K = mass_.kinetic(mntm_vec_);

        const fp_t log_slice = (std::log(pelk::stats::runif(rand_engine_)) - prev_U_) - prev_K;

        // the trajectory so far: its two ends, starting at the current state
        ColVec_t proposal = prev_draw_;
        ColVec_t draw_pos = prev_draw_;
        ColVec_t draw_neg = prev_draw_;
        ColVec_t mntm_pos = mntm_vec_;
        ColVec_t mntm_neg = mntm_vec_;
        ColVec_t dropped_draw, dropped_mntm;  // the inner end of each new subtree

        std::size_t tree_depth = 0;
        std::size_t n_valid = 1;  // valid points of the whole trajectory, the start included
        bool keep_going = true;
        // acceptance statistic of the last subtree: what the adaptation learns from
        fp_t accept_sum = 0.0;
        std::size_t n_leaves = 0;
        bool moved = false;
        fp_t proposal_U = prev_U_;

        const nuts_trajectory_t trajectory{step_size_,         log_slice,     prev_U_,      prev_K,      mass_.kinetic_fn(),
                                           box_log_kernel_fn_, leap_frog_fn_, rand_engine_, target_data_};

        while (keep_going && tree_depth < max_tree_depth_) {
            const int direction_val = pelk::stats::runif(rand_engine_) <= 0.5 ? -1 : 1;

            std::size_t subtree_n_valid = 0;
            bool subtree_keep_going = false;

            // the start is copied: the subtree writes the end it starts from
            if (direction_val == -1) {
                const ColVec_t start_draw = draw_neg;
                const ColVec_t start_mntm = mntm_neg;
                nuts_build_subtree(direction_val, trajectory, start_draw, start_mntm, tree_depth,
                                   nuts_subtree_t{proposal, dropped_draw, draw_neg, dropped_mntm, mntm_neg,
                                                  subtree_n_valid, subtree_keep_going, accept_sum, n_leaves});
            } else {
                const ColVec_t start_draw = draw_pos;
                const ColVec_t start_mntm = mntm_pos;
                nuts_build_subtree(direction_val, trajectory, start_draw, start_mntm, tree_depth,
                                   nuts_subtree_t{proposal, draw_pos, dropped_draw, mntm_pos, dropped_mntm,
                                                  subtree_n_valid, subtree_keep_going, accept_sum, n_leaves});
            }

            // move to the subtree's proposal with probability (its valid points) / (those before it)
            if (subtree_keep_going) {
                const fp_t z = pelk::stats::runif(rand_engine_);
                if (z < static_cast<fp_t>(subtree_n_valid) / static_cast<fp_t>(n_valid)) {
                    // the subtree does not return the proposal's energy
                    proposal_U = -box_log_kernel_fn_(proposal, nullptr, target_data_);
                    if (!std::isfinite(proposal_U)) {
                        proposal_U = std::numeric_limits<fp_t>::infinity();
                    }
                    prev_draw_ = proposal;
                    moved = true;
                }
            }

            n_valid += subtree_n_valid;
            ++tree_depth;

            keep_going = subtree_keep_going && no_u_turn(draw_pos, draw_neg, mntm_pos, mntm_neg);
        }

        if (moved) {
            prev_U_ = proposal_U;
        }

        if (adapting_) {
            adapt(draw_ind, accept_sum, n_leaves);
        }
        return moved;
    }

    const ColVec_t& position() const { return prev_draw_; }

private:
    void adapt(const std::size_t draw_ind, const fp_t accept_sum, const std::size_t n_leaves)
    {
        if (draw_ind < n_adapt_draws_) {
            // With no leaf built (max_tree_depth 0) there is no acceptance statistic: 0/0 would turn
            // the step size into NaN for good, so the update is skipped.
            if (n_leaves > 0) {
                step_size_ = adapter_.learn(draw_ind + 1, accept_sum / static_cast<fp_t>(n_leaves));
            }
        } else {
            step_size_ = adapter_.finish();
        }
        // the only guard on the adapted step size
        if (step_size_ > 1e10) {
            step_size_ = 1.0;
            adapter_.restart();
            ++resets_;
        }
    }

    fp_t& step_size_;  // the caller's nuts_settings.step_size, kept current
    std::size_t& resets_;  // the caller's nuts_settings.n_step_size_resets
    std::size_t n_adapt_draws_;
    bool adapting_;
    std::size_t max_tree_depth_;
    dual_averaging_t adapter_;
    mass_matrix_t mass_;
    grad_target_fn_t box_log_kernel_fn_;
    leapfrog_t leapfrog_;
    nuts_leap_frog_fn_t leap_frog_fn_;
    ColVec_t rand_vec_;
    ColVec_t mntm_vec_;
    ColVec_t prev_draw_;
    fp_t prev_U_ = 0.0;
};

}  // namespace

bool nuts_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp)
{
    return run_chain<nuts_kernel_t>(initial_vals, target_log_kernel, draws_out, target_data, settings_inp, nullptr);
}

}  // namespace internal

bool nuts(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings)
{
    return internal::nuts_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

}  // namespace mcmc
