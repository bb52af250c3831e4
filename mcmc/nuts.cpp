#include "mcmc/nuts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mcmc/box_log_kernel.hpp"
#include "mcmc/hmc_helpers.hpp"
#include "mcmc/nuts_helpers.hpp"
#include "mcmc/sampler_common.hpp"
#include "misc/determine_bounds_type.hpp"
#include "misc/transform_vals.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {
namespace internal {

bool nuts_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp)
{
    algo_settings_t& settings = *settings_inp;
    check_start("nuts", initial_vals, settings);
    const Eigen::Index n_vals = initial_vals.size();

    const std::size_t n_burnin_draws = settings.nuts_settings.n_burnin_draws;
    const std::size_t n_keep_draws = settings.nuts_settings.n_keep_draws;
    const std::size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const std::size_t n_adapt_draws = std::min(settings.nuts_settings.n_adapt_draws, n_total_draws);

    const fp_t target_accept_rate = settings.nuts_settings.target_accept_rate;
    const std::size_t max_tree_depth = settings.nuts_settings.max_tree_depth;
    const fp_t gamma_val = settings.nuts_settings.gamma_val;
    const fp_t t0_val = settings.nuts_settings.t0_val;
    const fp_t kappa_val = settings.nuts_settings.kappa_val;

    fp_t& step_size = settings.nuts_settings.step_size;
    fp_t log_step_size = 0.0;
    fp_t log_epsilon_bar = 0.0;
    fp_t h_val = 0.0;

    const mass_matrix_t mass(settings.nuts_settings.precond_mat, n_vals);

    const bool vals_bound = settings.vals_bound;
    const ColVec_t lower_bounds = settings.lower_bounds;
    const ColVec_t upper_bounds = settings.upper_bounds;
    const ColVecInt_t bounds_type =
        determine_bounds_type(vals_bound, static_cast<std::size_t>(n_vals), lower_bounds, upper_bounds);

    rand_engine_t& rand_engine = settings.rand_engine;

    const grad_target_fn_t box_log_kernel_fn =
        make_box_log_kernel(target_log_kernel, vals_bound, bounds_type, lower_bounds, upper_bounds);
    const mntm_update_fn_t mntm_update_fn =
        make_mntm_update_fn(target_log_kernel, vals_bound, bounds_type, lower_bounds, upper_bounds);

    const mass_matrix_t* mass_ptr = &mass;
    const nuts_leap_frog_fn_t leap_frog_fn = [mntm_update_fn, mass_ptr](const fp_t step, const uint_t n_leap_steps,
                                                                       ColVec_t& new_draw, ColVec_t& new_mntm,
                                                                       void* data) {
        for (uint_t k = 0; k < n_leap_steps; ++k) {
            new_mntm = mntm_update_fn(new_draw, new_mntm, data, step, nullptr);
            mass_ptr->position_step(new_draw, new_mntm, step);
            new_mntm = mntm_update_fn(new_draw, new_mntm, data, step, nullptr);
        }
    };

    const ColVec_t first_draw =
        vals_bound ? transform(initial_vals, bounds_type, lower_bounds, upper_bounds) : initial_vals;

    ColVec_t rand_vec(n_vals);
    ColVec_t mntm_vec(n_vals);

    // Without adaptation the run keeps the step size it is given (the usual "adapt once, then
    // sample" workflow); the search and the momentum drawn for it serve only the adaptation.
    const bool adapting = settings.nuts_settings.n_adapt_draws > 0;
    fp_t mu_val = 0.0;
    if (adapting) {
        pelk::stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n_vals), rand_engine, rand_vec);
        mass.momentum(rand_vec, mntm_vec);

        step_size = nuts_find_initial_step_size(first_draw, mntm_vec, mass.inv_precond_matrix(), box_log_kernel_fn,
                                                leap_frog_fn, target_data, step_size);
        mu_val = std::log(10.0 * step_size);
    }
    h_val = 0.0;

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), n_vals);

    fp_t prev_U = -box_log_kernel_fn(first_draw, nullptr, target_data);
    fp_t prop_U = prev_U;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    ColVec_t draw_pos = first_draw;
    ColVec_t draw_neg = first_draw;
    ColVec_t mntm_pos = mntm_vec;
    ColVec_t mntm_neg = mntm_vec;
    ColVec_t dummy_draw, dummy_mntm;
    std::size_t n_accept = 0;

    for (std::size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        pelk::stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n_vals), rand_engine, rand_vec);
        mass.momentum(rand_vec, mntm_vec);
        const fp_t prev_K = mass.kinetic(mntm_vec);

        const fp_t log_rand_val = (std::log(pelk::stats::runif(rand_engine)) - prev_U) - prev_K;

        new_draw = prev_draw;
        draw_pos = prev_draw;
        draw_neg = prev_draw;
        mntm_pos = mntm_vec;
        mntm_neg = mntm_vec;

        std::size_t tree_depth = 0;
        std::size_t n_val = 1;
        std::size_t s_val = 1;
        fp_t alpha_val = 0.0;
        std::size_t n_alpha_val = 0;
        int good_round = 0;

        const nuts_tree_ctx_t ctx{step_size,         log_rand_val, prev_U,      prev_K,     mass.kinetic_fn(),
                                  box_log_kernel_fn, leap_frog_fn, rand_engine, target_data};

        while (s_val == 1 && tree_depth < max_tree_depth) {
            const fp_t z_dir = pelk::stats::runif(rand_engine);
            const int direction_val = z_dir <= 0.5 ? -1 : 1;

            std::size_t n_p_val = 0;
            std::size_t s_p_val = 0;

            if (direction_val == -1) {
                const ColVec_t start_draw = draw_neg;
                const ColVec_t start_mntm = mntm_neg;
                nuts_build_tree(direction_val, ctx, start_draw, start_mntm, tree_depth,
                                nuts_tree_out_t{new_draw, dummy_draw, draw_neg, dummy_mntm, mntm_neg, n_p_val, s_p_val,
                                                alpha_val, n_alpha_val});
            } else {
                const ColVec_t start_draw = draw_pos;
                const ColVec_t start_mntm = mntm_pos;
                nuts_build_tree(direction_val, ctx, start_draw, start_mntm, tree_depth,
                                nuts_tree_out_t{new_draw, draw_pos, dummy_draw, mntm_pos, dummy_mntm, n_p_val, s_p_val,
                                                alpha_val, n_alpha_val});
            }

            if (s_p_val == 1) {
                const fp_t z = pelk::stats::runif(rand_engine);
                if (z < static_cast<fp_t>(n_p_val) / static_cast<fp_t>(n_val)) {
                    prop_U = -box_log_kernel_fn(new_draw, nullptr, target_data);
                    if (!std::isfinite(prop_U)) {
                        prop_U = std::numeric_limits<fp_t>::infinity();
                    }
                    prev_draw = new_draw;
                    good_round = 1;
                }
            }

            n_val += n_p_val;
            ++tree_depth;

            const ColVec_t d = draw_pos - draw_neg;
            const std::size_t check_val_1 = d.dot(mntm_neg) >= 0.0 ? 1 : 0;
            const std::size_t check_val_2 = d.dot(mntm_pos) >= 0.0 ? 1 : 0;
            s_val = check_val_1 * s_p_val * check_val_2;
        }

        if (good_round == 1) {
            prev_U = prop_U;
        }

        const fp_t m = static_cast<fp_t>(draw_ind + 1);
        if (adapting) {
            if (draw_ind < n_adapt_draws) {
                // With no leaf built (max_tree_depth 0) there is no acceptance statistic: 0/0 would
                // turn the step size into NaN for good, so the update is skipped.
                if (n_alpha_val > 0) {
                    h_val = (1.0 / (m + t0_val)) *
                                ((target_accept_rate - alpha_val / static_cast<fp_t>(n_alpha_val)) - h_val) +
                            h_val;
                    log_step_size = mu_val - (std::sqrt(m) * h_val) / gamma_val;
                    step_size = std::exp(log_step_size);
                    const fp_t diff = std::pow(m, -kappa_val) * (log_step_size - log_epsilon_bar);
                    log_epsilon_bar += diff;
                }
            } else {
                step_size = std::exp(log_epsilon_bar);
            }

            if (step_size > 1e10) {
                step_size = 1.0;
                log_step_size = 0.0;
                log_epsilon_bar = 0.0;
                h_val = 0.0;
            }
        }

        if (draw_ind >= n_burnin_draws) {
            draws_out.row(static_cast<Eigen::Index>(draw_ind - n_burnin_draws)) = prev_draw.transpose();
            n_accept += static_cast<std::size_t>(good_round);
        }
    }

    const bool success = true;

    if (vals_bound) {
        inv_transform_rows(draws_out, bounds_type, lower_bounds, upper_bounds);
    }

    settings.nuts_settings.n_accept_draws = n_accept;

    return success;
}

}  // namespace internal

bool nuts(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings)
{
    return internal::nuts_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

}  // namespace mcmc
