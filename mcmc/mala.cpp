#include "mcmc/mala.hpp"

#include <cmath>
#include <limits>

#include "mcmc/box_log_kernel.hpp"
#include "mcmc/mala_helpers.hpp"
#include "mcmc/sampler_common.hpp"
#include "misc/determine_bounds_type.hpp"
#include "misc/transform_vals.hpp"
#include "stats/dmvnorm.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {
namespace internal {

bool mala_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp, rand_engine_t* engine_out)
{
    const Eigen::Index n_vals = initial_vals.size();

    algo_settings_t settings = private_settings(settings_inp);
    check_start("mala", initial_vals, settings);

    const std::size_t n_burnin_draws = settings.mala_settings.n_burnin_draws;
    const std::size_t n_keep_draws = settings.mala_settings.n_keep_draws;
    const std::size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const fp_t step_size = settings.mala_settings.step_size;

    const Mat_t precond_matrix = matrix_or_identity(settings.mala_settings.precond_mat, n_vals);
    const Mat_t sqrt_precond_matrix = lower_chol(precond_matrix);

    const bool vals_bound = settings.vals_bound;
    const ColVec_t lower_bounds = settings.lower_bounds;
    const ColVec_t upper_bounds = settings.upper_bounds;
    const ColVecInt_t bounds_type =
        determine_bounds_type(vals_bound, static_cast<std::size_t>(n_vals), lower_bounds, upper_bounds);

    rand_engine_t& rand_engine = settings.rand_engine;

    const grad_target_fn_t box_log_kernel =
        make_box_log_kernel(target_log_kernel, vals_bound, bounds_type, lower_bounds, upper_bounds);
    const mala_mean_fn_t mala_mean_fn = make_mala_mean_fn(target_log_kernel, vals_bound, bounds_type, lower_bounds,
                                                          upper_bounds, precond_matrix, step_size);

    // Without bounds the proposal's shape is the same at every iteration: scale and factorise it once.
    fixed_matrix_t scaled_sqrt_precond;
    std::unique_ptr<stats_mcmc::dmvnorm_factors_t> prop_factors;
    ColVec_t noise(n_vals);
    if (!vals_bound) {
        scaled_sqrt_precond = fixed_matrix_t(step_size * sqrt_precond_matrix, true);
        prop_factors = std::make_unique<stats_mcmc::dmvnorm_factors_t>(Mat_t((step_size * step_size) * precond_matrix));
    }

    const ColVec_t first_draw =
        vals_bound ? transform(initial_vals, bounds_type, lower_bounds, upper_bounds) : initial_vals;

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), n_vals);

    fp_t prev_LP = box_log_kernel(first_draw, nullptr, target_data);
    fp_t prop_LP = prev_LP;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    ColVec_t rand_vec(n_vals);
    std::size_t n_accept = 0;

    for (std::size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        pelk::stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n_vals), rand_engine, rand_vec);

        if (vals_bound) {
            Mat_t jacob_matrix;
            const ColVec_t mean_vec = mala_mean_fn(prev_draw, target_data, step_size, &jacob_matrix);
            // the Cholesky factor of the diagonal Jacobian matrix is its element-wise square root
            const ColVec_t scaled_root = step_size * jacob_matrix.diagonal().cwiseSqrt();
            const Mat_t noise_factor = scaled_root.asDiagonal() * sqrt_precond_matrix;
            new_draw.noalias() = mean_vec + noise_factor * rand_vec;
        } else {
            scaled_sqrt_precond.times(rand_vec, noise);
            new_draw.noalias() = mala_mean_fn(prev_draw, target_data, step_size, nullptr) + noise;
        }

        prop_LP = box_log_kernel(new_draw, nullptr, target_data);
        if (!std::isfinite(prop_LP)) {
            prop_LP = -std::numeric_limits<fp_t>::infinity();
        }

        const fp_t comp_val =
            (prop_LP - prev_LP) + mala_prop_adjustment(new_draw, prev_draw, step_size, vals_bound, precond_matrix,
                                                       mala_mean_fn, target_data, prop_factors.get());

        const fp_t z = pelk::stats::runif(rand_engine);

        if (std::log(z) < comp_val) {
            prev_draw = new_draw;
            prev_LP = prop_LP;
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
        settings_inp->mala_settings.n_accept_draws = n_accept;
    }

    if (engine_out) {
        *engine_out = rand_engine;
    }

    return success;
}

}  // namespace internal

bool mala(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings)
{
    return internal::mala_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

bool mala(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings, rand_engine_t& engine_out)
{
    return internal::mala_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings, &engine_out);
}

}  // namespace mcmc
