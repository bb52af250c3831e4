// mcmc::automala, the AutoMALA sampler.
#pragma once

#include <tuple>

#include "../misc/mcmc_structs.hpp"
#include "sampler_signature.hpp"

namespace mcmc {

namespace internal {

bool automala_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out,
                   void* target_data, algo_settings_t* settings_inp, rand_engine_t* engine_out = nullptr);

}  // namespace internal

// Langevin sampler whose step size is chosen afresh at every iteration. Runs on a copy of
// `settings`; writes back only automala_settings.n_accept_draws. Bounds are not supported.
sampler_fn_t<grad_target_fn_t> automala;

// As above, continuing the stream through engine_out (see continuing_sampler_fn_t).
continuing_sampler_fn_t<grad_target_fn_t> automala;

}  // namespace mcmc
