#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

bool mala_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp);

}  // namespace internal

// Metropolis-adjusted Langevin algorithm. Runs on a copy of `settings`; writes back only
// mala_settings.n_accept_draws.
bool mala(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings);

}  // namespace mcmc
