#pragma once

#include "../misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

bool hmc_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
              algo_settings_t* settings_inp, rand_engine_t* engine_out = nullptr);

}  // namespace internal

// Hamiltonian Monte Carlo with a fixed number of leapfrog steps. Runs on a copy of `settings`;
// writes back only hmc_settings.n_accept_draws.
bool hmc(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
         algo_settings_t& settings);

// As above; when the run completes, engine_out receives the engine where the run left it, while
// `settings` keeps its own. Passing settings.rand_engine makes the next run continue the random
// stream instead of replaying it.
bool hmc(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings, rand_engine_t& engine_out);

}  // namespace mcmc
