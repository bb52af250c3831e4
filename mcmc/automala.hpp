#pragma once

#include <tuple>

#include "../misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

bool automala_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out,
                   void* target_data, algo_settings_t* settings_inp, rand_engine_t* engine_out = nullptr);

}  // namespace internal

// Langevin sampler whose step size is chosen afresh at every iteration. Runs on a copy of
// `settings`; writes back only automala_settings.n_accept_draws. Bounds are not supported.
bool automala(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out,
              void* target_data, algo_settings_t& settings);

// As above; when the run completes, engine_out receives the engine where the run left it, while
// `settings` keeps its own. Passing settings.rand_engine makes the next run continue the random
// stream instead of replaying it.
bool automala(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings, rand_engine_t& engine_out);

}  // namespace mcmc
