// mcmc::nuts, the No-U-Turn sampler with dual-averaging step-size adaptation.
#pragma once

#include "../misc/mcmc_structs.hpp"
#include "sampler_signature.hpp"

namespace mcmc {

namespace internal {

// settings_inp must not be null.
bool nuts_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp);

}  // namespace internal

// No-U-Turn sampler with dual-averaging step-size adaptation. Works on `settings` itself: the
// engine advances and nuts_settings.step_size holds the step size the run left.
sampler_fn_t<grad_target_fn_t> nuts;

}  // namespace mcmc
