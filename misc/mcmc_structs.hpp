// Core types and the settings record shared by every sampler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>

#include <Eigen/Dense>

namespace mcmc {

using fp_t = double;
using uint_t = std::uint32_t;

using ColVec_t = Eigen::Matrix<fp_t, Eigen::Dynamic, 1>;
using RowVec_t = Eigen::Matrix<fp_t, 1, Eigen::Dynamic>;
using ColVecInt_t = Eigen::Matrix<int, Eigen::Dynamic, 1>;
using Mat_t = Eigen::Matrix<fp_t, Eigen::Dynamic, Eigen::Dynamic>;

using rand_engine_t = std::mt19937_64;

// Target without gradient: (parameters, user data) -> log density.
using target_fn_t = std::function<fp_t(const ColVec_t&, void*)>;
// Target with gradient: the gradient is written through the pointer when it is not null.
using grad_target_fn_t = std::function<fp_t(const ColVec_t&, ColVec_t*, void*)>;
// Target with one fused evaluation: returns the log density and always writes the gradient.
using fused_target_fn_t = std::function<fp_t(const ColVec_t& vals_inp, ColVec_t& grad_out, void* target_data)>;

struct rwmh_settings_t {
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    fp_t par_scale = 1.0;
    Mat_t cov_mat;
    std::size_t n_accept_draws = 0;
};

struct mala_settings_t {
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    std::size_t n_accept_draws = 0;
};

struct automala_settings_t {
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    std::size_t n_adapt_draws = 100;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    std::size_t n_accept_draws = 0;
};

struct hmc_settings_t {
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    std::size_t n_leap_steps = 1;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    std::size_t n_accept_draws = 0;
};

struct nuts_settings_t {
    std::size_t n_burnin_draws = 1000;
    std::size_t n_keep_draws = 1000;
    std::size_t n_adapt_draws = 1000;
    fp_t target_accept_rate = 0.55;
    std::size_t max_tree_depth = 10;
    fp_t step_size = 1.0;
    fp_t gamma_val = 0.05;
    fp_t t0_val = 10.0;
    fp_t kappa_val = 0.75;
    Mat_t precond_mat;
    std::size_t n_accept_draws = 0;
    // output: how often in the last run the adapted step size passed 1e10 and was reset to 1
    std::size_t n_step_size_resets = 0;
};

namespace internal {
inline std::size_t read_random_device()
{
    std::random_device rd;
    return static_cast<std::size_t>(static_cast<std::uint32_t>(rd()));
}
}  // namespace internal

struct algo_settings_t {
    rand_engine_t rand_engine;
    std::size_t rng_seed_value = internal::read_random_device();

    bool vals_bound = false;
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;

    hmc_settings_t hmc_settings;
    nuts_settings_t nuts_settings;
    automala_settings_t automala_settings;
    mala_settings_t mala_settings;
    rwmh_settings_t rwmh_settings;
};

}  // namespace mcmc
