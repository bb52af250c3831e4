// mcmc::rwmh, the random-walk Metropolis-Hastings sampler.
#pragma once

#include "../misc/mcmc_structs.hpp"
#include "sampler_signature.hpp"

namespace mcmc {

namespace internal {

bool rwmh_impl(const ColVec_t& initial_vals, target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
               algo_settings_t* settings_inp, rand_engine_t* engine_out = nullptr);

}  // namespace internal

// Random-walk Metropolis-Hastings. Runs on a copy of `settings`; writes back only
// rwmh_settings.n_accept_draws.
sampler_fn_t<target_fn_t> rwmh;

// As above, continuing the stream through engine_out (see continuing_sampler_fn_t).
continuing_sampler_fn_t<target_fn_t> rwmh;

}  // namespace mcmc
