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
// and the static members
//   name                               the sampler's name in error messages
//   record                             whether the run uses a private copy of the record
//   block                              pointer to the record's block of the sampler
//   supports_bounds                    false: the kernel reports bounds itself (AutoMALA)
#pragma once

#include <cstddef>
#include <optional>

#include "sampler_setup.hpp"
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

template <class Kernel, class Target>
bool run_chain(const ColVec_t& initial_vals, const Target& target_log_kernel, Mat_t& draws_out, void* target_data,
               algo_settings_t* settings_inp, rand_engine_t* engine_out)
{
    std::optional<algo_settings_t> private_record;
    if constexpr (Kernel::record == record_use::private_copy) {
        private_record.emplace(private_settings(settings_inp));
    }
    algo_settings_t& settings = private_record ? *private_record : *settings_inp;

    const auto& block = settings.*Kernel::block;
    const std::size_t n_burnin_draws = block.n_burnin_draws;
    const std::size_t n_keep_draws = block.n_keep_draws;
    const std::size_t n_total_draws = n_burnin_draws + n_keep_draws;
    check_start(Kernel::name, initial_vals, settings, Kernel::supports_bounds || n_total_draws == 0);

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
        (settings_inp->*Kernel::block).n_accept_draws = n_accept;
    }
    if (engine_out) {
        *engine_out = settings.rand_engine;
    }
    return true;
}

}  // namespace internal
}  // namespace mcmc
