#include "mcmc/automala.hpp"

#include <algorithm>
#include <cmath>

#include "mcmc/automala_helpers.hpp"
#include "mcmc/box_log_kernel.hpp"
#include "mcmc/mala_helpers.hpp"
#include "mcmc/sampler_common.hpp"
#include "misc/determine_bounds_type.hpp"
#include "misc/transform_vals.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {
namespace internal {

bool automala_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out,
                   void* target_data, algo_settings_t* settings_inp, rand_engine_t* engine_out)
{
    const Eigen::Index n_vals = initial_vals.size();

    algo_settings_t settings = private_settings(settings_inp);

    const std::size_t n_burnin_draws = settings.automala_settings.n_burnin_draws;
    const std::size_t n_keep_draws = settings.automala_settings.n_keep_draws;
    const std::size_t n_adapt_draws = settings.automala_settings.n_adapt_draws;
    const std::size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const fp_t eps_init = settings.automala_settings.step_size;
    // with bounds, the first iteration fails with the message that bounds are not supported; that
    // error comes before any complaint about where the start lies
    check_start("automala", initial_vals, settings, n_total_draws == 0);

    const Mat_t precond_matrix = matrix_or_identity(settings.automala_settings.precond_mat, n_vals);
    const Mat_t sqrt_precond_matrix = lower_chol(precond_matrix);
    const Mat_t& rand_precond_matrix = sqrt_precond_matrix;
    const Mat_t& M = rand_precond_matrix;

    const bool vals_bound = settings.vals_bound;
    const ColVec_t lower_bounds = settings.lower_bounds;
    const ColVec_t upper_bounds = settings.upper_bounds;
    const ColVecInt_t bounds_type =
        determine_bounds_type(vals_bound, static_cast<std::size_t>(n_vals), lower_bounds, upper_bounds);

    rand_engine_t& rand_engine = settings.rand_engine;

    const grad_target_fn_t box_log_kernel =
        make_box_log_kernel(target_log_kernel, vals_bound, bounds_type, lower_bounds, upper_bounds);
    const automala_leap_frog_fn_t leap_frog = make_automala_leap_frog(target_log_kernel, vals_bound, M);
    const momentum_density_t momentum_density(M);
    auto select_step_size = [&leap_frog, &momentum_density](const ColVec_t& x, const ColVec_t& p, const fp_t a,
                                                            const fp_t b, const fp_t eps_start, const fp_t logp,
                                                            void* data, const Mat_t& M_mat) {
        return automala_select_step_size(leap_frog, x, p, a, b, eps_start, logp, data, M_mat, momentum_density);
    };

    const ColVec_t first_draw =
        vals_bound ? transform(initial_vals, bounds_type, lower_bounds, upper_bounds) : initial_vals;

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), n_vals);

    fp_t prev_LP = box_log_kernel(first_draw, nullptr, target_data);
    fp_t prop_LP = prev_LP;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    ColVec_t rand_vec(n_vals);
    ColVec_t prev_momentum(n_vals);
    ColVec_t new_momentum(n_vals);
    std::size_t n_accept = 0;


    for (std::size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        pelk::stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n_vals), rand_engine, rand_vec);
        momentum_density.factor().times(rand_vec, prev_momentum);

        const fp_t u_1 = pelk::stats::runif(rand_engine);
        const fp_t u_2 = pelk::stats::runif(rand_engine);
        const fp_t a = std::min(u_1, u_2);
        const fp_t b = std::max(u_1, u_2);

        auto forward = select_step_size(prev_draw, prev_momentum, a, b, eps_init, prev_LP, target_data, M);
        const std::int64_t j = std::get<1>(forward);
        new_draw = std::move(std::get<2>(forward));
        new_momentum = std::move(std::get<3>(forward));
        prop_LP = std::get<4>(forward);

        if (draw_ind < n_adapt_draws) {
            // The chain stands still in the window; a kept row inside it holds the current state
            // rather than unset memory.
            if (draw_ind >= n_burnin_draws) {
                draws_out.row(static_cast<Eigen::Index>(draw_ind - n_burnin_draws)) = prev_draw.transpose();
            }
            continue;
        }

        const auto reverse = select_step_size(new_draw, new_momentum, a, b, eps_init, prop_LP, target_data, M);
        const std::int64_t j_rev = std::get<1>(reverse);

        const fp_t alpha =
            ((prop_LP - prev_LP) + momentum_density(new_momentum)) - momentum_density(prev_momentum);

        const fp_t z = pelk::stats::runif(rand_engine);

        if (j == j_rev && std::log(z) < alpha) {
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
        settings_inp->automala_settings.n_accept_draws = n_accept;
    }

    if (engine_out) {
        *engine_out = rand_engine;
    }

    return success;
}

}  // namespace internal

bool automala(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out,
              void* target_data, algo_settings_t& settings)
{
    return internal::automala_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);
}

bool automala(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings, rand_engine_t& engine_out)
{
    return internal::automala_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings, &engine_out);
}

}  // namespace mcmc
