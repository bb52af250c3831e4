// The signature the samplers share, written once: the starting point, the target, the output matrix
// (one row per kept draw), the user's data and the settings record.
#pragma once

#include "../misc/mcmc_structs.hpp"

namespace mcmc {

template <class Target>
using sampler_fn_t = bool(const ColVec_t& initial_vals, Target target_log_kernel, Mat_t& draws_out, void* target_data,
                          algo_settings_t& settings);

// The same with engine_out, which receives the engine where the run left it, while `settings` keeps
// its own. Passing settings.rand_engine makes the next run continue the random stream instead of
// replaying it.
template <class Target>
using continuing_sampler_fn_t = bool(const ColVec_t& initial_vals, Target target_log_kernel, Mat_t& draws_out,
                                     void* target_data, algo_settings_t& settings, rand_engine_t& engine_out);

}  // namespace mcmc
