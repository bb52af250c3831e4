#include "mcmc/rwmh.hpp"

#include <cmath>
#include <limits>

#include "mcmc/sampler_common.hpp"
#include "misc/determine_bounds_type.hpp"
#include "misc/log_jacobian.hpp"
#include "misc/transform_vals.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {
namespace internal {

bool rwmh_impl(const ColVec_t& initial_vals, target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
               algo_settings_t* settings_inp, rand_engine_t* engine_out)
{
    const Eigen::Index n_vals = initial_vals.size();

    algo_settings_t settings = private_settings(settings_inp);
    check_start("rwmh", initial_vals, settings);

    const std::size_t n_keep_draws = settings.rwmh_settings.n_keep_draws;
    const std::size_t n_burnin_draws = settings.rwmh_settings.n_burnin_draws;
    const std::size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const fp_t par_scale = settings.rwmh_settings.par_scale;

    const Mat_t cov_mcmc = matrix_or_identity(settings.rwmh_settings.cov_mat, n_vals);

    const bool vals_bound = settings.vals_bound;
    const ColVec_t lower_bounds = settings.lower_bounds;
    const ColVec_t upper_bounds = settings.upper_bounds;
    const ColVecInt_t bounds_type =
        determine_bounds_type(vals_bound, static_cast<std::size_t>(n_vals), lower_bounds, upper_bounds);

    rand_engine_t& rand_engine = settings.rand_engine;

    auto box_log_kernel = [target_log_kernel, vals_bound, bounds_type, lower_bounds, upper_bounds](
                              const ColVec_t& vals_inp, void* box_data) -> fp_t {
        if (vals_bound) {
            const ColVec_t vals_inv_trans = inv_transform(vals_inp, bounds_type, lower_bounds, upper_bounds);
            const fp_t lp = target_log_kernel(vals_inv_trans, box_data);
            return lp + log_jacobian(vals_inp, bounds_type, lower_bounds, upper_bounds);
        }
        return target_log_kernel(vals_inp, box_data);
    };

    ColVec_t rand_vec(n_vals);

    const ColVec_t first_draw =
        vals_bound ? transform(initial_vals, bounds_type, lower_bounds, upper_bounds) : initial_vals;

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), n_vals);

    fp_t prev_LP = box_log_kernel(first_draw, target_data);
    fp_t prop_LP = prev_LP;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;

    const fixed_matrix_t cov_mcmc_chol(par_scale * lower_chol(cov_mcmc), true);
    ColVec_t step(n_vals);

    std::size_t n_accept_draws = 0;

    for (std::size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        pelk::stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n_vals), rand_engine, rand_vec);

        cov_mcmc_chol.times(rand_vec, step);
        new_draw.noalias() = prev_draw + step;

        prop_LP = box_log_kernel(new_draw, target_data);
        if (!std::isfinite(prop_LP)) {
            prop_LP = -std::numeric_limits<fp_t>::infinity();
        }

        const fp_t diff = prop_LP - prev_LP;
        const fp_t comp_val = diff < 0.0 ? diff : 0.0;

        const fp_t z = pelk::stats::runif(rand_engine);

        if (std::exp(comp_val) > z) {
            prev_draw = new_draw;
            prev_LP = prop_LP;
            if (draw_ind >= n_burnin_draws) {
                ++n_accept_draws;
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
        settings_inp->rwmh_settings.n_accept_draws = n_accept_draws;
    }

    if (engine_out) {
        *engine_out = rand_engine;
    }

    return success;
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
