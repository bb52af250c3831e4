// mcmc::hmc, the Hamiltonian Monte Carlo sampler.
#pragma once

#include "../misc/mcmc_structs.hpp"
#include "sampler_signature.hpp"

namespace mcmc {

namespace internal {

bool hmc_impl(const ColVec_t& initial_vals, grad_target_fn_t target_log_kernel, Mat_t& draws_out, void* target_data,
              algo_settings_t* settings_inp, rand_engine_t* engine_out = nullptr);

}  // namespace internal

// Hamiltonian Monte Carlo with a fixed number of leapfrog steps. Runs on a copy of `settings`;
// writes back only hmc_settings.n_accept_draws.
sampler_fn_t<grad_target_fn_t> hmc;

// As above, continuing the stream through engine_out (see continuing_sampler_fn_t).
continuing_sampler_fn_t<grad_target_fn_t> hmc;

}  // namespace mcmc
