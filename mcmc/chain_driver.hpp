// The one chain driver every sampler runs on. It owns what all samplers share: the run's record,
// the start checks, bounds and the first draw, the burn-in/keep loop, storing rows, counting
// acceptances, the back-transform and the write-back. A sampler brings only a transition kernel.
//
// A kernel is a class with
//   Kernel(chain_t& chain)             set-up from the run's record, bounds and engine
//   void start(const ColVec_t& first)  evaluate the target at the first draw (unbounded scale)
//   bool transition(size_t draw_ind)   one iteration, all its random draws in their order;
//                                      true when it counts as accepted
//   const ColVec_t& position() const   the chain's state after the iteration (unbounded scale)
// and the static member traits (a kernel_traits_t). Kernels build on kernel_base_t, which keeps
// what every kernel needs of its chain.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>

#include "bounded_log_kernel.hpp"
#include "sampler_setup.hpp"
#include "../stats/rnorm.hpp"
#include "../misc/determine_bounds_type.hpp"
#include "../misc/mcmc_structs.hpp"
#include "../misc/transform_vals.hpp"

namespace mcmc {
namespace internal {

enum class record_use {
    private_copy,  // the run reads a copy; the caller's record gets only the accept count
    in_place,      // the run works on the caller's record itself (NUTS)
};

// The parameters' box as a run uses it: copies of the bounds, taken once.
struct bounds_t {
    bool vals_bound;
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;
    ColVecInt_t bounds_type;

    bounds_t(const algo_settings_t& settings, const Eigen::Index n_vals)
        : vals_bound(settings.vals_bound), lower_bounds(settings.lower_bounds), upper_bounds(settings.upper_bounds),
          bounds_type(determine_bounds_type(vals_bound, static_cast<std::size_t>(n_vals), lower_bounds, upper_bounds))
    {
    }

    ColVec_t to_unbounded(const ColVec_t& vals) const
    {
        return vals_bound ? transform(vals, bounds_type, lower_bounds, upper_bounds) : vals;
    }

    // kept draws live on the unbounded scale until the end of a run
    void rows_to_bounded(Mat_t& draws) const
    {
        if (vals_bound) {
            inv_transform_rows(draws, bounds_type, lower_bounds, upper_bounds);
        }
    }
};

// What a kernel is built from.
struct chain_t {
    algo_settings_t& settings;  // the run's record
    const bounds_t& bounds;
    Eigen::Index n_vals;
    std::size_t n_total_draws;
    void* target_data;
};

// How the driver runs a kernel.
template <class Block>
struct kernel_traits_t {
    const char* name;               // the sampler's name in error messages
    record_use record;              // whether the run uses a private copy of the record
    Block algo_settings_t::*block;  // the record's block of the sampler
    bool supports_bounds;           // false: the kernel reports bounds itself (AutoMALA)
};

// What every kernel keeps of its chain.
class kernel_base_t
{
protected:
    explicit kernel_base_t(const chain_t& chain)
        : bounds_(chain.bounds), rand_engine_(chain.settings.rand_engine), target_data_(chain.target_data),
          n_vals_(chain.n_vals)
    {
    }

    // n_vals standard normals, in order, from the chain's engine
    void draw_normals(ColVec_t& out) const
    {
        pelk::stats::internal::rnorm_vec_inplace(static_cast<std::size_t>(n_vals_), rand_engine_, out);
    }

    // The accept test of MALA, AutoMALA and HMC: one uniform z, drawn after the proposal is complete;
    // accepted when log(z) < log_ratio, strictly, so that a NaN ratio rejects.
    bool accept(const fp_t log_ratio) const
    {
        const fp_t z = pelk::stats::runif(rand_engine_);
        return std::log(z) < log_ratio;
    }

    // the target on the unbounded scale, evaluated without a gradient (box_log_kernel)
    grad_target_fn_t bounded_log_kernel(const grad_target_fn_t& target_log_kernel) const
    {
        return make_box_log_kernel(target_log_kernel, bounds_.vals_bound, bounds_.bounds_type, bounds_.lower_bounds,
                                   bounds_.upper_bounds);
    }

    const bounds_t& bounds_;
    rand_engine_t& rand_engine_;
    void* target_data_;
    Eigen::Index n_vals_;
};

template <class Kernel, class Target>
bool run_chain(const ColVec_t& initial_vals, const Target& target_log_kernel, Mat_t& draws_out, void* target_data,
               algo_settings_t* settings_inp, rand_engine_t* engine_out)
{
    std::optional<algo_settings_t> private_record;
    constexpr auto traits = Kernel::traits;
    if constexpr (traits.record == record_use::private_copy) {
        private_record.emplace(private_settings(settings_inp));
    }
    algo_settings_t& settings = private_record ? *private_record : *settings_inp;

    const auto& block = settings.*traits.block;
    const std::size_t n_burnin_draws = block.n_burnin_draws;
    const std::size_t n_keep_draws = block.n_keep_draws;
    const std::size_t n_total_draws = n_burnin_draws + n_keep_draws;
    check_start(traits.name, initial_vals, settings, traits.supports_bounds || n_total_draws == 0);

    const Eigen::Index n_vals = initial_vals.size();
    const bounds_t bounds(settings, n_vals);
    chain_t chain{settings, bounds, n_vals, n_total_draws, target_data};
    Kernel kernel(chain, target_log_kernel);

    const ColVec_t first_draw = bounds.to_unbounded(initial_vals);
    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), n_vals);
    kernel.start(first_draw);

    std::size_t n_accept = 0;
    for (std::size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        const bool accepted = kernel.transition(draw_ind);
        if (draw_ind >= n_burnin_draws) {
            draws_out.row(static_cast<Eigen::Index>(draw_ind - n_burnin_draws)) = kernel.position().transpose();
            n_accept += accepted ? 1 : 0;
        }
    }

    bounds.rows_to_bounded(draws_out);

    // with a private copy, a null record means nothing is written back
    if (settings_inp) {
        (settings_inp->*traits.block).n_accept_draws = n_accept;
    }
    if (engine_out) {
        *engine_out = settings.rand_engine;
    }
    return true;
}

}  // namespace internal
}  // namespace mcmc

// The entry points of a sampler that runs on a private copy of the record, defined in namespace
// mcmc: internal::name_impl (a null record runs on a default one and writes nothing back) and the
// public name, with and without an engine that continues the stream.
#define MCMC_PRIVATE_RECORD_SAMPLER(name, kernel, target_t)                                                     \
    bool internal::name##_impl(const ColVec_t& initial_vals, target_t target_log_kernel, Mat_t& draws_out,      \
                               void* target_data, algo_settings_t* settings_inp, rand_engine_t* engine_out)     \
    {                                                                                                           \
        return internal::run_chain<internal::kernel>(initial_vals, target_log_kernel, draws_out, target_data,   \
                                                     settings_inp, engine_out);                                 \
    }                                                                                                           \
    bool name(const ColVec_t& initial_vals, target_t target_log_kernel, Mat_t& draws_out, void* target_data,    \
              algo_settings_t& settings)                                                                        \
    {                                                                                                           \
        return internal::name##_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings);       \
    }                                                                                                           \
    bool name(const ColVec_t& initial_vals, target_t target_log_kernel, Mat_t& draws_out, void* target_data,    \
              algo_settings_t& settings, rand_engine_t& engine_out)                                             \
    {                                                                                                           \
        return internal::name##_impl(initial_vals, target_log_kernel, draws_out, target_data, &settings,        \
                                     &engine_out);                                                              \
    }
