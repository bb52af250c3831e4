#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

bool rwmh_impl(const ColVec_t& initial_vals, target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
               algo_settings_t* settings_inp);

}  // namespace internal

// Random-walk Metropolis-Hastings. Runs on a copy of `settings`; writes back only
// rwmh_settings.n_accept_draws.
bool rwmh(const ColVec_t& initial_vals, target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings);

}  // namespace mcmc
