// The two computational pieces of the No-U-Turn sampler: the initial step-size search and the
// recursive trajectory tree with its slice, divergence and U-turn tests.
#pragma once

#include <cstddef>
#include <functional>

#include "leapfrog.hpp"
#include "../misc/mcmc_structs.hpp"

namespace mcmc {
namespace internal {

// Advances (new_draw, new_mntm) in place by n_leap_steps leapfrog steps of size step_size.
using nuts_leap_frog_fn_t = std::function<void(fp_t step_size, uint_t n_leap_steps, ColVec_t& new_draw,
                                               ColVec_t& new_mntm, void* target_data)>;

// Doubles or halves step_size until the acceptance ratio of one leapfrog step from
// (draw_vec, mntm_vec) crosses one half. Throws std::runtime_error once the step size leaves the
// positive finite numbers (a flat, noisy or non-finite target never crosses).
fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                                 grad_target_fn_t box_log_kernel_fn, nuts_leap_frog_fn_t leap_frog_fn,
                                 void* target_data, fp_t step_size);

// Builds one subtree of 2^tree_depth leapfrog steps in direction direction_val (-1 or +1) from
// (draw_vec, mntm_vec), which is not itself part of the subtree. Results: the subtree's two ends
// (new_draw_neg/new_mntm_neg furthest back in time, new_draw_pos/new_mntm_pos furthest forward),
// its proposal new_draw, n_val (points inside the slice), s_val (1 while no divergence or U-turn
// was found), alpha_val and n_alpha_val (sum and count of the leaves' acceptance statistics).
void nuts_build_tree(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U, fp_t prev_K,
                     const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                     grad_target_fn_t box_log_kernel_fn, nuts_leap_frog_fn_t leap_frog_fn, std::size_t tree_depth,
                     ColVec_t& new_draw, ColVec_t& new_draw_pos, ColVec_t& new_draw_neg, ColVec_t& new_mntm_pos,
                     ColVec_t& new_mntm_neg, std::size_t& n_val, std::size_t& s_val, fp_t& alpha_val,
                     std::size_t& n_alpha_val, rand_engine_t& rand_engine, void* target_data);

// What stays fixed while one trajectory grows.
struct nuts_trajectory_t {
    fp_t step_size;
    fp_t log_slice;       // log of the slice variable: a point is valid when -H >= log_slice
    fp_t initial_U;       // potential energy of the iteration's starting point
    fp_t initial_K;       // kinetic energy of the momentum drawn for it
    const kinetic_energy_t& kinetic;
    const grad_target_fn_t& box_log_kernel_fn;
    const nuts_leap_frog_fn_t& leap_frog_fn;
    rand_engine_t& rand_engine;
    void* target_data;
};

// A subtree's results; the vectors are written in place.
struct nuts_subtree_t {
    ColVec_t& proposal;     // a valid point chosen uniformly among the subtree's valid points
    ColVec_t& draw_pos;     // position at the end furthest forward in time
    ColVec_t& draw_neg;     // position at the end furthest back in time
    ColVec_t& mntm_pos;     // momentum at the forward end
    ColVec_t& mntm_neg;     // momentum at the backward end
    std::size_t& n_valid;   // points inside the slice
    bool& keep_going;       // false once a divergence or a U-turn was found
    fp_t& accept_sum;       // sum over leaves of min(1, exp(H0 - H))
    std::size_t& n_leaves;  // leaves summed into accept_sum
};

// The recursion behind nuts_build_tree.
void nuts_build_subtree(int direction_val, const nuts_trajectory_t& trajectory, const ColVec_t& draw_vec,
                        const ColVec_t& mntm_vec, std::size_t tree_depth, const nuts_subtree_t& out);

// U-turn test over a trajectory from draw_neg to draw_pos: true while both end momenta still
// point along the span (>= 0, so an orthogonal momentum does not stop it; NaN stops it).
inline bool no_u_turn(const ColVec_t& draw_pos, const ColVec_t& draw_neg, const ColVec_t& mntm_pos,
                      const ColVec_t& mntm_neg)
{
    const ColVec_t span = draw_pos - draw_neg;
    return span.dot(mntm_neg) >= 0.0 && span.dot(mntm_pos) >= 0.0;
}

}  // namespace internal
}  // namespace mcmc
