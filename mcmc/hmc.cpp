#include "mcmc/hmc.hpp"

#include <cmath>
#include <limits>

#include "mcmc/box_log_kernel.hpp"
#include "mcmc/hmc_helpers.hpp"
#include "mcmc/sampler_common.hpp"
#include "misc/determine_bounds_type.hpp"
#include "misc/transform_vals.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {
namespace internal {

bool hmc_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
              algo_settings_t* settings_inp, rand_engine_t* engine_out)
{
    const Eigen::Index n_vals = initial_vals.size();

    algo_settings_t settings = private_settings(settings_inp);
    check_start("hmc", initial_vals, settings);

    const std::size_t n_burnin_draws = settings.hmc_settings.n_burnin_draws;
    const std::size_t n_keep_draws = settings.hmc_settings.n_keep_draws;
    const std::size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const fp_t step_size = settings.hmc_settings.step_size;
    const uint_t n_leap_steps = static_cast<uint_t>(settings.hmc_settings.n_leap_steps);

    const mass_matrix_t mass(settings.hmc_settings.precond_mat, n_vals);

    const bool vals_bound = settings.vals_bound;
    const ColVec_t lower_bounds = settings.lower_bounds;
    const ColVec_t upper_bounds = settings.upper_bounds;
    const ColVecInt_t bounds_type =
        determine_bounds_type(vals_bound, static_cast<std::size_t>(n_vals), lower_bounds, upper_bounds);

    rand_engine_t& rand_engine = settings.rand_engine;

    const grad_target_fn_t box_log_kernel =
        make_box_log_kernel(target_log_kernel, vals_bound, bounds_type, lower_bounds, upper_bounds);
    const mntm_update_fn_t mntm_update_fn =
        make_mntm_update_fn(target_log_kernel, vals_bound, bounds_type, lower_bounds, upper_bounds);

    const ColVec_t first_draw =
        vals_bound ? transform(initial_vals, bounds_type, lower_bounds, upper_bounds) : initial_vals;

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), n_vals);

    fp_t prev_U = -box_log_kernel(first_draw, nullptr, target_data);

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    ColVec_t new_mntm(n_vals);
    ColVec_t rand_vec(n_vals);
    std::size_t n_accept = 0;

    for (std::size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        pelk::stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n_vals), rand_engine, rand_vec);
        mass.momentum(rand_vec, new_mntm);
        const fp_t prev_K = mass.kinetic(new_mntm);

        new_draw = prev_draw;

        for (uint_t k = 0; k < n_leap_steps; ++k) {
            new_mntm = mntm_update_fn(new_draw, new_mntm, target_data, step_size, nullptr);
            mass.position_step(new_draw, new_mntm, step_size);
            new_mntm = mntm_update_fn(new_draw, new_mntm, target_data, step_size, nullptr);
        }

        fp_t prop_U = -box_log_kernel(new_draw, nullptr, target_data);
        if (!std::isfinite(prop_U)) {
            prop_U = std::numeric_limits<fp_t>::infinity();
        }

        const fp_t prop_K = mass.kinetic(new_mntm);
        const fp_t comp_val = (prev_U + prev_K) - (prop_U + prop_K);

        const fp_t z = pelk::stats::runif(rand_engine);

        if (std::log(z) < comp_val) {
            prev_draw = new_draw;
            prev_U = prop_U;
            if (draw_ind >= n_burnin_draws) {
                ++n_accept;
            }
        }

        if (draw_ind >= n_burnin_draws) {
            draws_out.row(static_cast<Eigen::Index>(draw_ind - n_burnin_draws)) = prev_draw.transpose();
        }
    }

    const bool success = true;

    if (vals_bound) {
        inv_transform_rows(draws_out, bounds_type, lower_bounds, upper_bounds);
    }

    if (settings_inp) {
        settings_inp->hmc_settings.n_accept_draws = n_accept;
    }

    if (engine_out) {
        *engine_out = rand_engine;
    }

    return success;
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
